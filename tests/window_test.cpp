// The window's logic without a display: what the interface's scheme serves, the bridge's
// messages, the origins and options, and the window and web-view plugins on the in-memory
// window.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/host_options.h"
#include "app/linux_services.h"
#include "platform/engine_view_controller.h"
#include "platform/in_process_messenger.h"
#include "support/reply_matchers.h"
#include "support/test_support.h"
#include "ui/bridge.h"
#include "ui/crash_reloads.h"
#include "ui/interface_files.h"
#include "ui/interface_origin.h"
#include "web_view/web_view_plugin.h"
#include "window_manager/window_manager_plugin.h"
#include "wire/socket_server.h"
#include "wire/ui_link.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::ChannelError;
using platform::ReplyValue;
using platform::Value;
using platform::ValueMap;

::testing::AssertionResult repliedCode(const ReplyValue& reply, const std::string& code) {
  const ChannelError* error = errorOf(reply);
  if (error != nullptr && error->code == code && !error->message.empty()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "replied " << describeReply(reply) << ", not " << code;
}

TEST(WindowAssets, RequestPathsNameFilesInsideTheFolderOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/app.js", "app.js"},
      {"/a/b%20c.css?v=2#top", "a/b c.css"},
      {"/a+b%2Bc.js", "a+b+c.js"},
      {"/%e4%bd%a0%E5%A5%BD.html", "你好.html"},
      {"/sub/", "sub/index.html"},
      {"//./a//b", "a/b"},
      {"/..%2f..%2fetc%2fpasswd", std::nullopt},
      {"/%2e%2e/etc/passwd", std::nullopt},
      {"/a/../../b", std::nullopt},
      {"/a%5c..%5cb", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a%00.html", std::nullopt},
      {"/broken%2", std::nullopt},
      {"/broken%zz", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ui::assetPathFor(path), expected);
  }
  EXPECT_EQ(ui::mimeTypeFor("a/app.JS"), "text/javascript");
  EXPECT_EQ(ui::mimeTypeFor("index.html"), "text/html");
  EXPECT_EQ(ui::mimeTypeFor("no-extension"), "application/octet-stream");
}

TEST(WindowAssets, ServesRegularFilesAndNothingBeyondTheFolder) {
  TempDir root;
  const std::string folder = root / "interface";
  writeFile(folder + "/index.html", "<p>hi</p>");
  writeFile(folder + "/img/icon.png", "png");
  writeFile(root / "secret.txt", "secret");
  fs::create_symlink("img/icon.png", folder + "/alias.png");  // stays inside
  fs::create_symlink(root / "secret.txt", folder + "/leak.txt");
  fs::create_symlink("../secret.txt", folder + "/img/up.txt");
  fs::create_directory_symlink("/etc", folder + "/etc");
  ASSERT_EQ(mkfifo((folder + "/pipe.js").c_str(), 0644), 0);

  auto index = ui::readAsset(folder, "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->bytes, "<p>hi</p>");
  EXPECT_EQ(index->mimeType, "text/html");
  auto alias = ui::readAsset(folder, "/alias.png");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->bytes, "png");
  EXPECT_EQ(alias->mimeType, "image/png");

  // Out of the folder, not a regular file (a FIFO would hold a reader), or not there.
  for (const char* path :
       {"/leak.txt", "/img/up.txt", "/etc/passwd", "/../secret.txt", "/pipe.js", "/img", "/none"}) {
    SCOPED_TRACE(path);
    auto refused = ui::readAsset(folder, path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.find("secret"), std::string::npos);
  }
}

TEST(WindowOrigins, OriginsAndTheDevelopmentServer) {
  const std::pair<const char*, const char*> origins[] = {
      {"pelmar://app/index.html", "pelmar://app"},
      {"HTTP://LocalHost:80/x", "http://localhost"},
      {"http://127.0.0.1:5173/?q", "http://127.0.0.1:5173"},
      {"https://user:pw@example.com:8443#f", "https://example.com:8443"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"about:blank", ""},
      {"http://host:8o/", ""},
  };
  for (const auto& [url, origin] : origins) EXPECT_EQ(ui::originOf(url), origin) << url;

  for (const char* allowed :
       {"http://127.0.0.1:5173/", "http://localhost:3000/index.html", "http://localhost"}) {
    EXPECT_EQ(ui::developmentUrlRefusal(allowed), std::nullopt) << allowed;
  }
  for (const char* refused :
       {"https://127.0.0.1:5173/", "http://example.com/", "http://127.0.0.1.example.com/",
        "http://127.0.0.1@example.com/", "http://localhost@127.0.0.1/", "file:///tmp/x.html",
        "http://192.168.1.2:5173/", "http://[::1]:5173/", "http://localhost:5173/ x"}) {
    EXPECT_NE(ui::developmentUrlRefusal(refused), std::nullopt) << refused;
  }
}

TEST(WindowBridge, PageMessagesNeedTheTokenAndExactValues) {
  const std::string token = ui::makeBridgeToken().value();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(token, ui::makeBridgeToken().value());

  auto message = [&](json body) { return ui::readPageMessage(body.dump(), token); };
  auto code = [](const ui::PageMessage& read) {
    const auto* error = std::get_if<ChannelError>(&read);
    return error ? error->code : std::string("call");
  };
  // A token one digit off (the first, which may be any hex digit).
  const std::string forged = (token[0] == '0' ? "1" : "0") + token.substr(1);
  const json call = {{"token", token}, {"channel", "c"}, {"method", "m"}, {"args", {{"n", 1}}}};
  auto read = message(call);
  ASSERT_TRUE(std::holds_alternative<ui::PageCall>(read));
  EXPECT_EQ(std::get<ui::PageCall>(read).arguments, Value(ValueMap{{"n", 1}}));

  const std::pair<json, const char*> refused[] = {
      {{{"channel", "c"}, {"method", "m"}}, "FORBIDDEN"},
      {{{"token", forged}, {"channel", "c"}, {"method", "m"}}, "FORBIDDEN"},
      {{{"token", token}, {"channel", 1}, {"method", "m"}}, "BAD_FRAME"},
      {{{"token", token}, {"channel", "c"}, {"method", "m"}, {"args", {9007199254740992LL}}},
       "UNSAFE_INTEGER"},
      {json::array({1}), "BAD_FRAME"},
  };
  for (const auto& [body, expected] : refused) EXPECT_EQ(code(message(body)), expected) << body;
  EXPECT_EQ(
      code(message(
          {{"token", token}, {"channel", "c"}, {"method", "m"}, {"args", {-9007199254740991LL}}})),
      "call");
  EXPECT_EQ(code(ui::readPageMessage("{\"token\":", token)), "BAD_FRAME");
}

TEST(WindowBridge, MessagesOverTheSocketsBoundAreRefusedUnread) {
  EXPECT_EQ(ui::kMaxPageMessageBytes, wire::SocketServer::kMaxFrameBytes);
  const std::string token = ui::makeBridgeToken().value();
  // A call of exactly the bound passes; one byte more is refused before it is parsed, even when
  // it is no JSON at all.
  const std::string head = R"({"token":")" + token + R"(","channel":"c","method":"m","args":")";
  const std::string text =
      head + std::string(ui::kMaxPageMessageBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(text.size(), ui::kMaxPageMessageBytes);
  EXPECT_TRUE(std::holds_alternative<ui::PageCall>(ui::readPageMessage(text, token)));
  for (const std::string& over : {text.substr(0, text.size() - 2) + "xx\"}",
                                  std::string(ui::kMaxPageMessageBytes + 1, '{')}) {
    const auto read = ui::readPageMessage(over, token);
    const auto* error = std::get_if<ChannelError>(&read);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, "FRAME_TOO_LARGE");
    EXPECT_NE(error->message.find("1048576"), std::string::npos) << error->message;
  }
}

