// The file operations that plugins reach through the FileManager: reading only what
// readRegularFile would read, replacing a file without ever leaving half of it, making a private
// directory, and setting a file aside without replacing anything.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "os/posix_file_manager.h"
#include "support/test_support.h"
#include "system/system.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using platform::os::PosixFileManager;

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileManagerRead, RefusesWhatReadRegularFileRefuses) {
  TempDir root;
  writeFile(root / "small", "12345");
  fs::create_directory(root / "directory");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root / "to zero");
  struct Case {
    std::string path;
    std::variant<std::string, int> expected;  // the bytes, or the error code
  };
  const Case cases[] = {
      {root / "small", "12345"},
      {root / "missing", ENOENT},
      {root / "directory", EINVAL},
      {root / "fifo", EINVAL},
      {root / "to zero", EINVAL},
      {"/dev/null", EINVAL},
      {root / std::string("small\0.ignored", 14), EINVAL},
      {root / "big", EFBIG},
  };
  writeFile(root / "big", "123456");
  PosixFileManager files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto read = files.contentsOfRegularFile(c.path, 5);
    const auto direct = system::readRegularFile(c.path, 5);
    ASSERT_EQ(read.has_value(), direct.has_value());
    if (const auto* bytes = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *bytes);
    } else {
      EXPECT_EQ(read.error().code, std::get<int>(c.expected)) << read.error().message;
      EXPECT_EQ(read.error(), direct.error());
      EXPECT_EQ(platform::isRefusedFile(read.error()), std::get<int>(c.expected) != ENOENT);
    }
  }
}

// A failure at any step leaves what was there as it was, and no temporary file behind.
TEST(FileManagerReplace, KeepsWhatWasThereWhenAStepFails) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> setUp;  // makes what the replace will meet
    bool limitSize;
    int expected;
  };
  // A file size limit below the new contents makes a write fail halfway.
  struct rlimit unlimited {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  const auto sizeLimit = [&](rlim_t bytes) {
    struct rlimit limit = unlimited;
    limit.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  };
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  const Case cases[] = {
      {"a write fails", [](const std::string& path) { writeFile(path, "old", 0600); }, true, EFBIG},
      {"the rename fails",
       [](const std::string& path) { fs::create_directories(path + "/inside"); }, false, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string path = root / "file";
    c.setUp(path);
    const auto before = namesIn(root.path());
    if (c.limitSize) sizeLimit(4096);
    const auto replaced =
        PosixFileManager().replaceFileAtomically(path, std::string(1 << 20, 'n'), 0600);
    sizeLimit(unlimited.rlim_cur);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().code, c.expected) << replaced.error().message;
    EXPECT_EQ(namesIn(root.path()), before);
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(readFile(path), "old");
    } else {
      EXPECT_TRUE(fs::exists(path + "/inside"));
    }
  }
  std::signal(SIGXFSZ, previousHandler);
}

// The new file has the mode asked for whatever the umask, and replaces a link by its name.
TEST(FileManagerReplace, GivesTheModeAndReplacesALinkByName) {
  const mode_t previousMask = ::umask(077);
  for (const unsigned mode : {0600u, 0644u}) {
    SCOPED_TRACE(mode);
    TempDir root;
    TempDir outside;
    writeFile(outside / "target", "elsewhere", 0600);
    const std::string path = root / "file";
    fs::create_symlink(outside / "target", path);
    ASSERT_TRUE(PosixFileManager().replaceFileAtomically(path, "new", mode));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(fileMode(path), mode);
    EXPECT_EQ(readFile(outside / "target"), "elsewhere");
    EXPECT_EQ(namesIn(root.path()), std::vector<std::string>{"file"});
  }
  ::umask(previousMask);
}

TEST(FileManagerMoveAside, NeverReplacesWhatIsThere) {
  TempDir root;
  PosixFileManager files;
  const std::string path = root / "file";
  writeFile(path, "damaged");
  writeFile(path + ".kept", "first");
  writeFile(path + ".kept-2", "second");

  const auto kept = files.moveItemAside(path, ".kept");
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, path + ".kept-3");
  EXPECT_EQ(readFile(*kept), "damaged");
  EXPECT_EQ(readFile(path + ".kept"), "first");
  EXPECT_EQ(readFile(path + ".kept-2"), "second");
  EXPECT_FALSE(fs::exists(path));

  const auto nothing = files.moveItemAside(path, ".kept");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code, ENOENT);
}

}  // namespace
}  // namespace pelmar::testing
