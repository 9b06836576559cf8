/*
 * Pins down the inbound half of the wire protocol in two stages: FrameSplitter cuts the byte
 * stream into lines under a size limit, and decodeFrame turns one line into a call, a blank line
 * or a bad frame. The splitter tests feed it reads and call next() until it stops giving lines,
 * since one append may complete several. The decoder tests are tables that pair a line with the
 * exact alternative expected. The last test covers the way back, comparing the encoded reply byte
 * for byte.
 */
#include "wire/frame_decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelmar::wire {
namespace {

using json = nlohmann::json;
using platform::Float;
using platform::Value;
using platform::ValueList;
using platform::ValueMap;

TEST(FrameSplitter, CutsLinesAcrossReadsAndStopsAtTheLimit) {
  constexpr std::size_t kLimit = 8;
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    bool tooLong;
    // Bytes still unconsumed when the reading stops, including whatever follows an overlong line.
    std::size_t pending;
  };
  // The limit counts a line without its newline, so 8 bytes pass and a ninth fails, even before
  // any newline has come: "1234" and "56789" leave 9 pending. In the case before that, "ok\n" is
  // consumed and the other 10 + 6 = 16 bytes stay.
  const Case cases[] = {
      {{"a\nb\n"}, {"a", "b"}, false, 0},
      {{"ab", "c\nd"}, {"abc"}, false, 1},
      {{"\n\n", "x\r\n"}, {"", "", "x\r"}, false, 0},
      {{"12345678\n"}, {"12345678"}, false, 0},
      {{"1234", "5678"}, {}, false, 8},
      {{"ok\n123456789\nnever\n"}, {"ok"}, true, 16},
      {{"ok\n1234", "56789"}, {"ok"}, true, 9},
  };
  for (const Case& c : cases) {
    // Finds GoogleTest's namespace only while pelmar::testing is not declared here; including a
    // header that declares it would hide this one.
    SCOPED_TRACE(testing::PrintToString(c.reads));
    FrameSplitter splitter(kLimit);
    std::vector<std::string> lines;
    bool tooLong = false;
    for (const std::string& bytes : c.reads) {
      splitter.append(bytes);
      for (;;) {
        const auto next = splitter.next();
        if (next.kind == FrameSplitter::Next::kLine) {
          lines.emplace_back(next.line);
          continue;
        }
        tooLong = next.kind == FrameSplitter::Next::kTooLong;
        break;
      }
      // Feeding ends at the first overlong line, so pending() is checked as it stood at that
      // moment.
      if (tooLong) break;
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(tooLong, c.tooLong);
    EXPECT_EQ(splitter.pending(), c.pending);
  }
}

TEST(FrameSplitter, ClearDropsWhatWasPending) {
  FrameSplitter splitter(8);
  splitter.append("half");
  EXPECT_EQ(splitter.next().kind, FrameSplitter::Next::kIncomplete);
  splitter.clear();
  // Had "half" survived the clear, this newline would complete it and the line would not be empty.
  splitter.append("\n");
  const auto next = splitter.next();
  EXPECT_EQ(next.kind, FrameSplitter::Next::kLine);
  EXPECT_EQ(next.line, "");
}

TEST(FrameDecoder, CallsKeepTheirIdAndArguments) {
  struct Case {
    std::string line;
    json id;
    std::string method;
    Value arguments;
  };
  // Depth 128 in all: the object, then 127 lists.
  const std::string deepest = std::string(127, '[') + std::string(127, ']');
  // One list to start with, wrapped 126 times by the loop, makes the 127 that `deepest` spells
  // out.
  Value deepestValue = ValueList{};
  for (int i = 1; i < 127; ++i) deepestValue = ValueList{deepestValue};
  // A missing id or args decodes as null. A fraction or an exponent makes a Float, even for 1e2,
  // while the largest 64-bit integer must arrive exactly, which a double could not hold. The text
  // with a NUL is built with its length, 3, because a plain literal would end at "a".
  const Case cases[] = {
      {R"({"id":1,"channel":"c","method":"m","args":[1,2.5,"x",true,null]})", 1, "m",
       ValueList{Value(1), Value(Float{2.5}), Value("x"), Value(true), Value()}},
      {R"({"channel":"c","method":"m"})", nullptr, "m", Value()},
      {"{\"id\":\"x\",\"channel\":\"c\",\"method\":\"m\"}\r", "x", "m", Value()},
      {R"( {"id":{"k":[1]},"channel":"c","method":"","args":{"n":9223372036854775807}} )",
       json{{"k", json::array({1})}}, "",
       ValueMap{{"n", Value(std::int64_t{9223372036854775807})}}},
      {R"({"channel":"c","method":"m","args":[-0.0,1e2]})", nullptr, "m",
       ValueList{Value(Float{-0.0}), Value(Float{100})}},
      {R"({"channel":"c","method":"m","args":"a\u0000b"})", nullptr, "m",
       Value(std::string("a\0b", 3))},
      {R"({"channel":"c","method":"m","args":)" + deepest + "}", nullptr, "m", deepestValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    const DecodedFrame frame = decodeFrame(c.line);
    const auto* call = std::get_if<DecodedCall>(&frame);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->id, c.id);
    EXPECT_EQ(call->channel, "c");
    EXPECT_EQ(call->method, c.method);
    EXPECT_EQ(call->arguments, c.arguments) << describe(call->arguments);
  }
}

TEST(FrameDecoder, MalformedFramesGetABadFrameReply) {
  struct Case {
    std::string line;
    json id;
    std::string message;
  };
  // One level over the limit on its own. Depth is judged before shape, so the bare list is
  // reported as too deep, not as a non-object.
  const std::string tooDeep = std::string(129, '[') + std::string(129, ']');
  // The id is echoed, whatever its JSON type, only once the whole frame has parsed within the
  // depth limit; before that the reply carries null, even where an id is plainly readable, as with
  // id 2. A channel or method of the wrong type counts as lacking.
  const Case cases[] = {
      {"not json", nullptr, "frame is not valid JSON"},
      {"{", nullptr, "frame is not valid JSON"},
      {"{\"id\":1,\"channel\":\"\xff\",\"method\":\"m\"}", nullptr, "frame is not valid JSON"},
      {R"({"id":1,"channel":"c","method":"m"} x)", nullptr, "frame is not valid JSON"},
      {"[1]", nullptr, "frame is not a JSON object"},
      {"\"text\"", nullptr, "frame is not a JSON object"},
      {tooDeep, nullptr, "frame nests deeper than 128 levels"},
      {R"({"id":2,"args":)" + tooDeep + "}", nullptr, "frame nests deeper than 128 levels"},
      {R"({"id":7,"method":"m"})", 7, "frame lacks a string \"channel\""},
      {R"({"id":[1],"channel":3,"method":"m"})", json::array({1}),
       "frame lacks a string \"channel\""},
      {R"({"id":{"a":null},"channel":"c"})", json{{"a", nullptr}},
       "frame lacks a string \"method\""},
      {R"({"id":"s","channel":"c","method":null})", "s", "frame lacks a string \"method\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    const DecodedFrame frame = decodeFrame(c.line);
    const auto* bad = std::get_if<BadFrame>(&frame);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->id, c.id);
    EXPECT_EQ(bad->message, c.message);
  }
}

TEST(FrameDecoder, BlankLinesAreIgnored) {
  // Without their own alternative these would fail as invalid JSON and draw a reply.
  for (const std::string line : {"", " ", "\t \t", "\r", "  \r"}) {
    EXPECT_TRUE(std::holds_alternative<BlankLine>(decodeFrame(line)))
        << testing::PrintToString(line);
  }
}

TEST(FrameDecoder, BadFrameReplyIsOneLineInTheWireShape) {
  // The keys come out sorted, "error" before "id", and the code is BAD_FRAME although only the id
  // and message are given.
  EXPECT_EQ(encodeBadFrameReply({7, "frame lacks a string \"channel\""}),
            "{\"error\":{\"code\":\"BAD_FRAME\",\"details\":null,\"message\":\"frame lacks a "
            "string \\\"channel\\\"\"},\"id\":7}\n");
  // An id holding invalid UTF-8 cannot arrive through the parser, but one built in code is
  // still encoded rather than thrown over.
  EXPECT_EQ(encodeBadFrameReply({"\xff", "m"}),
            "{\"error\":{\"code\":\"BAD_FRAME\",\"details\":null,\"message\":\"m\"},\"id\":\""
            "\xef\xbf\xbd\"}\n");
}

}  // namespace
}  // namespace pelmar::wire
