#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace pelmar::testing {

// A fresh directory under /tmp whose name holds a space and a "+", removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nothing, unsets) an environment variable for one scope. setenv races with
// getenv on any other thread, so use it only while no other thread reads the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Changes the working directory for one scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& path);
  ~ScopedCwd();

 private:
  std::string saved_;
};

void writeFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);
std::string readFile(const std::string& path);
unsigned fileMode(const std::string& path);  // permission bits including set-user-ID

// File capabilities through libcap2-bin's own tools, as an administrator would set and read
// them. setcap TEXT PATH: whether it succeeded (it needs root).
bool setFileCapabilities(const std::string& path, const std::string& text);
// getcap PATH: the capability text ("cap_net_bind_service,cap_net_admin,cap_net_raw=ep", in
// getcap's own order), empty when the file has none; nothing when getcap could not tell.
std::optional<std::string> fileCapabilitiesText(const std::string& path);

// The stand-in core built with the tests.
std::string standInCorePath();

// Writes a stand-in core configuration ("key=value" lines) and returns its path.
std::string writeCoreConfig(const std::string& path,
                            const std::map<std::string, std::string>& keys);

// Waits until `condition` holds, looking every 10 ms; false when it still does not after
// `limit`.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// The lines of a stand-in core's event record (empty when there is none yet).
std::vector<std::string> recordLines(const std::string& recordPath);
// Waits until the record holds `line`.
bool waitForRecordLine(const std::string& recordPath, const std::string& line,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
// Values of the record lines that start with `prefix` (the prefix removed).
std::vector<std::string> recordValues(const std::string& recordPath, const std::string& prefix);
// The PID a stand-in core recorded at start (waits for it).
std::optional<int> recordedPid(const std::string& recordPath);

bool processAlive(int pid);  // exists and is not a zombie
// Waits until the process is gone or a zombie.
bool waitForExit(int pid, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Every living process below `pid` (children, theirs, and so on), with its command name.
std::vector<std::pair<int, std::string>> descendants(int pid);
// The environment each child of `pid` was started with, "NAME=value" each; only the children
// whose command name is `command`, when one is given.
std::vector<std::vector<std::string>> childEnvironments(int pid, const std::string& command = "");

// Hex encoding for the stand-in core's stderr_hex key.
std::string hex(const std::string& bytes);

}  // namespace pelmar::testing
