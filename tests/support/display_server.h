#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"
#include "support/pixels.h"

namespace pelmar::testing {

// A private X server (Xvfb) for one test, on a display number it picks itself. Stopped when
// destroyed.
class DisplayServer {
 public:
  struct Options {
    std::string screen = "320x240x24";
    // A folder where the server keeps its screen as an XWD file (Xvfb -fbdir), for screenshots.
    std::optional<std::string> frameBufferFolder;
  };
  // Nothing when Xvfb is not installed or does not come up. The root window is black.
  static std::unique_ptr<DisplayServer> start(Options options);
  static std::unique_ptr<DisplayServer> start() { return start(Options{}); }
  ~DisplayServer();

  const std::string& display() const { return display_; }  // ":N"
  // Ends the server at once, as a crashed or closed session would.
  void kill();
  // The screen as it is now; nothing without a frame buffer folder.
  std::optional<Pixels> screenshot() const;

 private:
  DisplayServer(std::shared_ptr<platform::Process> server, std::string display,
                std::optional<std::string> frameBufferFolder)
      : server_(std::move(server)),
        display_(std::move(display)),
        frameBufferFolder_(std::move(frameBufferFolder)) {}
  std::shared_ptr<platform::Process> server_;
  std::string display_;
  std::optional<std::string> frameBufferFolder_;
};

// Another client of the display takes the CLIPBOARD selection and leaves again, once the server
// has handled it; false when the display cannot be opened.
bool takeClipboardElsewhere(const std::string& display);

// Runs `program` with `arguments` while the main loop spins (the program may need the host's
// loop to answer it, as a clipboard reader does), and gives its standard output and exit
// status; nothing when it does not start or does not end within ten seconds.
struct ProgramRun {
  int status = 0;
  std::string output;
};
std::optional<ProgramRun> runWhileServing(const std::string& program,
                                          std::vector<std::string> arguments,
                                          std::optional<platform::Environment> environment = {});

}  // namespace pelmar::testing
