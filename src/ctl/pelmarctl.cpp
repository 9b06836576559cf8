// pelmarctl: the command-line interface to a running host.
//
//   pelmarctl [--socket PATH] call CHANNEL METHOD [ARGS-JSON]
//   pelmarctl [--socket PATH] listen
//   pelmarctl [--socket PATH] tray [--png FILE]
//   pelmarctl [--socket PATH] tray choose PATH
//
// "call" prints the reply as one JSON line: the result, the error object, or
// {"notImplemented":true}; it exits 0 for a result, 1 for an error reply, 3 for not-implemented
// and 2 when the host cannot be reached or the command line is wrong. "listen" prints every
// call that the host sends to its interfaces until the host goes away. "tray" prints the
// status bar's items and menus as an indented tree (and writes the first button's image with
// --png); "tray choose 4.1" clicks the second item of the submenu of the fifth menu item.

#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "pelmar/version.h"
#include "platform/value_json.h"
#include "wire/socket_client.h"
#include "wire/socket_path.h"

namespace {

using pelmar::wire::SocketClient;

constexpr int kResult = 0;
constexpr int kErrorReply = 1;
constexpr int kTransportFailure = 2;
constexpr int kNotImplemented = 3;

const char* kUsage =
    "usage: pelmarctl [--socket PATH] call CHANNEL METHOD [ARGS-JSON]\n"
    "       pelmarctl [--socket PATH] listen\n"
    "       pelmarctl [--socket PATH] tray [--png FILE]\n"
    "       pelmarctl [--socket PATH] tray choose PATH\n"
    "       pelmarctl --help | --version\n"
    "\n"
    "  call    sends one call and prints its reply as a JSON line; exit status 0 for a\n"
    "          result, 1 for an error reply, 3 for not implemented, 2 when the host cannot\n"
    "          be reached\n"
    "  listen  prints every call the host sends to its interfaces, one JSON line each\n"
    "  tray    prints the status bar's items and menus as a tree; --png FILE writes the\n"
    "          first item's button image; \"choose 4.1\" clicks menu item 4, then item 1\n"
    "          of its submenu, as a user would\n"
    "\n"
    "  --socket PATH  the host's socket (default $XDG_RUNTIME_DIR/pelmar/ui.sock)\n";

int fail(const std::string& message) {
  std::fprintf(stderr, "pelmarctl: %s\n", message.c_str());
  return kTransportFailure;
}

void printLine(const nlohmann::json& json) {
  std::fputs((pelmar::platform::dumpJson(json) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Sends one call and waits for its reply frame; the exit status of a transport failure instead.
std::variant<nlohmann::json, int> exchange(SocketClient& client, const std::string& channel,
                                           const std::string& method, nlohmann::json args) {
  nlohmann::json frame = {{"id", 1}, {"channel", channel}, {"method", method}};
  if (!args.is_null()) frame["args"] = std::move(args);
  if (auto sent = client.send(frame); !sent) return fail(sent.error().message);
  for (;;) {
    auto next = client.nextFrame(std::chrono::milliseconds(-1));
    if (!next) return fail(next.error().message);
    if ((*next)->is_object() && (*next)->value("id", nlohmann::json()) == 1) return **next;
  }
}

int call(SocketClient& client, const std::vector<std::string>& words) {
  if (words.size() < 3 || words.size() > 4) {
    return fail(std::string("call takes CHANNEL METHOD [ARGS-JSON]\n") + kUsage);
  }
  nlohmann::json arguments;
  if (words.size() == 4) {
    auto parsed = pelmar::platform::parseJson(words[3]);
    if (!parsed) return fail("ARGS-JSON is not valid JSON: " + words[3]);
    arguments = std::move(*parsed);
  }
  auto exchanged = exchange(client, words[1], words[2], std::move(arguments));
  if (auto* status = std::get_if<int>(&exchanged)) return *status;
  const nlohmann::json& reply = std::get<nlohmann::json>(exchanged);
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

// One reply's result, or the exit status that a failure gives (an error reply is printed).
std::variant<nlohmann::json, int> request(SocketClient& client, const std::string& channel,
                                          const std::string& method, nlohmann::json args) {
  auto exchanged = exchange(client, channel, method, std::move(args));
  if (auto* status = std::get_if<int>(&exchanged)) return *status;
  const nlohmann::json& reply = std::get<nlohmann::json>(exchanged);
  if (reply.contains("result")) return reply["result"];
  if (reply.contains("error")) {
    printLine(reply["error"]);
    return kErrorReply;
  }
  return fail("the host has no status bar to show");
}

std::string decodeBase64(const std::string& text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '+')
      value = 62;
    else if (c == '/')
      value = 63;
    else
      continue;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

void printMenu(const nlohmann::json& menu, int depth) {
  if (!menu.is_array()) return;
  int index = 0;
  for (const auto& item : menu) {
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    line += std::to_string(index++) + "  ";
    if (item.value("separator", false)) {
      line += "────────";
    } else {
      line += item.value("state", "off") == "on" ? "[x] " : "[ ] ";
      line += item.value("title", "");
      const std::string key = item.value("keyEquivalent", "");
      if (!key.empty()) {
        std::string upper = key;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        line += "    " + item.value("keyModifier", "") + "+" + upper;
      }
      if (!item.value("enabled", true)) line += "    (disabled)";
      if (item.contains("submenu")) line += "  ▸";
    }
    std::puts(line.c_str());
    if (item.contains("submenu")) printMenu(item["submenu"], depth + 2);
  }
}

int tray(SocketClient& client, const std::vector<std::string>& words) {
  if (words.size() >= 2 && words[1] == "choose") {
    if (words.size() != 3) return fail(std::string("tray choose takes PATH, e.g. 4.1\n") + kUsage);
    nlohmann::json path = nlohmann::json::array();
    std::size_t start = 0;
    const std::string& text = words[2];
    while (start <= text.size()) {
      const auto dot = std::min(text.find('.', start), text.size());
      const std::string piece = text.substr(start, dot - start);
      if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos) {
        return fail("PATH is menu positions joined by dots, e.g. 4.1");
      }
      path.push_back(std::stoll(piece));
      start = dot + 1;
    }
    auto chosen = request(client, "pelmar/inspect", "choose", {{"path", path}});
    if (auto* status = std::get_if<int>(&chosen)) return *status;
    printLine(std::get<nlohmann::json>(chosen));
    return kResult;
  }
  std::string pngFile;
  if (words.size() == 3 && words[1] == "--png") {
    pngFile = words[2];
  } else if (words.size() != 1) {
    return fail(std::string("tray takes [--png FILE] or choose PATH\n") + kUsage);
  }
  auto shown = request(client, "pelmar/inspect", "statusBar", nullptr);
  if (auto* status = std::get_if<int>(&shown)) return *status;
  const nlohmann::json& items = std::get<nlohmann::json>(shown);
  if (!items.is_array() || items.empty()) {
    std::puts("(no status item)");
  }
  int index = 0;
  for (const auto& item : items) {
    // Appended piece by piece: GCC 12 at -O3 takes `"[" + std::string` for an overlapping copy
    // (-Wrestrict, a false positive of its own).
    std::string heading = "[";
    heading += std::to_string(index++);
    heading += "]";
    const auto& image = item.value("image", nlohmann::json());
    if (image.is_object()) {
      heading += " image " + std::to_string(image.value("width", 0)) + "x" +
                 std::to_string(image.value("height", 0));
    }
    if (!item.value("title", "").empty()) heading += " \"" + item.value("title", "") + "\"";
    std::puts(heading.c_str());
    printMenu(item.value("menu", nlohmann::json()), 1);
  }
  if (!pngFile.empty()) {
    if (!items.is_array() || items.empty() ||
        !items[0].value("image", nlohmann::json()).is_object()) {
      return fail("the first status item shows no image");
    }
    std::ofstream out(pngFile, std::ios::binary | std::ios::trunc);
    out << decodeBase64(items[0]["image"].value("png", ""));
    if (!out) return fail("cannot write " + pngFile);
  }
  std::fflush(stdout);
  return kResult;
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
  std::string socketPath = pelmar::wire::defaultSocketPath();
  if (words.size() >= 2 && words[0] == "--socket") {
    socketPath = words[1];
    words.erase(words.begin(), words.begin() + 2);
  }
  if (!words.empty() && (words[0] == "--help" || words[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!words.empty() && words[0] == "--version") {
    std::printf("pelmarctl %s\n", pelmar::kVersion);
    return 0;
  }
  if (words.empty() || (words[0] != "call" && words[0] != "listen" && words[0] != "tray")) {
    return fail(std::string("say what to do\n") + kUsage);
  }
  // GIO ignores SIGPIPE for the whole process once it makes a socket (its own sends never
  // raise it). What this process was given comes back, so that `pelmarctl listen | head -1`
  // still ends when its reader does instead of listening on for nobody.
  const auto inherited = std::signal(SIGPIPE, SIG_DFL);
  auto client = SocketClient::connect(socketPath);
  std::signal(SIGPIPE, inherited);
  if (!client) return fail("cannot reach the host: " + client.error().message);
  if (words[0] == "tray") return tray(*client, words);
  return words[0] == "call" ? call(*client, words) : listen(*client);
}
