// The host reads files through one routine: regular files of bounded size only, never a FIFO
// or a device, whatever a path or a link leads to.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <variant>

#include "os/directory_bundle.h"
#include "support/test_support.h"
#include "system/system.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using system::readRegularFile;

// A folder with one of each kind of thing a path may lead to.
struct Zoo {
  Zoo() {
    writeFile(root / "small", "12345");
    writeFile(root / "empty", "");
    fs::create_directory(root / "directory");
    EXPECT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root / "to zero");
    fs::create_symlink(root / "fifo", root / "to fifo");
    fs::create_symlink(root / "small", root / "to small");
  }
  TempDir root;
};

TEST(ReadRegularFile, RegularFilesWithinTheBoundOnly) {
  Zoo zoo;
  struct Case {
    std::string path;
    std::size_t bound;
    std::variant<std::string, int> expected;  // the bytes, or the error code
  };
  const Case cases[] = {
      {zoo.root / "small", 5, "12345"},  {zoo.root / "to small", 5, "12345"},
      {zoo.root / "empty", 0, ""},       {zoo.root / "small", 4, EFBIG},
      {zoo.root / "missing", 5, ENOENT}, {zoo.root / "directory", 5, EINVAL},
      {zoo.root / "fifo", 5, EINVAL},    {zoo.root / "to fifo", 5, EINVAL},
      {zoo.root / "to zero", 5, EINVAL}, {"/dev/zero", 1 << 20, EINVAL},
      {"/dev/null", 1 << 20, EINVAL},    {zoo.root / std::string("small\0.ignored", 14), 5, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " within " + std::to_string(c.bound));
    const auto read = readRegularFile(c.path, c.bound);
    if (const auto* bytes = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *bytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code, std::get<int>(c.expected)) << read.error().message;
      EXPECT_FALSE(read.error().message.empty());
      EXPECT_EQ(system::isRefusedFile(read.error()), std::get<int>(c.expected) != ENOENT);
    }
  }
}

TEST(ReadRegularFile, BundleMetadataThatIsNoRegularFileGivesNoIdentifier) {
  for (const std::string target : {"fifo", "/dev/zero", "directory", "big"}) {
    SCOPED_TRACE(target);
    Zoo zoo;
    const std::string bundle = zoo.root / "Pelmar.app";
    fs::create_directories(bundle + "/Contents");
    std::string info = zoo.root / target;
    if (target == "/dev/zero") info = target;
    if (target == "big") {
      // Well-formed, but larger than any metadata file.
      info = zoo.root / "big.json";
      writeFile(info, R"({"identifier": "com.example.big", "padding": ")" +
                          std::string(platform::os::DirectoryBundle::kMaxInfoBytes, 'x') + "\"}");
    }
    fs::create_symlink(info, bundle + "/Contents/Info.json");
    const auto loaded = platform::os::DirectoryBundle::load(bundle);
    EXPECT_EQ(loaded.bundleIdentifier(), std::nullopt);
    EXPECT_EQ(loaded.infoDictionary(), platform::Value(platform::ValueMap{}));
  }
}

}  // namespace
}  // namespace pelmar::testing
