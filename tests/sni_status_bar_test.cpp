// The status bar on a private D-Bus: a dbus-daemon per test (GTestDBus), a fake watcher and a
// client on connections of their own in this process. The bar answers on this thread, so every
// call into it is asynchronous while the test spins the main loop.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/appearance.h"
#include "desktop/session_bus_status_bar.h"
#include "os/cairo_graphics.h"
#include "support/pixels.h"
#include "support/session_bus.h"
#include "support/test_support.h"

namespace pelmar::desktop {
namespace {

using platform::ControlState;
using platform::Menu;
using platform::MenuItem;
using testing::connectTo;
using testing::drain;
using testing::eventually;
using testing::FakeWatcher;
using testing::spinUntil;
using Host = testing::TrayHost;

// Records the actions of the menu items it is the target of.
class RecordingTarget final : public platform::MenuTarget {
 public:
  void performAction(const std::string& selector, MenuItem& sender) override {
    actions.push_back(selector + " " + sender.title());
  }
  std::vector<std::string> actions;
};

class SniStatusBarTest : public ::testing::Test {
 protected:
  void TearDown() override {
    bar.reset();
    host.reset();
  }

  void makeBar(SessionBusStatusBarOptions options = {}) {
    bar = std::make_unique<SessionBusStatusBar>(address, appearance, options);
    host = std::make_unique<Host>(address);
  }

  // An item whose name is on the bus, so that a host can reach it.
  std::shared_ptr<platform::StatusItem> makeServedItem() {
    auto item = bar->statusItemWithLength(platform::kVariableStatusItemLength);
    name = bar->busNameOf(item);
    EXPECT_TRUE(
        spinUntil([&] { return host->stringProperty(name, "Category") == "ApplicationStatus"; }));
    return item;
  }

  testing::PrivateSessionBus bus;
  std::string address = bus.address();
  AppearanceSetting appearance;
  std::unique_ptr<SessionBusStatusBar> bar;
  std::unique_ptr<Host> host;
  std::string name;
};

// An item registers under the unique name of the connection that serves it (the owner of its
// well-known name), which a watcher can follow from the first moment: GNOME's extension loses
// items that register under a well-known name.
TEST_F(SniStatusBarTest, RegistersItsUniqueNameWhenAWatcherAppearsAndWithEveryNewWatcher) {
  makeBar();
  // No watcher yet: the item serves all the same and waits.
  auto item = makeServedItem();
  EXPECT_EQ(name, "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1");
  const std::string unique = host->nameOwner(name);
  ASSERT_EQ(unique.rfind(':', 0), 0u) << unique;

  auto first = std::make_unique<FakeWatcher>(address);
  ASSERT_TRUE(spinUntil([&] { return first->registered.size() == 1; }));
  EXPECT_EQ(first->registered[0], unique);
  EXPECT_EQ(host->stringProperty(first->registered[0], "Category"), "ApplicationStatus");

  // The shell restarts: its watcher leaves and a new one takes the name.
  first.reset();
  FakeWatcher second(address);
  ASSERT_TRUE(spinUntil([&] { return second.registered.size() == 1; }));
  EXPECT_EQ(second.registered[0], unique);

  // A second item has a connection and names of its own and registers by its own.
  auto other = bar->statusItemWithLength(platform::kVariableStatusItemLength);
  ASSERT_TRUE(spinUntil([&] { return second.registered.size() == 2; }));
  EXPECT_NE(bar->busNameOf(other), name);
  EXPECT_EQ(second.registered[1], host->nameOwner(bar->busNameOf(other)));
  EXPECT_NE(second.registered[1], unique);
}

// A watcher that takes its name before it serves its object (Debian's status-notifier-watcher,
// restarted) refuses the first registration as an unknown object: the item asks again.
TEST_F(SniStatusBarTest, RegistersAgainWithAWatcherThatServesLate) {
  makeBar();
  auto item = makeServedItem();
  FakeWatcher watcher(address, FakeWatcher::Start::Late);
  ASSERT_TRUE(spinUntil([&] { return watcher.unanswered >= 1; }));
  watcher.serve();
  ASSERT_TRUE(spinUntil([&] { return !watcher.registered.empty(); }));
  EXPECT_EQ(watcher.registered[0], host->nameOwner(name));
}

// A left click calls Activate. While the host has nothing to show, it fails, so that a host
// that asks first (Plasma) opens the menu instead; with a handler, the handler runs on the
// bar's thread and the click succeeds, even when the handler removes the item. The other
// clicks succeed and do nothing.
TEST_F(SniStatusBarTest, ActivateFailsWithoutAHandlerAndRunsItWithOne) {
  makeBar();
  auto item = makeServedItem();
  const auto click = [&](const char* method, GVariant* arguments) {
    GVariant* reply =
        host->call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, arguments);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  };
  const auto activate = [&] { return click("Activate", g_variant_new("(ii)", 10, 20)); };

