#pragma once

#include <memory>

#include "platform/image.h"

namespace pelmar::platform::os {

// Images, fonts and text through Cairo and Pango: real pixels in ARGB, PNG files in and out.
// One point is one pixel. The system font is the default sans face; its size is absolute (not
// scaled by a screen resolution), and monospaced digits come from the "tnum" font feature.
// Reads PNG files only, through system::readRegularFile, and decodes one only when its header
// declares at most kMaxImagePixelsPerSide pixels a side. Main thread only.
class CairoGraphics final : public Graphics {
 public:
  CairoGraphics();
  ~CairoGraphics() override;

  std::shared_ptr<Image> imageWithContentsOfFile(const std::string& path) override;
  std::shared_ptr<Image> systemSymbolImage(const std::string& name,
                                           const std::string& accessibilityDescription) override;
  Size sizeOfText(const std::string& text, const TextAttributes& attributes) override;
  std::shared_ptr<Image> makeImage(Size size,
                                   const std::function<void(DrawingContext&)>& draw) override;

  struct Text;

 private:
  std::unique_ptr<Text> text_;
};

}  // namespace pelmar::platform::os
