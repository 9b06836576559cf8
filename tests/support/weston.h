#pragma once

#include <memory>
#include <string>

#include "platform/process.h"
#include "support/display_server.h"
#include "support/test_support.h"

namespace pelmar::testing {

inline constexpr const char* kWeston = "/usr/bin/weston";

// A weston of the test's own, in a private XDG_RUNTIME_DIR, serving a socket of its own name.
// Stopped, with the clients it started, when destroyed.
class Weston {
 public:
  enum class Seat {
    // The headless back end: an output and no input at all, so no seat (Debian 12's weston 10).
    None,
    // A keyboard and a pointer: weston runs as a window of a private Xvfb (its x11 back end),
    // whose input devices are its seat. What wl-copy needs, which puts the text on the clipboard
    // through the keyboard's focus.
    Keyboard,
  };
  // Nothing when weston (or, for a seat, Xvfb) is not installed or does not come up.
  static std::unique_ptr<Weston> start(Seat seat);
  ~Weston();
  Weston(const Weston&) = delete;
  Weston& operator=(const Weston&) = delete;

  // The WAYLAND_DISPLAY of this weston, and the runtime folder it serves in.
  const std::string& socket() const { return socket_; }
  const std::string& runtimeFolder() const { return runtime_.path(); }
  // A Wayland client's environment on this weston: XDG_RUNTIME_DIR and WAYLAND_DISPLAY, no
  // DISPLAY, and PATH.
  platform::Environment clientEnvironment() const;

 private:
  Weston() = default;
  TempDir runtime_;
  std::string socket_ = "wayland-test";
  std::unique_ptr<DisplayServer> x_;
  std::shared_ptr<platform::Process> weston_;
};

}  // namespace pelmar::testing
