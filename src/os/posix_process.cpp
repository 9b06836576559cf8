#include "os/posix_process.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "os/background_io.h"
#include "system/system.h"

extern char** environ;

namespace pelmar::platform::os {

namespace {

// What the background reader and catchUp share: the descriptor, read by one of them at a time,
// and where its bytes go. The background reader closes it at the end; catchUp never does, since
// the reader still watches that number.
struct BackgroundRead {
  BackgroundRead(int descriptor, std::function<void(std::string_view)> bytes,
                 std::function<void()> end)
      : fd(descriptor), onBytes(std::move(bytes)), onEnd(std::move(end)) {}
  ~BackgroundRead() { system::closeDescriptor(fd); }

  // One read, passed on. False when nothing more can come now (nothing buffered, or the end).
  bool readOnceLocked(std::size_t limit) {
    if (fd < 0 || ended) return false;
    char buffer[65536];
    auto n = system::readSome(fd, buffer, std::min(sizeof buffer, limit));
    if (n && !n->has_value()) return false;  // nothing buffered now
    if (!n || **n == 0) {
      ended = true;
      onEnd();
      return false;
    }
    onBytes(std::string_view(buffer, **n));
    return true;
  }

  std::mutex mutex;
  int fd;
  bool ended = false;
  std::function<void(std::string_view)> onBytes;
  std::function<void()> onEnd;
};

class PosixOutputPipe final : public OutputPipe {
 public:
  explicit PosixOutputPipe(int fd) : fd_(fd) {}
  ~PosixOutputPipe() override { system::closeDescriptor(fd_); }

  Result<std::string> readToEndOfFile() override {
    std::lock_guard lock(mutex_);
    return readLocked(/*wait=*/true, std::string::npos);
  }

  Result<std::string> readAvailable(std::size_t limit) override {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0 && !nonBlocking_) {
      if (auto set = system::setNonBlocking(fd_); !set) return std::unexpected(set.error());
      nonBlocking_ = true;
    }
    return readLocked(/*wait=*/false, limit);
  }

  void discardInBackground() override {
    std::lock_guard lock(mutex_);
    discardUntilEndOfFile(fd_);
    fd_ = -1;
  }

  void readInBackground(std::function<void(std::string_view)> onBytes,
                        std::function<void()> onEnd) override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    // The reader takes what is there at each wake and never waits on the pipe itself.
    (void)system::setNonBlocking(fd_);
    auto reading = std::make_shared<BackgroundRead>(std::exchange(fd_, -1), std::move(onBytes),
                                                    std::move(onEnd));
    background_ = reading;
    watchReadable(reading->fd, [reading] {
      std::lock_guard readLock(reading->mutex);
      // One buffer a wake: a writer that never stops shares the thread with everyone else.
      if (reading->readOnceLocked(std::string::npos) || !reading->ended) return false;
      system::closeDescriptor(reading->fd);
      reading->fd = -1;
      return true;
    });
  }

  void catchUp(std::size_t limit) override {
    std::shared_ptr<BackgroundRead> reading;
    {
      std::lock_guard lock(mutex_);
      reading = background_;
    }
    if (!reading) return;
    std::lock_guard readLock(reading->mutex);
    std::size_t left = limit;
    while (left > 0 && reading->readOnceLocked(std::min<std::size_t>(left, 65536))) {
      left -= std::min<std::size_t>(left, 65536);
    }
  }

 private:
  Result<std::string> readLocked(bool wait, std::size_t limit) {
    std::string out;
    if (fd_ < 0) return out;
    char buffer[65536];
    // A writer that never stops (a descendant still holding the pipe) must not keep us here.
    while (out.size() < limit) {
      if (wait && nonBlocking_) {
        auto ready = system::waitReadable(fd_, std::chrono::milliseconds(-1));
        if (!ready) return std::unexpected(ready.error());
      }
      auto n = system::readSome(fd_, buffer, std::min(sizeof buffer, limit - out.size()));
      if (!n) return std::unexpected(n.error());
      if (!n->has_value() || **n == 0) break;  // nothing buffered now, or end of file
      out.append(buffer, **n);
    }
    return out;
  }

  std::mutex mutex_;
  int fd_;
  bool nonBlocking_ = false;
  std::shared_ptr<BackgroundRead> background_;
};

// What the process object and the background reaper share. Whoever sees the child exit first
// reaps it under the mutex, so the status is read once and no signal can follow the reap.
struct ChildState {
  ChildState(pid_t child, int descriptor) : pid(child), pidfd(descriptor) {}
  ~ChildState() { system::closeDescriptor(pidfd); }

  // Reaps the child if it has exited, and tells the exit observers when that happened just
  // now, outside the lock. Whether it has exited.
  bool reap() {
    std::vector<std::function<void(ProcessExit)>> due;
    ProcessExit ended;
    {
      std::lock_guard lock(mutex);
      const bool before = status.has_value();
      reapLocked();
      if (!status) return false;
      if (before) return true;
      due.swap(observers);
      ended = exitDetails;
    }
    for (auto& observer : due) observer(ended);
    return true;
  }

  void reapLocked() {
    if (status) return;
    auto reaped = system::reapIfExited(pid);
    if (!reaped) {
      // Someone else reaped it (ECHILD): it is gone, and its PID is no longer ours to signal.
      status = -1;
    } else if (reaped->has_value()) {
      status = system::decodeWaitStatus(**reaped);
      exitDetails = {system::exitStatusOf(**reaped), system::exitSignalOf(**reaped)};
    }
  }

