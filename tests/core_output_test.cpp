// The ring that keeps the cores' output: lines, their bounds, and what the logs call reads back.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/core_output.h"

namespace pelmar::testing {
namespace {

using core::CoreOutputLimits;
using core::CoreOutputRing;
using core::CoreStream;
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

}  // namespace
}  // namespace pelmar::testing
