// The one envelope of calls and replies, through both framings that carry it: a socket line
// (with its id) and a page's message (with its token). What each lets through, what each
// refuses, and the exact text of what the host writes back.

#include "wire/call_envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "platform/value_json.h"
#include "ui/bridge.h"
#include "wire/frame_decoder.h"

namespace pelmar::wire {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;
using platform::ChannelError;
using platform::ChannelNotImplemented;
using platform::Float;
using platform::ReplyValue;
using platform::Value;
using platform::ValueList;
using platform::ValueMap;

// What a framing made of a call: its arguments, or the code of the error that refused it.
using Outcome = std::variant<Value, std::string>;

std::string describeOutcome(const Outcome& outcome) {
  if (const auto* value = std::get_if<Value>(&outcome)) return describe(*value);
  return std::get<std::string>(outcome);
}

Outcome throughSocket(const std::string& args) {
  const DecodedFrame frame =
      decodeFrame(R"({"id":1,"channel":"c","method":"m","args":)" + args + "}");
  if (const auto* call = std::get_if<DecodedCall>(&frame)) return call->arguments;
  if (const auto* bad = std::get_if<BadFrame>(&frame)) return bad->code;
  return std::string("blank");
}

Outcome throughPage(const std::string& args) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const auto read = ui::readPageMessage(
      R"({"token":")" + token + R"(","channel":"c","method":"m","args":)" + args + "}", token);
  if (const auto* call = std::get_if<ui::PageCall>(&read)) return call->arguments;
  if (const auto* error = std::get_if<ChannelError>(&read)) return error->code;
  return std::string("handler");
}

// Every integer either transport cannot carry is refused; none becomes a float on the way.
TEST(CallEnvelope, EachFramingRefusesTheIntegersItCannotCarry) {
  const std::string unsafe = "UNSAFE_INTEGER";
  const auto i = [](std::int64_t n) { return Value(n); };
  struct Case {
    std::string args;
    Outcome socket;
    Outcome page;
  };
  const Case cases[] = {
      {"9007199254740991", i(9007199254740991), i(9007199254740991)},
      {"-9007199254740991", i(-9007199254740991), i(-9007199254740991)},
      {"9007199254740992", i(9007199254740992), unsafe},
      {"-9007199254740992", i(-9007199254740992), unsafe},
      {"9223372036854775807", i(std::numeric_limits<std::int64_t>::max()), unsafe},
      {"-9223372036854775808", i(std::numeric_limits<std::int64_t>::min()), unsafe},
      // 2^63, 2^64 - 1, 2^64 and far beyond: no signed 64-bit integer holds them.
      {"9223372036854775808", unsafe, unsafe},
      {"18446744073709551615", unsafe, unsafe},
      {"18446744073709551616", unsafe, unsafe},
      {"-9223372036854775809", unsafe, unsafe},
      {"1" + std::string(400, '0'), unsafe, unsafe},
      // Deep inside the arguments, and beside values that pass.
      {R"({"a":[1,{"b":18446744073709551616}]})", unsafe, unsafe},
      {R"([1,9007199254740993])", ValueList{i(1), i(9007199254740993)}, unsafe},
      // Floats stay floats on the socket; a page's whole number beyond the bound is refused
      // whatever its notation (its script writes 10^21 as 1e+21).
      {"2.5", Value(Float{2.5}), Value(Float{2.5})},
      {"-0.0", Value(Float{-0.0}), Value(Float{-0.0})},
      {"1e2", Value(Float{100}), Value(Float{100})},
      {"1e+21", Value(Float{1e21}), unsafe},
      {"9007199254740992.0", Value(Float{9007199254740992.0}), unsafe},
      {"4503599627370495.5", Value(Float{4503599627370495.5}), Value(Float{4503599627370495.5})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 60));
    const Outcome socket = throughSocket(c.args);
    const Outcome page = throughPage(c.args);
    EXPECT_EQ(socket, c.socket) << describeOutcome(socket);
    EXPECT_EQ(page, c.page) << describeOutcome(page);
  }
}

