/*
 * Presents one status item to tray hosts through D-Bus properties, methods and signals. snapshot()
 * gathers the button's icon and texts into a Shown; publish() compares a new one with shown_ and
 * emits signals for what differs. The icon, title and label properties read shown_, not the live
 * button, so hosts see a change only once publish() has run. Clicks go the other way: a host may
 * hand over an activation token, which the next Activate call uses up.
 */
#include "desktop/status_notifier_item.h"

#include <utility>

#include "desktop/tray_pixmap.h"
#include "platform/native_window.h"

namespace pelmar::desktop {

// The first snapshot is the baseline for publish(), so an unchanged item emits nothing. It reads
// item_, options_ and the icon cache, which must therefore be initialised before shown_.
StatusNotifierItem::StatusNotifierItem(platform::StatusItem& item,
                                       const SessionBusStatusBarOptions& options,
                                       const ActivateHandler& activate, const char* menuPath)
    : item_(item),
      options_(options),
      activate_(activate),
      menuPath_(menuPath),
      shown_(snapshot()) {}

void StatusNotifierItem::publish(const SignalSink& emit) {
  Shown next = snapshot();
  // Hosts read the accessible description with the icon: NewIcon tells of either.
  const bool newIcon = next.icon != shown_.icon || next.description != shown_.description;
  const bool newTitle = next.title != shown_.title;
  const bool newLabel = next.speeds != shown_.speeds;
  // Replaced before any signal goes out, since hosts answer a signal by reading properties from
  // shown_. When only the speeds change, from "1" to "2" say, the description follows them, so
  // NewIcon, NewToolTip and XAyatanaNewLabel go out but not NewTitle.
  shown_ = std::move(next);
  if (newIcon) emit("NewIcon", nullptr);
  if (newTitle) emit("NewTitle", nullptr);
  if (newTitle || newLabel) emit("NewToolTip", nullptr);
  if (newLabel) emit("XAyatanaNewLabel", g_variant_new("(ss)", shown_.speeds.c_str(), ""));
}

StatusNotifierItem::Shown StatusNotifierItem::snapshot() {
  Shown next;
  platform::StatusBarButton* button = item_.button();
  if (button == nullptr) return next;
  const bool plain = options_.iconStyle == TrayIconStyle::IconWithLabel;
  next.icon = iconOf(plain && button->plainIcon() ? button->plainIcon() : button->image());
  next.title = button->toolTip().empty() ? options_.title : button->toolTip();
  // The speeds go out as the tool tip and the label in either style: hosts that square every
  // image (GNOME's, Plasma) shrink the drawn speeds past reading, and the label stays readable.
  next.speeds = button->imageText().empty() ? button->title() : button->imageText();
  // With no speeds the description falls back to the title, which is itself the tool tip or the
  // title from the options.
  next.description = next.speeds.empty() ? next.title : next.speeds;
  return next;
}

const TrayPixmap& StatusNotifierItem::iconOf(const std::shared_ptr<platform::Image>& image) {
  // The same image object is not converted again: pointers are compared, not pixels, so changed
  // pixels must come in a new Image. Holding the source also keeps its address from being reused
  // by another image.
  if (image == iconSource_) return icon_;
  iconSource_ = image;
  if (!image) {
    icon_ = {};
  } else if (options_.iconStyle == TrayIconStyle::IconWithLabel) {
    icon_ = legibleOnAnyPanel(squareTrayIcon(image->pixels()));
  } else {
    icon_ = legibleOnAnyPanel(trayPixmap(image->pixels()));
  }
  return icon_;
}

GVariant* StatusNotifierItem::pixmaps() const {
  g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a(iiay)"));
  const TrayPixmap& icon = shown_.icon;
  // With no icon the array ends empty, which the builder allows because its full type was given.
  if (!icon.argb.empty()) {
    g_variant_builder_add(
        &builder, "(ii@ay)", icon.width, icon.height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.argb.data(), icon.argb.size(), 1));
  }
  return g_variant_builder_end(&builder);
}

