// The Linux administrator script runner against real shells. The tests run as root, so an
// empty elevation prefix runs the command directly, and small stand-in programs play pkexec.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "os/pkexec_script_runner.h"
#include "provision/tun_permission.h"
#include "support/test_support.h"

namespace pelmar::testing {
namespace {

using platform::os::PkexecScriptRunner;
using namespace std::string_literals;

// As root, no elevation is needed: the command runs straight under /bin/sh.
const std::vector<std::string> kNoPrefix;

std::string script(const std::string& command) {
  return "do shell script \"" + command + "\" with administrator privileges";
}

// Runs `source`, which must be accepted.
std::optional<platform::ScriptErrorInfo> run(PkexecScriptRunner& runner,
                                             const std::string& source) {
  auto created = runner.create(source);
  if (!created) {
    ADD_FAILURE() << "refused: " << source;
    return platform::ScriptErrorInfo{};
  }
  return created->execute();
}

TEST(ScriptRunner, CreateRefusesEveryOtherForm) {
  PkexecScriptRunner runner(kNoPrefix);
  const std::vector<std::string> refused = {
      "",
      R"(do shell script "true")",
      R"(shell script "true" with administrator privileges)",
      R"( do shell script "true" with administrator privileges)",
      R"(do shell script "true" with administrator privileges )",
      R"(do shell script "true" with administrator privileges; true)",
      R"(do shell script "true" with administrator privilege)",
      R"(do shell script "true" without administrator privileges)",
      R"(do shell script true with administrator privileges)",
      R"(do shell script "echo a\nb" with administrator privileges)",
      R"(do shell script "echo "hi"" with administrator privileges)",
      R"(do shell script "true with administrator privileges)",
      R"(do shell script "true\" with administrator privileges)",
      R"(do shell script "true\)",
      "do shell script \"a\0b\" with administrator privileges"s,
  };
  for (const std::string& source : refused) EXPECT_EQ(runner.create(source), nullptr) << source;
}

TEST(ScriptRunner, CreateAcceptsTheFormAndUndoesItsEscapes) {
  PkexecScriptRunner runner(kNoPrefix);
  // Each command reports its own view of the unescaped text through standard error.
  const struct {
    std::string source;
    std::string message;
  } accepted[] = {
      {script("echo plain >&2; exit 1"), "plain"},
      {script(R"(printf '%s' 'a\\b' >&2; exit 1)"), R"(a\b)"},
      {script(R"(printf '%s' '\"q\"' >&2; exit 1)"), R"("q")"},
      {script(R"(printf '%s' \"\\\\\" >&2; exit 1)"), R"(\)"},
  };
  for (const auto& [source, message] : accepted) {
    auto failure = run(runner, source);
    ASSERT_TRUE(failure) << source;
    EXPECT_EQ(failure->message, message) << source;
  }
  EXPECT_EQ(run(runner, script("")), std::nullopt);
}

std::string randomPath(std::mt19937& random) {
  static const std::vector<std::string> pieces = {
      "'",    "\"", "\\", "$(", ")", "`", ";", " ", "\n", "*",   "&",    "|",
      "节点", "é",  "a",  "b",  "Z", "x", "/", "-", "$",  "\\'", "'\\''"};
  std::uniform_int_distribution<std::size_t> length(1, 12);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string path = "/";
  for (std::size_t n = length(random); n > 0; --n) path += pieces[pick(random)];
  return path;
}

// A stand-in chown and chmod that record each call as NUL-terminated words: the program's
// name, the number of arguments, then the arguments, so that every byte survives.
std::vector<std::vector<std::string>> readCalls(const std::string& recordPath) {
  std::vector<std::string> words;
  const std::string bytes = readFile(recordPath);
  for (std::size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos;
       start = end + 1) {
    words.push_back(bytes.substr(start, end - start));
  }
  std::vector<std::vector<std::string>> calls;
  for (std::size_t i = 0; i + 1 < words.size();) {
    const std::size_t count = std::stoul(words[i + 1]);
    calls.emplace_back(words.begin() + i, words.begin() + std::min(words.size(), i + 2 + count));
    i += 2 + count;
  }
  return calls;
}