  std::mutex mutex;
  const pid_t pid;
  // Open for as long as anyone holds the state, so a wait on it never meets a reused number.
  const int pidfd;
  std::optional<int> status;
  ProcessExit exitDetails;
  std::vector<std::function<void(ProcessExit)>> observers;
};

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, std::optional<int> pidfd, std::shared_ptr<OutputPipe> out,
               std::shared_ptr<OutputPipe> err)
      : state_(std::make_shared<ChildState>(pid, pidfd.value_or(-1))),
        out_(std::move(out)),
        err_(std::move(err)) {
    // A child killed from outside is reaped as soon as it exits, not when someone next asks:
    // until then it would linger as a zombie. The handle keeps its status either way.
    watchReadable(state_->pidfd, [state = state_] { return state->reap(); });
  }

  int processIdentifier() const override { return state_->pid; }

  bool isRunning() override { return !state_->reap(); }

  bool sendSignal(int signal) override {
    std::lock_guard lock(state_->mutex);
    // An unreaped child keeps its PID, even as a zombie, so the signal cannot reach a stranger.
    if (state_->status) return false;
    return system::sendSignal(state_->pid, signal).has_value();
  }

  void waitUntilExit() override {
    while (!waitUntilExit(std::chrono::hours(1))) {
    }
  }

  bool waitUntilExit(std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!isRunning()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (state_->pidfd >= 0) {
        // Readable once the child has exited; the reap happens in isRunning above.
        if (!system::waitReadable(state_->pidfd, left)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      } else {
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
      }
    }
  }

  std::optional<int> terminationStatus() override {
    state_->reap();
    std::lock_guard lock(state_->mutex);
    return state_->status;
  }

  void onExit(std::function<void(ProcessExit)> observer) override {
    ProcessExit ended;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->status) {
        state_->observers.push_back(std::move(observer));
        return;
      }
      ended = state_->exitDetails;
    }
    observer(ended);
  }

  std::shared_ptr<OutputPipe> standardOutput() override { return out_; }
  std::shared_ptr<OutputPipe> standardError() override { return err_; }

 private:
  std::shared_ptr<ChildState> state_;
  std::shared_ptr<OutputPipe> out_;
  std::shared_ptr<OutputPipe> err_;
};

system::ChildStream childStream(OutputMode mode) {
  switch (mode) {
    case OutputMode::Inherit:
      return system::ChildStream::Inherit;
    case OutputMode::Pipe:
      return system::ChildStream::PipeTo;
    case OutputMode::Discard:
      return system::ChildStream::DevNull;
  }
  return system::ChildStream::Inherit;
}

}  // namespace

Result<std::shared_ptr<Process>> PosixProcessLauncher::launch(const LaunchRequest& request) {
  system::SpawnSpec spawnSpec;
  spawnSpec.path = request.executablePath;
  spawnSpec.argv.push_back(request.executablePath);
  spawnSpec.argv.insert(spawnSpec.argv.end(), request.arguments.begin(), request.arguments.end());
  if (request.environment) {
    std::vector<std::string> envp;
    for (const auto& [name, value] : *request.environment) envp.push_back(name + "=" + value);
    spawnSpec.envp = std::move(envp);
  }
  spawnSpec.standardInput = request.standardInput == InputMode::Empty
                                ? system::ChildStream::DevNull
                                : system::ChildStream::Inherit;
  spawnSpec.standardOutput = childStream(request.standardOutput);
  spawnSpec.standardError = childStream(request.standardError);
  spawnSpec.passedDescriptor = request.passedDescriptor.value_or(-1);

  std::pair<int, int> outPipe{-1, -1};
  std::pair<int, int> errPipe{-1, -1};
  auto closeAll = [&] {
    for (int fd : {outPipe.first, outPipe.second, errPipe.first, errPipe.second}) {
      system::closeDescriptor(fd);
    }
  };
  if (spawnSpec.standardOutput == system::ChildStream::PipeTo) {
    auto made = system::makePipe();
    if (!made) return std::unexpected(made.error());
    outPipe = *made;
    spawnSpec.standardOutputFd = outPipe.second;
  }
  if (spawnSpec.standardError == system::ChildStream::PipeTo) {
    auto made = system::makePipe();
    if (!made) {
      closeAll();
      return std::unexpected(made.error());
    }
    errPipe = *made;
    spawnSpec.standardErrorFd = errPipe.second;
  }

  auto pid = system::spawn(spawnSpec);
  // The writing ends belong to the child now; keeping them would hold its pipes open forever.
  system::closeDescriptor(outPipe.second);
  system::closeDescriptor(errPipe.second);
  if (!pid) {
    system::closeDescriptor(outPipe.first);
    system::closeDescriptor(errPipe.first);
    return std::unexpected(pid.error());
  }
  auto out = outPipe.first >= 0 ? std::make_shared<PosixOutputPipe>(outPipe.first) : nullptr;
  auto err = errPipe.first >= 0 ? std::make_shared<PosixOutputPipe>(errPipe.first) : nullptr;
  return std::make_shared<PosixProcess>(*pid, system::openPidfd(*pid), std::move(out),
                                        std::move(err));
}

Environment PosixProcessLauncher::environment() const {
  Environment out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    out.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return out;
}

}  // namespace pelmar::platform::os
