#include "ui/interface_origin.h"

#include <algorithm>
#include <cctype>

namespace pelmar::ui {

namespace {

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct Authority {
  std::string scheme;
  std::string host;  // lower case; an IPv6 address keeps its brackets
  std::string port;  // digits, or empty
};

std::optional<Authority> authorityOf(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Authority out;
  out.scheme = lowercase(url.substr(0, colon));
  if (!std::ranges::all_of(out.scheme, [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      })) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials before the host name no origin.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  std::string_view host = rest;
  std::string_view port;
  const std::size_t bracket = rest.rfind(']');
  const std::size_t portColon = rest.rfind(':');
  if (portColon != std::string_view::npos &&
      (bracket == std::string_view::npos || portColon > bracket)) {
    host = rest.substr(0, portColon);
    port = rest.substr(portColon + 1);
    if (!std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); })) {
      return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  out.host = lowercase(host);
  // A default port is no part of the origin.
  port.remove_prefix(std::min(port.find_first_not_of('0'), port.size()));
  if ((out.scheme == "http" && port == "80") || (out.scheme == "https" && port == "443")) {
    port = {};
  }
  out.port = std::string(port);
  return out;
}

}  // namespace

std::string originOf(std::string_view url) {
  auto authority = authorityOf(url);
  if (!authority) return "";
  std::string origin = authority->scheme + "://" + authority->host;
  if (!authority->port.empty()) origin += ":" + authority->port;
  return origin;
}

std::optional<std::string> developmentUrlRefusal(std::string_view url) {
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return "the URL holds spaces, controls or non-ASCII";
  }
  auto authority = authorityOf(url);
  if (!authority || authority->scheme != "http") {
    return "the development server is an http:// URL";
  }
  // The credentials part could hide the real host from a reader; none is needed here.
  const std::string_view afterScheme = url.substr(url.find("://") + 3);
  if (afterScheme.substr(0, afterScheme.find_first_of("/?#")).find('@') != std::string_view::npos) {
    return "the development server's URL holds credentials";
  }
  if (authority->host != "127.0.0.1" && authority->host != "localhost") {
    return "the development server must be on this machine: 127.0.0.1 or localhost";
  }
  return std::nullopt;
}

}  // namespace pelmar::ui