TEST(ScriptRunner, EscapedPathsReachChownAndChmodByteForByte) {
  TempDir dir;
  const std::string record = dir / "record";
  const std::string standIn =
      "#!/bin/sh\nprintf '%s\\0' \"${0##*/}\" \"$#\" \"$@\" >> '" + record + "'\n";
  writeFile(dir / "bin/chown", standIn, 0755);
  writeFile(dir / "bin/chmod", standIn, 0755);
  PkexecScriptRunner runner({"/usr/bin/env", "PATH=" + (dir / "bin") + ":/usr/bin:/bin"});

  std::mt19937 random(20240607);
  std::vector<std::vector<std::string>> expected;
  constexpr int kPaths = 3000;
  constexpr int kBatch = 100;
  for (int batch = 0; batch < kPaths / kBatch; ++batch) {
    // `&&` binds tighter than `;`, so each chown-chmod pair stays whole inside the batch.
    std::string commands;
    for (int i = 0; i < kBatch; ++i) {
      const std::string path = randomPath(random);
      commands += (i == 0 ? "" : "; ") + provision::suidCommandText(path);
      expected.push_back({"chown", "2", "root", path});
      expected.push_back({"chmod", "2", "4755", path});
    }
    auto failure = run(runner, provision::administratorScriptText(commands));
    ASSERT_FALSE(failure) << failure->message.value_or("");
  }

  const auto calls = readCalls(record);
  ASSERT_EQ(calls.size(), expected.size());
  std::size_t differences = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == expected[i]) continue;
    if (differences++ == 0) {
      ADD_FAILURE() << "call " << i << ": " << ::testing::PrintToString(calls[i]) << ", expected "
                    << ::testing::PrintToString(expected[i]);
    }
  }
  EXPECT_EQ(differences, 0u);
}

TEST(ScriptRunner, ExitStatusesBecomeNumbersAndMessages) {
  TempDir dir;
  const struct {
    std::string elevation;  // the stand-in pkexec's body; empty: no prefix at all
    std::string command;
    std::optional<long long> number;  // nothing: success
    std::string message;
  } cases[] = {
      {"exit 126", "true", platform::kScriptUserCancelled, "User canceled."},
      {"echo 'Request dismissed' >&2; exit 126", "true", platform::kScriptUserCancelled,
       "Request dismissed"},
      {"echo ' Not authorized ' >&2; exit 127", "true", 127, "未获得管理员授权：Not authorized"},
      {"exit 127", "true", 127, "未获得管理员授权"},
      {R"(exec "$@")", "echo oops >&2; exit 3", 3, "oops"},
      {R"(exec "$@")", "true", std::nullopt, ""},
      {"", "true", std::nullopt, ""},
      {"", "echo out; printf ' \\n\\toops\\n\\n' >&2; exit 3", 3, "oops"},
      {"", "exit 5", 5, "command failed with exit status 5"},
      {"", "exit 126", 126, "command failed with exit status 126"},
      {"", "exit 127", 127, "command failed with exit status 127"},
      {"", "kill -9 $$", 137, "command ended by signal 9 (exit status 137)"},
      // Nothing may wait on a terminal, and nothing may reach the host's own output.
      {"", "[ /dev/stdin -ef /dev/null ] && [ /dev/stdout -ef /dev/null ]", std::nullopt, ""},
  };
  int index = 0;
  for (const auto& [elevation, command, number, message] : cases) {
    std::vector<std::string> prefix;
    if (!elevation.empty()) {
      prefix.push_back(dir / ("pkexec" + std::to_string(index++)));
      writeFile(prefix.back(), "#!/bin/sh\n" + elevation + "\n", 0755);
    }
    PkexecScriptRunner runner(prefix);
    auto failure = run(runner, provision::administratorScriptText(command));
    ASSERT_EQ(failure.has_value(), number.has_value()) << elevation << " | " << command;
    if (!failure) continue;
    EXPECT_EQ(failure->number, number) << elevation << " | " << command;
    EXPECT_EQ(failure->message, message) << elevation << " | " << command;
  }
}

// The arguments a stand-in elevation program was started with, kept NUL-separated in `record`.
std::vector<std::string> recordedArguments(const std::string& record) {
  std::vector<std::string> arguments;
  const std::string bytes = readFile(record);
  for (std::size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos;
       start = end + 1) {
    arguments.push_back(bytes.substr(start, end - start));
  }
  return arguments;
}

