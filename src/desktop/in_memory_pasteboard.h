/*
 * Keeps pasteboard text in a map keyed by type, so each type holds its own string and clearing
 * drops them all.
 */
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/pasteboard.h"

namespace pelmar::desktop {

// The headless host's pasteboard, in memory.
class InMemoryPasteboard final : public platform::Pasteboard {
 public:
  void clearContents() override { contents_.clear(); }
  bool setString(const std::string& text, const std::string& type) override {
    contents_[type] = text;
    return true;
  }
  std::optional<std::string> stringForType(const std::string& type) const override {
    // A type never set, or cleared since, gives nullopt; a stored empty string is still returned.
    auto it = contents_.find(type);
    if (it == contents_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> contents_;
};

}  // namespace pelmar::desktop
