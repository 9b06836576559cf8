#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/native_window.h"
#include "platform/screens.h"
#include "platform/ui_host.h"
#include "platform/value.h"

// The link between the host and its window program: the socket's own frames over a socket pair
// whose window end the program inherits as its descriptor 3. The program's page calls are
// calls like any other, answered on the link; the host's calls to the interfaces reach it as
// they reach every socket client. The window's own commands (host to program) and events
// (program to host) travel on a channel of the link's own, which no socket client can reach.
namespace pelmar::wire {

inline constexpr const char* kUiLinkChannel = "pelmar-ui";
inline constexpr int kUiLinkDescriptor = 3;

// What the window looks like now, as the program reports it after each change.
struct UiWindowState {
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  platform::WindowBounds bounds;
  // The number of the last command the program had carried out: state that answers an older
  // command than the host's last one is stale.
  std::int64_t applied = 0;
};

platform::Value windowOptionsValue(const platform::MainWindowOptions& options);
std::optional<platform::MainWindowOptions> windowOptionsFrom(const platform::Value& value);

platform::Value boundsValue(platform::WindowBounds bounds);
// Nothing unless x, y, width and height are integers, with a positive size.
std::optional<platform::WindowBounds> boundsFrom(const platform::Value* value);

// `bounds` moved and shrunk as little as needed to lie within one of `screens` (their visible
// frames): the screen it overlaps most, else the primary one. Unchanged without screens.
platform::WindowBounds fitToScreens(platform::WindowBounds bounds,
                                    const std::vector<platform::Screen>& screens);

platform::Value windowStateValue(const UiWindowState& state);
std::optional<UiWindowState> windowStateFrom(const platform::Value& value);

platform::Value screensValue(const std::vector<platform::Screen>& screens);
std::vector<platform::Screen> screensFrom(const platform::Value& value);

}  // namespace pelmar::wire