TEST(ScriptRunner, OnlyTheExactGrantCommandRunsTheGrantHelper) {
  TempDir dir;
  const std::string record = dir / "arguments";
  const std::string elevation = dir / "pkexec";
  writeFile(elevation, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record + "'\n", 0755);
  const std::string helper = "/opt/pelmar/libexec/pelmar/pelmar-tun-grant";
  auto argumentsFor = [&](PkexecScriptRunner& runner, const std::string& command) {
    std::filesystem::remove(record);
    auto failure = run(runner, provision::administratorScriptText(command));
    EXPECT_FALSE(failure) << failure->message.value_or("");
    return recordedArguments(record);
  };
  auto shell = [](const std::string& command) {
    return std::vector<std::string>{"/bin/sh", "-c", command};
  };

  PkexecScriptRunner runner({elevation},
                            platform::os::GrantHelper{helper, provision::suidCommandPath});
  for (const std::string path :
       {"/home/me/core", "/home/me/it's a \"core\" \\ $HOME `x`", "/'", "/''x'\\''", ""}) {
    EXPECT_EQ(argumentsFor(runner, provision::suidCommandText(path)),
              (std::vector<std::string>{helper, path}))
        << path;
  }
  const std::string exact = provision::suidCommandText("/a");
  for (const std::string& nearMiss : {
           "chown root '/a' && chmod 4755 '/b'"s,
           "chown root '/a' && chmod 4777 '/a'"s,
           "chown root '/a'  && chmod 4755 '/a'"s,
           "chown root '/a'' && chmod 4755 '/a''"s,
           // The same path, quoted otherwise in one place or both.
           R"(chown root 'it'\''s' && chmod 4755 'it'"'"'s')"s,
           R"(chown root 'it'"'"'s' && chmod 4755 'it'"'"'s')"s,
           exact + "; true",
           exact + "\n",
           "true; " + exact,
           " " + exact,
           "chown root '/a' && chmod 4755 '/a"s,
       }) {
    EXPECT_EQ(argumentsFor(runner, nearMiss), shell(nearMiss)) << nearMiss;
  }
  PkexecScriptRunner withoutHelper({elevation});
  EXPECT_EQ(argumentsFor(withoutHelper, exact), shell(exact));
}

TEST(ScriptRunner, TheGrantHelpersStatusesReadAsBefore) {
  TempDir dir;
  const struct {
    std::string elevation;  // the stand-in pkexec's body
    long long number;
    std::string message;
  } cases[] = {
      {"echo '拒绝授权：/a 不是普通文件' >&2; exit 1", 1, "拒绝授权：/a 不是普通文件"},
      {"exit 126", platform::kScriptUserCancelled, "User canceled."},
      {"exit 127", platform::os::kScriptNotAuthorized, "未获得管理员授权"},
      // The real helper, as pkexec would start it.
      {R"(PKEXEC_UID=0 exec "$@")", 3, "拒绝授权：" + dir.path() + " 不是普通文件"},
  };
  int index = 0;
  for (const auto& [elevation, number, message] : cases) {
    const std::string program = dir / ("pkexec" + std::to_string(index++));
    writeFile(program, "#!/bin/sh\n" + elevation + "\n", 0755);
    PkexecScriptRunner runner(
        {program}, platform::os::GrantHelper{PELMAR_TUN_GRANT, provision::suidCommandPath});
    auto failure =
        run(runner, provision::administratorScriptText(provision::suidCommandText(dir.path())));
    ASSERT_TRUE(failure) << elevation;
    EXPECT_EQ(failure->number, number) << elevation;
    EXPECT_EQ(failure->message, message) << elevation;
  }
}

TEST(ScriptRunner, MissingElevationProgramIsNamed) {
  TempDir dir;
  const std::string missing = dir / "no such/pkexec";
  PkexecScriptRunner runner({missing});
  auto failure = run(runner, script("true"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->number, platform::os::kScriptElevationUnavailable);
  EXPECT_EQ(failure->message,
            "没有可用的提权程序：couldn't launch " + missing + ": No such file or directory");
}

}  // namespace
}  // namespace pelmar::testing
