/*
 * Reads one frame's text into an envelope and writes replies and calls back as JSON text. The JSON
 * library's parser drives a reader that remembers which top-level member it is in and builds the
 * id as JSON, every other value as the host's own type. readEnvelope comes first; callOf or
 * replyOf then move what they need out of its result. A number the range cannot carry usually does
 * not stop the reading: it is noted in the envelope, and those two turn the note into
 * UNSAFE_INTEGER. Writing appends straight to a string, and appendJson calls itself for nested
 * values.
 */
#include "wire/call_envelope.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/value_json.h"

namespace pelmar::wire {

namespace {

using Json = nlohmann::json;
using platform::ChannelError;
using platform::Float;
using platform::Value;
using platform::ValueList;
using platform::ValueMap;

// Builds one tree bottom up from a reader's events, without recursion: a container is put in
// its parent only once it is complete, so nothing under construction is ever moved.
template <class Node, class List, class Map>
class TreeBuilder {
 public:
  void open(bool isMap) { open_.push_back(Open{isMap, {}, {}, {}}); }
  // Each open container holds its own pending name, so in {"a":{"b":1}} the inner "b" does not
  // overwrite the "a" that still waits for the inner map. A map must be open.
  void key(std::string name) { open_.back().key = std::move(name); }

  // Whether that completed the tree.
  bool add(Node node) {
    // With nothing open the node is a whole tree by itself, as the 5 in "args":5 is.
    if (open_.empty()) {
      root_ = std::move(node);
      return true;
    }
    Open& top = open_.back();
    if (top.isMap) {
      // The last of duplicate keys wins: {"a":1,"a":2} leaves 2.
      top.map.insert_or_assign(std::move(top.key), std::move(node));
    } else {
      top.list.push_back(std::move(node));
    }
    return false;
  }
  bool close() {
    // Taken off the stack before it is added, so that add() finds the parent on top, or an empty
    // stack when this container was the outermost and becomes the root.
    Open top = std::move(open_.back());
    open_.pop_back();
    return top.isMap ? add(Node(std::move(top.map))) : add(Node(std::move(top.list)));
  }

  // Leaves the root moved from; the next completed tree assigns it again, so one builder serves
  // member after member.
  Node take() { return std::move(root_); }

 private:
  struct Open {
    bool isMap;
    List list;
    Map map;
    std::string key;
  };
  std::vector<Open> open_;
  Node root_;
};

// Whether a JSON number's text is an integer's: no fraction, no exponent.
bool isIntegerToken(std::string_view text) {
  // "12" passes; "1.0" and "1e3" do not, though their values are whole.
  return !text.empty() && text.find_first_of(".eE") == std::string_view::npos;
}

std::string unsafeIntegerMessage(std::string_view number, IntegerRange range) {
  // Caps what a number with thousands of digits adds to the reply. A number's text is ASCII, so
  // the cut cannot split a character.
  constexpr std::size_t kShown = 40;
  std::string shown(number.substr(0, kShown));
  if (number.size() > kShown) shown += "…";
  return "the integer " + shown +
         (range == IntegerRange::kSafe ? " is beyond ±(2^53 - 1) and would be rounded"
                                       : " is beyond the signed 64-bit range");
}

// The JSON reader's events for one frame, turned into its envelope as they come: the id as
// JSON (which is echoed as it came), every other member as the host's values.
class EnvelopeReader {
 public:
  explicit EnvelopeReader(IntegerRange range) : range_(range) {}

