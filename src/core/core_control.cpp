#include "core/core_control.h"

#include "cleanup/stale_core_sweep.h"
#include "core/core_launch.h"
#include "provision/tun_permission.h"

namespace pelmar::core {

CoreControl::CoreControl(CoreServices services)
    : fileManager(services.fileManager),
      services_(services),
      installer_(services.fileManager, services.bundle, services.processes) {}

void CoreControl::startSingbox(const std::string& binaryPath, const std::string& configPath,
                               StartCompletion done) {
  ensureBinaryExists(binaryPath);
  (void)prepareExecutable(binaryPath);
  if (!fileManager.fileExistsAtPath(binaryPath)) {
    // Nothing to run: the core that runs now keeps running.
    done(CoreFileAbsent{binaryPath, binaryCandidatePaths(binaryPath)});
    return;
  }

  stopSingbox();

  auto launched = services_.processes.launch(
      coreLaunchRequest(binaryPath, configPath, services_.processes.environment()));
  if (!launched) {
    done(LaunchRefused{launched.error().message, fileManager.fileExistsAtPath(binaryPath),
                       binaryPath, configPath});
    return;
  }
  singboxProcess = *launched;

  services_.dispatch.globalAsyncAfter(
      kStartCheckDelay,
      [window = shared_from_this(), process = singboxProcess, done = std::move(done)]() mutable {
        auto standardError = process->standardError();
        checkSingboxStart(std::move(window), std::move(process), std::move(standardError),
                          std::move(done));
      });
}

void CoreControl::checkSingboxStart(std::shared_ptr<CoreControl> window,
                                    std::shared_ptr<platform::Process> process,
                                    std::shared_ptr<platform::OutputPipe> standardError,
                                    StartCompletion done) {
  platform::Dispatch& dispatch = window->services_.dispatch;
  if (process->isRunning()) {
    // Nobody reads the core's output from now on; it must never block on a full pipe.
    if (standardError) standardError->discardInBackground();
    dispatch.mainAsync(
        [window = std::move(window), done = std::move(done)] { done(CoreRunning{}); });
    return;
  }

  // The core has exited, so everything it wrote is in the pipe already. A descendant may still
  // hold the writing end: read what is there instead of waiting for the end of file.
  std::string bytes;
  if (standardError) {
    if (auto read = standardError->readAvailable(kMaxErrorOutput)) bytes = std::move(*read);
  }
  CoreErrorOutput output = decodeCoreErrorOutput(bytes);
  dispatch.mainAsync([window = std::move(window), process = std::move(process),
                      done = std::move(done), output = std::move(output)] {
    // A newer start may have replaced the handle meanwhile; that core is not ours to forget.
    if (window->singboxProcess == process) window->singboxProcess.reset();
    done(CoreExited{output.errorText, output.lastErrorLine});
  });
}

void CoreControl::stopSingbox() {
  if (singboxProcess && singboxProcess->isRunning()) stopProcess(*singboxProcess, kCoreStopPlan);
  singboxProcess.reset();
  killStaleSingbox();
}

bool CoreControl::isCoreRunning() const {
  return singboxProcess && singboxProcess->isRunning();
}

bool CoreControl::reloadCore() {
  if (!isCoreRunning()) return false;
  // Whether the signal arrived is not looked at; the core reports problems in its own log.
  singboxProcess->sendSignal(kReloadSignal);
  return true;
}

std::vector<std::string> CoreControl::binaryCandidatePaths(const std::string& targetPath) const {
  return installer_.binaryCandidatePaths(targetPath);
}

void CoreControl::ensureBinaryExists(const std::string& targetPath) {
  installer_.ensureBinaryExists(targetPath);
}

platform::Status CoreControl::prepareExecutable(const std::string& targetPath) {
  return installer_.prepareExecutable(targetPath);
}

void CoreControl::runXattrDeleteQuietly(const std::string& attribute, const std::string& path) {
  installer_.runXattrDeleteQuietly(attribute, path);
}

platform::Status CoreControl::setSuidRoot(const std::string& targetPath) {
  return provision::setSuidRoot(services_.scripts, fileManager, targetPath);
}

void CoreControl::killStaleSingbox() {
  cleanup::sweepStaleCores(fileManager, services_.bundle, services_.processes);
}

}  // namespace pelmar::core
