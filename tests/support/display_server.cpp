#include "support/display_server.h"

#include <X11/Xlib.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "os/posix_process.h"
#include "support/main_loop.h"
#include "support/test_support.h"

namespace pelmar::testing {

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";

platform::os::PosixProcessLauncher& launcher() {
  static platform::os::PosixProcessLauncher processes;
  return processes;
}

}  // namespace

std::unique_ptr<DisplayServer> DisplayServer::start() {
  if (!std::filesystem::exists(kXvfb)) return nullptr;
  platform::LaunchRequest request;
  request.executablePath = kXvfb;
  // -displayfd: the server picks a free display itself and writes its number when it is ready,
  // so tests running side by side never race for one.
  request.arguments = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"};
  request.standardInput = platform::InputMode::Empty;
  request.standardOutput = platform::OutputMode::Pipe;
  request.standardError = platform::OutputMode::Discard;
  auto launched = launcher().launch(request);
  if (!launched) return nullptr;
  std::shared_ptr<platform::Process> server = *launched;
  std::string number;
  const bool ready = eventually(
      [&] {
        auto more = server->standardOutput()->readAvailable(64);
        if (more) number += *more;
        return number.find('\n') != std::string::npos || !server->isRunning();
      },
      std::chrono::seconds(15));
  if (!ready || number.find('\n') == std::string::npos) {
    server->sendSignal(SIGKILL);
    server->waitUntilExit(std::chrono::seconds(5));
    return nullptr;
  }
  number.erase(number.find('\n'));
  return std::unique_ptr<DisplayServer>(new DisplayServer(server, ":" + number));
}

DisplayServer::~DisplayServer() {
  kill();
}

void DisplayServer::kill() {
  server_->sendSignal(SIGKILL);
  server_->waitUntilExit(std::chrono::seconds(5));
}

bool takeClipboardElsewhere(const std::string& display) {
  Display* other = XOpenDisplay(display.c_str());
  if (other == nullptr) return false;
  const Window window = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(other, XInternAtom(other, "CLIPBOARD", False), window, CurrentTime);
  XSync(other, False);
  XCloseDisplay(other);
  return true;
}

std::optional<ProgramRun> runWhileServing(const std::string& program,
                                          std::vector<std::string> arguments,
                                          std::optional<platform::Environment> environment) {
  platform::LaunchRequest request;
  request.executablePath = program;
  request.arguments = std::move(arguments);
  request.environment = std::move(environment);
  request.standardInput = platform::InputMode::Empty;
  request.standardOutput = platform::OutputMode::Pipe;
  request.standardError = platform::OutputMode::Discard;
  auto launched = launcher().launch(request);
  if (!launched) return std::nullopt;
  std::shared_ptr<platform::Process> child = *launched;
  std::string output;
  const bool ended = runMainUntil(
      [&] {
        if (auto more = child->standardOutput()->readAvailable(1 << 16)) output += *more;
        return !child->isRunning();
      },
      std::chrono::seconds(10));
  if (!ended) {
    child->sendSignal(SIGKILL);
    child->waitUntilExit(std::chrono::seconds(5));
    return std::nullopt;
  }
  if (auto rest = child->standardOutput()->readAvailable(1 << 20)) output += *rest;
  return ProgramRun{*child->terminationStatus(), output};
}

}  // namespace pelmar::testing
