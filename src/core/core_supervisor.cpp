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
  auto run = std::make_shared<CoreRun>();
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
    run->process = process;
    run->configPath = configPath;
    currentRun_ = run;
  }
  run->output = output_->attach(*process);

  // Everything the core wrote is read before its exit is told; the supervisor is only looked
  // for on the main thread, and may be gone by then.
  process->onExit([weak = weak_from_this(), &dispatch = services_.dispatch, output = output_,
                   run](platform::ProcessExit exit) {
    output->settle(run->output, *run->process);
    dispatch.mainAsync([weak, run, exit] {
      if (auto supervisor = weak.lock()) supervisor->coreEnded(run, exit);
    });
  });

  services_.dispatch.globalAsyncAfter(
      kStartCheckDelay, [supervisor = shared_from_this(), run, done = std::move(done)]() mutable {
        checkSingboxStart(std::move(supervisor), std::move(run), std::move(done));
      });
  return std::nullopt;
}

void CoreSupervisor::checkSingboxStart(std::shared_ptr<CoreSupervisor> supervisor,
                                       std::shared_ptr<CoreRun> run, StartCompletion done) {
  platform::Dispatch& dispatch = supervisor->services_.dispatch;
  CoreOutput& output = *supervisor->output_;
  if (run->process->isRunning()) {
    // The reader keeps what the core writes from now on; the raw copy is no longer needed.
    output.endStartErrorOutput(run->output);
    dispatch.mainAsync(
        [supervisor = std::move(supervisor), run = std::move(run), done = std::move(done)] {
          done(CoreRunning{});
          supervisor->coreStarted(run);
        });
    return;
  }

  // The core has exited, so everything it wrote is in the pipe already. A descendant may still
  // hold the writing end: take what is there instead of waiting for the end of file.
  output.settle(run->output, *run->process);
  CoreErrorOutput decoded = decodeCoreErrorOutput(output.takeStartErrorOutput(run->output));
  dispatch.mainAsync([supervisor = std::move(supervisor), process = run->process,
                      done = std::move(done), decoded = std::move(decoded)] {
    {
      // A newer start may have replaced the handle meanwhile; that core is not ours to forget.
      std::lock_guard lock(supervisor->mutex_);
      if (supervisor->singboxProcess_ == process) supervisor->singboxProcess_.reset();
    }
    done(CoreExited{decoded.errorText, decoded.lastErrorLine});
  });
}

void CoreSupervisor::coreStarted(const std::shared_ptr<CoreRun>& run) {
  run->started = true;
  const int pid = run->process->processIdentifier();
  // Copied: an observer may add or remove observers.
  for (const auto& [number, observer] : std::map(observers_)) {
    if (observer.started) observer.started(pid, run->configPath);
  }
  // It may have exited between its check and now.
  if (run->exit) tellExit(*run);
}

void CoreSupervisor::coreEnded(const std::shared_ptr<CoreRun>& run, platform::ProcessExit exit) {
  run->exit = exit;
  if (run->started) tellExit(*run);
}

void CoreSupervisor::tellExit(const CoreRun& run) {
  CoreExitInfo info;
  info.pid = run.process->processIdentifier();
  info.code = run.exit->code;
  info.signal = run.exit->signal;
  info.lastLines = output_->lastTexts(run.output, kExitLines);
  info.requested = run.stopRequested;
  info.configPath = run.configPath;
  for (const auto& [number, observer] : std::map(observers_)) {
    if (observer.exited) observer.exited(info);
  }
}

void CoreSupervisor::markStopRequested(const std::shared_ptr<platform::Process>& process) {
  std::lock_guard lock(mutex_);
  if (currentRun_ && currentRun_->process == process) currentRun_->stopRequested = true;
}

int CoreSupervisor::addCoreObserver(CoreObserver observer) {
  observers_.emplace(nextObserver_, std::move(observer));
  return nextObserver_++;
}

void CoreSupervisor::removeCoreObserver(int observer) {
  observers_.erase(observer);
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
  markStopRequested(process);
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
    if (currentRun_) currentRun_->stopRequested = true;
  }
  // Whoever authenticates after the host has gone must not change the core.
  services_.scripts.endRunningScripts();
  if (process && process->isRunning()) stopProcess(*process, kCoreStopPlan);
}

void CoreSupervisor::killStaleSingbox() {
  cleanup::sweepStaleCores(services_.fileManager, services_.bundle, services_.processes);
}

}  // namespace pelmar::core
