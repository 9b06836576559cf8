// Debian's v2ray as the proxy core of the running host: a real proxy started, reloaded and
// stopped through the socket, and a broken configuration answered with the core's own words.
// Everything stays on 127.0.0.1: the proxy listens there, and its routing sends anything but
// 127.0.0.0/8 into a black hole.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "cleanup/stale_core_sweep.h"
#include "support/host_harness.h"

namespace pelmar::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs one scenario against a host started by the harness, with an HTTP server in a thread of this
// process as the proxy's destination. Success is judged from outside the host: a page fetched
// through the proxy, the server's request counter, and the v2ray processes that pgrep and /proc
// show. The steps build on each other over one client connection: reload is compared with the pids
// noted after start, stop needs the reloaded core, and the broken start needs a stopped one.
constexpr const char* kV2ray = "/usr/bin/v2ray";
constexpr const char* kBody = "hello from the loopback server";

class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Neither side of the test may wait forever on a peer that went quiet.
    const timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  // Takes ownership of an open descriptor, which the destructor closes.
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor number twice, and by then another thread may have been
  // given that number.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  // Port 0 lets the kernel pick a free port, which port() then reads back.
  bool bindLoopback(std::uint16_t port = 0) {
    const sockaddr_in address = loopback(port);
    return bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  bool connectLoopback(std::uint16_t port) {
    const sockaddr_in address = loopback(port);
    return connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  std::uint16_t port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
  }
  // send may take only part of the bytes, so the loop drops what went out and goes on.
  // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end the
  // test process.
  bool sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until `enough` says so, the peer closes, or the receive limit passes.
  std::string receiveUntil(const std::function<bool(const std::string&)>& enough) {
    std::string received;
    char chunk[4096];
    // The whole text is searched again after each chunk, so a marker split between two reads is
    // still found. The result may be incomplete, and callers have to check it.
    while (!enough(received)) {
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
    }
    return received;
  }

 private:
  int fd_;
};

// A port that was free a moment ago, for the proxy to listen on.
std::uint16_t freeLoopbackPort() {
  // The probe is bound but never listens. Its port is read before the destructor closes it and so
  // releases the number for the proxy.
  Socket probe;
  return probe.bindLoopback() ? probe.port() : 0;
}

// An HTTP server on 127.0.0.1 that answers every request with kBody and counts them.
class LoopbackHttpServer {
 public:
  LoopbackHttpServer() {
    // The port stays 0 unless both calls succeed, which the test asserts. It is written before the
    // thread starts and needs no lock.
    if (listener_.bindLoopback() && listen(listener_.fd(), 8) == 0) port = listener_.port();
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    // Wakes the accept below, which then fails and ends the loop.
    shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }

  std::uint16_t port = 0;
  // Raised by the server's thread while the test's thread reads it, hence atomic.
  std::atomic<int> requests = 0;

 private:
  void serve() {
    for (;;) {
      const int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Closed at the end of each pass, on `continue` too, which keeps the promise of "Connection:
      // close".
      Socket connection(fd);
      const std::string request = connection.receiveUntil(
          [](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; });
      if (request.find("\r\n\r\n") == std::string::npos) continue;
      // Counted before the answer goes out, so a client that has the body also sees the raised
      // count.
      ++requests;
      connection.sendAll("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(std::string_view(kBody).size()) +
                         "\r\nConnection: close\r\n\r\n" + kBody);
    }
  }

  Socket listener_;
  std::thread thread_;
};

// One GET of the server's page through the HTTP proxy; the response, empty when the proxy is
// not there.
std::string getThroughProxy(std::uint16_t proxyPort, std::uint16_t serverPort) {
  Socket client;
  if (!client.connectLoopback(proxyPort)) return "";
  // A request to an HTTP proxy names the full URL in its first line, which tells the proxy where
  // to connect.
  const std::string target = "127.0.0.1:" + std::to_string(serverPort);
  if (!client.sendAll("GET http://" + target + "/page HTTP/1.1\r\nHost: " + target +
                      "\r\nConnection: close\r\n\r\n")) {
    return "";
  }
  // The body comes last, so a complete page ends with kBody. An error page from the proxy is
  // returned as it is and fails the caller's ends_with.
  return client.receiveUntil(
      [](const std::string& text) { return text.find(kBody) != std::string::npos; });
}

// v2ray processes whose command line names something under `root`.
std::set<int> v2raysUnder(const std::string& root) {
  platform::os::PosixProcessLauncher launcher;
  std::set<int> pids;
  const auto listed = platform::runTool(launcher, cleanup::kPgrepPath, {"-x", "v2ray"}, true);
  // A failed pgrep looks the same as no process, so the check for exactly one v2ray after the
  // start also shows that the listing works.
  if (!listed) return pids;
  std::istringstream lines(listed->output);
  for (int pid = 0; lines >> pid;) {
    const std::string commandLine = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    // The slash keeps a root such as /tmp/a from matching /tmp/ab/v2ray.json.
    if (commandLine.find(root + "/") != std::string::npos) pids.insert(pid);
  }
  return pids;
}

