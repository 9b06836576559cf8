#include "desktop/status_notifier_item.h"

#include "desktop/tray_pixmap.h"

namespace pelmar::desktop {

StatusNotifierItem::StatusNotifierItem(platform::StatusItem& item,
                                       const SessionBusStatusBarOptions& options,
                                       const char* menuPath)
    : item_(item), options_(options), menuPath_(menuPath), shown_(snapshot()) {}

void StatusNotifierItem::publish(const SignalSink& emit) {
  Shown next = snapshot();
  const bool newIcon =
      next.width != shown_.width || next.height != shown_.height || next.argb != shown_.argb;
  const bool newTitle = next.title != shown_.title;
  const bool newLabel = next.speeds != shown_.speeds;
  shown_ = std::move(next);
  if (newIcon) emit("NewIcon", nullptr);
  if (newTitle) emit("NewTitle", nullptr);
  if (newTitle || newLabel) emit("NewToolTip", nullptr);
  if (newLabel) emit("XAyatanaNewLabel", g_variant_new("(ss)", shown_.speeds.c_str(), ""));
}

StatusNotifierItem::Shown StatusNotifierItem::snapshot() const {
  Shown next;
  platform::StatusBarButton* button = item_.button();
  if (button == nullptr) return next;
  const bool plain = options_.iconStyle == TrayIconStyle::IconWithLabel;
  const std::shared_ptr<platform::Image>& image =
      plain && button->plainIcon() ? button->plainIcon() : button->image();
  if (image) {
    const platform::PixelView pixels = image->pixels();
    next.argb = straightArgbBytes(pixels);
    if (!next.argb.empty()) {
      next.width = pixels.width;
      next.height = pixels.height;
    }
  }
  next.title = button->toolTip().empty() ? options_.title : button->toolTip();
  // The speeds go out as the tool tip and the label in either style: hosts that square every
  // image (GNOME's, Plasma) shrink the drawn speeds past reading, and the label stays readable.
  next.speeds = button->imageText().empty() ? button->title() : button->imageText();
  return next;
}

GVariant* StatusNotifierItem::pixmaps() const {
  g_auto(GVariantBuilder) builder = G_VARIANT_BUILDER_INIT(G_VARIANT_TYPE("a(iiay)"));
  if (!shown_.argb.empty()) {
    g_variant_builder_add(
        &builder, "(ii@ay)", shown_.width, shown_.height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, shown_.argb.data(), shown_.argb.size(), 1));
  }
  return g_variant_builder_end(&builder);
}

GVariant* StatusNotifierItem::toolTip() const {
  return g_variant_new("(s@a(iiay)ss)", "", pixmaps(), shown_.title.c_str(), shown_.speeds.c_str());
}

std::span<const DBusMethod<StatusNotifierItem>> StatusNotifierItem::methods() {
  // The menu is the item (ItemIsMenu): a click opens it, and the tray does the rest.
  static constexpr auto nothing = [](StatusNotifierItem&, GVariant*,
                                     GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  };
  static constexpr DBusMethod<StatusNotifierItem> kMethods[] = {
      {"ContextMenu", nothing},
      {"Activate", nothing},
      {"SecondaryActivate", nothing},
      {"Scroll", nothing},
  };
  return kMethods;
}

std::span<const DBusProperty<StatusNotifierItem>> StatusNotifierItem::properties() {
  using Item = StatusNotifierItem;
  static constexpr auto none = [](const Item&) { return g_variant_new_string(""); };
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
  };
  return kProperties;
}

}  // namespace pelmar::desktop
