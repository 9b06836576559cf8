#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/script.h"

namespace pelmar::platform::os {

// The one script form the host uses, run with root rights through an elevation program:
//   do shell script "<literal>" with administrator privileges
// The literal knows two escapes, \\ and \", and nothing else. The command it holds runs as
// `<prefix...> /bin/sh -c <command>`, started directly, with standard input from /dev/null (an
// elevation program would otherwise wait on a terminal that nobody answers), standard output
// thrown away and standard error kept for the message. Neither the command nor its output is
// ever logged.
//
// A failed run reports:
//   -128 (kScriptUserCancelled)  the prefix program exited 126: the user dismissed the prompt;
//                                the message is its standard error, or "User canceled.".
//   127 (kScriptNotAuthorized)   the prefix program exited 127: no authorization, no
//                                authentication agent, or the command could not be run; the
//                                message is "未获得管理员授权：" and its standard error (just
//                                "未获得管理员授权" when that is empty).
//   -1 (kScriptElevationUnavailable)
//                                the first program could not be started at all; the message
//                                is "没有可用的提权程序：couldn't launch <path>: <reason>", or
//                                without a prefix just "couldn't launch /bin/sh: <reason>".
//   N                            any other exit status N, or 128 plus the signal that ended the
//                                child; the message is standard error trimmed of surrounding
//                                white space or, when that is empty, "command failed with exit
//                                status N" ("command ended by signal S (exit status N)" for N in
//                                129...192, since a shell reports a killed command the same way).
// Without a prefix, 126 and 127 are the shell's own statuses and take the last rule. pkexec
// passes the command's own status through, so a command that itself ends with 126 or 127 reads
// as a dismissal or a refusal.
//
// With a grant helper (pelmar-tun-grant, which the installed polkit action names), the TUN
// grant's command for a path P, exactly as the host writes it (`pathOf` recognises it and
// gives P), runs as `<prefix...> <helper> P` instead, so that the prompt shows the action's own
// message. Every other command runs under /bin/sh as above. Statuses and messages read the
// same.
struct GrantHelper {
  std::string program;
  std::function<std::optional<std::string>(std::string_view command)> pathOf;
};

class PkexecScriptRunner final : public ScriptRunner {
 public:
  explicit PkexecScriptRunner(std::vector<std::string> elevationPrefix = {"/usr/bin/pkexec"},
                              std::optional<GrantHelper> grantHelper = std::nullopt);

  // Nothing for any other form, a literal with another escape or an inner unescaped quote, or
  // a command holding a NUL byte, which no argument can carry.
  std::unique_ptr<Script> create(const std::string& source) override;

 private:
  std::vector<std::string> prefix_;
  std::optional<GrantHelper> grantHelper_;
};

inline constexpr long long kScriptElevationUnavailable = -1;
inline constexpr long long kScriptNotAuthorized = 127;

}  // namespace pelmar::platform::os
