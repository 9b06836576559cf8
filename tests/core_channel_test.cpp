// The core control channel end to end: real stand-in cores, real files, the real sweep tools.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>

#include "app/app_delegate.h"
#include "app/core_exit_notice.h"
#include "cleanup/stale_core_sweep.h"
#include "core/core_channel.h"
#include "core/core_config.h"
#include "core/core_launch.h"
#include "support/core_harness.h"
#include "support/main_loop.h"
#include "support/reply_matchers.h"

namespace pelmar::testing {
namespace {

using platform::ChannelError;
using platform::Value;
using platform::ValueList;
using platform::ValueMap;
using Clock = std::chrono::steady_clock;

// Runs pgrep -f with the pattern built from the core path and counts the lines of its output, one
// for each matching process. The count sees processes that the supervisor does not track, which is
// what the tests about leftover cores need.
int countMatches(const std::string& corePath) {
  platform::os::PosixProcessLauncher launcher;
  auto pids = platform::runTool(launcher, "/usr/bin/pgrep",
                                {"-f", cleanup::coreMatchPattern(corePath)}, true);
  // pgrep ends with status 1 when nothing matches, so a status other than 0 counts as no
  // processes, and so does a pgrep that could not be run.
  if (!pids || pids->status != 0) return 0;
  return static_cast<int>(std::count(pids->output.begin(), pids->output.end(), '\n'));
}

// Walks one core through its whole life on the harness's clock, which moves only when the test
// advances it. That lets the test look at the time between the launch and the start check without
// racing against it.
TEST(CoreChannel, StartReloadStopLifecycle) {
  CoreHarness h;
  h.installCore();
  const std::string config = h.config("core");
  const std::string record = h.root / "core.record";

  EXPECT_TRUE(repliedValue(h.callAndWait("isRunning"), false));

  // Launched and running, but not answered before its check, however long that takes.
  PendingReply start = h.call("start", h.startArguments(config));
  const auto pid = recordedPid(record);
  ASSERT_TRUE(pid);
  // The start check has to be on the clock before the clock is moved. Advancing earlier would pass
  // by a check that is not scheduled yet, and the boundary tested below would mean nothing.
  ASSERT_TRUE(runMainUntil([&] { return h.clock.held() == 1; }, std::chrono::seconds(15)));
  EXPECT_TRUE(repliedValue(h.callAndWait("isRunning"), true));
  // One millisecond short of the delay leaves the check held and the call unanswered. The last
  // millisecond releases it, so the two steps together pin the delay exactly.
  h.clock.advance(core::kStartCheckDelay - std::chrono::milliseconds(1));
  runMainPending();
  EXPECT_EQ(h.clock.held(), 1u);
  EXPECT_FALSE(start.answered());
  h.clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(start.wait());
  EXPECT_TRUE(repliedValue(start.value(), true));
  EXPECT_EQ(start.count(), 1u);

  EXPECT_TRUE(repliedValue(h.callAndWait("reload"), true));
  ASSERT_TRUE(waitForRecordLine(record, "reloaded"));
  // A reload reaches the core as a single HUP. The wait for "reloaded" comes first, so the record
  // is read only after the core has acted on the signal.
  EXPECT_EQ(recordValues(record, "signal=").size(), 1u);
  EXPECT_EQ(recordValues(record, "signal="), std::vector<std::string>{"HUP"});

  EXPECT_TRUE(repliedValue(h.callAndWait("stop"), Value()));
  // The pid is looked at right after the reply, without waiting: the answer to "stop" has to mean
  // that the process is already gone.
  EXPECT_FALSE(processAlive(*pid));
  EXPECT_EQ(h.supervisor->singboxProcess(), nullptr);
  EXPECT_TRUE(repliedValue(h.callAndWait("isRunning"), false));
  // Without a core, "reload" is an error while "isRunning" is a plain false, and a caller has to
  // handle the two differently.
  EXPECT_TRUE(repliedError(h.callAndWait("reload"),
                           ChannelError{"NOT_RUNNING", "sing-box 未运行，无法重载", std::nullopt}));
}

// The details carry the whole of standard error with the outer whitespace trimmed, and the message
// adds the last line of it after a full-width colon. For "first\n\nlast\n" the details are
// "first\n\nlast", with the empty line inside kept, and the message ends in "last".
TEST(CoreChannel, CoreThatExitsAtOnceReportsItsLastErrorLine) {
  struct Case {
    std::string stderrBytes;
    std::string message;
    std::string details;
  };
  // With no output, or with bytes that are not valid UTF-8, the message has no colon and no tail.
  // The details are then an empty string and not absent, which the comparison tells apart.
  const Case cases[] = {
      {"first\n\nlast\n", "sing-box 启动失败：last", "first\n\nlast"},
      {"", "sing-box 启动失败", ""},
      {"\xff\xfe broken\n", "sing-box 启动失败", ""},
      {"  FATAL[0000] decode config: unexpected EOF  \n\n",
       "sing-box 启动失败：FATAL[0000] decode config: unexpected EOF",
       "FATAL[0000] decode config: unexpected EOF"},
  };
  CoreHarness h;
  h.installCore();
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(Value(c.stderrBytes)));
    // Hex carries newlines and invalid bytes through the configuration unchanged, so the core can
    // write exactly the bytes of the case.
    const std::string config =
        h.config("exit", {{"stderr_hex", hex(c.stderrBytes)}, {"exit", "1"}});
    EXPECT_TRUE(repliedError(h.start(h.startArguments(config), CoreHarness::AtCheck::Exited),
                             ChannelError{"START_FAILED", c.message, c.details}));
    // A start that failed leaves no process behind in the supervisor, so the next case begins from
    // the same state as the first.
    EXPECT_EQ(h.supervisor->singboxProcess(), nullptr);
  }
}

