// The core's controller: read from the configuration, followed by the host, and its readings
// on the tray when no interface gives them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "controller/controller_follower.h"
#include "core/core_config.h"
#include "os/posix_file_manager.h"
#include "os/posix_process.h"
#include "support/host_harness.h"
#include "support/test_support.h"

namespace pelmar::testing {
namespace {

using core::CoreController;
using json = nlohmann::json;

// --- Reading the controller -------------------------------------------------------------

TEST(CoreController, ReadFromTheConfiguration) {
  struct Case {
    const char* config;
    std::optional<CoreController> expected;
  };
  const Case cases[] = {
      {R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:9090",
                                           "secret": "s3cret"}}})",
       CoreController{"http://127.0.0.1:9090", "s3cret"}},
      {R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:9090"}}})",
       CoreController{"http://127.0.0.1:9090", ""}},
      {R"({"experimental": {"clash_api": {"external_controller": ":9090", "secret": null}}})",
       CoreController{"http://127.0.0.1:9090", ""}},
      {R"({"experimental": {"clash_api": {"external_controller": "0.0.0.0:9090"}}})",
       CoreController{"http://127.0.0.1:9090", ""}},
      {R"({"experimental": {"clash_api": {"external_controller": "[::]:9090"}}})",
       CoreController{"http://[::1]:9090", ""}},
      {R"({"experimental": {"clash_api": {"external_controller": "[::1]:65535"}}})",
       CoreController{"http://[::1]:65535", ""}},
      {R"({"experimental": {"clash_api": {"external_controller": "localhost:1"}}})",
       CoreController{"http://localhost:1", ""}},
      {R"({"experimental": {"clash_api": {"external_controller": "127.8.9.10:80"}}})",
       CoreController{"http://127.8.9.10:80", ""}},
      // No controller: none of these is an error.
      {R"({"inbounds": []})", std::nullopt},
      {R"({"experimental": {}})", std::nullopt},
      {R"({"experimental": {"clash_api": {"external_controller": ""}}})", std::nullopt},
      {R"({"experimental": {"clash_api": {"external_controller": 9090}}})", std::nullopt},
      {R"({"experimental": {"clash_api": []}})", std::nullopt},
      {R"([1, 2])", std::nullopt},
      {"not json at all", std::nullopt},
      {"{\"experimental\": {\"clash_api\": {\"external_controller\": \"127.0.0.1:90\xff\"}}}",
       std::nullopt},
      // Not on loopback: the host talks to no other address.
      {R"({"experimental": {"clash_api": {"external_controller": "192.168.1.2:9090"}}})",
       std::nullopt},
      {R"({"experimental": {"clash_api": {"external_controller": "128.0.0.1:9090"}}})",
       std::nullopt},
      {R"({"experimental": {"clash_api": {"external_controller": "[fe80::1]:9090"}}})",
       std::nullopt},
      {R"({"experimental": {"clash_api": {"external_controller": "example.com:9090"}}})",
       std::nullopt},
      {R"({"experimental": {"clash_api": {"external_controller": "localhost.example.com:90"}}})",
       std::nullopt},
      {R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1.evil:9090"}}})",
       std::nullopt},
      // Malformed addresses.
      {R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1"}}})", std::nullopt},
      {R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:0"}}})", std::nullopt},
      {R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:65536"}}})",
       std::nullopt},
      {R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:+80"}}})",
       std::nullopt},
      {R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:80/x"}}})",
       std::nullopt},
      {R"({"experimental": {"clash_api": {"external_controller": "::1:9090"}}})", std::nullopt},
      {R"({"experimental": {"clash_api": {"external_controller": "127.1:9090"}}})", std::nullopt},
      {R"({"experimental": {"clash_api": {"external_controller": "127.0.0.256:9090"}}})",
       std::nullopt},
      {R"({"experimental": {"clash_api": {"external_controller": "user@127.0.0.1:9090"}}})",
       std::nullopt},
      // A secret that cannot travel in a header.
      {R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:9090",
                                           "secret": "a\r\nX-Injected: 1"}}})",
       std::nullopt},
      {R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:9090",
                                           "secret": 42}}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(core::coreControllerOf(c.config), c.expected);
  }
}

