#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pelmar::platform {

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;

// A float that arrived from the interface. It is kept as its own kind so that it never passes
// for an integer: every reader that expects an integer treats it as "another type".
struct Float {
  double value = 0;
  bool operator==(const Float&) const = default;
};

// The dynamic value that crosses the channels: null, boolean, signed 64-bit integer, float,
// string, list, or dictionary with string keys. The typed readers return nothing (or nullptr)
// when the value holds another kind; they never convert between kinds.
class Value {
 public:
  using Storage =
      std::variant<std::nullptr_t, bool, std::int64_t, Float, std::string, ValueList, ValueMap>;

  Value() : storage_(nullptr) {}
  Value(std::nullptr_t) : storage_(nullptr) {}
  Value(bool b) : storage_(b) {}
  Value(int i) : storage_(std::int64_t{i}) {}
  Value(std::int64_t i) : storage_(i) {}
  Value(Float f) : storage_(f) {}
  Value(const char* s) : storage_(std::string(s)) {}
  Value(std::string s) : storage_(std::move(s)) {}
  Value(ValueList l) : storage_(std::move(l)) {}
  Value(ValueMap m) : storage_(std::move(m)) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(storage_); }

  std::optional<bool> asBool() const;
  std::optional<std::int64_t> asInt() const;
  std::optional<double> asFloat() const;
  const std::string* asString() const { return std::get_if<std::string>(&storage_); }
  const ValueList* asList() const { return std::get_if<ValueList>(&storage_); }
  const ValueMap* asMap() const { return std::get_if<ValueMap>(&storage_); }

  // The entry under `key` when this is a dictionary that has it; nullptr otherwise.
  const Value* find(const std::string& key) const;
  // The string under `key` when this is a dictionary whose entry is a string; nullptr otherwise.
  const std::string* stringAt(const std::string& key) const;

  const Storage& storage() const { return storage_; }

  bool operator==(const Value&) const = default;

 private:
  Storage storage_;
};

// A short, stable text form for tests and diagnostics (JSON-like; not a wire format).
std::string describe(const Value& value);

}  // namespace pelmar::platform
