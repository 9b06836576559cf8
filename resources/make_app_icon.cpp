// Draws the application's icon for the desktop's icon theme: a rounded tile in a deep blue
// with the tray's globe in white. make_app_icon SIZE OUTPUT.png
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>

#include "os/globe.h"

namespace {

// Cairo's y axis points down, so growing angles run clockwise: the arcs go round from the top
// right corner, and cairo_arc joins each to the last point with a straight side.
void roundedRectangle(cairo_t* cr, double x, double y, double side, double radius) {
  constexpr double kQuarter = std::numbers::pi / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + side - radius, y + radius, radius, -kQuarter, 0);
  cairo_arc(cr, x + side - radius, y + side - radius, radius, 0, kQuarter);
  cairo_arc(cr, x + radius, y + side - radius, radius, kQuarter, 2 * kQuarter);
  cairo_arc(cr, x + radius, y + radius, radius, 2 * kQuarter, 3 * kQuarter);
  cairo_close_path(cr);
}

void drawIcon(cairo_t* cr, double size) {
  // Everything scales with size: 64 gives a margin of 4, a side of 56 and a corner radius of 11.2.
  const double margin = size / 16;
  const double side = size - 2 * margin;
  roundedRectangle(cr, margin, margin, side, side / 5);
  cairo_pattern_t* fill = cairo_pattern_create_linear(0, margin, 0, margin + side);
  cairo_pattern_add_color_stop_rgb(fill, 0, 0.20, 0.47, 0.90);
  cairo_pattern_add_color_stop_rgb(fill, 1, 0.10, 0.27, 0.62);
  cairo_set_source(cr, fill);
  cairo_fill(cr);
  cairo_pattern_destroy(fill);

  cairo_set_source_rgb(cr, 1, 1, 1);
  // Below 28 pixels the line would be thinner than one pixel, so it is held at 1: 16 / 28 is about
  // 0.57.
  cairo_set_line_width(cr, std::max(1.0, size / 28));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  pelmar::platform::os::strokeGlobe(cr, size / 2, size / 2, side * 0.34);
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count or text that is no number becomes 0 and fails the range test, so
  // argv[2] is used as the output only when present.
  const int size = argc == 3 ? std::atoi(argv[1]) : 0;
  if (size < 16 || size > 1024) {
    std::fprintf(stderr, "usage: make_app_icon SIZE(16...1024) OUTPUT.png\n");
    return 2;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  drawIcon(cr, size);
  cairo_destroy(cr);
  // A surface that could not be created carries an error status, which this call returns.
  const cairo_status_t status = cairo_surface_write_to_png(surface, argv[2]);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "make_app_icon: %s: %s\n", argv[2], cairo_status_to_string(status));
    return 1;
  }
  return 0;
}
