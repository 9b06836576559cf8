#include "ui/interface_origin.h"

#include <glib.h>

#include <cstring>

namespace pelmar::ui {

namespace {

struct Authority {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address keeps its brackets
  std::string port;    // digits, or empty for the scheme's default
};

// What GLib's URI parser makes of the URL's scheme, host and port; nothing for a URL without a
// host or one it refuses.
std::optional<Authority> authorityOf(std::string_view url) {
  const std::string text(url);
  g_autoptr(GUri) uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return std::nullopt;
  const char* host = g_uri_get_host(uri);
  if (host == nullptr || *host == '\0') return std::nullopt;
  Authority out;
  out.scheme = g_uri_get_scheme(uri);
  g_autofree char* lower = g_ascii_strdown(host, -1);
  out.host = std::strchr(lower, ':') != nullptr ? "[" + std::string(lower) + "]" : lower;
  // An origin leaves out the scheme's default port.
  const int port = g_uri_get_port(uri);
  const int defaultPort = out.scheme == "http" ? 80 : out.scheme == "https" ? 443 : -1;
  if (port >= 0 && port != defaultPort) out.port = std::to_string(port);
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
