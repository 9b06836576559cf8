#include "os/cairo_graphics.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <numbers>
#include <string_view>

#include "os/globe.h"
#include "system/system.h"

namespace pelmar::platform::os {

namespace {

class CairoImage final : public Image {
 public:
  // Takes over the surface.
  CairoImage(cairo_surface_t* surface, Size size) : Image(size), surface_(surface) {}
  ~CairoImage() override { cairo_surface_destroy(surface_); }

  int pixelWidth() const override { return cairo_image_surface_get_width(surface_); }
  int pixelHeight() const override { return cairo_image_surface_get_height(surface_); }

  Result<std::string> pngData() const override {
    std::string out;
    const cairo_status_t status = cairo_surface_write_to_png_stream(
        surface_,
        [](void* closure, const unsigned char* data, unsigned int length) {
          static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
          return CAIRO_STATUS_SUCCESS;
        },
        &out);
    if (status != CAIRO_STATUS_SUCCESS) {
      return std::unexpected(Error{"cairo", status, cairo_status_to_string(status), "png"});
    }
    return out;
  }

  PixelView pixels() const override {
    cairo_surface_flush(surface_);
    return {cairo_image_surface_get_width(surface_), cairo_image_surface_get_height(surface_),
            cairo_image_surface_get_stride(surface_), cairo_image_surface_get_data(surface_)};
  }

  cairo_surface_t* surface() const { return surface_; }

 private:
  cairo_surface_t* surface_;
};

// A transparent surface of `size` points, rounded up to whole pixels.
cairo_surface_t* newSurface(Size size) {
  const int width = std::max(1, static_cast<int>(std::ceil(size.width)));
  const int height = std::max(1, static_cast<int>(std::ceil(size.height)));
  return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
}

// Whether the PNG's header declares a size the host will decode: at least one and at most
// kMaxImagePixelsPerSide pixels a side. Read from the bytes before anything is decoded, so that
// a small file that unpacks into a gigabyte of pixels costs nothing.
bool declaresAcceptableSize(std::string_view png) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The signature, then the first chunk, which must be the 13-byte IHDR: length, type, width,
  // height, all big-endian.
  if (png.size() < 24 || std::memcmp(png.data(), kSignature, sizeof kSignature) != 0 ||
      png.substr(12, 4) != "IHDR") {
    return false;
  }
  const auto bigEndian = [&png](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = value << 8 | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  const std::uint32_t width = bigEndian(16);
  const std::uint32_t height = bigEndian(20);
  constexpr auto kMax = static_cast<std::uint32_t>(kMaxImagePixelsPerSide);
  return width >= 1 && height >= 1 && width <= kMax && height <= kMax;
}

cairo_surface_t* decodePng(std::string_view png) {
  cairo_read_func_t read = [](void* closure, unsigned char* data, unsigned int length) {
    auto* rest = static_cast<std::string_view*>(closure);
    if (length > rest->size()) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, rest->data(), length);
    rest->remove_prefix(length);
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_surface_t* decoded = cairo_image_surface_create_from_png_stream(read, &png);
  if (cairo_surface_status(decoded) != CAIRO_STATUS_SUCCESS ||
      cairo_image_surface_get_format(decoded) == CAIRO_FORMAT_ARGB32) {
    return decoded;
  }
  // An opaque file decodes to RGB24, whose top byte Cairo does not promise, and newer Cairo
  // decodes 16-bit files to floating-point formats: every image holds ARGB32, so that its pixels
  // read the same whatever file they came from.
  cairo_surface_t* argb =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(decoded),
                                 cairo_image_surface_get_height(decoded));
  cairo_t* cr = cairo_create(argb);
  cairo_set_source_surface(cr, decoded, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(decoded);
  return argb;
}

}  // namespace

// The text machinery is made once: the first layout costs far more than any after it. Recent
// layouts are kept, so that measuring a text and then drawing it (and the tray's sizing sample,
// measured at every update) shape it only once.
struct CairoGraphics::Text {
  static constexpr std::size_t kKeptLayouts = 64;

  Text() {
    // Pango would start fontconfig on a thread of its own, which reads the environment and
    // builds the configuration while this thread goes on (and may change the environment);
    // started here, it is done before anything else can touch it.
    FcInit();
    fontMap = pango_cairo_font_map_new();
    context = pango_font_map_create_context(fontMap);
    pango_context_set_round_glyph_positions(context, FALSE);
  }
  ~Text() {
    for (auto& [key, layout] : layouts) g_object_unref(layout);
    g_object_unref(context);
    g_object_unref(fontMap);
  }

  // A layout of one line of `text` in the attributes' font; owned by the cache.
  PangoLayout* layout(const std::string& text, const TextAttributes& attributes) {
    // The size goes in as its bytes: formatting a double costs more than a cache hit saves.
    std::string key = text;
    key += '\0';
    const double pointSize = attributes.font.pointSize;
    key.append(reinterpret_cast<const char*>(&pointSize), sizeof pointSize);
    key += attributes.font.bold ? 'b' : 'r';
    key += attributes.font.monospacedDigits ? 't' : 'p';
    if (auto it = layouts.find(key); it != layouts.end()) return it->second;
    if (layouts.size() >= kKeptLayouts) {
      for (auto& [oldKey, old] : layouts) g_object_unref(old);
      layouts.clear();
    }
    PangoLayout* made = pango_layout_new(context);
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, "Sans");
    pango_font_description_set_weight(
        description, attributes.font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(description, attributes.font.pointSize * PANGO_SCALE);
    pango_layout_set_font_description(made, description);
    pango_font_description_free(description);
    if (attributes.font.monospacedDigits) {
      PangoAttrList* list = pango_attr_list_new();
      pango_attr_list_insert(list, pango_attr_font_features_new("tnum=1"));
      pango_layout_set_attributes(made, list);
      pango_attr_list_unref(list);
    }
    pango_layout_set_text(made, text.data(), static_cast<int>(text.size()));
    layouts.emplace(std::move(key), made);
    return made;
  }

