// The Linux process layer against real children.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>

#include "platform/linux/posix_process.h"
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