GVariant* StatusNotifierItem::toolTip() const {
  return g_variant_new("(s@a(iiay)ss)", "", pixmaps(), shown_.title.c_str(), shown_.speeds.c_str());
}

void StatusNotifierItem::activate(StatusNotifierItem& self, GVariant*,
                                  GDBusMethodInvocation* invocation) {
  // A token serves the one click it came with, whatever the click does.
  const std::string token = std::exchange(self.activationToken_, {});
  if (!self.activate_) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_NOT_SUPPORTED,
                                                  "Nothing to activate: the menu is the item");
    return;
  }
  // Answered first: what the handler does may remove the item, and this object with it.
  const ActivateHandler handler = self.activate_;
  // handler and token are local copies, so the call below stays valid even when it destroys self
  // or replaces the stored handler.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  handler(token);
}

void StatusNotifierItem::provideActivationToken(StatusNotifierItem& self, GVariant* arguments,
                                                GDBusMethodInvocation* invocation) {
  const char* token = nullptr;
  g_variant_get(arguments, "(&s)", &token);
  // An unusable token also clears an earlier one, so the next Activate passes on an empty string.
  // The caller is answered with success either way.
  self.activationToken_ = platform::isUsableActivationToken(token) ? token : "";
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

std::span<const DBusMethod<StatusNotifierItem>> StatusNotifierItem::methods() {
  // The menu is the item (ItemIsMenu): a click opens it, and the tray does the rest.
  static constexpr auto nothing = [](StatusNotifierItem&, GVariant*,
                                     GDBusMethodInvocation* invocation) {
    // Even a call that does nothing must be answered, or the caller waits until its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  };
  // Static, because the returned span still points into this table after the function returns.
  static constexpr DBusMethod<StatusNotifierItem> kMethods[] = {
      {"ContextMenu", nothing},
      {"Activate", &StatusNotifierItem::activate},
      {"ProvideXdgActivationToken", &StatusNotifierItem::provideActivationToken},
      {"SecondaryActivate", nothing},
      {"Scroll", nothing},
  };
  return kMethods;
}

std::span<const DBusProperty<StatusNotifierItem>> StatusNotifierItem::properties() {
  using Item = StatusNotifierItem;
  static constexpr auto none = [](const Item&) { return g_variant_new_string(""); };
  // Both accessible descriptions share one text, and the icon travels as pixels, with its name
  // left empty.
  static constexpr DBusProperty<Item> kProperties[] = {
      {"Category", [](const Item&) { return g_variant_new_string("ApplicationStatus"); }},
      {"Id", [](const Item& self) { return g_variant_new_string(self.options_.id.c_str()); }},
      {"Title", [](const Item& self) { return g_variant_new_string(self.shown_.title.c_str()); }},
      {"Status", [](const Item&) { return g_variant_new_string("Active"); }},
      {"WindowId", [](const Item&) { return g_variant_new_int32(0); }},
      {"IconName", none},
      {"IconPixmap", [](const Item& self) { return self.pixmaps(); }},
      {"IconThemePath", none},
      {"OverlayIconName", none},
      {"AttentionIconName", none},
      {"ToolTip", [](const Item& self) { return self.toolTip(); }},
      {"ItemIsMenu", [](const Item&) { return g_variant_new_boolean(TRUE); }},
      {"Menu", [](const Item& self) { return g_variant_new_object_path(self.menuPath_); }},
      {"XAyatanaLabel",
       [](const Item& self) { return g_variant_new_string(self.shown_.speeds.c_str()); }},
      {"XAyatanaLabelGuide", none},
      {"IconAccessibleDesc",
       [](const Item& self) { return g_variant_new_string(self.shown_.description.c_str()); }},
      {"AttentionAccessibleDesc",
       [](const Item& self) { return g_variant_new_string(self.shown_.description.c_str()); }},
  };
  return kProperties;
}

}  // namespace pelmar::desktop
