#include "proxy_settings/kde_proxy_settings.h"

#include <gio/gio.h>

#include <cerrno>
#include <csignal>

#include "platform/text.h"

namespace pelmar::plugins::proxy {

namespace {

constexpr const char* kGroup = "Proxy Settings";
constexpr const char* kToolNames[] = {"kwriteconfig6", "kwriteconfig5"};
// kioslaverc holds a few dozen lines; anything near this is no settings file of KDE's.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// KDE's form of a proxy: the scheme, the host and the port after a space.
std::string kdeProxy(const char* scheme, const ProxyRequest& request) {
  const bool ipv6 = request.host.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + request.host + "]" : request.host;
  return std::string(scheme) + "://" + host + " " + std::to_string(request.port);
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
  Entries entries = {{"ProxyType", "1"},
                     {"httpProxy", kdeProxy("http", request)},
                     {"httpsProxy", kdeProxy("http", request)},
                     {"socksProxy", kdeProxy("socks", request)}};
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

ChangeOutcome KdeProxySettings::write(const Entries& entries) {
  // Relative paths in these variables are to be ignored, as the XDG base directories say.
  std::string folder = variable("XDG_CONFIG_HOME");
  if (!folder.starts_with('/')) {
    const std::string home = variable("HOME");
    if (!home.starts_with('/')) {
      return proxyFailed(
          "KDE's proxy settings have no folder: neither XDG_CONFIG_HOME nor HOME is an absolute "
          "path");
    }
    folder = home + "/.config";
  }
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
  auto contents = files_.contentsOfRegularFile(path, kMaxSettingsBytes);
  if (contents) {
    g_autoptr(GError) error = nullptr;
    const auto flags =
        static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    // A file that GLib cannot read (KDE's "key[$e]" expansion marks, for one) would lose what it
    // cannot read if it were written again: it stays as it is.
    if (!g_key_file_load_from_data(settings, contents->data(), contents->size(), flags, &error)) {
      return proxyFailed(path + " cannot be read as a key file (" + error->message +
                         "); it was left as it was");
    }
    if (auto attributes = files_.attributesOfItem(path)) {
      mode = attributes->posixPermissions & 0777;
    }
  } else if (contents.error().code != ENOENT) {
    return proxyFailed("cannot read " + path + " (" + contents.error().message +
                       "); it was left as it was");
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