  // These events answer true even for a value that is refused, because false would stop the parser
  // and lose the rest of the frame; the refusal waits in the envelope.
  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(std::int64_t value) {
    // The id is only echoed, so the script bound below does not apply to it.
    if (target_ == Target::kId) return id(Json(value));
    // 9007199254740991 passes here and 9007199254740992 does not.
    if (range_ == IntegerRange::kSafe && (value > kMaxSafeInteger || value < -kMaxSafeInteger)) {
      return unsafe(std::to_string(value));
    }
    return member(Value(value));
  }
  // The parser reports integers without a minus sign here, so a plain 5 comes this way first. An
  // id keeps the full unsigned range; any other value must fit the signed type before the cast, so
  // 9223372036854775808 is the first one refused.
  bool number_unsigned(std::uint64_t value) {
    if (target_ == Target::kId) return id(Json(value));
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return unsafe(std::to_string(value));
    }
    return number_integer(static_cast<std::int64_t>(value));
  }
  // The JSON reader hands on an integer that fits no 64-bit type as a float: its text tells.
  bool number_float(double value, const std::string& text) {
    // Tested before the id, so an id is refused too: 18446744073709551616 arrives as a rounded
    // double and could not be echoed unchanged.
    if (isIntegerToken(text)) return unsafe(text);
    if (target_ == Target::kId) return id(Json(value));
    // For a page, 1e21 is refused here, while 1.5 and 1e3 go on as floats.
    if (range_ == IntegerRange::kSafe && std::isfinite(value) && std::trunc(value) == value &&
        std::fabs(value) > static_cast<double>(kMaxSafeInteger)) {
      return unsafe(text);
    }
    return member(Value(Float{value}));
  }
  // The target stays the same throughout a member's value, so the depth is what tells
  // "channel":"x" from "channel":["x"]: the second string is at depth 2 and goes to the tree
  // instead.
  bool string(std::string& value) {
    // The lexer clears its buffer before the next token, so the text may be taken.
    if (depth_ == 1 && target_ == Target::kChannel) {
      envelope_.channel = std::move(value);
      return true;
    }
    if (depth_ == 1 && target_ == Target::kMethod) {
      envelope_.method = std::move(value);
      return true;
    }
    return scalar(std::move(value));
  }
  // JSON text has no binary values; the library's event interface demands the method all the same.
  bool binary(Json::binary_t&) { return true; }

  bool start_object(std::size_t) {
    // Only the outermost value decides. For a frame such as [{"id":1}] this stays false, and the
    // other events then collect nothing.
    if (depth_ == 0) isObject_ = true;
    return start(true);
  }
  bool key(std::string& name) {
    if (!isObject_) return true;
    // Below the top level a name belongs to the container being built, whichever tree that is in.
    if (depth_ > 1) {
      if (target_ == Target::kId) {
        id_.key(std::move(name));
      } else {
        members_.key(std::move(name));
      }
      return true;
    }
    // The choice holds until the next top-level name, so the events for the value need no name of
    // their own.
    target_ = name == "id"        ? Target::kId
              : name == "args"    ? Target::kArgs
              : name == "channel" ? Target::kChannel
              : name == "method"  ? Target::kMethod
                                  : Target::kOther;
    // A repeated member replaces the earlier one even when its value is no string:
    // {"channel":"a","channel":1} ends up without a channel.
    if (target_ == Target::kChannel) envelope_.channel.reset();
    if (target_ == Target::kMethod) envelope_.method.reset();
    if (target_ == Target::kOther) otherKey_ = std::move(name);
    return true;
  }
  bool end_object() { return end(); }
  bool start_array(std::size_t) { return start(false); }
  bool end_array() { return end(); }
  // The JSON reader refuses a number beyond a double's range; when that number is an integer,
  // it is refused as one, though the rest of the frame (its id too) goes unread.
  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& e) {
    constexpr int kNumberOverflow = 406;
    // A 1 followed by 400 zeros is reported as an integer out of range; 1e400 stays an ordinary
    // parse error.
    if (e.id == kNumberOverflow && isIntegerToken(token)) {
      overflowingInteger_ = unsafeIntegerMessage(token, range_);
    }
    return false;
  }

  bool isObject() const { return isObject_; }
  const std::optional<std::string>& overflowingInteger() const { return overflowingInteger_; }

  Envelope take() {
    // One number that cannot be carried, even deep inside an id such as [1, 18446744073709551616],
    // drops the whole id, since a partly changed one would match no call of the sender.
    if (unsafeId_) envelope_.id = nullptr;
    return std::move(envelope_);
  }

 private:
  enum class Target { kId, kArgs, kChannel, kMethod, kOther };

