/*
 * Gives tests a private X display and ways to act on it. Xvfb runs as a child process whose
 * standard output reports the display number; the finished object holds that process and kills it
 * at the end. Screenshots are decoded from the file the server keeps in its frame buffer folder,
 * so they need that option at start. The free functions act as other programs would: one briefly
 * owns the clipboard, the other runs a child while the main loop keeps serving it.
 */
#include "support/display_server.h"

#include <X11/Xlib.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "os/posix_process.h"
#include "support/main_loop.h"
#include "support/test_support.h"

namespace pelmar::testing {

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";

// Built on first use and shared by the servers and runWhileServing.
platform::os::PosixProcessLauncher& launcher() {
  static platform::os::PosixProcessLauncher processes;
  return processes;
}

}  // namespace

std::unique_ptr<DisplayServer> DisplayServer::start(Options options) {
  if (!std::filesystem::exists(kXvfb)) return nullptr;
  platform::LaunchRequest request;
  request.executablePath = kXvfb;
  // -displayfd: the server picks a free display itself and writes its number when it is ready,
  // so tests running side by side never race for one.
  request.arguments = {"-displayfd", "1",       "-nolisten", "tcp",
                       "-br",        "-screen", "0",         options.screen};
  if (options.frameBufferFolder) {
    request.arguments.insert(request.arguments.end(), {"-fbdir", *options.frameBufferFolder});
  }
  request.standardInput = platform::InputMode::Empty;
  // Descriptor 1, named to -displayfd above, is this pipe.
  request.standardOutput = platform::OutputMode::Pipe;
  request.standardError = platform::OutputMode::Discard;
  auto launched = launcher().launch(request);
  if (!launched) return nullptr;
  std::shared_ptr<platform::Process> server = *launched;
  std::string number;
  const bool ready = eventually(
      [&] {
        // The number may arrive in pieces: "1" could be the start of "12\n", so only the newline
        // completes it. A server that exits ends the wait early.
        auto more = server->standardOutput()->readAvailable(64);
        if (more) number += *more;
        return number.find('\n') != std::string::npos || !server->isRunning();
      },
      std::chrono::seconds(15));
  // `ready` is also true when the server died, so the newline is checked again.
  if (!ready || number.find('\n') == std::string::npos) {
    server->sendSignal(SIGKILL);
    server->waitUntilExit(std::chrono::seconds(5));
    return nullptr;
  }
  // Cuts the newline and anything after it: "12\n" becomes "12", and the display ":12".
  number.erase(number.find('\n'));
  return std::unique_ptr<DisplayServer>(
      new DisplayServer(server, ":" + number, options.frameBufferFolder));
}

DisplayServer::~DisplayServer() {
  kill();
}

// Also runs from the destructor, so a test that calls it has it run twice on the same server.
void DisplayServer::kill() {
  server_->sendSignal(SIGKILL);
  server_->waitUntilExit(std::chrono::seconds(5));
}

bool takeClipboardElsewhere(const std::string& display) {
  Display* other = XOpenDisplay(display.c_str());
  if (other == nullptr) return false;
  // A selection needs a window as its owner; this one is never mapped, so the screen stays
  // unchanged.
  const Window window = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(other, XInternAtom(other, "CLIPBOARD", False), window, CurrentTime);
  // Waits for the server to handle the takeover. Closing the connection then destroys the window
  // and leaves CLIPBOARD without an owner.
  XSync(other, False);
  XCloseDisplay(other);
  return true;
}

std::optional<Pixels> DisplayServer::screenshot() const {
  if (!frameBufferFolder_) return std::nullopt;
  // XWD: a header of big-endian 32-bit fields, the window's name, a colour map, then the rows.
  const std::string file = readFile(*frameBufferFolder_ + "/Xvfb_screen0");
  // `index` counts 32-bit fields, not bytes: field 4 is bytes 16 to 19, and 00 00 01 40 there
  // gives 320. The unsigned cast keeps bytes above 0x7F from sign-extending. It checks no bounds,
  // so the size test below comes before the first call.
  auto field = [&file](std::size_t index) -> std::uint32_t {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      value = value << 8 | static_cast<unsigned char>(file[index * 4 + i]);
    }
    return value;
  };
  if (file.size() < 100) return std::nullopt;
  const std::uint32_t headerSize = field(0);
  const int width = static_cast<int>(field(4));
  const int height = static_cast<int>(field(5));
  const std::uint32_t bitsPerPixel = field(11);
  const std::uint32_t bytesPerLine = field(12);
  const std::uint32_t colours = field(19);
  // The header size already includes the window's name, and each colour entry takes 12 bytes. With
  // 256 colours the rows begin 3072 bytes after the header.
  const std::size_t start = headerSize + colours * 12;
  // At 320x240 with 1280 bytes per line, 307200 bytes must follow `start`; a shorter file gives
  // nothing rather than a partial picture.
  if (bitsPerPixel != 32 || file.size() < start + std::size_t{bytesPerLine} * height) {
    return std::nullopt;
  }
  Pixels out;
  out.width = width;
  out.height = height;
  out.data.reserve(static_cast<std::size_t>(width) * height);
  // Rows are stepped by bytesPerLine, not width * 4, since a row may end in padding.
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      // Little-endian 0x00RRGGBB.
      const auto* pixel = reinterpret_cast<const unsigned char*>(file.data()) + start +
                          std::size_t{bytesPerLine} * row + std::size_t{4} * x;
      // 0x00FF8000 lies in the file as 00 80 FF 00, so indices 2, 1, 0 give 255, 128, 0. The
      // fourth byte carries no alpha, hence the fixed 255.
      out.data.push_back(Pixel{pixel[2], pixel[1], pixel[0], 255});
    }
  }
  return out;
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
        // Read on every pass, so a child with much output does not block on a full pipe and miss
        // the limit.
        if (auto more = child->standardOutput()->readAvailable(1 << 16)) output += *more;
        return !child->isRunning();
      },
      std::chrono::seconds(10));
  if (!ended) {
    child->sendSignal(SIGKILL);
    child->waitUntilExit(std::chrono::seconds(5));
    return std::nullopt;
  }
  // The child may have written between the last read and its exit; this picks up as much as 1 MiB
  // of that.
  if (auto rest = child->standardOutput()->readAvailable(1 << 20)) output += *rest;
  return ProgramRun{*child->terminationStatus(), output};
}

}  // namespace pelmar::testing
