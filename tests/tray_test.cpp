// The tray: its channel and state, the menu as the inspection channel shows it, the actions,
// and the speed image on its pixels.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cmath>
#include <filesystem>

#include "desktop/desktop_state_channel.h"
#include "support/core_harness.h"
#include "support/pixels.h"
#include "support/reply_matchers.h"
#include "tray/speed_format.h"

namespace pelmar::testing {
namespace {

using platform::Value;
using platform::ValueList;
using platform::ValueMap;

// The unit and the number of decimals follow from the byte count, not from the rounded text. One
// byte short of 1 MiB is still K and rounds up to "1024 K/s"; one byte short of 100 MiB still gets
// a decimal and reads "100.0 M/s". Numbers are padded to four characters and longer ones are never
// cut. Negative counts stay in bytes.
TEST(FormatSpeed, ExamplesAndEveryUnitBoundary) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "   0 B/s"},
      {-5, "  -5 B/s"},
      {INT64_MIN, std::to_string(INT64_MIN) + " B/s"},
      {1023, "1023 B/s"},
      {1024, "   1 K/s"},
      {10240, "  10 K/s"},
      {1048575, "1024 K/s"},
      {1048576, " 1.0 M/s"},
      {100LL * 1048576 - 1, "100.0 M/s"},
      {100LL * 1048576, " 100 M/s"},
      {1073741823, "1024 M/s"},
      {1073741824, " 1.0 G/s"},
      {1024LL * 1073741824, "1024.0 G/s"},
      {INT64_MAX, "8589934592.0 G/s"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(tray::formatSpeed(count), text) << count;
}

TEST(FormatSpeed, DecimalPointIgnoresTheLocale) {
  // A failed setlocale leaves the locale as it was, so skipping here needs no reset.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (scripts/install-deps makes it)";
  }
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%.1f", 1.5);
  EXPECT_STREQ(buffer, "1,5");  // the locale really is in force
  EXPECT_EQ(tray::formatSpeed(1048576), " 1.0 M/s");
  EXPECT_EQ(tray::formatSpeed(1073741824), " 1.0 G/s");
  // The locale belongs to the whole process; left in German it would change number formatting in
  // tests that run later.
  std::setlocale(LC_ALL, "C");
}

// The harness with the inspection channel and a record of what the tray sends out.
struct TrayHarness : CoreHarness {
  TrayHarness() {
    desktop::installDesktopStateChannel(messenger, statusBar, pasteboard, host.appearance);
    // The sink keeps a pointer to this harness, so the harness has to stay where it was built
    // while messages can still go out.
    messenger.addOutgoingSink(
        [this](const std::string& channel, const std::string& method, const Value& arguments) {
          sent.push_back(channel + " " + method + " " + describe(arguments));
        });
  }

  platform::ReplyValue tray(const std::string& method, Value arguments = {}) {
    return on("pelmar/tray", method, std::move(arguments));
  }
  platform::ReplyValue on(const std::string& channel, const std::string& method,
                          Value arguments = {}) {
    // The reply is looked at right after delivery, without waiting. A handler that has not
    // answered by then yields the string "unanswered", which fails the caller's comparison instead
    // of hanging the test.
    PendingReply reply;
    messenger.deliver(channel, {method, std::move(arguments)}, reply.reply());
    return reply.answered() ? reply.value() : platform::ReplyValue(Value("unanswered"));
  }

  // The menu of the first status item, one line per item: "[x] title key", "—", disabled
  // items marked, submenus nested in braces.
  std::vector<std::string> menu() {
    const auto reply = on("pelmar/inspect", "statusBar");
    const auto* items = std::get<Value>(reply).asList();
    if (items == nullptr || items->empty()) return {"(no status item)"};
    return lines(*items->front().find("menu"));
  }

