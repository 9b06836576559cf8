// The TUN grant's root helper (pelmar-tun-grant) on real files with real file capabilities, as
// root; the granted core run as a user; the polkit action that names the helper; and which
// helper the host runs.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/linux_services.h"
#include "grant/tun_grant.h"
#include "os/posix_process.h"
#include "support/test_support.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

// getcap's text for exactly the grant.
constexpr const char* kGrantText = "cap_net_bind_service,cap_net_admin,cap_net_raw=ep";

// What a file is: owner, group, mode, capabilities (getcap's text) and inode.
struct FileState {
  uid_t uid;
  gid_t gid;
  unsigned mode;
  std::string capabilities;
  ino_t inode;
  bool operator==(const FileState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FileState& state) {
  return out << state.uid << ":" << state.gid << " " << std::oct << state.mode << std::dec << " ["
             << state.capabilities << "] inode " << state.inode;
}

std::optional<FileState> stateOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  const bool regular = S_ISREG(info.st_mode);
  return FileState{info.st_uid, info.st_gid, info.st_mode & 07777u,
                   regular ? fileCapabilitiesText(path).value_or("?") : "", info.st_ino};
}

// Every entry of a folder, links not followed, by name.
std::map<std::string, std::optional<FileState>> folderState(const std::string& folder) {
  std::map<std::string, std::optional<FileState>> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out[entry.path().filename()] = stateOf(entry.path());
  }
  return out;
}

// A new file (whatever was at the path goes first).
void writeOwnedFile(const std::string& path, uid_t uid, gid_t gid, unsigned mode,
                    const std::string& content = "core") {
  fs::remove(path);
  writeFile(path, content, mode);
  ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;  // chown may clear set-user-ID
}

struct HelperRun {
  int status = -1;
  std::string standardError;
};

// The helper program itself, with exactly these arguments and this environment.
HelperRun runHelper(const std::vector<std::string>& arguments,
                    const platform::Environment& environment) {
  platform::LaunchRequest request;
  request.executablePath = PELMAR_TUN_GRANT;
  request.arguments = arguments;
  request.environment = environment;
  request.standardInput = platform::InputMode::Empty;
  request.standardError = platform::OutputMode::Pipe;
  platform::os::PosixProcessLauncher launcher;
  auto launched = launcher.launch(request);
  if (!launched) return {};
  HelperRun run;
  run.standardError = (*launched)->standardError()->readToEndOfFile().value_or("");
  (*launched)->waitUntilExit();
  run.status = (*launched)->terminationStatus().value_or(-1);
  return run;
}

HelperRun grantAs(const std::string& path, uid_t caller) {
  return runHelper({path}, {{"PKEXEC_UID", std::to_string(caller)}});
}

constexpr uid_t kUser = 1000;
constexpr gid_t kUserGroup = 1001;
constexpr uid_t kOther = 65534;

