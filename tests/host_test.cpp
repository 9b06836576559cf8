// The running host end to end: the built `pelmar` and `pelmarctl`, a real socket, real cores.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/image.h"
#include "support/host_harness.h"
#include "support/pixels.h"
#include "system/system.h"
#include "wire/socket_server.h"

namespace pelmar::testing {
namespace {

using nlohmann::json;

json result(const json& reply) {
  return reply.value("result", json("no result"));
}

// A core started from the core path behind the host's back, as an earlier run would have left
// one; nothing when it did not come up.
std::shared_ptr<platform::Process> startStray(HostHarness& h) {
  platform::os::PosixProcessLauncher launcher;
  platform::LaunchRequest stray;
  stray.executablePath = h.corePath;
  stray.arguments = {"run", "-c", h.installCoreWithConfig("stray")};
  auto core = launcher.launch(stray);
  if (!core || !waitForRecordLine(h.root / "stray.record", "started")) return nullptr;
  return *core;
}

TEST(Host, WholeCycleThroughTheSocket) {
  HostHarness h;
  EXPECT_EQ(h.pelmarctl({"--version"}), std::pair(0, std::string("pelmarctl 0.1.0\n")));
  EXPECT_EQ(h.pelmarctl({"--help"}).first, 0);
  EXPECT_EQ(h.pelmarctl({"frobnicate"}).first, 2);
  EXPECT_EQ(h.runHost({"--version"}), std::pair(0, std::string("pelmar 0.1.0\n")));
  EXPECT_EQ(h.runHost({"--help"}).first, 0);
  EXPECT_EQ(h.runHost({"--no-such-option"}).first, 2);
  h.start();
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "isRunning"}),
            std::pair(0, std::string("false\n")));

  const std::string config = h.installCoreWithConfig("core");
  const std::string record = h.root / "core.record";
  const auto [startStatus, startOutput] =
      h.pelmarctl({"call", "pelmar/singbox", "start", h.startArguments(config).dump()});
  EXPECT_EQ(startStatus, 0);
  EXPECT_EQ(startOutput, "true\n");
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "reload"}), std::pair(0, std::string("true\n")));
  EXPECT_TRUE(waitForRecordLine(record, "reloaded"));
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "Start"}),
            std::pair(3, std::string("{\"notImplemented\":true}\n")));
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "stop"}), std::pair(0, std::string("null\n")));
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "reload"}).first, 1);
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/nothing", "x"}).first, 3);

  // Closing the window stops the core and keeps the application (and its socket) alive.
  auto client = h.connect();
  ASSERT_EQ(result(h.call(client, "pelmar/singbox", "start", h.startArguments(config))), true);
  const auto pid = recordedPid(record);
  ASSERT_TRUE(pid);
  EXPECT_EQ(result(h.call(client, "pelmar/window", "close")), nullptr);
  EXPECT_EQ(result(h.call(client, "pelmar/window", "isVisible")), false);
  // The stop itself runs behind the reply, off the main loop.
  EXPECT_TRUE(
      eventually([&] { return result(h.call(client, "pelmar/singbox", "isRunning")) == false; }));
  EXPECT_FALSE(processAlive(*pid));

  // A second start brings the window back and leaves.
  EXPECT_EQ(h.startSecond(), 0);
  EXPECT_EQ(result(h.call(client, "pelmar/window", "isVisible")), true);
  EXPECT_TRUE(h.process().isRunning());

  // A termination request: the sweep asks the cores to go, the socket file goes, exit 0.
  std::filesystem::remove(record);
  ASSERT_EQ(result(h.call(client, "pelmar/singbox", "start", h.startArguments(config))), true);
  const auto last = recordedPid(record);
  h.process().sendSignal(SIGTERM);
  ASSERT_TRUE(h.process().waitUntilExit(std::chrono::seconds(10)));
  EXPECT_EQ(h.process().terminationStatus(), 0);
  EXPECT_FALSE(std::filesystem::exists(h.socketPath));
  EXPECT_TRUE(waitForExit(*last));
  EXPECT_EQ(recordValues(record, "signal="), std::vector<std::string>{"TERM"});
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "isRunning"}).first, 2);
}

