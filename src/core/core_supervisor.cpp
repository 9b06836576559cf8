#include "core/core_supervisor.h"

#include "cleanup/stale_core_sweep.h"
#include "core/core_launch.h"

namespace pelmar::core {

CoreSupervisor::CoreSupervisor(const platform::HostServices& services)
    : services_(services),
      installer_(services.fileManager, services.bundle, services.processes),
      coreQueue_(services.dispatch.makeSerialQueue()) {}

CoreSupervisor::~CoreSupervisor() = default;

template <typename Work, typename Then>
void CoreSupervisor::serially(Work work, Then then) {
  ++queuedOperations_;
  coreQueue_->async(
      [self = shared_from_this(), work = std::move(work), then = std::move(then)]() mutable {
        auto result = work(*self);
        platform::Dispatch& dispatch = self->services_.dispatch;
        dispatch.mainAsync(
            [self = std::move(self), then = std::move(then), result = std::move(result)]() mutable {
              --self->queuedOperations_;
              then(std::move(result));
            });
      });
}

void CoreSupervisor::startSingbox(const std::string& binaryPath, const std::string& configPath,
                                  StartCompletion done) {
  serially(
      [binaryPath, configPath, done](CoreSupervisor& supervisor) mutable {
        return supervisor.launchCore(binaryPath, configPath, done);
      },
      [done](std::optional<StartOutcome> outcome) {
        // Nothing yet when the core was launched: its start check answers.
        if (outcome) done(std::move(*outcome));
      });
}

std::optional<StartOutcome> CoreSupervisor::launchCore(const std::string& binaryPath,
                                                       const std::string& configPath,
                                                       StartCompletion& done) {
  platform::FileManager& files = services_.fileManager;
  installer_.ensureBinaryExists(binaryPath);
  (void)installer_.prepareExecutable(binaryPath);
  if (!files.fileExistsAtPath(binaryPath)) {
    // Nothing to run: the core that runs now keeps running.
    return CoreFileAbsent{binaryPath, installer_.binaryCandidatePaths(binaryPath)};
  }

  stopCoreAndSweep();

  std::shared_ptr<platform::Process> process;
  {
    // Launched under the lock, so that termination either sees this core or stops the launch.
    std::lock_guard lock(mutex_);
    if (terminating_) {
      return LaunchRefused{"not launched: the host is quitting", true, binaryPath, configPath};
    }
    auto launched = services_.processes.launch(
        coreLaunchRequest(binaryPath, configPath, services_.processes.environment()));
    if (!launched) {
      return LaunchRefused{launched.error().message, files.fileExistsAtPath(binaryPath), binaryPath,
                           configPath};
    }
    process = singboxProcess_ = *launched;
    lastConfigPath_ = configPath;
  }

  services_.dispatch.globalAsyncAfter(kStartCheckDelay, [supervisor = shared_from_this(), process,
                                                         done = std::move(done)]() mutable {
    auto standardError = process->standardError();
    checkSingboxStart(std::move(supervisor), std::move(process), std::move(standardError),
                      std::move(done));
  });
  return std::nullopt;
}

void CoreSupervisor::checkSingboxStart(std::shared_ptr<CoreSupervisor> supervisor,
                                       std::shared_ptr<platform::Process> process,
                                       std::shared_ptr<platform::OutputPipe> standardError,
                                       StartCompletion done) {
  platform::Dispatch& dispatch = supervisor->services_.dispatch;
  if (process->isRunning()) {
    // Nobody reads the core's output from now on; it must never block on a full pipe.
    if (standardError) standardError->discardInBackground();
    dispatch.mainAsync(
        [supervisor = std::move(supervisor), done = std::move(done)] { done(CoreRunning{}); });
    return;
  }

  // The core has exited, so everything it wrote is in the pipe already. A descendant may still
  // hold the writing end: read what is there instead of waiting for the end of file.
  std::string bytes;
  if (standardError) {
    if (auto read = standardError->readAvailable(kMaxErrorOutput)) bytes = std::move(*read);
  }
  CoreErrorOutput output = decodeCoreErrorOutput(bytes);
  dispatch.mainAsync([supervisor = std::move(supervisor), process = std::move(process),
                      done = std::move(done), output = std::move(output)] {
    {
      // A newer start may have replaced the handle meanwhile; that core is not ours to forget.
      std::lock_guard lock(supervisor->mutex_);
      if (supervisor->singboxProcess_ == process) supervisor->singboxProcess_.reset();
    }
    done(CoreExited{output.errorText, output.lastErrorLine});
  });
}

void CoreSupervisor::stopSingbox(std::function<void()> done) {
  serially(
      [](CoreSupervisor& supervisor) {
        supervisor.stopCoreAndSweep();
        return true;
      },
      [done = std::move(done)](bool) {
        if (done) done();
      });
}

void CoreSupervisor::stopCoreAndSweep() {
  std::shared_ptr<platform::Process> process = singboxProcess();
  if (process && process->isRunning()) stopProcess(*process, kCoreStopPlan);
  {
    std::lock_guard lock(mutex_);
    if (singboxProcess_ == process) singboxProcess_.reset();
  }
  killStaleSingbox();
}

void CoreSupervisor::installBinary(const std::string& path, std::function<void(bool)> done) {
  serially(
      [path](CoreSupervisor& supervisor) {
        return supervisor.installer_.prepareExecutable(path).has_value();
      },
      std::move(done));
}

void CoreSupervisor::setSuidRoot(const std::string& path,
                                 std::function<void(platform::Status)> done) {
  serially(
      [path](CoreSupervisor& supervisor) {
        return provision::setSuidRoot(supervisor.services_.scripts,
                                      supervisor.services_.fileManager, path);
      },
      std::move(done));
}

void CoreSupervisor::clearTunPermission(const std::string& path, std::function<void()> done) {
  serially(
      [path](CoreSupervisor& supervisor) {
        (void)supervisor.services_.fileManager.setPosixPermissions(path,
                                                                   provision::kExecutableMode);
        return true;
      },
      [done = std::move(done)](bool) { done(); });
}

void CoreSupervisor::tunPermissionStatus(const std::string& path,
                                         std::function<void(provision::TunPermissionStatus)> done) {
  serially(
      [path](CoreSupervisor& supervisor) {
        return provision::tunPermissionStatus(supervisor.services_.fileManager, path);
      },
      std::move(done));
}

bool CoreSupervisor::isCoreRunning() const {
  std::shared_ptr<platform::Process> process = singboxProcess();
  return process && process->isRunning();
}

bool CoreSupervisor::reloadCore() {
  std::shared_ptr<platform::Process> process = singboxProcess();
  if (!process || !process->isRunning()) return false;
  // Whether the signal arrived is not looked at; the core reports problems in its own log.
  process->sendSignal(kReloadSignal);
  return true;
}

std::shared_ptr<platform::Process> CoreSupervisor::singboxProcess() const {
  std::lock_guard lock(mutex_);
  return singboxProcess_;
}

std::string CoreSupervisor::lastConfigPath() const {
  std::lock_guard lock(mutex_);
  return lastConfigPath_;
}

void CoreSupervisor::stopCoreForTermination() {
  std::shared_ptr<platform::Process> process;
  {
    std::lock_guard lock(mutex_);
    terminating_ = true;
    process = singboxProcess_;
  }
  // Whoever authenticates after the host has gone must not change the core.
  services_.scripts.endRunningScripts();
  if (process && process->isRunning()) stopProcess(*process, kCoreStopPlan);
}

void CoreSupervisor::killStaleSingbox() {
  cleanup::sweepStaleCores(services_.fileManager, services_.bundle, services_.processes);
}

}  // namespace pelmar::core
