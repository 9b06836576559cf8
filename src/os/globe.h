#pragma once

#include <cairo.h>

namespace pelmar::platform::os {

// Our "network" symbol's lines: a globe of radius `radius` around (centerX, centerY), with
// one meridian ellipse, the axis, the equator and two parallels, stroked in the current source
// and line width. The tray's symbol and the application's icon both draw it.
void strokeGlobe(cairo_t* cr, double centerX, double centerY, double radius);

}  // namespace pelmar::platform::os