TEST(TunGrant, RefusesAnythingButOneFileOfTheCallersOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "owners and capabilities can only be set as root";
  TempDir dir;
  const std::string own = dir / "own core";
  const std::string others = dir / "another's core";
  const std::string roots = dir / "root's core";
  const std::string oldGrant = dir / "a core granted the old way";
  const std::string link = dir / "link";
  const std::string folder = dir / "folder";
  const std::string fifo = dir / "fifo";
  const std::string huge = dir / "huge core";
  writeOwnedFile(own, kUser, kUserGroup, 0755);
  writeOwnedFile(huge, kUser, kUserGroup, 0755);
  // Sparse: one byte past the bound without taking the disk.
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(grant::kMaxCoreSize + 1)), 0);
  writeOwnedFile(others, kOther, kOther, 0755);
  writeOwnedFile(roots, 0, 0, 0755);
  writeOwnedFile(oldGrant, 0, kUserGroup, 04755);
  fs::create_symlink(own, link);
  fs::create_directory(folder);
  ASSERT_EQ(chown(folder.c_str(), kUser, kUserGroup), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(chown(fifo.c_str(), kUser, kUserGroup), 0);
  const auto before = folderState(dir.path());

  using Env = platform::Environment;
  const Env user = {{"PKEXEC_UID", "1000"}};
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    Env environment;
    int status;
    std::string message;
  } cases[] = {
      {"no argument", {}, user, grant::kBadArguments, "拒绝授权：需要恰好一个参数"},
      {"two arguments", {own, own}, user, grant::kBadArguments, "拒绝授权：需要恰好一个参数"},
      {"an empty path", {""}, user, grant::kBadArguments, "拒绝授权：路径为空"},
      {"a relative path", {"own core"}, user, grant::kBadArguments, "own core 不是绝对路径"},
      {"no caller", {own}, {}, grant::kBadCaller, "拒绝授权：缺少 PKEXEC_UID 和 SUDO_UID"},
      {"an empty caller",
       {own},
       {{"PKEXEC_UID", ""}},
       grant::kBadCaller,
       "拒绝授权：PKEXEC_UID 不是有效的用户编号"},
      {"a signed caller", {own}, {{"PKEXEC_UID", "+1000"}}, grant::kBadCaller, "PKEXEC_UID"},
      {"a negative caller", {own}, {{"PKEXEC_UID", "-1"}}, grant::kBadCaller, "PKEXEC_UID"},
      {"a caller with more", {own}, {{"PKEXEC_UID", "1000 "}}, grant::kBadCaller, "PKEXEC_UID"},
      {"the no-uid value", {own}, {{"PKEXEC_UID", "4294967295"}}, grant::kBadCaller, "PKEXEC_UID"},
      {"a caller past uid_t",
       {own},
       {{"PKEXEC_UID", "4294968296"}},
       grant::kBadCaller,
       "PKEXEC_UID"},
      {"a bad sudo caller",
       {own},
       {{"SUDO_UID", "x"}},
       grant::kBadCaller,
       "拒绝授权：SUDO_UID 不是有效的用户编号：x"},
      // Both set: pkexec's counts, as pkexec sets it itself.
      {"pkexec's caller first",
       {own},
       {{"PKEXEC_UID", "65534"}, {"SUDO_UID", "1000"}},
       grant::kRefusedFile,
       " 不属于用户 65534"},
      {"a link", {link}, user, grant::kRefusedFile, "拒绝授权：" + link + " 是符号链接"},
      {"a folder", {folder}, user, grant::kRefusedFile, "拒绝授权：" + folder + " 不是普通文件"},
      {"a folder by a trailing slash", {folder + "/"}, user, grant::kRefusedFile, " 不是普通文件"},
      {"a FIFO", {fifo}, user, grant::kRefusedFile, "拒绝授权：" + fifo + " 不是普通文件"},
      {"a missing file", {dir / "missing"}, user, grant::kRefusedFile, " 不存在"},
      {"under a file", {own + "/core"}, user, grant::kRefusedFile, " 不存在"},
      {"another user's file",
       {others},
       user,
       grant::kRefusedFile,
       "拒绝授权：" + others + " 不属于用户 1000"},
      {"a root-owned file", {roots}, user, grant::kRefusedFile, " 不属于用户 1000"},
      {"a core granted the old way", {oldGrant}, user, grant::kRefusedFile, " 不属于用户 1000"},
      {"root asking for a user's file",
       {own},
       {{"PKEXEC_UID", "0"}},
       grant::kRefusedFile,
       " 不属于用户 0"},
      {"a control character", {dir / "new\nline"}, user, grant::kRefusedFile, "new\\x0aline"},
      {"a file past the size bound",
       {huge},
       user,
       grant::kRefusedFile,
       "拒绝授权：" + huge + " 有 536870913 字节，超过核心程序的上限 512 MiB"},
  };
  for (const auto& c : cases) {
    const HelperRun run = runHelper(c.arguments, c.environment);
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_NE(run.standardError.find(c.message), std::string::npos)
        << c.what << ": " << run.standardError;
    // One line, for the interface's message.
    EXPECT_TRUE(run.standardError.ends_with("\n")) << c.what;
    EXPECT_EQ(run.standardError.find('\n'), run.standardError.size() - 1) << c.what;
    EXPECT_EQ(folderState(dir.path()), before) << c.what;
  }
}

