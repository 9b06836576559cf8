// Stand-in for the proxy core, used by the host's tests.
//
// It logs what it was given (arguments, environment, inherited descriptors,
// its user IDs and effective capabilities) and every signal it receives to an
// event file, creates a TUN device on request, and misbehaves on request
// (prints odd bytes or numbered lines on either stream, exits early or
// after a while with last words, floods either stream, leaves a child
// holding the stderr pipe), so tests can check how the host launches, watches and stops
// a core without needing the real one.
//
// Its configuration is lines of KEY=VALUE, or, like the real core's, a JSON object: then the
// keys are the members of its "stand_in" object, and experimental.clash_api names a controller
// (external_controller "127.0.0.1:PORT", secret) that it serves as the real core does: a
// stream of {"up", "down"} objects on /traffic, and small fixed answers on /proxies and
// /proxies/NAME/delay. Each is refused 401 without "Authorization: Bearer SECRET".

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Config {
  std::string record;  // empty: no event log
  std::optional<std::string> stderr_bytes;
  std::optional<std::string> stdout_bytes;
  std::optional<std::string> exit_bytes;  // on stderr, just before a delayed exit
  long long stdout_lines = 0;
  long long stderr_lines = 0;
  int flood_fd = STDERR_FILENO;
  std::optional<int> exit_status;
  bool ignore_term = false;
  long long flood_after_ms = 0;
  std::optional<long long> flood_bytes;
  bool child = false;
  long long child_sleep_s = 30;
  long long sleep_ms = 0;
  std::string tun;  // the name of a TUN device to create; empty: none
  // The controller, from a JSON configuration: its port (0: none) and secret.
  int controller_port = 0;
  std::string controller_secret;
  long long traffic_interval_ms = 100;
  long long traffic_up = 1024;
  long long traffic_down = 2048;
  long long traffic_step = 0;        // added to both for every further connection
  long long traffic_drop_after = 0;  // objects before a connection is cut; 0: never
  bool traffic_garbage = false;      // lines a controller should never send, before each object
};

int g_record = -1;

// Loops over short writes; stops on the first real error.
std::size_t write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void say(std::string_view text) {
  write_all(STDERR_FILENO, text.data(), text.size());
}