  EXPECT_FALSE(activate());
  EXPECT_NE(host->error.find("org.freedesktop.DBus.Error.NotSupported"), std::string::npos)
      << host->error;

  std::vector<std::thread::id> ran;
  bar->setActivateHandler([&](const std::string&) { ran.push_back(std::this_thread::get_id()); });
  EXPECT_TRUE(activate()) << host->error;
  EXPECT_TRUE(click("SecondaryActivate", g_variant_new("(ii)", 10, 20)));
  EXPECT_TRUE(click("ContextMenu", g_variant_new("(ii)", 10, 20)));
  EXPECT_TRUE(click("Scroll", g_variant_new("(is)", 120, "vertical")));
  EXPECT_EQ(ran, std::vector<std::thread::id>{std::this_thread::get_id()});

  bar->setActivateHandler(nullptr);
  EXPECT_FALSE(activate());

  bar->setActivateHandler([&](const std::string&) { bar->removeStatusItem(item); });
  EXPECT_TRUE(activate()) << host->error;
  EXPECT_TRUE(bar->statusItems().empty());
}

// Plasma gives the item an xdg-activation token just before Activate, for the window that the
// click brings up: the handler gets it with that click only. A token that cannot be one (not
// printable ASCII, or longer than 4 KiB) is dropped, and so is one whose click failed.
TEST_F(SniStatusBarTest, ActivateHandsOnTheTokenProvidedForThatClickOnly) {
  makeBar();
  auto item = makeServedItem();
  const auto call = [&](const char* method, GVariant* arguments) {
    GVariant* reply =
        host->call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, arguments);
    if (reply != nullptr) g_variant_unref(reply);
    return reply != nullptr;
  };
  const auto provide = [&](const std::string& token) {
    return call("ProvideXdgActivationToken", g_variant_new("(s)", token.c_str()));
  };
  const auto activate = [&] { return call("Activate", g_variant_new("(ii)", 0, 0)); };

  // Without a handler the click fails as ever, and its token goes with it.
  ASSERT_TRUE(provide("before-any-handler")) << host->error;
  EXPECT_FALSE(activate());
  std::vector<std::string> given;
  bar->setActivateHandler([&](const std::string& token) { given.push_back(token); });
  EXPECT_TRUE(activate()) << host->error;
  EXPECT_EQ(given, std::vector<std::string>{""});

