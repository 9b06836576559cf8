#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmar::testing {

struct Pixel {
  int red = 0;
  int green = 0;
  int blue = 0;
  int alpha = 0;  // 0 (transparent) to 255; colours are not premultiplied
};

// A decoded PNG, rows from the top.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<Pixel> data;
  const Pixel& at(int x, int row) const { return data[static_cast<std::size_t>(row) * width + x]; }
};

std::optional<Pixels> decodePng(const std::string& png);
// A PNG of one colour, for icons.
std::string solidPng(int width, int height, Pixel colour);
// A PNG of random pixels, random alpha included, that no compression makes much smaller.
std::string noisePng(int width, int height, unsigned seed);

}  // namespace pelmar::testing
