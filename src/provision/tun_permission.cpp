#include "provision/tun_permission.h"

namespace pelmar::provision {

std::string shellEscapedPath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

std::string suidCommandText(const std::string& path) {
  const std::string escaped = shellEscapedPath(path);
  return "chown root '" + escaped + "' && chmod 4755 '" + escaped + "'";
}

std::optional<std::string> suidCommandPath(std::string_view command) {
  constexpr std::string_view kChown = "chown root '";
  constexpr std::string_view kEscapedQuote = "'\\''";
  if (!command.starts_with(kChown)) return std::nullopt;
  // The first word: plain characters and escaped quotes up to the first other quote.
  std::string path;
  for (std::size_t i = kChown.size();; ++i) {
    if (i == command.size()) return std::nullopt;
    if (command[i] != '\'') {
      path += command[i];
    } else if (command.substr(i).starts_with(kEscapedQuote)) {
      path += '\'';
      i += kEscapedQuote.size() - 1;
    } else {
      break;
    }
  }
  if (suidCommandText(path) != command) return std::nullopt;
  return path;
}

std::string administratorScriptText(const std::string& command) {
  std::string body;
  body.reserve(command.size());
  for (char c : command) {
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
  const auto honored = fileManager.honorsSetUserId(path);
  return TunPermissionStatus{
      .exists = true,
      .ownedByRoot = attributes->ownerId == 0,
      .setUserId = (attributes->posixPermissions & 04000) != 0,
      .fileSystemHonorsSetUserId = honored && *honored,
  };
}

platform::Status setSuidRoot(platform::ScriptRunner& scripts, platform::FileManager& fileManager,
                             const std::string& path) {
  auto script = scripts.create(administratorScriptText(suidCommandText(path)));
  if (!script) {
    return std::unexpected(platform::Error{kTunErrorDomain, kScriptCreationFailedCode,
                                           kScriptCreationFailedMessage, ""});
  }
  auto failure = script->execute();
  if (!failure) {
    const TunPermissionStatus status = tunPermissionStatus(fileManager, path);
    if (status.granted()) return platform::ok();
    const bool rootSetuidProgram = status.exists && status.ownedByRoot && status.setUserId;
    return std::unexpected(
        platform::Error{kTunErrorDomain, kGrantNotEffectiveCode,
                        rootSetuidProgram ? kNosuidMountMessage : kNotSetuidRootMessage, ""});
  }
  return std::unexpected(
      platform::Error{kTunErrorDomain, failure->number.value_or(kUnknownScriptErrorCode),
                      failure->message.value_or(kUnknownScriptErrorMessage), ""});
}

}  // namespace pelmar::provision
