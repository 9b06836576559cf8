/*
 * Abstract clipboard access: text is stored and read back under a type string, and a read yields
 * nullopt when there is no string to give.
 */
#pragma once

#include <optional>
#include <string>

namespace pelmar::platform {

inline constexpr const char* kPasteboardTypeString = "public.utf8-plain-text";

// The general pasteboard. Main thread only.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual void clearContents() = 0;
  virtual bool setString(const std::string& text, const std::string& type) = 0;
  virtual std::optional<std::string> stringForType(const std::string& type) const = 0;
};

}  // namespace pelmar::platform