std::string v2rayConfig(std::uint16_t proxyPort, const std::string& inboundProtocol = "http") {
  // The extra braces around the single inbound make it an array of one object. The routing rules
  // are tried in order, so the loopback rule has to stand before the one that catches everything
  // else.
  return json{
      {"log", {{"loglevel", "warning"}}},
      {"inbounds", {{{"listen", "127.0.0.1"}, {"port", proxyPort}, {"protocol", inboundProtocol}}}},
      {"outbounds",
       {{{"protocol", "freedom"}, {"tag", "direct"}},
        {{"protocol", "blackhole"}, {"tag", "nowhere"}}}},
      {"routing",
       {{"rules",
         {{{"type", "field"}, {"ip", {"127.0.0.0/8"}}, {"outboundTag", "direct"}},
          {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "nowhere"}}}}}},
  }
      .dump(2);
}

TEST(RealCore, V2rayProxiesReloadsStopsAndReportsItsOwnErrors) {
  if (!fs::exists(kV2ray)) GTEST_SKIP() << kV2ray << " is missing (Debian package v2ray)";
  HostHarness h;
  // Whatever happens below, neither the adapter nor a v2ray of this test outlives it.
  struct Sweep {
    std::string pattern;
    // Runs on a failed ASSERT as well. pkill -f matches the whole command line, either the
    // adapter's "run" or a "-config" below this test's root, and the opening parenthesis keeps the
    // pattern from being read as an option.
    ~Sweep() {
      platform::os::PosixProcessLauncher launcher;
      platform::runTool(launcher, cleanup::kPkillPath, {"-KILL", "-f", pattern});
    }
  } sweep{"(" + cleanup::escapeExtendedRegex(h.corePath) + " run|-config " +
          cleanup::escapeExtendedRegex(h.root.path() + "/") + ")"};

  fs::create_directories(fs::path(h.corePath).parent_path());
  fs::copy_file(PELMAR_V2RAY_ADAPTER, h.corePath);
  fs::permissions(h.corePath, fs::perms(0755));
  LoopbackHttpServer server;
  ASSERT_NE(server.port, 0);
  const std::uint16_t proxyPort = freeLoopbackPort();
  ASSERT_NE(proxyPort, 0);
  const std::string config = h.root / "v2ray.json";
  writeFile(config, v2rayConfig(proxyPort));
  h.start();
  auto client = h.connect();

  ASSERT_EQ(h.call(client, "pelmar/singbox", "start", h.startArguments(config)),
            json({{"id", 1}, {"result", true}}));
  // The reply to start does not prove that the proxy is listening yet, so the fetch is repeated.
  EXPECT_TRUE(eventually([&] { return getThroughProxy(proxyPort, server.port).ends_with(kBody); }));
  EXPECT_GE(server.requests, 1);
  const std::set<int> before = v2raysUnder(h.root.path());
  EXPECT_EQ(before.size(), 1u);

  EXPECT_EQ(h.call(client, "pelmar/singbox", "reload", nullptr, 2),
            json({{"id", 2}, {"result", true}}));
  EXPECT_TRUE(eventually([&] {
    const std::set<int> now = v2raysUnder(h.root.path());
    // An empty set also differs from `before`, but it would only show that the old core is gone,
    // not that a new one runs.
    return !now.empty() && now != before;
  })) << "the core did not reload";
  // Read after the pids changed: if it is 1 here, the count must reach at least 2 through the
  // reloaded core.
  const int served = server.requests;
  EXPECT_TRUE(eventually([&] { return getThroughProxy(proxyPort, server.port).ends_with(kBody); }));
  EXPECT_GT(server.requests, served);

  EXPECT_EQ(h.call(client, "pelmar/singbox", "stop", nullptr, 3),
            json({{"id", 3}, {"result", nullptr}}));
  // Checked once, without waiting: the core must be gone by the time stop is answered.
  EXPECT_EQ(v2raysUnder(h.root.path()), std::set<int>{});
  EXPECT_EQ(getThroughProxy(proxyPort, server.port), "");

  const std::string broken = h.root / "broken.json";
  // Only the inbound protocol differs from the configuration that worked, so the failure can be
  // put down to it.
  writeFile(broken, v2rayConfig(proxyPort, "no-such-protocol"));
  const json reply = h.call(client, "pelmar/singbox", "start", h.startArguments(broken), 4);
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  const json& error = reply["error"];
  EXPECT_EQ(error.value("code", ""), "START_FAILED");
  EXPECT_NE(error.value("message", "").find("unknown config id: no-such-protocol"),
            std::string::npos)
      << error.dump();
  // Fatal, because get<std::string>() below would throw on any other type.
  ASSERT_TRUE(error["details"].is_string()) << error.dump();
  EXPECT_NE(error["details"].get<std::string>().find("failed to read config files"),
            std::string::npos)
      << error.dump();
  EXPECT_EQ(h.call(client, "pelmar/singbox", "isRunning", nullptr, 5),
            json({{"id", 5}, {"result", false}}));
  EXPECT_EQ(v2raysUnder(h.root.path()), std::set<int>{});
}

}  // namespace
}  // namespace pelmar::testing