// The core's PATH is four system folders followed by the host's own PATH. An unset PATH is
// replaced by "/usr/bin:/bin", but an empty one is taken as it is, which leaves the trailing colon
// in the third case.
TEST(CoreChannel, CoreGetsExactlyItsArgumentsAndTwoVariables) {
  struct Case {
    std::optional<std::string> hostPath;
    std::string corePath;
  };
  const Case cases[] = {
      {"/opt/tools", "/usr/sbin:/usr/bin:/sbin:/bin:/opt/tools"},
      {std::nullopt, "/usr/sbin:/usr/bin:/sbin:/bin:/usr/bin:/bin"},
      {"", "/usr/sbin:/usr/bin:/sbin:/bin:"},
  };
  CoreHarness h;
  h.installCore();
  // HOME is set in the host on purpose: its absence from the core's environment below shows that
  // the environment is built anew and not inherited.
  ScopedEnv home("HOME", "/home/somebody");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.corePath);
    ScopedEnv path("PATH", c.hostPath);
    const std::string record = h.root / "core.record";
    // The record has the same name in each round. Left in place, the "started" line of the round
    // before would end the wait below at once, and old values would mix with the new ones.
    std::filesystem::remove(record);
    const std::string config = h.config("core");
    ASSERT_TRUE(repliedValue(h.start(h.startArguments(config)), true));
    ASSERT_TRUE(waitForRecordLine(record, "started"));
    auto environment = recordValues(record, "env=");
    // The order of environment variables is not part of what is promised, so both sides are
    // compared sorted.
    std::sort(environment.begin(), environment.end());
    EXPECT_EQ(environment, (std::vector<std::string>{"ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS=true",
                                                     "PATH=" + c.corePath}));
    // The first argument is the core's own path, as argv[0], so the command line contains the path
    // that the sweeps search for.
    EXPECT_EQ(recordValues(record, "arg="),
              (std::vector<std::string>{h.corePath, "run", "-c", config}));
    // Only the standard streams cross over; every descriptor of the host stays behind.
    EXPECT_EQ(recordValues(record, "fd="), (std::vector<std::string>{"0", "1", "2"}));
  }
}

// The search for a binary comes before the old core is stopped. A start that finds none therefore
// fails without costing the user the core that is running.
TEST(CoreChannel, MissingCoreListsEveryCandidateAndLeavesTheRunningCoreAlone) {
  CoreHarness h;
  const auto pid = h.startRunningCore();
  ASSERT_TRUE(pid);

  const std::string missing = h.root / "nowhere/sing-box";
  // Two candidates lie under the current folder and two under the application's resources, and
  // they are listed in the order of the search. The file name comes from the requested path:
  // asking for "nowhere/sing-box" looks for files named "sing-box".
  const std::string cwd = std::filesystem::current_path();
  const std::string resources = h.root / "Pelmar.app/Contents/Resources";
  EXPECT_TRUE(
      repliedError(h.callAndWait("start", h.startArguments(missing, h.root / "core.conf")),
                   ChannelError{"START_FAILED", "binary not found at path: " + missing,
                                "checked candidates: " + cwd + "/assets/singbox/sing-box | " + cwd +
                                    "/build/macos/Build/Products/Debug/sing-box | " + resources +
                                    "/flutter_assets/assets/singbox/sing-box | " + resources +
                                    "/assets/singbox/sing-box"}));
  EXPECT_TRUE(processAlive(*pid));
  EXPECT_TRUE(repliedValue(h.callAndWait("isRunning"), true));
}

// A directory exists, so it gets past the search for a missing binary and fails only when it is
// launched. By then the old core has been stopped, which is why this failure ends with no core at
// all, unlike the missing binary.
TEST(CoreChannel, DirectoryAtBinaryPathIsRefusedAtLaunchAfterStoppingTheOldCore) {
  CoreHarness h;
  const auto pid = h.startRunningCore();
  ASSERT_TRUE(pid);

  const std::string directory = h.root / "a directory";
  std::filesystem::create_directories(directory);
  const std::string config = h.root / "core.conf";
  const auto reply = h.callAndWait("start", h.startArguments(directory, config));
  const ChannelError* error = errorOf(reply);
  ASSERT_NE(error, nullptr) << describeReply(reply);
  EXPECT_EQ(error->code, "START_FAILED");
  // Only the path is required of the message, while the code and the details are compared whole.
  // The exists=true in the details tells this failure from a missing file.
  EXPECT_NE(error->message.find(directory), std::string::npos) << error->message;
  EXPECT_EQ(error->details, "binaryPath=" + directory + ", exists=true, configPath=" + config);
  EXPECT_FALSE(processAlive(*pid));
  EXPECT_EQ(h.supervisor->singboxProcess(), nullptr);
}

// Covers both halves of provisioning: a missing target is copied from a candidate, and an existing
// target keeps its contents and only has its mode set.
TEST(CoreChannel, StartProvisionsTheCoreFromTheFirstCandidateThatHoldsOne) {
  CoreHarness h;
  const std::string work = h.root / "work";
  std::filesystem::create_directories(work);
  // Two of the candidates are relative to the current folder. Moving into an empty one keeps a
  // core that happens to lie where the tests are run from being picked up.
  ScopedCwd cwd(work);
  // Only the second candidate holds a core at this point, so the search has to go past the first
  // one, which is missing.
  h.installCore(work + "/build/macos/Build/Products/Debug/core");

  // A tree that does not exist yet: created on the way.
  const std::string target = h.root / "fresh tree/one/two/core";
  ASSERT_TRUE(repliedValue(h.start(h.startArguments(target, h.config("core"))), true));
  EXPECT_EQ(fileMode(target), 0755u);
  EXPECT_EQ(readFile(target), readFile(standInCorePath()));
  ASSERT_TRUE(waitForRecordLine(h.root / "core.record", "started"));
  EXPECT_EQ(recordValues(h.root / "core.record", "arg="),
            (std::vector<std::string>{target, "run", "-c", h.root / "core.conf"}));
  EXPECT_TRUE(repliedValue(h.callAndWait("stop"), Value()));

  // An existing file is never replaced, even when a candidate holds another one, but it is
  // still made executable.
  writeFile(work + "/assets/singbox/core", "#!/bin/sh\nexit 7\n", 0755);
  // The execute bits are taken away so that the start can succeed only if it puts them back.
  std::filesystem::permissions(target, std::filesystem::perms(0644));
  ASSERT_TRUE(repliedValue(h.start(h.startArguments(target, h.config("core"))), true));
  EXPECT_EQ(readFile(target), readFile(standInCorePath()));
  EXPECT_EQ(fileMode(target), 0755u);
}