TEST(CoreController, AConfigurationThatCannotBeReadNamesNone) {
  TempDir dir;
  platform::os::PosixFileManager files;
  const std::string valid =
      R"({"experimental": {"clash_api": {"external_controller": "127.0.0.1:9090"}}})";
  writeFile(dir / "good.json", valid);
  ASSERT_TRUE(core::readCoreController(files, dir / "good.json"));
  // Missing, a folder, empty path, and beyond the bound on what the host reads.
  std::filesystem::create_directory(dir / "folder");
  writeFile(dir / "huge.json", valid.substr(0, valid.size() - 1) + ", \"pad\": \"" +
                                   std::string(17 << 20, 'x') + "\"}");
  for (const std::string& path :
       {dir / "missing.json", dir / "folder", std::string(), dir / "huge.json"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(core::readCoreController(files, path), std::nullopt);
  }
}

// --- The stream's lines -----------------------------------------------------------------

TEST(ControllerStream, LinesBecomeReadingsAndEverythingElseIsSkipped) {
  using controller::Traffic;
  struct Case {
    std::string line;
    std::optional<Traffic> expected;
  };
  const Case cases[] = {
      {R"({"up": 10, "down": 20})", Traffic{10, 20}},
      {"{\"up\":0,\"down\":0}\r", Traffic{0, 0}},
      {R"({"down": 5, "up": 9223372036854775807, "extra": [1]})", Traffic{9223372036854775807, 5}},
      {R"({"up": 18446744073709551615, "down": 1})", std::nullopt},
      {R"({"up": -1, "down": 1})", std::nullopt},
      {R"({"up": 1.5, "down": 1})", std::nullopt},
      {R"({"up": "1", "down": 1})", std::nullopt},
      {R"({"up": 1})", std::nullopt},
      {R"([1, 2])", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {std::string(200, '['), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    EXPECT_EQ(controller::parseTrafficLine(c.line), c.expected);
  }
}

TEST(ControllerStream, LinesAreSplitAcrossReadsAndAnOverlongOneIsDroppedWhole) {
  controller::LineSplitter splitter(8);
  std::vector<std::string> lines;
  const auto keep = [&lines](std::string_view line) { lines.emplace_back(line); };
  splitter.feed("ab", keep);
  splitter.feed("c\nde", keep);
  splitter.feed("f\n123456789", keep);  // the third line is over the bound already
  splitter.feed("0123\nok\n", keep);
  splitter.feed("12345678\n", keep);  // exactly the bound
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "def", "ok", "12345678"}));
}

// --- The host following its core --------------------------------------------------------

// A loopback port that nothing listens on now.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A configuration for the stand-in core in the real core's JSON form.
std::string writeJsonConfig(HostHarness& h, const std::string& name,
                            const std::string& externalController,
                            const std::optional<std::string>& secret,
                            json standIn = json::object()) {
  h.installCoreWithConfig(name);  // puts the stand-in at the core path
  standIn["record"] = h.root / (name + ".record");
  json api = {{"external_controller", externalController}};
  if (secret) api["secret"] = *secret;
  const std::string path = h.root / (name + ".json");
  writeFile(path, json({{"stand_in", standIn}, {"experimental", {{"clash_api", api}}}}).dump());
  return path;
}

// The speeds that the tray's first item shows beside its icon; "" for none.
std::string traySpeeds(HostHarness& h, wire::SocketClient& client) {
  const json shown = h.call(client, "pelmar/inspect", "statusBar");
  if (!shown.contains("result") || shown["result"].empty()) return "(no item)";
  return shown["result"][0].value("imageText", "(none)");
}

json result(const json& reply) {
  return reply.value("result", json("no result"));
}

