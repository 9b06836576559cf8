#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/channel.h"
#include "platform/value.h"

namespace pelmar::webview {

// The name under which the page reaches the host: window.webkit.messageHandlers.pelmar.
inline constexpr const char* kBridgeHandlerName = "pelmar";

// The largest integer a page's number holds exactly: 2^53 - 1.
inline constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

// A fresh secret for one page load's bridge: 32 hex digits from the kernel's random source.
std::string makeBridgeToken();

// The script that the interface's own pages get at document start: window.pelmar with
// invokeMethod and setMethodCallHandler, defined only in a page of `origin` (which holds no
// quote or backslash). Every message it posts carries `token`, which only this script knows; a
// frame of another origin that finds the message handler cannot make a message that passes.
std::string bridgeScript(std::string_view token, std::string_view origin);

// Whether `value` holds an integer that a page's number cannot hold exactly.
bool holdsUnsafeInteger(const platform::Value& value);

// A call that a page posted, or the error its promise rejects with.
struct PageCall {
  std::string channel;
  std::string method;
  platform::Value arguments;
};
using PageMessage = std::variant<PageCall, platform::ChannelError>;

// Reads one message from the page: JSON text {token, channel, method, args}. A wrong token is
// refused (FORBIDDEN), as is anything malformed (BAD_FRAME) or an argument integer beyond
// ±(2^53 - 1) (UNSAFE_INTEGER).
PageMessage readPageMessage(std::string_view text, std::string_view token);

// The reply as the page's script reads it: {"result": …}, {"error": {code, message,
// details}} or {"notImplemented": true}. A result holding an integer the page cannot hold
// exactly becomes an UNSAFE_INTEGER error.
std::string encodeReply(const platform::ReplyValue& reply);

// One of the host's calls towards the page.
struct HostCall {
  std::string channel;
  std::string method;
  platform::Value arguments;
};

// The script that hands `calls`, in order, to the page's handlers. Calls whose arguments hold
// an integer the page cannot hold exactly are left out.
std::string deliveryScript(std::string_view token, const std::vector<HostCall>& calls);

}  // namespace pelmar::webview