TEST(WindowBridge, HandlerChangesNeedTheTokenAndReachTheHostOnce) {
  const std::string token = ui::makeBridgeToken().value();
  auto handler = [&](json body) {
    auto read = ui::readPageMessage(body.dump(), token);
    const auto* message = std::get_if<ui::PageHandler>(&read);
    return message ? std::optional(*message) : std::nullopt;
  };
  const auto set = handler({{"token", token}, {"handler", "pelmar/tray"}, {"set", true}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->channel, "pelmar/tray");
  EXPECT_TRUE(set->set);
  EXPECT_FALSE(handler({{"token", "x"}, {"handler", "pelmar/tray"}, {"set", true}}));
  EXPECT_FALSE(handler({{"token", token}, {"handler", "pelmar/tray"}, {"set", 1}}));
  EXPECT_FALSE(handler({{"token", token}, {"handler", nullptr}, {"set", false}}));

  // Setting a handler again changes nothing; the page going takes every one it set.
  ui::PageHandlers handlers;
  EXPECT_TRUE(handlers.change({"a", true}));
  EXPECT_FALSE(handlers.change({"a", true}));
  EXPECT_TRUE(handlers.change({"b", true}));
  EXPECT_FALSE(handlers.change({"c", false}));
  EXPECT_TRUE(handlers.change({"b", false}));
  EXPECT_TRUE(handlers.change({"c", true}));
  EXPECT_EQ(handlers.clear(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(handlers.clear(), std::vector<std::string>{});
  EXPECT_TRUE(handlers.change({"a", true}));
}

TEST(WindowCrashes, ReloadsBackOffAndStopAfterThreeInAMinute) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  ui::CrashReloads reloads;
  const auto start = ui::CrashReloads::Clock::time_point() + std::chrono::hours(1);
  EXPECT_EQ(reloads.afterCrash(start), milliseconds(0));
  EXPECT_EQ(reloads.afterCrash(start + seconds(5)), milliseconds(1000));
  EXPECT_EQ(reloads.afterCrash(start + seconds(10)), milliseconds(4000));
  // A fourth crash within the minute: the window leaves it to the person...
  EXPECT_EQ(reloads.afterCrash(start + seconds(30)), std::nullopt);
  EXPECT_EQ(reloads.afterCrash(start + seconds(59)), std::nullopt);
  // ...but one a minute after the first reload counts only the two since.
  EXPECT_EQ(reloads.afterCrash(start + seconds(60)), milliseconds(4000));
  EXPECT_EQ(reloads.afterCrash(start + seconds(61)), std::nullopt);
  // Minutes later it starts over, and the person's reload forgets what came before.
  EXPECT_EQ(reloads.afterCrash(start + seconds(300)), milliseconds(0));
  EXPECT_EQ(reloads.afterCrash(start + seconds(301)), milliseconds(1000));
  reloads.forget();
  EXPECT_EQ(reloads.afterCrash(start + seconds(302)), milliseconds(0));
}

TEST(WindowBridge, RepliesAndHostCallsAsThePageReadsThem) {
  EXPECT_EQ(ui::encodeReply(Value(ValueMap{{"a", 1}})), R"({"result":{"a":1}})");
  EXPECT_EQ(ui::encodeReply(ChannelError{"X", "m", std::nullopt}),
            R"({"error":{"code":"X","details":null,"message":"m"}})");
  EXPECT_EQ(ui::encodeReply(platform::ChannelNotImplemented{}), R"({"notImplemented":true})");
  // A result the page's numbers would round is an error, not a wrong number.
  const json unsafe = json::parse(ui::encodeReply(Value(std::int64_t{1} << 60)));
  EXPECT_EQ(unsafe["error"]["code"], "UNSAFE_INTEGER");

  // Calls in one script, in order; text that could end a script element or a line is escaped,
  // and a call the page would round is left out.
  const std::string script =
      ui::deliveryScript({{"pelmar/tray", "trayAction", ValueMap{{"action", "</script>\u2028"}}},
                          {"pelmar/tray", "big", ValueMap{{"n", std::int64_t{1} << 60}}},
                          {"pelmar/web_view", "onTitleChanged", ValueMap{{"title", "x"}}}});
  // The batch reaches the bridge's world as one string, which it hands on to the page's.
  EXPECT_EQ(
      script,
      R"(window.__pelmarReceive?.("[{\"args\":{\"action\":\"<\/script>\u2028\"},)"
      R"(\"channel\":\"pelmar/tray\",\"method\":\"trayAction\"},)"
      R"({\"args\":{\"title\":\"x\"},\"channel\":\"pelmar/web_view\",\"method\":\"onTitleChanged\"}]");)");
}

TEST(WindowOptions, TheInterfaceOptions) {
  auto parsed = app::parseHostOptions(
      {"--interface-url", "http://127.0.0.1:5173/", "--devtools", "--no-window"});
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.interfaceUrl, "http://127.0.0.1:5173/");
  EXPECT_TRUE(parsed.options.devtools);
  EXPECT_TRUE(parsed.options.noWindow);
  EXPECT_NE(app::parseHostOptions({"--interface-url", "https://example.com/"}).error, "");
  EXPECT_NE(
      app::parseHostOptions({"--interface", "/x", "--interface-url", "http://localhost/"}).error,
      "");
  EXPECT_NE(app::parseHostOptions({"--interface"}).error, "");

  // In the tray alone, and how long a hidden window keeps its engine.
  parsed = app::parseHostOptions({"--background", "--unload-hidden-interface", "0"});
  EXPECT_EQ(parsed.error, "");
  EXPECT_TRUE(parsed.options.background);
  EXPECT_EQ(parsed.options.unloadHiddenSeconds, 0);
  EXPECT_EQ(app::parseHostOptions({}).options.unloadHiddenSeconds, 600);
  for (const char* bad : {"-1", "ten", "5s", "", "99999999999"}) {
    EXPECT_NE(app::parseHostOptions({"--unload-hidden-interface", bad}).error, "") << bad;
  }
}

// A remembered place is brought within the screens there are now, moved and shrunk as little as
// it takes.
TEST(WindowOptions, ARememberedPlaceFitsTheScreensThereAre) {
  platform::Screen primary;
  primary.frame[2] = primary.visibleFrame[2] = 1024;
  primary.frame[3] = 768;
  primary.visibleFrame[1] = 32;  // a panel at the top
  primary.visibleFrame[3] = 736;
  platform::Screen right;
  right.frame[0] = right.visibleFrame[0] = 1024;
  right.frame[2] = right.visibleFrame[2] = 800;
  right.frame[3] = right.visibleFrame[3] = 600;
  const std::vector<platform::Screen> screens{primary, right};
  struct Case {
    platform::WindowBounds remembered;
    platform::WindowBounds fitted;
  };
  for (const Case& c : {
           Case{{100, 100, 640, 480}, {100, 100, 640, 480}},    // where it was
           Case{{1100, 50, 640, 480}, {1100, 50, 640, 480}},    // on the second screen
           Case{{3000, 2000, 640, 480}, {384, 288, 640, 480}},  // on a screen that is gone
           Case{{-200, 0, 640, 480}, {0, 32, 640, 480}},        // over the edge and the panel
           Case{{1200, 100, 1000, 900}, {1024, 0, 800, 600}},   // larger than its screen
       }) {
    EXPECT_EQ(wire::fitToScreens(c.remembered, screens), c.fitted)
        << c.remembered.x << "," << c.remembered.y;
  }
  EXPECT_EQ(wire::fitToScreens({3000, 0, 10, 10}, {}), (platform::WindowBounds{3000, 0, 10, 10}));
}

// The window plugin on the headless host's window, in process.
struct WindowBench {
  WindowBench()
      : xdgDataHome("XDG_DATA_HOME", root / "data"),
        host(platform::os::DirectoryBundle(root / "Pelmar.app", std::nullopt, "com.pelmar.test")),
        view(std::make_shared<platform::EngineViewController>(messenger, host.services())),
        window(std::make_shared<platform::Window>(platform::Rect{10, 20, 800, 600}, 0b1111, 2,
                                                  false)) {
    window->setContentViewController(view);
    host.application.addWindow(window);
    plugins::WindowManagerPlugin::registerWithRegistrar(view->registrarForPlugin("Window"));
    messenger.addOutgoingSink([this](const std::string& channel, const std::string& method,
                                     const Value&) { sent.push_back(channel + " " + method); });
  }

  ReplyValue call(const std::string& method, Value arguments = {}) {
    std::optional<ReplyValue> answer;
    messenger.deliver("pelmar/window", {method, std::move(arguments)},
                      platform::ChannelReply([&](ReplyValue value) { answer = std::move(value); }));
    return answer.value_or(ChannelError{"TEST_NO_REPLY", method, std::nullopt});
  }

  TempDir root;
  ScopedEnv xdgDataHome;
  app::LinuxServices host;
  platform::InProcessMessenger messenger;
  std::shared_ptr<platform::EngineViewController> view;
  std::shared_ptr<platform::Window> window;
  std::vector<std::string> sent;
};

TEST(WindowPlugin, ActsOnTheWindowAndReadsItBack) {
  WindowBench b;
  struct Step {
    const char* method;
    Value arguments;
    Value expected;
  };
  const Step steps[] = {
      {"isVisible", {}, false},
      {"show", {}, {}},
      {"isVisible", {}, true},
      {"isFocused", {}, true},
      {"getBounds", {}, ValueMap{{"x", 10}, {"y", 20}, {"width", 800}, {"height", 600}}},
      {"setMinimumSize", ValueMap{{"width", 640}, {"height", 480}}, {}},
      {"setBounds", ValueMap{{"x", -5}, {"y", 7}, {"width", 300}, {"height", 900}}, {}},
      {"getBounds", {}, ValueMap{{"x", -5}, {"y", 7}, {"width", 640}, {"height", 900}}},
      {"minimize", {}, {}},
      {"isMinimized", {}, true},
      {"restore", {}, {}},
      {"isMinimized", {}, false},
      {"maximize", {}, {}},
      {"isMaximized", {}, true},
      {"unmaximize", {}, {}},
      {"isMaximized", {}, false},
      {"setTitle", ValueMap{{"title", "新标题"}}, {}},
      {"setAlwaysOnTop", ValueMap{{"value", true}}, {}},
      {"setSkipTaskbar", ValueMap{{"value", true}}, {}},
      {"isPreventClose", {}, false},
      {"hide", {}, {}},
      {"isVisible", {}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method);
    EXPECT_TRUE(repliedValue(b.call(step.method, step.arguments), step.expected));
  }
  EXPECT_EQ(b.window->title(), "新标题");
  EXPECT_TRUE(b.window->nativeWindow().isAlwaysOnTop());
  EXPECT_TRUE(b.window->nativeWindow().skipsTaskbar());
}

TEST(WindowPlugin, PreventedCloseOnlyTellsTheInterface) {
  WindowBench b;
  struct Closing : platform::WindowDelegate {
    int closes = 0;
    void windowWillClose() override { ++closes; }
  } delegate;
  b.window->setDelegate(&delegate);
  b.call("show");

  EXPECT_TRUE(repliedValue(b.call("setPreventClose", ValueMap{{"value", true}}), Value()));
  EXPECT_TRUE(repliedValue(b.call("isPreventClose"), true));
  // The close button and the channel's close alike: the window stays, the interface hears.
  static_cast<platform::InMemoryWindow&>(b.window->nativeWindow()).requestClose();
  EXPECT_TRUE(repliedValue(b.call("close"), Value()));
  EXPECT_EQ(b.sent, (std::vector<std::string>{"pelmar/window close", "pelmar/window close"}));
  EXPECT_EQ(delegate.closes, 0);
  EXPECT_TRUE(b.window->isVisible());

  EXPECT_TRUE(repliedValue(b.call("setPreventClose", ValueMap{{"value", false}}), Value()));
  static_cast<platform::InMemoryWindow&>(b.window->nativeWindow()).requestClose();
  EXPECT_EQ(delegate.closes, 1);
  EXPECT_FALSE(b.window->isVisible());
  EXPECT_EQ(b.sent.size(), 2u);
}

TEST(WindowPlugin, BadArgumentsAndNoWindow) {
  WindowBench b;
  const std::pair<const char*, Value> bad[] = {
      {"setBounds", ValueMap{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 10}}},
      {"setBounds", ValueMap{{"x", 0}, {"y", 0}, {"width", 10}}},
      {"setBounds", ValueMap{{"x", 40000}, {"y", 0}, {"width", 10}, {"height", 10}}},
      {"setBounds", ValueMap{{"x", platform::Float{1.5}}, {"y", 0}, {"width", 10}, {"height", 10}}},
      {"setMinimumSize", ValueMap{{"width", -1}, {"height", 10}}},
      {"setTitle", ValueMap{{"title", 3}}},
      {"setAlwaysOnTop", ValueMap{{"value", "yes"}}},
      {"setPreventClose", Value()},
  };
  for (const auto& [method, arguments] : bad) {
    EXPECT_TRUE(repliedCode(b.call(method, arguments), "BAD_ARGS")) << method;
  }
  EXPECT_EQ(b.window->frame(), (platform::Rect{10, 20, 800, 600}));
  EXPECT_TRUE(notImplemented(b.call("setFullScreen")));

  // A view in no window: every method but destroy has nothing to act on.
  b.window->setContentViewController(nullptr);
  EXPECT_TRUE(repliedCode(b.call("getBounds"), "NO_WINDOW"));
  EXPECT_TRUE(repliedCode(b.call("show"), "NO_WINDOW"));
}

// Web views that open nothing but remember what they were asked.
struct RecordingWebViews final : platform::WebViews {
  bool available() const override { return true; }
  platform::Status open(const std::string& url, const std::optional<std::string>& title,
                        platform::WebViewEvents given) override {
    opened.push_back(url + (title ? " | " + *title : ""));
    events = std::move(given);
    return platform::ok();
  }
  void close() override { ++closes; }
  std::vector<std::string> opened;
  platform::WebViewEvents events;
  int closes = 0;
};

TEST(WebViewPlugin, OpensWebPagesOnlyAndPassesTheirEventsOn) {
  TempDir root;
  ScopedEnv dataHome("XDG_DATA_HOME", root / "data");
  RecordingWebViews views;
  app::LinuxServices host(
      platform::os::DirectoryBundle(root / "Pelmar.app", std::nullopt, "com.pelmar.test"));
  platform::HostServices services = host.services();
  platform::HostServices withViews{services.application,
                                   services.bundle,
                                   services.fileManager,
                                   services.processes,
                                   services.dispatch,
                                   services.scripts,
                                   services.statusBar,
                                   services.graphics,
                                   services.pasteboard,
                                   services.screens,
                                   views,
                                   services.notifications};
  platform::InProcessMessenger messenger;
  auto view = std::make_shared<platform::EngineViewController>(messenger, withViews);
  plugins::WebViewPlugin::registerWithRegistrar(view->registrarForPlugin("WebView"));
  std::vector<std::string> heard;
  messenger.addOutgoingSink([&](const std::string&, const std::string& method, const Value& args) {
    heard.push_back(method + " " + describe(args));
  });
  auto call = [&](const char* method, Value arguments) {
    std::optional<ReplyValue> answer;
    messenger.deliver("pelmar/web_view", {method, std::move(arguments)},
                      platform::ChannelReply([&](ReplyValue value) { answer = std::move(value); }));
    return answer.value();
  };

  EXPECT_TRUE(repliedValue(call("open", ValueMap{{"url", "https://example.com/a"}}), Value()));
  EXPECT_TRUE(
      repliedValue(call("open", ValueMap{{"url", "about:blank"}, {"title", "空白"}}), Value()));
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "pelmar://app/index.html",
                          "http://", "https:///x", "http://a b", "mailto:a@b"}) {
    EXPECT_TRUE(repliedCode(call("open", ValueMap{{"url", url}}), "UNSUPPORTED_URL")) << url;
  }
  EXPECT_TRUE(repliedCode(call("open", ValueMap{{"url", "https://x/"}, {"title", 1}}), "BAD_ARGS"));
  EXPECT_EQ(views.opened,
            (std::vector<std::string>{"https://example.com/a", "about:blank | 空白"}));

  views.events.pageFinished("about:blank");
  views.events.titleChanged("标题");
  EXPECT_EQ(heard, (std::vector<std::string>{R"(onPageFinished {"url":"about:blank"})",
                                             R"(onTitleChanged {"title":"标题"})"}));
  EXPECT_TRUE(repliedValue(call("close", Value()), Value()));
  EXPECT_EQ(views.closes, 1);
}

}  // namespace
}  // namespace pelmar::testing