// A controller of its own, outside the host's care: a stand-in core that the test runs.
class OwnController {
 public:
  OwnController(HostHarness& h, int port, const std::string& secret)
      : record(h.root / "own.record"), port_(port) {
    const std::string config = h.root / "own.json";
    writeFile(config, json({{"stand_in", {{"record", record}}},
                            {"experimental",
                             {{"clash_api",
                               {{"external_controller", "127.0.0.1:" + std::to_string(port)},
                                {"secret", secret}}}}}})
                          .dump());
    platform::LaunchRequest request;
    request.executablePath = standInCorePath();
    request.arguments = {"run", "-c", config};
    request.standardInput = platform::InputMode::Empty;
    auto launched = launcher_.launch(request);
    if (launched) process_ = *launched;
  }
  ~OwnController() {
    if (process_) {
      process_->sendSignal(SIGKILL);
      process_->waitUntilExit();
    }
  }
  bool listening() const {
    return process_ && waitForRecordLine(record, "controller port=" + std::to_string(port_));
  }
  const std::string record;

 private:
  int port_;
  platform::os::PosixProcessLauncher launcher_;
  std::shared_ptr<platform::Process> process_;
};

TEST(HostController, TheTrayShowsTheControllersSpeedsWithoutAnyInterface) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  HostHarness h;
  h.keepErrors = true;
  // A proxy for everything, where nothing listens: the host goes to its core directly.
  h.extraEnvironment["http_proxy"] = "http://127.0.0.1:9";
  h.extraEnvironment["all_proxy"] = "http://127.0.0.1:9";
  h.extraEnvironment["no_proxy"] = "";
  h.start();
  auto listener = h.startListener();
  ASSERT_NE(listener, nullptr);
  auto client = h.connect();
  ASSERT_EQ(result(h.call(client, "pelmar/tray", "init")), true);
  EXPECT_EQ(result(h.call(client, "pelmar/core", "controller")), nullptr);  // no core yet

  // Lines a controller should never send come before every reading: they are skipped.
  const std::string config = writeJsonConfig(h, "core", "127.0.0.1:" + std::to_string(port),
                                             "s3cret", {{"traffic_garbage", "1"}});
  ASSERT_EQ(result(h.call(client, "pelmar/singbox", "start", h.startArguments(config))), true);
  EXPECT_EQ(result(h.call(client, "pelmar/core", "controller")),
            json({{"url", "http://127.0.0.1:" + std::to_string(port)}, {"secret", "s3cret"}}));
  EXPECT_TRUE(eventually([&] { return traySpeeds(h, client) == "1 K/s ↑  2 K/s ↓"; }))
      << traySpeeds(h, client);

  // Stopped: the tray shows nothing passing, and nobody asks for the controller any more.
  ASSERT_EQ(result(h.call(client, "pelmar/singbox", "stop")), nullptr);
  EXPECT_EQ(result(h.call(client, "pelmar/core", "controller")), nullptr);
  EXPECT_EQ(traySpeeds(h, client), "0 B/s ↑  0 B/s ↓");
  const auto heard = h.stopAndHear(*listener);
  // Every interface heard of the core with its controller.
  ASSERT_TRUE(heard);
  bool told = false;
  std::istringstream lines(*heard);
  for (std::string line; std::getline(lines, line);) {
    const json call = json::parse(line, nullptr, false);
    if (call.is_object() && call.value("method", "") == "coreStarted") {
      told = call["args"]["controller"] ==
             json({{"url", "http://127.0.0.1:" + std::to_string(port)}, {"secret", "s3cret"}});
    }
  }
  EXPECT_TRUE(told) << *heard;
  // The secret is the interface's to have, and nothing the host writes holds it.
  EXPECT_EQ(h.errors().find("s3cret"), std::string::npos) << h.errors();
}

