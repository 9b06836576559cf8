// Whether WebKit's sandbox can start here, asked of bubblewrap before the engine is loaded:
// stand-ins for bubblewrap that succeed, fail, hang, or are not there at all.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/engine_sandbox.h"
#include "os/posix_process.h"
#include "support/test_support.h"

namespace pelmar::testing {
namespace {

using app::engineSandboxProblem;

// bubblewrap as the engine runs it, and its input: the stand-in that succeeds writes both down.
constexpr const char* kExpectedRun =
    "--unshare-user --unshare-pid --ro-bind / / /bin/true\n/dev/null\n";

TEST(EngineSandbox, BubblewrapsAnswerDecides) {
  TempDir folder;
  const std::string run = folder / "run";
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> problem;  // nothing: the sandbox starts
  };
  const Case cases[] = {
      {"starts", "echo \"$*\" > '" + run + "'\nreadlink /proc/self/fd/0 >> '" + run + "'\n",
       std::nullopt},
      {"refused",
       "echo 'bwrap: Creating new namespace failed: No space left on device' >&2\n"
       "echo 'a second line' >&2\nexit 1\n",
       "bwrap: Creating new namespace failed: No space left on device"},
      {"silent", "exit 3\n", folder / "silent ended with status 3"},
      {"killed", "kill -KILL $$\n", folder / "killed ended with status 137"},
  };
  platform::os::PosixProcessLauncher processes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bubblewrap = folder / c.name;
    writeFile(bubblewrap, "#!/bin/sh\n" + c.script, 0755);
    EXPECT_EQ(engineSandboxProblem(processes, bubblewrap), c.problem);
  }
  EXPECT_EQ(readFile(run), kExpectedRun);
}

TEST(EngineSandbox, MissingOrUnrunnableBubblewrapCannotStartIt) {
  TempDir folder;
  writeFile(folder / "not executable", "#!/bin/sh\nexit 0\n", 0644);
  platform::os::PosixProcessLauncher processes;
  for (const std::string& bubblewrap : {folder / "missing", folder / "not executable"}) {
    SCOPED_TRACE(bubblewrap);
    const auto problem = engineSandboxProblem(processes, bubblewrap);
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find(bubblewrap), std::string::npos) << *problem;
  }
}

// A bubblewrap that never ends is killed: the host starts without its window instead of waiting.
TEST(EngineSandbox, HangingBubblewrapIsKilledAndCountsAsCannot) {
  TempDir folder;
  const std::string bubblewrap = folder / "bwrap";
  writeFile(bubblewrap, "#!/bin/sh\necho $$ > '" + (folder / "pid") + "'\nexec sleep 60\n", 0755);
  platform::os::PosixProcessLauncher processes;
  EXPECT_EQ(engineSandboxProblem(processes, bubblewrap, std::chrono::milliseconds(1000)),
            bubblewrap + " did not finish within 1000 ms");
  const std::string pid = readFile(folder / "pid");
  ASSERT_FALSE(pid.empty()) << "the stand-in did not start within the second";
  EXPECT_FALSE(processAlive(std::stoi(pid)));
}

}  // namespace
}  // namespace pelmar::testing