TEST(Host, QuittingWaitsOutTheGraceOfACoreThatIgnoresSigterm) {
  HostHarness h;
  h.start();
  const std::string config = h.installCoreWithConfig("core", {{"term", "ignore"}});
  auto client = h.connect();
  ASSERT_EQ(result(h.call(client, "pelmar/singbox", "start", h.startArguments(config))), true);
  const auto pid = recordedPid(h.root / "core.record");
  ASSERT_TRUE(pid);
  h.process().sendSignal(SIGTERM);
  ASSERT_TRUE(h.process().waitUntilExit(std::chrono::seconds(20)));
  EXPECT_EQ(h.process().terminationStatus(), 0);
  EXPECT_FALSE(processAlive(*pid));
  EXPECT_EQ(recordValues(h.root / "core.record", "signal="), std::vector<std::string>{"TERM"});
}

TEST(Host, QuittingEndsAnOpenAdministratorPromptAndALateYesGrantsNothing) {
  HostHarness h;
  // An elevation program whose prompt nobody answers until the test says yes; then it runs
  // what it was given as pkexec does.
  const std::string prompt = h.root / "prompt";
  writeFile(prompt,
            "#!/bin/sh\necho $$ > \"$0.pid\"\n"
            "while [ ! -e \"$0.yes\" ]; do sleep 0.05; done\n"
            "PKEXEC_UID=65534 exec \"$@\"\n",
            0755);
  h.elevation = prompt;
  h.start();
  const std::string core = h.root / "core";
  writeFile(core, "core", 0755);
  ASSERT_EQ(chown(core.c_str(), 65534, 65534), 0);
  auto client = h.connect();
  ASSERT_TRUE(client.send({{"id", 1},
                           {"channel", "pelmar/singbox"},
                           {"method", "setTunPermission"},
                           {"args", {{"binaryPath", core}}}}));
  // The shell makes the file before it writes the number: the line is whole once it ends.
  ASSERT_TRUE(eventually([&] {
    const std::string written = readFile(prompt + ".pid");
    return !written.empty() && written.back() == '\n';
  }));
  const int promptPid = std::stoi(readFile(prompt + ".pid"));
  // The prompt holds only the calls that change the core.
  EXPECT_EQ(result(h.call(client, "pelmar/singbox", "isRunning")), false);

  h.process().sendSignal(SIGTERM);
  EXPECT_TRUE(h.process().waitUntilExit(std::chrono::seconds(10)));
  EXPECT_EQ(h.process().terminationStatus(), 0);
  EXPECT_FALSE(std::filesystem::exists(h.socketPath));
  EXPECT_TRUE(waitForExit(promptPid));

  // Someone authenticates after the host has gone: the core stays the user's.
  writeFile(prompt + ".yes", "");
  if (!waitForExit(promptPid)) kill(promptPid, SIGKILL);
  struct stat info {};
  ASSERT_EQ(stat(core.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST(Host, ProgramsRunAsAUserCanReadTheirSanitizerSuppressions) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  // Suppressions in a folder only root may enter, as in a checkout under /root.
  TempDir checkout;
  const std::string suppressions = checkout / "tests/tsan.supp";
  writeFile(suppressions, "race:somewhere\n", 0600);
  ScopedEnv options("TSAN_OPTIONS", "suppressions=" + suppressions + ":print_suppressions=0");
  HostHarness h;
  h.runAsUser(65534, 65534);
  const platform::Environment environment = h.environment();
  ASSERT_TRUE(environment.contains("TSAN_OPTIONS"));
  const std::string& given = environment.at("TSAN_OPTIONS");
  const std::string opening = "suppressions=\"";
  const std::string closing = "\":print_suppressions=0";
  ASSERT_TRUE(given.starts_with(opening) && given.ends_with(closing)) << given;
  const std::string copy =
      given.substr(opening.size(), given.size() - opening.size() - closing.size());

  platform::LaunchRequest request;
  request.executablePath = h.runAs.front();
  request.arguments.assign(h.runAs.begin() + 1, h.runAs.end());
  request.arguments.insert(request.arguments.end(), {"/bin/cat", copy});
  request.environment = environment;
  request.standardOutput = platform::OutputMode::Pipe;
  platform::os::PosixProcessLauncher launcher;
  auto cat = launcher.launch(request);
  ASSERT_TRUE(cat);
  EXPECT_EQ((*cat)->standardOutput()->readToEndOfFile().value_or(""), "race:somewhere\n");
  (*cat)->waitUntilExit();
  EXPECT_EQ((*cat)->terminationStatus(), 0);
}

TEST(Host, SocketIsPrivateAndAStaleOneIsReplaced) {
  const std::string folder = "/tmp/pelmar-socket-test-" + std::to_string(getpid());
  {
    HostHarness h;
    h.socketPath = folder + "/ui.sock";
    h.start();
    EXPECT_EQ(fileMode(folder), 0700u);
    EXPECT_EQ(fileMode(h.socketPath), 0600u);

    // The host crashes and leaves its socket behind; the next one replaces it.
    h.process().sendSignal(SIGKILL);
    h.process().waitUntilExit();
    ASSERT_TRUE(std::filesystem::exists(h.socketPath));
    h.start();
    EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "isRunning"}).first, 0);
  }
  std::filesystem::remove_all(folder);

  // A folder named on the command line that exists already keeps its mode.
  HostHarness shared;
  std::filesystem::create_directories(shared.root / "shared");
  chmod((shared.root / "shared").c_str(), 01777);
  shared.socketPath = shared.root / "shared/ui.sock";
  shared.start();
  EXPECT_EQ(fileMode(shared.root / "shared"), 01777u);
  EXPECT_EQ(fileMode(shared.socketPath), 0600u);
}

