// How long another client waits while the system proxy changes: a running `pelmar` gets a
// number of proxy changes ("enable" and "disable" in turn) on one connection, while a second
// connection asks "pelmar/singbox isRunning" every millisecond. Prints the time the changes took
// and the other client's longest, 99th-percentile and median wait. The host keeps GNOME's
// settings in a keyfile of its own folder (GSETTINGS_BACKEND=keyfile), never the machine's; in a
// KDE session it writes kioslaverc there too, through kwriteconfig when the PATH has one, and
// it is given no session bus to signal.
//
// Arguments: changes (20), the session ("gnome" or "kde"), and another build of `pelmar` to
// measure instead of this tree's. For steadier figures run it as
// `chrt -f 10 taskset -c 1 pelmar_proxy_bench` (root).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/posix_process.h"
#include "wire/socket_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Sends a call and waits for its reply; nothing when the host does not answer.
std::optional<json> call(pelmar::wire::SocketClient& client, int id, const std::string& channel,
                         const std::string& method, json args = nullptr) {
  json frame = {{"id", id}, {"channel", channel}, {"method", method}};
  if (!args.is_null()) frame["args"] = std::move(args);
  if (!client.send(frame)) return std::nullopt;
  for (;;) {
    auto next = client.nextFrame(std::chrono::seconds(60));
    if (!next || !*next) return std::nullopt;
    if ((**next).value("id", json()) == id) return **next;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string session = argc > 2 ? argv[2] : "gnome";
  const std::string hostProgram = argc > 3 ? argv[3] : PELMAR_HOST;
  if (session != "gnome" && session != "kde") {
    std::fprintf(stderr, "usage: pelmar_proxy_bench [changes] [gnome|kde] [pelmar]\n");
    return 2;
  }

  char pattern[] = "/tmp/pelmar proxy bench+XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path root = pattern;
  const std::string socketPath = root / "run/ui.sock";
  const std::string bundle = root / "Pelmar.app";
  std::filesystem::create_directories(bundle + "/Contents/Resources");
  std::ofstream(bundle + "/Contents/Info.json")
      << R"({"identifier": "com.pelmar.bench", "name": "Pelmar", "version": "0", "build": "0"})";

  pelmar::platform::os::PosixProcessLauncher launcher;
  pelmar::platform::LaunchRequest request;
  request.executablePath = hostProgram;
  request.arguments = {"--headless", "--socket",    socketPath,  "--bundle",
                       bundle,       "--elevation", "/bin/false"};
  request.environment = launcher.environment();
  auto& environment = *request.environment;
  environment["XDG_DATA_HOME"] = root / "data";
  environment["XDG_CONFIG_HOME"] = root / "config";
  environment["GSETTINGS_BACKEND"] = "keyfile";
  environment["XDG_CURRENT_DESKTOP"] = session == "kde" ? "KDE" : "GNOME";
  environment.erase("DBUS_SESSION_BUS_ADDRESS");
  environment.erase("XDG_RUNTIME_DIR");
  request.standardError = pelmar::platform::OutputMode::Discard;
  auto host = launcher.launch(request);
  if (!host) {
    std::fprintf(stderr, "cannot start the host: %s\n", host.error().message.c_str());
    return 1;
  }

  auto connect = [&]() -> std::optional<pelmar::wire::SocketClient> {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (auto client = pelmar::wire::SocketClient::connect(socketPath)) return std::move(*client);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  };
  auto changing = connect();
  auto other = connect();
  int status = 0;
  if (!changing || !other) {
    std::fprintf(stderr, "the host did not start\n");
    status = 1;
  } else {
    // The other client asks from the first change to the last, then stops.
    std::atomic<bool> done = false;
    std::vector<double> waits;
    bool otherFailed = false;
    std::thread asking([&] {
      for (int id = 1; !done; ++id) {
        const auto begin = Clock::now();
        auto reply = call(*other, id, "pelmar/singbox", "isRunning");
        if (!reply || reply->value("result", json()) != false) {
          otherFailed = true;
          return;
        }
        waits.push_back(milliseconds(Clock::now() - begin));
        // A client that asks as an interface would, often but not in a busy loop, which on one
        // processor would starve the host's own threads.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });

    const auto begin = Clock::now();
    for (int i = 0; i < changes && status == 0; ++i) {
      auto reply = i % 2 == 0 ? call(*changing, i, "pelmar/system_proxy", "enable",
                                     {{"port", 7890 + i}, {"bypass", {"localhost", "*.local"}}})
                              : call(*changing, i, "pelmar/system_proxy", "disable");
      if (!reply || reply->value("result", json()) != true) {
        std::fprintf(stderr, "change %d failed: %s\n", i,
                     reply ? reply->dump().c_str() : "no reply");
        status = 1;
      }
    }
    const double total = milliseconds(Clock::now() - begin);
    done = true;
    asking.join();

    if (otherFailed || waits.empty()) {
      std::fprintf(stderr, "the other client got no proper answer\n");
      status = 1;
    } else if (status == 0) {
      std::sort(waits.begin(), waits.end());
      std::printf("session %s, host %s\n", session.c_str(), hostProgram.c_str());
      std::printf("%d proxy changes took %.1f ms (%.2f ms each)\n", changes, total,
                  total / changes);
      std::printf(
          "other client: %zu isRunning calls meanwhile; longest wait %.2f ms, p99 %.2f ms, "
          "median %.3f ms\n",
          waits.size(), waits.back(), waits[waits.size() * 99 / 100], waits[waits.size() / 2]);
    }
  }

  (*host)->sendSignal(SIGTERM);
  if (!(*host)->waitUntilExit(std::chrono::seconds(10))) {
    (*host)->sendSignal(SIGKILL);
    (*host)->waitUntilExit();
  }
  std::filesystem::remove_all(root);
  return status;
}
