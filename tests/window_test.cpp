// The main window's logic without a display: what the interface's scheme serves, the origins,
// the reloads after a crash, the options and the remembered place, and the window plugin on the
// in-memory window.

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
#include "ui/crash_reloads.h"
#include "ui/interface_files.h"
#include "ui/interface_origin.h"
#include "window_manager/window_manager_plugin.h"
#include "wire/ui_link.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::ChannelError;
using platform::ReplyValue;
using platform::Value;
using platform::ValueMap;

// Query and fragment come off first, then the percent escapes are decoded, and only the decoded
// text is judged. That order is why "%2e%2e" and "..%2f" are refused like a plain "..". A path
// that ends in a slash or names nothing gets index.html, and empty or "." segments drop out, so
// "//./a//b" becomes "a/b".
TEST(WindowAssets, RequestPathsNameFilesInsideTheFolderOnly) {
  // In "/a/b%20c.css?v=2#top" the tail from the question mark goes and %20 becomes a space, which
  // leaves "a/b c.css". A bare "+" stays a plus, as this is a path and not form data. Backslashes,
  // a decoded NUL and escapes that are cut short or not hexadecimal yield no path at all.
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
  // The extension is compared without regard to case, and a name without one falls back to plain
  // bytes.
  EXPECT_EQ(ui::mimeTypeFor("a/app.JS"), "text/javascript");
  EXPECT_EQ(ui::mimeTypeFor("index.html"), "text/html");
  EXPECT_EQ(ui::mimeTypeFor("no-extension"), "application/octet-stream");
}

TEST(WindowAssets, ServesRegularFilesAndNothingBeyondTheFolder) {
  TempDir root;
  const std::string folder = root / "interface";
  // Nothing else here creates the interface and img folders, so this relies on writeFile making
  // missing parents.
  writeFile(folder + "/index.html", "<p>hi</p>");
  writeFile(folder + "/img/icon.png", "png");
  writeFile(root / "secret.txt", "secret");
  // A relative link target resolves from the link's own folder, so this one ends at
  // interface/img/icon.png and has to be served.
  fs::create_symlink("img/icon.png", folder + "/alias.png");  // stays inside
  fs::create_symlink(root / "secret.txt", folder + "/leak.txt");
  fs::create_symlink("../secret.txt", folder + "/img/up.txt");
  fs::create_directory_symlink("/etc", folder + "/etc");
  // The pipe has an ordinary script name and a readable mode, so its refusal has to come from the
  // file's type.
  ASSERT_EQ(mkfifo((folder + "/pipe.js").c_str(), 0644), 0);

  auto index = ui::readAsset(folder, "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->bytes, "<p>hi</p>");
  EXPECT_EQ(index->mimeType, "text/html");
  // The link's content comes back under a type that fits its .png name.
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
    // The word is both the outside file's content and part of its name, so one search shows that
    // the message gives away neither. For "/../secret.txt" it also means that the request path
    // isn't echoed.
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
      {"http:///no-host", ""},
  };
  for (const auto& [url, origin] : origins) EXPECT_EQ(ui::originOf(url), origin) << url;

  // The function returns the reason for a refusal, so nullopt is the answer that permits the
  // address.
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

TEST(WindowCrashes, ReloadsBackOffAndStopAfterThreeInAMinute) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  ui::CrashReloads reloads;
  // The times are passed in rather than read from a clock, so the test covers minutes without
  // waiting.
  const auto start = ui::CrashReloads::Clock::time_point() + std::chrono::hours(1);
  // The delay depends on how many reloads were granted in the last minute: none gives 0, one gives
  // 1000 ms, two give 4000 ms, and three give no reload.
  EXPECT_EQ(reloads.afterCrash(start), milliseconds(0));
  EXPECT_EQ(reloads.afterCrash(start + seconds(5)), milliseconds(1000));
  EXPECT_EQ(reloads.afterCrash(start + seconds(10)), milliseconds(4000));
  // A fourth crash within the minute: the window leaves it to the person...
  EXPECT_EQ(reloads.afterCrash(start + seconds(30)), std::nullopt);
  // Refused crashes aren't counted. If those at 30 and 59 seconds were, the crash at 60 would be
  // refused as well.
  EXPECT_EQ(reloads.afterCrash(start + seconds(59)), std::nullopt);
  // ...but one a minute after the first reload counts only the two since.
  EXPECT_EQ(reloads.afterCrash(start + seconds(60)), milliseconds(4000));
  // The reloads at 5, 10 and 60 seconds all lie within the minute before this, which makes three
  // again.
  EXPECT_EQ(reloads.afterCrash(start + seconds(61)), std::nullopt);
  // Minutes later it starts over, and the person's reload forgets what came before.
  EXPECT_EQ(reloads.afterCrash(start + seconds(300)), milliseconds(0));
  EXPECT_EQ(reloads.afterCrash(start + seconds(301)), milliseconds(1000));
  // Without this the next crash would find the reloads of 300 and 301 seconds and wait 4000 ms.
  reloads.forget();
  EXPECT_EQ(reloads.afterCrash(start + seconds(302)), milliseconds(0));
}