TEST(Host, PeerOfAnotherUserIsRefused) {
  HostHarness h;
  h.start();
  // Open the way on purpose: only the peer check stands between another user and the host.
  chmod(std::filesystem::path(h.socketPath).parent_path().c_str(), 0755);
  chmod(h.socketPath.c_str(), 0666);
  chmod(h.root.path().c_str(), 0755);

  const std::filesystem::path socket(h.socketPath);
  const pid_t child = fork();
  if (child == 0) {
    // The other user starts in the socket's folder and names the socket from there: nothing
    // above that folder need be reachable for it (on some machines not even "/" is).
    if (chdir(socket.parent_path().c_str()) != 0) _exit(9);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    auto client = wire::SocketClient::connect(socket.filename().string());
    if (!client) _exit(11);
    (void)client->sendRaw("{\"id\":1,\"channel\":\"pelmar/singbox\",\"method\":\"isRunning\"}\n");
    auto reply = client->nextFrame(std::chrono::seconds(10));
    _exit(reply.has_value() ? 12 : 0);  // refused: the connection ends without a reply
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "isRunning"}).first, 0);
}

TEST(Host, RepliesGoToTheirCallerWithTheirIdWhileAStartIsPending) {
  HostHarness h;
  h.start();
  const std::string config = h.installCoreWithConfig("core");
  auto starter = h.connect();
  auto other = h.connect();

  ASSERT_TRUE(starter.send({{"id", "start-1"},
                            {"channel", "pelmar/singbox"},
                            {"method", "start"},
                            {"args", h.startArguments(config)}}));
  // Same connection, later call, earlier answer.
  const json oddId = {{"nested", {1, 2.5, "x"}}};
  EXPECT_EQ(h.call(starter, "pelmar/window", "isVisible", nullptr, oddId),
            json({{"id", oddId}, {"result", true}}));
  // Another connection is served meanwhile.
  EXPECT_EQ(h.call(other, "pelmar/window", "isVisible", nullptr, 7),
            json({{"id", 7}, {"result", true}}));
  EXPECT_EQ(h.call(starter, "pelmar/nothing", "x", nullptr, -3),
            json({{"id", -3}, {"notImplemented", true}}));

  auto late = starter.nextFrame(std::chrono::seconds(30));
  ASSERT_TRUE(late && *late);
  EXPECT_EQ(**late, json({{"id", "start-1"}, {"result", true}}));
}