// Sweeps find their processes by the path on the command line and not by what the supervisor
// tracks. The cores here are started outside the supervisor, and one runs from another folder to
// show that an equal file name is not enough.
TEST(CoreChannel, SweepsEndCoresFromTheCorePathOnly) {
  CoreHarness h;
  h.installCore();
  const std::string otherCore = h.root / "elsewhere/core";
  h.installCore(otherCore);

  auto stray = h.startStray(h.corePath, h.config("stray"));
  auto stubborn = h.startStray(h.corePath, h.config("stubborn", {{"term", "ignore"}}));
  auto other = h.startStray(otherCore, h.config("other"));
  // Each core must have written "started" before the sweep begins. A SIGTERM that arrived while
  // the stubborn one was still starting could end it before it ignores the signal.
  for (const char* name : {"stray", "stubborn", "other"}) {
    ASSERT_TRUE(waitForRecordLine(h.root / (std::string(name) + ".record"), "started"));
  }

  // "stop" without a core of its own still sweeps: SIGTERM first, then SIGKILL for the stubborn.
  EXPECT_TRUE(repliedValue(h.callAndWait("stop"), Value()));
  EXPECT_TRUE(waitForExit(stray->processIdentifier()));
  EXPECT_TRUE(waitForExit(stubborn->processIdentifier()));
  // SIGKILL cannot be caught, so the core's record holds TERM alone. The kill shows only in the
  // termination status, as 128 + 9 = 137.
  EXPECT_EQ(recordValues(h.root / "stubborn.record", "signal="), std::vector<std::string>{"TERM"});
  EXPECT_EQ(stubborn->terminationStatus(), 128 + SIGKILL);
  EXPECT_TRUE(processAlive(other->processIdentifier()));

  // The termination sweep only asks: a core that ignores SIGTERM survives it.
  auto late = h.startStray(h.corePath, h.config("late", {{"term", "ignore"}}));
  ASSERT_TRUE(waitForRecordLine(h.root / "late.record", "started"));
  // This delegate is given no core of its own, so only its sweep is at work. A supervised core is
  // treated more harshly when the application quits.
  app::AppDelegate delegate(h.services());
  delegate.applicationWillTerminate();
  // The core is checked for life only after it has recorded the signal. Checked earlier, it could
  // be alive merely because SIGTERM had not reached it yet.
  ASSERT_TRUE(waitForRecordLine(h.root / "late.record", "signal=TERM"));
  EXPECT_TRUE(processAlive(late->processIdentifier()));
  EXPECT_EQ(recordValues(h.root / "late.record", "signal="), std::vector<std::string>{"TERM"});
  EXPECT_TRUE(processAlive(other->processIdentifier()));
  EXPECT_TRUE(recordValues(h.root / "other.record", "signal=").empty());
}

// Checks that unusable calls get an answer and change nothing. A core runs throughout, so that a
// bad "start" which got as far as stopping the old core would be noticed.
TEST(CoreChannel, ProtocolAnswersEveryCallOnce) {
  CoreHarness h;
  const auto pid = h.startRunningCore();
  ASSERT_TRUE(pid);

  // Method names are matched exactly, letter case included. A name that differs in any way is
  // reported as not implemented, which is a different answer from the false given for bad
  // arguments.
  for (const char* method : {"Start", "START", "isrunning", ""}) {
    EXPECT_TRUE(notImplemented(h.callAndWait(method))) << method;
  }

  // Bad arguments: false, nothing stopped, nothing provisioned.
  const std::string untouched = h.root / "untouched/core";
  // In turn: no arguments, a list where a map is needed, a missing key, an integer for a path, a
  // float for a path, and a key in the wrong letter case.
  const Value badArguments[] = {
      Value(),
      Value(ValueList{Value(untouched), Value("x.conf")}),
      Value(ValueMap{{"binaryPath", untouched}}),
      Value(ValueMap{{"binaryPath", 42}, {"configPath", "x.conf"}}),
      Value(ValueMap{{"binaryPath", untouched}, {"configPath", platform::Float{1.5}}}),
      Value(ValueMap{{"binarypath", untouched}, {"configPath", "x.conf"}}),
  };
  for (const Value& arguments : badArguments) {
    SCOPED_TRACE(describe(arguments));
    EXPECT_TRUE(repliedValue(h.callAndWait("start", arguments), false));
  }
  for (const char* method :
       {"installBinary", "setTunPermission", "clearTunPermission", "getTunPermission"}) {
    // A list is no better than no arguments, even when it holds a usable path. The map in the next
    // check carries both keys because some of these methods read "path" and others "binaryPath".
    EXPECT_TRUE(repliedValue(h.callAndWait(method, Value(ValueList{Value(untouched)})), false))
        << method;
    EXPECT_TRUE(
        repliedValue(h.callAndWait(method, ValueMap{{"path", 1}, {"binaryPath", 1}}), false))
        << method;
  }
  // One missing parent folder is enough to prove that nothing was provisioned, since a start that
  // accepted the path would have created the tree.
  EXPECT_FALSE(std::filesystem::exists(h.root / "untouched"));

  // A path that holds NUL is a bad argument: cut short there, it would name another file.
  const std::string victim = h.root / "victim";
  // Mode 0600 differs from the modes these methods give a file, so a call that reached the victim
  // through the cut path would show in the check of its mode.
  writeFile(victim, "x", 0600);
  // The string is built with an explicit length because a NUL in a literal would end it. A C
  // function given these bytes would stop after "victim" and act on that file.
  const std::string cut = victim + std::string(1, '\0') + ".ignored";
  const std::pair<const char*, Value> withNul[] = {
      {"installBinary", ValueMap{{"path", cut}}},
      {"setTunPermission", ValueMap{{"binaryPath", cut}}},
      {"clearTunPermission", ValueMap{{"binaryPath", cut}}},
      {"getTunPermission", ValueMap{{"binaryPath", cut}}},
      {"start", ValueMap{{"binaryPath", cut}, {"configPath", "x.conf"}}},
      {"start", ValueMap{{"binaryPath", h.corePath}, {"configPath", cut}}},
  };
  for (const auto& [method, arguments] : withNul) {
    SCOPED_TRACE(describe(arguments));
    EXPECT_TRUE(repliedValue(h.callAndWait(method, arguments), false)) << method;
  }
  EXPECT_EQ(fileMode(victim), 0600u);
  EXPECT_TRUE(processAlive(*pid));
  EXPECT_EQ(h.scripts.executions, 0);

  // A file that does not exist has no rights to take away, so clearing them counts as done.
  // Installing a missing file answers false instead.
  EXPECT_TRUE(repliedValue(
      h.callAndWait("clearTunPermission", ValueMap{{"binaryPath", h.root / "missing"}}), true));
  // The second round shows that hiding an icon that is already hidden is answered in the same way
  // and leaves the policy as it is.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(repliedValue(h.callAndWait("hideDock"), Value()));
    EXPECT_EQ(h.application.activationPolicy(), platform::ActivationPolicy::Accessory);
  }
  EXPECT_TRUE(repliedValue(h.callAndWait("showDock"), Value()));
  EXPECT_EQ(h.application.activationPolicy(), platform::ActivationPolicy::Regular);

  // Once the supervisor is gone, every call is answered false, unknown names included.
  std::weak_ptr<core::CoreSupervisor> gone = h.makeSupervisor(h.scripts);
  // Nothing else owns the new supervisor, so it is destroyed at the end of the statement that
  // makes it. The channel below is then installed on a pointer that has already expired.
  ASSERT_TRUE(gone.expired());
  platform::InProcessMessenger orphan;
  core::installCoreChannel(orphan, gone, h.application);
  for (const char* method : {"start", "stop", "isRunning", "hideDock", "Start"}) {
    PendingReply reply;
    orphan.deliver(core::kCoreChannelName, {method, h.startArguments("x.conf")}, reply.reply());
    // The answer must be there as soon as the call is delivered: the main loop is not run here,
    // and with the supervisor gone nothing is left that could answer later.
    ASSERT_TRUE(reply.answered()) << method;
    EXPECT_TRUE(repliedValue(reply.value(), false)) << method;
  }
}

