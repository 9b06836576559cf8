#pragma once

#include <memory>
#include <string>

#include "app/host_options.h"
#include "desktop/appearance.h"
#include "desktop/in_memory_pasteboard.h"
#include "desktop/in_memory_status_bar.h"
#include "os/cairo_graphics.h"
#include "os/directory_bundle.h"
#include "os/glib_dispatch.h"
#include "os/headless_application.h"
#include "os/pkexec_script_runner.h"
#include "os/posix_file_manager.h"
#include "os/posix_process.h"
#include "platform/host_services.h"

namespace pelmar::app {

// The Linux implementation of every host service, owned together. The running host gets its
// set from makeHostServices; a test or a benchmark builds one around its own bundle and swaps
// in what it needs (a script runner that records, a dispatch whose clock it moves) before it
// takes services(). Main thread.
class LinuxServices {
 public:
  explicit LinuxServices(platform::os::DirectoryBundle bundle,
                         std::string elevationProgram = kDefaultElevationProgram);
  LinuxServices(const LinuxServices&) = delete;
  LinuxServices& operator=(const LinuxServices&) = delete;

  // Replacements: used by every services() taken afterwards. Not owned.
  LinuxServices& useScripts(platform::ScriptRunner& scripts);
  LinuxServices& useDispatch(platform::Dispatch& dispatch);

  platform::HostServices services();

  platform::os::HeadlessApplication application;
  platform::os::DirectoryBundle bundle;
  platform::os::PosixFileManager files;
  platform::os::PosixProcessLauncher processes;
  platform::os::GLibDispatch dispatch;
  platform::os::PkexecScriptRunner scripts;
  desktop::AppearanceSetting appearance;
  desktop::InMemoryStatusBar statusBar{appearance};
  platform::os::CairoGraphics graphics;
  desktop::InMemoryPasteboard pasteboard;

 private:
  platform::ScriptRunner* scriptsInUse_;
  platform::Dispatch* dispatchInUse_;
};

// The running host's services, as its options ask. Termination signals are watched from the
// first moment (a signal then waits for the run loop, which runs the will-terminate path);
// then the bundle is read: the one the options name, else the one holding this executable.
std::unique_ptr<LinuxServices> makeHostServices(const HostOptions& options);

}  // namespace pelmar::app
