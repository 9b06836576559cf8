// Granting and removing the core's TUN rights through the core channel: the command and script
// texts, the real script runner with a stand-in pkexec and the real helper, real files with real
// capabilities, a real nosuid mount, and the whole host run as a user.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "os/pkexec_script_runner.h"
#include "platform/engine_view_controller.h"
#include "provision/tun_permission.h"
#include "support/core_harness.h"
#include "support/host_harness.h"
#include "support/reply_matchers.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using platform::ChannelError;
using platform::Value;
using platform::ValueMap;

// getcap's text for exactly the grant.
constexpr const char* kGrantText = "cap_net_bind_service,cap_net_admin,cap_net_raw=ep";

TEST(TunPermission, TextsForAPlainPathHoldItUnchanged) {
  const std::string command = provision::tunGrantCommandText("/Users/me/Library/core");
  EXPECT_EQ(command,
            "chown root '/Users/me/Library/core' && chmod 0750 '/Users/me/Library/core' && setcap "
            "cap_net_admin,cap_net_bind_service,cap_net_raw=ep '/Users/me/Library/core'");
  EXPECT_EQ(provision::administratorScriptText(command),
            "do shell script \"" + command + "\" with administrator privileges");
  EXPECT_EQ(provision::shellEscapedPath("it's"), "it'\\''s");
}

// A stand-in pkexec at `path`: it becomes the real helper for user `uid`, as pkexec does once
// an administrator has said yes.
std::string writeElevation(const std::string& path, uid_t uid) {
  writeFile(path, "#!/bin/sh\nPKEXEC_UID=" + std::to_string(uid) + " exec \"$@\"\n", 0755);
  return path;
}