  const std::string longest(4096, 'k');
  const struct {
    std::string provided;
    std::string handed;
  } cases[] = {
      {"kwin-4c2e_TIME1234", "kwin-4c2e_TIME1234"},
      {longest, longest},
      {longest + "k", ""},
      {"with space", ""},
      {"back\\slash", "back\\slash"},
      {"tab\there", ""},
      {"\xc3\xa9t\xc3\xa9", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    given.clear();
    ASSERT_TRUE(provide(c.provided)) << host->error;
    ASSERT_TRUE(activate()) << host->error;
    // The next click brought no token of its own.
    ASSERT_TRUE(activate()) << host->error;
    EXPECT_EQ(given, (std::vector<std::string>{c.handed, ""})) << c.provided.substr(0, 40);
  }
  // A later token replaces one that no click used.
  given.clear();
  ASSERT_TRUE(provide("first"));
  ASSERT_TRUE(provide("second"));
  ASSERT_TRUE(activate());
  EXPECT_EQ(given, std::vector<std::string>{"second"});
}

TEST(StraightArgbBytes, UnpremultipliesWithRoundingIntoNetworkOrder) {
  // Premultiplied native words, as Cairo holds them; a stride with padding after each row.
  const std::uint32_t words[] = {0x80402000, 0xFF123456, 0x00000000, 0xDEADBEEF,
                                 0x01010101, 0x7F7F7F7F, 0x40100804, 0xDEADBEEF};
  const std::vector<unsigned char> bytes =
      straightArgbBytes({3, 2, 16, reinterpret_cast<const unsigned char*>(words)});
  const std::vector<unsigned char> expected = {
      0x80, 0x80, 0x40, 0x00,  // 0x40 * 255 / 0x80 is 127.5: rounded up, as PNG files have it
      0xFF, 0x12, 0x34, 0x56,  // opaque: as it is
      0x00, 0x00, 0x00, 0x00,  // transparent
      0x01, 0xFF, 0xFF, 0xFF,  // the faintest alpha at full colour
      0x7F, 0xFF, 0xFF, 0xFF,  //
      0x40, 0x40, 0x20, 0x10,
  };
  EXPECT_EQ(bytes, expected);
}

// The icon as a tray host reads it: the first pixmap of IconPixmap.
struct PublishedIcon {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> argb;  // A, R, G, B a pixel, straight alpha
};

std::optional<PublishedIcon> publishedIcon(Host& host, const std::string& name) {
  GVariant* pixmaps =
      host.property(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
  if (pixmaps == nullptr || g_variant_n_children(pixmaps) == 0) {
    if (pixmaps != nullptr) g_variant_unref(pixmaps);
    return std::nullopt;
  }
  PublishedIcon icon;
  GVariant* data;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &icon.width, &icon.height, &data);
  gsize length;
  const auto* bytes =
      static_cast<const unsigned char*>(g_variant_get_fixed_array(data, &length, 1));
  icon.argb.assign(bytes, bytes + length);
  g_variant_unref(data);
  g_variant_unref(pixmaps);
  return icon;
}

// The drawn image, its pixels decoded back from IconPixmap, and the speeds as tool tip and
// label, in either icon style.
class SniIconTest : public SniStatusBarTest, public ::testing::WithParamInterface<TrayIconStyle> {};

TEST_P(SniIconTest, IconPixmapToolTipAndLabelShowWhatTheTrayDrew) {
  platform::os::CairoGraphics graphics;
  const std::shared_ptr<platform::Image> icon = graphics.systemSymbolImage("network", "Tray");
  const std::shared_ptr<platform::Image> drawn =
      graphics.makeImage({60, 22}, [&](platform::DrawingContext& context) {
        context.drawImage(*icon, {0, 2, 18, 18});
        context.drawText("12 K/s ↑", {22, 11}, {{8, true, true}, {0.9, 0.3, 0.1, 0.6}});
        context.drawText("3 M/s ↓", {22, 1}, {{8, true, true}, {0.1, 0.5, 0.9, 1.0}});
      });
  const std::string speeds = "12 K/s ↑  3 M/s ↓";
  const bool plain = GetParam() == TrayIconStyle::IconWithLabel;
  const std::shared_ptr<platform::Image> expectedIcon = plain ? icon : drawn;
  const std::string expectedLabel = speeds;

  makeBar({.iconStyle = GetParam()});
  auto item = makeServedItem();
  platform::StatusBarButton& button = *item->button();
  button.setImage(drawn);
  button.setImageParts(icon, speeds);
  button.setTitle("");
  button.setToolTip("Pelmar 1.0");
  ASSERT_TRUE(spinUntil([&] { return host->stringProperty(name, "Title") == "Pelmar 1.0"; }));

  GVariant* pixmaps =
      host->property(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(pixmaps, nullptr) << host->error;
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width;
  gint32 height;
  GVariant* data;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &data);
  gsize length;
  const auto* argb = static_cast<const unsigned char*>(g_variant_get_fixed_array(data, &length, 1));
  const platform::PixelView pixels = expectedIcon->pixels();
  ASSERT_EQ(width, pixels.width);
  ASSERT_EQ(height, pixels.height);
  ASSERT_EQ(length, static_cast<gsize>(width) * height * 4);
  // Premultiplied again, the straight bytes give back every pixel exactly.
  int mismatches = 0;
  int translucent = 0;
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t word;
      std::memcpy(&word, pixels.data + row * pixels.stride + x * 4, 4);
      const unsigned char* got = argb + (static_cast<std::size_t>(row) * width + x) * 4;
      const unsigned alpha = got[0];
      const auto premultiplied = [alpha](unsigned straight) {
        return (straight * alpha + 127) / 255;
      };
      const std::uint32_t back = alpha << 24 | premultiplied(got[1]) << 16 |
                                 premultiplied(got[2]) << 8 | premultiplied(got[3]);
      if (back != word) ++mismatches;
      if (alpha > 0 && alpha < 255) ++translucent;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(translucent, 0);
  g_variant_unref(data);
  g_variant_unref(pixmaps);

  GVariant* toolTip =
      host->property(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip");
  ASSERT_NE(toolTip, nullptr) << host->error;
  const char* tipTitle;
  const char* tipText;
  g_variant_get(toolTip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &tipTitle, &tipText);
  EXPECT_STREQ(tipTitle, "Pelmar 1.0");
  EXPECT_EQ(tipText, speeds);
  g_variant_unref(toolTip);
  EXPECT_EQ(host->stringProperty(name, "XAyatanaLabel"), expectedLabel);
  EXPECT_EQ(host->stringProperty(name, "IconAccessibleDesc"), speeds);
  EXPECT_EQ(host->stringProperty(name, "AttentionAccessibleDesc"), speeds);
}

INSTANTIATE_TEST_SUITE_P(Styles, SniIconTest,
                         ::testing::Values(TrayIconStyle::DrawnImage, TrayIconStyle::IconWithLabel),
                         [](const auto& style) {
                           return style.param == TrayIconStyle::DrawnImage ? "DrawnImage"
                                                                           : "IconWithLabel";
                         });

// Panels as trays paint them: GNOME's black top bar, a dark grey and a light grey panel (Xfce's
// dark default, Plasma's Breeze) and white. The host cannot know which one shows its item.
struct Panel {
  const char* name;
  double red, green, blue;
};
constexpr Panel kPanels[] = {
    {"black", 0, 0, 0},
    {"dark grey", 0x3c / 255.0, 0x3c / 255.0, 0x3c / 255.0},
    {"light grey", 0xef / 255.0, 0xf0 / 255.0, 0xf1 / 255.0},
    {"white", 1, 1, 1},
};

double relativeLuminance(double red, double green, double blue) {
  const auto linear = [](double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue);
}

// The share of the icon's area that, drawn over the panel, differs from it by a contrast of at
// least 2:1.
double standingOut(const PublishedIcon& icon, const Panel& panel) {
  const double background = relativeLuminance(panel.red, panel.green, panel.blue);
  int count = 0;
  const std::size_t pixels = icon.argb.size() / 4;
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned char* p = &icon.argb[i * 4];
    const double alpha = p[0] / 255.0;
    const auto over = [&](unsigned char mine, double theirs) {
      return mine / 255.0 * alpha + theirs * (1 - alpha);
    };
    const double shown =
        relativeLuminance(over(p[1], panel.red), over(p[2], panel.green), over(p[3], panel.blue));
    const double ratio =
        (std::max(shown, background) + 0.05) / (std::min(shown, background) + 0.05);
    if (ratio >= 2.0) ++count;
  }
  return pixels == 0 ? 0 : static_cast<double>(count) / static_cast<double>(pixels);
}

class SniPanelTest : public SniStatusBarTest {
 protected:
  struct Case {
    const char* name;
    std::shared_ptr<platform::Image> image;
  };

