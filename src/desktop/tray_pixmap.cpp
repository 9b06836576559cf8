#include "desktop/tray_pixmap.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace pelmar::desktop {

namespace {

// An sRGB colour, eight bits a channel, as pixmaps hold it.
struct Rgb {
  unsigned char red;
  unsigned char green;
  unsigned char blue;
};

// The panels a legible pixmap stands out on: GNOME's black top bar, a dark grey panel
// (Xfce's dark default, a dark theme's), a light grey one (Plasma's Breeze, most light themes)
// and white.
constexpr Rgb kDarkPanels[] = {{0, 0, 0}, {0x3c, 0x3c, 0x3c}};
constexpr Rgb kLightPanels[] = {{0xff, 0xff, 0xff}, {0xef, 0xf0, 0xf1}};

// A pixel stands out where its contrast with the panel is at least 2:1 (a coloured icon's on
// either grey; a dark symbol on a dark panel has about 1:1); a pixmap is legible on a panel when
// at least half its ink (its pixels weighted by their alpha) stands out there.
constexpr double kMinimumContrast = 2.0;
constexpr double kMinimumLegibleInk = 0.5;

// The relative luminance of a colour (WCAG): its channels in linear light, from a table of the
// 256 values, since a drawn image is checked at every speed update.
double luminance(const Rgb& colour) {
  static const std::array<double, 256> linear = [] {
    std::array<double, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
      const double channel = static_cast<double>(i) / 255;
      table[i] = channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    }
    return table;
  }();
  return 0.2126 * linear[colour.red] + 0.7152 * linear[colour.green] + 0.0722 * linear[colour.blue];
}

double contrast(double a, double b) {
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// How much of the pixmap's ink stands out on `panel`, from 0 to 1.
double legibleInk(const TrayPixmap& pixmap, const Rgb& panel) {
  const double panelLuminance = luminance(panel);
  unsigned long ink = 0;
  unsigned long standing = 0;
  for (std::size_t i = 0; i + 3 < pixmap.argb.size(); i += 4) {
    const unsigned char* p = pixmap.argb.data() + i;
    const unsigned alpha = p[0];
    if (alpha == 0) continue;
    const auto over = [alpha](unsigned mine, unsigned theirs) {
      return static_cast<unsigned char>((mine * alpha + theirs * (255 - alpha) + 127) / 255);
    };
    const Rgb shown{over(p[1], panel.red), over(p[2], panel.green), over(p[3], panel.blue)};
    ink += alpha;
    if (contrast(luminance(shown), panelLuminance) >= kMinimumContrast) standing += alpha;
  }
  return ink == 0 ? 1 : static_cast<double>(standing) / static_cast<double>(ink);
}

bool legibleOnAll(const TrayPixmap& pixmap, const auto& panels) {
  return std::all_of(std::begin(panels), std::end(panels), [&](const Rgb& panel) {
    return legibleInk(pixmap, panel) >= kMinimumLegibleInk;
  });
}

// The mean luminance of the pixmap's ink.
double inkLuminance(const TrayPixmap& pixmap) {
  double ink = 0;
  double sum = 0;
  for (std::size_t i = 0; i + 3 < pixmap.argb.size(); i += 4) {
    const unsigned char* p = pixmap.argb.data() + i;
    ink += p[0];
    sum += p[0] * luminance({p[1], p[2], p[3]});
  }
  return ink == 0 ? 0 : sum / ink;
}

// The pixmap over an outline of `halo`: its shapes grown by `radius` pixels (a disc), with a
// margin of that many pixels around it so that shapes that reach its edge get their outline
// too.
TrayPixmap outlined(const TrayPixmap& pixmap, unsigned char halo, int radius) {
  TrayPixmap out;
  out.width = pixmap.width + 2 * radius;
  out.height = pixmap.height + 2 * radius;
  out.argb.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
  // The source's pixel at the output's (x, y), transparent in the margin.
  const auto source = [&](int x, int y) -> const unsigned char* {
    static constexpr unsigned char kClear[4] = {};
    x -= radius;
    y -= radius;
    if (x < 0 || y < 0 || x >= pixmap.width || y >= pixmap.height) return kClear;
    return pixmap.argb.data() + (static_cast<std::size_t>(y) * pixmap.width + x) * 4;
  };
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      unsigned grown = 0;
      for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
          if (dx * dx + dy * dy <= radius * radius + radius) {
            grown = std::max<unsigned>(grown, source(x + dx, y + dy)[0]);
          }
        }
      }
      const unsigned char* in = source(x, y);
      unsigned char* p = out.argb.data() + (static_cast<std::size_t>(y) * out.width + x) * 4;
      const double alpha = in[0] / 255.0;
      const double under = grown / 255.0 * (1 - alpha);
      const double total = alpha + under;
      if (total == 0) continue;
      p[0] = static_cast<unsigned char>(std::lround(total * 255));
      for (int c = 1; c <= 3; ++c) {
        p[c] = static_cast<unsigned char>(std::lround((in[c] * alpha + halo * under) / total));
      }
    }
  }
  return out;
}

}  // namespace

