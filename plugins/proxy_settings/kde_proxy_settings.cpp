#include "proxy_settings/kde_proxy_settings.h"

#include <gio/gio.h>

#include <cerrno>
#include <csignal>

#include "platform/data_directory.h"
#include "platform/text.h"

namespace pelmar::plugins::proxy {

namespace {

constexpr const char* kGroup = "Proxy Settings";
constexpr const char* kToolNames[] = {"kwriteconfig6", "kwriteconfig5"};
// kioslaverc holds a few dozen lines; anything near this is no settings file of KDE's.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// KDE's form of a proxy: the scheme, the host and the port after a space.
std::string kdeProxy(const char* scheme, const ProxyAddress& address) {
  const bool ipv6 = address.host.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + address.host + "]" : address.host;
  return std::string(scheme) + "://" + host + " " + std::to_string(address.port);
}

// The text of a key file split into lines, each without its line end.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

bool isHeader(std::string_view line) {
  return trimmed(line).starts_with('[');
}

bool isProxyHeader(std::string_view line) {
  return trimmed(line) == std::string("[") + kGroup + "]";
}

// A file's lines, split into what lies outside the proxy group and the group's own lines (its
// header excluded); `at` is where the group began, or the end.
struct Split {
  std::vector<std::string> rest;
  std::optional<std::vector<std::string>> group;
  std::size_t at = 0;
};

Split split(std::string_view text) {
  Split out;
  bool inGroup = false;
  for (std::string& line : linesOf(text)) {
    if (isHeader(line)) {
      inGroup = isProxyHeader(line);
      if (inGroup) {
        if (!out.group) {
          out.at = out.rest.size();
          out.group.emplace();
        }
        continue;
      }
    }
    (inGroup ? *out.group : out.rest).push_back(std::move(line));
  }
  if (!out.group) out.at = out.rest.size();
  return out;
}

// The value of `key` in the group's lines, as written there.
std::optional<std::string> valueIn(const std::vector<std::string>& group, std::string_view key) {
  std::optional<std::string> found;
  for (const std::string& line : group) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    if (trimmed(std::string_view(line).substr(0, equals)) == key) {
      found = std::string(trimmed(std::string_view(line).substr(equals + 1)));
    }
  }
  return found;
}

}  // namespace

bool isKdeSession(const platform::Environment& environment) {
  const auto desktops = environment.find("XDG_CURRENT_DESKTOP");
  if (desktops == environment.end()) return false;
  for (std::string_view desktop : platform::splitDroppingEmpty(desktops->second, ':')) {
    if (g_ascii_strcasecmp(std::string(desktop).c_str(), "KDE") == 0) return true;
  }
  return false;
}

ChangeOutcome KdeProxySettings::enable(const ProxyRequest& request) {
  const ProxyAddress address{request.host, request.port};
  Entries entries = {{"ProxyType", "1"},
                     {"httpProxy", kdeProxy("http", address)},
                     {"httpsProxy", kdeProxy("http", address)},
                     {"socksProxy", kdeProxy("socks", address)}};
  if (request.bypass) entries.emplace_back("NoProxyFor", platform::join(*request.bypass, ","));
  return write(entries);
}

ChangeOutcome KdeProxySettings::disable() {
  return write({{"ProxyType", "0"}});
}

std::string KdeProxySettings::variable(const std::string& name) const {
  const auto found = environment_.find(name);
  return found == environment_.end() ? std::string() : found->second;
}

std::expected<std::string, platform::ChannelError> KdeProxySettings::folder() const {
  auto folder = platform::userFolder(environment_, "XDG_CONFIG_HOME", "/.config");
  if (!folder) {
    return std::unexpected(proxyFailed(
        "KDE's proxy settings have no folder: neither XDG_CONFIG_HOME nor HOME is an absolute "
        "path"));
  }
  return *folder;
}

std::expected<std::optional<std::string>, platform::ChannelError> KdeProxySettings::read(
    const std::string& path) {
  auto contents = files_.contentsOfRegularFile(path, kMaxSettingsBytes);
  if (contents) return std::optional<std::string>(std::move(*contents));
  if (contents.error().code == ENOENT) return std::optional<std::string>();
  return std::unexpected(proxyFailed("cannot read " + path + " (" + contents.error().message +
                                     "); it was left as it was"));
}

bool KdeProxySettings::pointsAt(const ProxyAddress& address) {
  auto where = folder();
  if (!where) return false;
  auto text = read(*where + "/kioslaverc");
  if (!text || !*text) return false;
  const Split parts = split(**text);
  if (!parts.group) return false;
  return valueIn(*parts.group, "ProxyType") == "1" &&
         valueIn(*parts.group, "httpProxy") == kdeProxy("http", address);
}

std::expected<nlohmann::json, platform::ChannelError> KdeProxySettings::saved() {
  auto where = folder();
  if (!where) return std::unexpected(where.error());
  auto text = read(*where + "/kioslaverc");
  if (!text) return std::unexpected(text.error());
  nlohmann::json out = {{"file", text->has_value()}, {"group", nullptr}};
  if (*text) {
    if (auto group = split(**text).group) out["group"] = *group;
  }
  return out;
}

