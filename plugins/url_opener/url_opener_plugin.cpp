/*
 * Vets a URL, then starts an external program with it. The channel handler and openUrl both go
 * through urlRefusal, which tests size and encoding before it looks at the scheme, as later tests
 * rely on the earlier ones. canOpen stops at the verdict and the opener's presence; open goes on
 * to the launch and reports a refusal and a failed start under different codes.
 */
#include "url_opener/url_opener_plugin.h"

#include <algorithm>
#include <cctype>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace pelmar::plugins {

namespace {

using platform::ChannelCall;
using platform::ChannelError;
using platform::ChannelReply;
using platform::Value;

// Far beyond any link a user clicks, and well below what one program argument may hold.
constexpr std::size_t kMaxUrlBytes = 64 * 1024;

std::string lowercase(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which bytes from 0x80 up would be where char is signed.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// ASCII controls, space and DEL, and the C1 controls (U+0080 to U+009F, 0xC2 0x80-0x9F).
bool hasControlOrSpace(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7f) return true;
    // urlRefusal has already checked the UTF-8, so 0xc2 is a lead byte and the next byte is at
    // least 0x80; only the upper bound needs testing. U+0085 (0xc2 0x85) is refused, U+00A0 (0xc2
    // 0xa0) passes.
    if (c == 0xc2 && i + 1 < url.size() && static_cast<unsigned char>(url[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

const std::string* urlArgument(const Value& arguments) {
  return arguments.stringAt("url");
}

ChannelError badArguments(const std::string& method) {
  return ChannelError{"BAD_ARGS", method + " needs {\"url\": string}", std::nullopt};
}

}  // namespace

std::optional<std::string> urlRefusal(std::string_view url) {
  if (url.empty()) return "the URL is empty";
  if (url.size() > kMaxUrlBytes) return "the URL is longer than 65536 bytes";
  if (!platform::isValidUtf8(url)) return "the URL is not valid UTF-8";
  if (hasControlOrSpace(url)) return "the URL contains spaces or control characters";
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "the URL has no scheme";
  const std::string scheme = lowercase(url.substr(0, colon));
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    // The scheme is everything before the first colon and may be nearly as long as the URL, so the
    // message shows at most 32 bytes of it.
    const std::string shown = scheme.size() > 32 ? scheme.substr(0, 32) + "..." : scheme;
    return "only http, https and mailto URLs are opened, not \"" + shown + ":\"";
  }
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto") {
    if (rest.empty()) return "the mailto URL names no address";
    return std::nullopt;
  }
  // A web link needs a host: "//" and something before the path, query or fragment.
  if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/' || rest[2] == '?' ||
      rest[2] == '#') {
    return "the " + scheme + " URL names no host";
  }
  return std::nullopt;
}

std::expected<void, std::string> openUrl(platform::ProcessLauncher& processes,
                                         const std::string& openerPath, const std::string& url) {
  // Checked here as well as in the handler, so a direct caller cannot launch the opener with a
  // refused URL.
  if (auto refusal = urlRefusal(url)) return std::unexpected(*refusal);
  platform::LaunchRequest request;
  request.executablePath = openerPath;
  request.arguments = {url};
  request.standardInput = platform::InputMode::Empty;
  request.standardOutput = platform::OutputMode::Discard;
  request.standardError = platform::OutputMode::Discard;
  auto launched = processes.launch(request);
  if (!launched) return std::unexpected("cannot start the URL opener: " + launched.error().message);
  // Not waited for: an opener may stay in the foreground for as long as the browser runs. The
  // dropped process is reaped in the background when it exits.
  return {};
}

void UrlOpenerPlugin::registerWithRegistrar(std::shared_ptr<platform::PluginRegistrar> registrar,
                                            std::string openerPath) {
  // Taken before the lambda's capture moves registrar, which leaves the parameter empty.
  platform::EngineMessenger& messenger = registrar->messenger();
  messenger.setMethodCallHandler(
      kUrlOpenerChannelName, [registrar = std::move(registrar), openerPath = std::move(openerPath)](
                                 const ChannelCall& call, ChannelReply reply) {
        if (call.method != "canOpen" && call.method != "open") {
          return reply(platform::ChannelNotImplemented{});
        }
        const std::string* url = urlArgument(call.arguments);
        if (url == nullptr) return reply(badArguments(call.method));
        const std::optional<std::string> refusal = urlRefusal(*url);
        if (call.method == "canOpen") {
          // A refused URL is a plain false here, not an error, and the file lookup is then
          // skipped.
          return reply(Value(!refusal && registrar->fileManager().fileExistsAtPath(openerPath)));
        }
        if (refusal) return reply(ChannelError{"UNSUPPORTED_URL", *refusal, std::nullopt});

        if (auto opened = openUrl(registrar->processes(), openerPath, *url); !opened) {
          return reply(ChannelError{"UNAVAILABLE", opened.error(), std::nullopt});
        }
        reply(Value(true));
      });
}

}  // namespace pelmar::plugins