TEST(Host, BadFramesAreAnsweredAndTheHostServesOn) {
  HostHarness h;
  h.start();
  auto client = h.connect();
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  const std::pair<std::string, json> cases[] = {
      {"not json", nullptr},
      {"[1,2,3]", nullptr},
      {R"({"id":5,"channel":"pelmar/singbox"})", 5},
      {R"({"id":6,"method":"isRunning"})", 6},
      {R"({"id":7,"channel":3,"method":"isRunning"})", 7},
      {R"({"id":8,"channel":"pelmar/singbox","method":["isRunning"]})", 8},
      {"{\"id\":9,\"channel\":\"pelmar/singbox\",\"method\":\"is\xff\"}", nullptr},
      {deep, nullptr},
      {"{\"id\":10,\"args\":" + deep + ",\"channel\":\"c\",\"method\":\"m\"}", nullptr},
  };
  for (const auto& [line, id] : cases) {
    SCOPED_TRACE(line.substr(0, 60));
    ASSERT_TRUE(client.sendRaw(line + "\n"));
    auto reply = client.nextFrame(std::chrono::seconds(10));
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((**reply)["id"], id);
    EXPECT_EQ((**reply)["error"]["code"], "BAD_FRAME");
    EXPECT_TRUE((**reply)["error"]["message"].is_string());
    EXPECT_EQ((**reply)["error"]["details"], nullptr);
  }
  // Wrong types in the arguments reach the handler, which answers false.
  EXPECT_EQ(
      result(h.call(client, "pelmar/singbox", "start", {{"binaryPath", 1}, {"configPath", true}})),
      false);

  // An oversized frame ends that connection only.
  auto doomed = h.connect();
  (void)doomed.sendRaw(std::string(2 << 20, 'x') + "\n");
  auto end = doomed.nextFrame(std::chrono::seconds(10));
  EXPECT_FALSE(end.has_value());
  EXPECT_EQ(result(h.call(client, "pelmar/singbox", "isRunning")), false);
}

TEST(Host, PeerThatStopsReadingIsDroppedWithoutStallingTheHost) {
  HostHarness h;
  h.start();
  auto greedy = h.connect();
  // Calls whose replies pile up: the peer never reads one of them.
  std::thread writer([&greedy] {
    const std::string batch = [] {
      std::string text;
      for (int i = 0; i < 1000; ++i)
        text += R"({"id":1,"channel":"pelmar/none","method":"m"})"
                "\n";
      return text;
    }();
    for (int i = 0; i < 1000; ++i) {
      if (!greedy.sendRaw(batch)) return;  // the host has hung up
    }
  });
  auto client = h.connect();
  EXPECT_EQ(result(h.call(client, "pelmar/singbox", "isRunning")), false);
  writer.join();
  EXPECT_EQ(result(h.call(client, "pelmar/singbox", "isRunning")), false);
}

// One reply larger than what may wait for a peer still reaches its caller, who reads it.
TEST(Host, AReplyLargerThanTheQueueBoundReachesItsCaller) {
  HostHarness h;
  // Two icons of noise, which the inspection channel shows as PNG in base64.
  const int side = platform::kMaxImagePixelsPerSide;
  writeFile(h.bundle + "/Contents/Resources/flutter_assets/assets/noise.png",
            noisePng(side, side, 1));
  writeFile(h.root / "noise.png", noisePng(side, side, 2));
  h.start();
  auto client = h.connect();
  ASSERT_EQ(h.call(client, "pelmar/tray", "init", {{"iconPath", "assets/noise.png"}})["result"],
            true);
  ASSERT_EQ(h.call(client, "pelmar/system_tray", "setIcon", {{"path", h.root / "noise.png"}}),
            json({{"id", 1}, {"result", nullptr}}));

  const json shown = h.call(client, "pelmar/inspect", "statusBar");
  ASSERT_TRUE(shown.contains("result")) << shown.dump().substr(0, 200);
  EXPECT_EQ(shown["result"].size(), 2u);
  EXPECT_GT(shown.dump().size(), wire::SocketServer::kMaxQueuedBytes);
  EXPECT_EQ(result(h.call(client, "pelmar/singbox", "isRunning")), false);
}

