// The TUN grant's root helper (pelmar-tun-grant) on real files, as root; the polkit action that
// names it; and the host's choice of whether to use it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

struct Owner {
  uid_t uid;
  gid_t gid;
  unsigned mode;
  bool operator==(const Owner&) const = default;
};

std::optional<Owner> ownerOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  return Owner{info.st_uid, info.st_gid, info.st_mode & 07777u};
}

void writeOwnedFile(const std::string& path, Owner owner) {
  writeFile(path, "core", owner.mode);
  ASSERT_EQ(lchown(path.c_str(), owner.uid, owner.gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), owner.mode), 0) << path;  // chown may clear set-user-ID
}

struct HelperRun {
  int status = -1;
  std::string standardError;
};

// The helper program itself, with exactly these arguments and nothing in its environment but
// PKEXEC_UID when given.
HelperRun runHelper(const std::vector<std::string>& arguments,
                    std::optional<std::string> callerUid) {
  platform::LaunchRequest request;
  request.executablePath = PELMAR_TUN_GRANT;
  request.arguments = arguments;
  request.environment = platform::Environment{};
  if (callerUid) (*request.environment)["PKEXEC_UID"] = *callerUid;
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

constexpr uid_t kUser = 1000;
constexpr gid_t kUserGroup = 1001;
constexpr uid_t kOther = 65534;

// A folder of things a user might name, each left as it was by every refusal.
struct Fixture {
  Fixture() {
    writeOwnedFile(own, {kUser, kUserGroup, 0755});
    writeOwnedFile(others, {kOther, kOther, 0755});
    writeOwnedFile(roots, {0, 0, 0755});
    fs::create_symlink(own, link);
    fs::create_directory(folder);
    EXPECT_EQ(chown(folder.c_str(), kUser, kUserGroup), 0);
    EXPECT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(chown(fifo.c_str(), kUser, kUserGroup), 0);
  }
  std::vector<std::optional<Owner>> state() const {
    std::vector<std::optional<Owner>> out;
    for (const auto& path : {own, others, roots, link, folder, fifo}) out.push_back(ownerOf(path));
    return out;
  }
  TempDir dir;
  const std::string own = dir / "own core";
  const std::string others = dir / "another's core";
  const std::string roots = dir / "root's core";
  const std::string link = dir / "link";
  const std::string folder = dir / "folder";
  const std::string fifo = dir / "fifo";
};

TEST(TunGrant, RefusesAnythingButOneFileOfTheCallersOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "owners can only be set as root";
  Fixture f;
  const auto before = f.state();
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    std::optional<std::string> caller;
    int status;
    std::string message;
  } cases[] = {
      {"no argument", {}, "1000", grant::kBadArguments, "拒绝授权：需要恰好一个参数"},
      {"two arguments", {f.own, f.own}, "1000", grant::kBadArguments, "拒绝授权：需要恰好一个参数"},
      {"an empty path", {""}, "1000", grant::kBadArguments, "拒绝授权：路径为空"},
      {"a relative path",
       {"own core"},
       "1000",
       grant::kBadArguments,
       "拒绝授权：own core 不是绝对路径"},
      {"no caller", {f.own}, std::nullopt, grant::kBadCaller, "拒绝授权：缺少 PKEXEC_UID"},
      {"an empty caller",
       {f.own},
       "",
       grant::kBadCaller,
       "拒绝授权：PKEXEC_UID 不是有效的用户编号"},
      {"a signed caller", {f.own}, "+1000", grant::kBadCaller, "拒绝授权：PKEXEC_UID"},
      {"a negative caller", {f.own}, "-1", grant::kBadCaller, "拒绝授权：PKEXEC_UID"},
      {"a caller with more", {f.own}, "1000 ", grant::kBadCaller, "拒绝授权：PKEXEC_UID"},
      {"the no-uid value", {f.own}, "4294967295", grant::kBadCaller, "拒绝授权：PKEXEC_UID"},
      {"a caller past uid_t", {f.own}, "4294968296", grant::kBadCaller, "拒绝授权：PKEXEC_UID"},
      {"a link", {f.link}, "1000", grant::kRefusedFile, "拒绝授权：" + f.link + " 是符号链接"},
      {"a folder",
       {f.folder},
       "1000",
       grant::kRefusedFile,
       "拒绝授权：" + f.folder + " 不是普通文件"},
      {"a FIFO", {f.fifo}, "1000", grant::kRefusedFile, "拒绝授权：" + f.fifo + " 不是普通文件"},
      {"a missing file", {f.dir / "missing"}, "1000", grant::kRefusedFile, " 不存在"},
      {"under a file", {f.own + "/core"}, "1000", grant::kRefusedFile, " 不存在"},
      {"another user's file",
       {f.others},
       "1000",
       grant::kRefusedFile,
       "拒绝授权：" + f.others + " 不属于用户 1000"},
      {"a root-owned file", {f.roots}, "1000", grant::kRefusedFile, " 不属于用户 1000"},
      {"root asking for a user's file", {f.own}, "0", grant::kRefusedFile, " 不属于用户 0"},
      {"a control character", {f.dir / "new\nline"}, "1000", grant::kRefusedFile, "new\\x0aline"},
  };
  for (const auto& c : cases) {
    const HelperRun run = runHelper(c.arguments, c.caller);
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_NE(run.standardError.find(c.message), std::string::npos)
        << c.what << ": " << run.standardError;
    // One line, for the interface's message.
    EXPECT_TRUE(run.standardError.ends_with("\n")) << c.what;
    EXPECT_EQ(run.standardError.find('\n'), run.standardError.size() - 1) << c.what;
    EXPECT_EQ(f.state(), before) << c.what;
  }
}