std::vector<unsigned char> straightArgbBytes(const platform::PixelView& pixels) {
  std::vector<unsigned char> out;
  if (pixels.data == nullptr || pixels.width <= 0 || pixels.height <= 0) return out;
  out.reserve(static_cast<std::size_t>(pixels.width) * pixels.height * 4);
  for (int row = 0; row < pixels.height; ++row) {
    const unsigned char* line = pixels.data + static_cast<std::ptrdiff_t>(row) * pixels.stride;
    for (int x = 0; x < pixels.width; ++x) {
      std::uint32_t word;
      std::memcpy(&word, line + static_cast<std::ptrdiff_t>(x) * 4, 4);
      const unsigned alpha = word >> 24;
      const auto straight = [alpha](unsigned channel) -> unsigned char {
        if (alpha == 0) return 0;
        return static_cast<unsigned char>(std::min(255u, (channel * 255 + alpha / 2) / alpha));
      };
      out.push_back(static_cast<unsigned char>(alpha));
      out.push_back(straight((word >> 16) & 0xFF));
      out.push_back(straight((word >> 8) & 0xFF));
      out.push_back(straight(word & 0xFF));
    }
  }
  return out;
}

TrayPixmap trayPixmap(const platform::PixelView& pixels) {
  TrayPixmap pixmap{0, 0, straightArgbBytes(pixels)};
  if (!pixmap.argb.empty()) {
    pixmap.width = pixels.width;
    pixmap.height = pixels.height;
  }
  return pixmap;
}

TrayPixmap squareTrayIcon(const platform::PixelView& pixels) {
  if (pixels.data == nullptr || pixels.width <= 0 || pixels.height <= 0) return {};
  const int longer = std::max(pixels.width, pixels.height);
  if (pixels.width == pixels.height && longer <= kMaxTrayIconSide) return trayPixmap(pixels);
  const int side = std::min(longer, kMaxTrayIconSide);
  const double scale = static_cast<double>(side) / longer;
  // Whole-pixel offsets: a half-pixel one would blur every edge of an icon that is not shrunk.
  const double left = std::floor((side - pixels.width * scale) / 2);
  const double top = std::floor((side - pixels.height * scale) / 2);

  // Cairo only reads the source surface.
  cairo_surface_t* source = cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(pixels.data), CAIRO_FORMAT_ARGB32, pixels.width, pixels.height,
      pixels.stride);
  cairo_surface_t* square = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  cairo_t* cr = cairo_create(square);
  cairo_translate(cr, left, top);
  cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, source, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(square);
  const TrayPixmap pixmap = trayPixmap(
      {side, side, cairo_image_surface_get_stride(square), cairo_image_surface_get_data(square)});
  cairo_surface_destroy(square);
  cairo_surface_destroy(source);
  return pixmap;
}

TrayPixmap legibleOnAnyPanel(TrayPixmap pixmap) {
  if (pixmap.argb.empty()) return pixmap;
  const bool onDark = legibleOnAll(pixmap, kDarkPanels);
  const bool onLight = legibleOnAll(pixmap, kLightPanels);
  if (onDark && onLight) return pixmap;
  // Where it vanishes on one kind of panel only, the outline takes that panel's opposite;
  // where on both (a thin mid-grey drawing), the opposite of the ink: light below the luminance
  // that stands as far from black as from white (0.18), dark above it.
  const bool lightOutline = onLight ? true : onDark ? false : inkLuminance(pixmap) < 0.18;
  // About one pixel wide at the size the tray draws it.
  const int radius =
      std::max(1, static_cast<int>(std::lround(std::min(pixmap.width, pixmap.height) / 20.0)));
  return outlined(pixmap, lightOutline ? 255 : 0, radius);
}

}  // namespace pelmar::desktop
