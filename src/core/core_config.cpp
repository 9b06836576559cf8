#include "core/core_config.h"

#include "platform/value_json.h"

namespace pelmar::core {

namespace {

// Real configurations hold a few kilobytes, a long rule set a few megabytes.
constexpr std::size_t kMaxConfigBytes = 16 << 20;

std::string stringField(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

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
    if (!inbound.is_object()) continue;
    CoreInbound entry{stringField(inbound, "type"), stringField(inbound, "listen"), 0};
    if (const auto port = inbound.find("listen_port");
        port != inbound.end() && port->is_number_integer()) {
      const auto value = port->get<std::int64_t>();
      if (value >= 1 && value <= 65535) entry.port = value;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace pelmar::core
