/*
 * Reads a variant value by exact kind and renders it as text. Typed readers ask the variant for
 * one alternative, and a mismatch gives an empty result. Lookups by key go through asMap first, so
 * a value of another kind behaves like a dictionary without that key. describe owns a single
 * output string, which describeInto and its visitor extend while they recurse through lists and
 * dictionaries.
 */
#include "platform/value.h"

#include <cstdio>

namespace pelmar::platform {

std::optional<bool> Value::asBool() const {
  if (const bool* b = std::get_if<bool>(&storage_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::asInt() const {
  if (const std::int64_t* i = std::get_if<std::int64_t>(&storage_)) return *i;
  return std::nullopt;
}

std::optional<double> Value::asFloat() const {
  // An integer 5 gives nothing here, not 5.0, because it sits in another alternative.
  if (const Float* f = std::get_if<Float>(&storage_)) return f->value;
  return std::nullopt;
}

const Value* Value::find(const std::string& key) const {
  const ValueMap* map = asMap();
  if (map == nullptr) return nullptr;
  auto it = map->find(key);
  // The pointer leads into this value's own map, so it must not outlive that entry.
  return it == map->end() ? nullptr : &it->second;
}

const std::string* Value::stringAt(const std::string& key) const {
  const Value* entry = find(key);
  return entry == nullptr ? nullptr : entry->asString();
}

namespace {

void appendQuoted(std::string& out, const std::string& text) {
  out += '"';
  // As unsigned char, UTF-8 bytes from 0x80 up stay above 0x20; a signed char would make them
  // negative and escape them as control characters.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void describeInto(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { out += std::to_string(i); }
    void operator()(const Float& f) const {
      char buffer[32];
      // Seventeen significant digits identify a double exactly: 0.1 prints as 0.10000000000000001,
      // while 1.0 prints as 1.
      std::snprintf(buffer, sizeof buffer, "%.17g", f.value);
      out += buffer;
    }
    void operator()(const std::string& s) const { appendQuoted(out, s); }
    void operator()(const ValueList& list) const {
      out += '[';
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        describeInto(out, list[i]);
      }
      out += ']';
    }
    void operator()(const ValueMap& map) const {
      out += '{';
      bool first = true;
      for (const auto& [key, entry] : map) {
        if (!first) out += ',';
        first = false;
        appendQuoted(out, key);
        out += ':';
        describeInto(out, entry);
      }
      out += '}';
    }
  };
  std::visit(Visitor{out}, value.storage());
}

}  // namespace

std::string describe(const Value& value) {
  std::string out;
  describeInto(out, value);
  return out;
}

}  // namespace pelmar::platform
