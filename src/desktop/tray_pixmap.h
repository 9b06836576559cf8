#pragma once

#include <vector>

#include "platform/image.h"

namespace pelmar::desktop {

// The pixels as StatusNotifierItem icons carry them: four bytes a pixel, A, R, G, B in that
// order (a 32-bit word in network byte order), with straight alpha, rows from the top with no
// padding. Colours are unpremultiplied with rounding, the way PNG files are written.
std::vector<unsigned char> straightArgbBytes(const platform::PixelView& pixels);

}  // namespace pelmar::desktop
