// The running host on a desktop: its tray on a private session bus (read and clicked as a tray
// host does), its clipboard on a private X server (read by xclip), and the same host on a
// session that offers neither.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "os/posix_process.h"
#include "support/display_server.h"
#include "support/host_harness.h"
#include "support/notification_server.h"
#include "support/session_bus.h"
#include "support/test_support.h"

namespace pelmar::testing {
namespace {

using json = nlohmann::json;

constexpr const char* kXclip = "/usr/bin/xclip";
// What the interface hears when node "b" is chosen.
constexpr const char* kSwitchToB =
    "{\"args\":{\"action\":\"switchNode\",\"nodeName\":\"b\"},\"channel\":\"pelmar/tray\","
    "\"method\":\"trayAction\"}\n";
constexpr const char* kExportText =
    "export http_proxy=http://127.0.0.1:8080; export https_proxy=http://127.0.0.1:8080; "
    "export all_proxy=socks5://127.0.0.1:8080";

// Every label of a DBusMenu layout with its id, submenus included.
void collectLabels(GVariant* node, std::map<std::string, int>& labels) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  const gchar* label = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &label)) labels[label] = id;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    collectLabels(child, labels);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
}

std::map<std::string, int> menuLabels(TrayHost& tray, const std::string& item) {
  std::map<std::string, int> labels;
  GVariant* reply = tray.call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr) return labels;
  GVariant* root = g_variant_get_child_value(reply, 1);
  collectLabels(root, labels);
  g_variant_unref(root);
  g_variant_unref(reply);
  return labels;
}

bool click(TrayHost& tray, const std::string& item, int id) {
  GVariant* reply = tray.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// Starts the host on the test's desktop: the session bus of the test's environment and the X
// display `display` ("" for none), never a Wayland one.
void startOnDesktop(HostHarness& h, const std::string& display) {
  h.onDesktop = true;
  h.extraEnvironment["DISPLAY"] = display;
  h.extraEnvironment["WAYLAND_DISPLAY"] = "";
  h.start();
}

void showTray(HostHarness& h, wire::SocketClient& client) {
  h.call(client, "pelmar/tray", "init");
  h.call(client, "pelmar/tray", "updateState",
         {{"coreRunning", true},
          {"proxyPort", 8080},
          {"allNodes", {"HK_01", "b"}},
          {"currentNode", "HK_01"}});
  h.call(client, "pelmar/tray", "updateTraffic", {{"up", 2048}, {"down", 1 << 20}});
}

TEST(DesktopHost, TrayOnTheSessionBusAndTheExportOnTheClipboard) {
  auto display = DisplayServer::start();
  if (!display || !std::filesystem::exists(kXclip) ||
      !std::filesystem::exists("/usr/bin/dbus-daemon")) {
    GTEST_SKIP() << "Xvfb, xclip and dbus-daemon are needed (scripts/install-deps)";
  }
  PrivateSessionBus bus;  // the host's session bus, through DBUS_SESSION_BUS_ADDRESS
  FakeWatcher watcher(bus.address());
  ASSERT_TRUE(spinUntil([&] { return watcher.owned; }));

  HostHarness h;
  startOnDesktop(h, display->display());
  auto client = h.connect();
  showTray(h, client);

  // The host's tray item registers with the desktop's watcher.
  ASSERT_TRUE(spinUntil([&] { return watcher.registered.size() == 1; }));
  const std::string item = watcher.registered[0];
  TrayHost tray(bus.address());
  EXPECT_EQ(tray.stringProperty(item, "XAyatanaLabel"), "2 K/s ↑  1.0 M/s ↓");

  // By default the item shows the tray's icon, square, with the speeds as its label and its
  // description; a left click has no window to show, and leaves it to the tray to open the menu.
  EXPECT_EQ(tray.stringProperty(item, "IconAccessibleDesc"), "2 K/s ↑  1.0 M/s ↓");
  GVariant* pixmaps =
      tray.property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(pixmaps, nullptr) << tray.error;
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0;
  gint32 height = 0;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, nullptr);
  g_variant_unref(pixmaps);
  EXPECT_GT(width, 0);
  EXPECT_EQ(width, height);
  EXPECT_EQ(tray.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                      g_variant_new("(ii)", 0, 0)),
            nullptr);
  EXPECT_NE(tray.error.find("org.freedesktop.DBus.Error.NotSupported"), std::string::npos)
      << tray.error;

  std::map<std::string, int> labels = menuLabels(tray, item);
  ASSERT_TRUE(labels.contains("复制 Shell Export 命令")) << labels.size();
  EXPECT_TRUE(labels.contains("HK__01"));  // an underscore is no mnemonic

  // An interface listening for the tray's calls hears a click on the bus as it would hear a
  // click in the host's own menu.
  auto listener = h.startListener();
  ASSERT_NE(listener, nullptr);
  ASSERT_TRUE(click(tray, item, labels.at("b")));

  // The export text goes to the desktop's clipboard.
  ASSERT_TRUE(click(tray, item, labels.at("复制 Shell Export 命令")));
  auto pasted = runWhileServing(kXclip, {"-o", "-selection", "clipboard"},
                                platform::Environment{{"DISPLAY", display->display()}});
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->output, kExportText);

  // The inspection channel shows the same tree and the same clipboard as before.
  const auto [shown, tree] = h.pelmarctl({"tray"});
  EXPECT_EQ(shown, 0);
  EXPECT_NE(tree.find("复制 Shell Export 命令    Ctrl+C"), std::string::npos) << tree;
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/inspect", "pasteboard"}).second,
            "\"" + std::string(kExportText) + "\"\n");

  EXPECT_EQ(h.stopAndHear(*listener), kSwitchToB);
}

