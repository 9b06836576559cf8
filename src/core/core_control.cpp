/*
 * Starts, stops and provisions the proxy core's process and reports each outcome on the main
 * queue. These operations go through `serially`, whose single serial queue keeps a start, a stop
 * and an installation from overlapping. A start that gets as far as a running process is answered
 * later by checkSingboxStart, outside that queue. Queries, reloads and termination bypass the
 * queue as well, which is why singboxProcess_ and terminating_ are touched only under mutex_.
 */
#include "core/core_control.h"

#include "cleanup/stale_core_sweep.h"
#include "core/core_launch.h"
#include "provision/tun_permission.h"

namespace pelmar::core {

CoreControl::CoreControl(CoreServices services)
    : services_(services),
      installer_(services.fileManager, services.bundle, services.processes),
      coreQueue_(services.dispatch.makeSerialQueue()) {}

CoreControl::~CoreControl() = default;

// Runs `work` on the serial queue, then passes its result to `then` on the main queue. The result
// is carried as a value, so work with nothing to report returns true. The captured shared pointer
// keeps this object alive until `then` has run.
template <typename Work, typename Then>
void CoreControl::serially(Work work, Then then) {
  ++queuedOperations_;
  coreQueue_->async(
      [self = shared_from_this(), work = std::move(work), then = std::move(then)]() mutable {
        auto result = work(*self);
        // Bound before `self` is moved into the next closure, because `self` is empty after that.
        platform::Dispatch& dispatch = self->services_.dispatch;
        dispatch.mainAsync(
            [self = std::move(self), then = std::move(then), result = std::move(result)]() mutable {
              // The count drops first, so `then` does not see its own operation as still queued.
              --self->queuedOperations_;
              then(std::move(result));
            });
      });
}

void CoreControl::startSingbox(const std::string& binaryPath, const std::string& configPath,
                               StartCompletion done) {
  // Each closure holds its own copy of `done`. launchCore moves the first into the start check
  // when the launch succeeds; the second answers when it returns an outcome. Just one of the two
  // is called.
  serially(
      [binaryPath, configPath, done](CoreControl& window) mutable {
        return window.launchCore(binaryPath, configPath, done);
      },
      [done](std::optional<StartOutcome> outcome) {
        // Nothing yet when the core was launched: its start check answers.
        if (outcome) done(std::move(*outcome));
      });
}

// Runs on the serial queue. A returned outcome is the final answer; nullopt means that `done` now
// belongs to the start check.
std::optional<StartOutcome> CoreControl::launchCore(const std::string& binaryPath,
                                                    const std::string& configPath,
                                                    StartCompletion& done) {
  platform::FileManager& files = services_.fileManager;
  installer_.ensureBinaryExists(binaryPath);
  (void)installer_.prepareExecutable(binaryPath);
  // Asked only after the installer has had its turn, so it judges what provisioning left on disk.
  if (!files.fileExistsAtPath(binaryPath)) {
    // Nothing to run: the core that runs now keeps running.
    return CoreFileAbsent{binaryPath, installer_.binaryCandidatePaths(binaryPath)};
  }

  // This must come before the launch: the sweep looks for cores by where they were started from,
  // and afterwards it could end the new one too.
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
    // The local copy lets the start check judge this very process, even if a later start has
    // replaced the handle by then.
    process = singboxProcess_ = *launched;
  }