void record(std::string_view event) {
  if (g_record < 0) return;
  std::string line(event);
  line += '\n';
  // A single write per line: with O_APPEND, lines from several writers
  // never interleave.
  ssize_t n;
  do {
    n = ::write(g_record, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

int open_record(const std::string& path) {
  if (path.empty()) return -1;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::optional<long long> parse_count(std::string_view text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end || value < 0) return std::nullopt;
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> parse_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return bytes;
}

std::optional<std::string> read_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Bad values fall back to the default: tests only set values they mean.
void set_key(Config& cfg, std::string_view key, std::string_view value) {
  if (key == "record") {
    cfg.record = std::string(value);
  } else if (key == "stderr_hex") {
    if (auto bytes = parse_hex(value)) cfg.stderr_bytes = std::move(*bytes);
  } else if (key == "stdout_hex") {
    if (auto bytes = parse_hex(value)) cfg.stdout_bytes = std::move(*bytes);
  } else if (key == "exit_hex") {
    if (auto bytes = parse_hex(value)) cfg.exit_bytes = std::move(*bytes);
  } else if (key == "stdout_lines") {
    if (auto n = parse_count(value)) cfg.stdout_lines = *n;
  } else if (key == "stderr_lines") {
    if (auto n = parse_count(value)) cfg.stderr_lines = *n;
  } else if (key == "flood_stream") {
    cfg.flood_fd = value == "stdout" ? STDOUT_FILENO : STDERR_FILENO;
  } else if (key == "exit") {
    if (auto n = parse_count(value); n && *n <= 255) cfg.exit_status = static_cast<int>(*n);
  } else if (key == "term") {
    if (value == "exit")
      cfg.ignore_term = false;
    else if (value == "ignore")
      cfg.ignore_term = true;
  } else if (key == "flood_after_ms") {
    if (auto n = parse_count(value)) cfg.flood_after_ms = *n;
  } else if (key == "flood_bytes") {
    if (auto n = parse_count(value)) cfg.flood_bytes = *n;
  } else if (key == "child") {
    cfg.child = value == "1";
  } else if (key == "child_sleep_s") {
    if (auto n = parse_count(value)) cfg.child_sleep_s = *n;
  } else if (key == "sleep_ms") {
    if (auto n = parse_count(value)) cfg.sleep_ms = *n;
  } else if (key == "tun") {
    cfg.tun = std::string(value);
  } else if (key == "traffic_interval_ms") {
    if (auto n = parse_count(value); n && *n > 0) cfg.traffic_interval_ms = *n;
  } else if (key == "traffic_up") {
    if (auto n = parse_count(value)) cfg.traffic_up = *n;
  } else if (key == "traffic_down") {
    if (auto n = parse_count(value)) cfg.traffic_down = *n;
  } else if (key == "traffic_step") {
    if (auto n = parse_count(value)) cfg.traffic_step = *n;
  } else if (key == "traffic_drop_after") {
    if (auto n = parse_count(value)) cfg.traffic_drop_after = *n;
  } else if (key == "traffic_garbage") {
    cfg.traffic_garbage = value == "1";
  }
}

// The JSON form: the "stand_in" keys, and the controller where it listens on 127.0.0.1.
void read_json_config(Config& cfg, const nlohmann::json& config) {
  if (!config.is_object()) return;
  if (auto keys = config.find("stand_in"); keys != config.end() && keys->is_object()) {
    for (const auto& [key, value] : keys->items()) {
      if (value.is_string()) set_key(cfg, key, value.get<std::string>());
      if (value.is_number_integer()) set_key(cfg, key, std::to_string(value.get<long long>()));
    }
  }
  const nlohmann::json api = config.value("experimental", nlohmann::json::object())
                                 .value("clash_api", nlohmann::json::object());
  const std::string address = api.value("external_controller", "");
  constexpr std::string_view kLoopback = "127.0.0.1:";
  if (address.starts_with(kLoopback)) {
    if (auto port = parse_count(std::string_view(address).substr(kLoopback.size()));
        port && *port >= 1 && *port <= 65535) {
      cfg.controller_port = static_cast<int>(*port);
    }
  }
  if (api.contains("secret") && api["secret"].is_string()) {
    cfg.controller_secret = api["secret"].get<std::string>();
  }
}

std::optional<Config> read_config(const std::string& path) {
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  Config cfg;
  if (text->find_first_not_of(" \t\r\n") != std::string::npos &&
      (*text)[text->find_first_not_of(" \t\r\n")] == '{') {
    read_json_config(cfg, nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false));
    return cfg;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    set_key(cfg, line.substr(0, eq), line.substr(eq + 1));
  }
  return cfg;
}

// Every open descriptor but the one that lists them.
std::optional<std::vector<int>> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    const auto n = parse_count(name);
    if (!n) continue;  // "." and ".."
    const int fd = static_cast<int>(*n);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The value of one "Name:\tvalue" line of /proc/self/status, tabs made spaces.
std::string proc_status(std::string_view name) {
  const auto text = read_file("/proc/self/status");
  if (!text) return "unreadable";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      std::string value(line.substr(name.size() + 1));
      std::replace(value.begin(), value.end(), '\t', ' ');
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return "missing";
}

// Opens a TUN device as the real core does in TUN mode; it goes when the core exits.
void create_tun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    record(std::string("tun failed open: ") + std::strerror(errno));
    return;
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  name.copy(request.ifr_name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    record(std::string("tun failed TUNSETIFF: ") + std::strerror(errno));
    ::close(fd);
    return;
  }
  record(std::string("tun=") + request.ifr_name);  // kept open for the core's life
}

void sleep_seconds(long long seconds) {
  timespec left{static_cast<time_t>(seconds), 0};
  while (::nanosleep(&left, &left) < 0 && errno == EINTR) {
  }
}

// Stands for a helper process the core spawned that outlives it while still
// holding the core's stderr.
void spawn_descendant(long long sleep_s) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Plain dispositions and no blocked signals, so it dies of whatever a
    // real helper would die of.
    for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGUSR1, SIGCHLD}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (g_record >= 0) ::close(g_record);
    sleep_seconds(sleep_s);
    ::_exit(0);
  }
  if (pid < 0) {
    record("child failed");
    return;
  }
  record("child pid=" + std::to_string(pid));
}

// Plain blocking writes on purpose: an undrained pipe must stall us here.
void flood(int fd, long long total) {
  constexpr std::size_t chunk = 64 * 1024;  // whole 1 KiB lines
  std::string buf(chunk, 'x');
  for (std::size_t i = 1023; i < chunk; i += 1024) buf[i] = '\n';
  long long written = 0;
  while (written < total) {
    const std::size_t want = static_cast<std::size_t>(std::min<long long>(total - written, chunk));
    std::size_t done;
    if (written + static_cast<long long>(want) == total && buf[want - 1] != '\n') {
      // End on a newline so readers see a complete last line.
      std::string last = buf.substr(0, want);
      last.back() = '\n';
      done = write_all(fd, last.data(), last.size());
    } else {
      done = write_all(fd, buf.data(), want);
    }
    written += static_cast<long long>(done);
    if (done < want) break;
  }
  record("flooded bytes=" + std::to_string(written));
}