TEST(Host, NothingLeaksOverManyStartStopCycles) {
  HostHarness h;
  h.start();
  const std::string config = h.installCoreWithConfig("core");
  auto client = h.connect();
  // Warm up: the background threads start on first use.
  ASSERT_EQ(result(h.call(client, "pelmar/singbox", "start", h.startArguments(config))), true);
  ASSERT_EQ(result(h.call(client, "pelmar/singbox", "stop")), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const ProcessCensus before = census(h.pid());

  // Stops that overtake their start checks, the usual case of a user flipping the switch.
  constexpr int kCycles = 200;
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_TRUE(client.send({{"id", "start"},
                             {"channel", "pelmar/singbox"},
                             {"method", "start"},
                             {"args", h.startArguments(config)}}));
    ASSERT_TRUE(client.send({{"id", "stop"}, {"channel", "pelmar/singbox"}, {"method", "stop"}}));
  }
  // Every call gets its one answer: the stops at once, the overtaken starts a second later.
  std::map<std::string, int> replies;
  while (replies["start"] < kCycles || replies["stop"] < kCycles) {
    auto next = client.nextFrame(std::chrono::seconds(60));
    ASSERT_TRUE(next && *next) << replies["start"] << " " << replies["stop"];
    ++replies[(**next)["id"].get<std::string>()];
  }
  EXPECT_EQ(replies.size(), 2u);
  // And a few that run their full second.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(result(h.call(client, "pelmar/singbox", "start", h.startArguments(config), "full")),
              true);
    EXPECT_EQ(result(h.call(client, "pelmar/singbox", "stop", nullptr, "stop")), nullptr);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(census(h.pid()), before);
}

TEST(Host, IdentifierThatIsNotOneFolderNameIsRefusedAtStart) {
  struct Case {
    std::optional<std::string> option;    // --identifier
    std::optional<std::string> metadata;  // "identifier" in Contents/Info.json, as JSON
  };
  const Case cases[] = {
      {"a/b", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"/abs", std::nullopt},
      {std::nullopt, R"("a/b")"},
      {std::nullopt, R"("..")"},
      {std::nullopt, R"("")"},
      {std::nullopt, R"("com.pelmar\u0000x")"},
      {"../escape", R"("com.pelmar.fine")"},
  };
  for (const Case& c : cases) {
    HostHarness h;
    SCOPED_TRACE(c.option.value_or("-") + " / " + c.metadata.value_or("-"));
    if (c.metadata) {
      writeFile(h.bundle + "/Contents/Info.json", "{\"identifier\": " + *c.metadata + "}");
    }
    std::vector<std::string> arguments = {"--socket", h.socketPath, "--bundle", h.bundle};
    if (c.option) arguments.insert(arguments.end(), {"--identifier", *c.option});
    const auto [status, errors] = h.runHostReadingErrors(arguments);
    EXPECT_EQ(status, 2);
    EXPECT_NE(errors.find("cannot name the data folder"), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.option ? "from --identifier" : "from the bundle's Contents/Info.json"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(std::filesystem::exists(h.socketPath));
    EXPECT_FALSE(std::filesystem::exists(h.dataHome));
  }
}

// The host's diagnostics go out through GLib's default writer: to standard error (the journal
// when standard error is the journal's stream), each line after its room's log domain, and the
// debug lines only for the domains that G_MESSAGES_DEBUG names.
TEST(Host, DiagnosticsReachStandardErrorAndDebugLinesOnlyWhenAsked) {
  const struct {
    const char* debugDomains;
    bool showsDebug;
  } cases[] = {{"", false}, {"all", true}, {"pelmar-app", true}, {"pelmar-desktop", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("G_MESSAGES_DEBUG=") + c.debugDomains);
    HostHarness h;
    h.keepErrors = true;
    h.extraEnvironment["G_MESSAGES_DEBUG"] = c.debugDomains;
    h.start();
    const std::string serving = "pelmar: serving on " + h.socketPath + "\n";
    EXPECT_TRUE(eventually([&] { return h.errors().find(serving) != std::string::npos; },
                           std::chrono::seconds(10)))
        << h.errors();
    h.stop();
    const std::string errors = h.errors();
    EXPECT_NE(errors.find("pelmar-app-Message: "), std::string::npos) << errors;
    EXPECT_EQ(errors.find("pelmar: version ") != std::string::npos, c.showsDebug) << errors;
  }
}

TEST(Host, OneDataFolderHoldsThePreferencesAndTheCoreThatIsSwept) {
  HostHarness h;
  h.extraOptions = {"--identifier", "com.pelmar.other"};
  const std::string folder = h.dataHome + "/com.pelmar.other";
  h.corePath = folder + "/core";
  h.start();
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/preferences", "set", R"({"key": "k", "value": 1})"}),
            std::pair(0, std::string("true\n")));
  EXPECT_TRUE(std::filesystem::exists(folder + "/preferences.json"));

  auto core = startStray(h);
  ASSERT_TRUE(core);
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "stop"}), std::pair(0, std::string("null\n")));
  EXPECT_TRUE(core->waitUntilExit(std::chrono::seconds(10)));
}