// The mode is set outright and not added to the old one: 04700 becomes 0755, so the set-user-ID
// bit goes while the group and others gain read and execute.
TEST(CoreChannel, InstallBinaryAndClearTunPermissionSetMode0755) {
  CoreHarness h;
  const std::string file = h.root / "bin/core";
  writeFile(file, "core", 04700);
  EXPECT_TRUE(repliedValue(h.callAndWait("installBinary", ValueMap{{"path", file}}), true));
  EXPECT_EQ(fileMode(file), 0755u);
  EXPECT_TRUE(
      repliedValue(h.callAndWait("installBinary", ValueMap{{"path", h.root / "none"}}), false));

  std::filesystem::permissions(file, std::filesystem::perms(04755));
  EXPECT_TRUE(
      repliedValue(h.callAndWait("clearTunPermission", ValueMap{{"binaryPath", file}}), true));
  EXPECT_EQ(fileMode(file), 0755u);
}

// An error number of -128 means that the user cancelled and gets its own code. Other errors pass
// their text on, or a general text when they have none. A script that reports success is not
// believed until the file is seen to have its rights.
TEST(CoreChannel, SetTunPermissionMapsTheScriptOutcome) {
  struct Case {
    bool refuseCreation;
    std::optional<platform::ScriptErrorInfo> result;
    platform::ReplyValue reply;
  };
  const Case cases[] = {
      // The script "ran", but nothing gave the file its rights.
      {false, std::nullopt,
       ChannelError{"PERMISSION_FAILED", "授权失败：核心文件没有获得网络管理权限", std::nullopt}},
      {false, platform::ScriptErrorInfo{-128, "User canceled."},
       ChannelError{"AUTH_CANCELLED", "用户取消了授权", std::nullopt}},
      {false, platform::ScriptErrorInfo{1, "chown: /x: No such file or directory"},
       ChannelError{"PERMISSION_FAILED", "chown: /x: No such file or directory", std::nullopt}},
      {false, platform::ScriptErrorInfo{std::nullopt, std::nullopt},
       ChannelError{"PERMISSION_FAILED", "授权失败", std::nullopt}},
      {true, std::nullopt, ChannelError{"PERMISSION_FAILED", "无法创建授权脚本", std::nullopt}},
  };
  CoreHarness h;
  for (const Case& c : cases) {
    h.scripts.refuseCreation = c.refuseCreation;
    h.scripts.result = c.result;
    // The path holds a single quote, double quotes and a space, so it goes wrong if either the
    // shell's quoting or the script's is left out.
    const auto reply =
        h.callAndWait("setTunPermission", ValueMap{{"binaryPath", "/a/it's \"core\""}});
    EXPECT_EQ(describeReply(reply), describeReply(c.reply));
  }
  // The path is quoted twice. For the shell, a single quote becomes '\'' inside single quotes; for
  // the script's string, each backslash is then doubled and each double quote escaped. The order
  // of the commands matters as well: changing the owner drops file capabilities on Linux, so
  // setcap comes last, and && stops at the first command that fails.
  EXPECT_EQ(
      h.scripts.sources.back(),
      R"(do shell script "chown root '/a/it'\\''s \"core\"' && chmod 0750 '/a/it'\\''s \"core\"' && setcap cap_net_admin,cap_net_bind_service,cap_net_raw=ep '/a/it'\\''s \"core\"'" with administrator privileges)");
}

