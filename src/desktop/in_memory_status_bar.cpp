/*
 * Creates status items, keeps shared ownership of them in creation order, and lets them go on
 * removal.
 */
#include "desktop/in_memory_status_bar.h"

#include <algorithm>

namespace pelmar::desktop {

std::shared_ptr<platform::StatusItem> InMemoryStatusBar::statusItemWithLength(double length) {
  auto item = std::make_shared<platform::StatusItem>(*this, length);
  items_.push_back(item);
  return item;
}

void InMemoryStatusBar::removeStatusItem(const std::shared_ptr<platform::StatusItem>& item) {
  // Removing an unknown item changes nothing.
  items_.erase(std::remove(items_.begin(), items_.end(), item), items_.end());
}

}  // namespace pelmar::desktop
