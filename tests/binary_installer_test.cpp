/*
 * Runs BinaryInstaller against real files in temporary folders, with a launcher that records tool
 * commands instead of running them. The candidate paths come from the working directory, the
 * bundle's resource folder and the last component of the target, so the tests set the working
 * directory before asking for them. ensureBinaryExists walks those candidates in order, copies one
 * to the target and prepares it. prepareExecutable, which sets the mode and then strips
 * attributes, is also tested alone, the second time with a real process launcher.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/fake_process.h"
#include "os/directory_bundle.h"
#include "os/posix_file_manager.h"
#include "os/posix_process.h"
#include "provision/binary_installer.h"
#include "support/test_support.h"

namespace pelmar::testing {
namespace {

using platform::os::DirectoryBundle;
using platform::os::PosixFileManager;
using provision::BinaryInstaller;

TEST(BinaryInstaller, CandidatesArePlainConcatenations) {
  struct Case {
    std::string cwd;
    std::optional<std::string> resources;
    std::string target;
    std::vector<std::string> candidates;
  };
  // Without a resource folder only the two candidates under the working directory remain. A
  // working directory of "/" gives "//assets/...", since the separator is added without
  // normalising. The trailing slash of "/data/sing-box/" is dropped before the name is taken,
  // giving "sing-box".
  const Case cases[] = {
      {"/",
       std::nullopt,
       "/x/core",
       {"//assets/singbox/core", "//build/macos/Build/Products/Debug/core"}},
      {"/tmp",
       "/App/Contents/Resources",
       "/data/sing-box/",
       {"/tmp/assets/singbox/sing-box", "/tmp/build/macos/Build/Products/Debug/sing-box",
        "/App/Contents/Resources/flutter_assets/assets/singbox/sing-box",
        "/App/Contents/Resources/assets/singbox/sing-box"}},
  };
  PosixFileManager files;
  RecordingProcessLauncher tools;
  for (const Case& c : cases) {
    ScopedCwd cwd(c.cwd);
    DirectoryBundle bundle("/App", c.resources, std::nullopt);
    EXPECT_EQ(BinaryInstaller(files, bundle, tools).binaryCandidatePaths(c.target), c.candidates);
  }
}

TEST(BinaryInstaller, PathComponents) {
  // Trailing and doubled slashes count as one separator, so "/a/b//" splits into "b" and "/a". A
  // bare name has the parent ".", and "/" is both its own name and its own parent.
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"/a/b/core", {"core", "/a/b"}}, {"/core", {"core", "/"}}, {"core", {"core", "."}},
      {"/a/b//", {"b", "/a"}},         {"/a//b", {"b", "/a"}},   {"/", {"/", "/"}},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(provision::lastPathComponent(path), expected.first) << path;
    EXPECT_EQ(provision::deletingLastPathComponent(path), expected.second) << path;
  }
}

TEST(BinaryInstaller, CopiesTheFirstCandidateThatCanBeCopied) {
  TempDir root;
  ScopedCwd cwd(root.path());
  PosixFileManager files;
  RecordingProcessLauncher tools;
  DirectoryBundle bundle(root / "App", root / "App/Resources", std::nullopt);
  BinaryInstaller installer(files, bundle, tools);

  // Candidate 1 exists but cannot be copied (a socket); candidate 2 holds the core; candidate 4
  // holds another file that must never be looked at.
  std::filesystem::create_directories(root / "assets/singbox");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = root / "assets/singbox/core";
  // The strict comparison leaves room for the terminating null, which copy() does not write; it
  // comes from the zero-initialised address.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The source is 0600, so the 0755 expected on the target cannot have been carried over from it.
  writeFile(root / "build/macos/Build/Products/Debug/core", "candidate two", 0600);
  writeFile(root / "App/Resources/assets/singbox/core", "candidate four", 0600);

  // The folders data/deep/tree do not exist yet, so the installer has to create them before it
  // copies.
  const std::string target = root / "data/deep/tree/core";
  installer.ensureBinaryExists(target);
  close(sock);
  EXPECT_EQ(readFile(target), "candidate two");
  EXPECT_EQ(fileMode(target), 0755u);
  // Prepared once: mode, then the quarantine attributes through the tool.
  EXPECT_EQ(tools.commandLines(),
            (std::vector<std::string>{"/usr/bin/xattr -d com.apple.quarantine " + target,
                                      "/usr/bin/xattr -d com.apple.provenance " + target}));

  // Something at the target is never replaced nor prepared here.
  tools.launched.clear();
  // Both the text and the mode differ from what an install would leave, so either a copy or a mode
  // change would show.
  writeFile(target, "already here", 0600);
  installer.ensureBinaryExists(target);
  EXPECT_EQ(readFile(target), "already here");
  EXPECT_EQ(fileMode(target), 0600u);
  EXPECT_TRUE(tools.launched.empty());
}

TEST(BinaryInstaller, PrepareExecutableFailsOnlyWhenTheModeCannotBeSet) {
  TempDir root;
  PosixFileManager files;
  RecordingProcessLauncher tools;
  DirectoryBundle bundle(root.path(), std::nullopt, std::nullopt);
  BinaryInstaller installer(files, bundle, tools);

  // Setting the mode comes first, so a missing file ends the call with ENOENT before any tool is
  // launched.
  const auto missing = installer.prepareExecutable(root / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_TRUE(tools.launched.empty());

  // No attribute to remove, and no xattr tool on this machine: both failures are dropped.
  const std::string file = root / "core with 'quotes' and spaces";
  // The mode is replaced, not added to: 04711 combined with 0755 would be 04755, while exactly
  // 0755 is expected.
  writeFile(file, "core", 04711);
  platform::os::PosixProcessLauncher real;
  EXPECT_TRUE(BinaryInstaller(files, bundle, real).prepareExecutable(file));
  EXPECT_EQ(fileMode(file), 0755u);
}

}  // namespace
}  // namespace pelmar::testing
