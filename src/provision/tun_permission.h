#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/script.h"

namespace pelmar::provision {

inline constexpr const char* kTunErrorDomain = "SingboxTUN";
inline constexpr int kScriptCreationFailedCode = 1;
inline constexpr const char* kScriptCreationFailedMessage = "无法创建授权脚本";
inline constexpr long long kUnknownScriptErrorCode = -1;
inline constexpr const char* kUnknownScriptErrorMessage = "授权失败";
// The command ran, but the core would still not run with root rights.
inline constexpr int kGrantNotEffectiveCode = 2;
inline constexpr const char* kNotSetuidRootMessage =
    "授权失败：核心文件没有成为 root 所有的 setuid 程序";
inline constexpr const char* kNosuidMountMessage = "授权失败：核心所在的文件系统不允许 setuid";

// The path with every single quote closed, escaped and reopened ("'" → "'\''"), so that it
// stands as one word between single quotes in a shell command line.
std::string shellEscapedPath(const std::string& path);

// "chown root '<path>' && chmod 4755 '<path>'" with the escaped path.
std::string suidCommandText(const std::string& path);

// The path P when `command` is exactly suidCommandText(P), down to the last byte; nothing for
// any other command, however close.
std::optional<std::string> suidCommandPath(std::string_view command);

// The administrator script that runs `command`, with the command escaped for the script's
// string literal (backslash and double quote).
std::string administratorScriptText(const std::string& command);

// What the core at a path needs to run with root rights. The core counts only as a regular
// file, found as exec finds it (links followed): a directory, a FIFO, a device or a dangling
// link is no core, and then every field is false.
struct TunPermissionStatus {
  bool exists = false;
  bool ownedByRoot = false;
  bool setUserId = false;
  bool fileSystemHonorsSetUserId = false;  // not mounted nosuid

  bool granted() const { return exists && ownedByRoot && setUserId && fileSystemHonorsSetUserId; }
};

// Looks at the core at `path`; changes nothing. A path that holds NUL names no file.
TunPermissionStatus tunPermissionStatus(platform::FileManager& fileManager,
                                        const std::string& path);

// Makes the file owned by root with mode 4755 after the administrator prompt. Blocks until the
// prompt is answered and the command has run. Errors are in the "SingboxTUN" domain; code -128
// means the user cancelled the prompt. A grant succeeds only when tunPermissionStatus then
// finds it granted (a regular file, root-owned, set-user-ID, on a file system that honours the
// bit): anything less would leave the core without root rights while the interface believes
// TUN mode can work.
platform::Status setSuidRoot(platform::ScriptRunner& scripts, platform::FileManager& fileManager,
                             const std::string& path);

}  // namespace pelmar::provision
