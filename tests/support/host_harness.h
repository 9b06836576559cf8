#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "os/posix_process.h"
#include "support/test_support.h"
#include "wire/socket_client.h"

namespace pelmar::testing {

// Whether WebKit's sandbox (bubblewrap) can start on this machine.
bool sandboxWorksHere();

// A running `pelmar` from the build tree, with its own bundle (identifier "com.pelmar.e2e"),
// socket and data directory under a fresh temporary folder. Stopped (SIGKILL if need be) and
// its cores swept when the harness goes.
class HostHarness {
 public:
  HostHarness();
  ~HostHarness();

  // Starts the host and waits until its socket answers.
  void start();
  // Ends the host (SIGTERM), if it runs, and fails the test unless it ends cleanly.
  void stop();
  // What the host that start() started has written to standard error up to now, when
  // `keepErrors` was set then.
  std::string errors();
  // Starts another `pelmar` with the same options and waits for it to exit; its exit status.
  int startSecond();

  // Runs `pelmar` with exactly these arguments to its end; its exit status and standard output.
  std::pair<int, std::string> runHost(std::vector<std::string> arguments);

  // Runs `pelmar` with exactly these arguments to its end (killed after 10 s); its exit status
  // and standard error.
  std::pair<int, std::string> runHostReadingErrors(std::vector<std::string> arguments);

  // Runs pelmarctl with the harness's socket; its exit status and standard output.
  std::pair<int, std::string> pelmarctl(std::vector<std::string> arguments);

  // Starts pelmarctl with the harness's socket and its standard output in a pipe.
  std::shared_ptr<platform::Process> startPelmarctl(std::vector<std::string> arguments);

  // An interface listening for the host's own calls (`pelmarctl listen`), once the host has
  // its connection; nullptr when it did not start or connect.
  std::shared_ptr<platform::Process> startListener();
  // Ends the host (SIGTERM) and gives what `listener` heard until then; nothing when the host
  // did not end within ten seconds.
  std::optional<std::string> stopAndHear(platform::Process& listener);
  wire::SocketClient connect();

  // Sends a call and waits for the reply with that id (other frames are skipped).
  nlohmann::json call(wire::SocketClient& client, const std::string& channel,
                      const std::string& method, nlohmann::json args = nullptr,
                      nlohmann::json id = 1);

  // Puts the stand-in core at the core path and writes a configuration for it.
  std::string installCoreWithConfig(const std::string& name,
                                    std::map<std::string, std::string> keys = {});
  nlohmann::json startArguments(const std::string& config) const {
    return {{"binaryPath", corePath}, {"configPath", config}};
  }

  // Runs the host and pelmarctl as this user from here on: through setpriv, from copies in the
  // harness's folder (the window program copied beside the host), with that folder as their working
  // directory and home. The built programs may sit in a private home (a checkout under /root) that
  // the user cannot reach, and setpriv still holds root's capabilities when it starts the program,
  // so only the start would work. Opens the folder to everyone; the test makes what the user writes
  // to its own. Sanitizer suppression files named in *SAN_OPTIONS are copied there too, and the
  // options given to the programs name the copies: a sanitizer that cannot read its suppressions
  // ends the program.
  void runAsUser(unsigned uid, unsigned gid);

  // The host's process; with `runAs`, the process of the first program of the prefix (which
  // becomes the host through exec).
  int pid() const { return host_ ? host_->processIdentifier() : -1; }
  platform::Process& process() { return *host_; }

  // A command that the host and pelmarctl are started through (see runAsUser).
  std::vector<std::string> runAs;
  // The elevation program the host is given.
  std::string elevation = "/bin/false";
  // Whether the host may use the desktop of the test's session (its bus, its display); by
  // default it runs --headless, whatever session the tests run in.
  bool onDesktop = false;
  // Whether the host on a desktop shows its window; the tests that need none keep it in memory
  // (--no-window), so that they never load the web engine.
  bool withWindow = false;
  // Whether start() keeps the host's standard error for errors(), rather than letting it go to
  // the test's own.
  bool keepErrors = false;
  // Options that the host is started with after the harness's own.
  std::vector<std::string> extraOptions;
  // Variables set for the host and pelmarctl on top of the test's own environment.
  platform::Environment extraEnvironment;
  // The whole environment that the host and pelmarctl are started with.
  platform::Environment environment() const;

  TempDir root;
  std::string bundle;
  std::string socketPath;
  std::string dataHome;
  std::string corePath;

 private:
  std::vector<std::string> hostArguments() const;
  platform::LaunchRequest request(const std::string& program,
                                  std::vector<std::string> arguments) const;
  std::pair<int, std::string> runToEnd(platform::LaunchRequest launch);

  std::string hostProgram_;
  std::string ctlProgram_;
  std::optional<std::string> home_;
  platform::Environment sanitizerOptions_;  // for a user: options naming readable copies
  platform::os::PosixProcessLauncher launcher_;
  std::shared_ptr<platform::Process> host_;
  std::string errors_;
};

// Descriptors, threads and child processes of a process, from /proc.
struct ProcessCensus {
  int descriptors = 0;
  int threads = 0;
  int children = 0;
  bool operator==(const ProcessCensus&) const = default;
};
ProcessCensus census(int pid);

}  // namespace pelmar::testing