  // Calls itself for a submenu and puts its entries on the parent's line, each closed by a
  // semicolon: "切换节点 { 香港 01; [x] 日本 02; 美国 03; }". A value that is not a list gives no lines.
  static std::vector<std::string> lines(const Value& menu) {
    std::vector<std::string> out;
    if (!menu.asList()) return out;
    for (const Value& item : *menu.asList()) {
      // Separators are dealt with first, so the title, state and key are read only from real
      // items.
      if (*item.find("separator") == Value(true)) {
        out.push_back("—");
        continue;
      }
      std::string line = (*item.stringAt("state") == "on" ? "[x] " : "") + *item.stringAt("title");
      if (!item.stringAt("keyEquivalent")->empty()) line += " " + *item.stringAt("keyEquivalent");
      if (*item.find("enabled") == Value(false)) line += " (disabled)";
      if (const Value* submenu = item.find("submenu")) {
        line += " {";
        for (const std::string& node : lines(*submenu)) line += " " + node + ";";
        line += " }";
      }
      out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<platform::Image> buttonImage() {
    auto items = statusBar.statusItems();
    return items.empty() ? nullptr : items.front()->button()->image();
  }

  // With no status item, no image or an undecodable PNG this returns a default Pixels, so the
  // caller's size check reports the failure.
  Pixels buttonPixels() {
    auto image = buttonImage();
    auto decoded = image ? decodePng(*image->pngData()) : std::nullopt;
    return decoded.value_or(Pixels{});
  }

  std::vector<std::string> sent;
};

const ValueList kThreeNodes{Value("香港 01"), Value("日本 02"), Value("美国 03")};

TEST(TrayMenu, FollowsEveryState) {
  struct Case {
    const char* name;
    Value state;
    std::vector<std::string> menu;
  };
  // The table fixes when each section appears. The proxy and TUN lines need coreRunning to be the
  // boolean true; the string "true" does not count. The node submenu needs a list holding nothing
  // but strings: one number among them drops the whole submenu. The check mark goes by name, so a
  // name listed twice is marked twice. The copy command is shown in each case but enabled only
  // while the core runs.
  const Case cases[] = {
      {"nothing",
       Value(),
       {"显示主窗口 m", "—", "复制 Shell Export 命令 c (disabled)", "—", "退出 q"}},
      {"a list instead of a state",
       Value(ValueList{Value(true)}),
       {"显示主窗口 m", "—", "复制 Shell Export 命令 c (disabled)", "—", "退出 q"}},
      {"core stopped, three nodes",
       ValueMap{{"allNodes", kThreeNodes}, {"currentNode", "日本 02"}},
       {"显示主窗口 m", "—", "切换节点 { 香港 01; [x] 日本 02; 美国 03; }", "—",
        "复制 Shell Export 命令 c (disabled)", "—", "退出 q"}},
      {"core running, proxy on, no nodes",
       ValueMap{{"coreRunning", true}, {"httpProxyEnabled", true}, {"tunActive", false}},
       {"显示主窗口 m", "—", "[x] 系统代理 s", "TUN 模式 e", "—", "复制 Shell Export 命令 c", "—",
        "退出 q"}},
      {"TUN alone, core not running",
       ValueMap{{"tunActive", true}},
       {"显示主窗口 m", "—", "复制 Shell Export 命令 c (disabled)", "—", "退出 q"}},
      {"a number among the nodes",
       ValueMap{{"coreRunning", true},
                {"tunActive", true},
                {"allNodes", ValueList{Value("a"), Value(1)}}},
       {"显示主窗口 m", "—", "系统代理 s", "[x] TUN 模式 e", "—", "复制 Shell Export 命令 c", "—",
        "退出 q"}},
      {"current node not listed, a name twice",
       ValueMap{{"allNodes", ValueList{Value("a"), Value("b"), Value("a")}}, {"currentNode", "a"}},
       {"显示主窗口 m", "—", "切换节点 { [x] a; b; [x] a; }", "—",
        "复制 Shell Export 命令 c (disabled)", "—", "退出 q"}},
      {"a NUL in a name, shown whole",
       ValueMap{{"allNodes", ValueList{Value(std::string("a\0b", 3))}},
                {"currentNode", std::string("a\0b", 3)}},
       {"显示主窗口 m", "—", std::string("切换节点 { [x] a") + '\0' + "b; }", "—",
        "复制 Shell Export 命令 c (disabled)", "—", "退出 q"}},
      {"current node without nodes",
       ValueMap{{"currentNode", "a"}, {"coreRunning", "true"}},
       {"显示主窗口 m", "—", "复制 Shell Export 命令 c (disabled)", "—", "退出 q"}},
  };
  TrayHarness h;
  ASSERT_TRUE(repliedValue(h.tray("init"), true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A full snapshot: whatever the last state said is gone.
    const Value previous = ValueMap{{"coreRunning", true}, {"allNodes", kThreeNodes}};
    // The state set first has a running core and three nodes, so a key the case leaves out would
    // show if it were carried over. "core stopped, three nodes" omits coreRunning, for example,
    // and its copy command must come out disabled.
    ASSERT_TRUE(repliedValue(h.tray("updateState", previous), Value()));
    ASSERT_TRUE(repliedValue(h.tray("updateState", c.state), Value()));
    EXPECT_EQ(h.menu(), c.menu);
  }
}

TEST(TrayMenu, StateSentWhileHiddenShowsOnInit) {
  TrayHarness h;
  const Value running = ValueMap{{"coreRunning", true}, {"httpProxyEnabled", true}};
  // State and traffic are accepted before there is a status item; the state is kept, and init
  // builds the menu from it.
  EXPECT_TRUE(repliedValue(h.tray("updateState", running), Value()));
  EXPECT_TRUE(repliedValue(h.tray("updateTraffic", ValueMap{{"up", 5}}), Value()));
  EXPECT_EQ(h.menu(), std::vector<std::string>{"(no status item)"});
  EXPECT_TRUE(repliedValue(h.tray("init"), true));
  EXPECT_EQ(h.menu()[2], "[x] 系统代理 s");

  // Hidden again, a new state, shown again: the new item has the new menu.
  EXPECT_TRUE(repliedValue(h.tray("destroy"), Value()));
  // Destroying a tray that is already gone answers like the first time and is no error.
  EXPECT_TRUE(repliedValue(h.tray("destroy"), Value()));
  EXPECT_TRUE(h.statusBar.statusItems().empty());
  EXPECT_TRUE(repliedValue(h.tray("updateState", ValueMap{{"allNodes", kThreeNodes}}), Value()));
  EXPECT_TRUE(repliedValue(h.tray("init"), true));
  EXPECT_EQ(h.menu()[2], "切换节点 { 香港 01; 日本 02; 美国 03; }");

  // A second init changes nothing, not even the icon.
  auto image = h.buttonImage();
  EXPECT_TRUE(repliedValue(h.tray("init", ValueMap{{"iconPath", "other.png"}}), true));
  // The pointers are compared, so even an identical image made afresh would fail here.
  EXPECT_EQ(h.buttonImage(), image);
  EXPECT_EQ(h.statusBar.statusItems().size(), 1u);

  // Method names are matched exactly, including their case.
  for (const char* method : {"Init", "INIT", "show", ""}) {
    EXPECT_TRUE(notImplemented(h.tray(method))) << method;
  }
}

TEST(TrayMenu, ChoicesGoToTheInterface) {
  TrayHarness h;
  h.tray("init");
  h.tray("updateState",
         ValueMap{{"coreRunning", true}, {"allNodes", kThreeNodes}, {"proxyPort", 8080}});
  // A path holds one zero-based index per menu level, and separators count. With this state the
  // top level is 0 show window, 1 separator, 2 proxy, 3 TUN, 4 separator, 5 nodes, 6 separator, 7
  // copy, 8 separator, 9 quit; {5, 2} is therefore the third node, "美国 03".
  auto choose = [&](ValueList path) {
    return h.on("pelmar/inspect", "choose", ValueMap{{"path", std::move(path)}});
  };
  EXPECT_TRUE(repliedValue(choose({Value(0)}), true));
  EXPECT_TRUE(repliedValue(choose({Value(2)}), true));
  EXPECT_TRUE(repliedValue(choose({Value(3)}), true));
  EXPECT_TRUE(repliedValue(choose({Value(5), Value(2)}), true));
  EXPECT_TRUE(repliedValue(choose({Value(9)}), true));
  EXPECT_EQ(h.sent, (std::vector<std::string>{
                        R"(pelmar/tray trayAction {"action":"showWindow"})",
                        R"(pelmar/tray trayAction {"action":"toggleProxy"})",
                        R"(pelmar/tray trayAction {"action":"toggleTun"})",
                        R"(pelmar/tray trayAction {"action":"switchNode","nodeName":"美国 03"})",
                        R"(pelmar/tray trayAction {"action":"quit"})",
                    }));
  // Choosing does not move a check mark; only the next state does.
  EXPECT_EQ(h.menu()[2], "系统代理 s");

  // Copy export acts locally and sends nothing.
  h.sent.clear();
  EXPECT_TRUE(repliedValue(choose({Value(7)}), true));
  EXPECT_TRUE(h.sent.empty());
  EXPECT_TRUE(repliedValue(h.on("pelmar/inspect", "pasteboard"),
                           Value("export http_proxy=http://127.0.0.1:8080; export "
                                 "https_proxy=http://127.0.0.1:8080; export "
                                 "all_proxy=socks5://127.0.0.1:8080")));

  // A node item whose position is no longer in the list sends nothing.
  platform::MenuItem stale("gone", "onSwitchNode:", "");
  // A node item's tag is its position in the node list. Three nodes make 0 to 2 valid, so 3 lies
  // just past the end and -1 just before the start. The handler is called directly because the
  // current menu has no such items.
  stale.setTag(3);
  h.window->trayManager->onSwitchNode(stale);
  stale.setTag(-1);
  h.window->trayManager->onSwitchNode(stale);
  EXPECT_TRUE(h.sent.empty());

  // With the core stopped the copy item cannot be chosen; separators never can.
  h.tray("updateState", ValueMap{{"proxyPort", Value("8080")}});
  // Without a running core and without nodes the menu shrinks to five items, 0 to 4. The copy
  // command moves from index 7 to 2, and 7 no longer names anything.
  EXPECT_EQ(errorOf(choose({Value(2)}))->code, "DISABLED");
  EXPECT_EQ(errorOf(choose({Value(1)}))->code, "DISABLED");
  EXPECT_EQ(errorOf(choose({Value(7)}))->code, "NO_ITEM");
  // A port that is not an integer is not rounded: 8080.5 leads to the export text for port 12450.
  // With the core running but no nodes, the copy command is at index 5.
  h.tray("updateState", ValueMap{{"coreRunning", true}, {"proxyPort", platform::Float{8080.5}}});
  choose({Value(5)});
  EXPECT_EQ(*h.pasteboard.stringForType(platform::kPasteboardTypeString),
            tray::shellExportText(12450));
}

TEST(TrayChannel, ManagerGoneMeansNotImplemented) {
  platform::InProcessMessenger messenger;
  app::LinuxServices host(platform::os::DirectoryBundle("/nowhere", std::nullopt, std::nullopt));
  {
    // The manager's last owner here ends with the inner block while the messenger lives on. A
    // registration that kept the manager alive would answer init and fail the test.
    auto manager = std::make_shared<tray::NativeTrayManager>(host.services());
    manager->setup(messenger);
  }
  PendingReply reply;
  messenger.deliver("pelmar/tray", {"init", Value()}, reply.reply());
  ASSERT_TRUE(reply.answered());
  EXPECT_TRUE(notImplemented(reply.value()));
}

// Pixels that the text drew: opaque enough, and not the icon's pure red.
bool isText(const Pixel& p) {
  // The alpha limit leaves out the faintest edge pixels of the glyphs. White text in dark mode
  // also has a high red value, so green is needed to tell it from the icon.
  return p.alpha > 96 && !(p.red > 200 && p.green < 60);
}
// The limits leave some room around the solid red (255, 0, 0) that the test icon is filled with.
bool isIcon(const Pixel& p) {
  return p.alpha > 200 && p.red > 200 && p.green < 60 && p.blue < 60;
}

TEST(TrayImage, SpeedImageOnItsPixels) {
  TrayHarness h;
  writeFile(h.root / "Pelmar.app/Contents/Resources/flutter_assets/assets/tray_icon.png",
            solidPng(32, 32, {255, 0, 0, 255}));
  h.tray("init");
  const platform::TextAttributes attributes{{8, true, true}, platform::Color::black()};
  // The expected geometry is measured with the widest text, "9999 M/s ↑", rather than the speeds
  // shown. The text ends at width + 22 and the image is width + 24 wide, rounded up, which leaves
  // about two pixels on the right.
  const double width = h.host.graphics.sizeOfText("9999 M/s ↑", attributes).width;
  const double right = width + 22;

  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    h.on("pelmar/inspect", "setAppearance", ValueMap{{"appearance", dark ? "dark" : "light"}});
    h.tray("updateTraffic", ValueMap{{"up", 123456}, {"down", 98765432}});
    const Pixels pixels = h.buttonPixels();
    ASSERT_EQ(pixels.width, static_cast<int>(std::ceil(width + 24)));
    ASSERT_EQ(pixels.height, 22);

    // Each start value lies outside what the loop can record for it. If a half held no text, its
    // value would stay at -1 or 22 and fail the range checks after the loop.
    int lowestUpload = -1, highestDownload = 22, rightmostUpper = -1, rightmostLower = -1;
    for (int row = 0; row < pixels.height; ++row) {
      for (int x = 0; x < pixels.width; ++x) {
        const Pixel& p = pixels.at(x, row);
        // The icon fills its rectangle, origin (0, 2), 18 × 18, and nothing else.
        const bool inIcon = x < 18 && row >= 2 && row < 20;
        // Checked in both directions for every pixel: the icon must fill its square, and no icon
        // colour may appear outside it.
        EXPECT_EQ(isIcon(p), inIcon) << x << "," << row;
        if (inIcon || !isText(p)) continue;
        const int expected = dark ? 255 : 0;
        // The tolerance of 40 allows for smoothed glyph edges; text is expected near white on a
        // dark desktop and near black on a light one.
        EXPECT_NEAR(p.red, expected, 40) << x << "," << row;
        EXPECT_NEAR(p.blue, expected, 40) << x << "," << row;
        // Rows 0-10 are the upper half (y from 11 to 22), rows 11-21 the lower half.
        if (row <= 10) {
          lowestUpload = std::max(lowestUpload, row);
          rightmostUpper = std::max(rightmostUpper, x);
        } else {
          highestDownload = std::min(highestDownload, row);
          rightmostLower = std::max(rightmostLower, x);
        }
      }
    }
    EXPECT_GE(lowestUpload, 0);
    EXPECT_LE(highestDownload, 21);
    // The lowest upload pixel must be above the highest download pixel, so at least the two lines
    // do not touch the same row.
    EXPECT_LT(lowestUpload, highestDownload);
    // A pixel at index x reaches to x + 1, hence the added one. Both lines must end at the same
    // right edge, whatever their length.
    EXPECT_NEAR(rightmostUpper + 1, right, 1.5);
    EXPECT_NEAR(rightmostLower + 1, right, 1.5);
  }

  // The same speeds in parts, for a desktop tray that shows the plain icon with a label.
  const platform::StatusBarButton& button = *h.statusBar.statusItems().front()->button();
  ASSERT_NE(button.plainIcon(), nullptr);
  EXPECT_EQ(button.plainIcon()->pixelWidth(), 32);
  // 123456 / 1024 is 120.6, shown as 121 K/s; 98765432 / 1048576 is 94.19, shown as 94.2 M/s. The
  // space that pads "121" to four characters in the image is absent here.
  EXPECT_EQ(button.imageText(), "121 K/s ↑  94.2 M/s ↓");

  // The width does not follow the speeds.
  h.tray("updateTraffic", ValueMap{{"up", 0}, {"down", 1073741823}});
  // The upload text goes from "   0 B/s" to "1024 M/s" between the two measurements, and the image
  // must not grow with it.
  const int narrow = h.buttonPixels().width;
  h.tray("updateTraffic", ValueMap{{"up", 1073741823}, {"down", 1073741823}});
  EXPECT_EQ(h.buttonPixels().width, narrow);

  // Wrong shapes count as zero.
  h.tray("updateTraffic", ValueMap{{"up", 0}, {"down", 0}});
  // Kept as a copy of the bytes, since each later update may replace the button's image.
  const std::string zero = *h.buttonImage()->pngData();
  // A null, a list, numbers sent as strings and a floating-point number must each give exactly the
  // picture of two zero speeds.
  for (const Value& traffic :
       {Value(), Value(ValueMap{{"up", "5000"}, {"down", Value()}}), Value(ValueList{Value(5000)}),
        Value(ValueMap{{"up", platform::Float{5000}}})}) {
    h.tray("updateTraffic", traffic);
    EXPECT_EQ(*h.buttonImage()->pngData(), zero) << describe(traffic);
  }
}

TEST(TrayImage, IconIsFoundInCandidateOrderElseTheSymbol) {
  TrayHarness h;
  const std::string frameworks = h.root / "Pelmar.app/Contents/Frameworks";
  const std::string candidates[] = {
      frameworks + "/App.framework/Versions/A/Resources/flutter_assets/assets/tray_icon.png",
      frameworks + "/App.framework/Resources/flutter_assets/assets/tray_icon.png",
      h.root / "Pelmar.app/Contents/Resources/flutter_assets/assets/tray_icon.png",
  };
  // Each candidate has its own colour, and red and green alone tell them apart: (255, 0), (0, 255)
  // and (0, 0).
  const Pixel colours[] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  for (int i = 0; i < 3; ++i) writeFile(candidates[i], solidPng(4, 4, colours[i]));
  writeFile(candidates[0] + ".broken", "not a png");

  for (int expected = 0; expected < 3; ++expected) {
    SCOPED_TRACE(expected);
    // A second init on a visible tray changes nothing, so the tray is destroyed first to make it
    // look for the icon again.
    h.tray("destroy");
    h.tray("init");
    const Pixels icon = h.buttonPixels();
    ASSERT_EQ(icon.width, 4);
    EXPECT_EQ(icon.at(1, 1).red, colours[expected].red);
    EXPECT_EQ(icon.at(1, 1).green, colours[expected].green);
    // The picture keeps its 4 × 4 pixels; only the size it is shown at is 18 × 18.
    EXPECT_EQ(h.buttonImage()->size(), (platform::Size{18, 18}));
    std::filesystem::remove(candidates[expected]);
    // The winner is replaced by a file that is not a PNG, so the next pass must step over a
    // candidate that exists but cannot be decoded. After pass 0 the red one is spoiled and green
    // is expected, then blue.
    writeFile(candidates[expected], "not a png either");
  }

  // A name that nothing answers to gives the symbol, even though the default icon exists.
  writeFile(candidates[2], solidPng(4, 4, colours[2]));
  h.tray("destroy");
  h.tray("init", ValueMap{{"iconPath", "assets/missing.png"}});
  const Pixels symbol = h.buttonPixels();
  EXPECT_EQ(symbol.width, 18);
  EXPECT_FALSE(h.buttonImage()->isTemplate());
}

// Only a regular PNG file within the bounds becomes the icon; a FIFO is never opened for
// reading, and a picture too large is refused from its header, before it is decoded.
TEST(TrayImage, AnIconOutsideTheBoundsGivesTheSymbol) {
  TrayHarness h;
  const std::string assets = h.root / "Pelmar.app/Contents/Resources/flutter_assets/assets";
  // The bound itself is still allowed: a square of max × max loads, while max + 1 on either side
  // is refused.
  const int max = platform::kMaxImagePixelsPerSide;
  writeFile(assets + "/wide.png", solidPng(max + 1, 2, {255, 0, 0, 255}));
  writeFile(assets + "/tall.png", solidPng(2, max + 1, {255, 0, 0, 255}));
  writeFile(assets + "/largest.png", solidPng(max, max, {255, 0, 0, 255}));
  writeFile(assets + "/tray_icon.png", solidPng(4, 4, {255, 0, 0, 255}));
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // lookup that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((assets + "/fifo.png").c_str(), 0600), 0);
  // The link leads to a device whose data never ends, so reading it to the end would not finish.
  std::filesystem::create_symlink("/dev/zero", assets + "/zero.png");

  // The width tells the outcomes apart: max for the icon asked for, 18 for the symbol, and 4 if
  // the lookup had wrongly fallen back to the default icon. The last name is built with its
  // length, 20 + 1 + 8 = 29 bytes, because the literal alone would end at the NUL.
  const std::pair<std::string, int> cases[] = {
      {"assets/largest.png", max},
      {"assets/wide.png", 18},
      {"assets/tall.png", 18},
      {"assets/fifo.png", 18},
      {"assets/zero.png", 18},
      {"assets", 18},
      // Cut at the NUL, the name would lead to the default icon.
      {std::string("assets/tray_icon.png\0.ignored", 29), 18},
  };
  for (const auto& [name, width] : cases) {
    SCOPED_TRACE(name);
    h.tray("destroy");
    // Init succeeds even when the icon is refused; only the picture differs.
    ASSERT_TRUE(repliedValue(h.tray("init", ValueMap{{"iconPath", name}}), true));
    ASSERT_NE(h.buttonImage(), nullptr);
    EXPECT_EQ(h.buttonImage()->pixelWidth(), width);
  }
}

TEST(SystemTrayPlugin, OwnItemBesideTheHostTray) {
  TrayHarness h;
  h.tray("init");
  const std::string icon = h.root / "plugin icon.png";
  writeFile(icon, solidPng(8, 8, {0, 0, 255, 255}));
  EXPECT_TRUE(
      repliedValue(h.on("pelmar/system_tray", "setIcon", ValueMap{{"path", icon}}), Value()));
  EXPECT_TRUE(repliedValue(
      h.on("pelmar/system_tray", "setToolTip", ValueMap{{"toolTip", "Pelmar"}}), Value()));
  const Value items =
      ValueList{ValueMap{{"key", "open"}, {"title", "打开"}}, ValueMap{{"separator", true}},
                ValueMap{{"key", "off"}, {"title", "Off"}, {"enabled", false}}};
  EXPECT_TRUE(
      repliedValue(h.on("pelmar/system_tray", "setMenu", ValueMap{{"items", items}}), Value()));
  // The host tray was created first and is item 0, so the plugin's item is 1 here and in the
  // choices below.
  ASSERT_EQ(h.statusBar.statusItems().size(), 2u);
  EXPECT_EQ(h.statusBar.statusItems()[1]->button()->toolTip(), "Pelmar");

  auto choose = [&](std::int64_t index) {
    return h.on("pelmar/inspect", "choose",
                ValueMap{{"item", 1}, {"path", ValueList{Value(index)}}});
  };
  // Index 1 is the separator, so "Off" is at 2. Choosing it is refused, and the record below shows
  // that only "open" reached the interface.
  EXPECT_TRUE(repliedValue(choose(0), true));
  EXPECT_EQ(errorOf(choose(2))->code, "DISABLED");
  EXPECT_EQ(h.sent,
            std::vector<std::string>{R"(pelmar/system_tray onMenuItemClick {"key":"open"})"});

  // These are refused in turn for a missing file, arguments that are a list, a tool tip that is a
  // number, a menu entry that is not a map, and an entry with a key but no title.
  const std::pair<const char*, Value> bad[] = {
      {"setIcon", ValueMap{{"path", h.root / "missing.png"}}},
      {"setIcon", Value(ValueList{})},
      {"setToolTip", ValueMap{{"toolTip", 3}}},
      {"setMenu", ValueMap{{"items", ValueList{Value("open")}}}},
      {"setMenu", ValueMap{{"items", ValueList{ValueMap{{"key", "k"}}}}}},
  };
  for (const auto& [method, arguments] : bad) {
    EXPECT_NE(errorOf(h.on("pelmar/system_tray", method, arguments)), nullptr) << method;
  }
  EXPECT_TRUE(notImplemented(h.on("pelmar/system_tray", "blink")));

  EXPECT_TRUE(repliedValue(h.on("pelmar/system_tray", "destroy"), Value()));
  // Destroying the plugin's item leaves the host tray and its menu in place.
  ASSERT_EQ(h.statusBar.statusItems().size(), 1u);
  EXPECT_EQ(h.menu().front(), "显示主窗口 m");
}

TEST(SystemTrayPlugin, IconsOutsideTheBoundsAreRefusedAndTheOldOneStays) {
  TrayHarness h;
  const std::string icon = h.root / "icon.png";
  writeFile(icon, solidPng(8, 8, {0, 0, 255, 255}));
  const int max = platform::kMaxImagePixelsPerSide;
  writeFile(h.root / "largest.png", solidPng(max, 1, {0, 0, 255, 255}));
  writeFile(h.root / "wide.png", solidPng(max + 1, 1, {0, 0, 255, 255}));
  writeFile(h.root / "tall.png", solidPng(1, max + 1, {0, 0, 255, 255}));
  // A good picture followed by padding up to one byte past the bound of an image file.
  std::string padded = solidPng(8, 8, {0, 0, 255, 255});
  // The padding follows a complete picture, which leaves the file's size as the reason to refuse
  // it.
  padded.resize(platform::kMaxImageFileBytes + 1, '\0');
  writeFile(h.root / "padded.png", padded);
  ASSERT_EQ(::mkfifo((h.root / "fifo.png").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", h.root / "zero.png");

  auto setIcon = [&](const std::string& path) {
    return h.on("pelmar/system_tray", "setIcon", ValueMap{{"path", path}});
  };
  auto iconWidth = [&] {
    // The host tray is never initialised in this test, so the last status item is the plugin's.
    return h.statusBar.statusItems().back()->button()->image()->pixelWidth();
  };
  ASSERT_TRUE(repliedValue(setIcon(h.root / "largest.png"), Value()));
  EXPECT_EQ(iconWidth(), max);
  // The 8-pixel icon replaces the largest one and is the one that must survive: after each refusal
  // below the width must still be 8.
  ASSERT_TRUE(repliedValue(setIcon(icon), Value()));

  // A path holding a NUL is refused as a bad argument, not as a bad icon. Cut at the NUL it would
  // name the valid icon.png and be accepted.
  const std::pair<std::string, const char*> refused[] = {
      {h.root / "wide.png", "BAD_ICON"},
      {h.root / "tall.png", "BAD_ICON"},
      {h.root / "padded.png", "BAD_ICON"},
      {h.root / "fifo.png", "BAD_ICON"},
      {h.root / "zero.png", "BAD_ICON"},
      {h.root.path(), "BAD_ICON"},
      {icon + std::string("\0.ignored", 9), "BAD_ARGS"},
  };
  for (const auto& [path, code] : refused) {
    SCOPED_TRACE(path);
    const auto reply = setIcon(path);
    // This has to be a fatal check, because the next line dereferences the error.
    ASSERT_NE(errorOf(reply), nullptr) << describeReply(reply);
    EXPECT_EQ(errorOf(reply)->code, code);
    EXPECT_EQ(iconWidth(), 8);
  }
}

// Titles and tool tips are only shown: they keep every character, NUL included. A key names
// an item to the interface and must not hold one.
TEST(SystemTrayPlugin, ShownTextIsKeptWholeAndKeysHoldNoNul) {
  TrayHarness h;
  // The lengths are given so that the strings run past their NULs: 3 + 1 + 3 bytes here, and 6 + 1
  // + 4 for the title, whose two Chinese characters take three bytes each in UTF-8.
  const std::string tip("Pel\0mar", 7);
  const std::string title("打开\0 now", 11);
  EXPECT_TRUE(
      repliedValue(h.on("pelmar/system_tray", "setToolTip", ValueMap{{"toolTip", tip}}), Value()));
  EXPECT_TRUE(repliedValue(
      h.on("pelmar/system_tray", "setMenu",
           ValueMap{{"items", ValueList{ValueMap{{"key", "open"}, {"title", title}}}}}),
      Value()));
  // The reply is held in a variable because the item below is a reference into it.
  const auto shown = std::get<Value>(h.on("pelmar/inspect", "statusBar"));
  const Value& item = shown.asList()->front();
  EXPECT_EQ(*item.stringAt("toolTip"), tip);
  EXPECT_EQ(*item.find("menu")->asList()->front().stringAt("title"), title);

  // Cut at its NUL, this key would read "open", the key of the item set above, so it has to be
  // refused rather than shortened.
  const Value badKey = ValueList{ValueMap{{"key", std::string("open\0x", 6)}, {"title", "Open"}}};
  const auto reply = h.on("pelmar/system_tray", "setMenu", ValueMap{{"items", badKey}});
  ASSERT_NE(errorOf(reply), nullptr);
  EXPECT_EQ(errorOf(reply)->code, "BAD_ARGS");
}

}  // namespace
}  // namespace pelmar::testing
