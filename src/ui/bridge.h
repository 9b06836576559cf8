#pragma once

#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/channel.h"
#include "platform/error.h"
#include "platform/value.h"

namespace pelmar::ui {

// The name under which the bridge reaches the host: window.webkit.messageHandlers.pelmar, in the
// bridge's own script world only.
inline constexpr const char* kBridgeHandlerName = "pelmar";

// The script world that holds the bridge's own code and secret. The page's scripts run in the
// main world and share only the DOM with it.
inline constexpr const char* kBridgeWorld = "pelmar-bridge";

// The largest message a page may send, as the socket's largest frame (1 MiB): a longer one is
// refused before it is parsed.
inline constexpr std::size_t kMaxPageMessageBytes = std::size_t{1} << 20;

// A fresh secret for one page load's bridge: 32 hex digits from the kernel's random source, or
// the error of a kernel that gives none.
platform::Result<std::string> makeBridgeToken();

// The two scripts that the interface's own pages get at document start, only in a page of
// `origin` (which holds no quote or backslash). The page script, in the main world, defines
// window.pelmar with invokeMethod and setMethodCallHandler and knows no secret; the bridge
// script, in kBridgeWorld, posts its messages to the host with `token`. The two talk through
// DOM events with string details on an element that is never in the document, which they find
// each other by before any of the page's own scripts run.
std::string pageScript(std::string_view origin);
std::string bridgeScript(std::string_view token, std::string_view origin);

// A call that a page posted, or the error its promise rejects with.
struct PageCall {
  std::string channel;
  std::string method;
  platform::Value arguments;
};
// The page set (or removed) its handler of the host's calls on `channel`.
struct PageHandler {
  std::string channel;
  bool set = false;
};
using PageMessage = std::variant<PageCall, PageHandler, platform::ChannelError>;

// Reads one message from the page: the call envelope with the page's token beside it, {token,
// channel, method, args}, or {token, handler, set}. A text over kMaxPageMessageBytes is refused
// unread (FRAME_TOO_LARGE), a wrong token is refused (FORBIDDEN), as is anything malformed
// (BAD_FRAME) or a whole number beyond ±(2^53 - 1) (UNSAFE_INTEGER), which the page's own
// numbers could not have held exactly.
PageMessage readPageMessage(std::string_view text, std::string_view token);

// The channels on which the page has a handler of the host's calls.
class PageHandlers {
 public:
  // Whether that changes what is set.
  bool change(const PageHandler& handler);
  // Forgets them all (the page went); the channels that were set.
  std::vector<std::string> clear();

 private:
  std::set<std::string> channels_;
};

// The reply as the page's script reads it, the envelope without an id: {"result": …}, {"error":
// {code, message, details}} or {"notImplemented": true}. A result holding an integer the page
// cannot hold exactly becomes an UNSAFE_INTEGER error.
std::string encodeReply(const platform::ReplyValue& reply);

// One of the host's calls towards the page.
struct HostCall {
  std::string channel;
  std::string method;
  platform::Value arguments;
};

// The script, run in kBridgeWorld, that hands `calls`, in order, to the page's handlers. Calls
// whose arguments hold an integer the page cannot hold exactly are left out.
std::string deliveryScript(const std::vector<HostCall>& calls);

}  // namespace pelmar::ui
