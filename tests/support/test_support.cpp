#include "support/test_support.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "os/posix_process.h"

namespace pelmar::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so this must be a writable string, and path_ takes it only
  // afterwards.
  std::string pattern = "/tmp/pelmar test+XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal doesn't throw out of the destructor, which would end the
  // test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer from getenv. An unset variable leaves
  // saved_ empty, so the destructor unsets it rather than setting it to "".
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedCwd::ScopedCwd(const std::string& path) : saved_(std::filesystem::current_path()) {
  std::filesystem::current_path(path);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(saved_, ec);
}

void writeFile(const std::string& path, const std::string& bytes, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written before
  // chmod, which also sets the mode regardless of the umask.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  chmod(path.c_str(), mode);
}

// A missing file reads as "", just like an empty one; the polling helpers rely on this until the
// core creates its record.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned fileMode(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

namespace {

constexpr const char* kSetcap = "/sbin/setcap";
constexpr const char* kGetcap = "/sbin/getcap";

}  // namespace

bool setFileCapabilities(const std::string& path, const std::string& text) {
  platform::os::PosixProcessLauncher launcher;
  const auto run = platform::runTool(launcher, kSetcap, {text, path});
  return run && run->status == 0;
}

std::optional<std::string> fileCapabilitiesText(const std::string& path) {
  platform::os::PosixProcessLauncher launcher;
  const auto run = platform::runTool(launcher, kGetcap, {path}, /*readOutput=*/true);
  if (!run || run->status != 0) return std::nullopt;
  // "<path> <capabilities>\n", or nothing at all for a file without capabilities.
  if (run->output.empty()) return "";
  const std::string prefix = path + " ";
  if (!run->output.starts_with(prefix) || !run->output.ends_with("\n")) return std::nullopt;
  // For path "/t/a" and output "/t/a cap_net_admin=ep\n", 22 - 5 - 1 keeps the 16 characters
  // between prefix and newline.
  return run->output.substr(prefix.size(), run->output.size() - prefix.size() - 1);
}

std::string standInCorePath() {
  return PELMAR_STAND_IN_CORE;
}

std::string writeCoreConfig(const std::string& path,
                            const std::map<std::string, std::string>& keys) {
  std::string text;
  for (const auto& [key, value] : keys) text += key + "=" + value + "\n";
  writeFile(path, text);
  return path;
}

std::vector<std::string> recordLines(const std::string& recordPath) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(recordPath));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Checks the condition at least once, even with a zero limit, and once more after the last sleep.
// A slow condition can overrun the limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool waitForRecordLine(const std::string& recordPath, const std::string& line,
                       std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        const auto lines = recordLines(recordPath);
        // Matches whole lines, including those recorded before the call.
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      limit);
}

std::vector<std::string> recordValues(const std::string& recordPath, const std::string& prefix) {
  std::vector<std::string> values;
  for (const std::string& line : recordLines(recordPath)) {
    if (line.starts_with(prefix)) values.push_back(line.substr(prefix.size()));
  }
  return values;
}

std::optional<int> recordedPid(const std::string& recordPath) {
  // The core records its pid before "started", so the pid line is complete by then. Runs sharing a
  // record file append to it, and the first run's pid is returned.
  if (!waitForRecordLine(recordPath, "started")) return std::nullopt;
  auto pids = recordValues(recordPath, "pid=");
  if (pids.empty()) return std::nullopt;
  return std::stoi(pids.front());
}

bool processAlive(int pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // A command name may itself contain ")", so the last one ends it: in "42 (a) b) S 1" it is at 8
  // and the state at 10. A zombie still answers kill with signal 0, hence this check.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool waitForExit(int pid, std::chrono::milliseconds limit) {
  return eventually([pid] { return !processAlive(pid); }, limit);
}

// Maps parents to children in one pass over /proc, then walks down from pid, which isn't in the
// result itself. A process whose parent has exited has been reparented, so it may not be found.
std::vector<std::pair<int, std::string>> descendants(int pid) {
  std::map<int, std::vector<std::pair<int, std::string>>> children;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    const std::string stat = readFile(it->path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
      continue;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') continue;
    // In "42 (sh) S 7" the last ")" is at 6, the state at 8 and the parent's pid at 10.
    const int parent = std::atoi(stat.c_str() + close + 4);
    children[parent].emplace_back(std::atoi(stat.c_str()), stat.substr(open + 1, close - open - 1));
  }
  std::vector<std::pair<int, std::string>> out;
  std::vector<int> pending{pid};
  while (!pending.empty()) {
    const int next = pending.back();
    pending.pop_back();
    for (const auto& child : children[next]) {
      out.push_back(child);
      pending.push_back(child.first);
    }
  }
  return out;
}

std::vector<std::vector<std::string>> childEnvironments(int pid, const std::string& command) {
  std::vector<std::vector<std::string>> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  // The kernel lists children under the thread that created them, so every thread is visited.
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::istringstream children(readFile(task.path() / "children"));
    for (int child; children >> child;) {
      const std::string proc = "/proc/" + std::to_string(child);
      if (!command.empty() && readFile(proc + "/comm") != command + "\n") continue;
      std::istringstream environment(readFile(proc + "/environ"));
      std::vector<std::string>& variables = out.emplace_back();
      for (std::string entry; std::getline(environment, entry, '\0');) variables.push_back(entry);
    }
  }
  return out;
}

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, since a negative char would index before the table. 0xa3 gives digits 10 and 3,
  // "a3".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace pelmar::testing
