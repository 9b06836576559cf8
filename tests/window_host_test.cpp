// The running host's window on a private X server: the interface it shows, the bridge its page
// gets, and the window as a window manager (openbox) and the X tools see it from outside.

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "os/posix_process.h"
#include "support/display_server.h"
#include "support/host_harness.h"
#include "support/notification_server.h"
#include "support/session_bus.h"
#include "support/test_support.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::string_literals;

constexpr const char* kIdentifier = "com.pelmar.e2e";
// The page's colour, which the screenshot looks for.
constexpr Pixel kPageColour{0x2a, 0x7a, 0xe2, 255};

// A test interface: it reports what its bridge answered into the preferences, where the test
// reads them over the socket.
constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>test interface</title>
<link rel="stylesheet" href="style.css"><script src="app.js"></script></head>
<body><p>test interface</p></body></html>
)";
constexpr const char* kStyleCss = "html, body { margin: 0; height: 100%; background: #2a7ae2; }";
constexpr const char* kAppJs = R"(
const report = (key, value) =>
  pelmar.invokeMethod('pelmar/preferences', 'set', {key, value: JSON.stringify(value)});
const outcome = (promise) => promise.then(
  (result) => ({result}),
  (error) => ({code: error.code, message: error.message, notImplemented: !!error.notImplemented}));
pelmar.setMethodCallHandler('pelmar/tray', (method, args) =>
  report('tray', method + ' ' + args.action));
(async () => {
  const climbs = ['/..%2f..%2fetc%2fpasswd', '/%2e%2e/%2e%2e/etc/passwd',
                  '/..%5c..%5cetc%5cpasswd', '/outside/passwd', '/sub/..%2f..%2foutside.txt'];
  const fetched = {};
  for (const path of ['/app.js', ...climbs]) {
    try {
      const response = await fetch(path);
      const text = await response.text();
      fetched[path] = response.status + (text.startsWith('root:') ? ' passwd' : '');
    } catch (error) {
      fetched[path] = 'failed';
    }
  }
  await report('bridge', {
    running: await outcome(pelmar.invokeMethod('pelmar/singbox', 'isRunning')),
    unknown: await outcome(pelmar.invokeMethod('pelmar/singbox', 'noSuchMethod')),
    refused: await outcome(pelmar.invokeMethod('pelmar/web_view', 'open', {url: 'ftp://x'})),
    huge: await outcome(pelmar.invokeMethod('pelmar/preferences', 'set',
                                            {key: 'huge', value: 2 ** 60})),
    tooLarge: await outcome(pelmar.invokeMethod('pelmar/preferences', 'set',
                                                {key: 'tooLarge', value: 'x'.repeat(1 << 20)})),
    afterTooLarge: await outcome(pelmar.invokeMethod('pelmar/singbox', 'isRunning')),
    fetched,
  });
})();
)";

// A private X server with its screen readable, maybe a window manager on it, and a host that
// shows its window there with HOME and every XDG folder in the harness's folder.
struct WindowDesktop {
  explicit WindowDesktop(bool windowManager) {
    fs::create_directories(h.root / "screen");
    display = DisplayServer::start({"1024x768x24", h.root / "screen"});
    if (!display || !fs::exists("/usr/bin/xdotool") || !fs::exists("/usr/bin/xprop")) return;
    if (windowManager && !startWindowManager()) return;
    ready = true;

    interface = h.root / "interface";
    writeFile(interface + "/index.html", kIndexHtml);
    writeFile(interface + "/style.css", kStyleCss);
    writeFile(interface + "/app.js", kAppJs);
    fs::create_directories(interface + "/sub");
    // A link out of the folder, and a file beside it that no request may reach.
    fs::create_directory_symlink("/etc", interface + "/outside");
    writeFile(h.root / "outside.txt", "root:secret");

    const std::string home = h.root / "home";
    fs::create_directories(home + "/runtime");
    fs::permissions(home + "/runtime", fs::perms::owner_all);
    h.onDesktop = true;
    h.withWindow = true;
    h.extraOptions = {"--interface", interface};
    h.extraEnvironment = {
        {"DISPLAY", display->display()},
        {"WAYLAND_DISPLAY", ""},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home + "/no-bus"},
        {"HOME", home},
        {"XDG_CACHE_HOME", home + "/cache"},
        {"XDG_CONFIG_HOME", home + "/config"},
        {"XDG_STATE_HOME", home + "/state"},
        {"XDG_RUNTIME_DIR", home + "/runtime"},
        {"NO_AT_BRIDGE", "1"},
    };
  }

  ~WindowDesktop() {
    // The host ends before its display does: a GTK program that loses its display exits 1.
    h.stop();
    if (windowManager_) {
      windowManager_->sendSignal(SIGKILL);
      windowManager_->waitUntilExit(std::chrono::seconds(5));
    }
  }

  bool startWindowManager() {
    if (!fs::exists("/usr/bin/openbox")) return false;
    platform::LaunchRequest request;
    request.executablePath = "/usr/bin/openbox";
    request.arguments = {"--sm-disable"};
    request.environment = platform::Environment{
        {"DISPLAY", display->display()}, {"HOME", h.root.path()}, {"PATH", "/usr/bin:/bin"}};
    request.standardInput = platform::InputMode::Empty;
    request.standardOutput = platform::OutputMode::Discard;
    request.standardError = platform::OutputMode::Discard;
    auto launched = launcher_.launch(request);
    if (!launched) return false;
    windowManager_ = *launched;
    // Ready once it names itself on the root window.
    return eventually(
        [&] {
          return x("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                 std::string::npos;
        },
        std::chrono::seconds(20));
  }

  // An X tool's output on this display.
  std::string x(const std::string& tool, std::vector<std::string> arguments) {
    auto ran = runWhileServing("/usr/bin/" + tool, std::move(arguments),
                               platform::Environment{{"DISPLAY", display->display()}});
    return ran ? ran->output : "";
  }

  // The host's windows that are on the screen now.
  std::vector<std::string> shownWindows() {
    std::istringstream ids(x("xdotool", {"search", "--onlyvisible", "--classname", kIdentifier}));
    std::vector<std::string> out;
    for (std::string id; ids >> id;) out.push_back(id);
    return out;
  }

  std::string mainWindow() {
    std::vector<std::string> shown;
    eventually([&] { return (shown = shownWindows()).size() == 1; }, std::chrono::seconds(60));
    return shown.size() == 1 ? shown.front() : "";
  }

  // The preferences entry the page reported under `key`, once it has.
  json reported(wire::SocketClient& client, const std::string& key) {
    json value;
    eventually(
        [&] {
          json all = h.call(client, "pelmar/preferences", "getAll");
          if (!all.contains("result") || !all["result"].contains(key)) return false;
          value = json::parse(all["result"][key].get<std::string>());
          return true;
        },
        std::chrono::seconds(60));
    return value;
  }

  json call(wire::SocketClient& client, const std::string& channel, const std::string& method,
            json args = nullptr) {
    return h.call(client, channel, method, std::move(args));
  }

  HostHarness h;
  std::unique_ptr<DisplayServer> display;
  std::string interface;
  bool ready = false;

 private:
  platform::os::PosixProcessLauncher launcher_;
  std::shared_ptr<platform::Process> windowManager_;
};

// Every file under `folder`, relative to it.
std::vector<std::string> filesUnder(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it); ++it) {
    if (!it->is_directory()) out.push_back(fs::relative(it->path(), folder).string());
  }
  return out;
}

#define SKIP_WITHOUT_DESKTOP(d)                                                               \
  if (!(d).ready) {                                                                           \
    GTEST_SKIP() << "Xvfb, openbox, xdotool and x11-utils are needed (scripts/install-deps)"; \
  }

TEST(WindowHost, ShowsTheInterfaceWithItsBridge) {
  WindowDesktop d(/*windowManager=*/false);
  SKIP_WITHOUT_DESKTOP(d);
  d.h.start();
  auto client = d.h.connect();

  // The page's calls come back as the socket's do; refusals reject with their code.
  const json bridge = d.reported(client, "bridge");
  EXPECT_EQ(bridge["running"], json({{"result", false}}));
  EXPECT_EQ(bridge["unknown"]["code"], "NOT_IMPLEMENTED");
  EXPECT_EQ(bridge["unknown"]["notImplemented"], true);
  EXPECT_EQ(bridge["refused"]["code"], "UNSUPPORTED_URL");
  EXPECT_EQ(bridge["refused"]["message"], "only http and https pages and about:blank are shown");
  EXPECT_EQ(bridge["huge"]["code"], "UNSAFE_INTEGER");
  // A message over the socket's frame bound is refused with the bound, and the bridge goes on.
  EXPECT_EQ(bridge["tooLarge"]["code"], "FRAME_TOO_LARGE");
  EXPECT_NE(bridge["tooLarge"]["message"].get<std::string>().find("1048576"), std::string::npos)
      << bridge["tooLarge"];
  EXPECT_EQ(bridge["afterTooLarge"], json({{"result", false}}));
  // The scheme serves the folder's files and nothing outside it.
  for (const auto& [path, got] : bridge["fetched"].items()) {
    SCOPED_TRACE(path);
    EXPECT_EQ(got, path == "/app.js" ? "200" : "404");
  }

  // The window: the bundle's title and the identifier as its class, the page drawn in it.
  const std::string window = d.mainWindow();
  ASSERT_FALSE(window.empty());
  EXPECT_NE(
      d.x("xprop", {"-id", window, "WM_CLASS"}).find("\"com.pelmar.e2e\", \"com.pelmar.e2e\""),
      std::string::npos);
  EXPECT_NE(d.x("xprop", {"-id", window, "_NET_WM_NAME"}).find("\"Pelmar E2E\""),
            std::string::npos);
  int painted = 0;
  eventually(
      [&] {
        auto screen = d.display->screenshot();
        if (!screen) return false;
        painted = 0;
        for (const Pixel& pixel : screen->data) {
          painted += pixel.red == kPageColour.red && pixel.green == kPageColour.green &&
                     pixel.blue == kPageColour.blue;
        }
        return painted > 900 * 700 / 2;
      },
      std::chrono::seconds(60));
  EXPECT_GT(painted, 900 * 700 / 2);

  // A tray choice reaches the page's handler and every socket client alike.
  auto listener = d.h.startListener();
  ASSERT_NE(listener, nullptr);
  d.call(client, "pelmar/tray", "init");
  EXPECT_EQ(d.h.pelmarctl({"tray", "choose", "0"}).first, 0);
  EXPECT_EQ(d.reported(client, "tray"), "trayAction showWindow");
  const auto heard = d.h.stopAndHear(*listener);
  ASSERT_TRUE(heard);
  EXPECT_NE(heard->find("\"action\":\"showWindow\""), std::string::npos) << *heard;

  // The engine kept its data and cache in the application's own folders (the runtime folder
  // holds the sandbox's transient files, the state folder the window's place).
  const std::string home = d.h.root / "home";
  for (const std::string& file : filesUnder(home)) {
    const bool own = file.starts_with("cache/com.pelmar.e2e/") || file.starts_with("runtime/") ||
                     file.starts_with("data home/") || file.starts_with("state/com.pelmar.e2e/");
    EXPECT_TRUE(own) << file;
  }
}