  template <class T>
  bool scalar(T&& value) {
    if (target_ == Target::kId) return id(Json(std::forward<T>(value)));
    return member(Value(std::forward<T>(value)));
  }

  bool id(Json value) {
    // add() is true only when the value completes the member, not while it lands in an open
    // container. A frame that is a bare scalar has depth 0 and is dropped here; readEnvelope
    // refuses it afterwards.
    if (isObject_ && depth_ >= 1 && id_.add(std::move(value))) finishMember();
    return true;
  }
  bool member(Value value) {
    if (isObject_ && depth_ >= 1 && members_.add(std::move(value))) finishMember();
    return true;
  }

  // A number the range cannot carry: noted, and left out of the frame as null.
  bool unsafe(std::string_view number) {
    // The first such number gives the message; later ones do not replace it.
    if (!envelope_.unsafeInteger && isObject_) {
      envelope_.unsafeInteger = unsafeIntegerMessage(number, range_);
    }
    if (target_ == Target::kId) {
      unsafeId_ = true;
      return id(Json(nullptr));
    }
    // The null keeps the tree's shape, so that reading goes on and an id that follows can still be
    // used in the refusal.
    return member(Value());
  }

  // The frame's own object opens nothing: its members are taken one by one.
  bool start(bool isMap) {
    // The depth counts containers even when none is opened in a tree, so that end() stays in step.
    // In {"args":[1]} the brace takes it from 0 to 1 and opens nothing; the bracket takes it to 2
    // and opens a list.
    if (depth_++ == 0 || !isObject_) return true;
    if (target_ == Target::kId) {
      id_.open(isMap);
    } else {
      members_.open(isMap);
    }
    return true;
  }

  bool end() {
    --depth_;
    // Depth 0 is the frame's own closing brace, for which no tree has an open container.
    if (!isObject_ || depth_ == 0) return true;
    const bool complete = target_ == Target::kId ? id_.close() : members_.close();
    if (complete) finishMember();
    return true;
  }

  // Runs once a top-level member's value is complete. Assigning over what is there makes the last
  // duplicate count.
  void finishMember() {
    switch (target_) {
      case Target::kId:
        // Tells "id":null from a frame with no id, which the JSON value alone cannot.
        envelope_.hasId = true;
        envelope_.id = id_.take();
        break;
      case Target::kArgs:
        envelope_.args = members_.take();
        break;
      case Target::kChannel:
      case Target::kMethod:
        // Not a string (a string was taken at once): the member is as good as missing.
        (void)members_.take();
        break;
      case Target::kOther:
        envelope_.others.insert_or_assign(std::move(otherKey_), members_.take());
        break;
    }
  }

  IntegerRange range_;
  // Containers open now, the frame's own object included: 1 between its members, 2 or more inside
  // a member's value.
  int depth_ = 0;
  bool isObject_ = false;
  bool unsafeId_ = false;
  Target target_ = Target::kOther;
  std::string otherKey_;
  // Separate from the other tree because the id stays JSON while the rest becomes the host's
  // values; a member uses one or the other.
  TreeBuilder<Json, Json::array_t, Json::object_t> id_;
  TreeBuilder<Value, ValueList, ValueMap> members_;
  Envelope envelope_;
  std::optional<std::string> overflowingInteger_;
};

// The length of the UTF-8 sequence that starts `text`, 0 when it is not a valid one (overlong
// forms, surrogates and code points beyond U+10FFFF are not).
std::size_t utf8SequenceLength(std::string_view text) {
  // The text must not be empty. An ASCII lead also gives 0, so isValidUtf8 steps over those bytes
  // itself. E2 82 AC gives 3; C0 80 gives 0, as C0 and C1 could only start overlong forms.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](std::size_t i) {
    return i < text.size() && (byte(i) & 0xC0) == 0x80;
  };
  const unsigned char lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would be a
    // surrogate.
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;
    if (lead == 0xED && byte(1) > 0x9F) return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    if (lead == 0xF0 && byte(1) < 0x90) return 0;
    if (lead == 0xF4 && byte(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text.substr(at));
    if (length == 0) return false;
    at += length;
  }
  return true;
}

