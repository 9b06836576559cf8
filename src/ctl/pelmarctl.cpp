// pelmarctl: the command-line interface to a running host.
//
//   pelmarctl [--socket PATH] call CHANNEL METHOD [ARGS-JSON]
//   pelmarctl [--socket PATH] listen
//
// "call" prints the reply as one JSON line: the result, the error object, or
// {"notImplemented":true}; it exits 0 for a result, 1 for an error reply, 3 for not-implemented
// and 2 when the host cannot be reached or the command line is wrong. "listen" prints every
// call that the host sends to its interfaces until the host goes away.

#include <cstdio>
#include <string>
#include <vector>

#include "app/host_options.h"
#include "platform/linux/json_value.h"
#include "platform/linux/socket_client.h"
#include "platform/linux/socket_path.h"

namespace {

using pelmar::platform::os::SocketClient;

constexpr int kResult = 0;
constexpr int kErrorReply = 1;
constexpr int kTransportFailure = 2;
constexpr int kNotImplemented = 3;

const char* kUsage =
    "usage: pelmarctl [--socket PATH] call CHANNEL METHOD [ARGS-JSON]\n"
    "       pelmarctl [--socket PATH] listen\n"
    "       pelmarctl --help | --version\n"
    "\n"
    "  call    sends one call and prints its reply as a JSON line; exit status 0 for a\n"
    "          result, 1 for an error reply, 3 for not implemented, 2 when the host cannot\n"
    "          be reached\n"
    "  listen  prints every call the host sends to its interfaces, one JSON line each\n"
    "\n"
    "  --socket PATH  the host's socket (default $XDG_RUNTIME_DIR/pelmar/ui.sock)\n";

int fail(const std::string& message) {
  std::fprintf(stderr, "pelmarctl: %s\n", message.c_str());
  return kTransportFailure;
}

void printLine(const nlohmann::json& json) {
  std::fputs((pelmar::platform::os::dumpJson(json) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int call(SocketClient& client, const std::vector<std::string>& words) {
  if (words.size() < 3 || words.size() > 4)
    return fail(std::string("call takes CHANNEL METHOD [ARGS-JSON]\n") + kUsage);
  nlohmann::json frame = {{"id", 1}, {"channel", words[1]}, {"method", words[2]}};
  if (words.size() == 4) {
    auto arguments = pelmar::platform::os::parseJson(words[3]);
    if (!arguments) return fail("ARGS-JSON is not valid JSON: " + words[3]);
    frame["args"] = std::move(*arguments);
  }
  if (auto sent = client.send(frame); !sent) return fail(sent.error().message);
  for (;;) {
    auto next = client.nextFrame(std::chrono::milliseconds(-1));
    if (!next) return fail(next.error().message);
    const nlohmann::json& reply = **next;
    if (!reply.is_object() || reply.value("id", nlohmann::json()) != 1) continue;
    if (reply.contains("result")) {
      printLine(reply["result"]);
      return kResult;
    }
    if (reply.contains("error")) {
      printLine(reply["error"]);
      return kErrorReply;
    }
    printLine({{"notImplemented", true}});
    return kNotImplemented;
  }
}

int listen(SocketClient& client) {
  for (;;) {
    auto next = client.nextFrame(std::chrono::milliseconds(-1));
    if (!next) return 0;  // the host has gone
    if ((*next)->is_object() && !(*next)->contains("id")) printLine(**next);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  std::string socketPath = pelmar::platform::os::defaultSocketPath();
  if (!words.empty() && (words[0] == "--help" || words[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!words.empty() && words[0] == "--version") {
    std::printf("pelmarctl %s\n", pelmar::app::kHostVersion);
    return 0;
  }
  if (words.size() >= 2 && words[0] == "--socket") {
    socketPath = words[1];
    words.erase(words.begin(), words.begin() + 2);
  }
  if (words.empty() || (words[0] != "call" && words[0] != "listen")) {
    return fail(std::string("say what to do\n") + kUsage);
  }
  auto client = SocketClient::connect(socketPath);
  if (!client) return fail("cannot reach the host: " + client.error().message);
  return words[0] == "call" ? call(*client, words) : listen(*client);
}