// The titles of the tray's menu, as `pelmar/inspect statusBar` shows them; empty while there is
// no status item with a menu.
std::vector<std::string> trayMenu(WindowDesktop& d, wire::SocketClient& client) {
  const json bar = d.call(client, "pelmar/inspect", "statusBar").value("result", json());
  std::vector<std::string> titles;
  if (!bar.is_array() || bar.empty() || !bar[0]["menu"].is_array()) return titles;
  for (const json& item : bar[0]["menu"]) titles.push_back(item.value("title", ""));
  return titles;
}

// Gives `d`'s host the session language `lang` (as LANG says it, "zh_CN.UTF-8"), whatever the
// machine's own: the variables that would outrank LANG are emptied. The locale need not be
// generated: the window program hands WebKit the language's name.
void speak(WindowDesktop& d, const std::string& lang) {
  d.h.extraEnvironment["LANG"] = lang;
  for (const char* outranking : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) {
    d.h.extraEnvironment[outranking] = "";
  }
}

// Puts the bundle's own default interface where a fresh install keeps it, for `d`'s host (not the
// test's page), speaking Chinese, with `probe` as a module of the test's own run after the
// interface's when one is given: it imports what it needs from the interface's modules, and
// gets the page's own instances of them. False when the interface has no head to hold it.
bool useBundleInterface(WindowDesktop& d, const std::string& probe = "") {
  const std::string interface = d.h.bundle + "/Contents/Resources/flutter_assets";
  fs::copy(PELMAR_BUNDLE_INTERFACE, interface, fs::copy_options::recursive);
  d.h.extraOptions.clear();
  speak(d, "zh_CN.UTF-8");
  if (probe.empty()) return true;
  std::string index = readFile(interface + "/index.html");
  const auto head = index.find("</head>");
  if (head == std::string::npos) return false;
  index.insert(head, "<script type=\"module\" src=\"probe.js\"></script>\n");
  writeFile(interface + "/index.html", index);
  writeFile(interface + "/probe.js", probe);
  return true;
}