// The controller: one thread accepting, one more for each connection. Plain blocking sockets;
// the process ending ends them all.
bool send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool send_chunk(int fd, const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return send_text(fd, size) && send_text(fd, data) && send_text(fd, "\r\n");
}

void answer(int fd, int status, const char* reason, const std::string& body) {
  send_text(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void serve_connection(int fd, Config cfg, long long connection) {
  std::string request;
  char buf[2048];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t line_end = request.find("\r\n");
  const std::string line = request.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  const std::string path =
      sp1 == std::string::npos
          ? ""
          : line.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
  std::string authorization;
  const std::string headers = lower(request.substr(0, request.find("\r\n\r\n")));
  if (const std::size_t at = headers.find("\r\nauthorization:"); at != std::string::npos) {
    const std::size_t from = at + std::strlen("\r\nauthorization:");
    authorization = request.substr(from, request.find("\r\n", from) - from);
    authorization.erase(0, authorization.find_first_not_of(' '));
  }
  if (!cfg.controller_secret.empty() && authorization != "Bearer " + cfg.controller_secret) {
    record("controller refused path=" + path);
    answer(fd, 401, "Unauthorized", R"({"message":"Unauthorized"})");
    ::close(fd);
    return;
  }
  if (path == "/traffic") {
    record("traffic connection=" + std::to_string(connection));
    send_text(fd,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
              "Transfer-Encoding: chunked\r\n\r\n");
    const long long step = cfg.traffic_step * (connection - 1);
    for (long long sent = 0; cfg.traffic_drop_after == 0 || sent < cfg.traffic_drop_after; ++sent) {
      std::string data;
      if (cfg.traffic_garbage) {
        data += "not json\n{\"up\": -1, \"down\": 5}\n[1,2]\n" + std::string(70000, 'x') + "\n";
      }
      data += "{\"up\":" + std::to_string(cfg.traffic_up + step) +
              ",\"down\":" + std::to_string(cfg.traffic_down + step) + "}\n";
      if (!send_chunk(fd, data)) {
        record("traffic closed by peer connection=" + std::to_string(connection));
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(cfg.traffic_interval_ms));
    }
    record("traffic dropped connection=" + std::to_string(connection));
  } else if (path == "/proxies") {
    answer(fd, 200, "OK",
           R"({"proxies":{"GLOBAL":{"type":"Selector","now":"direct","all":["direct"]},)"
           R"("direct":{"type":"Direct","history":[]}}})");
  } else if (path == "/proxies/direct/delay" || path.starts_with("/proxies/direct/delay?") ||
             path == "/proxies/GLOBAL/delay" || path.starts_with("/proxies/GLOBAL/delay?")) {
    answer(fd, 200, "OK", R"({"delay":42})");
  } else {
    answer(fd, 404, "Not Found", R"({"message":"Resource not found"})");
  }
  ::close(fd);
}

void serve_controller(const Config& cfg) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(cfg.controller_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    record(std::string("controller failed: ") + std::strerror(errno));
    return;
  }
  record("controller port=" + std::to_string(cfg.controller_port));
  std::thread([listener, cfg] {
    long long connections = 0;
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread(serve_connection, fd, cfg, ++connections).detach();
    }
  }).detach();
}

