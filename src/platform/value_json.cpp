/*
 * Carries data between JSON text, the JSON library's tree and the dynamic value. Incoming text
 * passes the nesting scan, then the parser, and valueFromJson copies the resulting tree
 * recursively; outgoing values take jsonFromValue and then dumpJson. The converters check no depth
 * themselves, so they rely on the scan in parseJson for trees that come from text.
 */
#include "platform/value_json.h"

#include <cmath>
#include <limits>

namespace pelmar::platform {

// Only bracket depth is judged, not validity. With maxDepth 2, "[[1]]" reaches 2 and passes, while
// "[[[" stops the scan at its third bracket.
bool jsonNestsDeeperThan(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Value valueFromJson(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto value = json.get<std::uint64_t>();
      // 9223372036854775807 stays an integer; one more no longer fits and becomes a float, which
      // may round large values.
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(value));
      }
      return Value(Float{static_cast<double>(value)});
    }
    case nlohmann::json::value_t::number_float:
      return Value(Float{json.get<double>()});
    case nlohmann::json::value_t::string:
      return Value(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      ValueList list;
      list.reserve(json.size());
      for (const auto& item : json) list.push_back(valueFromJson(item));
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      ValueMap map;
      for (const auto& [key, item] : json.items()) map.emplace(key, valueFromJson(item));
      return Value(std::move(map));
    }
    case nlohmann::json::value_t::binary:
      // Binary data has no counterpart among the value's kinds, so it reads as null.
      return Value();
  }
  return Value();
}

nlohmann::json jsonFromValue(const Value& value) {
  struct Visitor {
    nlohmann::json operator()(std::nullptr_t) const { return nullptr; }
    nlohmann::json operator()(bool b) const { return b; }
    nlohmann::json operator()(std::int64_t i) const { return i; }
    nlohmann::json operator()(const Float& f) const {
      // JSON has no notation for NaN or the infinities.
      if (!std::isfinite(f.value)) return nullptr;
      return f.value;
    }
    nlohmann::json operator()(const std::string& s) const { return s; }
    nlohmann::json operator()(const ValueList& list) const {
      // Starting from an explicit array keeps an empty list as []; a default-constructed tree
      // would be null.
      auto out = nlohmann::json::array();
      for (const Value& item : list) out.push_back(jsonFromValue(item));
      return out;
    }
    nlohmann::json operator()(const ValueMap& map) const {
      auto out = nlohmann::json::object();
      for (const auto& [key, item] : map) out[key] = jsonFromValue(item);
      return out;
    }
  };
  return std::visit(Visitor{}, value.storage());
}

std::optional<nlohmann::json> parseJson(std::string_view text) {
  if (jsonNestsDeeperThan(text, kMaxJsonNesting)) return std::nullopt;
  // With exceptions off, a syntax error comes back as a discarded tree, which the next line turns
  // into an empty result.
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

std::string dumpJson(const nlohmann::json& json) {
  // Indent -1 keeps everything on one line, and false leaves non-ASCII characters unescaped.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pelmar::platform
