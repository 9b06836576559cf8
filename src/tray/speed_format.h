#pragma once

#include <cstdint>
#include <string>

namespace pelmar::tray {

// A bytes-per-second count as the tray shows it: a number part of at least four characters
// (right-aligned with spaces) and a unit, "B/s", "K/s", "M/s" or "G/s". The decimal point is
// "." whatever the locale.
std::string formatSpeed(std::int64_t bytesPerSecond);

}  // namespace pelmar::tray
