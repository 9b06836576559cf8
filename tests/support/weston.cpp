/*
 * Launches a weston process in a temporary runtime directory and hands it out only once its socket
 * exists and the process still runs. With a keyboard seat a DisplayServer comes up first and its
 * display name goes into weston's environment. A failure at any step returns null, and the
 * half-built object's destructor stops whatever had started.
 */
#include "support/weston.h"

#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "os/posix_process.h"

namespace pelmar::testing {

namespace {

platform::os::PosixProcessLauncher& launcher() {
  static platform::os::PosixProcessLauncher processes;
  return processes;
}

}  // namespace

std::unique_ptr<Weston> Weston::start(Seat seat) {
  if (!std::filesystem::exists(kWeston)) return nullptr;
  std::unique_ptr<Weston> weston(new Weston());
  // The XDG base directory specification asks for mode 0700 on the runtime directory.
  chmod(weston->runtime_.path().c_str(), 0700);
  platform::LaunchRequest request;
  request.executablePath = kWeston;
  request.arguments = {"--socket=" + weston->socket_, "--no-config", "--idle-time=0",
                       "--log=" + (weston->runtime_ / "weston.log")};
  request.environment = platform::Environment{{"XDG_RUNTIME_DIR", weston->runtime_.path()},
                                              {"PATH", "/usr/bin:/bin"}};
  if (seat == Seat::None) {
    request.arguments.push_back("--backend=headless-backend.so");
  } else {
    weston->x_ = DisplayServer::start({"800x600x24", std::nullopt});
    if (!weston->x_) return nullptr;
    request.arguments.insert(request.arguments.end(),
                             {"--backend=x11-backend.so", "--width=640", "--height=480"});
    (*request.environment)["DISPLAY"] = weston->x_->display();
  }
  request.standardInput = platform::InputMode::Empty;
  request.standardOutput = platform::OutputMode::Discard;
  request.standardError = platform::OutputMode::Discard;
  auto launched = launcher().launch(request);
  if (!launched) return nullptr;
  weston->weston_ = *launched;
  // Listening once its socket is there; clients that come before its shell are served after.
  const bool up = eventually(
      [&] {
        // A weston that exits early ends the wait at once instead of using up the 30 seconds, so
        // the process is checked again below.
        return std::filesystem::exists(weston->runtime_ / weston->socket_) ||
               !weston->weston_->isRunning();
      },
      std::chrono::seconds(30));
  if (!up || !weston->weston_->isRunning()) return nullptr;
  return weston;
}

// Weston must be gone before the members are destroyed: these go in reverse order, so the X server
// and then the runtime directory outlive it.
Weston::~Weston() {
  if (!weston_) return;
  // Its own clients (the shell, the panel's keyboard) and every wl-copy serving on it leave
  // with their compositor.
  weston_->sendSignal(SIGTERM);
  if (!weston_->waitUntilExit(std::chrono::seconds(10))) {
    weston_->sendSignal(SIGKILL);
    weston_->waitUntilExit(std::chrono::seconds(5));
  }
}

platform::Environment Weston::clientEnvironment() const {
  return {{"XDG_RUNTIME_DIR", runtime_.path()},
          {"WAYLAND_DISPLAY", socket_},
          {"PATH", "/usr/bin:/bin"}};
}

}  // namespace pelmar::testing