  // Publishes each image as the item's image and plain icon, and checks what a host reads:
  // square in the IconWithLabel style, and standing out enough on every panel.
  void expectLegible(TrayIconStyle style, const std::vector<Case>& cases) {
    makeBar({.iconStyle = style});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto item = bar->statusItemWithLength(platform::kVariableStatusItemLength);
      const std::string itemName = bar->busNameOf(item);
      item->button()->setImage(c.image);
      item->button()->setImageParts(c.image, c.name);
      ASSERT_TRUE(spinUntil(
          [&] { return host->stringProperty(itemName, "IconAccessibleDesc") == c.name; }));
      const std::optional<PublishedIcon> icon = publishedIcon(*host, itemName);
      ASSERT_TRUE(icon) << host->error;
      if (style == TrayIconStyle::IconWithLabel) {
        EXPECT_EQ(icon->width, icon->height);
        EXPECT_LE(icon->width, kMaxTrayIconSide + 2 * 3);  // at most an outline beyond the bound
      }
      for (const Panel& panel : kPanels) {
        EXPECT_GE(standingOut(*icon, panel), 0.1) << panel.name;
      }
    }
  }

  // An image of `size` with `ink` in its middle two thirds, transparent around it.
  std::shared_ptr<platform::Image> symbol(platform::Size size,
                                          const std::shared_ptr<platform::Image>& ink) {
    return graphics.makeImage(size, [&](platform::DrawingContext& context) {
      context.drawImage(*ink,
                        {size.width / 6, size.height / 6, size.width * 2 / 3, size.height * 2 / 3});
    });
  }

