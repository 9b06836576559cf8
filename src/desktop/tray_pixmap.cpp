#include "desktop/tray_pixmap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace pelmar::desktop {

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

}  // namespace pelmar::desktop