TEST(WindowOptions, TheInterfaceOptions) {
  auto parsed = app::parseHostOptions(
      {"--interface-url", "http://127.0.0.1:5173/", "--devtools", "--no-window"});
  // An empty error is the parser's sign of success.
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.interfaceUrl, "http://127.0.0.1:5173/");
  EXPECT_TRUE(parsed.options.devtools);
  EXPECT_TRUE(parsed.options.noWindow);
  EXPECT_NE(app::parseHostOptions({"--interface-url", "https://example.com/"}).error, "");
  // This URL would be accepted alone, so it is the pair of options that is refused: the interface
  // comes from a folder or from a server, not both.
  EXPECT_NE(
      app::parseHostOptions({"--interface", "/x", "--interface-url", "http://localhost/"}).error,
      "");
  EXPECT_NE(app::parseHostOptions({"--interface"}).error, "");

  // In the tray alone, and how long a hidden window keeps its engine.
  parsed = app::parseHostOptions({"--background", "--unload-hidden-interface", "0"});
  EXPECT_EQ(parsed.error, "");
  EXPECT_TRUE(parsed.options.background);
  EXPECT_EQ(parsed.options.unloadHiddenSeconds, 0);
  // Without the option the engine is kept for 600 seconds, so the 0 above is a value of its own
  // and not the same as leaving it out.
  EXPECT_EQ(app::parseHostOptions({}).options.unloadHiddenSeconds, 600);
  // The whole text has to be a number from zero up: a trailing unit, an empty string and a value
  // too large for a 32-bit integer are errors, not rounded or cut.
  for (const char* bad : {"-1", "ten", "5s", "", "99999999999"}) {
    EXPECT_NE(app::parseHostOptions({"--unload-hidden-interface", bad}).error, "") << bad;
  }
}

// A remembered place is brought within the screens there are now, moved and shrunk as little as
// it takes.
TEST(WindowOptions, ARememberedPlaceFitsTheScreensThereAre) {
  // The arrays hold x, y, width and height. The panel takes 32 of the 768 rows, which leaves 736
  // visible from y 32 down.
  platform::Screen primary;
  primary.frame[2] = primary.visibleFrame[2] = 1024;
  primary.frame[3] = 768;
  primary.visibleFrame[1] = 32;  // a panel at the top
  primary.visibleFrame[3] = 736;
  // This screen starts where the primary ends, so it covers x from 1024 to 1824 and has no panel.
  platform::Screen right;
  right.frame[0] = right.visibleFrame[0] = 1024;
  right.frame[2] = right.visibleFrame[2] = 800;
  right.frame[3] = right.visibleFrame[3] = 600;
  const std::vector<platform::Screen> screens{primary, right};
  struct Case {
    platform::WindowBounds remembered;
    platform::WindowBounds fitted;
  };
  // A place that touches no screen goes to the primary one: 3000,2000 is pulled back to x 1024 -
  // 640 = 384 and y 32 + 736 - 480 = 288. The last case lies on the right screen, so it shrinks to
  // that screen's 800 by 600 and moves to its corner.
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
  // With no screens there is nothing to fit to, and the place comes back unchanged.
  EXPECT_EQ(wire::fitToScreens({3000, 0, 10, 10}, {}), (platform::WindowBounds{3000, 0, 10, 10}));
}

