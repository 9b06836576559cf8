/*
 * Feeds the desktop's dark or light preference into the appearance setting over D-Bus. The
 * constructor subscribes to changes and then starts an asynchronous read; both routes unwrap the
 * value with colorScheme(), map it with appearanceOf() and hand it to followDesktop(). The shared
 * State holds the bus and the cancellable. Pending reads refer to it weakly, but the signal
 * subscription has a raw pointer, so the destructor must end the subscription before State goes.
 */
#include "desktop/portal_appearance.h"

#include <optional>
#include <string>

namespace pelmar::desktop {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
constexpr guint32 kPrefersDark = 1;

// The colour scheme inside however many variants wrap it (Read adds one), or nothing when the
// value is not a number.
std::optional<guint32> colorScheme(GVariant* value) {
  // Each turn takes its own reference to the inner value before dropping the outer one, so the
  // caller's value is left alone. A uint32 1 wrapped twice takes two turns and gives 1; a string
  // gives nullopt.
  g_autoptr(GVariant) current = g_variant_ref(value);
  while (g_variant_is_of_type(current, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(current);
    g_variant_unref(current);
    current = inner;
  }
  if (!g_variant_is_of_type(current, G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(current);
}

platform::Appearance appearanceOf(guint32 scheme) {
  // Only 1 is dark: 0, 2 and unknown values all give Aqua.
  return scheme == kPrefersDark ? platform::Appearance::DarkAqua : platform::Appearance::Aqua;
}

}  // namespace

struct PortalAppearance::State {
  GDBusConnection* bus;
  AppearanceSetting& setting;
  GCancellable* cancellable = g_cancellable_new();
  guint subscription = 0;

  State(GDBusConnection* connection, AppearanceSetting& appearance)
      : bus(G_DBUS_CONNECTION(g_object_ref(connection))), setting(appearance) {}
  ~State() {
    g_clear_object(&cancellable);
    g_clear_object(&bus);
  }

  void read(const char* method, std::weak_ptr<State> self) {
    // The heap-allocated weak pointer belongs to the pending call; GIO runs onRead once for it,
    // even on cancellation, and onRead frees it.
    g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, method,
                           g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &State::onRead,
                           new std::weak_ptr<State>(std::move(self)));
  }

  static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<State>> weak(static_cast<std::weak_ptr<State>*>(data));
    g_autoptr(GError) error = nullptr;
    // Finishing goes through source, not self->bus, since State may already be gone when the
    // answer arrives.
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    auto self = weak->lock();
    if (reply == nullptr) {
      // A portal older than ReadOne says so; anything else (no portal, no backend, cancelled)
      // leaves the appearance as it is.
      if (self && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
        self->read("Read", self);
      }
      return;
    }
    if (!self) return;
    g_autoptr(GVariant) value = g_variant_get_child_value(reply, 0);
    if (auto scheme = colorScheme(value)) self->setting.followDesktop(appearanceOf(*scheme));
  }

  static void onChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<State*>(data);
    // g_variant_get needs a matching type, so a signal of another shape is dropped first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* nameSpace = nullptr;
    const gchar* key = nullptr;
    g_autoptr(GVariant) value = nullptr;
    // The & strings point into parameters, while value is a new reference that g_autoptr releases.
    g_variant_get(parameters, "(&s&sv)", &nameSpace, &key, &value);
    if (std::string(nameSpace) == kAppearanceNamespace && std::string(key) == kColorSchemeKey) {
      if (auto scheme = colorScheme(value)) self->setting.followDesktop(appearanceOf(*scheme));
    }
  }
};

PortalAppearance::PortalAppearance(GDBusConnection* bus, AppearanceSetting& setting)
    : state_(std::make_shared<State>(bus, setting)) {
  // Subscribed before the first read, so that no change between the two is missed.
  state_->subscription = g_dbus_connection_signal_subscribe(
      bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearanceNamespace,
      G_DBUS_SIGNAL_FLAGS_NONE, &State::onChanged, state_.get(), nullptr);
  state_->read("ReadOne", state_);
}

PortalAppearance::~PortalAppearance() {
  // A read still pending finishes with a cancelled error, which onRead ignores.
  g_cancellable_cancel(state_->cancellable);
  g_dbus_connection_signal_unsubscribe(state_->bus, state_->subscription);
}

}  // namespace pelmar::desktop