// Copying the export again and again, as a person does, lands every time: each copy clears the
// clipboard and sets the new text, and what another program pastes is that text, byte for byte.
// A new port each time tells every copy from the one before.
TEST(DesktopHost, EveryCopyOfTheExportLandsOnTheClipboard) {
  auto display = DisplayServer::start();
  if (!display || !std::filesystem::exists(kXclip) ||
      !std::filesystem::exists("/usr/bin/dbus-daemon")) {
    GTEST_SKIP() << "Xvfb, xclip and dbus-daemon are needed (scripts/install-deps)";
  }
  PrivateSessionBus bus;
  FakeWatcher watcher(bus.address());
  ASSERT_TRUE(spinUntil([&] { return watcher.owned; }));
  HostHarness h;
  startOnDesktop(h, display->display());
  auto client = h.connect();
  h.call(client, "pelmar/tray", "init");
  ASSERT_TRUE(spinUntil([&] { return watcher.registered.size() == 1; }));
  const std::string item = watcher.registered[0];
  TrayHost tray(bus.address());

  for (int port = 7001; port <= 7010; ++port) {
    SCOPED_TRACE(port);
    // Each state is a new menu, whose ids the tray reads once the host has announced it.
    const std::uint32_t revision = tray.lastRevision;
    h.call(client, "pelmar/tray", "updateState", {{"coreRunning", true}, {"proxyPort", port}});
    ASSERT_TRUE(spinUntil([&] { return tray.lastRevision != revision; }));
    const std::string expected = "export http_proxy=http://127.0.0.1:" + std::to_string(port) +
                                 "; export https_proxy=http://127.0.0.1:" + std::to_string(port) +
                                 "; export all_proxy=socks5://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(click(tray, item, menuLabels(tray, item).at("复制 Shell Export 命令")));
    auto pasted = runWhileServing(kXclip, {"-o", "-selection", "clipboard"},
                                  platform::Environment{{"DISPLAY", display->display()}});
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->status, 0);
    EXPECT_EQ(pasted->output, expected);
  }
}

