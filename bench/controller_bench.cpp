// What following the core's controller costs the host. A headless `pelmar` (tray in memory,
// no window) starts the stand-in core, whose controller streams /traffic, and the host follows
// it and draws the readings on its tray. Prints the host's CPU time per second of wall time
// and its resident memory, next to the same host running the same core without a controller
// (nothing followed), with and without an interface sending the tray's speeds each second: once at
// the real controller's pace (a reading a second) and once with a reading every 10 ms, a stream a
// hundred times busier than any real one. Arguments: the seconds each figure is measured over
// (default 30).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "os/posix_process.h"
#include "wire/socket_client.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// utime + stime of a process, in seconds.
double cpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// VmRSS of a process, in MB.
double rssMegabytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

json call(pelmar::wire::SocketClient& client, const std::string& channel, const std::string& method,
          json args = nullptr) {
  (void)client.send({{"id", 1}, {"channel", channel}, {"method", method}, {"args", args}});
  for (;;) {
    auto frame = client.nextFrame(std::chrono::seconds(20));
    if (!frame || !*frame) return json("no reply");
    if ((**frame).contains("id")) return **frame;
  }
}

struct Figures {
  double cpuPerSecond;  // CPU seconds per wall second
  double rss;           // MB
};

// One host following (or not) one core's controller for `seconds`; with `interfaceSpeeds`, the
// bench sends the tray's speeds every second as an interface does.
Figures measure(const fs::path& root, const std::string& host, const std::string& standIn,
                std::optional<long long> intervalMs, int seconds, bool interfaceSpeeds = false) {
  const fs::path folder = root / (intervalMs        ? "follow" + std::to_string(*intervalMs)
                                  : interfaceSpeeds ? "interface"
                                                    : "none");
  fs::create_directories(folder / "data" / "com.pelmar.bench");
  const std::string core = folder / "data" / "com.pelmar.bench" / "core";
  fs::copy_file(standIn, core, fs::copy_options::overwrite_existing);
  json config = {{"stand_in", json::object()}};
  if (intervalMs) {
    config["stand_in"]["traffic_interval_ms"] = std::to_string(*intervalMs);
    config["experimental"] = {
        {"clash_api",
         {{"external_controller", "127.0.0.1:" + std::to_string(freePort())}, {"secret", "b"}}}};
  }
  const std::string configPath = folder / "core.json";
  std::ofstream(configPath) << config.dump();

  pelmar::platform::os::PosixProcessLauncher launcher;
  pelmar::platform::Environment environment = launcher.environment();
  environment["XDG_DATA_HOME"] = folder / "data";
  environment["XDG_STATE_HOME"] = folder / "state";
  environment["XDG_CONFIG_HOME"] = folder / "config";
  environment["XDG_CACHE_HOME"] = folder / "cache";
  const std::string socket = folder / "ui.sock";
  pelmar::platform::LaunchRequest request;
  request.executablePath = host;
  request.arguments = {"--headless",       "--socket",    socket,      "--identifier",
                       "com.pelmar.bench", "--elevation", "/bin/false"};
  request.environment = environment;
  request.standardInput = pelmar::platform::InputMode::Empty;
  request.standardError = pelmar::platform::OutputMode::Discard;
  auto launched = launcher.launch(request);
  if (!launched) {
    std::fprintf(stderr, "cannot start the host: %s\n", launched.error().message.c_str());
    std::exit(1);
  }
  auto process = *launched;
  std::optional<pelmar::wire::SocketClient> client;
  for (int i = 0; i < 2000 && !client; ++i) {
    if (auto connected = pelmar::wire::SocketClient::connect(socket)) {
      client.emplace(std::move(*connected));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!client) std::exit(1);
  call(*client, "pelmar/tray", "init");
  const json started =
      call(*client, "pelmar/singbox", "start", {{"binaryPath", core}, {"configPath", configPath}});
  if (started.value("result", json()) != true) {
    std::fprintf(stderr, "the core did not start: %s\n", started.dump().c_str());
    std::exit(1);
  }
  const auto wait = [&](int count) {
    for (int i = 0; i < count; ++i) {
      if (interfaceSpeeds) call(*client, "pelmar/tray", "updateTraffic", {{"up", i}, {"down", i}});
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  };
  // Settled: the first readings drawn, the first font layouts made.
  wait(3);
  const int pid = process->processIdentifier();
  const double cpuBefore = cpuSeconds(pid);
  const auto wallBefore = std::chrono::steady_clock::now();
  wait(seconds);
  const double cpu = cpuSeconds(pid) - cpuBefore;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  const double rss = rssMegabytes(pid);
  const json tray = call(*client, "pelmar/inspect", "statusBar");
  if (intervalMs && tray["result"][0].value("imageText", "").empty()) {
    std::fprintf(stderr, "the tray shows no speeds: the host did not follow\n");
  }
  call(*client, "pelmar/singbox", "stop");
  process->sendSignal(SIGTERM);
  process->waitUntilExit();
  return {cpu / wall, rss};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const fs::path root =
      fs::temp_directory_path() / ("pelmar-controller-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const Figures none = measure(root, PELMAR_HOST, PELMAR_STAND_IN_CORE, std::nullopt, seconds);
  const Figures drawn =
      measure(root, PELMAR_HOST, PELMAR_STAND_IN_CORE, std::nullopt, seconds, true);
  const Figures real = measure(root, PELMAR_HOST, PELMAR_STAND_IN_CORE, 1000, seconds);
  const Figures busy = measure(root, PELMAR_HOST, PELMAR_STAND_IN_CORE, 10, seconds);
  std::printf("headless host, core running, %d s each\n", seconds);
  std::printf("%-34s %12s %10s\n", "", "CPU (ms/s)", "RSS (MB)");
  std::printf("%-34s %12.3f %10.1f\n", "no controller", none.cpuPerSecond * 1000, none.rss);
  std::printf("%-34s %12.3f %10.1f\n", "no controller, an interface's speeds",
              drawn.cpuPerSecond * 1000, drawn.rss);
  std::printf("%-34s %12.3f %10.1f\n", "following, a reading a second", real.cpuPerSecond * 1000,
              real.rss);
  std::printf("%-34s %12.3f %10.1f\n", "following, a reading every 10 ms", busy.cpuPerSecond * 1000,
              busy.rss);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