// The state letter of /proc/<pid>/stat ("T" while stopped); empty when there is none.
std::string processState(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text.substr(close + 2, 1) : "";
}

TEST(Host, TerminationDuringStartUpRunsTheSweepAndExitsCleanly) {
  HostHarness h;
  // The host stops itself right before its main loop runs, its start-up otherwise done.
  h.extraEnvironment[system::kTestStopBeforeMainLoop] = "1";
  h.start();
  ASSERT_TRUE(eventually([&] { return processState(h.pid()) == "T"; }, std::chrono::seconds(20)));

  // A core from the core path that the window's sweep at start-up could not have seen.
  auto core = startStray(h);
  ASSERT_TRUE(core);

  // Taken when the host goes on, before its loop has ever run.
  ASSERT_EQ(kill(h.pid(), SIGTERM), 0);
  ASSERT_EQ(kill(h.pid(), SIGCONT), 0);
  ASSERT_TRUE(h.process().waitUntilExit(std::chrono::seconds(20)));
  EXPECT_EQ(h.process().terminationStatus(), 0);
  EXPECT_FALSE(std::filesystem::exists(h.socketPath));
  EXPECT_TRUE(core->waitUntilExit(std::chrono::seconds(10)));
  EXPECT_EQ(recordValues(h.root / "stray.record", "signal="), std::vector<std::string>{"TERM"});
}

}  // namespace
}  // namespace pelmar::testing

