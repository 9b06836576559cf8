// What one traffic update of the tray costs: the whole redraw of the speed image, next to
// drawing the same two text lines with Cairo and Pango directly, and the cost of formatSpeed.
// Prints averages over many updates and their ratio.

#include <cairo.h>
#include <pango/pangocairo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/in_process_messenger.h"
#include "platform/linux/cairo_graphics.h"
#include "platform/linux/directory_bundle.h"
#include "platform/linux/in_memory_status_bar.h"
#include "tray/native_tray_manager.h"
#include "tray/speed_format.h"

namespace {

using namespace pelmar;
using Clock = std::chrono::steady_clock;

double microsecondsPer(Clock::duration total, int count) {
  return std::chrono::duration<double, std::micro>(total).count() / count;
}

// The same two lines, drawn with nothing of ours in between.
void drawDirectly(PangoContext* context, PangoFontDescription* font, PangoAttrList* features,
                  const std::string& upload, const std::string& download) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 96, 22);
  cairo_t* cr = cairo_create(surface);
  double y = 0;
  for (const std::string* line : {&upload, &download}) {
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_attributes(layout, features);
    pango_layout_set_text(layout, line->data(), static_cast<int>(line->size()));
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    cairo_move_to(cr, 94 - width, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    y += 11;
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
}

}  // namespace

int main(int argc, char** argv) {
  const int updates = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;

  platform::os::InMemoryStatusBar statusBar;
  platform::os::CairoGraphics graphics;
  platform::os::InMemoryPasteboard pasteboard;
  platform::os::DirectoryBundle bundle("/nonexistent", std::nullopt, std::nullopt);
  platform::InProcessMessenger messenger;
  auto tray = std::make_shared<tray::NativeTrayManager>(
      tray::TrayServices{statusBar, graphics, pasteboard, bundle});
  tray->setup(messenger);
  tray->initTray(nullptr);
  tray->updateTraffic(platform::ValueMap{});  // the first layout loads the fonts

  auto begin = Clock::now();
  for (int i = 0; i < updates; ++i) {
    tray->updateTraffic(
        platform::ValueMap{{"up", std::int64_t{i} * 997}, {"down", std::int64_t{i} * 104729}});
  }
  const double perUpdate = microsecondsPer(Clock::now() - begin, updates);

  PangoFontMap* fontMap = pango_cairo_font_map_new();
  PangoContext* context = pango_font_map_create_context(fontMap);
  PangoFontDescription* font = pango_font_description_from_string("Sans Bold");
  pango_font_description_set_absolute_size(font, 8 * PANGO_SCALE);
  PangoAttrList* features = pango_attr_list_new();
  pango_attr_list_insert(features, pango_attr_font_features_new("tnum=1"));
  drawDirectly(context, font, features, " 0 B/s ↑", " 0 B/s ↓");
  begin = Clock::now();
  for (int i = 0; i < updates; ++i) {
    drawDirectly(context, font, features, tray::formatSpeed(std::int64_t{i} * 997) + " ↑",
                 tray::formatSpeed(std::int64_t{i} * 104729) + " ↓");
  }
  const double perDirect = microsecondsPer(Clock::now() - begin, updates);
  pango_attr_list_unref(features);
  pango_font_description_free(font);
  g_object_unref(context);
  g_object_unref(fontMap);

  std::size_t characters = 0;
  begin = Clock::now();
  for (int i = 0; i < updates * 100; ++i)
    characters += tray::formatSpeed(std::int64_t{i} * 7919).size();
  const double perFormat = microsecondsPer(Clock::now() - begin, updates * 100);

  std::printf("updates: %d\n", updates);
  std::printf("updateTraffic (whole redraw): %.1f us per update\n", perUpdate);
  std::printf("two lines with Cairo + Pango directly: %.1f us per update\n", perDirect);
  std::printf("updateTraffic / direct drawing: %.2fx\n", perUpdate / perDirect);
  std::printf("formatSpeed: %.3f us per call (%zu characters formatted)\n", perFormat, characters);
  return 0;
}
