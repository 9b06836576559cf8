#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/pasteboard.h"

namespace pelmar::desktop {

// The X11 CLIPBOARD selection. Text set here is offered to every X client, as UTF8_STRING,
// STRING (when it is Latin-1) and TARGETS, until another client takes the selection; then the
// text stays readable here and nothing else happens. TARGETS lists only the forms a request is
// answered with: a text too large for one reply is offered in no form. Clearing offers nothing
// from then on and gives the selection up on the next turn of the main loop, unless new text
// takes the old one's place first. Requests are answered on the GLib main loop of the main
// thread. If the display goes away, the clipboard keeps its text in memory and offers nothing
// any more; the host goes on.
class X11Clipboard final : public platform::Pasteboard {
 public:
  // The clipboard of `displayName` (as in DISPLAY), or nothing when it cannot be opened.
  static std::unique_ptr<X11Clipboard> open(const std::string& displayName);
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  void clearContents() override;
  bool setString(const std::string& text, const std::string& type) override;
  std::optional<std::string> stringForType(const std::string& type) const override;

  // Whether this host owns the selection now.
  bool ownsSelection() const;

 private:
  struct Connection;
  explicit X11Clipboard(std::unique_ptr<Connection> connection);

  std::unique_ptr<Connection> connection_;
  std::optional<std::string> text_;
};

}  // namespace pelmar::desktop
