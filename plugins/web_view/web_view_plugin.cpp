/*
 * Opens and closes a web-view window on channel calls and forwards its page events to the same
 * channel. An open request passes the argument checks and then webViewUrlRefusal before a page is
 * opened. The handler and the event callbacks hold plain references to the messenger, and the
 * handler one to the views, so both have to outlive them.
 */
#include "web_view/web_view_plugin.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"
#include "platform/web_view.h"

namespace pelmar::plugins {

namespace {

using platform::ChannelCall;
using platform::ChannelError;
using platform::ChannelReply;
using platform::Value;

// Far beyond any page address, and small enough to show in an error.
constexpr std::size_t kMaxUrlBytes = 64 * 1024;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

std::optional<std::string> webViewUrlRefusal(std::string_view url) {
  // An exact, case-sensitive match; "About:blank" falls through to the scheme test and is refused.
  if (url == "about:blank") return std::nullopt;
  if (url.size() > kMaxUrlBytes) return "the URL is longer than 65536 bytes";
  if (!platform::isValidUtf8(url)) return "the URL is not valid UTF-8";
  for (char c : url) {
    // As a signed char a byte from 0x80 up would be negative and pass for a control character, so
    // non-ASCII text would be refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return "the URL contains spaces or control characters";
  }
  std::string_view rest;
  if (startsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else if (startsWithNoCase(url, "https://")) {
    rest = url.substr(8);
  } else {
    return "only http and https pages and about:blank are shown";
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
    return "the URL names no host";
  }
  return std::nullopt;
}

void WebViewPlugin::registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar) {
  platform::EngineMessenger& messenger = registrar->messenger();
  platform::WebViews& views = registrar->webViews();
  messenger.setMethodCallHandler(kWebViewChannelName, [&messenger, &views](const ChannelCall& call,
                                                                           ChannelReply reply) {
    // Tested before the method name, so even an unknown method gets UNAVAILABLE when there is no
    // engine.
    if (!views.available()) {
      return reply(ChannelError{
          "UNAVAILABLE", "the headless host has no web engine to show web content", std::nullopt});
    }
    if (call.method == "close") {
      views.close();
      return reply(Value());
    }
    if (call.method != "open") return reply(platform::ChannelNotImplemented{});
    const std::string* url = call.arguments.stringAt("url");
    const Value* titleValue = call.arguments.find("title");
    // Keeping titleValue beside title tells a title that is absent or null, which is accepted,
    // from one of another type, such as 5, which is BAD_ARGS.
    const std::string* title = titleValue ? titleValue->asString() : nullptr;
    if (url == nullptr || (titleValue != nullptr && !titleValue->isNull() && title == nullptr)) {
      return reply(
          ChannelError{"BAD_ARGS", "open needs {url: string, title?: string}", std::nullopt});
    }
    if (auto refusal = webViewUrlRefusal(*url)) {
      return reply(ChannelError{"UNSUPPORTED_URL", *refusal, std::nullopt});
    }
    platform::WebViewEvents events{
        [&messenger](const std::string& loaded) {
          messenger.invokeMethod(kWebViewChannelName, "onPageFinished",
                                 Value(platform::ValueMap{{"url", loaded}}));
        },
        [&messenger](const std::string& changed) {
          messenger.invokeMethod(kWebViewChannelName, "onTitleChanged",
                                 Value(platform::ValueMap{{"title", changed}}));
        },
        nullptr};
    auto opened = views.open(*url, title ? std::optional<std::string>(*title) : std::nullopt,
                             std::move(events));
    if (!opened) return reply(ChannelError{"UNAVAILABLE", opened.error().message, std::nullopt});
    reply(Value());
  });
}

}  // namespace pelmar::plugins
