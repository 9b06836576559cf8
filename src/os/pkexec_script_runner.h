#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/script.h"

namespace pelmar::platform::os {

// The grant's root helper (pelmar-tun-grant) and how to recognise the one command it carries
// out: `pathOf` gives the path P when a command is exactly the TUN grant's command for P.
struct GrantHelper {
  std::string program;
  std::function<std::optional<std::string>(std::string_view command)> pathOf;
};

// The elevation programs that run now, shared by a runner and its scripts.
class RunningScripts;

// The one script form the host uses, run with root rights through an elevation program:
//   do shell script "<literal>" with administrator privileges
// The literal knows two escapes, \\ and \", and nothing else, and must hold exactly the TUN
// grant's command for one path P, as the host writes it. The script then runs
// `<prefix...> <helper> P`, started directly and never through a shell, with standard input
// from /dev/null (an elevation program would otherwise wait on a terminal that nobody
// answers), standard output thrown away and standard error kept for the message. Neither the
// command nor its output is ever logged.
//
// A failed run reports:
//   -128 (kScriptUserCancelled)  the prefix program exited 126: the user dismissed the prompt;
//                                the message is its standard error, or "User canceled.".
//   127 (kScriptNotAuthorized)   the prefix program exited 127: no authorization, no
//                                authentication agent, or the helper could not be run; the
//                                message is "未获得管理员授权：" and its standard error (just
//                                "未获得管理员授权" when that is empty).
//   -1 (kScriptElevationUnavailable)
//                                the first program could not be started at all; the message
//                                is "没有可用的提权程序：couldn't launch <path>: <reason>", or
//                                without a prefix just "couldn't launch <helper>: <reason>".
//                                Also a script run after endRunningScripts, or ended by it.
//   N                            any other exit status N, or 128 plus the signal that ended the
//                                child; the message is standard error trimmed of surrounding
//                                white space or, when that is empty, "command failed with exit
//                                status N" ("command ended by signal S (exit status N)" for N in
//                                129...192).
// Without a prefix, 126 and 127 take the last rule.
class PkexecScriptRunner final : public ScriptRunner {
 public:
  // Without a helper no source yields a script.
  explicit PkexecScriptRunner(std::vector<std::string> elevationPrefix = {"/usr/bin/pkexec"},
                              std::optional<GrantHelper> grantHelper = std::nullopt);

  // Nothing for any other form, a literal with another escape or an inner unescaped quote, a
  // command holding a NUL byte, which no argument can carry, or any command but the grant's.
  std::unique_ptr<Script> create(const std::string& source) override;

  // Each running elevation program gets SIGTERM, and SIGKILL when it has not ended
  // kEndGracePeriod later.
  void endRunningScripts() override;

 private:
  std::vector<std::string> prefix_;
  std::optional<GrantHelper> grantHelper_;
  std::shared_ptr<RunningScripts> running_;
};

inline constexpr long long kScriptElevationUnavailable = -1;
inline constexpr long long kScriptNotAuthorized = 127;
inline constexpr std::chrono::milliseconds kEndGracePeriod{2000};

}  // namespace pelmar::platform::os
