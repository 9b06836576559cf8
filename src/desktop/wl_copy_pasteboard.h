#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/pasteboard.h"
#include "platform/process.h"

namespace pelmar::desktop {

inline constexpr const char* kWlCopyPath = "/usr/bin/wl-copy";

// The Wayland clipboard, for a session without X11: a background program cannot own the
// clipboard there, so each text goes to `wl-copy`, which serves it until something else is
// copied. The text stays readable here as well. A text that cannot be an argument (it holds
// NUL) or a wl-copy that does not start leaves the text here only, and says false.
class WlCopyPasteboard final : public platform::Pasteboard {
 public:
  explicit WlCopyPasteboard(platform::ProcessLauncher& processes, std::string program = kWlCopyPath)
      : processes_(processes), program_(std::move(program)) {}

  void clearContents() override;
  bool setString(const std::string& text, const std::string& type) override;
  std::optional<std::string> stringForType(const std::string& type) const override;

 private:
  platform::ProcessLauncher& processes_;
  std::string program_;
  std::optional<std::string> text_;
  std::shared_ptr<platform::Process> copier_;  // reaped when it exits
};

}  // namespace pelmar::desktop