// Builds files with different owners, modes and capabilities and compares the full reply for each.
// The last field of the reply is true only for a file owned by root, closed to other users, and
// holding exactly the three capabilities, effective.
TEST(CoreChannel, GetTunPermissionLooksAtTheCoreAsItWouldBeRun) {
  if (geteuid() != 0) GTEST_SKIP() << "root-owned files and file capabilities need root";
  namespace fs = std::filesystem;
  // Owner and group, mode, then capabilities as setcap writes them ("" for none).
  auto file = [](const std::string& path, uid_t owner, unsigned mode,
                 const std::string& capabilities = "") {
    writeFile(path, "core", 0600);
    // A failed assertion in a lambda leaves only the lambda, and the test goes on. The case then
    // fails a second time at the comparison of the reply.
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);  // after chown, which drops set-user-ID
    if (!capabilities.empty()) {
      // Capabilities are written last because a change of owner would remove them.
      ASSERT_TRUE(setFileCapabilities(path, capabilities));
    }
  };
  const std::string grant = "cap_net_admin,cap_net_bind_service,cap_net_raw=ep";
  // A core update writes a new file beside the granted one and renames it over it.
  auto replaced = [&](const std::string& path, uid_t owner, unsigned mode) {
    file(path, 0, 0750, grant);
    file(path + ".new", owner, mode);
    // Owner, mode and capabilities belong to the inode and not to the name. After the rename the
    // path leads to the new inode, so nothing of the grant is left.
    fs::rename(path + ".new", path);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    TunPermissionReply reply;
  };
  const std::vector<std::string> three = kGrantedCapabilityNames;
  // The positional values are existence, ownership by root, the capability names, set-user-ID,
  // whether the file system honors privileges, and last the verdict on the whole grant.
  const TunPermissionReply granted{true, true, three, false, true, true};
  const Case cases[] = {
      {"prepared for the user",
       [&](const std::string& p) { file(p, 65534, 0755); },
       {.exists = true, .fileSystemHonorsPrivileges = true}},
      {"granted", [&](const std::string& p) { file(p, 0, 0750, grant); }, granted},
      {"granted the old way",
       [&](const std::string& p) { file(p, 0, 04755); },
       {.exists = true,
        .ownedByRoot = true,
        .setUserId = true,
        .fileSystemHonorsPrivileges = true}},
      {"the capabilities, but runnable by everyone",
       [&](const std::string& p) { file(p, 0, 0755, grant); },
       {true, true, three, false, true, false}},
      {"the capabilities, but not effective",
       [&](const std::string& p) {
         file(p, 0, 0750, "cap_net_admin,cap_net_bind_service,cap_net_raw=p");
       },
       {true, true, three, false, true, false}},
      {"one capability more",
       [&](const std::string& p) {
         // The extra capability is written first here but expected last in the reply: the names
         // come back sorted, whatever order setcap was given.
         file(p, 0, 0750, "cap_sys_admin,cap_net_admin,cap_net_bind_service,cap_net_raw=ep");
       },
       {true,
        true,
        {"cap_net_admin", "cap_net_bind_service", "cap_net_raw", "cap_sys_admin"},
        false,
        true,
        false}},
      {"one capability inheritable",
       [&](const std::string& p) { file(p, 0, 0750, grant + " cap_chown+ei"); },
       {true,
        true,
        {"cap_chown", "cap_net_admin", "cap_net_bind_service", "cap_net_raw"},
        false,
        true,
        false}},
      {"one capability fewer",
       [&](const std::string& p) { file(p, 0, 0750, "cap_net_admin,cap_net_raw=ep"); },
       {true, true, {"cap_net_admin", "cap_net_raw"}, false, true, false}},
      {"the grant on the user's own file",
       [&](const std::string& p) { file(p, 65534, 0750, grant); },
       {true, false, three, false, true, false}},
      {"granted, then replaced by root",
       [&](const std::string& p) { replaced(p, 0, 0755); },
       {.exists = true, .ownedByRoot = true, .fileSystemHonorsPrivileges = true}},
      {"granted, then replaced by the user's copy",
       [&](const std::string& p) { replaced(p, 65534, 0755); },
       {.exists = true, .fileSystemHonorsPrivileges = true}},
      {"a link to a granted core",
       [&](const std::string& p) {
         // Links are followed, so the reply describes the target, which is what would run. A link
         // without a target gives the same reply as a missing file.
         file(p + ".real", 0, 0750, grant);
         fs::create_symlink(p + ".real", p);
       },
       granted},
      {"a dangling link", [](const std::string& p) { fs::create_symlink(p + ".gone", p); }, {}},
      {"missing", [](const std::string&) {}, {}},
      {"a directory",
       [](const std::string& p) {
         // The folder has the mode of a granted core and still gives the empty reply, since only a
         // regular file counts as a core.
         fs::create_directory(p);
         fs::permissions(p, fs::perms(0750));
       },
       {}},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0750), 0); }, {}},
  };
  CoreHarness h;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a folder to itself, because some of them leave a second file beside the core
    // that must not meet the next case.
    const std::string dir = h.root / ("case" + std::to_string(n++));
    fs::create_directory(dir);
    const std::string path = dir + "/core";
    c.make(path);
    struct stat before {};
    // lstat looks at the path itself, so a link that was replaced by a file would be noticed. Both
    // structures start zeroed, which makes a missing path compare equal to itself below.
    const bool present = lstat(path.c_str(), &before) == 0;
    EXPECT_TRUE(repliedValue(h.callAndWait("getTunPermission", ValueMap{{"binaryPath", path}}),
                             c.reply.value()));
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after) == 0, present);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
  // Looking at the rights must not bring up the administrator prompt, whatever state the file is
  // in.
  EXPECT_EQ(h.scripts.executions, 0);
}

// The inbounds of a core's configuration, where the interface finds the port to point the
// desktop's proxy at. Whatever a configuration holds, it gives inbounds or none, never an error.
TEST(CoreConfig, InboundsAreReadFromAnyConfigurationWithoutFailing) {
  TempDir root;
  platform::os::PosixFileManager files;
  // An entry that is an object always gives an inbound, with "" or 0 for a field that is missing
  // or unusable; other entries are dropped. The second case has four entries and gives three
  // inbounds: 70000 is beyond 65535, "80" and 80.5 are not integers, and the bare 7 is no object.
  const std::pair<const char*, std::vector<core::CoreInbound>> cases[] = {
      {R"({"log": {}, "inbounds": [
           {"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 2080},
           {"type": "tun", "interface_name": "tun0"},
           {"type": "socks", "listen": "::1", "listen_port": 1080}]})",
       {{"mixed", "127.0.0.1", 2080}, {"tun", "", 0}, {"socks", "::1", 1080}}},
      {R"({"inbounds": [{"type": "http", "listen_port": 70000}, {"type": 5, "listen_port": "80"},
                        {"type": "http", "listen_port": 80.5}, 7]})",
       {{"http", "", 0}, {"", "", 0}, {"http", "", 0}}},
      {R"({"inbounds": {"type": "mixed"}})", {}},
      {R"({"outbounds": []})", {}},
      {"[1, 2]", {}},
      {"record=/tmp/x\nnot json", {}},
      {"", {}},
  };
  for (const auto& [text, inbounds] : cases) {
    SCOPED_TRACE(text);
    writeFile(root / "config.json", text);
    EXPECT_EQ(core::readCoreInbounds(files, root / "config.json"), inbounds);
  }
  EXPECT_TRUE(core::readCoreInbounds(files, root / "missing.json").empty());
  EXPECT_TRUE(core::readCoreInbounds(files, root.path()).empty()) << "a folder";
  EXPECT_TRUE(core::readCoreInbounds(files, "").empty());
}