  // The serial queue is free again during the delay, so a stop or another start may run before the
  // check. A core stopped in that time is reported as CoreExited.
  services_.dispatch.globalAsyncAfter(
      kStartCheckDelay, [window = shared_from_this(), process, done = std::move(done)]() mutable {
        auto standardError = process->standardError();
        checkSingboxStart(std::move(window), std::move(process), std::move(standardError),
                          std::move(done));
      });
  return std::nullopt;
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
  // Without a pipe, or when the read fails, `bytes` stays empty and the outcome carries empty
  // texts.
  if (standardError) {
    if (auto read = standardError->readAvailable(kMaxErrorOutput)) bytes = std::move(*read);
  }
  CoreErrorOutput output = decodeCoreErrorOutput(bytes);
  dispatch.mainAsync([window = std::move(window), process = std::move(process),
                      done = std::move(done), output = std::move(output)] {
    {
      // A newer start may have replaced the handle meanwhile; that core is not ours to forget.
      std::lock_guard lock(window->mutex_);
      if (window->singboxProcess_ == process) window->singboxProcess_.reset();
    }
    // The lock is released by now, so `done` may call methods that take it, such as isCoreRunning.
    done(CoreExited{output.errorText, output.lastErrorLine});
  });
}

void CoreControl::stopSingbox(std::function<void()> done) {
  serially(
      [](CoreControl& window) {
        window.stopCoreAndSweep();
        return true;
      },
      [done = std::move(done)](bool) {
        if (done) done();
      });
}

// May block its thread for both waits of kCoreStopPlan, ten seconds in all. The lock is not held
// meanwhile, so isCoreRunning and termination are not held up.
void CoreControl::stopCoreAndSweep() {
  std::shared_ptr<platform::Process> process = singboxProcess();
  if (process && process->isRunning()) stopProcess(*process, kCoreStopPlan);
  {
    std::lock_guard lock(mutex_);
    // The handle is let go even if the process outlasted the plan, but only if it is still the one
    // looked at above.
    if (singboxProcess_ == process) singboxProcess_.reset();
  }
  killStaleSingbox();
}

void CoreControl::installBinary(const std::string& path, std::function<void(bool)> done) {
  serially(
      [path](CoreControl& window) { return window.installer_.prepareExecutable(path).has_value(); },
      std::move(done));
}

void CoreControl::setSuidRoot(const std::string& path, std::function<void(platform::Status)> done) {
  serially(
      [path](CoreControl& window) {
        // The qualified name is needed: inside this class plain setSuidRoot would find the member
        // function.
        return provision::setSuidRoot(window.services_.scripts, window.services_.fileManager, path);
      },
      std::move(done));
}

// The result of the mode change is ignored, so `done` says that the attempt is over, not that it
// succeeded.
void CoreControl::clearTunPermission(const std::string& path, std::function<void()> done) {
  serially(
      [path](CoreControl& window) {
        (void)window.services_.fileManager.setPosixPermissions(path, provision::kExecutableMode);
        return true;
      },
      [done = std::move(done)](bool) { done(); });
}

bool CoreControl::isCoreRunning() const {
  std::shared_ptr<platform::Process> process = singboxProcess();
  return process && process->isRunning();
}

// Acts at once, past the queue: while a start is still waiting there, the signal goes to the core
// held now.
bool CoreControl::reloadCore() {
  std::shared_ptr<platform::Process> process = singboxProcess();
  if (!process || !process->isRunning()) return false;
  // Whether the signal arrived is not looked at; the core reports problems in its own log.
  process->sendSignal(kReloadSignal);
  return true;
}

std::shared_ptr<platform::Process> CoreControl::singboxProcess() const {
  std::lock_guard lock(mutex_);
  return singboxProcess_;
}

void CoreControl::stopCoreForTermination() {
  std::shared_ptr<platform::Process> process;
  {
    // Setting the flag and taking the handle in one locked step leaves no gap for launchCore,
    // which tests the flag and stores its handle under the same lock. The stop then runs on the
    // caller's thread, not behind queued operations.
    std::lock_guard lock(mutex_);
    terminating_ = true;
    process = singboxProcess_;
  }
  if (process && process->isRunning()) stopProcess(*process, kCoreStopPlan);
}

void CoreControl::killStaleSingbox() {
  cleanup::sweepStaleCores(services_.fileManager, services_.bundle, services_.processes);
}

}  // namespace pelmar::core
