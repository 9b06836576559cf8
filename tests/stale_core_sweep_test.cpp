#include <gtest/gtest.h>

#include <filesystem>

#include "cleanup/stale_core_sweep.h"
#include "fakes/fake_process.h"
#include "os/directory_bundle.h"
#include "os/posix_file_manager.h"
#include "os/posix_process.h"
#include "support/test_support.h"

namespace pelmar::testing {
namespace {

using cleanup::parseProcessIds;
using platform::os::DirectoryBundle;
using platform::os::PosixFileManager;

TEST(StaleCoreSweep, ParsesTheListing) {
  // A line counts only if, after spaces and tabs are trimmed, it is wholly a positive decimal
  // number that fits in 64 signed bits. So "12ab", "0", "-3", "+4" and the twenty-digit value are
  // dropped one by one, while INT64_MAX is kept. A carriage return is not trimmed, which loses 412
  // in "412\r\n433", and the last line needs no newline. Duplicates stay, in listing order.
  const std::pair<std::string, std::vector<std::int64_t>> cases[] = {
      {"412\n\n433\n", {412, 433}},
      {"  412\t\n 433 \n", {412, 433}},
      {"12ab\n77\n", {77}},
      {"5\n5\n", {5, 5}},
      {"0\n-3\n+4\n99999999999999999999\n9223372036854775807\n", {INT64_MAX}},
      {"412\r\n433", {433}},
      {"", {}},
  };
  for (const auto& [listing, ids] : cases) EXPECT_EQ(parseProcessIds(listing), ids) << listing;
}

TEST(StaleCoreSweep, PatternMatchesTheCorePathLiterally) {
  // The space in "a b" stays as it is and only the dots gain a backslash. The leading ^ ties the
  // match to the start of the command line, and "( |$)" demands that "run" be a whole word.
  EXPECT_EQ(cleanup::coreMatchPattern("/home/a b/.local/share/com.pelmar.client/core"),
            "^/home/a b/\\.local/share/com\\.pelmar\\.client/core run( |$)");
  // Each of the fourteen special characters gets one backslash; the plain x gets none.
  EXPECT_EQ(cleanup::escapeExtendedRegex("\\^$.|?*+()[]{}x"),
            "\\\\\\^\\$\\.\\|\\?\\*\\+\\(\\)\\[\\]\\{\\}x");
}

TEST(StaleCoreSweep, RunsItsToolsInOrder) {
  TempDir root;
  ScopedEnv data("XDG_DATA_HOME", root / "share");
  PosixFileManager files;
  const std::string pattern = cleanup::coreMatchPattern(root / "share/com.pelmar.client/core");
  // With no identifier in the bundle, the path falls back to com.pelmar.client, which is why the
  // pattern above names that directory.
  DirectoryBundle noIdentifier(root.path(), std::nullopt, std::nullopt);

  RecordingProcessLauncher tools;
  tools.respond = [](const platform::LaunchRequest& request) {
    RecordingProcessLauncher::Response response;
    // Only pgrep answers with ids; the blank line between them must not produce a kill of its own.
    if (request.executablePath == cleanup::kPgrepPath) response.output = "412\n\n433\n";
    return response;
  };
  cleanup::sweepStaleCores(files, noIdentifier, tools);
  // The polite pkill comes first, then the listing, then one kill -9 for each id listed.
  EXPECT_EQ(
      tools.commandLines(),
      (std::vector<std::string>{"/usr/bin/pkill -f " + pattern, "/usr/bin/pgrep -f " + pattern,
                                "/bin/kill -9 412", "/bin/kill -9 433"}));
  ASSERT_EQ(tools.launched[0].arguments.size(), 2u);  // the pattern stays one argument

  // The termination sweep only asks.
  tools.launched.clear();
  cleanup::requestCoreTermination(files, noIdentifier, tools);
  EXPECT_EQ(tools.commandLines(), std::vector<std::string>{"/usr/bin/pkill -f " + pattern});
}

// A listing that cannot be trusted kills nobody: only the pkill and the pgrep run.
TEST(StaleCoreSweep, NobodyIsKilledWithoutAGoodListing) {
  TempDir root;
  ScopedEnv data("XDG_DATA_HOME", root / "share");
  PosixFileManager files;
  const std::string pattern = cleanup::coreMatchPattern(root / "share/com.pelmar.client/core");
  DirectoryBundle noIdentifier(root.path(), std::nullopt, std::nullopt);
  struct Case {
    const char* what;
    RecordingProcessLauncher::Response listing;
  };
  // The first two cases still offer 412 in their output, so a sweep that ignored the exit status
  // would show up as an extra kill. In the last, one bad byte discards the whole listing,
  // including its valid first line.
  const Case cases[] = {
      {"nothing listed", {1, "412\n", false}},
      {"the listing failed", {2, "412\n", false}},
      {"the listing did not start", {0, "", true}},
      {"bytes that are not UTF-8", {0, "412\n\xff\n", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingProcessLauncher tools;
    // pkill gets the same response as pgrep, so these cases also show that a failed pkill does not
    // stop the listing from being tried.
    tools.respond = [&c](const platform::LaunchRequest&) { return c.listing; };
    cleanup::sweepStaleCores(files, noIdentifier, tools);
    EXPECT_EQ(tools.commandLines(), (std::vector<std::string>{"/usr/bin/pkill -f " + pattern,
                                                              "/usr/bin/pgrep -f " + pattern}));
  }
}

TEST(StaleCoreSweep, NoDataDirectoryMeansNoTool) {
  // A relative XDG_DATA_HOME is not accepted and there is no HOME to fall back on, so no core path
  // exists to build a pattern from.
  ScopedEnv data("XDG_DATA_HOME", "relative/share");
  ScopedEnv home("HOME", std::nullopt);
  PosixFileManager files;
  DirectoryBundle bundle("/App", std::nullopt, "com.pelmar.test");
  RecordingProcessLauncher tools;
  cleanup::sweepStaleCores(files, bundle, tools);
  cleanup::requestCoreTermination(files, bundle, tools);
  EXPECT_TRUE(tools.launched.empty());
}

TEST(StaleCoreSweep, SpecialCharactersNeitherBreakNorWidenTheRealSweep) {
  TempDir root;
  // "+", "(" and "[" in the home directory: unescaped they would break the pattern or make it
  // match other paths.
  const std::string home = root / "us+er (x) [1]";
  // With XDG_DATA_HOME unset, the path is built from HOME plus .local/share, which brings the
  // special characters into the pattern.
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv homeVariable("HOME", home);
  PosixFileManager files;
  DirectoryBundle bundle(root.path(), std::nullopt, "com.pelmar.test");
  const std::string corePath = *cleanup::coreExecutablePath(files, bundle);
  EXPECT_EQ(corePath, home + "/.local/share/com.pelmar.test/core");

  // A near miss that the unescaped pattern would have matched ("+" as repetition).
  const std::string nearMiss = root / "us+er (x) [1]/.local/share/comXpelmarXtest/core";
  platform::os::PosixProcessLauncher processes;
  std::vector<std::shared_ptr<platform::Process>> cores;
  for (const std::string& path : {corePath, nearMiss}) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(standInCorePath(), path);
    writeCoreConfig(path + ".conf", {{"record", path + ".record"}});
    platform::LaunchRequest request;
    request.executablePath = path;
    request.arguments = {"run", "-c", path + ".conf"};
    cores.push_back(*processes.launch(request));
    ASSERT_TRUE(waitForRecordLine(path + ".record", "started"));
  }
  cleanup::sweepStaleCores(files, bundle, processes);
  EXPECT_TRUE(cores[0]->waitUntilExit(std::chrono::seconds(10)));
  EXPECT_TRUE(cores[1]->isRunning());
  // The survivor is ended here so that it does not outlive the test.
  cores[1]->sendSignal(SIGKILL);
  cores[1]->waitUntilExit();
}

TEST(StaleCoreSweep, OnlyACoreStartedFromTheCorePathWithRunIsSwept) {
  TempDir root;
  ScopedEnv data("XDG_DATA_HOME", root / "share");
  PosixFileManager files;
  DirectoryBundle bundle(root.path(), std::nullopt, "com.pelmar.test");
  const std::string corePath = *cleanup::coreExecutablePath(files, bundle);
  std::filesystem::create_directories(std::filesystem::path(corePath).parent_path());
  std::filesystem::copy_file(standInCorePath(), corePath);
  // Programs whose own path starts with the core path and " run".
  for (const char* suffix : {" runbook.txt", " running"}) {
    std::filesystem::copy_file("/usr/bin/sleep", corePath + suffix);
  }

  struct Bystander {
    const char* what;
    std::string executable;
    std::vector<std::string> arguments;
  };
  const Bystander bystanders[] = {
      {"tail naming the path and run", "/usr/bin/tail", {"-f", "/dev/null", corePath, "run"}},
      {"an argument '<path> runbook.txt'",
       "/usr/bin/tail",
       {"-f", "/dev/null", corePath + " runbook.txt"}},
      {"a program at '<path> runbook.txt'", corePath + " runbook.txt", {"1000"}},
      {"a program at '<path> running'", corePath + " running", {"1000"}},
  };
  platform::os::PosixProcessLauncher processes;
  std::vector<std::shared_ptr<platform::Process>> started;
  for (const Bystander& bystander : bystanders) {
    platform::LaunchRequest request;
    request.executablePath = bystander.executable;
    request.arguments = bystander.arguments;
    request.standardOutput = platform::OutputMode::Discard;
    request.standardError = platform::OutputMode::Discard;
    auto launched = processes.launch(request);
    ASSERT_TRUE(launched) << bystander.what << ": " << launched.error().message;
    started.push_back(*launched);
  }
  platform::LaunchRequest core;
  core.executablePath = corePath;
  core.arguments = {"run", "-c",
                    writeCoreConfig(root / "core.conf", {{"record", root / "record"}})};
  auto stray = *processes.launch(core);
  ASSERT_TRUE(waitForRecordLine(root / "record", "started"));

  cleanup::sweepStaleCores(files, bundle, processes);
  EXPECT_TRUE(stray->waitUntilExit(std::chrono::seconds(10)));
  // One TERM record shows that the core was ended by the pkill step, which sends SIGTERM by
  // default.
  EXPECT_EQ(recordValues(root / "record", "signal="), std::vector<std::string>{"TERM"});
  for (std::size_t i = 0; i < started.size(); ++i) {
    // A fatal signal fixes how a process ends as soon as it is sent: one that the sweep
    // reached dies of SIGTERM, however late it runs, and an untouched one of this SIGKILL.
    started[i]->sendSignal(SIGKILL);
    started[i]->waitUntilExit();
    // An untouched bystander reports 128 + 9 = 137; one hit by the sweep's SIGTERM would report
    // 128 + 15 = 143.
    EXPECT_EQ(started[i]->terminationStatus(), 128 + SIGKILL) << bystanders[i].what;
  }
}

}  // namespace
}  // namespace pelmar::testing