// The bundle's own default interface, found where a fresh install keeps it: its start-up sets up
// the tray, a tray choice reaches it and it acts on it through the bridge, it reads the core
// again when its window shows, and it hands the tray what the user left in its fields.
TEST(WindowHost, TheDefaultInterfaceDrivesTheTrayThroughTheBridge) {
  if (!fs::is_regular_file(PELMAR_BUNDLE_INTERFACE "/index.html")) {
    GTEST_SKIP() << "the build has no default interface (PELMAR_INTERFACE_DIR)";
  }
  WindowDesktop d(/*windowManager=*/false);
  SKIP_WITHOUT_DESKTOP(d);
  ASSERT_TRUE(useBundleInterface(d));
  d.h.extraEnvironment["GSETTINGS_BACKEND"] = "keyfile";
  d.h.extraEnvironment["XDG_CONFIG_HOME"] = d.h.root / "config";
  const std::string config = d.h.installCoreWithConfig("core");
  // What the user typed into the page before: the core, its configuration, a port of their own.
  const auto remembered = [](const std::string& value) {
    return json{{"type", "string"}, {"value", value}};
  };
  writeFile(d.h.dataHome + "/" + kIdentifier + "/preferences.json",
            json{{"version", 1},
                 {"values",
                  {{"ui.corePath", remembered(d.h.corePath)},
                   {"ui.configPath", remembered(config)},
                   {"ui.proxyPort", remembered("23456")}}}}
                .dump());
  d.h.start();
  auto client = d.h.connect();
  ASSERT_FALSE(d.mainWindow().empty());
  auto menuHas = [&](const std::string& title) {
    const auto titles = trayMenu(d, client);
    return std::find(titles.begin(), titles.end(), title) != titles.end();
  };
  auto choose = [&](const std::string& title) {
    const auto titles = trayMenu(d, client);
    const auto at = std::find(titles.begin(), titles.end(), title);
    if (at == titles.end()) return json("no " + title);
    return d.call(client, "pelmar/inspect", "choose", {{"path", {at - titles.begin()}}});
  };

  // The page's start-up gives the tray its item and menu.
  ASSERT_TRUE(eventually([&] { return menuHas("显示主窗口"); }, std::chrono::seconds(60)));

  // The core starts while the window is hidden; the tray's "show window" reaches the page,
  // which shows the window and, seeing the core run, gives the tray the core's items.
  ASSERT_EQ(d.call(client, "pelmar/singbox", "start", d.h.startArguments(config)),
            json({{"id", 1}, {"result", true}}));
  d.call(client, "pelmar/window", "hide");
  ASSERT_TRUE(eventually([&] { return d.shownWindows().empty(); }));
  EXPECT_EQ(choose("显示主窗口"), json({{"id", 1}, {"result", true}}));
  EXPECT_TRUE(eventually([&] { return d.shownWindows().size() == 1; }, std::chrono::seconds(30)));
  EXPECT_TRUE(eventually([&] { return menuHas("系统代理"); }, std::chrono::seconds(30)));

  // The tray's state carries the port the page remembered.
  EXPECT_EQ(choose("复制 Shell Export 命令"), json({{"id", 1}, {"result", true}}));
  const json pasted = d.call(client, "pelmar/inspect", "pasteboard")["result"];
  EXPECT_NE(pasted.dump().find("http://127.0.0.1:23456"), std::string::npos) << pasted;

  // The tray's "system proxy" reaches the page, which points the desktop at the core's port.
  EXPECT_EQ(choose("系统代理"), json({{"id", 1}, {"result", true}}));
  auto proxy = [&] { return d.call(client, "pelmar/system_proxy", "get")["result"]; };
  EXPECT_TRUE(eventually([&] { return proxy()["byThisHost"] == true; }, std::chrono::seconds(30)));
  EXPECT_EQ(proxy()["http"]["port"], 23456);

  // The close button stops the core as the window hides; the page sees the stop land, turns off
  // the system proxy it had turned on, and the tray no longer offers what needs a running core.
  EXPECT_EQ(d.call(client, "pelmar/window", "close"), json({{"id", 1}, {"result", nullptr}}));
  EXPECT_TRUE(eventually([&] { return !menuHas("系统代理"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(eventually([&] { return proxy()["byThisHost"] == false; }, std::chrono::seconds(30)));
  EXPECT_EQ(proxy()["mode"], "none");

  // "Quit" in the tray: the page quits the application.
  EXPECT_EQ(choose("退出"), json({{"id", 1}, {"result", true}}));
  ASSERT_TRUE(d.h.process().waitUntilExit(std::chrono::seconds(30)));
  EXPECT_EQ(d.h.process().terminationStatus(), 0);
}

// A module put beside the default interface's own: it waits for the test's step in the
// preferences (step, core and configuration on lines of their own), types the paths into the page's
// fields, presses 启动 as a person would, and reports what the page shows once the start has failed
// or succeeded.
constexpr const char* kProbeJs = R"(
import { text } from './strings.js';

const report = (key, value) =>
  pelmar.invokeMethod('pelmar/preferences', 'set', {key, value: JSON.stringify(value)});
const byId = (id) => document.getElementById(id);
let done = 0;
(async function poll() {
  const all = await pelmar.invokeMethod('pelmar/preferences', 'getAll');
  const [step, core, config] = typeof all.probe === 'string' ? all.probe.split('\n') : ['0'];
  const footer = byId('message').textContent;
  if (+step > done && footer === text('ready')) {
    done = +step;
    byId('core-path').value = core;
    byId('config-path').value = config;
    byId('message').textContent = '';
    byId('start').click();
    while (byId('message').textContent === '' || byId('message').textContent.endsWith('…')) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const shown = (id) => !byId(id).hidden && !byId(id).closest('[hidden]');
    await report('shown', {
      step: done,
      footer: byId('message').textContent,
      problem: shown('core-problem'),
      summary: byId('problem-summary').textContent,
      hint: shown('problem-hint') ? byId('problem-hint').textContent : '',
      command: shown('problem-command') ? byId('problem-command').textContent : '',
      output: shown('problem-details') ? byId('problem-output').textContent : '',
      outputOpen: byId('problem-details').open,
    });
    byId('message').textContent = text('ready');
  }
  setTimeout(poll, 100);
})();
)";

// The bundle's default interface, started with a core that fails: what the person sees says in
// Chinese what went wrong and what to do, never a bare line of a Go stack trace, with the core's
// whole output one click away; whoever chose Debian's v2ray learns how the core is run.
TEST(WindowHost, TheDefaultInterfaceExplainsACoreThatFailsToStart) {
  if (!fs::is_regular_file(PELMAR_BUNDLE_INTERFACE "/index.html")) {
    GTEST_SKIP() << "the build has no default interface (PELMAR_INTERFACE_DIR)";
  }
  WindowDesktop d(/*windowManager=*/false);
  SKIP_WITHOUT_DESKTOP(d);
  ASSERT_TRUE(useBundleInterface(d, kProbeJs));

  // Debian's v2ray 4, started as `v2ray run -c CONFIG`, reads its configuration from standard
  // input instead, finds none and panics; its last line is a stack frame.
  const std::string v2rayPanic =
      "V2Ray 4.34.0 (user) 20230518-074445 (go1.19.8 linux/amd64)\n"
      "2026/12/18 00:25:50 Using config from STDIN\n"
      "panic: v2ray.com/core/infra/conf/serial: failed to read config file > EOF\n\n"
      "goroutine 1 [running]:\n"
      "v2ray.com/core.LoadConfig({0xcbb7b4, 0x4}, {0xcbd6ed?, 0x0?}, {0xb8b5a0, 0xc0001278f0})\n"
      "\tv2ray.com/core/config.go:71 +0x1de\n"
      "main.main()\n"
      "\tv2ray.com/core/main/main.go:139 +0x9f\n";
  const std::string v2ray = d.h.root / "bin/v2ray";
  fs::create_directories(d.h.root / "bin");
  fs::copy_file(standInCorePath(), v2ray);
  struct Case {
    const char* name;
    std::string core;
    std::map<std::string, std::string> config;
    std::vector<std::string> summary;  // what the summary says
    std::string hint;                  // what the hint says
    std::string output;                // what the output holds ("" for none shown)
    bool command;                      // whether the command line is shown
  };
  const std::vector<Case> cases = {
      {"Debian's v2ray",
       v2ray,
       {{"stderr_hex", hex(v2rayPanic)}, {"exit", "2"}},
       {"核心启动后立即退出", "v2ray.com/core/infra/conf/serial: failed to read config file > EOF"},
       "Debian 自带的 v2ray（4.x）要用 -config 指定配置",
       "goroutine 1 [running]:",
       true},
      {"a configuration sing-box refuses",
       d.h.corePath,
       {{"stderr_hex",
         hex("+0800 2026-12-18 08:00:00 \x1b[31mFATAL\x1b[0m[0000] decode config at /tmp/x.json: "
             "outbounds[0].type: unknown field \"kind\"\n")},
        {"exit", "1"}},
       {"核心启动后立即退出", "decode config at /tmp/x.json: outbounds[0].type: unknown field"},
       "配置文件有误",
       "decode config",
       true},
      {"a port another program holds",
       d.h.corePath,
       {{"stderr_hex", hex("ERROR[0000] start inbound/mixed[0]: listen tcp 127.0.0.1:2080: bind: "
                           "address already in use\n")},
        {"exit", "1"}},
       {"核心启动后立即退出", "address already in use"},
       "端口已被占用",
       "listen tcp 127.0.0.1:2080",
       true},
      {"no core where the path says",
       d.h.root / "nowhere/core",
       {},
       {"找不到核心程序", d.h.root / "nowhere/core"},
       "「核心程序」",
       "checked candidates",
       false},
  };
  d.h.installCoreWithConfig("unused");
  d.h.start();
  auto client = d.h.connect();
  int step = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++step;
    const std::string config =
        writeCoreConfig(d.h.root / ("case" + std::to_string(step) + ".conf"), c.config);
    d.call(client, "pelmar/preferences", "set",
           {{"key", "probe"}, {"value", std::to_string(step) + "\n" + c.core + "\n" + config}});
    json shown;
    eventually(
        [&] {
          shown = d.reported(client, "shown");
          return shown.is_object() && shown["step"] == step;
        },
        std::chrono::seconds(60));
    ASSERT_EQ(shown["step"], step) << shown;
    EXPECT_EQ(shown["problem"], true) << shown;
    const std::string summary = shown["summary"];
    for (const std::string& said : c.summary)
      EXPECT_NE(summary.find(said), std::string::npos) << shown;
    // Never a stack frame, a Go source line or a colour escape as the reason.
    EXPECT_EQ(summary.find(".go:"), std::string::npos) << shown;
    EXPECT_EQ(summary.find("\x1b"), std::string::npos) << shown;
    EXPECT_EQ(summary.find("sing-box 启动失败"), std::string::npos) << shown;
    EXPECT_NE(shown["hint"].get<std::string>().find(c.hint), std::string::npos) << shown;
    EXPECT_NE(shown["output"].get<std::string>().find(c.output), std::string::npos) << shown;
    EXPECT_EQ(shown["outputOpen"], false) << shown;  // one click away, not in the way
    EXPECT_EQ(shown["command"], c.command ? "启动命令：" + c.core + " run -c " + config : "")
        << shown;
    EXPECT_TRUE(shown["footer"].get<std::string>().starts_with("启动核心：")) << shown;
  }
  EXPECT_EQ(d.call(client, "pelmar/singbox", "isRunning"), json({{"id", 1}, {"result", false}}));
}

// A module put beside the default interface's own: while the page is up, it reports the language
// it chose, a few of its texts (static and its own), and every text it shows in Chinese
// characters, attributes included.
constexpr const char* kLanguageProbeJs = R"(
const byId = (id) => document.getElementById(id);
const chinese = /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/;
(function poll() {
  const said = [document.title, document.body.textContent];
  for (const element of document.querySelectorAll('[placeholder], [aria-label], [title]')) {
    said.push(element.placeholder || '', element.getAttribute('aria-label') || '', element.title);
  }
  if (byId('message').textContent) {
    pelmar.invokeMethod('pelmar/preferences', 'set', {key: 'shown', value: JSON.stringify({
      lang: document.documentElement.lang,
      footer: byId('message').textContent,
      tab: byId('tab-overview').textContent,
      badge: byId('core-badge').textContent,
      core: byId('core-running').textContent,
      port: byId('proxy-port').placeholder,
      chinese: said.flatMap((text) => text.split('\n')).map((line) => line.trim())
                   .filter((line) => chinese.test(line)),
    })});
  }
  setTimeout(poll, 200);
})();
)";

// The default interface speaks the session's language: English where it is not Chinese, from
// the texts of index.html to what the page writes, and Chinese where it is, though neither
// locale is generated here. The tray's menu is the host's and stays Chinese in both.
TEST(WindowHost, TheDefaultInterfaceSpeaksTheSessionsLanguageAndTheTrayChinese) {
  if (!fs::is_regular_file(PELMAR_BUNDLE_INTERFACE "/index.html")) {
    GTEST_SKIP() << "the build has no default interface (PELMAR_INTERFACE_DIR)";
  }
  struct Case {
    const char* lang;
    json shown;  // what the probe reports, its Chinese texts aside
    bool chinese;
  };
  const Case cases[] = {
      {"en_US.UTF-8",
       {{"lang", "en"},
        {"footer", "Ready"},
        {"tab", "Overview"},
        {"badge", "Running"},
        {"core", "The core is running"},
        {"port", "Filled in once the core starts"}},
       false},
      {"zh_CN.UTF-8",
       {{"lang", "zh-CN"},
        {"footer", "就绪"},
        {"tab", "概览"},
        {"badge", "运行中"},
        {"core", "核心正在运行"},
        {"port", "启动核心后自动填写"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    WindowDesktop d(/*windowManager=*/false);
    SKIP_WITHOUT_DESKTOP(d);
    ASSERT_TRUE(useBundleInterface(d, kLanguageProbeJs));
    speak(d, c.lang);
    const std::string config = d.h.installCoreWithConfig("core");
    d.h.start();
    auto client = d.h.connect();
    // A running core, so that the tray's menu has its core's items too.
    ASSERT_EQ(d.call(client, "pelmar/singbox", "start", d.h.startArguments(config)),
              json({{"id", 1}, {"result", true}}));
    json shown;
    eventually(
        [&] {
          shown = d.reported(client, "shown");
          return shown.is_object() && shown["badge"] == c.shown["badge"];
        },
        std::chrono::seconds(60));
    json chinese = shown.is_object() ? shown["chinese"] : json();
    if (shown.is_object()) shown.erase("chinese");
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(chinese.is_array() && !chinese.empty(), c.chinese) << chinese;

    std::vector<std::string> menu;
    eventually(
        [&] {
          menu = trayMenu(d, client);
          menu.erase(std::remove(menu.begin(), menu.end(), ""), menu.end());
          return menu.size() == 5;
        },
        std::chrono::seconds(30));
    EXPECT_EQ(menu, (std::vector<std::string>{"显示主窗口", "系统代理", "TUN 模式",
                                              "复制 Shell Export 命令", "退出"}));
  }
}

// The startup id that GTK gives the window for the window manager ("" for none). GTK sets it
// when it is given a token, and removes it again once the window of that startup is mapped: it
// stays while the window was on the screen already.
std::string startupId(WindowDesktop& d, const std::string& window) {
  const std::string said = d.x("xprop", {"-id", window, "_NET_STARTUP_ID"});
  const auto open = said.find('"');
  if (open == std::string::npos) return "";
  return said.substr(open + 1, said.rfind('"') - open - 1);
}

// A left click on the tray's item (its StatusNotifierItem's Activate, which GNOME's extension,
// Plasma and others call) brings the hidden window back, or to the front, presented with the
// activation token that the tray host provided for the click: GTK takes it as the window's
// startup id, which a window manager on X11 reads.
// Without a window the click fails, so that the tray opens the menu instead
// (DesktopHost.TrayOnTheSessionBusAndTheExportOnTheClipboard).
TEST(WindowHost, TheTraysLeftClickShowsTheWindow) {
  if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is needed";
  PrivateSessionBus bus;  // made first, gone last: the host ends before its session bus does
  WindowDesktop d(/*windowManager=*/false);
  SKIP_WITHOUT_DESKTOP(d);
  FakeWatcher watcher(bus.address());
  ASSERT_TRUE(spinUntil([&] { return watcher.owned; }));
  d.h.extraEnvironment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  d.h.start();
  auto client = d.h.connect();
  ASSERT_FALSE(d.mainWindow().empty());
  d.call(client, "pelmar/tray", "init");
  ASSERT_TRUE(spinUntil([&] { return watcher.registered.size() == 1; }));
  const std::string item = watcher.registered[0];

  const std::string window = d.mainWindow();
  d.call(client, "pelmar/window", "hide");
  ASSERT_TRUE(eventually([&] { return d.shownWindows().empty(); }));
  TrayHost tray(bus.address());
  const auto click = [&](const std::string& token) {
    for (const auto& [method, arguments] :
         {std::pair{"ProvideXdgActivationToken", g_variant_new("(s)", token.c_str())},
          std::pair{"Activate", g_variant_new("(ii)", 0, 0)}}) {
      GVariant* reply =
          tray.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, arguments);
      ASSERT_NE(reply, nullptr) << method << ": " << tray.error;
      g_variant_unref(reply);
    }
  };
  click("tray-click-1");
  EXPECT_TRUE(eventually([&] { return d.shownWindows().size() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(d.call(client, "pelmar/window", "isVisible"), json({{"id", 1}, {"result", true}}));
  EXPECT_EQ(d.shownWindows(), std::vector<std::string>{window});

  click("tray-click-2");
  EXPECT_TRUE(eventually([&] { return startupId(d, window) == "tray-click-2"; }))
      << startupId(d, window);
}

// A window's _NET_WM_STATE as the window manager keeps it.
bool hasState(WindowDesktop& d, const std::string& window, const std::string& state) {
  return d.x("xprop", {"-id", window, "_NET_WM_STATE"}).find(state) != std::string::npos;
}

// The token a start brings (XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID) is the first
// window's, or, for a second start, the running host's window's; no program the host starts
// inherits it.
TEST(WindowHost, CloseButtonHidesTheWindowStopsTheCoreAndASecondStartShowsIt) {
  WindowDesktop d(/*windowManager=*/true);
  SKIP_WITHOUT_DESKTOP(d);
  d.h.extraEnvironment["XDG_ACTIVATION_TOKEN"] = "first-start-1";
  d.h.extraEnvironment["DESKTOP_STARTUP_ID"] = "first-start-2";
  d.h.start();
  auto client = d.h.connect();
  const std::string window = d.mainWindow();
  ASSERT_FALSE(window.empty());
  const std::string config = d.h.installCoreWithConfig("core");
  ASSERT_EQ(d.call(client, "pelmar/singbox", "start", d.h.startArguments(config)),
            json({{"id", 1}, {"result", true}}));
  const auto core = recordedPid(d.h.root / "core.record");
  ASSERT_TRUE(core);
  // The web engine's processes, started with the host's environment, never see the tokens.
  const auto children = childEnvironments(d.h.pid());
  EXPECT_FALSE(children.empty());
  for (const auto& variables : children) {
    EXPECT_FALSE(variables.empty());
    for (const std::string& variable : variables) {
      EXPECT_FALSE(variable.starts_with("XDG_ACTIVATION_TOKEN=")) << variable;
      EXPECT_FALSE(variable.starts_with("DESKTOP_STARTUP_ID=")) << variable;
    }
  }

  // The window manager's close: the window goes, the core stops, the host serves on.
  d.x("wmctrl", {"-i", "-c", window});
  EXPECT_TRUE(eventually([&] { return d.shownWindows().empty(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(waitForExit(*core, std::chrono::seconds(20)));
  EXPECT_EQ(d.call(client, "pelmar/singbox", "isRunning"), json({{"id", 1}, {"result", false}}));
  EXPECT_EQ(d.call(client, "pelmar/window", "isVisible"), json({{"id", 1}, {"result", false}}));

  // Starting the application again brings the same window back, with the new start's token;
  // X11's startup id counts when Wayland's token is absent, and one that cannot be a token is
  // no token.
  d.h.extraEnvironment["XDG_ACTIVATION_TOKEN"] = "second start";
  d.h.extraEnvironment["DESKTOP_STARTUP_ID"] = "second-start-9c1";
  EXPECT_EQ(d.h.startSecond(), 0);
  EXPECT_EQ(d.mainWindow(), window);
  // Once more with the window on the screen: it comes to the front with this start's token.
  d.h.extraEnvironment["DESKTOP_STARTUP_ID"] = "third-start-9c2";
  EXPECT_EQ(d.h.startSecond(), 0);
  EXPECT_TRUE(eventually([&] { return startupId(d, window) == "third-start-9c2"; }))
      << startupId(d, window);

  // No Dock on Linux: hiding it keeps the window off the taskbar and the pager.
  d.call(client, "pelmar/singbox", "hideDock");
  EXPECT_TRUE(eventually([&] { return hasState(d, window, "_NET_WM_STATE_SKIP_TASKBAR"); }));
  // Two hints, each its own request to the window manager: the second may come a moment later.
  EXPECT_TRUE(eventually([&] { return hasState(d, window, "_NET_WM_STATE_SKIP_PAGER"); }));
  d.call(client, "pelmar/singbox", "showDock");
  EXPECT_TRUE(eventually([&] { return !hasState(d, window, "_NET_WM_STATE_SKIP"); }));
}

// A folder served over http on 127.0.0.1 by Python's own server, on a port it picks.
struct LoopbackServer {
  explicit LoopbackServer(const std::string& folder) {
    platform::LaunchRequest request;
    request.executablePath = "/usr/bin/python3";
    request.arguments = {"-u",        "-m",          "http.server", "--bind",
                         "127.0.0.1", "--directory", folder,        "0"};
    request.standardInput = platform::InputMode::Empty;
    request.standardOutput = platform::OutputMode::Pipe;
    request.standardError = platform::OutputMode::Pipe;
    auto launched = launcher.launch(request);
    if (!launched) return;
    server = *launched;
    std::string said;
    eventually([&] {
      if (auto more = server->standardOutput()->readAvailable(256)) said += *more;
      const auto at = said.find(" port ");
      if (at == std::string::npos) return false;
      port = std::atoi(said.c_str() + at + 6);
      return port > 0;
    });
  }
  // The requests the server has logged up to now.
  const std::string& log() {
    while (auto more = server->standardError()->readAvailable(4096)) {
      if (more->empty()) break;
      logged += *more;
    }
    return logged;
  }
  ~LoopbackServer() {
    if (!server) return;
    server->sendSignal(SIGKILL);
    server->waitUntilExit(std::chrono::seconds(5));
  }
  platform::os::PosixProcessLauncher launcher;
  std::shared_ptr<platform::Process> server;
  int port = 0;
  std::string logged;
};

TEST(WindowHost, WindowScreenAndWebViewPluginsSeenFromOutside) {
  WindowDesktop d(/*windowManager=*/true);
  SKIP_WITHOUT_DESKTOP(d);
  TempDir site;
  writeFile(site / "page.html",
            "<!doctype html><meta charset=utf-8><title>Loopback page</title><p>page</p>");
  LoopbackServer server(site.path());
  ASSERT_GT(server.port, 0);
  d.h.start();
  auto client = d.h.connect();
  const std::string window = d.mainWindow();
  ASSERT_FALSE(window.empty());
  auto state = [&](const std::string& name) { return hasState(d, window, name); };
  auto reply = [&](const std::string& method, json args = nullptr) {
    return d.call(client, "pelmar/window", method, std::move(args)).value("result", json());
  };

  reply("setBounds", {{"x", 100}, {"y", 120}, {"width", 640}, {"height", 480}});
  EXPECT_TRUE(eventually([&] {
    return d.x("xdotool", {"getwindowgeometry", window}).find("Geometry: 640x480") !=
               std::string::npos &&
           reply("getBounds") == json({{"x", 100}, {"y", 120}, {"width", 640}, {"height", 480}});
  })) << d.x("xdotool", {"getwindowgeometry", window})
      << reply("getBounds");

  reply("setTitle", {{"title", "Another title"}});
  EXPECT_TRUE(eventually([&] {
    return d.x("xprop", {"-id", window, "_NET_WM_NAME"}).find("\"Another title\"") !=
           std::string::npos;
  }));
  reply("setAlwaysOnTop", {{"value", true}});
  EXPECT_TRUE(eventually([&] { return state("_NET_WM_STATE_ABOVE"); }));
  reply("setSkipTaskbar", {{"value", true}});
  EXPECT_TRUE(eventually([&] { return state("_NET_WM_STATE_SKIP_TASKBAR"); }));

  reply("maximize");
  EXPECT_TRUE(eventually(
      [&] { return state("_NET_WM_STATE_MAXIMIZED_VERT") && reply("isMaximized") == true; }));
  reply("unmaximize");
  EXPECT_TRUE(eventually([&] { return !state("MAXIMIZED") && reply("isMaximized") == false; }));
  reply("minimize");
  EXPECT_TRUE(
      eventually([&] { return state("_NET_WM_STATE_HIDDEN") && reply("isMinimized") == true; }));
  reply("restore");
  EXPECT_TRUE(
      eventually([&] { return !state("_NET_WM_STATE_HIDDEN") && reply("isMinimized") == false; }));

  // The one screen of this X server.
  const json screens = d.call(client, "pelmar/screen", "getScreens")["result"];
  ASSERT_EQ(screens.size(), 1u) << screens;
  EXPECT_EQ(screens[0]["frame"], json({0, 0, 1024, 768}));
  EXPECT_EQ(screens[0]["scaleFactor"], 1.0);
  EXPECT_EQ(screens[0]["primary"], true);
  EXPECT_EQ(screens[0]["visibleFrame"].size(), 4u);

  // A plain page in a second window; its load and title come back on the channel.
  auto listener = d.h.startListener();
  ASSERT_NE(listener, nullptr);
  const std::string page = "http://127.0.0.1:" + std::to_string(server.port) + "/page.html";
  EXPECT_EQ(d.call(client, "pelmar/web_view", "open", {{"url", page}}),
            json({{"id", 1}, {"result", nullptr}}));
  EXPECT_TRUE(eventually(
      [&] {
        return !d.x("xdotool", {"search", "--onlyvisible", "--name", "Loopback page"}).empty();
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(eventually([&] { return d.shownWindows().size() == 2; }));
  EXPECT_EQ(d.call(client, "pelmar/web_view", "close"), json({{"id", 1}, {"result", nullptr}}));
  EXPECT_TRUE(eventually([&] { return d.shownWindows().size() == 1; }));
  const auto heard = d.h.stopAndHear(*listener);
  ASSERT_TRUE(heard);
  EXPECT_NE(heard->find("\"method\":\"onPageFinished\""), std::string::npos) << *heard;
  EXPECT_NE(heard->find("{\"title\":\"Loopback page\"}"), std::string::npos) << *heard;
}

// A core's controller as a page meets it: libsoup's HTTP and WebSocket server on one loopback
// address (127.0.0.1, or ::1 alone), served by a thread and main context of its own. A path of
// `answers` gets its JSON, every other path one second's traffic figures, to anyone (as the
// controller does, with CORS); a WebSocket on /socket sends the figures once, and every request
// is kept. `port` is 0 when it could not listen (a machine without IPv6).
class LoopbackController {
 public:
  explicit LoopbackController(SoupServerListenOptions family,
                              std::map<std::string, std::string> answers = {})
      : family_(family), answers_(std::move(answers)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    started_.wait(lock, [this] { return started_now_; });
  }
  ~LoopbackController() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  LoopbackController(const LoopbackController&) = delete;
  LoopbackController& operator=(const LoopbackController&) = delete;

  // "METHOD /path?query authorization=… origin=… body=…", one line per request, in order.
  std::string requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  int port = 0;

 private:
  inline static const std::string kFigures = R"({"up":1234,"down":56789})";

  void keep(SoupServerMessage* message) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    const char* authorization = soup_message_headers_get_one(headers, "Authorization");
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    GUri* uri = soup_server_message_get_uri(message);
    const char* query = g_uri_get_query(uri);
    GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(message));
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
    std::lock_guard lock(mutex_);
    requests_ += std::string(soup_server_message_get_method(message)) + " " + g_uri_get_path(uri) +
                 (query ? "?"s + query : "") +
                 " authorization=" + (authorization ? authorization : "") +
                 " origin=" + (origin ? origin : "") +
                 " body=" + std::string(bytes ? bytes : "", size) + "\n";
    g_bytes_unref(body);
  }

  static void onRequest(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                        gpointer self) {
    auto* controller = static_cast<LoopbackController*>(self);
    controller->keep(message);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers",
                                "Authorization, Content-Type");
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "GET, PUT");
    if (std::string_view(soup_server_message_get_method(message)) == "OPTIONS") {
      soup_server_message_set_status(message, SOUP_STATUS_NO_CONTENT, nullptr);
      return;
    }
    if (std::string_view(soup_server_message_get_method(message)) == "PUT") {
      soup_server_message_set_status(message, SOUP_STATUS_NO_CONTENT, nullptr);
      return;
    }
    const auto answer =
        controller->answers_.find(g_uri_get_path(soup_server_message_get_uri(message)));
    const std::string& body = answer != controller->answers_.end() ? answer->second : kFigures;
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, body.data(),
                                     body.size());
  }

  static void onSocket(SoupServer*, SoupServerMessage* message, const char*,
                       SoupWebsocketConnection* connection, gpointer self) {
    auto* controller = static_cast<LoopbackController*>(self);
    controller->keep(message);
    controller->sockets_.push_back(SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection)));
    soup_websocket_connection_send_text(connection, kFigures.c_str());
  }

  void serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_websocket_handler(server, "/socket", nullptr, nullptr, onSocket, this, nullptr);
    soup_server_add_handler(server, nullptr, onRequest, this, nullptr);
    if (soup_server_listen_local(server, 0, family_, nullptr)) {
      GSList* uris = soup_server_get_uris(server);
      if (uris) port = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    {
      std::lock_guard lock(mutex_);
      started_now_ = true;
    }
    started_.notify_all();
    g_main_loop_run(loop_);
    for (SoupWebsocketConnection* socket : sockets_) g_object_unref(socket);
    soup_server_disconnect(server);
    g_object_unref(server);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  SoupServerListenOptions family_;
  const std::map<std::string, std::string> answers_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable started_;
  bool started_now_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::vector<SoupWebsocketConnection*> sockets_;
  std::string requests_;
};

// The page's connections out of the interface, and what became of each: its core's controller
// on the loopback is reached with fetch and with a WebSocket, by address and as localhost (which
// is how a controller on ::1 alone is reached); an address beyond the machine is refused by the
// page's policy before anything is sent (192.0.2.1 is a documentation address: nothing answers
// there, and nothing is asked).
constexpr const char* kConnectionsJs = R"(
const report = (key, value) =>
  pelmar.invokeMethod('pelmar/preferences', 'set', {key, value: JSON.stringify(value)});
const refusals = [];
document.addEventListener('securitypolicyviolation',
                          (event) => refusals.push(event.effectiveDirective + ' ' + event.blockedURI));
const fetched = (url, token) =>
  fetch(url, {headers: {Authorization: 'Bearer ' + token}})
      .then((response) => response.text(), (error) => 'refused: ' + error.message);
const socket = (url) => new Promise((resolve) => {
  let ws;
  try {
    ws = new WebSocket(url);
  } catch (error) {
    resolve('threw ' + error.name);
    return;
  }
  ws.onmessage = (event) => { resolve(event.data); ws.close(); };
  ws.onerror = () => resolve('error');
});
(async () => {
  const ipv4 = @IPV4@;
  const ipv6 = @IPV6@;
  const outcome = {
    fetch: await fetched('http://127.0.0.1:' + ipv4 + '/traffic', 'fetch'),
    socket: await socket('ws://127.0.0.1:' + ipv4 + '/socket?token=socket'),
    fetchLocalhost: await fetched('http://localhost:' + ipv4 + '/traffic', 'localhost'),
    fetchIpv6: ipv6 ? await fetched('http://localhost:' + ipv6 + '/traffic', 'ipv6') : 'no ::1',
    socketIpv6: ipv6 ? await socket('ws://localhost:' + ipv6 + '/socket?token=ipv6') : 'no ::1',
    outside: await fetched('http://192.0.2.1/', 'outside'),
    outsideSocket: await socket('ws://192.0.2.1/socket'),
    self: await fetch('/app.js').then((response) => String(response.status), () => 'refused'),
  };
  await new Promise((resolve) => setTimeout(resolve, 100));  // the refusals' events come queued
  outcome.refusals = refusals;
  await report('connections', outcome);
})();
)";

TEST(WindowHost, ThePageReachesItsCoresControllerOnTheLoopbackAndNothingBeyond) {
  WindowDesktop d(/*windowManager=*/false);
  SKIP_WITHOUT_DESKTOP(d);
  LoopbackController ipv4(SOUP_SERVER_LISTEN_IPV4_ONLY);
  LoopbackController ipv6(SOUP_SERVER_LISTEN_IPV6_ONLY);
  ASSERT_GT(ipv4.port, 0);
  std::string page = kConnectionsJs;
  page.replace(page.find("@IPV4@"), 6, std::to_string(ipv4.port));
  page.replace(page.find("@IPV6@"), 6, std::to_string(ipv6.port));
  writeFile(d.interface + "/app.js", page);
  d.h.start();
  auto client = d.h.connect();

  const json got = d.reported(client, "connections");
  const std::string figures = R"({"up":1234,"down":56789})";
  EXPECT_EQ(got["fetch"], figures) << got;
  EXPECT_EQ(got["socket"], figures) << got;
  EXPECT_EQ(got["fetchLocalhost"], figures) << got;
  if (ipv6.port > 0) {
    EXPECT_EQ(got["fetchIpv6"], figures) << got;
    EXPECT_EQ(got["socketIpv6"], figures) << got;
  }
  EXPECT_EQ(got["self"], "200") << got;
  // Beyond the loopback: refused by the policy, which says so, before any connection.
  EXPECT_TRUE(got["outside"].get<std::string>().starts_with("refused")) << got;
  EXPECT_EQ(got["outsideSocket"], "threw SecurityError") << got;
  EXPECT_EQ(got["refusals"],
            json({"connect-src http://192.0.2.1/", "connect-src ws://192.0.2.1/socket"}))
      << got;

  // The controller heard the page with its credentials: the fetch's header, the socket's token.
  const std::string heard = ipv4.requests();
  EXPECT_NE(heard.find("GET /traffic authorization=Bearer fetch origin=pelmar://app body=\n"),
            std::string::npos)
      << heard;
  EXPECT_NE(heard.find("GET /socket?token=socket authorization= origin=pelmar://app body=\n"),
            std::string::npos)
      << heard;
  if (ipv6.port > 0) {
    EXPECT_NE(ipv6.requests().find("GET /socket?token=ipv6 "), std::string::npos)
        << ipv6.requests();
  }
}

// A module put beside the default interface's own: once the page is ready it hands the page a
// core's controller, as the host's pelmar/core names one (`@URL@`, secret "s3cret").
constexpr const char* kControllerProbeJs = R"(
import { useController } from './controller.js';
import { text } from './strings.js';

(function wait() {
  if (document.getElementById('message').textContent !== text('ready')) return setTimeout(wait, 100);
  useController({url: '@URL@', secret: 's3cret'});
})();
)";

// The bundle's default interface with its core's controller: the figures it streams reach the
// tray's speed image, its selector group becomes the tray's node menu with the group's node
// checked, and a node chosen in the tray is switched through the controller, with its secret.
TEST(WindowHost, TheDefaultInterfaceKeepsTheTrayInStepWithTheCoresController) {
  if (!fs::is_regular_file(PELMAR_BUNDLE_INTERFACE "/index.html")) {
    GTEST_SKIP() << "the build has no default interface (PELMAR_INTERFACE_DIR)";
  }
  WindowDesktop d(/*windowManager=*/false);
  SKIP_WITHOUT_DESKTOP(d);
  LoopbackController controller(
      SOUP_SERVER_LISTEN_IPV4_ONLY,
      {{"/traffic", "{\"up\":2048,\"down\":1048576}\n"}, {"/proxies", R"({"proxies": {
          "节点选择": {"type": "Selector", "now": "香港", "all": ["香港", "日本", 7]},
          "GLOBAL": {"type": "Selector", "now": "DIRECT", "all": ["DIRECT", "节点选择"]},
          "香港": {"type": "Shadowsocks", "history": [{"delay": 120}]},
          "日本": {"type": "Shadowsocks", "history": []}}})"}});
  ASSERT_GT(controller.port, 0);
  std::string probe = kControllerProbeJs;
  probe.replace(probe.find("@URL@"), 5, "http://127.0.0.1:" + std::to_string(controller.port));
  ASSERT_TRUE(useBundleInterface(d, probe));
  d.h.start();
  auto client = d.h.connect();
  ASSERT_FALSE(d.mainWindow().empty());

  // The node menu: the first group's nodes (what is not a name left out), its node checked.
  const auto nodeMenu = [&] {
    const json bar = d.call(client, "pelmar/inspect", "statusBar").value("result", json());
    json out = json::array();
    if (!bar.is_array() || bar.empty() || !bar[0]["menu"].is_array()) return out;
    for (const json& item : bar[0]["menu"]) {
      if (item.value("title", "") != "切换节点") continue;
      for (const json& node : item["submenu"]) {
        out.push_back(json::array({node["title"], node["state"]}));
      }
    }
    return out;
  };
  const json expected = json::array({json::array({"香港", "on"}), json::array({"日本", "off"})});
  EXPECT_TRUE(eventually([&] { return nodeMenu() == expected; }, std::chrono::seconds(60)))
      << nodeMenu();
  // The speeds: the tray draws them beside its icon, wider than the icon alone.
  EXPECT_TRUE(eventually(
      [&] {
        const json bar = d.call(client, "pelmar/inspect", "statusBar").value("result", json());
        return bar.is_array() && !bar.empty() && bar[0]["image"].is_object() &&
               bar[0]["image"]["width"].get<int>() > bar[0]["image"]["height"].get<int>() * 2;
      },
      std::chrono::seconds(30)));

  // 日本 in the tray's node menu: the page switches the group through the controller.
  const auto titles = trayMenu(d, client);
  const auto nodes = std::find(titles.begin(), titles.end(), "切换节点");
  ASSERT_NE(nodes, titles.end());
  EXPECT_EQ(d.call(client, "pelmar/inspect", "choose", {{"path", {nodes - titles.begin(), 1}}}),
            json({{"id", 1}, {"result", true}}));
  EXPECT_TRUE(eventually(
      [&] {
        return controller.requests().find(
                   "authorization=Bearer s3cret origin=pelmar://app body={\"name\":\"日本\"}\n") !=
               std::string::npos;
      },
      std::chrono::seconds(30)))
      << controller.requests();
  const std::string heard = controller.requests();
  EXPECT_NE(heard.find("PUT /proxies/节点选择 "), std::string::npos) << heard;
  EXPECT_NE(heard.find("GET /traffic authorization=Bearer s3cret "), std::string::npos) << heard;
}

// The interface from a development server whose page holds a frame of another origin (the
// same server by another name): the frame finds no bridge, and a message it forges to the
// host's handler is refused.
TEST(WindowHost, PagesOfAnotherOriginGetNoBridge) {
  WindowDesktop d(/*windowManager=*/false);
  SKIP_WITHOUT_DESKTOP(d);
  TempDir site;
  LoopbackServer server(site.path());
  ASSERT_GT(server.port, 0);
  const std::string port = std::to_string(server.port);
  writeFile(site / "index.html",
            "<!doctype html><meta charset=utf-8><script src=app.js></script>"
            "<iframe src=\"http://localhost:" +
                port + "/frame.html\"></iframe>");
  writeFile(site / "app.js", R"(
window.addEventListener('message', (event) => {
  pelmar.invokeMethod('pelmar/preferences', 'set',
                      {key: 'frame', value: JSON.stringify({origin: event.origin, ...event.data})});
});)");
  writeFile(site / "frame.html", R"(<!doctype html><script>
(async () => {
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.pelmar;
  let forged = 'no handler';
  if (handler) {
    const answer = await handler.postMessage(JSON.stringify(
        {token: 'guess', channel: 'pelmar/singbox', method: 'isRunning', args: null}));
    forged = answer;
  }
  parent.postMessage({bridge: typeof window.pelmar, forged}, '*');
})();
</script>)");
  d.h.extraOptions = {"--interface-url", "http://127.0.0.1:" + port + "/"};
  d.h.start();
  auto client = d.h.connect();

  const json frame = d.reported(client, "frame");
  EXPECT_EQ(frame["origin"], "http://localhost:" + port);
  EXPECT_EQ(frame["bridge"], "undefined");
  // The handler lives in the bridge's own world, which a frame never sees; were it found, it
  // would refuse.
  const std::string forged = frame["forged"];
  EXPECT_TRUE(forged == "no handler" || forged.find("FORBIDDEN") != std::string::npos) << forged;
  EXPECT_EQ(forged.find("result"), std::string::npos) << forged;
}

// A page whose own scripts go after the bridge: they replace what the bridge might use, watch
// every object and event they can, and forge the bridge's events with the names its source
// gives away. They never see the secret, and the host's answers stay the host's.
TEST(WindowHost, ThePagesScriptsNeitherLearnTheSecretNorForgeTheHost) {
  WindowDesktop d(/*windowManager=*/false);
  SKIP_WITHOUT_DESKTOP(d);
  writeFile(d.interface + "/app.js", R"(
const seen = [];
const stringify = JSON.stringify;
let busy = false;
const keep = (what) => {
  if (busy) return;
  busy = true;
  try { seen.push(typeof what === 'string' ? what : stringify(what)); } catch (error) {}
  busy = false;
};
JSON.stringify = function (...args) { const text = stringify.apply(this, args); keep(text); return text; };
const parse = JSON.parse;
JSON.parse = function (text, ...rest) { keep(text); return parse.call(this, text, ...rest); };
for (const name of ['token', 'detail', 'bubbles', 'cancelable', 'composed', 'channel', 'args']) {
  Object.defineProperty(Object.prototype, name, {
    configurable: true,
    get() { keep(this); return undefined; },
    set(value) { keep(value); },
  });
}
const dispatch = EventTarget.prototype.dispatchEvent;
EventTarget.prototype.dispatchEvent = function (event) {
  keep(event.type + ' ' + event.detail);
  return dispatch.call(this, event);
};
const source = String(pelmar.invokeMethod) + String(pelmar.setMethodCallHandler);
const prefix = (source.match(/'([^']*:)' \+ type/) || [])[1] || 'pelmar-bridge:';
const names = ['call', 'reply', 'host', 'handler', 'hello', 'connected', 'ready'].map((n) => prefix + n);
for (const target of [window, document]) {
  for (const name of names) target.addEventListener(name, (event) => keep(event.detail), true);
}
const forge = (name, detail) => {
  for (const target of [window, document, document.body]) {
    dispatch.call(target, new CustomEvent(prefix + name, {detail, bubbles: true}));
  }
};
let forgedCalls = 0;
pelmar.setMethodCallHandler('pelmar/tray', () => { forgedCalls++; });
(async () => {
  const running = pelmar.invokeMethod('pelmar/singbox', 'isRunning');
  for (let id = 0; id < 100; id++) forge('reply', id + ' {"result":"forged"}');
  forge('host', '[["pelmar/tray","trayAction",{"action":"forged"}]]');
  forge('ready', '');
  forge('hello', '');
  const handlers = window.webkit && window.webkit.messageHandlers;
  const answer = await pelmar.invokeMethod('pelmar/singbox', 'isRunning').then(
      (result) => ({result}), (error) => ({code: error.code}));
  const attack = {
    running: await running,
    answer,
    forgedCalls,
    handler: typeof (handlers && handlers.pelmar),
    receivers: Object.getOwnPropertyNames(window).filter((name) => name.startsWith('__pelmar')),
    secretSeen: seen.some((text) => /[0-9a-f]{32}/.test(text)),
    trafficSeen: seen.some((text) => String(text).includes('isRunning')),
  };
  await pelmar.invokeMethod('pelmar/preferences', 'set', {key: 'attack', value: stringify(attack)});
})();
)");
  d.h.start();
  auto client = d.h.connect();
  const json attack = d.reported(client, "attack");
  EXPECT_EQ(attack["running"], false) << attack;
  EXPECT_EQ(attack["answer"], json({{"result", false}})) << attack;
  EXPECT_EQ(attack["forgedCalls"], 0) << attack;
  EXPECT_EQ(attack["handler"], "undefined") << attack;
  EXPECT_EQ(attack["receivers"], json::array()) << attack;
  EXPECT_EQ(attack["secretSeen"], false) << attack;
  EXPECT_EQ(attack["trafficSeen"], false) << attack;
}

// The page's report of every load, and the steps a test asks it for through the preferences.
constexpr const char* kStepsJs = R"(
const instance = Math.random().toString(36).slice(2);
const report = (key, value) =>
  pelmar.invokeMethod('pelmar/preferences', 'set', {key, value: JSON.stringify(value)});
const away = {
  assign: (url) => location.assign(url),
  replace: (url) => location.replace(url),
  form: (url) => {
    const form = document.createElement('form');
    form.method = 'post';
    form.action = url;
    document.body.append(form);
    form.submit();
  },
  refresh: (url) => {
    const meta = document.createElement('meta');
    meta.httpEquiv = 'refresh';
    meta.content = '0; url=' + url;
    document.head.append(meta);
  },
  blob: () => location.assign(URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}))),
  data: () => location.assign('data:text/html,<p>data</p>'),
  blank: () => location.assign('about:blank'),
  // A link over the whole page, for a person's click.
  link: (url) => {
    const link = document.createElement('a');
    link.href = url;
    link.textContent = 'away';
    Object.assign(link.style, {position: 'fixed', inset: '0', display: 'block'});
    document.body.append(link);
  },
};
let done = null;  // a step asked of an earlier page is not this page's
let answered = '';
(async function poll() {
  const all = await pelmar.invokeMethod('pelmar/preferences', 'getAll');
  const [step, kind, url] = typeof all.go === 'string' ? all.go.split(' ') : ['0'];
  if (done === null) {
    done = +step;
  } else if (+step > done) {
    done = +step;
    await report('tried', {step: done, instance});
    away[kind](url);
  }
  if (typeof all.ping === 'string' && all.ping !== answered) {
    answered = all.ping;
    await report('pong', {ping: answered, instance});
  }
  setTimeout(poll, 100);
})();
report('loaded', instance);
)";

// Every way a page's script can send the main frame elsewhere: each is refused, the page that
// asked stays and its bridge answers on. The loads that reach a server reach it before the
// check that the page stayed.
TEST(WindowHost, TheMainFrameNeverLeavesTheInterface) {
  WindowDesktop d(/*windowManager=*/false);
  SKIP_WITHOUT_DESKTOP(d);
  TempDir site;
  writeFile(site / "away.html", "<!doctype html><title>away</title><p>away</p>");
  LoopbackServer server(site.path());
  ASSERT_GT(server.port, 0);
  writeFile(d.interface + "/app.js", kStepsJs);
  // The user's browser: it writes down what it is asked to open. xdg-open splits $BROWSER at
  // spaces, which the harness's folder holds: the browser goes by its name on the PATH.
  const std::string opened = d.h.root / "opened";
  const std::string browser = d.h.root / "bin/pelmar-test-browser";
  writeFile(browser, "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n");
  fs::permissions(browser, fs::perms(0755));
  d.h.extraEnvironment["PATH"] = d.h.root / "bin:/usr/bin:/bin";
  d.h.extraEnvironment["BROWSER"] = "pelmar-test-browser";
  d.h.extraEnvironment["XDG_CURRENT_DESKTOP"] = "";
  d.h.start();
  auto client = d.h.connect();
  const std::string instance = d.reported(client, "loaded");
  ASSERT_FALSE(instance.empty());
  auto set = [&](const std::string& key, const std::string& value) {
    return d.call(client, "pelmar/preferences", "set", {{"key", key}, {"value", value}});
  };
  auto reportedWith = [&](const std::string& key, const std::string& field, const json& value) {
    json got;
    eventually(
        [&] {
          got = d.reported(client, key);
          return got.is_object() && got[field] == value;
        },
        std::chrono::seconds(60));
    return got;
  };

  const std::pair<const char*, bool> kinds[] = {
      // what the page does, whether the server hears of it (a form to another origin is
      // refused by the page's policy before it is sent)
      {"assign", true}, {"replace", true}, {"form", false},  {"refresh", true},
      {"blob", false},  {"data", false},   {"blank", false},
  };
  int step = 0;
  for (const auto& [kind, reachesServer] : kinds) {
    SCOPED_TRACE(kind);
    ++step;
    const std::string path = "/away.html?" + std::string(kind);
    set("go", std::to_string(step) + " " + kind +
                  " http://127.0.0.1:" + std::to_string(server.port) + path);
    EXPECT_EQ(reportedWith("tried", "step", step)["instance"], instance);
    if (reachesServer) {
      EXPECT_TRUE(eventually([&] { return server.log().find(path) != std::string::npos; },
                             std::chrono::seconds(30)))
          << server.log();
    }
    // Twice round the page's loop: the same page answers, through its bridge.
    for (const char* round : {"a", "b"}) {
      const std::string ping = std::to_string(step) + round;
      set("ping", ping);
      EXPECT_EQ(reportedWith("pong", "ping", ping)["instance"], instance);
    }
  }
  EXPECT_EQ(d.reported(client, "loaded"), instance);
  EXPECT_EQ(server.log().find("?form"), std::string::npos) << server.log();

  // A person's click on a link out of the interface opens it in the user's browser (xdg-open
  // runs $BROWSER), and the page stays.
  ++step;
  const std::string link = "http://127.0.0.1:" + std::to_string(server.port) + "/away.html?link";
  set("go", std::to_string(step) + " link " + link);
  EXPECT_EQ(reportedWith("tried", "step", step)["instance"], instance);
  set("ping", "link");
  EXPECT_EQ(reportedWith("pong", "ping", "link")["instance"], instance);  // the link is there
  const std::string window = d.mainWindow();
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(eventually(
      [&] {
        d.x("xdotool", {"mousemove", "--window", window, "100", "100", "click", "1"});
        return readFile(opened).find(link + "\n") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << readFile(opened);
  set("ping", "after link");
  EXPECT_EQ(reportedWith("pong", "ping", "after link")["instance"], instance);
  EXPECT_EQ(server.log().find("?link"), std::string::npos) << server.log();
}

// The host's web engine processes: those below the host whose name is `name`.
std::vector<int> descendantsNamed(int root, const std::string& name) {
  std::vector<int> out;
  for (const auto& [pid, command] : descendants(root)) {
    if (command == name) out.push_back(pid);
  }
  return out;
}

// The web process that keeps dying: the interface comes back three times in a minute, then the
// window shows a message whose 重新加载 button brings it back again.
TEST(WindowHost, AWebProcessThatKeepsDyingLeavesTheReloadToThePerson) {
  WindowDesktop d(/*windowManager=*/false);
  SKIP_WITHOUT_DESKTOP(d);
  writeFile(d.interface + "/app.js", kStepsJs);
  d.h.start();
  auto client = d.h.connect();
  const std::string window = d.mainWindow();
  ASSERT_FALSE(window.empty());
  std::string instance = d.reported(client, "loaded");
  ASSERT_FALSE(instance.empty());
  auto killWebProcess = [&] {
    const auto processes = descendantsNamed(d.h.pid(), "WebKitWebProces");
    for (int pid : processes) ::kill(pid, SIGKILL);
    return !processes.empty();
  };
  auto reloaded = [&](std::chrono::seconds within = std::chrono::seconds(60)) {
    std::string now;
    eventually(
        [&] {
          now = d.reported(client, "loaded");
          return now != instance;
        },
        within);
    const bool changed = now != instance;
    instance = now;
    return changed;
  };
  for (int crash = 1; crash <= 3; ++crash) {
    SCOPED_TRACE(crash);
    ASSERT_TRUE(killWebProcess());
    ASSERT_TRUE(reloaded());
  }

  // The fourth in a minute: the page's colour gives way to the message.
  ASSERT_TRUE(killWebProcess());
  EXPECT_TRUE(eventually(
      [&] {
        auto screen = d.display->screenshot();
        return screen && std::none_of(screen->data.begin(), screen->data.end(), [](Pixel pixel) {
                 return pixel.red == kPageColour.red && pixel.green == kPageColour.green &&
                        pixel.blue == kPageColour.blue;
               });
      },
      std::chrono::seconds(60)));
  // Its button, in the middle of the window.
  const std::string geometry = d.x("xdotool", {"getwindowgeometry", window});
  int width = 0;
  int height = 0;
  const auto at = geometry.find("Geometry: ");
  ASSERT_NE(at, std::string::npos) << geometry;
  ASSERT_EQ(std::sscanf(geometry.c_str() + at, "Geometry: %dx%d", &width, &height), 2);
  // The message as it stands once it has stopped drawing: while the screen still shows it, the
  // button has not taken a click. A GTK button takes one only once the pointer has entered it,
  // so the pointer comes in from the corner each time; a click is made again only while the
  // message stays, as each click that the button takes starts the page's load over.
  const auto samePixels = [](const std::optional<Pixels>& a, const std::optional<Pixels>& b) {
    return a && b && a->width == b->width && a->height == b->height &&
           std::equal(a->data.begin(), a->data.end(), b->data.begin(), b->data.end(),
                      [](Pixel x, Pixel y) {
                        return x.red == y.red && x.green == y.green && x.blue == y.blue;
                      });
  };
  const auto pointerToTheCorner = [&] {
    d.x("xdotool", {"mousemove", "--window", window, "1", "1"});
  };
  pointerToTheCorner();
  std::optional<Pixels> message = d.display->screenshot();
  eventually(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto now = d.display->screenshot();
        const bool settled = samePixels(now, message);
        message = std::move(now);
        return settled;
      },
      std::chrono::seconds(10));
  bool back = false;
  int clicks = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!back && std::chrono::steady_clock::now() < deadline) {
    // The button is drawn plain again once the pointer has left it.
    pointerToTheCorner();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (samePixels(d.display->screenshot(), message)) {
      d.x("xdotool", {"mousemove", "--window", window, std::to_string(width / 2),
                      std::to_string(height / 2), "click", "1"});
      ++clicks;
    }
    back = reloaded(std::chrono::seconds(5));
  }
  // Whether the screen ever showed the settled message again, and so whether a click was made.
  EXPECT_TRUE(back) << clicks << " click(s) at " << width / 2 << "," << height / 2 << " of "
                    << geometry;
}

// Where bubblewrap cannot make the user namespace WebKit's sandbox needs (Ubuntu 24.04 and later,
// many containers), an ordinary user's host keeps serving without its window: the engine would
// end it. It says why once on standard error, and by a notification when it starts and whenever
// the window is asked for: a second start, the tray's left click, the tray's 显示主窗口.
TEST(WindowHost, WithoutUserNamespacesTheHostServesWithoutItsWindowAndSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "a user namespace without nested ones needs root to make";
  if (!sandboxWorksHere()) {
    GTEST_SKIP() << "bubblewrap cannot run here at all (a chroot?): the tests turn the sandbox off";
  }
  auto setUp = runWhileServing(PELMAR_WITHOUT_USER_NAMESPACES, {"/bin/true"});
  if (!setUp || setUp->status != 0) {
    GTEST_SKIP() << "cannot make a user namespace here whose max_user_namespaces is 0 "
                    "(unshare refused?)";
  }
  auto display = DisplayServer::start();
  if (!display || !fs::exists("/usr/bin/dbus-daemon")) {
    GTEST_SKIP() << "Xvfb and dbus-daemon are needed (scripts/install-deps)";
  }
  SessionBusForEveryone bus;  // the host runs as another user than the test
  ASSERT_FALSE(bus.address().empty());
  NotificationServer notifications(bus.address());
  FakeWatcher watcher(bus.address());
  ASSERT_TRUE(spinUntil([&] { return notifications.owned && watcher.owned; }));

  HostHarness h;
  h.runAsUser(65534, 65534);
  h.runAs.insert(h.runAs.begin(), PELMAR_WITHOUT_USER_NAMESPACES);
  for (const std::string& folder : {h.root / "run", h.dataHome}) {
    fs::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  }
  // An interface to show: loading it is where the engine would start its sandbox.
  writeFile(h.root / "interface/index.html", kIndexHtml);
  fs::permissions(h.root / "interface", fs::perms(0755));
  h.onDesktop = true;
  h.withWindow = true;
  h.keepErrors = true;
  h.extraOptions = {"--interface", h.root / "interface"};
  h.extraEnvironment = {{"DISPLAY", display->display()},
                        {"WAYLAND_DISPLAY", ""},
                        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                        {"XDG_RUNTIME_DIR", ""}};
  h.start();
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/singbox", "isRunning"}), std::make_pair(0, "false\n"s));
  ASSERT_TRUE(spinUntil([&] { return notifications.shown.size() == 1; })) << h.errors();
  const NotificationServer::Shown shown = notifications.shown[0];
  EXPECT_EQ(shown.application, "Pelmar");
  EXPECT_EQ(shown.icon, kIdentifier);
  EXPECT_EQ(shown.summary, "无法打开主窗口");
  EXPECT_NE(shown.body.find("用户命名空间"), std::string::npos) << shown.body;
  EXPECT_NE(shown.body.find("apparmor_parser -r /etc/apparmor.d/pelmar"), std::string::npos);

  // Starting the application again, the tray's left click and its 显示主窗口: each says it again.
  EXPECT_EQ(h.startSecond(), 0);
  ASSERT_TRUE(spinUntil([&] { return notifications.shown.size() == 2; }));
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/tray", "init"}).first, 0);
  ASSERT_TRUE(spinUntil([&] { return watcher.registered.size() == 1; }));
  const std::string item = watcher.registered[0];
  TrayHost tray(bus.address());
  GVariant* activated = tray.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                  "Activate", g_variant_new("(ii)", 0, 0));
  ASSERT_NE(activated, nullptr) << tray.error;
  g_variant_unref(activated);
  ASSERT_TRUE(spinUntil([&] { return notifications.shown.size() == 3; }));
  EXPECT_EQ(h.pelmarctl({"tray", "choose", "0"}).first, 0);  // 显示主窗口
  ASSERT_TRUE(spinUntil([&] { return notifications.shown.size() == 4; }));
  for (const auto& again : notifications.shown) EXPECT_EQ(again.summary, shown.summary);

  h.stop();
  EXPECT_EQ(h.process().terminationStatus(), 0);  // never ended by the engine on the way
  const std::string errors = h.errors();
  const std::string line = "WebKit's sandbox cannot start here";
  const auto said = errors.find(line);
  ASSERT_NE(said, std::string::npos) << errors;
  EXPECT_EQ(errors.find(line, said + 1), std::string::npos) << errors;
  EXPECT_NE(errors.find("unprivileged user namespaces"), std::string::npos) << errors;
}

// The host binary links no GTK or WebKit, and a host that shows no window never maps them.
TEST(WindowHost, AHostWithoutItsWindowNeverLoadsTheEngine) {
  // The host reads its core's controller over libsoup, which is no part of the engine;
  // pelmarctl needs no HTTP at all.
  for (const char* program : {PELMAR_HOST, PELMAR_CTL}) {
    auto needed = runWhileServing("/usr/bin/readelf", {"-d", program});
    ASSERT_TRUE(needed);
    for (const char* library : {"gtk", "gdk", "webkit", "javascriptcore", "soup"}) {
      if (std::string_view(library) == "soup" && std::string_view(program) == PELMAR_HOST) continue;
      EXPECT_EQ(needed->output.find(library), std::string::npos) << program << ": " << library;
    }
  }
  auto display = DisplayServer::start();
  if (!display) GTEST_SKIP() << "Xvfb is needed (scripts/install-deps)";
  for (bool headless : {true, false}) {
    HostHarness h;
    h.onDesktop = !headless;  // --headless, else a desktop host with --no-window
    h.extraEnvironment = {{"DISPLAY", display->display()}, {"WAYLAND_DISPLAY", ""}};
    h.start();
    const std::string maps = readFile("/proc/" + std::to_string(h.pid()) + "/maps");
    for (const char* library : {"libgtk-3", "libwebkit2gtk"}) {
      EXPECT_EQ(maps.find(library), std::string::npos) << headless << ": " << library;
    }
  }
}

// The window program below the host, when one runs.
int windowProgram(int host) {
  for (const auto& [pid, name] : descendants(host)) {
    if (name == "pelmar-ui") return pid;
  }
  return 0;
}

bool mapsTheEngine(int pid) {
  const std::string maps = readFile("/proc/" + std::to_string(pid) + "/maps");
  return maps.find("libgtk-3") != std::string::npos ||
         maps.find("libwebkit2gtk") != std::string::npos;
}

// Started in the background, the host is its tray alone: no window, no window program, and no
// engine in any of its processes, until the window is asked for.
TEST(WindowProcess, ABackgroundHostIsItsTrayAloneUntilTheWindowIsAskedFor) {
  WindowDesktop d(/*windowManager=*/false);
  SKIP_WITHOUT_DESKTOP(d);
  d.h.extraOptions.push_back("--background");
  d.h.start();
  auto client = d.h.connect();

  // The tray shows itself with its menu, though no interface has said anything to it.
  const auto menu = trayMenu(d, client);
  EXPECT_NE(std::find(menu.begin(), menu.end(), "显示主窗口"), menu.end());
  EXPECT_NE(std::find(menu.begin(), menu.end(), "退出"), menu.end());
  EXPECT_EQ(d.call(client, "pelmar/window", "isVisible"), json({{"id", 1}, {"result", false}}));
  EXPECT_TRUE(d.shownWindows().empty());
  EXPECT_TRUE(descendants(d.h.pid()).empty());
  EXPECT_FALSE(mapsTheEngine(d.h.pid()));

  // The tray's 显示主窗口 needs no interface: the window comes, in a program of its own.
  EXPECT_EQ(d.call(client, "pelmar/inspect", "choose", {{"path", {0}}}),
            json({{"id", 1}, {"result", true}}));
  EXPECT_FALSE(d.mainWindow().empty());
  EXPECT_EQ(d.reported(client, "bridge")["running"], json({{"result", false}}));
  const int program = windowProgram(d.h.pid());
  ASSERT_NE(program, 0);
  EXPECT_TRUE(mapsTheEngine(program));
  EXPECT_FALSE(mapsTheEngine(d.h.pid()));

  // Its page's own start-up takes the tray over from the host.
  d.call(client, "pelmar/tray", "init");
  EXPECT_EQ(trayMenu(d, client).size(), menu.size());
}

// In the background, the tray's choices that are the interface's to carry out wait for one: the
// page starts, hidden, and hears the choice once it has set its handler. 退出 needs none.
TEST(WindowProcess, TheTraysChoicesReachAnInterfaceStartedForThem) {
  WindowDesktop d(/*windowManager=*/false);
  SKIP_WITHOUT_DESKTOP(d);
  d.h.extraOptions.push_back("--background");
  d.h.start();
  auto client = d.h.connect();
  d.call(client, "pelmar/tray", "updateState", {{"coreRunning", true}});
  const auto menu = trayMenu(d, client);
  const auto proxy = std::find(menu.begin(), menu.end(), "系统代理");
  ASSERT_NE(proxy, menu.end());
  EXPECT_EQ(d.call(client, "pelmar/inspect", "choose", {{"path", {proxy - menu.begin()}}}),
            json({{"id", 1}, {"result", true}}));
  EXPECT_EQ(d.reported(client, "tray"), "trayAction toggleProxy");
  EXPECT_NE(windowProgram(d.h.pid()), 0);
  EXPECT_TRUE(d.shownWindows().empty());
  EXPECT_EQ(d.call(client, "pelmar/window", "isVisible"), json({{"id", 1}, {"result", false}}));
  d.h.stop();

  // A host that never started its interface quits from the tray.
  d.h.start();
  auto again = d.h.connect();
  const auto items = trayMenu(d, again);
  const auto quit = std::find(items.begin(), items.end(), "退出");
  ASSERT_NE(quit, items.end());
  d.call(again, "pelmar/inspect", "choose", {{"path", {quit - items.begin()}}});
  ASSERT_TRUE(d.h.process().waitUntilExit(std::chrono::seconds(30)));
  EXPECT_EQ(d.h.process().terminationStatus(), 0);
}

// Hidden long enough, the window's program ends with every engine process; shown again, a new
// one shows the interface afresh.
TEST(WindowProcess, AWindowHiddenLongEnoughGivesTheEngineBack) {
  WindowDesktop d(/*windowManager=*/false);
  SKIP_WITHOUT_DESKTOP(d);
  d.h.extraOptions.insert(d.h.extraOptions.end(), {"--unload-hidden-interface", "1"});
  d.h.start();
  auto client = d.h.connect();
  ASSERT_FALSE(d.mainWindow().empty());
  EXPECT_EQ(d.reported(client, "bridge")["running"], json({{"result", false}}));
  const int first = windowProgram(d.h.pid());
  ASSERT_NE(first, 0);
  EXPECT_GT(descendants(first).size(), 0u);  // the engine's web and network processes

  d.call(client, "pelmar/window", "hide");
  EXPECT_TRUE(eventually([&] { return descendants(d.h.pid()).empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(d.call(client, "pelmar/window", "isVisible"), json({{"id", 1}, {"result", false}}));
  EXPECT_EQ(d.call(client, "pelmar/singbox", "isRunning"), json({{"id", 1}, {"result", false}}));

  d.call(client, "pelmar/preferences", "remove", {{"key", "bridge"}});
  d.call(client, "pelmar/window", "show");
  EXPECT_FALSE(d.mainWindow().empty());
  EXPECT_EQ(d.reported(client, "bridge")["running"], json({{"result", false}}));
  const int second = windowProgram(d.h.pid());
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
}

// Whatever ends the window's program (the engine aborting with SIGTRAP as it does on a sandbox
// that cannot start, a crash, a kill of everything below the host), as it starts or later, costs
// the window alone: the core runs on, the socket serves, and the window comes back when asked.
TEST(WindowProcess, AnEndedWindowProgramCostsTheWindowAlone) {
  struct Case {
    const char* name;
    bool beforeThePage;
    int signal;
    bool everythingBelow;
  };
  for (const Case& c : {Case{"the engine aborts as the window starts", true, SIGTRAP, false},
                        Case{"an abort once the page runs", false, SIGABRT, false},
                        Case{"every process below the host but the core", false, SIGKILL, true}}) {
    SCOPED_TRACE(c.name);
    WindowDesktop d(/*windowManager=*/false);
    SKIP_WITHOUT_DESKTOP(d);
    d.h.start();
    int program = 0;
    ASSERT_TRUE(eventually([&] { return (program = windowProgram(d.h.pid())) != 0; }));
    if (c.beforeThePage) {
      ASSERT_EQ(kill(program, c.signal), 0);
    }
    auto client = d.h.connect();
    const std::string config = d.h.installCoreWithConfig("core");
    ASSERT_EQ(d.call(client, "pelmar/singbox", "start", d.h.startArguments(config)),
              json({{"id", 1}, {"result", true}}));
    const auto core = recordedPid(d.h.root / "core.record");
    ASSERT_TRUE(core);
    if (!c.beforeThePage) {
      ASSERT_FALSE(d.mainWindow().empty());
      for (const auto& [pid, name] : descendants(d.h.pid())) {
        if (pid == program || (c.everythingBelow && pid != *core)) kill(pid, c.signal);
      }
    }

    EXPECT_TRUE(
        eventually([&] { return windowProgram(d.h.pid()) == 0; }, std::chrono::seconds(30)));
    EXPECT_TRUE(eventually([&] { return d.shownWindows().empty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(processAlive(d.h.pid()));
    EXPECT_TRUE(processAlive(*core));
    EXPECT_EQ(d.call(client, "pelmar/singbox", "isRunning"), json({{"id", 1}, {"result", true}}));
    EXPECT_TRUE(eventually([&] {
      return d.call(client, "pelmar/window", "isVisible") == json({{"id", 1}, {"result", false}});
    }));

    // Asked for again, the window comes back in a new program.
    EXPECT_EQ(d.h.startSecond(), 0);
    EXPECT_FALSE(d.mainWindow().empty());
    EXPECT_NE(windowProgram(d.h.pid()), 0);
    EXPECT_NE(windowProgram(d.h.pid()), program);
  }
}

// The window opens where the person left it, in the last run of the host, as long as that place
// is on a screen there is now.
TEST(WindowProcess, TheWindowOpensWhereItWasLeft) {
  WindowDesktop d(/*windowManager=*/true);
  SKIP_WITHOUT_DESKTOP(d);
  const json placed = {{"x", 130}, {"y", 90}, {"width", 600}, {"height", 420}};
  auto bounds = [&](wire::SocketClient& client) {
    return d.call(client, "pelmar/window", "getBounds").value("result", json());
  };
  {
    d.h.start();
    auto client = d.h.connect();
    ASSERT_FALSE(d.mainWindow().empty());
    d.call(client, "pelmar/window", "setBounds", placed);
    ASSERT_TRUE(eventually([&] { return bounds(client) == placed; }, std::chrono::seconds(30)))
        << bounds(client);
    d.h.stop();
  }
  d.h.start();
  auto client = d.h.connect();
  const std::string window = d.mainWindow();
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(eventually([&] { return bounds(client) == placed; }, std::chrono::seconds(30)))
      << bounds(client);
  // The host's model has the place at once; the real window has it once the window manager has
  // taken the program's request.
  EXPECT_TRUE(eventually(
      [&] {
        return d.x("xdotool", {"getwindowgeometry", window}).find("Geometry: 600x420") !=
               std::string::npos;
      },
      std::chrono::seconds(30)))
      << d.x("xdotool", {"getwindowgeometry", window});

  // A place on a screen that is gone comes back onto the screen, as large as it fits.
  d.call(client, "pelmar/window", "setBounds",
         {{"x", 3000}, {"y", 2000}, {"width", 1600}, {"height", 420}});
  d.h.stop();
  d.h.start();
  auto again = d.h.connect();
  ASSERT_FALSE(d.mainWindow().empty());
  EXPECT_TRUE(eventually(
      [&] {
        const json now = bounds(again);
        return now.is_object() && now["x"].get<int>() >= 0 && now["y"].get<int>() >= 0 &&
               now["x"].get<int>() + now["width"].get<int>() <= 1024 &&
               now["y"].get<int>() + now["height"].get<int>() <= 768;
      },
      std::chrono::seconds(30)))
      << bounds(again);
}

}  // namespace
}  // namespace pelmar::testing
