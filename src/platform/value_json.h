#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace pelmar::platform {

// Deeper JSON is refused: decoding and re-encoding it recursively could exhaust the stack.
inline constexpr int kMaxJsonNesting = 128;

// Whether arrays and objects in `text` nest deeper than `maxDepth`. Strings are skipped, so
// brackets inside them do not count. Cheap enough to run before every parse.
bool jsonNestsDeeperThan(std::string_view text, int maxDepth);

// JSON to a dynamic value: integers that fit a signed 64-bit value stay integers; every other
// number is a float.
Value valueFromJson(const nlohmann::json& json);

// A dynamic value to JSON. Floats that are not finite become null.
nlohmann::json jsonFromValue(const Value& value);

// Parses `text` when it is valid UTF-8 JSON nested no deeper than kMaxJsonNesting.
std::optional<nlohmann::json> parseJson(std::string_view text);

// One line of JSON; invalid UTF-8 inside strings is replaced, never thrown over.
std::string dumpJson(const nlohmann::json& json);

}  // namespace pelmar::platform
