// The Linux process layer against real children.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "os/posix_process.h"
#include "support/test_support.h"

namespace pelmar::testing {
namespace {

using platform::LaunchRequest;
using platform::OutputMode;

LaunchRequest shell(const std::string& script, OutputMode err = OutputMode::Inherit,
                    OutputMode out = OutputMode::Inherit) {
  LaunchRequest request;
  request.executablePath = "/bin/sh";
  request.arguments = {"-c", script};
  request.standardError = err;
  request.standardOutput = out;
  return request;
}

TEST(PosixProcess, LaunchFailureNamesTheExecutable) {
  platform::os::PosixProcessLauncher launcher;
  for (const std::string path : {"/nonexistent/core", "/tmp"}) {
    LaunchRequest request;
    request.executablePath = path;
    auto launched = launcher.launch(request);
    ASSERT_FALSE(launched) << path;
    EXPECT_EQ(launched.error().message.rfind("couldn't launch " + path + ": ", 0), 0u)
        << launched.error().message;
    EXPECT_EQ(launched.error().call, "posix_spawn");
  }
}

TEST(PosixProcess, ReadsOutputAndStatusAndNeverSignalsAfterReaping) {
  platform::os::PosixProcessLauncher launcher;
  auto process =
      *launcher.launch(shell("printf 'a b\\nc'; exit 3", OutputMode::Discard, OutputMode::Pipe));
  EXPECT_EQ(process->standardOutput()->readToEndOfFile(), "a b\nc");
  process->waitUntilExit();
  EXPECT_FALSE(process->isRunning());
  EXPECT_EQ(process->terminationStatus(), 3);
  EXPECT_FALSE(process->sendSignal(SIGTERM));
  EXPECT_EQ(process->standardError(), nullptr);
}

// Outcomes of the PID reuse scenario, as the exit status of the process that runs it.
enum PidReuse {
  kHandleStayedSilent = 0,
  kHandleSignalledTheNewcomer = 10,
  kHandleReportedASentSignal = 11,
  kLaunchFailed = 12,
  kNoPidNamespace = 20,
  kNoPidControl = 21,
  kPidNotReused = 22,
};

// Runs as the first process (PID 1) of a fresh PID namespace, where nothing else competes for
// PIDs: a child is launched and reaped, the kernel is told to hand its PID out again, and a
// newcomer gets it. The reaped child's handle must not reach the newcomer.
int reusedPidScenario() {
  platform::os::PosixProcessLauncher launcher;
  auto launched = launcher.launch(shell("exit 0"));
  if (!launched) return kLaunchFailed;
  auto& process = *launched;
  process->waitUntilExit();
  const pid_t old = process->processIdentifier();
  {
    std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
    lastPid << old - 1;
    lastPid.flush();
    if (!lastPid) return kNoPidControl;
  }
  const pid_t newcomer = fork();
  if (newcomer == 0) {
    for (;;) pause();
  }
  if (newcomer != old) {
    if (newcomer > 0) kill(newcomer, SIGKILL);
    return kPidNotReused;
  }
  const bool sent = process->sendSignal(SIGTERM);
  // A fatal signal decides the exit code when it is sent, so had SIGTERM gone out, the
  // newcomer would die of it and not of this SIGKILL.
  kill(newcomer, SIGKILL);
  int status = 0;
  waitpid(newcomer, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) return kHandleSignalledTheNewcomer;
  return sent ? kHandleReportedASentSignal : kHandleStayedSilent;
}

TEST(PosixProcess, ReapedChildsPidHandedToAnotherProcessIsNeverSignalled) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a PID namespace and reuse a PID";
  const pid_t outer = fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (unshare(CLONE_NEWPID) != 0) _exit(kNoPidNamespace);
    const pid_t first = fork();  // becomes PID 1 of the new namespace
    if (first < 0) _exit(kNoPidNamespace);
    if (first == 0) _exit(reusedPidScenario());
    int status = 0;
    if (waitpid(first, &status, 0) != first || !WIFEXITED(status)) _exit(99);
    _exit(WEXITSTATUS(status));
  }
  int status = 0;
  ASSERT_EQ(waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  switch (WEXITSTATUS(status)) {
    case kNoPidNamespace:
      GTEST_SKIP() << "no new PID namespace can be made here (unshare(CLONE_NEWPID))";
    case kNoPidControl:
      GTEST_SKIP() << "/proc/sys/kernel/ns_last_pid cannot be written here";
    case kPidNotReused:
      GTEST_SKIP() << "the kernel did not hand the PID out again";
    default:
      EXPECT_EQ(WEXITSTATUS(status), kHandleStayedSilent)
          << "10: the newcomer got the signal; 11: the handle claims it sent one; "
             "12: the launch failed";
  }
}

TEST(PosixProcess, ChildKilledFromOutsideIsReapedAtOnceAndKeepsItsStatus) {
  platform::os::PosixProcessLauncher launcher;
  auto process = *launcher.launch(shell("exec sleep 30"));
  const std::string proc = "/proc/" + std::to_string(process->processIdentifier());
  ASSERT_EQ(kill(process->processIdentifier(), SIGKILL), 0);
  // No member of the handle is called meanwhile: only a reap in the background clears
  // /proc/<pid>, which stays while the child is a zombie.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(proc); })) << "still a zombie";
  EXPECT_FALSE(process->isRunning());
  EXPECT_EQ(process->terminationStatus(), 128 + SIGKILL);
  EXPECT_FALSE(process->sendSignal(SIGTERM));
}

TEST(PosixProcess, BoundedWaitReportsWhetherTheChildExited) {
  platform::os::PosixProcessLauncher launcher;
  auto process = *launcher.launch(shell("trap '' TERM; exec sleep 30"));
  EXPECT_TRUE(process->isRunning());
  EXPECT_FALSE(process->waitUntilExit(std::chrono::milliseconds(50)));
  EXPECT_TRUE(process->sendSignal(SIGKILL));
  EXPECT_TRUE(process->waitUntilExit(std::chrono::seconds(10)));
  EXPECT_EQ(process->terminationStatus(), 128 + SIGKILL);
}

TEST(PosixProcess, ReadAvailableDoesNotWaitForADescendantThatHoldsThePipe) {
  TempDir dir;
  const std::string pidFile = dir / "descendant";
  platform::os::PosixProcessLauncher launcher;
  auto process = *launcher.launch(
      shell("echo gone >&2; sleep 30 & echo $! > '" + pidFile + "'", OutputMode::Pipe));
  process->waitUntilExit();
  auto text = process->standardError()->readAvailable(1 << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "gone\n");
  kill(std::stoi(readFile(pidFile)), SIGKILL);
}

TEST(PosixProcess, ChildInheritsNoDescriptorOfTheHost) {
  // A descriptor opened without close-on-exec, as a careless library would.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  platform::os::PosixProcessLauncher launcher;
  auto process = *launcher.launch(shell("ls /proc/self/fd", OutputMode::Discard, OutputMode::Pipe));
  auto listing = process->standardOutput()->readToEndOfFile();
  process->waitUntilExit();
  close(leaky);
  ASSERT_TRUE(listing);
  // ls itself opens one descriptor for the directory it lists.
  EXPECT_EQ(*listing, "0\n1\n2\n3\n") << *listing;
}

TEST(PosixProcess, EnvironmentIsExactlyTheOneRequested) {
  platform::os::PosixProcessLauncher launcher;
  LaunchRequest request = shell("env", OutputMode::Discard, OutputMode::Pipe);
  request.executablePath = "/usr/bin/env";
  request.arguments = {};
  request.environment = platform::Environment{{"ONLY", "this one"}};
  auto process = *launcher.launch(request);
  EXPECT_EQ(process->standardOutput()->readToEndOfFile(), "ONLY=this one\n");
  process->waitUntilExit();
}

}  // namespace
}  // namespace pelmar::testing
