// The URL opener: which links pass, how the opener is run, and its errors.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/plugin_bench.h"
#include "url_opener/url_opener_plugin.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using platform::ReplyValue;
using platform::Value;
using platform::ValueList;
using platform::ValueMap;

// --- URL opener ------------------------------------------------------------------------------

TEST(PluginUrlOpener, OnlyWebAndMailLinksPass) {
  // The prefix is 20 characters, so the last URL is 70020 bytes long and fails on length alone.
  // Non-ASCII text is no reason for refusal by itself: ünïcode passes, while the lone byte 0xff,
  // which is not valid UTF-8, does not.
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com", true},
      {"HTTP://Example.com/path?q=1#top", true},
      {"https://[::1]:8080/", true},
      {"mailto:someone@example.com", true},
      {"https://example.com/ünïcode", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<b>x</b>", false},
      {"ftp://example.com", false},
      {"example.com", false},
      {":", false},
      {"", false},
      {"http:", false},
      {"https://", false},
      {"https:///path", false},
      {"https:example.com", false},
      {"mailto:", false},
      {"https://example.com/a b", false},
      {"https://example.com/\ttab", false},
      {"https://example.com/\nline", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\xc2\x85", false},  // U+0085, a C1 control
      {"https://example.com/\xff", false},
      {"https://example.com/" + std::string(70000, 'a'), false},
  };
  for (const auto& [url, allowed] : cases) {
    // Cut to 60 characters so that a failure on the 70020-byte URL stays readable.
    SCOPED_TRACE(url.substr(0, 60));
    const auto refusal = plugins::urlRefusal(url);
    EXPECT_EQ(!refusal.has_value(), allowed);
    // An allowed URL has no refusal and passes here through the "x"; a refused one must come with
    // a reason that is not empty.
    EXPECT_FALSE(refusal.value_or("x").empty());
  }
}

TEST(PluginUrlOpener, OpensWithTheOpenerAndNoShell) {
  PluginBench bench;
  // A recording stand-in for xdg-open: the number of its arguments, then each on a line.
  const std::string record = bench.root / "opened.record";
  const std::string opener = bench.root / "opener";
  // The script writes to a .tmp file and renames it, so the record appears under its final name
  // only when complete. Mode 0755 lets it be executed.
  writeFile(opener,
            "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record + ".tmp' && mv '" + record +
                ".tmp' '" + record + "'\n",
            0755);
  plugins::UrlOpenerPlugin::registerWithRegistrar(bench.registrar(), opener);

  // Shell syntax in a URL is just characters of the one argument.
  const std::string url = "https://example.com/?a=1&b=$(touch${IFS}/tmp/x);c=`id`|d'e\"f";
  EXPECT_TRUE(
      repliedValue(bench.call("pelmar/url_opener", "canOpen", ValueMap{{"url", url}}), true));
  EXPECT_TRUE(repliedValue(bench.call("pelmar/url_opener", "open", ValueMap{{"url", url}}), true));
  // The reply to open does not show that the script has finished, so the record is awaited before
  // it is read.
  ASSERT_TRUE(waitForRecordLine(record, url));
  // The count of 1 proves that the URL arrived whole: a shell would have split it at the & and the
  // semicolon.
  EXPECT_EQ(recordLines(record), (std::vector<std::string>{"1", url}));

  // A refused URL never reaches the opener.
  fs::remove(record);
  for (const char* refused : {"javascript:alert(1)", "file:///etc/passwd"}) {
    // For the same URL canOpen answers a plain false, while open fails with an error code.
    EXPECT_TRUE(repliedValue(bench.call("pelmar/url_opener", "canOpen", ValueMap{{"url", refused}}),
                             false));
    EXPECT_TRUE(repliedErrorCode(
        bench.call("pelmar/url_opener", "open", ValueMap{{"url", refused}}), "UNSUPPORTED_URL"));
  }
  EXPECT_FALSE(fs::exists(record));
}

TEST(PluginUrlOpener, MissingOpenerAndBadArguments) {
  PluginBench bench;
  // Nothing creates no-opener in the bench's folder, so the path leads nowhere.
  plugins::UrlOpenerPlugin::registerWithRegistrar(bench.registrar(), bench.root / "no-opener");
  const Value link = ValueMap{{"url", "https://example.com"}};
  // The link itself would pass, so this false comes from the missing opener: canOpen depends on
  // both.
  EXPECT_TRUE(repliedValue(bench.call("pelmar/url_opener", "canOpen", link), false));
  EXPECT_TRUE(repliedErrorCode(bench.call("pelmar/url_opener", "open", link), "UNAVAILABLE"));

  // Null, a list, an empty map, a url that is an integer, and a map without the url key. The
  // opener is missing here too, so BAD_ARGS instead of UNAVAILABLE shows that the arguments are
  // judged first.
  for (const Value& arguments :
       {Value(), Value(ValueList{Value("https://example.com")}), Value(ValueMap{}),
        Value(ValueMap{{"url", 5}}), Value(ValueMap{{"link", "https://example.com"}})}) {
    SCOPED_TRACE(describe(arguments));
    for (const char* method : {"canOpen", "open"}) {
      EXPECT_TRUE(repliedErrorCode(bench.call("pelmar/url_opener", method, arguments), "BAD_ARGS"));
    }
  }
  // The arguments are good, so only the method's name can be the reason.
  EXPECT_TRUE(notImplemented(bench.call("pelmar/url_opener", "launch", link)));
}

}  // namespace
}  // namespace pelmar::testing