TEST(CallEnvelope, TheRefusalNamesTheNumberAndKeepsTheId) {
  const DecodedFrame frame =
      decodeFrame(R"({"id":"x","channel":"c","method":"m","args":{"n":18446744073709551616}})");
  const auto* bad = std::get_if<BadFrame>(&frame);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->id, "x");
  EXPECT_EQ(bad->code, "UNSAFE_INTEGER");
  EXPECT_EQ(bad->message, "the integer 18446744073709551616 is beyond the signed 64-bit range");
  // A frame that is malformed as well is told so first.
  const DecodedFrame both = decodeFrame(R"({"id":2,"method":"m","args":18446744073709551616})");
  ASSERT_TRUE(std::holds_alternative<BadFrame>(both));
  EXPECT_EQ(std::get<BadFrame>(both).code, "BAD_FRAME");
}

// The id is echoed as it came: any 64-bit integer, signed or not, and any other JSON value. An
// id that no 64-bit integer holds cannot be echoed unchanged: the call is refused with a null id.
TEST(CallEnvelope, IdsAreEchoedExactlyOrTheCallIsRefused) {
  struct Case {
    std::string id;
    std::string echoed;  // empty: refused with a null id
  };
  const Case cases[] = {
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"0", "0"},
      {R"("a\"b")", R"("a\"b")"},
      {"1.5", "1.5"},
      {R"({"k":[1,2.5,"x",null,true]})", R"({"k":[1,2.5,"x",null,true]})"},
      {"18446744073709551616", ""},
      {"-9223372036854775809", ""},
      {"[1,18446744073709551616]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const DecodedFrame frame =
        decodeFrame(R"({"id":)" + c.id + R"(,"channel":"pelmar/x","method":"m"})");
    if (c.echoed.empty()) {
      const auto* bad = std::get_if<BadFrame>(&frame);
      ASSERT_NE(bad, nullptr);
      EXPECT_EQ(bad->code, "UNSAFE_INTEGER");
      EXPECT_EQ(bad->id, nullptr);
      EXPECT_EQ(encodeBadFrameReply(*bad).substr(0, 33), R"({"error":{"code":"UNSAFE_INTEGER")");
      continue;
    }
    const auto* call = std::get_if<DecodedCall>(&frame);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(writeReply(Value(true), IntegerRange::kInt64, &call->id),
              R"({"id":)" + c.echoed + R"(,"result":true})");
  }
}

// The writer skips the JSON tree, so it is held to what the JSON library writes of the same
// value, byte for byte: the host's replies must not change by a byte.
TEST(CallEnvelope, ValuesAreWrittenAsTheJsonLibraryWritesThem) {
  const Value values[] = {
      Value(),
      Value(true),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(Float{0.1}),
      Value(Float{-0.0}),
      Value(Float{1e300}),
      Value(Float{100}),
      Value(Float{1.5e-7}),
      Value(Float{std::numeric_limits<double>::infinity()}),
      Value(Float{std::nan("")}),
      Value(""),
      Value("quote \" backslash \\ slash / nul \0 bell \a del \x7f"s),
      Value("\b\f\n\r\t\x1f"),
      Value("TUN 模式 ↓ 😀"),
      // Invalid UTF-8: a lone continuation byte, an overlong slash, a surrogate, a code point
      // beyond U+10FFFF, a cut sequence; and the largest valid ones.
      Value("a\x80z"),
      Value("\xc0\xaf"),
      Value("\xed\xa0\x80"),
      Value("\xf4\x90\x80\x80"),
      Value("\xe6\xa8"),
      Value("\xf4\x8f\xbf\xbf \xef\xbf\xbf \xdf\xbf"),
      Value(ValueList{}),
      Value(ValueMap{}),
      Value(ValueMap{{"b", 1}, {"a", ValueList{Value(), Value("x"), Value(ValueMap{{"", 2}})}}}),
      Value(ValueMap{{"\n\xff", Value(Float{2.5})}}),
  };
  for (const Value& value : values) {
    SCOPED_TRACE(describe(value));
    std::string written;
    appendJson(written, value);
    EXPECT_EQ(written, platform::dumpJson(platform::jsonFromValue(value)));
  }
}