  std::shared_ptr<platform::Image> solid(const char* file, testing::Pixel colour) {
    testing::writeFile(root / file, testing::solidPng(4, 4, colour));
    return graphics.imageWithContentsOfFile(root / file);
  }

  platform::os::CairoGraphics graphics;
  testing::TempDir root;
  std::shared_ptr<platform::Image> globe = graphics.systemSymbolImage("network", "Tray");
  std::shared_ptr<platform::Image> black = solid("black.png", {0, 0, 0, 255});
  std::shared_ptr<platform::Image> white = solid("white.png", {255, 255, 255, 255});
};

// Whatever the tray's icon is, a host shows it square, and enough of it stands out on a dark and
// on a light panel: the drawn globe, and the interface's own icon in any colours and proportions
// (a black template-style symbol would vanish on GNOME's bar, a white one on Breeze).
TEST_F(SniPanelTest, TheIconIsSquareAndStandsOutOnDarkAndLightPanels) {
  const auto blue = solid("blue.png", {0x35, 0x84, 0xe4, 255});
  expectLegible(TrayIconStyle::IconWithLabel, {
                                                  {"the drawn globe", globe},
                                                  {"a black symbol", symbol({18, 18}, black)},
                                                  {"a white symbol", symbol({32, 32}, white)},
                                                  {"a blue symbol", symbol({22, 22}, blue)},
                                                  {"a wide black icon", symbol({40, 16}, black)},
                                                  {"a black icon to its edges", black},
                                                  {"a large white icon", symbol({300, 300}, white)},
                                              });
}

// The wide speed image keeps its width, and its text stands out in either colour.
TEST_F(SniPanelTest, TheSpeedImageStandsOutOnDarkAndLightPanels) {
  const auto speeds = [&](platform::Color colour) {
    return graphics.makeImage({74, 22}, [&](platform::DrawingContext& context) {
      context.drawImage(*globe, {0, 2, 18, 18});
      context.drawText("12 K/s ↑", {36, 11}, {{8, true, true}, colour});
      context.drawText("3.1 M/s ↓", {30, 1}, {{8, true, true}, colour});
    });
  };
  expectLegible(TrayIconStyle::DrawnImage, {
                                               {"black speeds", speeds(platform::Color::black())},
                                               {"white speeds", speeds(platform::Color::white())},
                                           });
}

