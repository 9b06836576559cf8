#pragma once

#include <map>

#include "platform/pasteboard.h"
#include "platform/status_bar.h"

namespace pelmar::platform::os {

// The headless host's status bar: it keeps its items in memory, where the inspection channel
// shows them and clicks them. Light until told otherwise.
class InMemoryStatusBar final : public StatusBar {
 public:
  std::shared_ptr<StatusItem> statusItemWithLength(double length) override;
  void removeStatusItem(const std::shared_ptr<StatusItem>& item) override;
  std::vector<std::shared_ptr<StatusItem>> statusItems() const override { return items_; }
  Appearance appearance() const override { return appearance_; }
  void setAppearance(Appearance appearance) { appearance_ = appearance; }

 private:
  std::vector<std::shared_ptr<StatusItem>> items_;
  Appearance appearance_ = Appearance::Aqua;
};

// The headless host's pasteboard, in memory.
class InMemoryPasteboard final : public Pasteboard {
 public:
  void clearContents() override { contents_.clear(); }
  bool setString(const std::string& text, const std::string& type) override {
    contents_[type] = text;
    return true;
  }
  std::optional<std::string> stringForType(const std::string& type) const override {
    auto it = contents_.find(type);
    if (it == contents_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> contents_;
};

}  // namespace pelmar::platform::os