TEST(TunGrant, PutsARootOwnedCopyWithExactlyTheThreeCapabilitiesInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "owners and capabilities can only be set as root";
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  const std::string core = dir / "real/core";
  const std::string sibling = dir / "real/sibling";
  const struct {
    const char* what;
    uid_t owner;
    unsigned mode;
    platform::Environment caller;
  } cases[] = {
      {"a user's file", kUser, 0700, {{"PKEXEC_UID", "1000"}}},
      {"a user's file with every bit", kUser, 06777, {{"PKEXEC_UID", "1000"}}},
      {"asked through sudo", kUser, 0755, {{"SUDO_UID", "1000"}}},
      {"root's own file", 0, 0644, {{"PKEXEC_UID", "0"}}},
  };
  for (const auto& c : cases) {
    // A link in a folder above leads to the same file: it is the file that counts.
    for (const std::string& path : {core, dir / "linked/core"}) {
      SCOPED_TRACE(std::string(c.what) + " through " + path);
      writeOwnedFile(core, c.owner, kUserGroup, c.mode, "the core's bytes");
      writeOwnedFile(sibling, kUser, kUserGroup, 0755);
      const ino_t original = stateOf(core)->inode;
      auto others = folderState(dir / "real");
      others.erase("core");

      const HelperRun run = runHelper({path}, c.caller);
      EXPECT_EQ(run.status, 0) << run.standardError;
      EXPECT_EQ(run.standardError, "");
      const auto granted = stateOf(core);
      ASSERT_TRUE(granted);
      EXPECT_EQ(granted->uid, 0u);
      EXPECT_EQ(granted->gid, kUserGroup);  // the group stays
      EXPECT_EQ(granted->mode, 0750u);      // no set-user-ID bit
      EXPECT_EQ(granted->capabilities, kGrantText);
      EXPECT_NE(granted->inode, original);  // a fresh copy
      EXPECT_EQ(readFile(core), "the core's bytes");
      // Nothing else in the folder changed, and no temporary file stayed.
      auto after = folderState(dir / "real");
      after.erase("core");
      EXPECT_EQ(after, others);

      // Asked again, by anyone: confirmed as it is.
      const auto confirmed = stateOf(core);
      EXPECT_EQ(grantAs(path, kOther).status, 0);
      EXPECT_EQ(stateOf(core), confirmed);
    }
  }
}

// Runs `program` as uid:gid with no supplementary groups; its pid, or -1. When the exec fails
// the child exits with 100 + errno.
pid_t startAs(uid_t uid, gid_t gid, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(99);
    execv(argv[0], argv.data());
    _exit(100 + errno);
  }
  return child;
}

int exitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A stand-in core granted for user 65534, in a folder everyone may enter.
struct GrantedCore {
  GrantedCore() {
    fs::permissions(dir.path(), fs::perms(0755));
    fs::copy_file(standInCorePath(), core);
    EXPECT_EQ(chown(core.c_str(), kOther, kOther), 0);
    const HelperRun run = grantAs(core, kOther);
    EXPECT_EQ(run.status, 0) << run.standardError;
    fs::create_directory(dir / "records");
    fs::permissions(dir / "records", fs::perms(0777));
  }
  // Starts the core as 65534 with a configuration of `keys` (its record included) and waits for
  // it to have started; the record's lines then, and the core stopped.
  std::vector<std::string> runAsTheUser(std::map<std::string, std::string> keys = {}) {
    const std::string record = dir / "records/core.record";
    keys["record"] = record;
    const std::string config = writeCoreConfig(dir / "core.conf", keys);
    fs::permissions(config, fs::perms(0644));
    const pid_t pid = startAs(kOther, kOther, {core, "run", "-c", config});
    EXPECT_TRUE(waitForRecordLine(record, "started"));
    kill(pid, SIGTERM);
    EXPECT_EQ(exitStatus(pid), 0);
    return recordLines(record);
  }
  TempDir dir;
  const std::string core = dir / "core";
};

TEST(TunGrant, GrantedCoreRunsAsItsUserWithTheThreeCapabilitiesOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "granting and switching users need root";
  GrantedCore granted;
  const auto lines = granted.runAsTheUser();
  auto value = [&](const std::string& prefix) -> std::string {
    for (const std::string& line : lines) {
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return "missing";
  };
  // Real, effective, saved and file-system uid: the user's, never root's.
  EXPECT_EQ(value("uid="), "65534 65534 65534 65534");
  // net_bind_service (10), net_admin (12), net_raw (13): 0x3400.
  EXPECT_EQ(value("capeff="), "0000000000003400");

  // Someone outside the core's group cannot run it at all.
  const pid_t stranger = startAs(12345, 12345, {granted.core, "run", "-c", "/dev/null"});
  EXPECT_EQ(exitStatus(stranger), 100 + EACCES);
}

TEST(TunGrant, GrantedCoreCreatesATunDeviceAsItsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "granting and switching users need root";
  // CAP_NET_ADMIN is checked after the device file's own mode, which containers often keep at
  // 0600 for root.
  const pid_t probe = fork();
  if (probe == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0) _exit(2);
    _exit(access("/dev/net/tun", R_OK | W_OK) == 0 ? 0 : 1);
  }
  if (exitStatus(probe) != 0) {
    struct stat info {};
    stat("/dev/net/tun", &info);
    GTEST_SKIP() << "/dev/net/tun (mode " << std::oct << (info.st_mode & 07777)
                 << ") cannot be opened by a user here, whatever its capabilities";
  }
  GrantedCore granted;
  const std::string device = "pelmar" + std::to_string(getpid() % 100000);
  const auto lines = granted.runAsTheUser({{"tun", device}});
  EXPECT_NE(std::find(lines.begin(), lines.end(), "tun=" + device), lines.end())
      << ::testing::PrintToString(lines);
  // The device lived as long as the core that opened it; nothing is left behind.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/sys/class/net/" + device); }));
}