// "pelmar/core" answers the inbounds of the configuration the core was started with, and keeps
// them once that core has stopped.
TEST(CoreChannel, CoreInfoAnswersTheInboundsOfTheConfigurationItStartedWith) {
  CoreHarness h;
  h.installCore();
  core::installCoreInfoChannel(h.messenger, h.supervisor, h.files, h.clock);
  // Asks for the inbounds and returns the reply, checking on the way that delivering the call does
  // not answer it at once. A reply at that point would mean that the file was read while the main
  // thread waited.
  auto inbounds = [&h] {
    PendingReply reply;
    h.messenger.deliver("pelmar/core", {"inbounds", Value()}, reply.reply());
    EXPECT_FALSE(reply.answered()) << "read on the main thread";
    // Advancing by zero releases what is already due and brings no later task any nearer.
    h.clock.advance(std::chrono::milliseconds(0));
    EXPECT_TRUE(reply.wait());
    return reply.value();
  };
  // Before the first start there is no configuration to read, and the answer is an empty list and
  // not an error.
  EXPECT_TRUE(repliedValue(inbounds(), ValueList{}));

  const std::string config = h.root / "core.json";
  writeFile(config,
            R"({"inbounds": [{"type": "mixed", "listen": "127.0.0.1", "listen_port": 2080}]})");
  ASSERT_TRUE(repliedValue(h.start(h.startArguments(config)), true));
  const ValueList expected{ValueMap{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"port", 2080}}};
  EXPECT_TRUE(repliedValue(inbounds(), expected));
  EXPECT_TRUE(repliedValue(h.callAndWait("stop"), Value()));
  // A stop ends the process but not the memory of its configuration, so the same list is expected
  // as while the core ran.
  EXPECT_TRUE(repliedValue(inbounds(), expected));

  PendingReply other;
  h.messenger.deliver("pelmar/core", {"nothing", Value()}, other.reply());
  ASSERT_TRUE(other.wait());
  EXPECT_TRUE(notImplemented(other.value()));
}

TEST(CoreChannel, CoreThatDiesAfterItsStartIsNoLongerRunning) {
  CoreHarness h;
  const auto pid = h.startRunningCore();
  ASSERT_TRUE(pid);
  // Ended from outside, behind the supervisor's back.
  ASSERT_EQ(kill(*pid, SIGKILL), 0);
  // The death has to be complete before the supervisor is asked, or "isRunning" could still see
  // the process.
  ASSERT_TRUE(waitForExit(*pid));
  EXPECT_TRUE(repliedValue(h.callAndWait("isRunning"), false));
  EXPECT_TRUE(errorOf(h.callAndWait("reload")) != nullptr);
  // The supervisor still holds the handle of the dead process. A handle that is not null therefore
  // does not mean that a core is running; the state of the process has to be asked for.
  EXPECT_NE(h.supervisor->singboxProcess(), nullptr);
}

// The second start replaces the first core while the first check is still pending. That check must
// not take the newer core for its own, so the first call ends in an error and the second in true.
TEST(CoreChannelMends, SecondStartWithinTheCheckLeavesOneTrackedCore) {
  CoreHarness h;
  h.installCore();
  PendingReply first = h.call("start", h.startArguments(h.config("first")));
  PendingReply second = h.call("start", h.startArguments(h.config("second")));
  // Both launched while neither check has run.
  ASSERT_TRUE(runMainUntil([&] { return h.clock.held() == 2; }, std::chrono::seconds(15)));
  // Both checks are held on the clock, and one advance releases them together.
  h.clock.advance(core::kStartCheckDelay);
  ASSERT_TRUE(first.wait());
  ASSERT_TRUE(second.wait());
  EXPECT_TRUE(errorOf(first.value()) != nullptr) << describeReply(first.value());
  EXPECT_TRUE(repliedValue(second.value(), true));

  const auto secondPid = recordedPid(h.root / "second.record");
  ASSERT_NE(h.supervisor->singboxProcess(), nullptr);
  EXPECT_EQ(h.supervisor->singboxProcess()->processIdentifier(), secondPid);
  // The tracked pid alone would not reveal a first core that was left running untracked, so the
  // processes are counted as well.
  EXPECT_EQ(countMatches(h.corePath), 1);
  EXPECT_TRUE(repliedValue(h.callAndWait("stop"), Value()));
  EXPECT_EQ(countMatches(h.corePath), 0);
}

TEST(CoreChannelMends, StopKillsACoreThatIgnoresSigtermAfterTheGracePeriod) {
  CoreHarness h;
  const std::string record = h.root / "core.record";
  const auto pid = h.startRunningCore({{"term", "ignore"}});
  ASSERT_TRUE(pid);
  // Real time is measured here, because the grace period runs without the harness's clock being
  // advanced. Only a lower bound is checked, since a slow machine may take longer.
  const auto stopping = Clock::now();
  PendingReply stop = h.call("stop");
  // The grace period holds nobody else: the core still runs meanwhile, and says so.
  EXPECT_TRUE(repliedValue(h.callAndWait("isRunning"), true));
  EXPECT_FALSE(stop.answered());
  ASSERT_TRUE(stop.wait());
  EXPECT_TRUE(repliedValue(stop.value(), Value()));
  EXPECT_GE(Clock::now() - stopping, core::kStopGracePeriod);
  EXPECT_FALSE(processAlive(*pid));
  EXPECT_EQ(recordValues(record, "signal="), std::vector<std::string>{"TERM"});
}

