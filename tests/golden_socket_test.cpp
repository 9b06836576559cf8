// The socket protocol as a client sees it, byte for byte: every folder of tests/golden/socket
// is one conversation with a running host. The lines of its `in` are sent as they stand (blank
// lines and "\r" included), and the host must answer with exactly the lines of its `out`, in
// order, and nothing more. "@ROOT@" in either stands for the host's temporary folder and "@CWD@"
// for its working directory, so that a reply naming a path can be written down.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_harness.h"
#include "system/system.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The lines of `text`, each with its "\n".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    const auto next = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, next - start));
    start = next;
  }
  return lines;
}

// A plain client of the socket that reads the host's lines as bytes, not as parsed JSON.
class LineClient {
 public:
  explicit LineClient(const std::string& path)
      : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    connected_ =
        fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~LineClient() { system::closeDescriptor(fd_); }

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) { return system::writeAll(fd_, bytes).has_value(); }

  // The next line with its "\n"; empty when none comes within ten seconds.
  std::string nextLine() {
    for (;;) {
      if (const auto end = inbox_.find('\n'); end != std::string::npos) {
        std::string line = inbox_.substr(0, end + 1);
        inbox_.erase(0, end + 1);
        return line;
      }
      auto ready = system::waitReadable(fd_, std::chrono::seconds(10));
      if (!ready || !*ready) return {};
      char buffer[4096];
      auto n = system::readSome(fd_, buffer, sizeof buffer);
      if (!n || !*n || **n == 0) return {};
      inbox_.append(buffer, **n);
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string inbox_;
};

TEST(GoldenSocket, EveryConversationGetsExactlyItsReplies) {
  std::vector<fs::path> cases;
  for (const auto& entry : fs::directory_iterator(PELMAR_GOLDEN_SOCKET_DIR)) {
    if (entry.is_directory()) cases.push_back(entry.path());
  }
  std::sort(cases.begin(), cases.end());
  ASSERT_FALSE(cases.empty());

  HostHarness h;
  h.start();
  const std::string root = h.root.path();
  const std::string cwd = fs::current_path();
  auto expand = [&](std::string text) {
    replaceAll(text, "@ROOT@", root);
    replaceAll(text, "@CWD@", cwd);
    return text;
  };
  // Sent after each conversation: the next line must be its reply, so that a reply too many
  // shows where it came from.
  const std::string endCall = R"({"id":"golden-end","channel":"golden/none","method":"end"})";
  const std::string endReply = R"({"id":"golden-end","notImplemented":true})"
                               "\n";

  for (const fs::path& folder : cases) {
    SCOPED_TRACE(folder.filename().string());
    const std::vector<std::string> expected = linesOf(expand(readText(folder / "out")));
    ASSERT_FALSE(expected.empty()) << "no `out` in " << folder;
    LineClient client(h.socketPath);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(expand(readText(folder / "in"))));
    for (const std::string& line : expected) EXPECT_EQ(client.nextLine(), line);
    ASSERT_TRUE(client.send(endCall + "\n"));
    EXPECT_EQ(client.nextLine(), endReply) << "the host answered more than `out` holds";
  }
}

}  // namespace
}  // namespace pelmar::testing
