/*
 * Runs a throwaway bubblewrap process to learn whether a sandbox can be made here, reads WebKit's
 * switch from the environment, and words the failure for the user. engineSandboxProblem turns a
 * failed launch, a timeout and a non-zero status alike into one string, which sandboxProblemLine
 * can put in its parentheses.
 */
#include "app/engine_sandbox.h"

#include <csignal>
#include <cstdlib>

namespace pelmar::app {

std::optional<std::string> engineSandboxProblem(platform::ProcessLauncher& processes,
                                                const std::string& bubblewrap,
                                                std::chrono::milliseconds limit) {
  platform::LaunchRequest request;
  request.executablePath = bubblewrap;
  request.arguments = {"--unshare-user", "--unshare-pid", "--ro-bind", "/", "/", "/bin/true"};
  request.standardInput = platform::InputMode::Empty;
  request.standardOutput = platform::OutputMode::Discard;
  request.standardError = platform::OutputMode::Pipe;
  auto launched = processes.launch(request);
  if (!launched) return launched.error().message;
  platform::Process& probe = **launched;
  if (!probe.waitUntilExit(limit)) {
    // The second wait has no limit: SIGKILL cannot be caught, and the probe should have ended
    // before its Process goes away.
    probe.sendSignal(SIGKILL);
    probe.waitUntilExit();
    return bubblewrap + " did not finish within " + std::to_string(limit.count()) + " ms";
  }
  // A missing status becomes -1, so it counts as a failure and not as success.
  const int status = probe.terminationStatus().value_or(-1);
  if (status == 0) return std::nullopt;
  // Read once it has ended, without waiting: whatever it started may still hold the pipe.
  std::string said = probe.standardError()->readAvailable(4096).value_or("");
  // Without a newline, find gives npos and the whole text stays.
  said = said.substr(0, said.find('\n'));
  if (said.empty()) said = bubblewrap + " ended with status " + std::to_string(status);
  return said;
}

bool engineStartsItsSandbox() {
  const char* off = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  // A variable that is set but empty counts as unset; any other value, even "0", turns the sandbox
  // off.
  return off == nullptr || off[0] == '\0';
}

std::string sandboxProblemLine(const std::string& problem) {
  return "pelmar: no window: WebKit's sandbox cannot start here (" + problem +
         "): it needs unprivileged user namespaces, which this system refuses. On Ubuntu, "
         "reinstall the package, whose AppArmor profile allows them (or run `sudo "
         "apparmor_parser -r /etc/apparmor.d/pelmar`), or allow them for every program with "
         "`sudo sysctl kernel.apparmor_restrict_unprivileged_userns=0`; in a container, allow "
         "user namespaces there. The tray, the core and the socket keep working.";
}

}  // namespace pelmar::app
