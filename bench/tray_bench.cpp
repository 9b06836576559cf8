// What one traffic update of the tray costs: the whole redraw of the speed image, next to
// drawing the same two text lines with Cairo and Pango directly, and the cost of formatSpeed.
// Real traffic changes at every update, so each update draws a new pseudo-random speed pair
// (the same sequence for every run and for both sides); a repeating pair, which the text cache
// answers, is measured as well for comparison. Prints averages over many updates and ratios.
// On a busy machine, run it as `chrt -f 10 taskset -c 1 pelmar_tray_bench` (root).

#include <cairo.h>
#include <pango/pangocairo.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/linux_services.h"
#include "desktop/in_memory_status_bar.h"
#include "os/cairo_graphics.h"
#include "os/directory_bundle.h"
#include "platform/in_process_messenger.h"
#include "tray/native_tray_manager.h"
#include "tray/speed_format.h"

namespace {

using namespace pelmar;
using Clock = std::chrono::steady_clock;
using SpeedPair = std::pair<std::int64_t, std::int64_t>;

double microsecondsPer(Clock::duration total, std::size_t count) {
  return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(count);
}

// Speeds spread evenly over the orders of magnitude, from idle to gigabytes per second, so that
// every unit and every number width shows up; a fixed seed keeps runs comparable.
std::vector<SpeedPair> varyingSpeeds(int count) {
  std::mt19937_64 generator(20240611);
  std::uniform_real_distribution<double> magnitude(0.0, 31.0);
  auto speed = [&] { return static_cast<std::int64_t>(std::exp2(magnitude(generator))) - 1; };
  std::vector<SpeedPair> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    const std::int64_t up = speed();
    out.emplace_back(up, speed());
  }
  return out;
}

// A steady pair that the tray has drawn before: what an idle connection sends.
std::vector<SpeedPair> repeatingSpeeds(int count) {
  return std::vector<SpeedPair>(count, SpeedPair{2048, 1536000});
}

double perTrayUpdate(tray::NativeTrayManager& tray, const std::vector<SpeedPair>& speeds) {
  const auto begin = Clock::now();
  for (const auto& [up, down] : speeds) {
    tray.updateTraffic(platform::ValueMap{{"up", up}, {"down", down}});
  }
  return microsecondsPer(Clock::now() - begin, speeds.size());
}

// The same two lines, drawn with nothing of ours in between.
struct DirectDrawing {
  DirectDrawing() {
    fontMap = pango_cairo_font_map_new();
    context = pango_font_map_create_context(fontMap);
    font = pango_font_description_from_string("Sans Bold");
    pango_font_description_set_absolute_size(font, 8 * PANGO_SCALE);
    features = pango_attr_list_new();
    pango_attr_list_insert(features, pango_attr_font_features_new("tnum=1"));
  }
  ~DirectDrawing() {
    pango_attr_list_unref(features);
    pango_font_description_free(font);
    g_object_unref(context);
    g_object_unref(fontMap);
  }

  void draw(const std::string& upload, const std::string& download) {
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

  double perUpdate(const std::vector<SpeedPair>& speeds) {
    const auto begin = Clock::now();
    for (const auto& [up, down] : speeds) {
      draw(tray::formatSpeed(up) + " ↑", tray::formatSpeed(down) + " ↓");
    }
    return microsecondsPer(Clock::now() - begin, speeds.size());
  }

  PangoFontMap* fontMap;
  PangoContext* context;
  PangoFontDescription* font;
  PangoAttrList* features;
};

}  // namespace

int main(int argc, char** argv) {
  const int updates = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const std::vector<SpeedPair> varying = varyingSpeeds(updates);
  const std::vector<SpeedPair> repeating = repeatingSpeeds(updates);

  app::LinuxServices host(
      platform::os::DirectoryBundle("/nonexistent", std::nullopt, std::nullopt));
  platform::InProcessMessenger messenger;
  auto tray = std::make_shared<tray::NativeTrayManager>(host.services());
  tray->setup(messenger);
  tray->initTray(nullptr);
  tray->updateTraffic(platform::ValueMap{});  // the first layout loads the fonts

  DirectDrawing direct;
  direct.draw(" 0 B/s ↑", " 0 B/s ↓");

  const double trayVarying = perTrayUpdate(*tray, varying);
  const double directVarying = direct.perUpdate(varying);
  const double trayRepeating = perTrayUpdate(*tray, repeating);
  const double directRepeating = direct.perUpdate(repeating);

  std::size_t characters = 0;
  const auto begin = Clock::now();
  for (int round = 0; round < 100; ++round) {
    for (const auto& [up, down] : varying) characters += tray::formatSpeed(up ^ round).size();
  }
  const double perFormat = microsecondsPer(Clock::now() - begin, varying.size() * 100);

  std::printf("updates: %d\n", updates);
  std::printf("varying speeds (a new pseudo-random pair at every update):\n");
  std::printf("  updateTraffic (whole redraw): %.1f us per update\n", trayVarying);
  std::printf("  two lines with Cairo + Pango directly: %.1f us per update\n", directVarying);
  std::printf("  updateTraffic / direct drawing: %.2fx\n", trayVarying / directVarying);
  std::printf("repeating speeds (the same pair at every update):\n");
  std::printf("  updateTraffic (whole redraw): %.1f us per update\n", trayRepeating);
  std::printf("  two lines with Cairo + Pango directly: %.1f us per update\n", directRepeating);
  std::printf("  updateTraffic / direct drawing: %.2fx\n", trayRepeating / directRepeating);
  std::printf("formatSpeed: %.3f us per call (%zu characters formatted)\n", perFormat, characters);
  return 0;
}