// Calls that change the core or its file form a queue, while those that only ask, or that act on
// the Dock or a running core, go straight through. The open prompt blocks the head of the queue so
// that both kinds can be observed.
TEST(CoreChannelMends, CallsThatChangeTheCoreWaitTheirTurnWhileOthersAreServed) {
  CoreHarness h;
  h.installCore();
  const std::string file = h.root / "bin/core";
  writeFile(file, "core", 0700);
  // Setting the promise closes the prompt. The future is shared because the callback that waits on
  // it must be copyable, and its wait is limited to 20 seconds so that a test that fails early
  // does not hang.
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  // The administrator prompt stays open until the test answers it.
  h.scripts.whileExecuting = [answered] { answered.wait_for(std::chrono::seconds(20)); };

  // The replies and the test share ownership of the list, so a reply that arrives after the test
  // has returned early still has somewhere to write.
  auto order = std::make_shared<std::vector<std::string>>();
  auto call = [&](const std::string& method, Value arguments) {
    h.messenger.deliver(core::kCoreChannelName, {method, std::move(arguments)},
                        platform::ChannelReply(
                            [order, method](platform::ReplyValue) { order->push_back(method); }));
  };
  call("setTunPermission", ValueMap{{"binaryPath", file}});
  call("clearTunPermission", ValueMap{{"binaryPath", file}});
  call("start", h.startArguments(h.config("core")));
  call("installBinary", ValueMap{{"path", file}});
  call("stop", Value());

  EXPECT_TRUE(repliedValue(h.callAndWait("isRunning"), false));
  EXPECT_TRUE(repliedValue(h.callAndWait("hideDock"), Value()));
  EXPECT_TRUE(errorOf(h.callAndWait("reload")) != nullptr);
  EXPECT_TRUE(order->empty());
  EXPECT_EQ(h.supervisor->singboxProcess(), nullptr);  // the start has not launched anything yet

  answer.set_value();
  // Each one after the one before. A start counts as done once its core is launched; its own
  // reply comes from its check, here after everything else.
  ASSERT_TRUE(runMainUntil([&] { return order->size() == 4; }, std::chrono::seconds(15)));
  ASSERT_TRUE(h.advancePastStartCheck());
  ASSERT_TRUE(runMainUntil([&] { return order->size() == 5; }, std::chrono::seconds(15)));
  // The list is in the order of the replies and not of the calls. The start was launched third and
  // then ended by the stop behind it, but it is answered only by its check, so it comes last.
  EXPECT_EQ(*order, (std::vector<std::string>{"setTunPermission", "clearTunPermission",
                                              "installBinary", "stop", "start"}));
  EXPECT_EQ(countMatches(h.corePath), 0);
}

TEST(CoreChannelMends, QuittingKillsTheSupervisedCoreThatIgnoresSigterm) {
  CoreHarness h;
  const std::string record = h.root / "core.record";
  const auto pid = h.startRunningCore({{"term", "ignore"}});
  ASSERT_TRUE(pid);

  app::AppDelegate delegate(h.services());
  // With its own core set, quitting goes beyond the sweep's polite SIGTERM. A core that ignores
  // the signal is killed here, while a stray one would survive.
  delegate.setOwnCore(h.supervisor);
  delegate.applicationWillTerminate();
  // This follows directly on the termination call, with no wait: the application is about to go,
  // so the core has to be dead when that call returns.
  EXPECT_FALSE(processAlive(*pid));
  EXPECT_EQ(recordValues(record, "signal="), std::vector<std::string>{"TERM"});
  // Nothing launches once the application is quitting.
  EXPECT_TRUE(errorOf(h.callAndWait("start", h.startArguments(h.config("late")))) != nullptr);
  EXPECT_EQ(countMatches(h.corePath), 0);
}

// Ten million bytes are far more than a Linux pipe holds by default, 64 KiB. A core whose writes
// were stuck on a full pipe would never record the flood as finished.
TEST(CoreChannelMends, ChattyCoreKeepsRunningAfterItsStartCheck) {
  CoreHarness h;
  const std::string record = h.root / "core.record";
  ASSERT_TRUE(h.startRunningCore());
  // Told to flood only now, well after its check: nobody reads its standard error any more.
  h.config("core", {{"flood_after_ms", "0"}, {"flood_bytes", "10000000"}});
  // The new settings were written over the configuration of the running core, and the reload makes
  // it read them.
  ASSERT_TRUE(repliedValue(h.callAndWait("reload"), true));
  ASSERT_TRUE(waitForRecordLine(record, "flooded bytes=10000000"));
  // A second reload shows that the core still handles signals after the flood and did not merely
  // live long enough to finish it.
  EXPECT_TRUE(repliedValue(h.callAndWait("reload"), true));
  EXPECT_TRUE(eventually([&] { return recordValues(record, "signal=").size() == 2; }));
  EXPECT_TRUE(h.supervisor->isCoreRunning());
}

TEST(CoreChannelMends, DescendantHoldingTheErrorPipeCannotDelayTheStartReply) {
  CoreHarness h;
  h.installCore();
  const std::string record = h.root / "core.record";
  // The core writes its line and exits while its child keeps the inherited error pipe open for 60
  // seconds. The reply therefore has to be made from what has arrived by the time of the check.
  const std::string config = h.config(
      "core",
      {{"child", "1"}, {"child_sleep_s", "60"}, {"stderr_hex", hex("boom\n")}, {"exit", "1"}});
  // Waiting for the end of file would take the descendant's whole minute.
  EXPECT_TRUE(repliedError(h.start(h.startArguments(config), CoreHarness::AtCheck::Exited),
                           ChannelError{"START_FAILED", "sing-box 启动失败：boom", "boom"}));
  // The descendant outlives the core and nothing else ends it, so the test kills it rather than
  // leave it asleep for a minute.
  for (const std::string& child : recordValues(record, "child pid="))
    kill(std::stoi(child), SIGKILL);
}

