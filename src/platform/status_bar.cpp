/*
 * Builds menu separators, turns clicks into target actions and reads a button's appearance from
 * its bar.
 */
#include "platform/status_bar.h"

namespace pelmar::platform {

std::shared_ptr<MenuItem> MenuItem::separatorItem() {
  auto item = std::make_shared<MenuItem>("", std::nullopt, "");
  item->separator_ = true;
  item->enabled_ = false;
  return item;
}

bool MenuItem::performClick() {
  if (separator_ || !enabled_ || !action_) return false;
  // The target is held weakly; if it is gone, the click still returns true.
  if (auto target = target_.lock()) target->performAction(*action_, *this);
  return true;
}

Appearance StatusBarButton::effectiveAppearance() const {
  return bar_.appearance();
}

}  // namespace pelmar::platform
