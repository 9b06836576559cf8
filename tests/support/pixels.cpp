/*
 * Decodes PNG bytes into plain colour samples and generates PNGs, with cairo doing the coding.
 * Both directions pass through an ARGB32 surface, whose pixels are 32-bit words in native byte
 * order with alpha on top and the colours premultiplied by it. decodePng undoes that
 * multiplication itself, while cairo's PNG writer does so for the generators. encodePng destroys
 * the surface it is given, so its callers must not touch it afterwards.
 */
#include "support/pixels.h"

#include <cairo.h>

#include <cstring>
#include <random>

namespace pelmar::testing {

std::optional<Pixels> decodePng(const std::string& png) {
  struct Reader {
    const std::string& bytes;
    std::size_t offset = 0;
  } reader{png};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* in = static_cast<Reader*>(closure);
        // Cairo needs exactly `length` bytes, so a truncated or empty PNG has to fail here; the
        // surface then carries an error status and decodePng returns nullopt.
        if (in->offset + length > in->bytes.size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, in->bytes.data() + in->offset, length);
        in->offset += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  // The PNG's own surface may have another format, such as one without alpha. Painting it onto
  // ARGB32 leaves the loop below a single layout to read.
  cairo_surface_t* argb =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(surface),
                                 cairo_image_surface_get_height(surface));
  cairo_t* cr = cairo_create(argb);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Direct reads of the pixel memory are valid only once cairo has finished its pending drawing.
  cairo_surface_flush(argb);

  Pixels pixels;
  pixels.width = cairo_image_surface_get_width(argb);
  pixels.height = cairo_image_surface_get_height(argb);
  const int stride = cairo_image_surface_get_stride(argb);
  const unsigned char* base = cairo_image_surface_get_data(argb);
  for (int row = 0; row < pixels.height; ++row) {
    for (int x = 0; x < pixels.width; ++x) {
      std::uint32_t value;
      std::memcpy(&value, base + row * stride + x * 4, 4);
      Pixel p;
      p.alpha = static_cast<int>(value >> 24);
      auto unpremultiply = [&](int channel) {
        // A stored 64 at alpha 128 gives 64 * 255 / 128 = 127, rounded down, so translucent
        // colours can come back slightly off. Alpha 0 holds no colour and must not reach the
        // division.
        return p.alpha == 0 ? 0 : std::min(255, channel * 255 / p.alpha);
      };
      p.red = unpremultiply(static_cast<int>((value >> 16) & 0xFF));
      p.green = unpremultiply(static_cast<int>((value >> 8) & 0xFF));
      p.blue = unpremultiply(static_cast<int>(value & 0xFF));
      pixels.data.push_back(p);
    }
  }
  cairo_surface_destroy(argb);
  cairo_surface_destroy(surface);
  return pixels;
}

namespace {

std::string encodePng(cairo_surface_t* surface) {
  std::string out;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        // Cairo delivers the file in pieces, in order, so each is appended.
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(surface);
  return out;
}

}  // namespace

std::string solidPng(int width, int height, Pixel colour) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  // Cairo takes unpremultiplied components from 0 to 1 and premultiplies them when it paints.
  cairo_set_source_rgba(cr, colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0,
                        colour.alpha / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return encodePng(surface);
}

std::string noisePng(int width, int height, unsigned seed) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // The same seed gives the same pixels everywhere: the standard fixes this generator's sequence,
  // and the remainders below avoid distributions, whose results differ between libraries.
  std::mt19937 random(seed);
  cairo_surface_flush(surface);
  unsigned char* base = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      // Premultiplied: no colour channel exceeds the alpha.
      const std::uint32_t alpha = random() % 256;
      std::uint32_t value = alpha << 24;
      // At alpha 100 each channel is drawn from 0 to 100; at alpha 0 all stay 0 and no number is
      // drawn.
      for (int shift : {16, 8, 0}) value |= (alpha == 0 ? 0 : random() % (alpha + 1)) << shift;
      std::memcpy(base + row * stride + x * 4, &value, 4);
    }
  }
  // Tells cairo that the pixels were changed behind its back, before it reads them for encoding.
  cairo_surface_mark_dirty(surface);
  return encodePng(surface);
}

}  // namespace pelmar::testing
