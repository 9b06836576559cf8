/*
 * Turns a byte rate into short text by picking a binary unit from the size of the count, rounding
 * to that band's precision and padding on the left.
 */
#include "tray/speed_format.h"

#include <charconv>

namespace pelmar::tray {

namespace {

// printf's "%.Nf" without its locale: to_chars always writes ".".
std::string fixed(double value, int precision) {
  char buffer[64];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
  return error == std::errc() ? std::string(buffer, end) : std::string("?");
}

}  // namespace

std::string formatSpeed(std::int64_t n) {
  std::string number;
  const char* unit;
  if (n <= 1023) {
    number = std::to_string(n);
    unit = " B/s";
  } else if (n <= 1048575) {
    number = fixed(static_cast<double>(n) / 1024.0, 0);
    unit = " K/s";
  } else if (n <= 1073741823) {
    // One decimal below 100, none from there: 52428800 gives "50.0", 209715200 gives "200" and is
    // then padded to " 200".
    const double v = static_cast<double>(n) / 1048576.0;
    number = fixed(v, v < 100.0 ? 1 : 0);
    unit = " M/s";
  } else {
    number = fixed(static_cast<double>(n) / 1073741824.0, 1);
    unit = " G/s";
  }
  // 5 becomes "   5 B/s".
  if (number.size() <= 3) number.insert(0, 4 - number.size(), ' ');
  return number + unit;
}

}  // namespace pelmar::tray
