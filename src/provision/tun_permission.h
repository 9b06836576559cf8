#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/script.h"

namespace pelmar::provision {

inline constexpr const char* kTunErrorDomain = "SingboxTUN";
inline constexpr int kScriptCreationFailedCode = 1;
inline constexpr const char* kScriptCreationFailedMessage = "无法创建授权脚本";
inline constexpr long long kUnknownScriptErrorCode = -1;
inline constexpr const char* kUnknownScriptErrorMessage = "授权失败";
// The command ran, but the core would still not have its rights.
inline constexpr int kGrantNotEffectiveCode = 2;
inline constexpr const char* kNotGrantedMessage = "授权失败：核心文件没有获得网络管理权限";
inline constexpr const char* kNosuidMountMessage =
    "授权失败：核心所在的文件系统以 nosuid 挂载，不会授予任何权限";

// What the grant gives the core: owner root (its group kept), this mode, and exactly these
// capabilities, effective and permitted. The TUN device and its routes need net_admin, ports
// below 1024 net_bind_service, ICMP (ping) raw sockets net_raw.
inline constexpr unsigned kGrantedMode = 0750;
inline constexpr const char* kGrantedCapabilities[] = {"cap_net_admin", "cap_net_bind_service",
                                                       "cap_net_raw"};

// The path with every single quote closed, escaped and reopened ("'" → "'\''"), so that it
// stands as one word between single quotes in a shell command line.
std::string shellEscapedPath(const std::string& path);

// "chown root '<path>' && chmod 0750 '<path>' && setcap
// cap_net_admin,cap_net_bind_service,cap_net_raw=ep '<path>'" with the escaped path: what the
// grant's helper carries out, and what the script runner recognises as the grant.
std::string tunGrantCommandText(const std::string& path);

// The path P when `command` is exactly tunGrantCommandText(P), down to the last byte; nothing
// for any other command, however close.
std::optional<std::string> tunGrantCommandPath(std::string_view command);

// The administrator script that runs `command`, with the command escaped for the script's
// string literal (backslash and double quote).
std::string administratorScriptText(const std::string& command);

// What the core at a path holds of the grant. The core counts only as a regular file, found as
// exec finds it (links followed): a directory, a FIFO, a device or a dangling link is no core,
// and then every field is false or empty.
struct TunPermissionStatus {
  bool exists = false;
  bool ownedByRoot = false;
  // The capabilities the file carries (permitted or inheritable), sorted names.
  std::vector<std::string> capabilities;
  bool setUserId = false;  // a core granted the old way (root, 4755) counts as not granted
  bool fileSystemHonorsPrivileges = false;  // not mounted nosuid

  // Exactly the grant: the three capabilities effective and permitted, nothing inheritable,
  // mode 0750 (which also says: no set-user-ID bit).
  bool holdsExactGrant = false;

  bool granted() const {
    return exists && ownedByRoot && holdsExactGrant && fileSystemHonorsPrivileges;
  }
};

// Looks at the core at `path`; changes nothing. A path that holds NUL names no file.
TunPermissionStatus tunPermissionStatus(platform::FileManager& fileManager,
                                        const std::string& path);

// Gives the core at `path` its TUN rights after the administrator prompt: the script runner
// hands the grant to its root helper, which puts a root-owned copy with mode 0750 and the three
// capabilities in the file's place. Blocks until the prompt is answered and the helper has run.
// Errors are in the "SingboxTUN" domain; code -128 means the user cancelled the prompt. A grant
// succeeds only when tunPermissionStatus then finds it granted: anything less would leave the
// core without its rights while the interface believes TUN mode can work. (The name is the
// operation's historic one, from when the grant made the core set-user-ID root; callers and
// documents know it by that name.)
platform::Status setSuidRoot(platform::ScriptRunner& scripts, platform::FileManager& fileManager,
                             const std::string& path);

}  // namespace pelmar::provision