TEST(TunGrant, AMappingMadeBeforeTheGrantCannotChangeTheGrantedFile) {
  if (geteuid() != 0) GTEST_SKIP() << "granting needs root";
  TempDir dir;
  const std::string core = dir / "core";
  writeOwnedFile(core, kUser, kUserGroup, 0755, "original");
  // What the user keeps from before the grant: a writable descriptor and a shared mapping.
  const int fd = open(core.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mapping = mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(mapping, MAP_FAILED);

  const HelperRun run = grantAs(core, kUser);
  ASSERT_EQ(run.status, 0) << run.standardError;
  // A write through the mapping leaves the file's privileges as they are, so it must not reach
  // the granted file at all.
  std::memcpy(mapping, "MAPPED!!", 8);
  ASSERT_EQ(msync(mapping, 8, MS_SYNC), 0);
  munmap(mapping, 8);
  EXPECT_EQ(readFile(core), "original");
  EXPECT_EQ(stateOf(core)->capabilities, kGrantText);
  // Nor does a write through the descriptor.
  ASSERT_EQ(pwrite(fd, "WRITTEN", 7, 0), 7);
  close(fd);
  EXPECT_EQ(readFile(core), "original");
  EXPECT_EQ(stateOf(core)->capabilities, kGrantText);
}

TEST(TunGrant, RefusesAFileOnANosuidFileSystemAndLeavesItTheUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  const std::string mountPoint = dir / "nosuid";
  fs::create_directories(mountPoint);
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  const std::string core = mountPoint + "/core";
  writeOwnedFile(core, kUser, kUserGroup, 0755);
  const auto before = stateOf(core);
  const HelperRun run = grantAs(core, kUser);
  const auto after = stateOf(core);
  umount2(mountPoint.c_str(), MNT_DETACH);
  EXPECT_EQ(run.status, grant::kRefusedFile);
  EXPECT_NE(run.standardError.find("nosuid"), std::string::npos) << run.standardError;
  EXPECT_EQ(after, before);
}

TEST(TunGrant, OnlyTheFileThatWasCheckedIsEverReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "owners can only be set as root";
  // Whatever takes the path's place after the file was opened and checked is left alone, and
  // so is the file that was checked.
  const struct {
    const char* what;
    bool asLink;  // the swapped-in thing is a link to the victim rather than the victim itself
  } swaps[] = {{"another user's file renamed into place", false},
               {"a link to a root-owned file", true}};
  for (const auto& [what, asLink] : swaps) {
    SCOPED_TRACE(what);
    TempDir dir;
    const std::string path = dir / "core";
    const std::string opened = dir / "opened";  // a second name of the file first at `path`
    const std::string victim = dir / "victim";
    const std::string victimName = dir / "victim's other name";
    writeOwnedFile(path, kUser, kUserGroup, 0755);
    ASSERT_EQ(link(path.c_str(), opened.c_str()), 0);
    if (asLink) {
      writeOwnedFile(victim, 0, 0, 0640);
    } else {
      writeOwnedFile(victim, kOther, kOther, 0755);
    }
    ASSERT_EQ(link(victim.c_str(), victimName.c_str()), 0);
    const auto openedBefore = stateOf(opened);
    const auto victimBefore = stateOf(victimName);

    bool swapped = false;
    const auto outcome = grant::grantTunRights({path}, {.pkexecUid = "1000"}, [&] {
      if (asLink) {
        fs::remove(path);
        fs::create_symlink(victim, path);
      } else {
        fs::rename(victim, path);
      }
      swapped = true;
    });
    EXPECT_TRUE(swapped);
    EXPECT_EQ(outcome.exitStatus, grant::kRefusedFile) << outcome.message;
    EXPECT_NE(outcome.message.find("被替换"), std::string::npos) << outcome.message;
    EXPECT_EQ(stateOf(opened), openedBefore);
    EXPECT_EQ(stateOf(victimName), victimBefore);
    // Only the names the test made: no copy stayed behind.
    EXPECT_EQ(folderState(dir.path()).size(), asLink ? 4u : 3u);
  }
}

TEST(TunGrant, ACoreThatGrowsPastTheBoundWhileCopiedIsRefusedAndLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "owners can only be set as root";
  TempDir dir;
  const std::string core = dir / "core";
  writeOwnedFile(core, kUser, kUserGroup, 0755);
  const auto before = folderState(dir.path());
  // The user still holds the file open and makes it grow once it has been checked.
  const auto outcome = grant::grantTunRights({core}, {.pkexecUid = "1000"}, [&] {
    ASSERT_EQ(truncate(core.c_str(), static_cast<off_t>(grant::kMaxCoreSize + 1)), 0);
  });
  EXPECT_EQ(outcome.exitStatus, grant::kRefusedFile) << outcome.message;
  EXPECT_EQ(outcome.message, "拒绝授权：" + core + " 在复制期间超过核心程序的上限 512 MiB");
  // Still the user's file, and no partial copy stayed.
  EXPECT_EQ(folderState(dir.path()), before);
}

TEST(TunGrant, PolicyNamesTheInstalledHelperAndWhatIsGranted) {
  const std::string policy = readFile(PELMAR_GRANT_POLICY);
  ASSERT_FALSE(policy.empty());
  EXPECT_NE(policy.find(std::string("<annotate key=\"org.freedesktop.policykit.exec.path\">") +
                        PELMAR_TUN_GRANT_INSTALLED + "</annotate>"),
            std::string::npos)
      << policy;
  EXPECT_TRUE(fs::path(PELMAR_TUN_GRANT_INSTALLED).is_absolute());
  // Each grant is asked for: an administrator's answer is never kept for the next one.
  EXPECT_EQ(policy.find("_keep"), std::string::npos);
  // The prompt says what the core gets, which is not root.
  EXPECT_NE(policy.find("network administration rights for the proxy core"), std::string::npos);
  EXPECT_NE(policy.find("网络管理权限"), std::string::npos);
  EXPECT_EQ(policy.find("root"), std::string::npos);
  EXPECT_EQ(policy.find("setuid"), std::string::npos);

  const std::string dtd = "/usr/share/polkit-1/policyconfig-1.dtd";
  if (!fs::exists(dtd) || !fs::exists("/usr/bin/xmllint")) {
    GTEST_SKIP() << "validating needs polkit's " << dtd << " and xmllint (libxml2-utils)";
  }
  platform::LaunchRequest request;
  request.executablePath = "/usr/bin/xmllint";
  request.arguments = {"--noout", "--nonet", "--dtdvalid", dtd, PELMAR_GRANT_POLICY};
  request.standardError = platform::OutputMode::Pipe;
  platform::os::PosixProcessLauncher launcher;
  auto launched = launcher.launch(request);
  ASSERT_TRUE(launched);
  const std::string complaints = (*launched)->standardError()->readToEndOfFile().value_or("");
  (*launched)->waitUntilExit();
  EXPECT_EQ((*launched)->terminationStatus(), 0) << complaints;
}

TEST(TunGrant, TheHostRunsTheHelperOfItsOwnInstallation) {
  const std::string usrHelper = "/usr/libexec/pelmar/pelmar-tun-grant";
  const std::string optHelper = "/opt/p/libexec/pelmar/pelmar-tun-grant";
  const std::string buildHelper = "/b/Pelmar.app/Contents/MacOS/pelmar-tun-grant";
  const std::set<std::string> all = {usrHelper, optHelper, buildHelper};
  const struct {
    const char* what;
    std::string executable;
    std::set<std::string> executables;  // what is there as an executable file
    std::optional<std::string> helper;
  } cases[] = {
      {"installed in /usr", "/usr/bin/pelmar", all, usrHelper},
      {"installed elsewhere", "/opt/p/bin/pelmar", all, optHelper},
      {"the build tree", "/b/Pelmar.app/Contents/MacOS/pelmar", all, buildHelper},
      {"no helper anywhere", "/usr/bin/pelmar", {}, std::nullopt},
      {"a relative path", "bin/pelmar", all, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chosen = app::grantHelperFor(
        c.executable, [&](const std::string& path) { return c.executables.contains(path); });
    EXPECT_EQ(chosen, c.helper) << c.what;
  }
}

}  // namespace
}  // namespace pelmar::testing
