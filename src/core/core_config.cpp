/*
 * Extracts two things from a proxy core's JSON configuration: the inbounds it takes connections
 * on, and the URL and secret of its HTTP controller. Both file readers load the text through the
 * FileManager under one size bound, parse it and walk down key by key, giving an empty result as
 * soon as a level is absent or of the wrong type. The controller's address must also pass
 * loopbackControllerUrl, so a CoreController is built only for a loopback or wildcard host. No
 * state is kept between calls, so their order does not matter.
 */
#include "core/core_config.h"

#include <charconv>

#include "platform/value_json.h"

namespace pelmar::core {

namespace {

// Real configurations hold a few kilobytes, a long rule set a few megabytes.
constexpr std::size_t kMaxConfigBytes = 16 << 20;

std::string stringField(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A decimal port, 1 to 65535, digits only.
bool isPort(std::string_view text) {
  // Five digits are enough for 65535. Leading zeros count towards the length: "00080" passes as
  // port 80 and stays in that spelling in the URL.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parse stops at the first character that is no digit without reporting an error, so "80a"
  // is refused only because `end` falls short of the text's end.
  return error == std::errc() && end == text.data() + text.size() && value >= 1 && value <= 65535;
}

// A dotted IPv4 address of four decimal parts whose first part is 127.
bool isLoopbackIpv4(std::string_view text) {
  int parts = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    // For the last part `dot` is npos and substr takes all that is left. After a trailing dot that
    // is an empty part, so "127.0.0.1." is refused.
    const std::string_view part = text.substr(0, dot);
    unsigned value = 0;
    if (part.empty() || part.size() > 3) return false;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size() || value > 255) return false;
    if (parts == 0 && value != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Short forms such as "127.1" have valid parts but only two of them, and fail here.
  return parts == 4;
}

bool hasControlCharacter(std::string_view text) {
  for (const char c : text) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed, and all
    // non-ASCII text would count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> loopbackControllerUrl(std::string_view address) {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
  if (address.starts_with('[')) {
    const std::size_t close = address.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:9090" `close` is 4: the host is the three characters from 1, "::1", and the port
    // starts at 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    bracketed = true;
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // An IPv6 address without brackets cannot be told from its port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (!isPort(port)) return std::nullopt;
  std::string reached;
  if (bracketed) {
    if (host != "::" && host != "::1") return std::nullopt;
    reached = "[::1]";
  } else if (host.empty() || host == "0.0.0.0") {
    reached = "127.0.0.1";
  } else if (host == "localhost" || isLoopbackIpv4(host)) {
    reached = std::string(host);
  } else {
    return std::nullopt;
  }
  return "http://" + reached + ":" + std::string(port);
}

std::optional<CoreController> coreControllerOf(std::string_view configText) {
  const auto config = platform::parseJson(configText);
  if (!config || !config->is_object()) return std::nullopt;
  const auto experimental = config->find("experimental");
  if (experimental == config->end() || !experimental->is_object()) return std::nullopt;
  const auto api = experimental->find("clash_api");
  if (api == experimental->end() || !api->is_object()) return std::nullopt;
  const auto address = api->find("external_controller");
  if (address == api->end() || !address->is_string()) return std::nullopt;
  auto url = loopbackControllerUrl(address->get<std::string>());
  if (!url) return std::nullopt;
  std::string secret;
  // An absent or null secret leaves the empty string. A secret of another type gives up the whole
  // controller instead of returning it as one that wants no secret.
  if (const auto given = api->find("secret"); given != api->end() && !given->is_null()) {
    if (!given->is_string()) return std::nullopt;
    secret = given->get<std::string>();
    if (hasControlCharacter(secret)) return std::nullopt;
  }
  return CoreController{std::move(*url), std::move(secret)};
}

std::optional<CoreController> readCoreController(platform::FileManager& files,
                                                 const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto contents = files.contentsOfRegularFile(path, kMaxConfigBytes);
  if (!contents) return std::nullopt;
  return coreControllerOf(*contents);
}

std::vector<CoreInbound> readCoreInbounds(platform::FileManager& files, const std::string& path) {
  std::vector<CoreInbound> out;
  if (path.empty()) return out;
  auto contents = files.contentsOfRegularFile(path, kMaxConfigBytes);
  if (!contents) return out;
  const auto config = platform::parseJson(*contents);
  if (!config || !config->is_object()) return out;
  const auto inbounds = config->find("inbounds");
  if (inbounds == config->end() || !inbounds->is_array()) return out;
  for (const nlohmann::json& inbound : *inbounds) {
    // Elements that are no objects are skipped, so an index in the result need not match the index
    // in the JSON array.
    if (!inbound.is_object()) continue;
    CoreInbound entry{stringField(inbound, "type"), stringField(inbound, "listen"), 0};
    if (const auto port = inbound.find("listen_port");
        port != inbound.end() && port->is_number_integer()) {
      // An unsigned number above the signed 64-bit range turns negative here and fails the range
      // check. A port that is out of range, a string or a fraction leaves 0, and the inbound is
      // still listed.
      const auto value = port->get<std::int64_t>();
      if (value >= 1 && value <= 65535) entry.port = value;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace pelmar::core