TEST(HostController, AWrongOrMissingSecretGivesNoSpeeds) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  HostHarness h;
  h.keepErrors = true;
  h.start();
  auto client = h.connect();
  ASSERT_EQ(result(h.call(client, "pelmar/tray", "init")), true);
  OwnController own(h, port, "Right-Secret-91");
  ASSERT_TRUE(own.listening());
  const std::string address = "127.0.0.1:" + std::to_string(port);

  for (const std::optional<std::string>& secret :
       {std::optional<std::string>("Wrong-Secret-37"), std::optional<std::string>()}) {
    SCOPED_TRACE(secret.value_or("(none)"));
    const std::size_t refusedBefore = recordValues(own.record, "controller refused").size();
    // The host's core cannot have the port; it runs on without a controller of its own.
    const std::string config = writeJsonConfig(h, "core", address, secret);
    ASSERT_EQ(result(h.call(client, "pelmar/singbox", "start", h.startArguments(config))), true);
    EXPECT_TRUE(eventually(
        [&] { return recordValues(own.record, "controller refused").size() > refusedBefore; }));
    EXPECT_EQ(traySpeeds(h, client), "");
    EXPECT_EQ(result(h.call(client, "pelmar/singbox", "isRunning")), true);
  }
  h.stop();
  EXPECT_NE(h.errors().find("does not accept its secret"), std::string::npos) << h.errors();
  EXPECT_EQ(h.errors().find("Secret-"), std::string::npos) << h.errors();
}

TEST(HostController, AStreamThatDropsIsOpenedAgain) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  HostHarness h;
  h.start();
  auto client = h.connect();
  ASSERT_EQ(result(h.call(client, "pelmar/tray", "init")), true);
  // Each stream is cut after three readings; the next one counts 10 KiB/s more.
  const std::string config =
      writeJsonConfig(h, "core", "127.0.0.1:" + std::to_string(port), std::nullopt,
                      {{"traffic_drop_after", "3"}, {"traffic_step", "10240"}});
  ASSERT_EQ(result(h.call(client, "pelmar/singbox", "start", h.startArguments(config))), true);
  EXPECT_TRUE(waitForRecordLine(h.root / "core.record", "traffic dropped connection=1"));
  EXPECT_TRUE(eventually([&] { return traySpeeds(h, client) != ""; })) << traySpeeds(h, client);
  EXPECT_TRUE(waitForRecordLine(h.root / "core.record", "traffic connection=3"));
  // The third stream or a later one (a slow machine may have gone through more): 1 + 10 K per
  // stream up, one more down.
  EXPECT_TRUE(eventually([&] {
    int up = 0;
    int down = 0;
    return std::sscanf(traySpeeds(h, client).c_str(), "%d K/s ↑  %d K/s ↓", &up, &down) == 2 &&
           up >= 21 && up % 10 == 1 && down == up + 1;
  })) << traySpeeds(h, client);
}

TEST(HostController, NoUsableControllerIsFollowedAndNothingIsWrong) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  HostHarness h;
  h.keepErrors = true;
  h.start();
  auto client = h.connect();
  ASSERT_EQ(result(h.call(client, "pelmar/tray", "init")), true);
  const std::string loopback = "127.0.0.1:" + std::to_string(port);

  struct Case {
    const char* name;
    std::string config;
    bool controllerServed;  // whether the stand-in serves a controller the host must leave alone
  };
  const Case cases[] = {
      {"none", h.installCoreWithConfig("none"), false},
      {"unreadable",
       [&] {
         // Beyond what the host reads of a configuration; the core reads it and serves.
         const std::string path = writeJsonConfig(h, "unreadable", loopback, std::nullopt);
         json config = json::parse(readFile(path));
         config["pad"] = std::string(17 << 20, ' ');
         writeFile(path, config.dump());
         return path;
       }(),
       true},
      // The kernel refuses a TCP connection to the broadcast address by itself: even a host
      // that wrongly tried would send nothing anywhere.
      {"elsewhere",
       writeJsonConfig(h, "elsewhere", "255.255.255.255:" + std::to_string(port), std::nullopt),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(result(h.call(client, "pelmar/singbox", "start", h.startArguments(c.config))), true);
    EXPECT_EQ(result(h.call(client, "pelmar/core", "controller")), nullptr);
    if (c.controllerServed) {
      ASSERT_TRUE(waitForRecordLine(h.root / (std::string(c.name) + ".record"),
                                    "controller port=" + std::to_string(port)));
    }
    // Two ticks of the host's feed: the tray stays as it was.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(traySpeeds(h, client), "");
    EXPECT_TRUE(recordValues(h.root / (std::string(c.name) + ".record"), "traffic").empty());
    ASSERT_EQ(result(h.call(client, "pelmar/singbox", "stop")), nullptr);
  }
  h.stop();
  EXPECT_EQ(h.errors().find("controller"), std::string::npos) << h.errors();
}

