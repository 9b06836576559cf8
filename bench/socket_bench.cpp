// What one small call over the host's socket costs the interface: "pelmar/singbox isRunning"
// answered by a running `pelmar`, next to the same frames bounced off a bare line echo server
// (one poll loop in a child process, nothing else). Both are measured in the same run, call
// for call in turn, so that a moment of load on the machine weighs on both alike. Prints the
// median round trips, their ratio host/echo with its spread over the rounds, and the CPU that
// each server's main thread spent per call. Arguments: rounds, calls per round, and another
// build of `pelmar` to measure instead of this tree's.
//
// Other work on the machine drowns the difference: run it as
// `chrt -f 10 taskset -c 1 pelmar_socket_bench` (root), whose policy both servers get, so that
// the three processes take turns on one processor ahead of everything else.

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/posix_process.h"
#include "system/system.h"
#include "wire/socket_path.h"

namespace {

namespace os = pelmar::platform::os;
namespace system = pelmar::system;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCall = R"({"id":7,"channel":"pelmar/singbox","method":"isRunning"})"
                                   "\n";
constexpr std::string_view kHostReply = R"({"id":7,"result":false})"
                                        "\n";

// The echo server's and the clients' own sockets: the host serves its socket through GIO, and
// only this benchmark makes the bare calls.
sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

// A non-blocking Unix stream socket listening at `path`; -1 when it cannot.
int listenUnix(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_un address = unixAddress(path);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 1) != 0) {
    system::closeDescriptor(fd);
    return -1;
  }
  return fd;
}

// A blocking Unix stream socket connected to `path`; -1 when nobody listens there yet.
int connectUnix(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = unixAddress(path);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    system::closeDescriptor(fd);
    return -1;
  }
  return fd;
}

// Serves one connection at `path`, answering every line with itself, until the peer closes:
// one poll loop over a non-blocking socket, as a plain event-driven server.
[[noreturn]] void serveEcho(const std::string& path) {
  const int listening = listenUnix(path);
  if (listening < 0) _exit(1);
  int fd = -1;
  while (fd < 0) {
    if (!system::waitReadable(listening, std::chrono::milliseconds(-1))) _exit(1);
    fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && errno != EAGAIN && errno != EINTR) _exit(1);
  }
  std::string inbox;
  char buffer[65536];
  for (;;) {
    if (!system::waitReadable(fd, std::chrono::milliseconds(-1))) _exit(1);
    auto n = system::readSome(fd, buffer, sizeof buffer);
    if (!n) _exit(1);
    if (!*n) continue;
    if (**n == 0) _exit(0);
    inbox.append(buffer, **n);
    const auto end = inbox.rfind('\n');
    if (end == std::string::npos) continue;
    for (std::size_t sent = 0; sent <= end;) {
      const ssize_t taken = send(fd, inbox.data() + sent, end + 1 - sent, MSG_NOSIGNAL);
      if (taken < 0 && errno != EAGAIN && errno != EINTR) _exit(1);
      if (taken > 0) sent += static_cast<std::size_t>(taken);
    }
    inbox.erase(0, end + 1);
  }
}

// One blocking client connection that sends a frame and reads one line back.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { system::closeDescriptor(fd_); }

  std::string roundTrip(std::string_view frame) {
    if (!system::writeAll(fd_, frame)) return {};
    for (;;) {
      if (const auto end = inbox_.find('\n'); end != std::string::npos) {
        std::string line = inbox_.substr(0, end + 1);
        inbox_.erase(0, end + 1);
        return line;
      }
      auto n = system::readSome(fd_, buffer_, sizeof buffer_);
      if (!n || !*n || **n == 0) return {};
      inbox_.append(buffer_, **n);
    }
  }

 private:
  int fd_;
  std::string inbox_;
  char buffer_[4096];
};

// Nanoseconds that the process's main thread has spent on a CPU so far.
long long cpuNanoseconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
  long long value = 0;
  stat >> value;
  return value;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One server under test: its client, the reply it must give, and what it cost.
struct Side {
  Client& client;
  std::string_view expected;
  pid_t server;
  std::vector<double> round;  // microseconds of each round trip of the current round
  std::vector<double> all;    // of every counted round
  std::vector<double> roundMedians;
  long long cpu = 0;  // nanoseconds of the server's CPU, over every counted round
  long long calls = 0;

  bool call() {
    const auto begin = Clock::now();
    if (client.roundTrip(kCall) != expected) return false;
    round.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    return true;
  }

  void endRound(long long cpuSpent) {
    cpu += cpuSpent;
    calls += static_cast<long long>(round.size());
    all.insert(all.end(), round.begin(), round.end());
    roundMedians.push_back(median(round));
    round.clear();
  }

  void forget() {
    all.clear();
    roundMedians.clear();
    cpu = calls = 0;
  }
};

