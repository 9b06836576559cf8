#pragma once

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "proxy_settings/proxy_change.h"

namespace pelmar::plugins::proxy {

// Whether the session is KDE's: XDG_CURRENT_DESKTOP, a list separated by ':', names it.
bool isKdeSession(const platform::Environment& environment);

// KDE's own proxy settings, which KDE programs read instead of GNOME's: the group
// [Proxy Settings] of kioslaverc in the user's configuration folder (XDG_CONFIG_HOME, else
// ~/.config). The keys are written through kwriteconfig6 or kwriteconfig5 when one is on the
// PATH, started directly with the values as arguments (never a shell); otherwise with GLib's
// key-file parser, which keeps every other group, key and comment and replaces the file
// atomically. Running KDE programs are then told to read the file again, as KDE's own settings
// page does: the signal reparseSlaveConfiguration on the session bus.
//
// Blocking (it waits for the tools, each at most kToolLimit): use it off the main thread. The
// environment is the host's, read on the main thread.
class KdeProxySettings {
 public:
  static constexpr auto kToolLimit = std::chrono::seconds(10);

  KdeProxySettings(platform::ProcessLauncher& processes, platform::FileManager& files,
                   platform::Environment environment)
      : processes_(processes), files_(files), environment_(std::move(environment)) {}

  // ProxyType 1 (manual); httpProxy, httpsProxy and socksProxy at the request's host and port
  // in KDE's form ("http://127.0.0.1 7890", an IPv6 address in brackets); NoProxyFor the
  // bypass list joined by commas, when the request has one.
  ChangeOutcome enable(const ProxyRequest& request);
  // ProxyType 0 (none); the proxies stay.
  ChangeOutcome disable();

  // Whether ProxyType is 1 (manual) and httpProxy points at `address` as enable() writes it.
  bool pointsAt(const ProxyAddress& address);

  // The whole [Proxy Settings] group as the person has it, line for line:
  // {"file": whether kioslaverc exists, "group": its lines, or null where it has none}.
  std::expected<nlohmann::json, platform::ChannelError> saved();
  // Puts that group back in place of the current one, keeping every other group and line of
  // the file, and tells KDE programs. A file that did not exist and holds nothing else is
  // removed.
  ChangeOutcome restore(const nlohmann::json& saved);

 private:
  using Entries = std::vector<std::pair<std::string, std::string>>;

  ChangeOutcome write(const Entries& entries);
  ChangeOutcome writeWithTool(const std::string& tool, const std::string& path,
                              const Entries& entries);
  ChangeOutcome writeKeyFile(const std::string& folder, const std::string& path,
                             const Entries& entries);
  std::expected<std::string, platform::ChannelError> folder() const;
  // The file's text; empty when it does not exist.
  std::expected<std::optional<std::string>, platform::ChannelError> read(const std::string& path);
  void announce();
  std::string variable(const std::string& name) const;

  platform::ProcessLauncher& processes_;
  platform::FileManager& files_;
  platform::Environment environment_;
};

}  // namespace pelmar::plugins::proxy