// Each change sends its own signal once; nothing goes out while nothing changes, and an image
// with the same pixels is no new icon.
TEST_F(SniStatusBarTest, SignalsOnlyWhatChanged) {
  platform::os::CairoGraphics graphics;
  makeBar({.iconStyle = TrayIconStyle::IconWithLabel});
  auto item = makeServedItem();
  platform::StatusBarButton& button = *item->button();
  const auto draw = [&] { return graphics.systemSymbolImage("network", "Tray"); };
  button.setImage(draw());
  button.setImageParts(draw(), "1 K/s ↑  2 K/s ↓");
  ASSERT_TRUE(spinUntil([&] { return host->stringProperty(name, "XAyatanaLabel") != ""; }));
  host->settledSignals(name);
  host->signals.clear();

  struct Step {
    const char* change;
    std::function<void()> apply;
    std::vector<std::string> expected;
  };
  const Step steps[] = {
      {"nothing", [] {}, {}},
      {"an equal image", [&] { button.setImageParts(draw(), "1 K/s ↑  2 K/s ↓"); }, {}},
      // Hosts read the icon's accessible description, the speeds, with the icon.
      {"the speeds",
       [&] { button.setImageParts(draw(), "5 K/s ↑  2 K/s ↓"); },
       {"NewIcon", "NewToolTip", "XAyatanaNewLabel"}},
      {"the tool tip", [&] { button.setToolTip("Pelmar 2"); }, {"NewTitle", "NewToolTip"}},
      {"a new icon and the speeds, at once",
       [&] {
         button.setImageParts(graphics.makeImage({4, 4}, [](auto&) {}), "6 K/s ↑  2 K/s ↓");
         button.setImageParts(graphics.makeImage({5, 5}, [](auto&) {}), "7 K/s ↑  2 K/s ↓");
       },
       {"NewIcon", "NewToolTip", "XAyatanaNewLabel"}},
      {"a menu", [&] { item->setMenu(std::make_shared<Menu>()); }, {"LayoutUpdated"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    EXPECT_EQ(host->settledSignals(name), step.expected);
    host->signals.clear();
  }
}

// The menu as a host reads it, one line an item, ids left out.
std::string renderLayout(GVariant* node, int depth = 0) {
  GVariant* properties;
  GVariant* children;
  g_variant_get(node, "(i@a{sv}@av)", nullptr, &properties, &children);
  std::string line(static_cast<std::size_t>(depth) * 2, ' ');
  GVariantIter iter;
  g_variant_iter_init(&iter, properties);
  const char* key;
  GVariant* value;
  bool first = true;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    gchar* printed = g_variant_print(value, FALSE);
    line += (first ? "" : " ") + std::string(key) + "=" + printed;
    first = false;
    g_free(printed);
    g_variant_unref(value);
  }
  std::string out = line + "\n";
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_child_value(children, i);
    GVariant* inner = g_variant_get_variant(child);
    out += renderLayout(inner, depth + 1);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return out;
}

class SniMenuTest : public SniStatusBarTest {
 protected:
  // Every item with an action sends `action` to the test's target.
  std::shared_ptr<Menu> buildMenu(std::vector<std::string> nodes, const char* action = "act") {
    auto menu = std::make_shared<Menu>();
    auto entry = [&](const std::string& title, const char* key) {
      auto made = std::make_shared<MenuItem>(title, action, key);
      made->setTarget(target);
      return made;
    };
    menu->addItem(entry("Show _Main", "m"));
    menu->addItem(MenuItem::separatorItem());
    auto proxy = entry("System proxy", "s");
    proxy->setState(ControlState::On);
    menu->addItem(proxy);
    auto tun = entry("TUN", "");
    tun->setState(ControlState::Off);
    menu->addItem(tun);
    auto owner = std::make_shared<MenuItem>("Nodes", std::nullopt, "");
    auto submenu = std::make_shared<Menu>();
    for (const std::string& node : nodes) submenu->addItem(entry(node, ""));
    submenu->items().front()->setState(ControlState::On);
    owner->setSubmenu(submenu);
    menu->addItem(owner);
    auto copy = entry("Copy", "c");
    copy->setEnabled(false);
    menu->addItem(copy);
    menu->addItem(entry("Quit", "q"));
    return menu;
  }

  // The whole menu as GetLayout gives it; nullptr (and a failed expectation) on an error.
  GVariant* wholeLayout() {
    GVariant* reply = host->call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    EXPECT_NE(reply, nullptr) << host->error;
    return reply;
  }

  // The ids of the items that have a label, by label, at any depth.
  std::map<std::string, int> idsByLabel() {
    std::map<std::string, int> ids;
    GVariant* reply = wholeLayout();
    if (reply == nullptr) return ids;
    GVariant* root = g_variant_get_child_value(reply, 1);
    std::function<void(GVariant*)> walk = [&](GVariant* node) {
      gint32 id;
      GVariant* properties;
      GVariant* children;
      g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
      const char* label;
      if (g_variant_lookup(properties, "label", "&s", &label)) ids[label] = id;
      for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* child = g_variant_get_child_value(children, i);
        GVariant* inner = g_variant_get_variant(child);
        walk(inner);
        g_variant_unref(inner);
        g_variant_unref(child);
      }
      g_variant_unref(properties);
      g_variant_unref(children);
    };
    walk(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return ids;
  }

  // The ids of the children of item `parent`, in order.
  std::vector<int> childIds(int parent = 0) {
    std::vector<int> ids;
    GVariant* reply =
        host->call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                   g_variant_new("(ii@as)", parent, 1, g_variant_new_strv(nullptr, 0)));
    EXPECT_NE(reply, nullptr) << host->error;
    if (reply == nullptr) return ids;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* child = g_variant_get_child_value(children, i);
      GVariant* inner = g_variant_get_variant(child);
      gint32 id;
      g_variant_get_child(inner, 0, "i", &id);
      ids.push_back(id);
      g_variant_unref(inner);
      g_variant_unref(child);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return ids;
  }

  std::vector<int> nodeIds() { return childIds(idsByLabel().at("Nodes")); }

  bool click(int id, const char* event = "clicked") {
    GVariant* reply = host->call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u));
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>();
};