// Calls both servers in turn, so that a moment of load on the machine falls on both alike.
bool runRound(Side& host, Side& echo, int calls) {
  const long long hostBefore = cpuNanoseconds(host.server);
  const long long echoBefore = cpuNanoseconds(echo.server);
  for (int i = 0; i < calls; ++i) {
    const bool ok = i % 2 == 0 ? host.call() && echo.call() : echo.call() && host.call();
    if (!ok) return false;
  }
  host.endRound(cpuNanoseconds(host.server) - hostBefore);
  echo.endRound(cpuNanoseconds(echo.server) - echoBefore);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int callsPerRound = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
  const std::string hostProgram = argc > 3 ? argv[3] : PELMAR_HOST;

  char pattern[] = "/tmp/pelmar socket bench+XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path root = pattern;
  const std::string echoPath = root / "echo.sock";
  const std::string hostPath = root / "run/ui.sock";
  const std::string bundle = root / "Pelmar.app";

  // Before any thread exists, so that the child is a plain copy of this one.
  const pid_t echo = fork();
  if (echo < 0) return 1;
  if (echo == 0) serveEcho(echoPath);

  std::filesystem::create_directories(bundle + "/Contents/Resources");
  std::ofstream(bundle + "/Contents/Info.json")
      << R"({"identifier": "com.pelmar.bench", "name": "Pelmar", "version": "0", "build": "0"})";
  os::PosixProcessLauncher launcher;
  pelmar::platform::LaunchRequest request;
  request.executablePath = hostProgram;
  request.arguments = {"--socket", hostPath, "--bundle", bundle, "--elevation", "/bin/false"};
  request.environment = launcher.environment();
  (*request.environment)["XDG_DATA_HOME"] = root / "data";
  request.standardError = pelmar::platform::OutputMode::Discard;
  auto host = launcher.launch(request);
  if (!host) {
    std::fprintf(stderr, "cannot start the host: %s\n", host.error().message.c_str());
    return 1;
  }
  // The launcher never passes a real-time policy on, while the forked echo server keeps it: the
  // host's main thread gets the same one here, or it alone would wait its turn behind the
  // machine's other work.
  if (const int policy = sched_getscheduler(0); policy == SCHED_FIFO || policy == SCHED_RR) {
    sched_param param{};
    sched_getparam(0, &param);
    if (sched_setscheduler((*host)->processIdentifier(), policy, &param) != 0) {
      std::perror("sched_setscheduler (the host)");
      return 1;
    }
  }

  auto connectWhenLive = [](const std::string& path) -> int {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (const int fd = connectUnix(path); fd >= 0) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  };
  const int hostFd = connectWhenLive(hostPath);
  const int echoFd = connectWhenLive(echoPath);
  if (hostFd < 0 || echoFd < 0) {
    std::fprintf(stderr, "a server did not come up\n");
    return 1;
  }

  int status = 0;
  {
    Client hostClient(hostFd);
    Client echoClient(echoFd);
    Side hostSide{hostClient, kHostReply, (*host)->processIdentifier(), {}, {}, {}, 0, 0};
    Side echoSide{echoClient, kCall, echo, {}, {}, {}, 0, 0};
    // A first round that is not counted: pages, caches and the host's first allocations.
    bool ok = runRound(hostSide, echoSide, callsPerRound);
    hostSide.forget();
    echoSide.forget();
    std::vector<double> ratios;
    for (int r = 0; r < rounds && ok; ++r) {
      ok = runRound(hostSide, echoSide, callsPerRound);
      if (ok) ratios.push_back(hostSide.roundMedians.back() / echoSide.roundMedians.back());
    }
    if (!ok) {
      std::fprintf(stderr, "a server answered something unexpected\n");
      status = 1;
    } else {
      const double hostCpu = static_cast<double>(hostSide.cpu) / 1000.0 / hostSide.calls;
      const double echoCpu = static_cast<double>(echoSide.cpu) / 1000.0 / echoSide.calls;
      const double hostTrip = median(hostSide.all);
      const double echoTrip = median(echoSide.all);
      std::printf("rounds: %d of %d calls to each server, taking turns\n", rounds, callsPerRound);
      std::printf("host round trip: median %.2f us per call\n", hostTrip);
      std::printf("echo round trip: median %.2f us per call\n", echoTrip);
      std::printf("host / echo round trip: %.2fx (round medians from %.2fx to %.2fx)\n",
                  hostTrip / echoTrip, *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end()));
      std::printf("server CPU per call: host %.2f us, echo %.2f us (%.2fx)\n", hostCpu, echoCpu,
                  hostCpu / echoCpu);
    }
  }  // both connections close here: the echo server ends

  (*host)->sendSignal(SIGTERM);
  if (!(*host)->waitUntilExit(std::chrono::seconds(10))) {
    (*host)->sendSignal(SIGKILL);
    (*host)->waitUntilExit(std::chrono::seconds(10));
  }
  int echoStatus = 0;
  waitpid(echo, &echoStatus, 0);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
