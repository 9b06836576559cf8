#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pasteboard.h"
#include "platform/process.h"

namespace pelmar::desktop {

inline constexpr const char* kWlCopyPath = "/usr/bin/wl-copy";

// The Wayland clipboard, for a session without X11: a background program cannot own the
// clipboard there, so each text goes to `wl-copy`, which serves it until something else is
// copied. The text stays readable here as well. A text that cannot be an argument (it holds
// NUL) or a wl-copy that does not start leaves the text here only, and says false.
//
// wl-copy answers in its own time (it waits for the compositor, then leaves a copy of itself
// serving the text): the main loop looks at it every tenth of a second until it has, never
// waiting for it. One that fails (no compositor, no seat) is reported in one line on standard
// error, with the first line it wrote. A newer text ends a wl-copy that has not answered yet,
// so that an older text cannot take the clipboard after it. Main thread only.
class WlCopyPasteboard final : public platform::Pasteboard {
 public:
  explicit WlCopyPasteboard(platform::ProcessLauncher& processes, std::string program = kWlCopyPath)
      : processes_(processes), program_(std::move(program)) {}
  ~WlCopyPasteboard() override;
  WlCopyPasteboard(const WlCopyPasteboard&) = delete;
  WlCopyPasteboard& operator=(const WlCopyPasteboard&) = delete;

  void clearContents() override;
  bool setString(const std::string& text, const std::string& type) override;
  std::optional<std::string> stringForType(const std::string& type) const override;

 private:
  // Reports the wl-copy that ended; false while it runs.
  static bool settled(platform::Process& copier);
  void watch();

  platform::ProcessLauncher& processes_;
  std::string program_;
  std::optional<std::string> text_;
  // The wl-copy that has not answered yet, and the main loop's look at it (0 without one).
  std::shared_ptr<platform::Process> copier_;
  unsigned watch_ = 0;
};

}  // namespace pelmar::desktop