TEST(HostController, AnInterfacesOwnSpeedsWinAndTheHostTakesOverWhenTheyStop) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  HostHarness h;
  h.start();
  auto client = h.connect();
  ASSERT_EQ(result(h.call(client, "pelmar/tray", "init")), true);
  const std::string config = writeJsonConfig(h, "core", "127.0.0.1:" + std::to_string(port), "s");
  ASSERT_EQ(result(h.call(client, "pelmar/singbox", "start", h.startArguments(config))), true);
  ASSERT_TRUE(eventually([&] { return traySpeeds(h, client) == "1 K/s ↑  2 K/s ↓"; }));

  // The interface sends its own every 300 ms for 3 s: the host's ticks leave them be.
  const std::string own = "7 B/s ↑  9 B/s ↓";
  ASSERT_EQ(result(h.call(client, "pelmar/tray", "updateTraffic", {{"up", 7}, {"down", 9}})),
            nullptr);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(traySpeeds(h, client), own) << i;
    h.call(client, "pelmar/tray", "updateTraffic", {{"up", 7}, {"down", 9}});
  }
  // It falls silent: the host takes the tray back.
  EXPECT_TRUE(eventually([&] { return traySpeeds(h, client) == "1 K/s ↑  2 K/s ↓"; }))
      << traySpeeds(h, client);
}

TEST(HostController, FollowingEndsWithTheCore) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  HostHarness h;
  h.start();
  auto client = h.connect();
  ASSERT_EQ(result(h.call(client, "pelmar/tray", "init")), true);
  // The controller outlives the host's cores here, so that it shows the host letting go.
  OwnController own(h, port, "s");
  ASSERT_TRUE(own.listening());
  const std::string address = "127.0.0.1:" + std::to_string(port);

  struct Case {
    const char* name;
    json standIn;
    bool stopped;  // by "stop"; else the core exits by itself
  };
  const Case cases[] = {
      {"stopped", json::object(), true},
      {"exited", {{"exit", "0"}, {"sleep_ms", "6000"}}, false},
  };
  int connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++connection;
    const std::string config = writeJsonConfig(h, c.name, address, "s", c.standIn);
    ASSERT_EQ(result(h.call(client, "pelmar/singbox", "start", h.startArguments(config))), true);
    ASSERT_TRUE(waitForRecordLine(own.record, "traffic connection=" + std::to_string(connection)));
    ASSERT_TRUE(eventually([&] { return traySpeeds(h, client) == "1 K/s ↑  2 K/s ↓"; }));
    if (c.stopped) {
      ASSERT_EQ(result(h.call(client, "pelmar/singbox", "stop")), nullptr);
    }
    EXPECT_TRUE(waitForRecordLine(
        own.record, "traffic closed by peer connection=" + std::to_string(connection)));
    EXPECT_TRUE(eventually([&] { return traySpeeds(h, client) == "0 B/s ↑  0 B/s ↓"; }))
        << traySpeeds(h, client);
  }
  // Nothing is asked for after that.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(
      recordValues(own.record, "traffic connection=" + std::to_string(connection + 1)).empty());
}

}  // namespace
}  // namespace pelmar::testing