TEST(TunGrant, MakesTheFileRootOwnedSetuidKeepingItsGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "owners can only be set as root";
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  const struct {
    const char* what;
    Owner before;
    std::string caller;
    Owner after;
  } cases[] = {
      {"a user's file", {kUser, kUserGroup, 0700}, "1000", {0, kUserGroup, 04755}},
      {"a user's file with other bits", {kUser, kUserGroup, 06777}, "1000", {0, kUserGroup, 04755}},
      {"root's own file", {0, kUserGroup, 0644}, "0", {0, kUserGroup, 04755}},
      // Asked again after a grant: nothing to change, whoever asks.
      {"a granted file", {0, kUserGroup, 04755}, "1000", {0, kUserGroup, 04755}},
  };
  for (const auto& c : cases) {
    const std::string core = dir / "real/core";
    // A link in a folder above leads to the same file: it is the file that counts.
    for (const std::string& path : {core, dir / "linked/core"}) {
      writeOwnedFile(core, c.before);
      const HelperRun run = runHelper({path}, c.caller);
      EXPECT_EQ(run.status, 0) << c.what << ": " << run.standardError;
      EXPECT_EQ(run.standardError, "") << c.what;
      EXPECT_EQ(ownerOf(core), c.after) << c.what << " through " << path;
    }
  }
}

TEST(TunGrant, ChangesOnlyTheFileItOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "owners can only be set as root";
  // Whatever takes the path's place after the file was opened and checked is left alone.
  const struct {
    const char* what;
    bool asLink;  // the swapped-in thing is a link to the victim rather than the victim itself
  } swaps[] = {{"another user's file renamed into place", false},
               {"a link to a root-owned file", true}};
  for (const auto& [what, asLink] : swaps) {
    TempDir dir;
    const std::string path = dir / "core";
    const std::string opened = dir / "opened";  // a second name of the file first at `path`
    const std::string victim = dir / "victim";
    const Owner victimOwner = asLink ? Owner{0, 0, 0755} : Owner{kOther, kOther, 0755};
    writeOwnedFile(path, {kUser, kUserGroup, 0755});
    ASSERT_EQ(link(path.c_str(), opened.c_str()), 0);
    writeOwnedFile(victim, victimOwner);

    bool swapped = false;
    const auto outcome = grant::grantTunRights({path}, "1000", [&] {
      if (asLink) {
        fs::remove(path);
        fs::create_symlink(victim, path);
      } else {
        fs::rename(victim, path);
      }
      swapped = true;
    });
    EXPECT_TRUE(swapped) << what;
    EXPECT_EQ(outcome.exitStatus, grant::kGranted) << what << ": " << outcome.message;
    EXPECT_EQ(ownerOf(opened), (Owner{0, kUserGroup, 04755})) << what;
    EXPECT_EQ(ownerOf(asLink ? victim : path), victimOwner) << what;
  }
}