void appendString(std::string& out, std::string_view text) {
  // Invalid UTF-8 is rare (the reader refuses it; only text made by the host can hold it):
  // the JSON library replaces it.
  if (!isValidUtf8(text)) {
    out += platform::dumpJson(Json(std::string(text)));
    return;
  }
  out += '"';
  // Start of the run not yet copied. For a"b the quote at 1 copies "a", writes the escape and sets
  // this to 2; the final append copies "b".
  std::size_t plain = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, at - plain);
    plain = at + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        constexpr char kDigits[] = "0123456789abcdef";
        out += "\\u00";
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
      }
    }
  }
  out.append(text, plain);
  out += '"';
}

template <class Integer>
void appendInteger(std::string& out, Integer value) {
  // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
  // out of room and its error code need not be looked at.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void appendId(std::string& out, const Json& id) {
  // Must come before the signed test, which the library also answers with true for unsigned
  // numbers: 18446744073709551615 read as signed would be written as -1.
  if (id.is_number_unsigned()) {
    appendInteger(out, id.get<std::uint64_t>());
  } else if (id.is_number_integer()) {
    appendInteger(out, id.get<std::int64_t>());
  } else if (const auto* text = id.get_ptr<const Json::string_t*>()) {
    appendString(out, *text);
  } else {
    out += platform::dumpJson(id);
  }
}

}  // namespace

std::variant<Envelope, BadFrame> readEnvelope(std::string_view text, IntegerRange range) {
  // Checked on the raw text, before any tree exists. It also bounds the recursion of
  // holdsUnsafeInteger and appendJson over values read here.
  if (platform::jsonNestsDeeperThan(text, platform::kMaxJsonNesting)) {
    return BadFrame{nullptr, "frame nests deeper than 128 levels"};
  }
  EnvelopeReader reader(range);
  // The library also fails on text left after the first value, so "{} {}" is refused.
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) {
    if (const auto& integer = reader.overflowingInteger()) {
      return BadFrame{nullptr, *integer, "UNSAFE_INTEGER"};
    }
    return BadFrame{nullptr, "frame is not valid JSON"};
  }
  if (!reader.isObject()) return BadFrame{nullptr, "frame is not a JSON object"};
  return reader.take();
}

std::variant<DecodedCall, BadFrame> callOf(Envelope&& envelope) {
  // Missing names are reported before an unsafe number, so a frame with both faults gets
  // BAD_FRAME. Each refusal carries the id, so the sender can match it to its call.
  if (!envelope.channel) {
    return BadFrame{std::move(envelope.id), "frame lacks a string \"channel\""};
  }
  if (!envelope.method) return BadFrame{std::move(envelope.id), "frame lacks a string \"method\""};
  // The arguments hold null where the number stood, so the call must not go ahead with them.
  if (envelope.unsafeInteger) {
    return BadFrame{std::move(envelope.id), std::move(*envelope.unsafeInteger), "UNSAFE_INTEGER"};
  }
  return DecodedCall{std::move(envelope.id), std::move(*envelope.channel),
                     std::move(*envelope.method), std::move(envelope.args)};
}

std::optional<platform::ReplyValue> replyOf(Envelope& envelope) {
  ValueMap& members = envelope.others;
  if (!envelope.hasId) return std::nullopt;
  // A frame with both result and error counts 2, a call counts 0; neither is a reply.
  const int kinds = static_cast<int>(members.contains("result")) +
                    static_cast<int>(members.contains("error")) +
                    static_cast<int>(members.contains("notImplemented"));
  if (kinds != 1) return std::nullopt;
  // Extracting takes the node out of the map, so a large result is moved rather than copied.
  if (auto result = members.extract("result")) {
    if (envelope.unsafeInteger) {
      return platform::ReplyValue(
          ChannelError{"UNSAFE_INTEGER", std::move(*envelope.unsafeInteger), std::nullopt});
    }
    return platform::ReplyValue(std::move(result.mapped()));
  }
  if (members.contains("notImplemented")) {
    return platform::ReplyValue(platform::ChannelNotImplemented{});
  }
  // The count was 1 and the other two kinds are ruled out, so the member exists and the lookup
  // inserts nothing.
  const Value& error = members["error"];
  const std::string* code = error.stringAt("code");
  const std::string* message = error.stringAt("message");
  if (code == nullptr || message == nullptr) return std::nullopt;
  const std::string* details = error.stringAt("details");
  return platform::ReplyValue(
      ChannelError{*code, *message, details != nullptr ? std::optional(*details) : std::nullopt});
}