TEST(CallEnvelope, RepliesAndCallsInTheirWireShape) {
  const json id = 7;
  struct Case {
    ReplyValue reply;
    const json* id;
    IntegerRange range;
    std::string text;
  };
  const Case cases[] = {
      {Value(ValueMap{{"a", 1}}), &id, IntegerRange::kInt64, R"({"id":7,"result":{"a":1}})"},
      {Value(ValueMap{{"a", 1}}), nullptr, IntegerRange::kSafe, R"({"result":{"a":1}})"},
      {ChannelError{"X", "m \"q\"", "d"}, &id, IntegerRange::kInt64,
       R"({"error":{"code":"X","details":"d","message":"m \"q\""},"id":7})"},
      {ChannelError{"X", "m", std::nullopt}, nullptr, IntegerRange::kSafe,
       R"({"error":{"code":"X","details":null,"message":"m"}})"},
      {ChannelNotImplemented{}, &id, IntegerRange::kInt64, R"({"id":7,"notImplemented":true})"},
      {ChannelNotImplemented{}, nullptr, IntegerRange::kSafe, R"({"notImplemented":true})"},
      // A result the page's numbers would round is an error there, and passes on the socket.
      {Value(ValueList{std::int64_t{1} << 60}), &id, IntegerRange::kInt64,
       R"({"id":7,"result":[1152921504606846976]})"},
      {Value(ValueList{std::int64_t{1} << 60}), nullptr, IntegerRange::kSafe,
       R"x({"error":{"code":"UNSAFE_INTEGER","details":null,)x"
       R"x("message":"the result holds an integer beyond ±(2^53 - 1)"}})x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(writeReply(c.reply, c.range, c.id), c.text);
  }
  EXPECT_EQ(writeCall("pelmar/tray", "trayAction", ValueMap{{"action", "quit"}}),
            R"({"args":{"action":"quit"},"channel":"pelmar/tray","method":"trayAction"})");
  EXPECT_EQ(writeCall("c", "m", Value(), &id),
            R"({"args":null,"channel":"c","id":7,"method":"m"})");
}

// What the window program reads of the host's frames: a reply needs an id and exactly one of
// the three shapes; anything else is no reply (it may be a call).
TEST(CallEnvelope, RepliesAreReadBackFromTheirFrames) {
  struct Case {
    std::string frame;
    std::optional<ReplyValue> reply;
  };
  const Case cases[] = {
      {R"({"id":1,"result":{"a":[1,2.5]}})",
       ReplyValue(Value(ValueMap{{"a", ValueList{1, Value(Float{2.5})}}}))},
      {R"({"id":1,"error":{"code":"X","message":"m","details":"d"}})",
       ReplyValue(ChannelError{"X", "m", "d"})},
      {R"({"id":1,"error":{"code":"X","message":"m","details":7}})",
       ReplyValue(ChannelError{"X", "m", std::nullopt})},
      {R"({"id":1,"notImplemented":true})", ReplyValue(ChannelNotImplemented{})},
      {R"({"id":1,"result":18446744073709551616})",
       ReplyValue(ChannelError{"UNSAFE_INTEGER",
                               "the integer 18446744073709551616 is beyond the signed 64-bit range",
                               std::nullopt})},
      {R"({"result":1})", std::nullopt},
      {R"({"id":1,"result":1,"notImplemented":true})", std::nullopt},
      {R"({"id":1,"error":{"code":"X"}})", std::nullopt},
      {R"({"id":1,"channel":"c","method":"m"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    auto read = readEnvelope(c.frame, IntegerRange::kInt64);
    ASSERT_TRUE(std::holds_alternative<Envelope>(read));
    EXPECT_EQ(replyOf(std::get<Envelope>(read)), c.reply);
  }
}

TEST(CallEnvelope, TheLastOfDuplicateMembersCounts) {
  auto read = readEnvelope(
      R"({"id":1,"channel":"a","channel":"b","method":"m","method":3,"args":1,"args":[2],"id":"z"})",
      IntegerRange::kInt64);
  ASSERT_TRUE(std::holds_alternative<Envelope>(read));
  Envelope& envelope = std::get<Envelope>(read);
  EXPECT_EQ(envelope.id, "z");
  EXPECT_EQ(envelope.channel, "b");
  EXPECT_EQ(envelope.method, std::nullopt);
  EXPECT_EQ(envelope.args, Value(ValueList{2}));
}

}  // namespace
}  // namespace pelmar::wire
