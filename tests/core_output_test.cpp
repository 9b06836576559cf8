// The cores' output: the ring that keeps its lines within their bounds, and what the logs call
// reads back of real stand-in cores.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/core_channel.h"
#include "core/core_output.h"
#include "support/core_harness.h"
#include "support/main_loop.h"
#include "support/reply_matchers.h"

namespace pelmar::testing {
namespace {

using core::CoreOutputLimits;
using core::CoreOutputRing;
using core::CoreStream;
using platform::ChannelError;
using platform::Value;
using platform::ValueList;
using platform::ValueMap;
constexpr CoreStream kOut = CoreStream::Stdout;
constexpr CoreStream kErr = CoreStream::Stderr;

// One thing that happens to the ring: a new core (bytes empty, core 0), bytes a core wrote, or
// the end of a stream (finish).
struct Step {
  int core;
  CoreStream stream;
  std::string bytes;
  bool finish = false;
};

std::vector<std::pair<CoreStream, std::string>> kept(const CoreOutputRing& ring) {
  std::vector<std::pair<CoreStream, std::string>> out;
  for (const auto& line : ring.linesAfter(0, 100000)) out.emplace_back(line.stream, line.text);
  return out;
}

TEST(CoreOutputRing, KeepsWholeLinesWithinItsBounds) {
  const Step begin{0, kOut, ""};
  struct Case {
    const char* name;
    CoreOutputLimits limits;
    std::vector<Step> steps;
    std::vector<std::pair<CoreStream, std::string>> lines;
  };
  const CoreOutputLimits plain{};
  const Case cases[] = {
      {"a line across writes",
       plain,
       {begin, {1, kOut, "a\nb"}, {1, kOut, "c\n"}},
       {{kOut, "a"}, {kOut, "bc"}}},
      {"carriage returns and empty lines",
       plain,
       {begin, {1, kOut, "x\r\n\n y \r\n"}},
       {{kOut, "x"}, {kOut, ""}, {kOut, " y "}}},
      {"invalid UTF-8 replaced, byte by byte",
       plain,
       {begin, {1, kErr, "\xff ok \xe4\xb8\n"}},
       {{kErr, "\uFFFD ok \uFFFD\uFFFD"}}},
      {"valid UTF-8 kept", plain, {begin, {1, kErr, "核心 ✓\n"}}, {{kErr, "核心 ✓"}}},
      {"a long line cut and marked, its rest dropped",
       {.maxLineBytes = 8},
       {begin, {1, kOut, "0123456789"}, {1, kOut, "abcdef\nnext\n"}},
       {{kOut, "01234567…[cut]"}, {kOut, "next"}}},
      {"a line of exactly the limit kept whole",
       {.maxLineBytes = 8},
       {begin, {1, kOut, "01234567\n"}},
       {{kOut, "01234567"}}},
      {"a cut never splits a character",
       {.maxLineBytes = 4},
       {begin, {1, kOut, "ab中文\n"}},
       {{kOut, "ab…[cut]"}}},
      {"the oldest lines go beyond the line bound",
       {.maxLines = 3},
       {begin, {1, kOut, "1\n2\n3\n4\n5\n"}},
       {{kOut, "3"}, {kOut, "4"}, {kOut, "5"}}},
      {"the oldest lines go beyond the byte bound",
       {.maxTextBytes = 5},
       {begin, {1, kOut, "aaa\nbbb\nc\n"}},
       {{kOut, "bbb"}, {kOut, "c"}}},
      {"an unfinished line joins at its stream's end",
       plain,
       {begin, {1, kOut, "done\ntail"}, {1, kOut, "", true}, {1, kOut, "", true}},
       {{kOut, "done"}, {kOut, "tail"}}},
      {"each stream has its own unfinished line",
       plain,
       {begin, {1, kOut, "a"}, {1, kErr, "b\n"}, {1, kOut, "c\n"}},
       {{kErr, "b"}, {kOut, "ac"}}},
      {"a third core takes the first one's lines, and what comes of it later",
       plain,
       {begin,
        {1, kOut, "one\n"},
        begin,
        {2, kOut, "two\n"},
        {1, kErr, "late one\n"},
        begin,
        {1, kOut, "later one\n"},
        {3, kOut, "three\n"},
        {2, kOut, "late two\n"}},
       {{kOut, "two"}, {kOut, "three"}, {kOut, "late two"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreOutputRing ring(c.limits);
    for (const Step& step : c.steps) {
      if (step.core == 0) {
        ring.beginCore();
      } else if (step.finish) {
        ring.finish(step.core, step.stream, 0);
      } else {
        ring.append(step.core, step.stream, step.bytes, 0);
      }
    }
    EXPECT_EQ(kept(ring), c.lines);
    EXPECT_LE(ring.lineCount(), c.limits.maxLines);
    EXPECT_LE(ring.textBytes(), c.limits.maxTextBytes);
  }
}

// Seqs go on across cores and past lines that have gone, so that a reader that asks for what
// came after the last line it saw misses nothing that is still there.
TEST(CoreOutputRing, SeqsIncreaseAcrossCoresAndPickUpWhereTheReaderLeft) {
  CoreOutputRing ring({.maxLines = 4});
  EXPECT_EQ(ring.lastSeq(), 0);
  const int first = ring.beginCore();
  ring.append(first, kOut, "a\nb\nc\n", 10);
  const int second = ring.beginCore();
  ring.append(second, kErr, "d\ne\nf\n", 20);

  const auto all = ring.linesAfter(0, 100);
  ASSERT_EQ(all.size(), 4u);  // a and b have gone
  EXPECT_EQ(all.front().seq, 3);
  EXPECT_EQ(all.front().text, "c");
  EXPECT_EQ(all.front().time, 10);
  EXPECT_EQ(all.back().seq, 6);
  EXPECT_EQ(ring.lastSeq(), 6);

  const auto page = ring.linesAfter(3, 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].text, "d");
  EXPECT_EQ(page[1].text, "e");
  EXPECT_EQ(page[1].stream, kErr);
  EXPECT_EQ(ring.linesAfter(6, 100).size(), 0u);
  EXPECT_EQ(ring.linesAfter(1, 100).size(), 4u);

  EXPECT_EQ(ring.lastTexts(second, 2), (std::vector<std::string>{"e", "f"}));
  EXPECT_EQ(ring.lastTexts(first, 20), (std::vector<std::string>{"c"}));
}

// --- through the core info channel ------------------------------------------------------

// What "pelmar/core" "logs" answers.
platform::ReplyValue logs(CoreHarness& h, Value arguments) {
  PendingReply reply;
  h.messenger.deliver(core::kCoreInfoChannelName, {"logs", std::move(arguments)}, reply.reply());
  if (!reply.wait()) return ChannelError{"TEST_TIMEOUT", "logs", std::nullopt};
  return reply.value();
}

std::vector<std::string> texts(const Value& lines, const char* stream = nullptr) {
  std::vector<std::string> out;
  for (const Value& line : *lines.find("lines")->asList()) {
    if (stream == nullptr || *line.stringAt("stream") == stream)
      out.push_back(*line.stringAt("text"));
  }
  return out;
}

// Both streams of two cores, read back a page at a time as an interface follows them.
TEST(CoreOutput, LogsReadBackBothStreamsOfTwoCores) {
  CoreHarness h;
  core::installCoreInfoChannel(h.messenger, h.supervisor, h.files, h.clock);
  h.installCore();
  ASSERT_TRUE(repliedValue(
      h.start(h.startArguments(h.config("first", {{"stdout_lines", "3"}, {"stderr_lines", "2"}}))),
      true));
  ASSERT_TRUE(eventually([&] { return h.supervisor->output().lastSeq() == 5; }));
  ASSERT_TRUE(repliedValue(h.callAndWait("stop"), Value()));
  // Bad bytes, a line far too long, and last words without a newline.
  const std::string second = h.config(
      "second", {{"stdout_hex", hex("bad \xff byte\n" + std::string(10000, 'x') + "\nno end")}});
  ASSERT_TRUE(repliedValue(h.start(h.startArguments(second)), true));
  // Its last words wait for their newline until the core exits.
  ASSERT_TRUE(eventually([&] { return h.supervisor->output().lastSeq() == 7; }));
  ASSERT_TRUE(repliedValue(h.callAndWait("stop"), Value()));

  const auto all = logs(h, Value());
  ASSERT_TRUE(std::holds_alternative<Value>(all)) << describeReply(all);
  const Value& answer = std::get<Value>(all);
  const ValueList& lines = *answer.find("lines")->asList();
  ASSERT_EQ(lines.size(), 8u) << describe(answer);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("seq")->asInt(), static_cast<std::int64_t>(i + 1));
    EXPECT_GT(lines[i].find("time")->asInt().value_or(0), 0);
  }
  EXPECT_EQ(answer.find("next")->asInt(), 8);
  // Each stream keeps its order; the two pipes of one core may be read in either order.
  const ValueList firstCore(lines.begin(), lines.begin() + 5);
  EXPECT_EQ(texts(ValueMap{{"lines", firstCore}}, "stdout"),
            (std::vector<std::string>{"out 1", "out 2", "out 3"}));
  EXPECT_EQ(texts(ValueMap{{"lines", firstCore}}, "stderr"),
            (std::vector<std::string>{"err 1", "err 2"}));
  EXPECT_EQ(
      texts(ValueMap{{"lines", ValueList(lines.begin() + 5, lines.end())}}),
      (std::vector<std::string>{"bad \uFFFD byte", std::string(8192, 'x') + "…[cut]", "no end"}));

  struct Page {
    Value arguments;
    std::vector<std::int64_t> seqs;
    std::int64_t next;
  };
  const Page pages[] = {
      {ValueMap{{"after", 5}, {"limit", 2}}, {6, 7}, 7},
      {ValueMap{{"after", 7}}, {8}, 8},
      {ValueMap{{"after", 8}, {"limit", 500}}, {}, 8},
      // A seq from an earlier host's cores: the next call starts from the newest.
      {ValueMap{{"after", 100}}, {}, 8},
      {ValueMap{{"limit", 0}}, {}, 0},
      {ValueMap{{"after", Value()}, {"limit", 1}}, {1}, 1},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(describe(page.arguments));
    const auto reply = logs(h, page.arguments);
    ASSERT_TRUE(std::holds_alternative<Value>(reply)) << describeReply(reply);
    std::vector<std::int64_t> seqs;
    for (const Value& line : *std::get<Value>(reply).find("lines")->asList()) {
      seqs.push_back(*line.find("seq")->asInt());
    }
    EXPECT_EQ(seqs, page.seqs);
    EXPECT_EQ(std::get<Value>(reply).find("next")->asInt(), page.next);
  }

  const Value badArguments[] = {
      ValueMap{{"after", "1"}},
      ValueMap{{"after", platform::Float{1.5}}},
      ValueMap{{"after", -3}},
      ValueMap{{"limit", -1}},
      ValueMap{{"limit", true}},
      Value(ValueList{Value(1), Value(2)}),
      Value("after"),
  };
  for (const Value& arguments : badArguments) {
    SCOPED_TRACE(describe(arguments));
    const platform::ReplyValue reply = logs(h, arguments);
    const ChannelError* error = errorOf(reply);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, "BAD_ARGS");
  }
}

// A core that writes as fast as it can costs a bounded ring, never blocks on its pipe, and
// leaves the host answering meanwhile.
TEST(CoreOutput, AFloodingCoreStaysWithinTheBounds) {
  CoreHarness h;
  const std::string record = h.root / "core.record";
  ASSERT_TRUE(h.startRunningCore(
      {{"flood_after_ms", "0"}, {"flood_bytes", "50000000"}, {"flood_stream", "stdout"}}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(repliedValue(h.callAndWait("isRunning"), true));
  ASSERT_TRUE(waitForRecordLine(record, "flooded bytes=50000000", std::chrono::seconds(60)));
  ASSERT_TRUE(eventually([&] { return h.supervisor->output().lastSeq() >= 48828; }));

  const auto kept = h.supervisor->output().linesAfter(0, 1000000);
  std::size_t bytes = 0;
  for (const auto& line : kept) bytes += line.text.size();
  const core::CoreOutputLimits limits;
  EXPECT_LE(kept.size(), limits.maxLines);
  EXPECT_LE(bytes, limits.maxTextBytes);
  EXPECT_GT(bytes, limits.maxTextBytes - 2048) << "the bound holds the newest lines, not fewer";
  EXPECT_EQ(kept.back().seq, h.supervisor->output().lastSeq());
  // The flood's lines are 1023 bytes but its last, which ends where the flood does.
  EXPECT_EQ(kept.front().text, std::string(1023, 'x'));
  EXPECT_EQ(kept.back().text.find_first_not_of('x'), std::string::npos);
  EXPECT_TRUE(h.supervisor->isCoreRunning());
}

}  // namespace
}  // namespace pelmar::testing