bool holdsUnsafeInteger(const Value& value, IntegerRange range) {
  // The host's integers are signed 64-bit themselves, so there is nothing to search for.
  if (range == IntegerRange::kInt64) return false;
  if (auto integer = value.asInt()) {
    return *integer > kMaxSafeInteger || *integer < -kMaxSafeInteger;
  }
  if (const auto* list = value.asList()) {
    for (const Value& item : *list) {
      if (holdsUnsafeInteger(item, range)) return true;
    }
  }
  if (const auto* map = value.asMap()) {
    for (const auto& [key, item] : *map) {
      if (holdsUnsafeInteger(item, range)) return true;
    }
  }
  return false;
}

// Members in the order in which the JSON library sorts them, so that the text is what the host
// has always written.
std::string writeReply(const platform::ReplyValue& reply, IntegerRange range, const Json* id) {
  std::string out;
  out.reserve(64);
  out += '{';
  if (const auto* value = std::get_if<Value>(&reply)) {
    if (holdsUnsafeInteger(*value, range)) {
      // Starts afresh with an error, dropping the text begun above. An error has no value to
      // check, so this goes one level deep at most.
      return writeReply(
          ChannelError{"UNSAFE_INTEGER", "the result holds an integer beyond ±(2^53 - 1)",
                       std::nullopt},
          range, id);
    }
    if (id != nullptr) {
      out += "\"id\":";
      appendId(out, *id);
      out += ',';
    }
    out += "\"result\":";
    appendJson(out, *value);
  } else if (const auto* error = std::get_if<ChannelError>(&reply)) {
    // "error" sorts before "id", so here the id follows, while it precedes "result" and
    // "notImplemented".
    out += "\"error\":{\"code\":";
    appendString(out, error->code);
    out += ",\"details\":";
    if (error->details) {
      appendString(out, *error->details);
    } else {
      out += "null";
    }
    out += ",\"message\":";
    appendString(out, error->message);
    out += '}';
    if (id != nullptr) {
      out += ",\"id\":";
      appendId(out, *id);
    }
  } else {
    if (id != nullptr) {
      out += "\"id\":";
      appendId(out, *id);
      out += ',';
    }
    out += "\"notImplemented\":true";
  }
  out += '}';
  return out;
}

std::string writeCall(std::string_view channel, std::string_view method, const Value& arguments,
                      const Json* id) {
  // Takes no range and checks no integers, unlike writeReply: a caller whose peer holds only safe
  // integers has to test the arguments first. The members are in sorted order here too.
  std::string out = "{\"args\":";
  appendJson(out, arguments);
  out += ",\"channel\":";
  appendString(out, channel);
  if (id != nullptr) {
    out += ",\"id\":";
    appendId(out, *id);
  }
  out += ",\"method\":";
  appendString(out, method);
  out += '}';
  return out;
}

void appendJson(std::string& out, const Value& value) {
  // One overload for each kind of value; lists and maps go back through appendJson for their
  // items, so the recursion is as deep as the value.
  struct Writer {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { appendInteger(out, i); }
    void operator()(const Float& f) const {
      // The shortest text that reads back as the same double, as the JSON library writes it.
      out += std::isfinite(f.value) ? platform::dumpJson(Json(f.value)) : "null";
    }
    void operator()(const std::string& s) const { appendString(out, s); }
    void operator()(const ValueList& list) const {
      out += '[';
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        appendJson(out, list[i]);
      }
      out += ']';
    }
    void operator()(const ValueMap& map) const {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : map) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        appendJson(out, item);
      }
      out += '}';
    }
  };
  std::visit(Writer{out}, value.storage());
}

}  // namespace pelmar::wire
