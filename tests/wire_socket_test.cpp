// The wire library's sockets on their own: what their failures report, a client reaching a
// host that is slow to accept, and pelmarctl's end when its reader goes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/headless_application.h"
#include "platform/in_process_messenger.h"
#include "support/main_loop.h"
#include "support/test_support.h"
#include "wire/single_instance.h"
#include "wire/socket_client.h"
#include "wire/socket_path.h"
#include "wire/socket_server.h"

namespace pelmar::testing {
namespace {

// A Unix socket bound at `path`, listening or not; its descriptor.
int bindSocket(const std::string& path, bool listening) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  if (listening) {
    EXPECT_EQ(listen(fd, 4), 0);
  }
  return fd;
}

// A client socket connecting to `path` without blocking, as GIO and most libraries connect: its
// descriptor, or -1 with errno set when the host's queue of connections to accept refused it.
int connectWithoutBlocking(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// How many connections the system lets wait to be accepted on one socket, at most.
std::size_t systemQueueLimit() {
  std::size_t limit = 4096;
  std::ifstream("/proc/sys/net/core/somaxconn") >> limit;
  return std::min<std::size_t>(limit, SOMAXCONN);
}

// Filling that queue takes more descriptors than the usual soft limit of 1024: raises the soft
// limit to `wanted`. False when the hard limit allows too few.
bool allowDescriptors(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::string describe(const platform::Error& error) {
  return error.domain + " " + std::to_string(error.code) + " " + error.call + ": " + error.message;
}

// The GIO sockets report a failure as the system call would have: the errno, its text after
// the path, the call. Callers act on the code (a refused connection means a stale socket) and
// show the text.
TEST(WireSocket, FailuresKeepTheCallsErrors) {
  TempDir dir;
  close(bindSocket(dir / "stale.sock", false));
  const int taken = bindSocket(dir / "taken.sock", true);
  // One character past what sockaddr_un holds: GIO alone would cut it short and use the path
  // without its last character.
  const std::string tooLong = dir.path() + "/" + std::string(106 - dir.path().size(), 'x') + "y";

  struct Case {
    const char* name;
    std::function<platform::Status()> attempt;
    int code;
    const char* call;
    std::string path;
  };
  platform::InProcessMessenger messenger;
  wire::SocketServer server(messenger);
  auto connect = [](const std::string& path) {
    return [path]() -> platform::Status {
      auto client = wire::SocketClient::connect(path);
      if (!client) return std::unexpected(client.error());
      return platform::ok();
    };
  };
  const std::vector<Case> cases = {
      {"nothing there", connect(dir / "absent.sock"), ENOENT, "connect", dir / "absent.sock"},
      {"nobody listens", connect(dir / "stale.sock"), ECONNREFUSED, "connect", dir / "stale.sock"},
      {"path too long to connect", connect(tooLong), ENAMETOOLONG, "socket", tooLong},
      {"path too long to listen", [&] { return server.listen(tooLong); }, ENAMETOOLONG, "socket",
       tooLong},
      {"address in use", [&] { return server.listen(dir / "taken.sock"); }, EADDRINUSE, "bind",
       dir / "taken.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Status status = c.attempt();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(describe(status.error()), describe(platform::posixError(c.code, c.call, c.path)));
  }
  EXPECT_FALSE(std::filesystem::exists(tooLong.substr(0, tooLong.size() - 1)));
  EXPECT_EQ(wire::probeSocket(dir / "stale.sock"), wire::SocketState::Stale);
  EXPECT_EQ(wire::probeSocket(dir / "taken.sock"), wire::SocketState::Live);
  close(taken);
}

// A host whose queue of connections to accept is full is still reached once it accepts again,
// as a blocking connect is: the client waits instead of failing.
TEST(WireSocket, ClientWaitsForAHostWhoseBacklogIsFull) {
  TempDir dir;
  const std::string path = dir / "ui.sock";
  platform::InProcessMessenger messenger;
  wire::SocketServer server(messenger);
  ASSERT_TRUE(server.listen(path).has_value());

  // Every waiting connection takes a descriptor here, and another once the host accepts it.
  const std::size_t queue = systemQueueLimit();
  if (!allowDescriptors(2 * queue + 256)) GTEST_SKIP() << "too few descriptors to fill the queue";

  // The main loop does not run yet, so nothing is accepted: fill the queue to the brim.
  std::vector<int> waiting;
  for (;;) {
    const int fd = connectWithoutBlocking(path);
    if (fd < 0) {
      ASSERT_EQ(errno, EAGAIN) << "after " << waiting.size() << " connections";
      break;
    }
    waiting.push_back(fd);
    ASSERT_LE(waiting.size(), queue + 1);
  }

  std::atomic<bool> done = false;
  std::optional<platform::Result<wire::SocketClient>> outcome;
  std::thread client([&] {
    outcome.emplace(wire::SocketClient::connect(path));
    done = true;
  });
  // Give the client the time to find the queue full; the host then serves again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(runMainUntil([&] { return done.load(); }, std::chrono::seconds(10)));
  client.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value()) << outcome->error().message;
  for (int fd : waiting) close(fd);
}

// Clients that connect at the same moment while the host is busy elsewhere all find room in its
// queue, however they connect, and each is served once the host accepts again.
TEST(WireSocket, ManyClientsConnectingAtOnceAreAllServed) {
  TempDir dir;
  const std::string path = dir / "ui.sock";
  platform::InProcessMessenger messenger;
  messenger.setMethodCallHandler("pelmar/test",
                                 [](const platform::ChannelCall&, platform::ChannelReply reply) {
                                   reply(platform::Value(true));
                                 });
  wire::SocketServer server(messenger);
  ASSERT_TRUE(server.listen(path).has_value());

  // The main loop does not run meanwhile, so nothing is accepted yet.
  std::vector<int> clients;
  int refused = 0;
  for (int i = 0; i < 64; ++i) {
    const int fd = connectWithoutBlocking(path);
    if (fd >= 0) clients.push_back(fd);
    if (fd < 0) ++refused;
  }
  EXPECT_EQ(refused, 0);

  const std::string call = R"({"id": 1, "channel": "pelmar/test", "method": "ping"})"
                           "\n";
  for (int fd : clients) ASSERT_EQ(write(fd, call.data(), call.size()), ssize_t(call.size()));
  std::vector<std::string> replies(clients.size());
  auto everyoneAnswered = [&] {
    bool all = true;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      char buffer[256];
      const ssize_t n = read(clients[i], buffer, sizeof buffer);
      if (n > 0) replies[i].append(buffer, std::size_t(n));
      all = all && replies[i].ends_with("\n");
    }
    return all;
  };
  EXPECT_TRUE(runMainUntil(everyoneAnswered, std::chrono::seconds(10)));
  for (const std::string& reply : replies) EXPECT_EQ(reply, "{\"id\":1,\"result\":true}\n");
  for (int fd : clients) close(fd);
}

// One host per socket: a second one asks the host that serves it to reopen and leaves it in
// place, and something that is no socket is refused and left as it is.
TEST(WireSocket, ASecondHostReopensTheFirstAndNeverTakesItsPlace) {
  TempDir dir;
  const std::string path = dir / "ui.sock";
  struct Reopens : platform::HostAppDelegate {
    std::atomic<int> count = 0;
    bool applicationShouldHandleReopen(platform::Application&, bool, const std::string&) override {
      ++count;
      return true;
    }
  } reopens;
  platform::os::HeadlessApplication application;
  application.setDelegate(&reopens);
  platform::InProcessMessenger messenger;
  wire::SocketServer server(messenger);
  wire::installApplicationChannel(messenger, application);
  const auto first = wire::claimSocket(server, path, true);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, wire::SocketClaim::Listening);

  // The second host waits for the answer, which the first gives from its main loop.
  std::atomic<bool> done = false;
  std::optional<platform::Result<wire::SocketClaim>> second;
  std::thread secondHost([&] {
    platform::InProcessMessenger itsMessenger;
    wire::SocketServer itsServer(itsMessenger);
    second.emplace(wire::claimSocket(itsServer, path, true));
    done = true;
  });
  EXPECT_TRUE(runMainUntil([&] { return done.load(); }, std::chrono::seconds(20)));
  secondHost.join();
  ASSERT_TRUE(second.has_value() && second->has_value()) << second->error().message;
  EXPECT_EQ(**second, wire::SocketClaim::Reopened);
  EXPECT_EQ(reopens.count, 1);
  EXPECT_EQ(wire::probeSocket(path), wire::SocketState::Live);

  const std::string inTheWay = dir / "file";
  writeFile(inTheWay, "kept");
  const auto refused = wire::claimSocket(server, inTheWay, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, inTheWay + " is in the way and is not a socket");
  EXPECT_EQ(readFile(inTheWay), "kept");
}

// A second start hands its activation token to the running host with the reopen, which passes
// on a usable one and drops anything else.
TEST(WireSocket, AReopenCarriesTheSecondStartsActivationToken) {
  TempDir dir;
  const std::string path = dir / "ui.sock";
  struct Reopens : platform::HostAppDelegate {
    std::vector<std::string> tokens;
    bool applicationShouldHandleReopen(platform::Application&, bool,
                                       const std::string& token) override {
      tokens.push_back(token);
      return true;
    }
  } reopens;
  platform::os::HeadlessApplication application;
  application.setDelegate(&reopens);
  platform::InProcessMessenger messenger;
  wire::SocketServer server(messenger);
  wire::installApplicationChannel(messenger, application);
  ASSERT_TRUE(wire::claimSocket(server, path, true).has_value());

  const std::string longest(platform::kMaxActivationTokenLength, 't');
  const std::string sent[] = {"plasma-7f3a_TIME99", "", "two words", "\x01", longest,
                              longest + "t"};
  for (const std::string& token : sent) {
    std::atomic<bool> done = false;
    std::thread secondHost([&] {
      platform::InProcessMessenger itsMessenger;
      wire::SocketServer itsServer(itsMessenger);
      EXPECT_EQ(wire::claimSocket(itsServer, path, true, token), wire::SocketClaim::Reopened);
      done = true;
    });
    EXPECT_TRUE(runMainUntil([&] { return done.load(); }, std::chrono::seconds(20)));
    secondHost.join();
  }
  EXPECT_EQ(reopens.tokens,
            (std::vector<std::string>{"plasma-7f3a_TIME99", "", "", "", longest, ""}));
}

// The token a start brings is Wayland's, else X11's, and either way leaves the environment.
TEST(WireSocket, TheStartsActivationTokenIsTakenOutOfTheEnvironment) {
  const struct {
    std::optional<std::string> wayland;
    std::optional<std::string> x11;
    std::string taken;
  } cases[] = {
      {"wayland-1", "x11-1", "wayland-1"},
      {std::nullopt, "x11-1", "x11-1"},
      {"", "x11-1", "x11-1"},
      {"bad token", "x11-1", "x11-1"},
      {"wayland-1", std::nullopt, "wayland-1"},
      {std::nullopt, std::nullopt, ""},
      {"\t", "\x7f", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv wayland("XDG_ACTIVATION_TOKEN", c.wayland);
    ScopedEnv x11("DESKTOP_STARTUP_ID", c.x11);
    EXPECT_EQ(wire::takeActivationToken(), c.taken);
    EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN"), nullptr);
    EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
  }
}

// `pelmarctl listen | head -1` ends when head does: a write to a pipe without reader kills it
// as it would any command-line tool, although GIO ignores that signal for its sockets.
TEST(WireSocket, PelmarctlListeningEndsWhenItsReaderGoes) {
  TempDir dir;
  const std::string path = dir / "ui.sock";
  platform::InProcessMessenger messenger;
  wire::SocketServer server(messenger);
  ASSERT_TRUE(server.listen(path).has_value());

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    signal(SIGPIPE, SIG_DFL);
    execl(PELMAR_CTL, "pelmarctl", "--socket", path.c_str(), "listen", nullptr);
    _exit(127);
  }
  close(out[0]);
  close(out[1]);

  int status = 0;
  // A frame on every turn of the loop: pelmarctl writes each one out as it comes.
  const bool ended = runMainUntil(
      [&] {
        messenger.invokeMethod("pelmar/test", "tick", platform::Value(true));
        return waitpid(child, &status, WNOHANG) == child;
      },
      std::chrono::seconds(10));
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
}

}  // namespace
}  // namespace pelmar::testing