namespace pelmar::testing {
namespace {

// The calls a listener heard on "pelmar/core", in order.
std::vector<json> coreCalls(const std::string& heard) {
  std::vector<json> calls;
  std::size_t start = 0;
  while (start < heard.size()) {
    const std::size_t end = heard.find('\n', start);
    const json call = json::parse(heard.substr(start, end - start), nullptr, false);
    if (call.is_object() && call.value("channel", "") == "pelmar/core") calls.push_back(call);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return calls;
}

// A core that dies on its own minutes after its start: every interface hears it with the
// core's last words, the tray and isRunning follow, and its output stays readable. A core the
// interface stops is no news.
TEST(HostCore, ACoreThatDiesIsToldToEveryInterface) {
  HostHarness h;
  h.start();
  auto listener = h.startListener();
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/tray", "init"}).first, 0);

  const std::string config = h.installCoreWithConfig(
      "core", {{"stderr_lines", "3"}, {"exit_hex", hex("FATAL: the end\n")}});
  ASSERT_EQ(h.pelmarctl({"call", "pelmar/singbox", "start", h.startArguments(config).dump()}),
            std::pair(0, std::string("true\n")));
  const auto pid = recordedPid(h.root / "core.record");
  ASSERT_TRUE(pid);
  // The tray follows the core without an interface to tell it.
  EXPECT_TRUE(eventually(
      [&] { return h.pelmarctl({"tray"}).second.find("系统代理") != std::string::npos; }));

  ASSERT_EQ(kill(*pid, SIGINT), 0);
  EXPECT_TRUE(eventually([&] {
    return h.pelmarctl({"call", "pelmar/singbox", "isRunning"}).second == "false\n";
  }));
  EXPECT_TRUE(eventually(
      [&] { return h.pelmarctl({"tray"}).second.find("系统代理") == std::string::npos; }));
  const auto [status, logs] = h.pelmarctl({"call", "pelmar/core", "logs", R"({"limit": 10})"});
  ASSERT_EQ(status, 0);
  std::vector<std::string> texts;
  const json read = json::parse(logs, nullptr, false);
  for (const json& line : read.value("lines", json::array())) texts.push_back(line["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"err 1", "err 2", "err 3", "FATAL: the end"})) << logs;

  // Asked to stop: no news.
  const std::string quiet = h.installCoreWithConfig("quiet");
  ASSERT_EQ(h.pelmarctl({"call", "pelmar/singbox", "start", h.startArguments(quiet).dump()}).first,
            0);
  ASSERT_EQ(h.pelmarctl({"call", "pelmar/singbox", "stop"}).first, 0);

  const auto heard = h.stopAndHear(*listener);
  ASSERT_TRUE(heard);
  const std::vector<json> calls = coreCalls(*heard);
  // The second core's coreStarted, whose controller is read off the main loop, may or may not
  // have gone out before the host ended; its stop is never told.
  ASSERT_GE(calls.size(), 2u) << *heard;
  ASSERT_LE(calls.size(), 3u) << *heard;
  EXPECT_EQ(calls[0]["method"], "coreStarted");
  EXPECT_EQ(calls[0]["args"], json({{"pid", *pid}, {"controller", nullptr}}));
  EXPECT_EQ(calls[1]["method"], "coreExited");
  EXPECT_EQ(calls[1]["args"], json({{"code", 0},
                                    {"signal", nullptr},
                                    {"lines", {"err 1", "err 2", "err 3", "FATAL: the end"}},
                                    {"requested", false}}));
  if (calls.size() == 3) {
    EXPECT_EQ(calls[2]["method"], "coreStarted");
  }
}

TEST(HostTray, ATerminalSeesAndClicksTheTray) {
  HostHarness h;
  h.start();
  auto client = h.connect();
  ASSERT_EQ(h.call(client, "pelmar/tray", "init")["result"], true);
  ASSERT_EQ(h.call(client, "pelmar/tray", "updateState",
                   {{"coreRunning", true}, {"allNodes", {"a", "b", "c"}}, {"proxyPort", 8080}})
                .value("result", json("missing")),
            nullptr);
  ASSERT_EQ(h.call(client, "pelmar/tray", "updateTraffic", {{"up", 2048}, {"down", 1 << 20}})
                .value("result", json("missing")),
            nullptr);

  // An interface listening for the tray's calls.
  auto listener = h.startListener();
  ASSERT_NE(listener, nullptr);

  const auto [shown, tree] = h.pelmarctl({"tray", "--png", h.root / "tray.png"});
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(tree.find("[x] "), std::string::npos) << tree;  // nothing is on or current
  EXPECT_NE(tree.find("切换节点  ▸"), std::string::npos) << tree;
  EXPECT_NE(tree.find("复制 Shell Export 命令    Ctrl+C"), std::string::npos) << tree;
  EXPECT_EQ(readFile(h.root / "tray.png").substr(1, 3), "PNG");

  EXPECT_EQ(h.pelmarctl({"tray", "choose", "5.1"}).first, 0);
  EXPECT_EQ(h.pelmarctl({"tray", "choose", "9"}).first, 0);
  EXPECT_EQ(h.pelmarctl({"tray", "choose", "1"}).first, 1);  // a separator
  EXPECT_EQ(h.pelmarctl({"tray", "choose", "7"}).first, 0);
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/inspect", "pasteboard"}).second,
            "\"export http_proxy=http://127.0.0.1:8080; export https_proxy=http://127.0.0.1:8080; "
            "export all_proxy=socks5://127.0.0.1:8080\"\n");

  EXPECT_EQ(
      h.stopAndHear(*listener),
      "{\"args\":{\"action\":\"switchNode\",\"nodeName\":\"b\"},\"channel\":\"pelmar/tray\","
      "\"method\":\"trayAction\"}\n"
      "{\"args\":{\"action\":\"quit\"},\"channel\":\"pelmar/tray\",\"method\":\"trayAction\"}\n");
}

}  // namespace
}  // namespace pelmar::testing