TEST_F(SniMenuTest, GetLayoutShowsTheMenuAsDBusMenuItems) {
  makeBar();
  auto item = makeServedItem();
  item->setMenu(buildMenu({"HK_01", "JP"}));
  ASSERT_TRUE(spinUntil([&] { return host->lastRevision != 0; }));

  GVariant* reply = wholeLayout();
  ASSERT_NE(reply, nullptr);
  GVariant* root = g_variant_get_child_value(reply, 1);
  EXPECT_EQ(renderLayout(root),
            "children-display='submenu'\n"
            "  label='Show __Main' enabled=true shortcut=[['Control', 'm']]\n"
            "  type='separator'\n"
            "  label='System proxy' enabled=true toggle-type='checkmark' toggle-state=1 "
            "shortcut=[['Control', 's']]\n"
            "  label='TUN' enabled=true toggle-type='checkmark' toggle-state=0\n"
            "  label='Nodes' enabled=true children-display='submenu'\n"
            "    label='HK__01' enabled=true toggle-type='checkmark' toggle-state=1\n"
            "    label='JP' enabled=true\n"
            "  label='Copy' enabled=false shortcut=[['Control', 'c']]\n"
            "  label='Quit' enabled=true shortcut=[['Control', 'q']]\n");
  g_variant_unref(root);
  g_variant_unref(reply);

  // The menu's own properties, and one item's property on its own.
  GVariant* version = host->property(name, "/MenuBar", "com.canonical.dbusmenu", "Version");
  ASSERT_NE(version, nullptr) << host->error;
  EXPECT_EQ(g_variant_get_uint32(version), 3u);
  g_variant_unref(version);
  const int quit = childIds().back();
  GVariant* label = host->call(name, "/MenuBar", "com.canonical.dbusmenu", "GetProperty",
                               g_variant_new("(is)", quit, "label"));
  ASSERT_NE(label, nullptr) << host->error;
  GVariant* value;
  g_variant_get(label, "(v)", &value);
  EXPECT_STREQ(g_variant_get_string(value, nullptr), "Quit");
  g_variant_unref(value);
  g_variant_unref(label);
}

TEST_F(SniMenuTest, AClickRunsOnlyAnEnabledItemOnAClick) {
  makeBar();
  auto item = makeServedItem();
  item->setMenu(buildMenu({"HK", "JP"}));
  ASSERT_TRUE(spinUntil([&] { return host->lastRevision != 0; }));
  const std::map<std::string, int> ids = idsByLabel();

  EXPECT_TRUE(click(ids.at("Quit")));
  EXPECT_TRUE(click(ids.at("Show __Main"), "hovered"));  // not a click
  EXPECT_TRUE(click(ids.at("Copy")));                    // disabled
  EXPECT_FALSE(click(12345));
  EXPECT_EQ(target->actions, std::vector<std::string>{"act Quit"});
}

