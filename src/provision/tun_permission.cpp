/*
 * Grants the core its network rights and checks the result on disk. The request is built from the
 * inside out: the path is escaped for the shell, placed in the command, and the command is escaped
 * again for the script literal. setSuidRoot runs that script and then has tunPermissionStatus read
 * the file back, so the file's state decides success. tunGrantCommandPath goes the other way, from
 * a command to its path.
 */
#include "provision/tun_permission.h"

#include <algorithm>
#include <iterator>

namespace pelmar::provision {

std::string shellEscapedPath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\'') {
      // The surrounding quotes come from the caller: it's becomes it'\''s, which the shell joins
      // back into one word.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

std::string tunGrantCommandText(const std::string& path) {
  // The && chain stops at the first failure. Ownership is changed before setcap because changing a
  // file's owner clears its capabilities on Linux.
  const std::string escaped = shellEscapedPath(path);
  return "chown root '" + escaped + "' && chmod 0750 '" + escaped +
         "' && setcap cap_net_admin,cap_net_bind_service,cap_net_raw=ep '" + escaped + "'";
}

std::optional<std::string> tunGrantCommandPath(std::string_view command) {
  constexpr std::string_view kChown = "chown root '";
  constexpr std::string_view kEscapedQuote = "'\\''";
  if (!command.starts_with(kChown)) return std::nullopt;
  // The first word: plain characters and escaped quotes up to the first other quote.
  std::string path;
  // The loop has no end condition of its own: running out of text means the quote never closed, so
  // the command is refused.
  for (std::size_t i = kChown.size();; ++i) {
    if (i == command.size()) return std::nullopt;
    if (command[i] != '\'') {
      path += command[i];
    } else if (command.substr(i).starts_with(kEscapedQuote)) {
      path += '\'';
      // Skips three of the four characters, and the loop's own step takes the fourth.
      i += kEscapedQuote.size() - 1;
    } else {
      break;
    }
  }
  // Rebuilding the whole command checks everything after the first word at once: another path in
  // the second place, a changed mode or a trailing addition makes the texts differ.
  if (tunGrantCommandText(path) != command) return std::nullopt;
  return path;
}

std::string administratorScriptText(const std::string& command) {
  std::string body;
  body.reserve(command.size());
  for (char c : command) {
    // Backslashes from the shell escaping are doubled here, so '\'' is written as '\\'' inside the
    // literal and reads back unchanged.
    if (c == '\\' || c == '"') body += '\\';
    body += c;
  }
  return "do shell script \"" + body + "\" with administrator privileges";
}

TunPermissionStatus tunPermissionStatus(platform::FileManager& fileManager,
                                        const std::string& path) {
  if (path.find('\0') != std::string::npos) return {};
  const auto attributes = fileManager.attributesOfItem(path);
  if (!attributes || !attributes->regularFile) return {};
  const auto honored = fileManager.honorsPrivileges(path);
  // Capabilities that cannot be read count as none.
  const platform::FileCapabilities carried =
      fileManager.capabilitiesOfItem(path).value_or(platform::FileCapabilities{});
  std::vector<std::string> names = carried.permitted;
  names.insert(names.end(), carried.inheritable.begin(), carried.inheritable.end());
  // unique drops only neighbouring duplicates, so sorting must come first; a capability both
  // permitted and inheritable is then listed once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const platform::FileCapabilities grant{
      .permitted = {std::begin(kGrantedCapabilities), std::end(kGrantedCapabilities)},
      .inheritable = {},
      .effective = true};
  return TunPermissionStatus{
      .exists = true,
      .ownedByRoot = attributes->ownerId == 0,
      .capabilities = std::move(names),
      .setUserId = (attributes->posixPermissions & 04000) != 0,
      .fileSystemHonorsPrivileges = honored && *honored,
      .holdsExactGrant = attributes->posixPermissions == kGrantedMode && carried == grant,
  };
}

platform::Status setSuidRoot(platform::ScriptRunner& scripts, platform::FileManager& fileManager,
                             const std::string& path) {
  auto script = scripts.create(administratorScriptText(tunGrantCommandText(path)));
  if (!script) {
    return std::unexpected(platform::Error{kTunErrorDomain, kScriptCreationFailedCode,
                                           kScriptCreationFailedMessage, ""});
  }
  auto failure = script->execute();
  if (!failure) {
    const TunPermissionStatus status = tunPermissionStatus(fileManager, path);
    if (status.granted()) return platform::ok();
    // With owner, mode and capabilities all right, the only condition of granted() left to fail is
    // the mount.
    const bool grantedButIgnored = status.exists && status.ownedByRoot && status.holdsExactGrant;
    return std::unexpected(
        platform::Error{kTunErrorDomain, kGrantNotEffectiveCode,
                        grantedButIgnored ? kNosuidMountMessage : kNotGrantedMessage, ""});
  }
  return std::unexpected(
      platform::Error{kTunErrorDomain, failure->number.value_or(kUnknownScriptErrorCode),
                      failure->message.value_or(kUnknownScriptErrorMessage), ""});
}

}  // namespace pelmar::provision