// The harness's window with a real script runner, the real helper and the given elevation
// program in place of the fake.
struct GrantHarness : CoreHarness {
  explicit GrantHarness(std::vector<std::string> prefix)
      : runner(std::move(prefix),
               platform::os::GrantHelper{PELMAR_TUN_GRANT, provision::tunGrantCommandPath}) {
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

TEST(TunPermission, GrantGivesTheCoreItsCapabilitiesAndTheQueryAgrees) {
  if (geteuid() != 0) GTEST_SKIP() << "granting for real needs root";
  TempDir dir;
  GrantHarness h({writeElevation(dir / "pkexec", 65534)});
  const std::string core = h.root / "it's a \"core\" $(x)";
  writeFile(core, "core", 0755);
  ASSERT_EQ(chown(core.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(
      repliedValue(h.query(core),
                   TunPermissionReply{.exists = true, .fileSystemHonorsPrivileges = true}.value()));
  EXPECT_TRUE(repliedValue(h.grant(core), true));
  struct stat info {};
  ASSERT_EQ(stat(core.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 65534u);  // the group stays
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_EQ(fileCapabilitiesText(core), kGrantText);
  const TunPermissionReply granted{true, true, kGrantedCapabilityNames, false, true, true};
  EXPECT_TRUE(repliedValue(h.query(core), granted.value()));

  // Granting again confirms the grant; removing as root resets the mode, which ends it.
  EXPECT_TRUE(repliedValue(h.grant(core), true));
  EXPECT_TRUE(
      repliedValue(h.callAndWait("clearTunPermission", ValueMap{{"binaryPath", core}}), true));
  EXPECT_EQ(fileMode(core), 0755u);
  EXPECT_TRUE(repliedValue(
      h.query(core),
      TunPermissionReply{true, true, kGrantedCapabilityNames, false, true, false}.value()));

  // A core granted the old way is not granted, and the helper leaves it alone.
  const std::string old = h.root / "old core";
  writeFile(old, "core", 0755);
  ASSERT_EQ(chown(old.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(old.c_str(), 04755), 0);
  const TunPermissionReply oldGrant{
      .exists = true, .ownedByRoot = true, .setUserId = true, .fileSystemHonorsPrivileges = true};
  EXPECT_TRUE(repliedValue(h.query(old), oldGrant.value()));
  EXPECT_TRUE(repliedError(
      h.grant(old),
      ChannelError{"PERMISSION_FAILED", "拒绝授权：" + old + " 不属于用户 65534", std::nullopt}));
  EXPECT_TRUE(repliedValue(h.query(old), oldGrant.value()));

  // A directory is no core.
  const std::string directory = h.root / "folder";
  fs::create_directory(directory);
  EXPECT_TRUE(repliedError(
      h.grant(directory),
      ChannelError{"PERMISSION_FAILED", "拒绝授权：" + directory + " 不是普通文件", std::nullopt}));
  EXPECT_TRUE(repliedValue(h.query(directory), TunPermissionReply{}.value()));
}

TEST(TunPermission, FailuresBecomeTheirReplies) {
  TempDir dir;
  GrantHarness failing({writeElevation(dir / "pkexec", 65534)});
  const std::string missing = failing.root / "missing/core";
  EXPECT_TRUE(repliedError(
      failing.grant(missing),
      ChannelError{"PERMISSION_FAILED", "拒绝授权：" + missing + " 不存在", std::nullopt}));

  // The user dismisses the prompt: the elevation program exits 126.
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

TEST(TunPermission, ACoreOnANosuidFileSystemIsRefusedAndStaysTheUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a nosuid file system needs root";
  TempDir dir;
  GrantHarness h({writeElevation(dir / "pkexec", 65534)});
  const std::string mountPoint = h.root / "nosuid";
  fs::create_directories(mountPoint);
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  const std::string core = mountPoint + "/core";
  writeFile(core, "core", 0755);
  const bool owned = chown(core.c_str(), 65534, 65534) == 0;
  const auto reply = h.grant(core);
  const auto status = h.query(core);
  struct stat info {};
  const bool present = stat(core.c_str(), &info) == 0;
  umount2(mountPoint.c_str(), MNT_DETACH);
  ASSERT_TRUE(owned && present);
  const ChannelError* error = errorOf(reply);
  ASSERT_NE(error, nullptr) << describeReply(reply);
  EXPECT_EQ(error->code, "PERMISSION_FAILED");
  EXPECT_NE(error->message.find("nosuid"), std::string::npos) << error->message;
  // The user keeps their core as it was.
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_TRUE(repliedValue(status, TunPermissionReply{.exists = true}.value()));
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

std::string modeOfRoot() {
  std::ostringstream out;
  out << std::oct << static_cast<unsigned>(fs::status("/").permissions() & fs::perms::mask);
  return out.str();
}

TEST(TunPermission, ALinkAtTheCorePathIsRefusedByTheHost) {
  if (geteuid() != 0) GTEST_SKIP() << "root-owned files need root";
  // The host as built, with the helper it finds beside itself, and a pkexec that says yes.
  HostHarness h;
  h.elevation = writeElevation(h.root / "pkexec", 65534);
  h.start();
  const std::string system = h.root / "a system file";
  writeFile(system, "secret", 0640);
  fs::create_directories(fs::path(h.corePath).parent_path());
  fs::create_symlink(system, h.corePath);
  const std::string binary = nlohmann::json({{"binaryPath", h.corePath}}).dump();
  const auto [status, reply] = h.pelmarctl({"call", "pelmar/singbox", "setTunPermission", binary});
  EXPECT_EQ(status, 1) << reply;
  EXPECT_NE(reply.find("是符号链接"), std::string::npos) << reply;
  EXPECT_EQ(fileMode(system), 0640u);
  EXPECT_EQ(fileCapabilitiesText(system), "");
  EXPECT_EQ(readFile(system), "secret");
}

TEST(TunPermission, UserCannotUndoAGrantAndTheCoreRunsWithItsCapabilities) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create the grant and switch users";
  if (!userCanRunPrograms(65534, 65534)) {
    GTEST_SKIP() << "user 65534 cannot start programs on this machine (mode of /: " << modeOfRoot()
                 << ")";
  }
  HostHarness h;
  h.runAsUser(65534, 65534);
  for (const std::string& dir : {h.root / "run", h.dataHome, h.dataHome + "/com.pelmar.e2e"}) {
    fs::create_directories(dir);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  }
  const std::string config = h.installCoreWithConfig("core");
  fs::permissions(config, fs::perms(0644));
  const std::string record = h.root / "core.record";  // the core writes it as the user
  writeFile(record, "", 0644);
  ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(h.corePath.c_str(), 65534, 65534), 0);
  // What an administrator's yes does: the helper, for the user.
  platform::os::PosixProcessLauncher launcher;
  const auto granted = platform::runTool(launcher, "/usr/bin/env",
                                         {"PKEXEC_UID=65534", PELMAR_TUN_GRANT, h.corePath});
  ASSERT_TRUE(granted && granted->status == 0);
  h.start();

  const std::string path = nlohmann::json({{"path", h.corePath}}).dump();
  const std::string binary = nlohmann::json({{"binaryPath", h.corePath}}).dump();
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "installBinary", path}),
            std::pair(0, std::string("false\n")));
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "clearTunPermission", binary}),
            std::pair(0, std::string("true\n")));
  EXPECT_EQ(fileMode(h.corePath), 0750u);
  EXPECT_EQ(fileCapabilitiesText(h.corePath), kGrantText);
  const auto [queried, answer] =
      h.pelmarctl({"call", "pelmar/singbox", "getTunPermission", binary});
  EXPECT_EQ(queried, 0);
  EXPECT_EQ(nlohmann::json::parse(answer, nullptr, false).value("granted", false), true) << answer;

  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "start", h.startArguments(config).dump()}),
            std::pair(0, std::string("true\n")));
  // The core runs as the user, with the three capabilities and nothing more.
  EXPECT_EQ(recordValues(record, "uid="), std::vector<std::string>{"65534 65534 65534 65534"});
  EXPECT_EQ(recordValues(record, "capeff="), std::vector<std::string>{"0000000000003400"});
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "stop"}), std::pair(0, std::string("null\n")));
  EXPECT_TRUE(waitForRecordLine(record, "signal=TERM"));
}

}  // namespace
}  // namespace pelmar::testing