TEST(TunGrant, PolicyNamesTheInstalledHelperAndIsValid) {
  const std::string policy = readFile(PELMAR_GRANT_POLICY);
  ASSERT_FALSE(policy.empty());
  EXPECT_NE(policy.find(std::string("<annotate key=\"org.freedesktop.policykit.exec.path\">") +
                        PELMAR_TUN_GRANT_INSTALLED + "</annotate>"),
            std::string::npos)
      << policy;
  EXPECT_TRUE(fs::path(PELMAR_TUN_GRANT_INSTALLED).is_absolute());
  // Each grant is asked for: an administrator's answer is never kept for the next one.
  EXPECT_EQ(policy.find("_keep"), std::string::npos);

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

TEST(TunGrant, OnlyAnInstalledHostWithItsActionUsesTheHelper) {
  const std::string usrHelper = "/usr/libexec/pelmar/pelmar-tun-grant";
  const std::string optHelper = "/opt/p/libexec/pelmar/pelmar-tun-grant";
  const std::set<std::string> bothInstalled = {usrHelper, optHelper, app::kGrantPolicyPath};
  const struct {
    const char* what;
    std::string executable;
    std::string elevation;
    std::set<std::string> executables;  // what is there as an executable file
    std::set<std::string> present;      // what is there at all
    std::optional<std::string> helper;
  } cases[] = {
      {"installed in /usr", "/usr/bin/pelmar", "/usr/bin/pkexec", bothInstalled, bothInstalled,
       usrHelper},
      {"installed elsewhere", "/opt/p/bin/pelmar", "/usr/bin/pkexec", bothInstalled, bothInstalled,
       optHelper},
      {"another pkexec", "/usr/bin/pelmar", "/usr/local/bin/pkexec", bothInstalled, bothInstalled,
       usrHelper},
      {"no action installed",
       "/usr/bin/pelmar",
       "/usr/bin/pkexec",
       {usrHelper},
       {usrHelper},
       std::nullopt},
      {"no helper",
       "/usr/bin/pelmar",
       "/usr/bin/pkexec",
       {},
       {app::kGrantPolicyPath},
       std::nullopt},
      {"a helper that cannot run",
       "/usr/bin/pelmar",
       "/usr/bin/pkexec",
       {},
       bothInstalled,
       std::nullopt},
      {"the build tree", "/b/Pelmar.app/Contents/MacOS/pelmar", "/usr/bin/pkexec", bothInstalled,
       bothInstalled, std::nullopt},
      {"a folder not named bin", "/usr/sbin/pelmar", "/usr/bin/pkexec", bothInstalled,
       bothInstalled, std::nullopt},
      {"a relative path", "bin/pelmar", "/usr/bin/pkexec", bothInstalled, bothInstalled,
       std::nullopt},
      // The helper takes its caller from pkexec alone; any other program runs /bin/sh.
      {"--elevation another program", "/usr/bin/pelmar", "/usr/bin/lxqt-sudo", bothInstalled,
       bothInstalled, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chosen = app::installedGrantHelper(
        c.executable, c.elevation,
        [&](const std::string& path) { return c.executables.contains(path); },
        [&](const std::string& path) { return c.present.contains(path); });
    EXPECT_EQ(chosen, c.helper) << c.what;
  }
}

}  // namespace
}  // namespace pelmar::testing
