#pragma once

#include <memory>
#include <string>

#include "platform/ui_host.h"

namespace pelmar::ui {

// Opens the display and answers the UI host on it (GTK windows and the web engine); nothing,
// with the reason in `error`, when the display cannot be opened. Once per process.
std::unique_ptr<platform::UiHost> openGtkUiHost(std::string& error);

}  // namespace pelmar::ui
