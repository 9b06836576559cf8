// The desktop's appearance: a settings portal on a private session bus.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "desktop/appearance.h"
#include "desktop/portal_appearance.h"
#include "support/main_loop.h"
#include "support/session_bus.h"
#include "support/test_support.h"

namespace pelmar::testing {
namespace {

using platform::Appearance;

// A settings portal on a private bus: "Read" always, "ReadOne" only when asked to (Debian 12's
// portal has none), answering a color-scheme of `scheme`.
class FakePortal {
 public:
  FakePortal(const std::string& address, bool readOne, guint32 scheme)
      : readOne_(readOne), scheme_(scheme) {
    bus_ = connectTo(address);
    const std::string xml =
        std::string(
            "<node><interface name='org.freedesktop.portal.Settings'>"
            "<method name='Read'><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='v' direction='out'/></method>") +
        (readOne ? "<method name='ReadOne'><arg type='s' direction='in'/>"
                   "<arg type='s' direction='in'/><arg type='v' direction='out'/></method>"
                 : "") +
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {&FakePortal::onCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", info_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_bus_own_name_on_connection(bus_, "org.freedesktop.portal.Desktop",
                                 G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  }
  ~FakePortal() {
    g_dbus_node_info_unref(info_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  void change(const char* nameSpace, guint32 scheme) {
    g_dbus_connection_emit_signal(
        bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "SettingChanged",
        g_variant_new("(ssv)", nameSpace, "color-scheme", g_variant_new_uint32(scheme)), nullptr);
  }

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    GVariant* value = g_variant_new_uint32(self->scheme_);
    // Read wraps the value in one more variant than ReadOne does.
    if (std::string(method) == "Read") value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  bool readOne_;
  guint32 scheme_;
};

// The test's own bus, and a connection to it for the code under test.
struct PrivateBus {
  PrivateBus() : address(session.address()), connection(connectTo(address)) {}
  ~PrivateBus() {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  PrivateSessionBus session;
  std::string address;
  GDBusConnection* connection;
};

bool pumpUntil(const std::function<bool()>& condition) {
  return runMainUntil(condition, std::chrono::seconds(10));
}

// Lets the bus deliver whatever is under way, for checks that nothing changes.
void settle() {
  (void)runMainUntil([] { return false; }, std::chrono::milliseconds(300));
}

TEST(PortalAppearance, ReadsTheColorSchemeFromEitherPortal) {
  if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
  struct Case {
    bool readOne;
    guint32 scheme;
    Appearance expected;
  };
  const Case cases[] = {
      {true, 1, Appearance::DarkAqua},
      {false, 1, Appearance::DarkAqua},
      {true, 2, Appearance::Aqua},
      {false, 0, Appearance::Aqua},
  };
  for (const auto& [readOne, scheme, expected] : cases) {
    SCOPED_TRACE(std::string(readOne ? "ReadOne" : "Read") + " " + std::to_string(scheme));
    PrivateBus bus;
    FakePortal portal(bus.address, readOne, scheme);
    desktop::AppearanceSetting setting;
    // Starting dark shows that a light answer is applied too, not just left as it was.
    setting.followDesktop(expected == Appearance::Aqua ? Appearance::DarkAqua : Appearance::Aqua);
    desktop::PortalAppearance appearance(bus.connection, setting);
    EXPECT_TRUE(pumpUntil([&] { return setting.current() == expected; }));
  }
}

TEST(PortalAppearance, FollowsChangesUntilFixedAndStaysLightWithoutPortal) {
  if (!std::filesystem::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
  PrivateBus bus;
  {
    // No portal on the bus: light, and the host goes on.
    desktop::AppearanceSetting setting;
    desktop::PortalAppearance appearance(bus.connection, setting);
    settle();
    EXPECT_EQ(setting.current(), Appearance::Aqua);
  }

  FakePortal portal(bus.address, true, 2);
  desktop::AppearanceSetting setting;
  desktop::PortalAppearance appearance(bus.connection, setting);
  settle();
  portal.change("org.freedesktop.appearance", 1);
  EXPECT_TRUE(pumpUntil([&] { return setting.current() == Appearance::DarkAqua; }));
  portal.change("org.freedesktop.other", 2);  // another setting's change is not ours
  settle();
  EXPECT_EQ(setting.current(), Appearance::DarkAqua);
  portal.change("org.freedesktop.appearance", 2);
  EXPECT_TRUE(pumpUntil([&] { return setting.current() == Appearance::Aqua; }));

  // Fixed (as the inspection channel does): the desktop no longer moves it.
  setting.set(Appearance::DarkAqua);
  portal.change("org.freedesktop.appearance", 2);
  settle();
  EXPECT_EQ(setting.current(), Appearance::DarkAqua);
}

}  // namespace
}  // namespace pelmar::testing