// The window plugin on the headless host's window, in process.
struct WindowBench {
  // The members are built in the order they are declared below, not as listed here: the folder
  // before the environment variable that points into it, that variable before the host, and the
  // messenger and host before the view made from them.
  WindowBench()
      : xdgDataHome("XDG_DATA_HOME", root / "data"),
        host(platform::os::DirectoryBundle(root / "Pelmar.app", std::nullopt, "com.pelmar.test")),
        view(std::make_shared<platform::EngineViewController>(messenger, host.services())),
        window(std::make_shared<platform::Window>(platform::Rect{10, 20, 800, 600}, 0b1111, 2,
                                                  false)) {
    window->setContentViewController(view);
    host.application.addWindow(window);
    // The plugin reaches the window through its view, so the view is put in the window first.
    plugins::WindowManagerPlugin::registerWithRegistrar(view->registrarForPlugin("Window"));
    messenger.addOutgoingSink([this](const std::string& channel, const std::string& method,
                                     const Value&) { sent.push_back(channel + " " + method); });
  }

  // The reply is written to a local variable, so the handler has to answer before deliver returns.
  // If it hasn't, the caller gets TEST_NO_REPLY, which no expected value matches.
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
  // Each entry is the channel, a space and the method; the arguments are left out.
  std::vector<std::string> sent;
};

TEST(WindowPlugin, ActsOnTheWindowAndReadsItBack) {
  WindowBench b;
  struct Step {
    const char* method;
    Value arguments;
    Value expected;
  };
  // The steps share one window, so their order matters. After the minimum of 640 by 480, a request
  // for 300 by 900 reads back as 640 by 900: only the side that is too small is raised. An empty
  // expected value is the null reply of a method that only acts.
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
  // The steps above set the title and these two flags without reading them back, so they are
  // checked on the window itself.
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
  // The window has to be showing first, or its being visible after the prevented closes would
  // prove nothing.
  b.call("show");

  EXPECT_TRUE(repliedValue(b.call("setPreventClose", ValueMap{{"value", true}}), Value()));
  EXPECT_TRUE(repliedValue(b.call("isPreventClose"), true));
  // The close button and the channel's close alike: the window stays, the interface hears.
  static_cast<platform::InMemoryWindow&>(b.window->nativeWindow()).requestClose();
  // A prevented close still answers with success; the caller learns of it from the close event and
  // not from an error.
  EXPECT_TRUE(repliedValue(b.call("close"), Value()));
  EXPECT_EQ(b.sent, (std::vector<std::string>{"pelmar/window close", "pelmar/window close"}));
  EXPECT_EQ(delegate.closes, 0);
  EXPECT_TRUE(b.window->isVisible());

  EXPECT_TRUE(repliedValue(b.call("setPreventClose", ValueMap{{"value", false}}), Value()));
  static_cast<platform::InMemoryWindow&>(b.window->nativeWindow()).requestClose();
  EXPECT_EQ(delegate.closes, 1);
  EXPECT_FALSE(b.window->isVisible());
  // A close that goes through sends the interface no event, so the count stays at the two
  // prevented ones.
  EXPECT_EQ(b.sent.size(), 2u);
}

TEST(WindowPlugin, BadArgumentsAndNoWindow) {
  WindowBench b;
  // Missing keys, wrong types, fractions, sizes of zero or less and absent arguments all get the
  // same code.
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
    EXPECT_TRUE(repliedErrorCode(b.call(method, arguments), "BAD_ARGS")) << method;
  }
  // The refused calls have left the window at the frame it was built with, so a bad request isn't
  // applied in part.
  EXPECT_EQ(b.window->frame(), (platform::Rect{10, 20, 800, 600}));
  // An unknown method is reported as not implemented, which callers can tell from BAD_ARGS.
  EXPECT_TRUE(notImplemented(b.call("setFullScreen")));

  // A view in no window: every method but destroy has nothing to act on.
  b.window->setContentViewController(nullptr);
  EXPECT_TRUE(repliedErrorCode(b.call("getBounds"), "NO_WINDOW"));
  EXPECT_TRUE(repliedErrorCode(b.call("show"), "NO_WINDOW"));
}

}  // namespace
}  // namespace pelmar::testing
