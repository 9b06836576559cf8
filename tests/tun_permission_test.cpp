// Granting and removing the core's TUN permission: the command and script texts, the real
// script runner through a real shell, the real file modes, and a real nosuid mount.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "os/pkexec_script_runner.h"
#include "platform/engine_view_controller.h"
#include "provision/tun_permission.h"
#include "support/core_harness.h"
#include "support/host_harness.h"
#include "support/reply_matchers.h"

namespace pelmar::testing {
namespace {

using platform::ChannelError;
using platform::Value;
using platform::ValueMap;

TEST(TunPermission, TextsForAPlainPathHoldItUnchanged) {
  const std::string command = provision::suidCommandText("/Users/me/Library/core");
  EXPECT_EQ(command, "chown root '/Users/me/Library/core' && chmod 4755 '/Users/me/Library/core'");
  EXPECT_EQ(provision::administratorScriptText(command),
            "do shell script \"chown root '/Users/me/Library/core' && chmod 4755 "
            "'/Users/me/Library/core'\" with administrator privileges");
  EXPECT_EQ(provision::shellEscapedPath("it's"), "it'\\''s");
}

// The harness's window with a real script runner in place of the fake.
struct GrantHarness : CoreHarness {
  explicit GrantHarness(std::vector<std::string> prefix,
                        std::optional<std::string> grantHelper = std::nullopt)
      : runner(std::move(prefix), grantHelper
                                      ? std::optional<platform::os::GrantHelper>(
                                            {std::move(*grantHelper), provision::suidCommandPath})
                                      : std::nullopt) {
    supervisor = makeSupervisor(runner);
    window = makeWindow(supervisor);
    window->awakeFromNib();
  }
  platform::ReplyValue grant(const std::string& path) {
    return callAndWait("setTunPermission", ValueMap{{"binaryPath", path}});
  }
  platform::ReplyValue query(const std::string& path) {
    return callAndWait("getTunPermission", ValueMap{{"binaryPath", path}});
  }
  platform::os::PkexecScriptRunner runner;
};

TEST(TunPermission, GrantMakesTheFileARootSetuidProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "granting for real needs root";
  GrantHarness h({});
  const std::string core = h.root / "it's a \"core\" $(x)";
  writeFile(core, "core", 0644);
  ASSERT_EQ(chown(core.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(repliedValue(h.grant(core), true));
  EXPECT_EQ(fileMode(core), 04755u);
  EXPECT_EQ(std::filesystem::status(core).permissions(), std::filesystem::perms(04755));
  struct stat info {};
  ASSERT_EQ(stat(core.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 65534u);  // the group stays
  const TunPermissionReply granted{true, true, true, true, true};
  EXPECT_TRUE(repliedValue(h.query(core), granted.value()));

  // Granting again ends in the same state; removing as root resets the mode.
  EXPECT_TRUE(repliedValue(h.grant(core), true));
  EXPECT_TRUE(
      repliedValue(h.callAndWait("clearTunPermission", ValueMap{{"binaryPath", core}}), true));
  EXPECT_EQ(fileMode(core), 0755u);
  EXPECT_TRUE(repliedValue(
      h.query(core),
      TunPermissionReply{.exists = true, .ownedByRoot = true, .fileSystemHonorsSetUserId = true}
          .value()));

  // A directory is no core, whatever the command made of it.
  const std::string directory = h.root / "folder";
  std::filesystem::create_directory(directory);
  EXPECT_TRUE(repliedError(
      h.grant(directory),
      ChannelError{"PERMISSION_FAILED", provision::kNotSetuidRootMessage, std::nullopt}));
  EXPECT_EQ(fileMode(directory), 04755u);
  EXPECT_TRUE(repliedValue(h.query(directory), TunPermissionReply{}.value()));
}

TEST(TunPermission, GrantThroughTheHelperAnswersAsThroughTheShell) {
  if (geteuid() != 0) GTEST_SKIP() << "granting for real needs root";
  TempDir dir;
  const std::string elevation = dir / "pkexec";
  writeFile(elevation, "#!/bin/sh\nPKEXEC_UID=65534 exec \"$@\"\n", 0755);
  GrantHarness h({elevation}, PELMAR_TUN_GRANT);
  const std::string core = h.root / "it's a \"core\" $(x)";
  writeFile(core, "core", 0755);
  ASSERT_EQ(chown(core.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(repliedValue(h.grant(core), true));
  struct stat info {};
  ASSERT_EQ(stat(core.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 04755u);

  EXPECT_TRUE(
      repliedError(h.grant(h.root.path()),
                   ChannelError{"PERMISSION_FAILED", "拒绝授权：" + h.root.path() + " 不是普通文件",
                                std::nullopt}));
}

TEST(TunPermission, FailuresBecomeTheirReplies) {
  GrantHarness failing({});
  const std::string missing = failing.root / "missing/core";
  const auto reply = failing.grant(missing);
  const ChannelError* error = errorOf(reply);
  ASSERT_NE(error, nullptr) << describeReply(reply);
  EXPECT_EQ(error->code, "PERMISSION_FAILED");
  EXPECT_NE(error->message.find("chown"), std::string::npos) << error->message;
  EXPECT_EQ(error->details, std::nullopt);

  // The user dismisses the prompt: the elevation program exits 126.
  TempDir dir;
  const std::string dismissed = dir / "dismissed";
  writeFile(
      dismissed,
      "#!/bin/sh\necho 'Error executing command as another user: Not authorized' >&2\nexit 126\n",
      0755);
  GrantHarness cancelled({dismissed});
  const std::string core = cancelled.root / "core";
  writeFile(core, "core", 0755);
  EXPECT_TRUE(repliedError(cancelled.grant(core),
                           ChannelError{"AUTH_CANCELLED", "用户取消了授权", std::nullopt}));
  EXPECT_EQ(fileMode(core), 0755u);

  // No elevation program at all.
  GrantHarness absent({"/nonexistent/pkexec"});
  const auto none = absent.grant(core);
  ASSERT_NE(errorOf(none), nullptr);
  EXPECT_EQ(errorOf(none)->code, "PERMISSION_FAILED");
  EXPECT_NE(errorOf(none)->message.find("/nonexistent/pkexec"), std::string::npos);
}

TEST(TunPermission, GrantOnANosuidFileSystemFails) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a nosuid file system needs root";
  GrantHarness h({});
  const std::string mountPoint = h.root / "nosuid";
  std::filesystem::create_directories(mountPoint);
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  const std::string core = mountPoint + "/core";
  writeFile(core, "core", 0755);
  const auto reply = h.grant(core);
  // The command itself did its part; the mount is what keeps the core from root rights.
  const auto status = h.query(core);
  umount2(mountPoint.c_str(), MNT_DETACH);
  EXPECT_TRUE(
      repliedError(reply, ChannelError{"PERMISSION_FAILED",
                                       "授权失败：核心所在的文件系统不允许 setuid", std::nullopt}));
  EXPECT_TRUE(repliedValue(
      status, TunPermissionReply{.exists = true, .ownedByRoot = true, .setUserId = true}.value()));
}

// Whether a user can start programs on this machine at all: a root folder that only root may
// enter (as in some chroots made with mktemp) leaves it unable to load even the C library.
bool userCanRunPrograms(uid_t uid, gid_t gid) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(10);
    execl("/usr/bin/true", "true", static_cast<char*>(nullptr));
    _exit(11);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(TunPermission, UserCannotUndoAGrantAndTheCoreStillStarts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create the grant and switch users";
  if (!userCanRunPrograms(65534, 65534)) {
    GTEST_SKIP() << "user 65534 cannot start programs on this machine (mode of /: " << std::oct
                 << static_cast<unsigned>(std::filesystem::status("/").permissions() &
                                          std::filesystem::perms::mask)
                 << ")";
  }
  HostHarness h;
  h.runAsUser(65534, 65534);
  namespace fs = std::filesystem;
  for (const std::string& dir : {h.root / "run", h.dataHome, h.dataHome + "/com.pelmar.e2e"}) {
    fs::create_directories(dir);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  }
  const std::string config = h.installCoreWithConfig("core");
  fs::permissions(config, fs::perms(0644));
  ASSERT_EQ(chown(h.corePath.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(h.corePath.c_str(), 04755), 0);
  h.start();

  const std::string path = nlohmann::json({{"path", h.corePath}}).dump();
  const std::string binary = nlohmann::json({{"binaryPath", h.corePath}}).dump();
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "installBinary", path}),
            std::pair(0, std::string("false\n")));
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "clearTunPermission", binary}),
            std::pair(0, std::string("true\n")));
  EXPECT_EQ(fileMode(h.corePath), 04755u);
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "start", h.startArguments(config).dump()}),
            std::pair(0, std::string("true\n")));
  EXPECT_EQ(fileMode(h.corePath), 04755u);
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "stop"}), std::pair(0, std::string("null\n")));
  EXPECT_TRUE(waitForRecordLine(h.root / "core.record", "signal=TERM"));
}

}  // namespace
}  // namespace pelmar::testing
