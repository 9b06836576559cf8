#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "proxy_settings/proxy_change.h"

namespace pelmar::plugins::proxy {

// A running process as it can be told apart from any later one that reuses its PID: the PID,
// its start time in clock ticks since boot (/proc/PID/stat), and the boot it runs in.
struct ProcessStamp {
  std::int64_t pid = 0;
  std::string started;
  std::string boot;
  bool operator==(const ProcessStamp&) const = default;
};

// This process's stamp; empty fields where /proc cannot tell.
ProcessStamp ownStamp(platform::FileManager& files);
// Whether the process of `stamp` still runs. A stamp of another boot never does.
bool stillRuns(platform::FileManager& files, const ProcessStamp& stamp);

// What the host keeps before it first points the desktop's proxy at a core: the person's own
// settings, the address it set, and the host that set it.
struct ProxyJournal {
  ProxyAddress set;
  ProcessStamp owner;
  nlohmann::json gnome;               // GnomeProxySettings::saved()
  std::optional<nlohmann::json> kde;  // KdeProxySettings::saved(), in a KDE session
};

// The journal's file, $XDG_STATE_HOME/<identifier>/system-proxy.json (XDG_STATE_HOME defaults to
// ~/.local/state). It is written whole to a new file, flushed to the disk and renamed over the
// old one, so that a crash or a power cut leaves either journal, never half of one.
class JournalFile {
 public:
  // None where neither XDG_STATE_HOME nor HOME is an absolute path.
  static std::optional<JournalFile> forUser(platform::FileManager& files,
                                            const platform::Environment& environment,
                                            const std::string& identifier);

  // Nothing when there is no journal; an error when it cannot be read or makes no sense.
  std::expected<std::optional<ProxyJournal>, std::string> read();
  platform::Status write(const ProxyJournal& journal);
  void remove();

  const std::string& path() const { return path_; }

 private:
  JournalFile(platform::FileManager& files, std::string folder)
      : files_(&files), folder_(std::move(folder)), path_(folder_ + "/system-proxy.json") {}

  platform::FileManager* files_;
  std::string folder_;
  std::string path_;
};

}  // namespace pelmar::plugins::proxy
