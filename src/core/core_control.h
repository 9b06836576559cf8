#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/application.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/script.h"
#include "provision/binary_installer.h"

namespace pelmar::core {

// The platform services that the main window's core control reaches.
struct CoreServices {
  platform::FileManager& fileManager;
  platform::ProcessLauncher& processes;
  const platform::Bundle& bundle;
  platform::Dispatch& dispatch;
  platform::Application& application;
  platform::ScriptRunner& scripts;
};

// The four ways a start ends.
struct CoreFileAbsent {
  std::string binaryPath;
  std::vector<std::string> candidates;
};
struct LaunchRefused {
  std::string description;
  bool exists = false;  // whether anything was at the binary path when the launch failed
  std::string binaryPath;
  std::string configPath;
};
struct CoreRunning {};
struct CoreExited {
  std::string errorText;
  std::string lastErrorLine;
};
using StartOutcome = std::variant<CoreFileAbsent, LaunchRefused, CoreRunning, CoreExited>;
using StartCompletion = std::function<void(StartOutcome)>;

// The main window's hold on the proxy core: the handle of the core it launched last, and the
// operations that start, check, stop, reload and provision it. The main window is one of
// these; it always lives in a shared pointer, because a pending start check keeps it alive.
//
// Everything here runs on the main thread except the start check, which runs on the background
// queue and hands its outcome (and any change to the handle) back to the main queue.
class CoreControl : public std::enable_shared_from_this<CoreControl> {
 public:
  explicit CoreControl(CoreServices services);
  virtual ~CoreControl() = default;

  CoreControl(const CoreControl&) = delete;
  CoreControl& operator=(const CoreControl&) = delete;

  // Provisions the core at `binaryPath`, stops the previous one (sweep included) and launches
  // the new one. `done` gets exactly one outcome: at once when the file is absent or the launch
  // is refused, otherwise from the start check, on the main thread, a second after launch.
  void startSingbox(const std::string& binaryPath, const std::string& configPath,
                    StartCompletion done);

  // Ends the window's core (SIGTERM, then SIGKILL after the grace period), clears the handle
  // and runs the window sweep.
  void stopSingbox();

  // A core handle is held and that process has not exited.
  bool isCoreRunning() const;

  // Sends the reload signal to a running core; false when none runs.
  bool reloadCore();

  // Provisioning (see BinaryInstaller) and the TUN grant (see setSuidRoot).
  std::vector<std::string> binaryCandidatePaths(const std::string& targetPath) const;
  void ensureBinaryExists(const std::string& targetPath);
  platform::Status prepareExecutable(const std::string& targetPath);
  void runXattrDeleteQuietly(const std::string& attribute, const std::string& path);
  platform::Status setSuidRoot(const std::string& targetPath);

  // The window sweep: ends every core started from the application's core path.
  void killStaleSingbox();

  platform::Application& application() { return services_.application; }

  // The core this window launched last and has not stopped since; empty at creation.
  std::shared_ptr<platform::Process> singboxProcess;
  // The window's file-system service, fixed at creation.
  platform::FileManager& fileManager;

 private:
  // The start check, on the background queue. `window` keeps the window alive until the
  // outcome has been delivered on the main thread.
  static void checkSingboxStart(std::shared_ptr<CoreControl> window,
                                std::shared_ptr<platform::Process> process,
                                std::shared_ptr<platform::OutputPipe> standardError,
                                StartCompletion done);

  CoreServices services_;
  provision::BinaryInstaller installer_;
};

}  // namespace pelmar::core
