#pragma once

#include <memory>
#include <vector>

#include "desktop/appearance.h"
#include "platform/status_bar.h"

namespace pelmar::desktop {

// The headless host's status bar: it keeps its items in memory, where the inspection channel
// shows them and clicks them.
class InMemoryStatusBar final : public platform::StatusBar {
 public:
  explicit InMemoryStatusBar(const AppearanceSetting& appearance) : appearance_(appearance) {}

  std::shared_ptr<platform::StatusItem> statusItemWithLength(double length) override;
  void removeStatusItem(const std::shared_ptr<platform::StatusItem>& item) override;
  std::vector<std::shared_ptr<platform::StatusItem>> statusItems() const override { return items_; }
  platform::Appearance appearance() const override { return appearance_.current(); }

 private:
  const AppearanceSetting& appearance_;
  std::vector<std::shared_ptr<platform::StatusItem>> items_;
};

}  // namespace pelmar::desktop