  // The line box's height, and the width from the origin to the right-most ink: a glyph's
  // advance runs past its ink (an arrow's by two pixels at 8 points), and right-aligned text
  // must end where it is aligned.
  static Size logicalSize(PangoLayout* layout) {
    PangoRectangle ink;
    PangoRectangle logical;
    pango_layout_get_extents(layout, &ink, &logical);
    const int width = ink.width > 0 ? ink.x + ink.width : logical.width;
    return {static_cast<double>(width) / PANGO_SCALE,
            static_cast<double>(logical.height) / PANGO_SCALE};
  }

  PangoFontMap* fontMap;
  PangoContext* context;
  std::map<std::string, PangoLayout*> layouts;
};

namespace {

class CairoDrawingContext final : public DrawingContext {
 public:
  CairoDrawingContext(cairo_t* cr, double height, CairoGraphics::Text& text)
      : cr_(cr), height_(height), text_(text) {}

  void drawImage(const Image& image, Rect rect) override {
    const auto* source = dynamic_cast<const CairoImage*>(&image);
    if (source == nullptr || source->pixelWidth() == 0 || source->pixelHeight() == 0) return;
    cairo_save(cr_);
    // Bottom-left origin outside, top-left inside Cairo.
    cairo_translate(cr_, rect.x, height_ - rect.y - rect.height);
    cairo_scale(cr_, rect.width / source->pixelWidth(), rect.height / source->pixelHeight());
    cairo_set_source_surface(cr_, source->surface(), 0, 0);
    cairo_paint(cr_);
    cairo_restore(cr_);
  }

  void drawText(const std::string& text, Point origin, const TextAttributes& attributes) override {
    PangoLayout* layout = text_.layout(text, attributes);
    const Size size = CairoGraphics::Text::logicalSize(layout);
    cairo_save(cr_);
    cairo_set_source_rgba(cr_, attributes.color.red, attributes.color.green, attributes.color.blue,
                          attributes.color.alpha);
    cairo_move_to(cr_, origin.x, height_ - origin.y - size.height);
    pango_cairo_show_layout(cr_, layout);
    cairo_restore(cr_);
  }

 private:
  cairo_t* cr_;
  double height_;
  CairoGraphics::Text& text_;
};

// Our "network" symbol in a middle grey that reads on both light and dark bars.
void drawGlobe(cairo_t* cr, double size) {
  cairo_set_source_rgba(cr, 0.55, 0.55, 0.58, 1);
  cairo_set_line_width(cr, 1.4);
  strokeGlobe(cr, size / 2, size / 2, size / 2 - 1.5);
}

}  // namespace

void strokeGlobe(cairo_t* cr, double centerX, double centerY, double radius) {
  cairo_arc(cr, centerX, centerY, radius, 0, 2 * std::numbers::pi);
  cairo_stroke(cr);
  cairo_save(cr);
  cairo_translate(cr, centerX, centerY);
  cairo_scale(cr, 0.45, 1);
  cairo_arc(cr, 0, 0, radius, 0, 2 * std::numbers::pi);
  cairo_restore(cr);
  cairo_stroke(cr);
  cairo_move_to(cr, centerX, centerY - radius);
  cairo_line_to(cr, centerX, centerY + radius);
  cairo_move_to(cr, centerX - radius, centerY);
  cairo_line_to(cr, centerX + radius, centerY);
  for (double offset : {-0.5, 0.5}) {
    const double y = centerY + offset * radius;
    const double half = std::sqrt(radius * radius - (offset * radius) * (offset * radius));
    cairo_move_to(cr, centerX - half, y);
    cairo_line_to(cr, centerX + half, y);
  }
  cairo_stroke(cr);
}

CairoGraphics::CairoGraphics() : text_(std::make_unique<Text>()) {}
CairoGraphics::~CairoGraphics() = default;

std::shared_ptr<Image> CairoGraphics::imageWithContentsOfFile(const std::string& path) {
  const auto png = system::readRegularFile(path, kMaxImageFileBytes);
  if (!png || !declaresAcceptableSize(*png)) return nullptr;
  cairo_surface_t* surface = decodePng(*png);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  const Size size{static_cast<double>(cairo_image_surface_get_width(surface)),
                  static_cast<double>(cairo_image_surface_get_height(surface))};
  return std::make_shared<CairoImage>(surface, size);
}

std::shared_ptr<Image> CairoGraphics::systemSymbolImage(const std::string& name,
                                                        const std::string&) {
  if (name != "network") return nullptr;
  constexpr double kSymbolSize = 18;
  cairo_surface_t* surface = newSurface({kSymbolSize, kSymbolSize});
  cairo_t* cr = cairo_create(surface);
  drawGlobe(cr, kSymbolSize);
  cairo_destroy(cr);
  auto image = std::make_shared<CairoImage>(surface, Size{kSymbolSize, kSymbolSize});
  image->setTemplate(true);
  return image;
}

Size CairoGraphics::sizeOfText(const std::string& text, const TextAttributes& attributes) {
  return Text::logicalSize(text_->layout(text, attributes));
}

std::shared_ptr<Image> CairoGraphics::makeImage(Size size,
                                                const std::function<void(DrawingContext&)>& draw) {
  cairo_surface_t* surface = newSurface(size);
  cairo_t* cr = cairo_create(surface);
  CairoDrawingContext context(cr, cairo_image_surface_get_height(surface), *text_);
  draw(context);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return std::make_shared<CairoImage>(surface, size);
}

}  // namespace pelmar::platform::os
