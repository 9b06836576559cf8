// The Linux administrator script runner: which sources it accepts, what it starts for them
// (small stand-in programs play pkexec and record what they were given), how exit statuses
// read, and how termination ends a script that waits at its prompt.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os/pkexec_script_runner.h"
#include "os/posix_process.h"
#include "provision/tun_permission.h"
#include "support/test_support.h"

namespace pelmar::testing {
namespace {

using platform::os::GrantHelper;
using platform::os::PkexecScriptRunner;
using namespace std::string_literals;

const GrantHelper kHelper{"/opt/pelmar/libexec/pelmar/pelmar-tun-grant",
                          provision::tunGrantCommandPath};

std::string script(const std::string& command) {
  return "do shell script \"" + command + "\" with administrator privileges";
}

std::string grantScript(const std::string& path) {
  return provision::administratorScriptText(provision::tunGrantCommandText(path));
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

// NUL-separated words, as `printf '%s\0'` writes them.
std::vector<std::string> words(const std::string& bytes) {
  std::vector<std::string> out;
  for (std::size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos;
       start = end + 1) {
    out.push_back(bytes.substr(start, end - start));
  }
  return out;
}

TEST(ScriptRunner, CreateRefusesEveryOtherFormAndEveryOtherCommand) {
  PkexecScriptRunner runner({"/usr/bin/pkexec"}, kHelper);
  const std::string exact = provision::tunGrantCommandText("/a");
  const std::vector<std::string> refused = {
      "",
      script("true"),
      R"(do shell script "true")",
      R"(shell script "true" with administrator privileges)",
      " " + script(exact),
      script(exact) + " ",
      script(exact) + "; true",
      R"(do shell script "x" with administrator privilege)",
      R"(do shell script "x" without administrator privileges)",
      R"(do shell script x with administrator privileges)",
      R"(do shell script "echo a\nb" with administrator privileges)",
      R"(do shell script "echo "hi"" with administrator privileges)",
      R"(do shell script "x with administrator privileges)",
      R"(do shell script "x\" with administrator privileges)",
      R"(do shell script "x\)",
      "do shell script \"a\0b\" with administrator privileges"s,
      grantScript("/a\0b"s),
      // Close to the grant, but not it.
      script("chown root '/a' && chmod 0750 '/b' && setcap "
             "cap_net_admin,cap_net_bind_service,cap_net_raw=ep '/a'"),
      script("chown root '/a' && chmod 0750 '/a' && setcap cap_sys_admin=ep '/a'"),
      script("chown root '/a' && chmod 4755 '/a'"),
      script(exact + "; true"),
      script("true; " + exact),
      script(exact + "\n"),
      script(" " + exact),
      // The same path, quoted otherwise.
      script(R"(chown root 'it'"'"'s' && chmod 0750 'it'"'"'s' && setcap )"
             R"(cap_net_admin,cap_net_bind_service,cap_net_raw=ep 'it'"'"'s')"),
  };
  for (const std::string& source : refused) EXPECT_EQ(runner.create(source), nullptr) << source;
  // Without a helper nothing is accepted, the grant included.
  PkexecScriptRunner withoutHelper({"/usr/bin/pkexec"});
  EXPECT_EQ(withoutHelper.create(grantScript("/a")), nullptr);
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

TEST(ScriptRunner, TheHelperGetsThePathThatAShellWouldReadFromTheCommand) {
  TempDir dir;
  const std::string record = dir / "record";
  // Stand-in chown, chmod and setcap for a real shell, and a stand-in pkexec for the runner;
  // each records its name and arguments as NUL-terminated words, so every byte survives.
  const std::string standIn = "#!/bin/sh\nprintf '%s\\0' \"${0##*/}\" \"$@\" >> '" + record + "'\n";
  for (const char* tool : {"chown", "chmod", "setcap", "pkexec"}) {
    writeFile(dir / ("bin/" + std::string(tool)), standIn, 0755);
  }
  PkexecScriptRunner runner({dir / "bin/pkexec"}, kHelper);
  platform::os::PosixProcessLauncher launcher;

  std::mt19937 random(20240607);
  constexpr int kPaths = 300;
  constexpr int kBatch = 100;
  for (int batch = 0; batch < kPaths / kBatch; ++batch) {
    std::vector<std::string> paths;
    std::string commands;
    for (int i = 0; i < kBatch; ++i) {
      paths.push_back(randomPath(random));
      // `&&` binds tighter than `;`, so each grant stays whole inside the batch.
      commands += (i == 0 ? "" : "; ") + provision::tunGrantCommandText(paths.back());
    }
    std::filesystem::remove(record);
    const auto shell =
        platform::runTool(launcher, "/usr/bin/env",
                          {"PATH=" + (dir / "bin") + ":/usr/bin:/bin", "/bin/sh", "-c", commands});
    ASSERT_TRUE(shell && shell->status == 0);
    const auto byTheShell = words(readFile(record));

    std::filesystem::remove(record);
    for (const std::string& path : paths) {
      ASSERT_EQ(run(runner, grantScript(path)), std::nullopt) << path;
    }
    const auto byTheRunner = words(readFile(record));

    std::vector<std::string> shellExpected;
    std::vector<std::string> runnerExpected;
    for (const std::string& path : paths) {
      shellExpected.insert(shellExpected.end(),
                           {"chown", "root", path, "chmod", "0750", path, "setcap",
                            "cap_net_admin,cap_net_bind_service,cap_net_raw=ep", path});
      runnerExpected.insert(runnerExpected.end(), {"pkexec", kHelper.program, path});
    }
    EXPECT_EQ(byTheShell, shellExpected);
    EXPECT_EQ(byTheRunner, runnerExpected);
  }
}

TEST(ScriptRunner, ExitStatusesBecomeNumbersAndMessages) {
  TempDir dir;
  const struct {
    std::string elevation;  // the stand-in pkexec's body; empty: no prefix, the helper itself
    std::optional<long long> number;  // nothing: success
    std::string message;
  } cases[] = {
      {"exit 126", platform::kScriptUserCancelled, "User canceled."},
      {"echo 'Request dismissed' >&2; exit 126", platform::kScriptUserCancelled,
       "Request dismissed"},
      {"echo ' Not authorized ' >&2; exit 127", 127, "未获得管理员授权：Not authorized"},
      {"exit 127", 127, "未获得管理员授权"},
      {"echo '拒绝授权：/a 不是普通文件' >&2; exit 3", 3, "拒绝授权：/a 不是普通文件"},
      {"echo out; printf ' \\n\\toops\\n\\n' >&2; exit 4", 4, "oops"},
      {"exit 5", 5, "command failed with exit status 5"},
      {"kill -9 $$", 137, "command ended by signal 9 (exit status 137)"},
      {"exit 0", std::nullopt, ""},
      // Nothing may wait on a terminal, and nothing may reach the host's own output.
      {"[ /dev/stdin -ef /dev/null ] && [ /dev/stdout -ef /dev/null ]", std::nullopt, ""},
      // The real helper, as pkexec would start it.
      {R"(PKEXEC_UID=0 exec "$@")", 3, "拒绝授权：" + dir.path() + " 不是普通文件"},
      // The real helper started directly, with no caller to grant for.
      {"", 2, "拒绝授权：缺少 PKEXEC_UID 和 SUDO_UID，须经 pkexec 或 sudo 运行"},
  };
  // The helper started directly sees the test's environment: keep callers out of it.
  ScopedEnv pkexecUid("PKEXEC_UID", std::nullopt);
  ScopedEnv sudoUid("SUDO_UID", std::nullopt);
  int index = 0;
  for (const auto& [elevation, number, message] : cases) {
    std::vector<std::string> prefix;
    if (!elevation.empty()) {
      prefix.push_back(dir / ("pkexec" + std::to_string(index++)));
      writeFile(prefix.back(), "#!/bin/sh\n" + elevation + "\n", 0755);
    }
    PkexecScriptRunner runner(prefix,
                              GrantHelper{PELMAR_TUN_GRANT, provision::tunGrantCommandPath});
    auto failure = run(runner, grantScript(dir.path()));
    ASSERT_EQ(failure.has_value(), number.has_value()) << elevation;
    if (!failure) continue;
    EXPECT_EQ(failure->number, number) << elevation;
    EXPECT_EQ(failure->message, message) << elevation;
  }
}

TEST(ScriptRunner, MissingElevationProgramIsNamed) {
  TempDir dir;
  const std::string missing = dir / "no such/pkexec";
  PkexecScriptRunner runner({missing}, kHelper);
  auto failure = run(runner, grantScript("/a"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->number, platform::os::kScriptElevationUnavailable);
  EXPECT_EQ(failure->message,
            "没有可用的提权程序：couldn't launch " + missing + ": No such file or directory");
}

TEST(ScriptRunner, EndingRunningScriptsEndsTheirPromptsAndStartsNoMore) {
  TempDir dir;
  // A prompt that nobody answers, and that ignores the polite request to end.
  const std::string prompt = dir / "pkexec";
  writeFile(prompt, "#!/bin/sh\ntrap '' TERM\necho $$ > \"$0.pid\"\nwhile :; do sleep 0.05; done\n",
            0755);
  PkexecScriptRunner runner({prompt}, kHelper);
  auto waiting = runner.create(grantScript("/a"));
  ASSERT_NE(waiting, nullptr);
  std::optional<platform::ScriptErrorInfo> outcome;
  std::thread executing([&] { outcome = waiting->execute(); });
  // The shell makes the file before it writes the number: the line is whole once it ends.
  ASSERT_TRUE(eventually([&] {
    const std::string written = readFile(prompt + ".pid");
    return !written.empty() && written.back() == '\n';
  }));
  const int pid = std::stoi(readFile(prompt + ".pid"));

  runner.endRunningScripts();
  EXPECT_FALSE(processAlive(pid));
  executing.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->number, platform::os::kScriptElevationUnavailable);

  // A script asked for afterwards never shows its prompt.
  std::filesystem::remove(prompt + ".pid");
  auto late = runner.create(grantScript("/a"));
  ASSERT_NE(late, nullptr);
  const auto refused = late->execute();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->number, platform::os::kScriptElevationUnavailable);
  EXPECT_FALSE(std::filesystem::exists(prompt + ".pid"));
}

}  // namespace
}  // namespace pelmar::testing
