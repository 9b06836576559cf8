// The running host on a Wayland desktop: a weston of the test's own (its x11 back end on a
// private Xvfb, which gives it a seat) with only WAYLAND_DISPLAY set for the host, and a private
// session bus with a watcher for the tray.
//
// Debian 12's weston 10 offers no xdg-activation, so nothing here can see the compositor take a
// token: these tests see the host show its window on weston for a tray click and for a second
// start that brought a token, and the token kept from the programs the host starts (the web
// engine's). That GTK is
// given the token is seen on X11 (WindowHost tests, _NET_STARTUP_ID).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_harness.h"
#include "support/session_bus.h"
#include "support/test_support.h"
#include "support/weston.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(Wayland, TheTraysTokenAndASecondStartsTokenBringTheWindowBack) {
  if (!fs::exists(kWeston) || !fs::exists("/usr/bin/dbus-daemon")) {
    GTEST_SKIP() << "weston and dbus-daemon are needed (scripts/install-deps installs them)";
  }
  PrivateSessionBus bus;  // made first, gone last
  auto weston = Weston::start(Weston::Seat::Keyboard);
  ASSERT_NE(weston, nullptr) << "weston did not start";
  FakeWatcher watcher(bus.address());
  ASSERT_TRUE(spinUntil([&] { return watcher.owned; }));

  HostHarness h;
  const std::string home = h.root / "home";
  fs::create_directories(home);
  h.onDesktop = true;
  h.withWindow = true;
  h.extraEnvironment = {
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", weston->socket()},
      {"XDG_RUNTIME_DIR", weston->runtimeFolder()},
      {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
      {"HOME", home},
      {"XDG_CACHE_HOME", home + "/cache"},
      {"XDG_CONFIG_HOME", home + "/config"},
      {"NO_AT_BRIDGE", "1"},
      {"XDG_ACTIVATION_TOKEN", "first-start-5e2"},
  };
  h.start();
  auto client = h.connect();
  const auto visible = [&] {
    return h.call(client, "pelmar/window", "isVisible") == json({{"id", 1}, {"result", true}});
  };
  ASSERT_TRUE(eventually(visible, std::chrono::seconds(60)));

  // The web engine's processes, started with the host's environment, are on this Wayland
  // display and never see the host's token.
  // (The window program: the host may have a short-lived helper of its own running too.)
  const auto children = childEnvironments(h.pid(), "pelmar-ui");
  EXPECT_FALSE(children.empty());
  for (const auto& variables : children) {
    // A program that is ending has no environment left to read.
    if (variables.empty()) continue;
    EXPECT_NE(std::find(variables.begin(), variables.end(), "WAYLAND_DISPLAY=" + weston->socket()),
              variables.end());
    for (const std::string& variable : variables) {
      EXPECT_FALSE(variable.starts_with("XDG_ACTIVATION_TOKEN=")) << variable;
    }
  }

  // A left click as Plasma makes it: the token first, then Activate.
  h.call(client, "pelmar/tray", "init");
  ASSERT_TRUE(spinUntil([&] { return watcher.registered.size() == 1; }));
  h.call(client, "pelmar/window", "hide");
  ASSERT_TRUE(eventually([&] { return !visible(); }));
  TrayHost tray(bus.address());
  for (const auto& [method, arguments] :
       {std::pair{"ProvideXdgActivationToken", g_variant_new("(s)", "tray-click-5e2")},
        std::pair{"Activate", g_variant_new("(ii)", 0, 0)}}) {
    GVariant* reply = tray.call(watcher.registered[0], "/StatusNotifierItem",
                                "org.kde.StatusNotifierItem", method, arguments);
    ASSERT_NE(reply, nullptr) << method << ": " << tray.error;
    g_variant_unref(reply);
  }
  EXPECT_TRUE(eventually(visible, std::chrono::seconds(30)));

  // A second start with a token of its own brings the window back and leaves.
  h.call(client, "pelmar/window", "hide");
  ASSERT_TRUE(eventually([&] { return !visible(); }));
  h.extraEnvironment["XDG_ACTIVATION_TOKEN"] = "second-start-5e2";
  EXPECT_EQ(h.startSecond(), 0);
  EXPECT_TRUE(eventually(visible, std::chrono::seconds(30)));
  h.stop();
}

}  // namespace
}  // namespace pelmar::testing
