#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/core_output.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/host_services.h"
#include "platform/process.h"
#include "platform/script.h"
#include "provision/binary_installer.h"
#include "provision/tun_permission.h"

namespace pelmar::core {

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

// How many of a core's last lines of output its exit carries.
inline constexpr std::size_t kExitLines = 20;

// A core that passed its start check has exited.
struct CoreExitInfo {
  int pid = 0;
  std::optional<int> code;             // its exit status, when it exited
  std::optional<int> signal;           // the signal that ended it, when one did
  std::vector<std::string> lastLines;  // its last kExitLines lines of output, oldest first
  // The host ended it: a stop, a start that replaced it, or the host's termination.
  bool requested = false;
  std::string configPath;  // what it was started with
};

// What the application hangs on the core's life, on the main thread. `started` once a core has
// passed its start check; `exited` once such a core has exited, whoever ended it, and only
// after its `started`. A core that fails its check is told through the start's reply alone.
struct CoreObserver {
  std::function<void(int pid, const std::string& configPath)> started;
  std::function<void(const CoreExitInfo&)> exited;
};

// The host's hold on the proxy core: the handle of the core it launched last, and the
// operations that start, check, stop, reload and provision it. Owned by the composition root
// and shared with the main window; it always lives in a shared pointer, because pending work
// keeps it alive, and the core channel refers to it weakly.
//
// Threads. The calls below are made on the main thread, and every completion comes back there.
// What changes the core (start, stop, the grant and its removal, making the file runnable) may
// wait a long time: a stop waits out a core's grace period, a grant waits for the administrator
// prompt. Those operations run one after another, in the order they were asked for, on the
// core queue, a thread of their own; the main thread meanwhile answers everything else
// (isRunning, reload, the tray, other clients). A start counts as done for that order once its
// core is launched (or refused); its one-second check runs on the background queue as before.
// The handle is shared between those threads under a lock that is never held while waiting.
class CoreSupervisor : public std::enable_shared_from_this<CoreSupervisor> {
 public:
  explicit CoreSupervisor(const platform::HostServices& services);
  ~CoreSupervisor();

  CoreSupervisor(const CoreSupervisor&) = delete;
  CoreSupervisor& operator=(const CoreSupervisor&) = delete;

  // Provisions the core at `binaryPath`, stops the previous one (sweep included) and launches
  // the new one. `done` gets exactly one outcome: once the file turns out absent or the launch
  // is refused, otherwise from the start check, a second after launch.
  void startSingbox(const std::string& binaryPath, const std::string& configPath,
                    StartCompletion done);

  // Ends the supervised core (SIGTERM, then SIGKILL after the grace period), clears the handle
  // and runs the stray-core sweep; then `done`, if given.
  void stopSingbox(std::function<void()> done = {});

  // Makes the file at `path` runnable (mode 0755, quarantine attributes removed); `done` hears
  // whether the mode could be set.
  void installBinary(const std::string& path, std::function<void(bool)> done);

  // Gives the core at `path` its TUN rights after asking for an administrator.
  void setSuidRoot(const std::string& path, std::function<void(platform::Status)> done);

  // Resets the core at `path` to mode 0755 with the user's own rights: a file that root owns
  // keeps its mode, and that is no failure.
  void clearTunPermission(const std::string& path, std::function<void()> done);

  // Looks at the core at `path` as the grant checks it, changing nothing. It takes its turn on
  // the core queue, so that it sees what the operations asked for before it have done.
  void tunPermissionStatus(const std::string& path,
                           std::function<void(provision::TunPermissionStatus)> done);

  // A core handle is held and that process has not exited. Answers at once.
  bool isCoreRunning() const;

  // Sends the reload signal to a running core; false when none runs. Answers at once.
  bool reloadCore();

  // The core launched last and has not stopped since; empty at creation.
  std::shared_ptr<platform::Process> singboxProcess() const;

  // The configuration path the core launched last was started with; empty before the first
  // launch. It stays after that core stops.
  std::string lastConfigPath() const;

  // For the application's termination, on the main thread: no core is launched from now on, a
  // grant waiting at its administrator prompt is ended (a late answer grants nothing), and the
  // supervised core gets the bounded stop (SIGTERM, grace period, SIGKILL). An operation still
  // on the core queue is not waited for.
  void stopCoreForTermination();

  // Whether operations are queued or running on the core queue. Main thread only.
  bool hasQueuedOperations() const { return queuedOperations_ > 0; }

  // Adds an observer of the cores' lives; the number removes it again. Main thread only.
  int addCoreObserver(CoreObserver observer);
  void removeCoreObserver(int observer);

  // What the current and the previous core have written, for any thread.
  const CoreOutput& output() const { return *output_; }

 private:
  // One launched core, from its launch to its exit.
  struct CoreRun {
    std::shared_ptr<platform::Process> process;
    int output = 0;  // its number in output_
    std::string configPath;
    std::atomic<bool> stopRequested{false};  // set on the core queue or at termination
    // Main thread only.
    bool started = false;
    std::optional<platform::ProcessExit> exit;
  };

  // On the main thread: the start check has passed; the core has exited.
  void coreStarted(const std::shared_ptr<CoreRun>& run);
  void coreEnded(const std::shared_ptr<CoreRun>& run, platform::ProcessExit exit);
  void tellExit(const CoreRun& run);
  // Marks the run of `process`, if it is the current one, as ended by the host.
  void markStopRequested(const std::shared_ptr<platform::Process>& process);

  // Queues `work` on the core queue behind every earlier operation, and hands its result to
  // `then` on the main thread. The supervisor stays alive meanwhile, and is let go on the
  // main thread (its queue must never be destroyed from its own thread).
  template <typename Work, typename Then>
  void serially(Work work, Then then);

  // The bodies of the operations, on the core queue.
  void stopCoreAndSweep();
  std::optional<StartOutcome> launchCore(const std::string& binaryPath,
                                         const std::string& configPath, StartCompletion& done);

  // The start check, on the background queue. `supervisor` stays alive until the
  // outcome has been delivered on the main thread.
  static void checkSingboxStart(std::shared_ptr<CoreSupervisor> supervisor,
                                std::shared_ptr<CoreRun> run, StartCompletion done);

  // The sweep that follows every stop: ends every core started from the application's core
  // path.
  void killStaleSingbox();

  platform::HostServices services_;
  provision::BinaryInstaller installer_;

  // Shared with the pipes' reader, which may outlive the supervisor.
  std::shared_ptr<CoreOutput> output_ = std::make_shared<CoreOutput>();

  mutable std::mutex mutex_;  // guards the four fields below
  std::shared_ptr<platform::Process> singboxProcess_;
  std::shared_ptr<CoreRun> currentRun_;
  std::string lastConfigPath_;
  bool terminating_ = false;

  int queuedOperations_ = 0;               // main thread only
  std::map<int, CoreObserver> observers_;  // main thread only
  int nextObserver_ = 1;

  // Last: destroyed first, so no operation outlives the fields it uses.
  std::unique_ptr<platform::SerialQueue> coreQueue_;
};

}  // namespace pelmar::core