// Observers hear a core start once its check passes, and hear it exit with its last lines,
// whether it died or the host ended it; the person hears of a death by a notification, once in
// a minute. A core that fails its check is told by the start's reply alone.
TEST(CoreLife, ExitsOfStartedCoresAreToldWithTheirLastLines) {
  // Before the harness: what it still delivers as it goes reaches them.
  std::vector<int> started;
  std::vector<core::CoreExitInfo> exits;
  std::vector<std::pair<std::string, Value>> calls;
  CoreHarness h;
  h.supervisor->addCoreObserver({[&](int pid, const std::string&) { started.push_back(pid); },
                                 [&](const core::CoreExitInfo& exit) { exits.push_back(exit); }});
  // The sink hears everything the host sends out, so it keeps only the calls on the channel under
  // test. Anything else would upset the count of six at the end.
  h.messenger.addOutgoingSink(
      [&](const std::string& channel, const std::string& method, const Value& arguments) {
        if (channel == core::kCoreInfoChannelName) calls.emplace_back(method, arguments);
      });
  core::forwardCoreEvents(h.messenger, *h.supervisor, h.files, h.host.dispatch);
  app::CoreExitNotice notice(*h.supervisor, h.host.notifications);

  // Dies on its own, with last words on standard error.
  const auto pid = h.startRunningCore({{"stdout_lines", "25"}, {"exit_hex", hex("last words\n")}});
  ASSERT_TRUE(pid);
  // All 25 lines must have been collected before the core is told to end, or the lines kept at its
  // exit would depend on timing.
  ASSERT_TRUE(eventually([&] { return h.supervisor->output().lastSeq() == 25; }));
  // SIGINT only prompts this core to finish: it exits by itself with code 0, so the exit carries a
  // code and no signal. Nobody asked the supervisor for it, which makes it a death and not a
  // requested end.
  ASSERT_EQ(kill(*pid, SIGINT), 0);
  ASSERT_TRUE(runMainUntil([&] { return exits.size() == 1; }, std::chrono::seconds(15)));
  EXPECT_EQ(exits[0].pid, *pid);
  EXPECT_EQ(exits[0].code, 0);
  EXPECT_EQ(exits[0].signal, std::nullopt);
  EXPECT_FALSE(exits[0].requested);
  ASSERT_EQ(exits[0].lastLines.size(), core::kExitLines);
  // The 25 lines of standard output and the one of standard error share a single sequence. The
  // oldest are dropped, so the kept tail opens with "out 7" and closes with the error line.
  EXPECT_EQ(exits[0].lastLines.front(), "out 7");
  EXPECT_EQ(exits[0].lastLines.back(), "last words");
  EXPECT_TRUE(repliedValue(h.callAndWait("isRunning"), false));
  ASSERT_EQ(h.host.notifications.shown.size(), 1u);
  EXPECT_EQ(h.host.notifications.shown[0].summary, "代理核心已退出");
  EXPECT_EQ(h.host.notifications.shown[0].body, "last words");

  // Killed: told as a signal, but the person heard of a death a moment ago.
  std::filesystem::remove(h.root / "core.record");
  // The old record was removed first, so the pid read here is that of the new core and not of the
  // one that has already died.
  const auto killed = h.startRunningCore();
  ASSERT_TRUE(killed);
  ASSERT_EQ(kill(*killed, SIGKILL), 0);
  ASSERT_TRUE(runMainUntil([&] { return exits.size() == 2; }, std::chrono::seconds(15)));
  EXPECT_EQ(exits[1].code, std::nullopt);
  EXPECT_EQ(exits[1].signal, SIGKILL);
  EXPECT_FALSE(exits[1].requested);
  // The lines of the core before are not carried over: a core that wrote nothing has none at its
  // exit.
  EXPECT_TRUE(exits[1].lastLines.empty());
  EXPECT_EQ(h.host.notifications.shown.size(), 1u);

  // Stopped, and replaced by a new start: told to observers as asked for, to nobody else.
  ASSERT_TRUE(h.startRunningCore());
  // Starting over a running core ends the old one first. Its exit counts as requested, just like
  // the one caused by the "stop" that follows.
  ASSERT_TRUE(repliedValue(h.start(h.startArguments(h.config("core"))), true));
  ASSERT_TRUE(repliedValue(h.callAndWait("stop"), Value()));
  ASSERT_TRUE(runMainUntil([&] { return exits.size() == 4; }, std::chrono::seconds(15)));
  EXPECT_TRUE(exits[2].requested);
  EXPECT_TRUE(exits[3].requested);

  // Fails its check: neither started nor exited.
  const std::string failing = h.config("failing", {{"exit", "1"}});
  EXPECT_TRUE(errorOf(h.start(h.startArguments(failing), CoreHarness::AtCheck::Exited)));
  runMainPending();
  // Four cores passed their check: the one that finished, the killed one, the replaced one and its
  // replacement. Each has one exit, and the failed start adds to neither list.
  EXPECT_EQ(started.size(), 4u);
  EXPECT_EQ(exits.size(), 4u);

  // The starts' controllers are read off the main loop; every call comes, in order.
  ASSERT_TRUE(runMainUntil([&] { return calls.size() == 6; }, std::chrono::seconds(15)));
  std::vector<std::string> methods;
  for (const auto& [method, arguments] : calls) methods.push_back(method);
  // Observers heard eight events, but six calls go out: four starts and the two deaths. The two
  // exits that were requested are left out, which is why the last two calls are both starts.
  EXPECT_EQ(methods, (std::vector<std::string>{"coreStarted", "coreExited", "coreStarted",
                                               "coreExited", "coreStarted", "coreStarted"}));
  // This configuration names no controller, and the call says so with an explicit null and not by
  // leaving the key out.
  EXPECT_EQ(calls[0].second,
            Value(ValueMap{{"pid", static_cast<std::int64_t>(*pid)}, {"controller", Value()}}));
  ValueList lastLines;
  for (const std::string& line : exits[0].lastLines) lastLines.emplace_back(line);
  EXPECT_EQ(calls[1].second,
            Value(ValueMap{
                {"code", 0}, {"signal", Value()}, {"lines", lastLines}, {"requested", false}}));
  // The fourth call is about the killed core. Both keys are present, with the signal filled in and
  // the code null, the reverse of the second call.
  EXPECT_EQ(*calls[3].second.find("signal"), Value(static_cast<std::int64_t>(SIGKILL)));
  EXPECT_EQ(*calls[3].second.find("code"), Value());
}

// What the notification says: the last line that says something, kept short without breaking a
// character; with no output at all, how the core ended.
TEST(CoreLife, TheNotificationBodyIsTheLastLineOrHowTheCoreEnded) {
  // The line has 239 single-byte letters and two characters of three bytes each, 245 bytes in all.
  // The body keeps the letters and puts an ellipsis in place of both characters, so no character
  // is cut in the middle of its bytes.
  const std::string longLine = std::string(239, 'a') + "核心";
  struct Case {
    std::vector<std::string> lines;
    std::optional<int> code;
    std::optional<int> signal;
    std::string body;
  };
  // Lines that are empty or hold only spaces are passed over from the end. If none is left, the
  // exit code is given, or else the signal, and with neither the body is empty. A usable line wins
  // over the code, even a code of 0.
  const Case cases[] = {
      {{"first", "FATAL: bind: address in use", "  "},
       1,
       std::nullopt,
       "FATAL: bind: address in use"},
      {{}, 3, std::nullopt, "退出码 3"},
      {{""}, std::nullopt, 9, "被信号 9 终止"},
      {{}, std::nullopt, std::nullopt, ""},
      {{longLine}, 0, std::nullopt, std::string(239, 'a') + "…"},
  };
  for (const Case& c : cases) {
    core::CoreExitInfo exit;
    exit.lastLines = c.lines;
    exit.code = c.code;
    exit.signal = c.signal;
    EXPECT_EQ(app::coreExitNoticeBody(exit), c.body);
  }
}

}  // namespace
}  // namespace pelmar::testing
