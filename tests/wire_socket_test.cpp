// The wire library's sockets on their own: what their failures report, a client reaching a
// host that is slow to accept, and pelmarctl's end when its reader goes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "os/glib_dispatch.h"
#include "platform/in_process_messenger.h"
#include "support/test_support.h"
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

  // The main loop does not run yet, so nothing is accepted: fill the queue to the brim.
  std::vector<int> waiting;
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      close(fd);
      break;
    }
    waiting.push_back(fd);
    ASSERT_LT(waiting.size(), 1000u);
  }

  std::atomic<bool> done = false;
  std::optional<platform::Result<wire::SocketClient>> outcome;
  std::thread client([&] {
    outcome.emplace(wire::SocketClient::connect(path));
    done = true;
  });
  // Give the client the time to find the queue full; the host then serves again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(platform::os::GLibDispatch::runMainUntil([&] { return done.load(); },
                                                       std::chrono::seconds(10)));
  client.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value()) << outcome->error().message;
  for (int fd : waiting) close(fd);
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
  const bool ended = platform::os::GLibDispatch::runMainUntil(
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