// The tray rebuilds its menu on every change of state; a click that a desktop sends with an id
// it read before the rebuild still means the item the user chose, in the new menu.
TEST_F(SniMenuTest, AnItemKeepsItsIdAcrossANewMenuWhileItStaysThere) {
  makeBar();
  auto item = makeServedItem();
  item->setMenu(buildMenu({"HK", "JP", "JP"}));
  ASSERT_TRUE(spinUntil([&] { return host->lastRevision != 0; }));
  const std::uint32_t firstRevision = host->lastRevision;
  const std::map<std::string, int> before = idsByLabel();
  const std::vector<int> nodesBefore = nodeIds();
  ASSERT_EQ(nodesBefore.size(), 3u);

  // HK goes, SG comes, the first JP moves up; one JP is left. Every item of the new menu
  // answers "again".
  item->setMenu(buildMenu({"JP", "SG"}, "again"));
  ASSERT_TRUE(spinUntil([&] { return host->lastRevision != firstRevision; }));
  const std::map<std::string, int> after = idsByLabel();
  const std::vector<int> nodesAfter = nodeIds();
  ASSERT_EQ(nodesAfter.size(), 2u);

  for (const char* kept : {"Show __Main", "System proxy", "TUN", "Nodes", "Copy", "Quit"}) {
    EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
  }
  EXPECT_EQ(nodesAfter[0], nodesBefore[1]) << "the first JP";

  // A fresh id for SG, never given before.
  std::set<int> given;
  for (const auto& [label, id] : before) given.insert(id);
  given.insert(nodesBefore.begin(), nodesBefore.end());
  EXPECT_EQ(given.count(nodesAfter[1]), 0u);

  const struct {
    const char* what;
    int id;
    bool answered;
    std::vector<std::string> actions;
  } cases[] = {
      {"Quit, by its old id", before.at("Quit"), true, {"again Quit"}},
      {"the JP that stays", nodesBefore[1], true, {"again JP"}},
      {"HK, gone", nodesBefore[0], false, {}},
      {"the second JP, gone", nodesBefore[2], false, {}},
      {"SG, new", nodesAfter[1], true, {"again SG"}},
  };
  for (const auto& c : cases) {
    target->actions.clear();
    EXPECT_EQ(click(c.id), c.answered) << c.what;
    EXPECT_EQ(target->actions, c.actions) << c.what;
  }

  // HK comes back: it is a new item to the desktop, under an id never given before.
  const std::uint32_t secondRevision = host->lastRevision;
  item->setMenu(buildMenu({"HK", "JP", "SG"}));
  ASSERT_TRUE(spinUntil([&] { return host->lastRevision != secondRevision; }));
  const std::vector<int> nodesLast = nodeIds();
  ASSERT_EQ(nodesLast.size(), 3u);
  EXPECT_EQ(given.count(nodesLast[0]), 0u);
  EXPECT_NE(nodesLast[0], nodesAfter[1]);
  EXPECT_EQ(nodesLast[1], nodesAfter[0]);
  EXPECT_EQ(nodesLast[2], nodesAfter[1]);
}

TEST_F(SniMenuTest, AClickThatRemovesTheItemIsAnsweredAndLeavesTheBarWhole) {
  makeBar();
  auto item = makeServedItem();
  class Remover final : public platform::MenuTarget {
   public:
    explicit Remover(std::function<void()> remove) : remove_(std::move(remove)) {}
    void performAction(const std::string&, MenuItem&) override { remove_(); }

   private:
    std::function<void()> remove_;
  };
  auto remover = std::make_shared<Remover>([&] { bar->removeStatusItem(item); });
  auto menu = std::make_shared<Menu>();
  auto quit = std::make_shared<MenuItem>("Quit", "quit", "q");
  quit->setTarget(remover);
  menu->addItem(quit);
  item->setMenu(menu);
  ASSERT_TRUE(spinUntil([&] { return host->lastRevision != 0; }));

  EXPECT_TRUE(click(childIds().at(0)));
  EXPECT_TRUE(bar->statusItems().empty());
  // Its name left the bus with its connection.
  EXPECT_TRUE(spinUntil([&] {
    return host->stringProperty(name, "Category").find("ServiceUnknown") != std::string::npos;
  }));
}

}  // namespace
}  // namespace pelmar::desktop
