#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace pelmar::platform {

using Environment = std::map<std::string, std::string>;

// Where a child's output stream goes.
enum class OutputMode {
  Inherit,  // the host's own stream
  Pipe,     // a fresh pipe whose reading end the host keeps
  Discard,  // nowhere: nothing reaches the host's streams and the child never blocks on it
};

// Where a child's standard input comes from.
enum class InputMode {
  Inherit,  // the host's own stream
  Empty,    // /dev/null: the child reads end of file at once and can never wait on a terminal
};

struct LaunchRequest {
  std::string executablePath;              // started directly, never through a shell
  std::vector<std::string> arguments;      // after the executable path, which is the first argument
  std::optional<Environment> environment;  // the child's whole environment; unset: the host's
  InputMode standardInput = InputMode::Inherit;
  OutputMode standardOutput = OutputMode::Inherit;
  OutputMode standardError = OutputMode::Inherit;
  // A descriptor of the host's that the child gets as its descriptor 3 (the link to a helper
  // program of the host's own); every other one stays closed in the child as ever.
  std::optional<int> passedDescriptor;
};

// The reading end of a child's output pipe. Owned by whoever holds the shared pointer; the
// descriptor is closed when the last holder lets go.
class OutputPipe {
 public:
  virtual ~OutputPipe() = default;

  // Reads until every writer has closed the pipe. Blocks for as long as any writer (the child
  // or a descendant that inherited the pipe) keeps it open.
  virtual Result<std::string> readToEndOfFile() = 0;

  // Reads what is buffered now, at most `limit` bytes, and returns at once, whoever still holds
  // the writing end.
  virtual Result<std::string> readAvailable(std::size_t limit) = 0;

  // Hands the pipe to a background reader that throws everything away until end of file, so a
  // chatty writer never blocks on a full pipe. The pipe cannot be read here afterwards.
  virtual void discardInBackground() = 0;

  // Hands the pipe to the background reader, which passes what the writers write to `onBytes`
  // as it comes, in order, and calls `onEnd` once at end of file (or on a read error); both run
  // on the background reader's thread, one at a time. A writer never blocks on a full pipe as
  // long as `onBytes` keeps up, so it must not wait for anything. The pipe cannot be read here
  // afterwards, except through catchUp.
  virtual void readInBackground(std::function<void(std::string_view bytes)> onBytes,
                                std::function<void()> onEnd) = 0;

  // For a pipe read in background: reads what is buffered now, at most `limit` bytes, and passes
  // it to `onBytes` on the calling thread before returning, in order with the background
  // reader's own reads. Once the writer has exited, everything it wrote has been passed on
  // when this returns. Does nothing for a pipe that is not read in background.
  virtual void catchUp(std::size_t limit) = 0;
};

// How a child ended: the status it exited with, or the signal that ended it. Neither when
// someone else reaped it and the host never learned.
struct ProcessExit {
  std::optional<int> code;
  std::optional<int> signal;
  bool operator==(const ProcessExit&) const = default;
};

// A launched child. Every member may be called from any thread: reaping is serialized inside,
// and a signal is never sent once the child has been reaped, since its PID may be reused then.
class Process {
 public:
  virtual ~Process() = default;

  virtual int processIdentifier() const = 0;

  // Whether the child has not exited yet. Reaps it when it has.
  virtual bool isRunning() = 0;

  // Sends `signal` unless the child has been reaped. False when nothing was sent.
  virtual bool sendSignal(int signal) = 0;

  // Blocks until the child has exited, without a time limit.
  virtual void waitUntilExit() = 0;

  // Blocks until the child has exited or `limit` has passed; true when it has exited.
  virtual bool waitUntilExit(std::chrono::milliseconds limit) = 0;

  // The exit status, or 128 plus the signal number for a child ended by a signal; nothing
  // while the child runs.
  virtual std::optional<int> terminationStatus() = 0;

  // Runs `observer` once the child has exited and been reaped: on whichever thread reaps it
  // (the background reaper, or a thread that asks isRunning or waits), or at once when that
  // has happened already. Observers must not call back into the process. Without process
  // descriptors (old kernels) nothing reaps in background: the observer waits for the next
  // call that reaps.
  virtual void onExit(std::function<void(ProcessExit)> observer) = 0;

  // The reading ends of the streams launched with OutputMode::Pipe; nullptr otherwise.
  virtual std::shared_ptr<OutputPipe> standardOutput() = 0;
  virtual std::shared_ptr<OutputPipe> standardError() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Starts a child. A refusal carries a readable message that names the executable.
  virtual Result<std::shared_ptr<Process>> launch(const LaunchRequest& request) = 0;

  // The host's own environment.
  virtual Environment environment() const = 0;
};

// The outcome of one system tool run that did start.
struct ToolRun {
  int status = 0;
  std::string output;  // the tool's standard output when it was asked for, else empty
};

// Runs a system tool by absolute path with exactly `arguments`, no shell, and waits for it
// without a time limit. Its standard error, and its standard output unless `readOutput`, are
// discarded. Nothing when it could not be started.
std::optional<ToolRun> runTool(ProcessLauncher& launcher, const std::string& path,
                               std::vector<std::string> arguments, bool readOutput = false);

}  // namespace pelmar::platform
