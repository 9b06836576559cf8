#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"

namespace pelmar::platform {

// What a web-view window tells its opener, on the main thread.
struct WebViewEvents {
  std::function<void(const std::string& url)> pageFinished;
  std::function<void(const std::string& title)> titleChanged;
  // The window went (the person closed it, or close()).
  std::function<void()> closed;
};

// Plain web pages in a window of their own, apart from the interface: no bridge, no access to
// the interface's scheme, their own data. One such window at a time. Main thread only.
class WebViews {
 public:
  virtual ~WebViews() = default;
  // Whether pages can be shown at all (not in the headless host).
  virtual bool available() const = 0;
  // Shows `url` (the caller has checked it) in the window, opening it when it is not open; the
  // events replace those of an earlier open.
  virtual Status open(const std::string& url, const std::optional<std::string>& title,
                      WebViewEvents events) = 0;
  // Closes the window; nothing when none is open.
  virtual void close() = 0;
};

// The headless host has no web engine.
class NoWebViews final : public WebViews {
 public:
  bool available() const override { return false; }
  Status open(const std::string&, const std::optional<std::string>&, WebViewEvents) override {
    return std::unexpected(Error{"pelmar", 0, "the headless host has no web engine", ""});
  }
  void close() override {}
};

}  // namespace pelmar::platform
