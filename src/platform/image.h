#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/application.h"
#include "platform/error.h"

namespace pelmar::platform {

// Sizes and positions are in points, with the origin at the bottom-left corner and y growing
// upwards. At scale 1 a point is a pixel.
struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  double x = 0;
  double y = 0;
};

struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  static Color white() { return {1, 1, 1, 1}; }
  static Color black() { return {0, 0, 0, 1}; }
};

struct Font {
  double pointSize = 13;
  bool bold = false;
  bool monospacedDigits = false;  // every digit as wide as every other
};

struct TextAttributes {
  Font font;
  Color color = Color::black();
};

// An image's pixels as they are held in memory: one 32-bit word a pixel in the machine's byte
// order, alpha in the top eight bits and the colours premultiplied by it (Cairo's ARGB32); rows
// from the top, `stride` bytes apart. Valid while the image lives.
struct PixelView {
  int width = 0;
  int height = 0;
  int stride = 0;
  const unsigned char* data = nullptr;
};

// A bitmap image. Its size is the size it is drawn at, which the holder may change; its pixels
// stay as they are.
class Image {
 public:
  virtual ~Image() = default;

  Size size() const { return size_; }
  void setSize(Size size) { size_ = size; }
  // A template image is drawn in the current foreground colour instead of its own colours.
  bool isTemplate() const { return template_; }
  void setTemplate(bool isTemplate) { template_ = isTemplate; }

  virtual int pixelWidth() const = 0;
  virtual int pixelHeight() const = 0;
  // The pixels as a PNG file.
  virtual Result<std::string> pngData() const = 0;
  // The pixels themselves, for a desktop protocol that carries raw pixels rather than a file.
  virtual PixelView pixels() const = 0;

 protected:
  explicit Image(Size size) : size_(size) {}

 private:
  Size size_;
  bool template_ = false;
};

// What can be drawn into an image while it is being made.
class DrawingContext {
 public:
  virtual ~DrawingContext() = default;
  virtual void drawImage(const Image& image, Rect rect) = 0;
  // Draws one line of text with the bottom-left corner of its line box at `origin`.
  virtual void drawText(const std::string& text, Point origin,
                        const TextAttributes& attributes) = 0;
};

// The most pixels a side of a loaded image may have. The host loads icons only, drawn at a few
// dozen pixels; a larger image costs its width times its height in memory and time to decode
// (16384 × 16384 is a gigabyte from a one-megabyte file), so it is no image to the host.
inline constexpr int kMaxImagePixelsPerSide = 1024;
// The largest image file the host reads: a 1024 × 1024 picture of noise in 16-bit colour
// with alpha, stored uncompressed, still fits.
inline constexpr std::size_t kMaxImageFileBytes = 16 << 20;

// Images, fonts and text. Main thread only.
class Graphics {
 public:
  virtual ~Graphics() = default;

  // The image in the file, or nullptr when the file is missing, is no regular file, is larger
  // than kMaxImageFileBytes, is no image, or has more than kMaxImagePixelsPerSide pixels a side.
  virtual std::shared_ptr<Image> imageWithContentsOfFile(const std::string& path) = 0;
  // One of the platform's symbol images, or nullptr for a name it does not have.
  virtual std::shared_ptr<Image> systemSymbolImage(const std::string& name,
                                                   const std::string& accessibilityDescription) = 0;
  // The size of the text's line box; its width runs to the text's right-most ink.
  virtual Size sizeOfText(const std::string& text, const TextAttributes& attributes) = 0;
  // A new transparent image of `size`, painted by `draw` (between "lock focus" and "unlock
  // focus").
  virtual std::shared_ptr<Image> makeImage(Size size,
                                           const std::function<void(DrawingContext&)>& draw) = 0;
};

}  // namespace pelmar::platform