ChangeOutcome KdeProxySettings::restore(const nlohmann::json& saved) {
  auto where = folder();
  if (!where) return where.error();
  const std::string path = *where + "/kioslaverc";
  auto text = read(path);
  if (!text) return text.error();
  Split parts = split(text->value_or(""));

  std::vector<std::string> lines(parts.rest.begin(), parts.rest.begin() + parts.at);
  if (const auto group = saved.find("group"); group != saved.end() && group->is_array()) {
    lines.push_back(std::string("[") + kGroup + "]");
    for (const auto& line : *group) {
      // One line each: a line end inside one would make a group of its own.
      if (line.is_string() && line.get_ref<const std::string&>().find('\n') == std::string::npos) {
        lines.push_back(line.get<std::string>());
      }
    }
  }
  lines.insert(lines.end(), parts.rest.begin() + parts.at, parts.rest.end());

  std::string contents;
  bool blank = true;
  for (const std::string& line : lines) {
    contents += line + "\n";
    blank = blank && trimmed(line).empty();
  }
  const bool hadFile = saved.value("file", true);
  if (!hadFile && blank) {
    if (*text) {
      if (auto removed = files_.removeItem(path); !removed) {
        return proxyFailed("cannot remove " + path + ": " + removed.error().message);
      }
    }
  } else {
    unsigned mode = 0600;
    if (auto attributes = files_.attributesOfItem(path)) mode = attributes->posixPermissions & 0777;
    if (auto written = files_.replaceFileAtomically(path, contents, mode); !written) {
      return proxyFailed("cannot write " + path + ": " + written.error().message);
    }
  }
  announce();
  return std::nullopt;
}

ChangeOutcome KdeProxySettings::write(const Entries& entries) {
  auto where = folder();
  if (!where) return where.error();
  const std::string& folder = *where;
  const std::string path = folder + "/kioslaverc";

  // The first tool on the PATH, as a shell would find it, but started by its absolute path;
  // relative entries of the PATH (which would depend on the working directory) are skipped.
  const std::string searchPath = variable("PATH");
  for (const char* name : kToolNames) {
    for (std::string_view directory : platform::splitDroppingEmpty(searchPath, ':')) {
      if (!directory.starts_with('/')) continue;
      const std::string tool = std::string(directory) + "/" + name;
      auto attributes = files_.attributesOfItem(tool);
      if (attributes && attributes->regularFile && (attributes->posixPermissions & 0111) != 0) {
        if (auto failed = writeWithTool(tool, path, entries)) return failed;
        announce();
        return std::nullopt;
      }
    }
  }
  if (auto failed = writeKeyFile(folder, path, entries)) return failed;
  announce();
  return std::nullopt;
}

ChangeOutcome KdeProxySettings::writeWithTool(const std::string& tool, const std::string& path,
                                              const Entries& entries) {
  for (const auto& [key, value] : entries) {
    platform::LaunchRequest request;
    request.executablePath = tool;
    // "--" ends the options: a bypass list that starts with '-' is still the value.
    request.arguments = {"--file", path, "--group", kGroup, "--key", key, "--", value};
    request.standardInput = platform::InputMode::Empty;
    request.standardOutput = platform::OutputMode::Discard;
    request.standardError = platform::OutputMode::Discard;
    auto launched = processes_.launch(request);
    if (!launched) {
      return proxyFailed("cannot run " + tool +
                         " to write KDE's proxy settings: " + launched.error().message);
    }
    platform::Process& process = **launched;
    if (!process.waitUntilExit(kToolLimit)) {
      process.sendSignal(SIGKILL);
      process.waitUntilExit();
      return proxyFailed(tool + " did not finish writing " + key + " within 10 seconds");
    }
    const int status = process.terminationStatus().value_or(-1);
    if (status != 0) {
      return proxyFailed(tool + " could not write " + key + " to " + path + " (exit status " +
                         std::to_string(status) + ")");
    }
  }
  return std::nullopt;
}

ChangeOutcome KdeProxySettings::writeKeyFile(const std::string& folder, const std::string& path,
                                             const Entries& entries) {
  if (auto made = files_.createDirectory(folder, /*withIntermediates=*/true); !made) {
    return proxyFailed("cannot make the folder of KDE's proxy settings: " + made.error().message);
  }
  g_autoptr(GKeyFile) settings = g_key_file_new();
  unsigned mode = 0600;
  auto contents = read(path);
  if (!contents) return contents.error();
  if (*contents) {
    const std::string& text = **contents;
    g_autoptr(GError) error = nullptr;
    const auto flags =
        static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    // A file that GLib cannot read (KDE's "key[$e]" expansion marks, for one) would lose what it
    // cannot read if it were written again: it stays as it is.
    if (!g_key_file_load_from_data(settings, text.data(), text.size(), flags, &error)) {
      return proxyFailed(path + " cannot be read as a key file (" + error->message +
                         "); it was left as it was");
    }
    if (auto attributes = files_.attributesOfItem(path)) {
      mode = attributes->posixPermissions & 0777;
    }
  }

  for (const auto& [key, value] : entries) {
    g_key_file_set_string(settings, kGroup, key.c_str(), value.c_str());
  }
  gsize length = 0;
  g_autofree gchar* data = g_key_file_to_data(settings, &length, nullptr);
  if (auto written = files_.replaceFileAtomically(path, std::string_view(data, length), mode);
      !written) {
    return proxyFailed("cannot write " + path + ": " + written.error().message);
  }
  return std::nullopt;
}

void KdeProxySettings::announce() {
  // The session's bus as the desktop names it; GLib's own search would start a bus of its own
  // where there is none.
  std::string address = variable("DBUS_SESSION_BUS_ADDRESS");
  if (address.empty()) {
    const std::string runtime = variable("XDG_RUNTIME_DIR");
    if (!runtime.starts_with('/')) return;
    g_autofree gchar* escaped = g_dbus_address_escape_value((runtime + "/bus").c_str());
    address = std::string("unix:path=") + escaped;
  }
  // A connection of its own, closed at once: nothing of it lingers in the host. Without a bus
  // there is nobody to tell, and KDE programs read the file when they start.
  g_autoptr(GDBusConnection) bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus == nullptr) return;
  g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
}

}  // namespace pelmar::plugins::proxy