// Debian's own tray software: the StatusNotifierWatcher of haskell-status-notifier-item-utils
// lists the host's item, and libdbusmenu-glib's client (the library tray hosts read menus with)
// reads its menu and clicks a node, which reaches the interface.
TEST(DesktopHost, DebiansWatcherAndMenuClientSeeAndClickTheTray) {
  const std::string watcherProgram = "/usr/bin/status-notifier-watcher";
  if (!std::filesystem::exists(watcherProgram) || !std::filesystem::exists("/usr/bin/python3") ||
      !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/girepository-1.0/Dbusmenu-0.4.typelib")) {
    GTEST_SKIP() << "status-notifier-watcher and libdbusmenu-glib's client are needed "
                    "(haskell-status-notifier-item-utils, gir1.2-dbusmenu-glib-0.4, python3-gi)";
  }
  PrivateSessionBus bus;
  platform::os::PosixProcessLauncher processes;
  platform::LaunchRequest request;
  request.executablePath = watcherProgram;
  request.standardInput = platform::InputMode::Empty;
  request.standardOutput = platform::OutputMode::Discard;
  request.standardError = platform::OutputMode::Discard;
  auto watcher = processes.launch(request);
  ASSERT_TRUE(watcher) << watcher.error().message;
  TrayHost tray(bus.address());
  auto watcherHasName = [&] {
    GVariant* owner =
        tray.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
    gboolean has = FALSE;
    if (owner != nullptr) {
      g_variant_get(owner, "(b)", &has);
      g_variant_unref(owner);
    }
    return has == TRUE;
  };
  ASSERT_TRUE(spinUntil(watcherHasName));

  HostHarness h;
  startOnDesktop(h, "");
  auto client = h.connect();
  showTray(h, client);

  // The watcher lists the item under the name it registered with: its connection's unique
  // name, which a tray can follow (and the menu client below reaches the menu through it).
  std::string item;
  ASSERT_TRUE(spinUntil([&] {
    GVariant* listed =
        tray.property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                      "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    if (listed == nullptr) return false;
    gsize count = 0;
    const gchar** names = g_variant_get_strv(listed, &count);
    for (gsize i = 0; i < count; ++i) {
      const std::string name = names[i];
      if (name.starts_with(':')) item = name.substr(0, name.find('/'));
    }
    g_free(names);
    g_variant_unref(listed);
    return !item.empty();
  }));

  auto listener = h.startListener();
  ASSERT_NE(listener, nullptr);
  auto read = runWhileServing("/usr/bin/python3", {PELMAR_DBUSMENU_CLIENT, item, "/MenuBar", "b"});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 0);
  EXPECT_NE(read->output.find("复制 Shell Export 命令"), std::string::npos) << read->output;
  EXPECT_NE(read->output.find("  HK__01"), std::string::npos) << read->output;

  EXPECT_EQ(h.stopAndHear(*listener), kSwitchToB);
  (*watcher)->sendSignal(SIGKILL);
  (*watcher)->waitUntilExit(std::chrono::seconds(5));
}

// A core that dies on its own is told to the person by the desktop's notification server, in
// the application's name, with the core's last words.
TEST(DesktopHost, ACoreThatDiesIsToldByANotification) {
  if (!std::filesystem::exists("/usr/bin/dbus-daemon")) {
    GTEST_SKIP() << "dbus-daemon is needed (scripts/install-deps)";
  }
  PrivateSessionBus bus;
  NotificationServer notifications(bus.address());
  ASSERT_TRUE(spinUntil([&] { return notifications.owned; }));

  HostHarness h;
  startOnDesktop(h, "");
  const std::string config =
      h.installCoreWithConfig("core", {{"exit_hex", hex("FATAL: listen tcp 127.0.0.1:7890\n")}});
  ASSERT_EQ(h.pelmarctl({"call", "pelmar/singbox", "start", h.startArguments(config).dump()}),
            std::pair(0, std::string("true\n")));
  const auto pid = recordedPid(h.root / "core.record");
  ASSERT_TRUE(pid);
  ASSERT_EQ(kill(*pid, SIGINT), 0);
  ASSERT_TRUE(spinUntil([&] { return notifications.shown.size() == 1; }));
  EXPECT_EQ(notifications.shown[0].application, "Pelmar");
  EXPECT_EQ(notifications.shown[0].icon, "com.pelmar.e2e");
  EXPECT_EQ(notifications.shown[0].summary, "代理核心已退出");
  EXPECT_EQ(notifications.shown[0].body, "FATAL: listen tcp 127.0.0.1:7890");
  h.stop();
}

TEST(DesktopHost, ASessionWithoutBusOrDisplayKeepsEverythingInMemory) {
  HostHarness h;
  h.onDesktop = true;
  h.extraEnvironment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (h.root / "no-bus");
  h.extraEnvironment["DISPLAY"] = ":4097";
  h.start();
  auto client = h.connect();
  showTray(h, client);
  EXPECT_EQ(h.pelmarctl({"tray", "choose", "7"}).first, 0);
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/inspect", "pasteboard"}).second,
            "\"" + std::string(kExportText) + "\"\n");
}

}  // namespace
}  // namespace pelmar::testing