timespec to_timespec(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return timespec{0, 0};
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked from the very start so no signal is lost or acted on
  // asynchronously; the loop below takes them with sigtimedwait.
  // SIGCHLD is only taken to reap the descendant.
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGUSR1, SIGCHLD}) sigaddset(&waited, sig);
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);
  const auto start = Clock::now();
  // Listed before we open anything ourselves, so every descriptor we were given is in the
  // record, and nothing else. A listing that fails is recorded too.
  const std::optional<std::vector<int>> inherited = open_descriptors();

  if (argc != 4 || std::string_view(argv[1]) != "run" || std::string_view(argv[2]) != "-c") {
    say("usage: stand_in_core run -c CONFIG\n");
    return 2;
  }
  const std::string config_path = argv[3];
  auto loaded = read_config(config_path);
  if (!loaded) {
    say("config: cannot read " + config_path + "\n");
    return 3;
  }
  Config cfg = std::move(*loaded);

  if (!cfg.record.empty()) {
    g_record = open_record(cfg.record);
    if (g_record < 0) {
      say("record: cannot open " + cfg.record + "\n");
      return 3;
    }
  }

  record("pid=" + std::to_string(::getpid()));
  for (int i = 0; i < argc; ++i) record(std::string("arg=") + argv[i]);
  for (char** env = environ; *env != nullptr; ++env) record(std::string("env=") + *env);
  if (inherited) {
    for (int fd : *inherited) record("fd=" + std::to_string(fd));
  } else {
    record("fd listing failed");
  }
  record("uid=" + proc_status("Uid"));
  record("capeff=" + proc_status("CapEff"));
  if (!cfg.tun.empty()) create_tun(cfg.tun);
  if (cfg.controller_port != 0) serve_controller(cfg);
  record("started");

  if (cfg.child) spawn_descendant(cfg.child_sleep_s);
  if (cfg.stderr_bytes)
    write_all(STDERR_FILENO, cfg.stderr_bytes->data(), cfg.stderr_bytes->size());
  if (cfg.stdout_bytes)
    write_all(STDOUT_FILENO, cfg.stdout_bytes->data(), cfg.stdout_bytes->size());
  // Numbered lines, one write each, so that they reach the host as a core's log lines do.
  for (long long i = 1; i <= std::max(cfg.stdout_lines, cfg.stderr_lines); ++i) {
    if (i <= cfg.stdout_lines) {
      const std::string line = "out " + std::to_string(i) + "\n";
      write_all(STDOUT_FILENO, line.data(), line.size());
    }
    if (i <= cfg.stderr_lines) {
      const std::string line = "err " + std::to_string(i) + "\n";
      write_all(STDERR_FILENO, line.data(), line.size());
    }
  }

  std::optional<Clock::time_point> exit_at;
  if (cfg.exit_status) {
    if (cfg.sleep_ms == 0) {
      record("exiting");
      return *cfg.exit_status;
    }
    exit_at = Clock::now() + std::chrono::milliseconds(cfg.sleep_ms);
  }
  const int exit_status = cfg.exit_status.value_or(0);

  bool flood_done = false;
  auto flood_at = [&] { return start + std::chrono::milliseconds(cfg.flood_after_ms); };

  for (;;) {
    const auto now = Clock::now();
    if (!flood_done && cfg.flood_bytes && now >= flood_at()) {
      flood(cfg.flood_fd, *cfg.flood_bytes);
      flood_done = true;
      continue;  // the flood may have taken a while; look at the clock again
    }
    if (exit_at && now >= *exit_at) {
      if (cfg.exit_bytes) write_all(STDERR_FILENO, cfg.exit_bytes->data(), cfg.exit_bytes->size());
      record("exiting");
      return exit_status;
    }

    std::optional<Clock::time_point> wake = exit_at;
    if (!flood_done && cfg.flood_bytes) wake = wake ? std::min(*wake, flood_at()) : flood_at();

    siginfo_t info;
    int sig;
    if (wake) {
      const timespec timeout = to_timespec(*wake - now);
      sig = ::sigtimedwait(&waited, &info, &timeout);
    } else {
      // Nothing scheduled: sleep until a signal arrives.
      sig = ::sigwaitinfo(&waited, &info);
    }
    if (sig < 0) continue;  // timer due, or interrupted

    switch (sig) {
      case SIGHUP: {
        record("signal=HUP");
        auto fresh = read_config(config_path);
        if (!fresh) {
          record("reload failed");  // keep running on the old settings
          break;
        }
        if (g_record >= 0) ::close(g_record);
        g_record = open_record(fresh->record);
        // Start-up actions (stderr_hex, exit, child) stay as they were;
        // only ongoing behaviour follows the new file.
        cfg.record = fresh->record;
        cfg.ignore_term = fresh->ignore_term;
        if (!flood_done) {
          cfg.flood_after_ms = fresh->flood_after_ms;
          cfg.flood_bytes = fresh->flood_bytes;
          cfg.flood_fd = fresh->flood_fd;
        }
        record("reloaded");
        break;
      }
      case SIGTERM:
        record("signal=TERM");
        if (!cfg.ignore_term) {
          record("exiting");
          return 0;
        }
        break;
      case SIGINT:
        // Ends as a core does that gives up on its own: its last words, then exit 0.
        record("signal=INT");
        if (cfg.exit_bytes)
          write_all(STDERR_FILENO, cfg.exit_bytes->data(), cfg.exit_bytes->size());
        record("exiting");
        return 0;
      case SIGUSR1:
        record("signal=USR1");
        break;
      case SIGCHLD:
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        break;
      default:
        break;
    }
  }
}
