// Every plugin channel through the running host's socket, with pelmarctl.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/host_harness.h"
#include "support/plugin_bench.h"

namespace pelmar::testing {
namespace {

using nlohmann::json;
using platform::ChannelError;
using platform::ReplyValue;
using platform::Value;
using platform::ValueList;
using platform::ValueMap;

// Starts one host and sends it every call through pelmarctl, checking both the exit status and the
// printed output. A successful reply exits with 0, and an error reply exits with 1 and prints JSON
// that carries its code.
TEST(PluginHost, ServesEveryPluginChannel) {
  HostHarness h;
  h.start();
  const json info = parsedOutput(h.pelmarctl({"call", "pelmar/package_info", "getAll"}));
  EXPECT_EQ(info, json({{"appName", "Pelmar"},
                        {"packageName", "com.pelmar.e2e"},
                        {"version", "9.8.7"},
                        {"buildNumber", "42"}}));
  // Having no screens is a success with an empty list, not an error.
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/screen", "getScreens"}),
            std::pair(0, std::string("[]\n")));

  const auto webView = h.pelmarctl({"call", "pelmar/web_view", "loadUrl", R"({"url": "x"})"});
  EXPECT_EQ(webView.first, 1);
  EXPECT_EQ(parsedOutput(webView)["code"], "UNAVAILABLE");
  EXPECT_EQ(parsedOutput(webView)["message"],
            "the headless host has no web engine to show web content");

  // For the same URL, open fails with an error reply, whereas canOpen succeeds and answers false,
  // so its exit status stays 0.
  for (const char* url : {"javascript:alert(document.cookie)", "file:///etc/passwd"}) {
    const std::string arguments = json({{"url", url}}).dump();
    const auto opened = h.pelmarctl({"call", "pelmar/url_opener", "open", arguments});
    EXPECT_EQ(opened.first, 1) << url;
    EXPECT_EQ(parsedOutput(opened)["code"], "UNSUPPORTED_URL") << url;
    EXPECT_EQ(h.pelmarctl({"call", "pelmar/url_opener", "canOpen", arguments}),
              std::pair(0, std::string("false\n")));
  }

  // The list is well-formed JSON, so BAD_ARGS concerns the arguments themselves and not their
  // syntax.
  const auto bad = h.pelmarctl({"call", "pelmar/preferences", "set", R"(["key", 1])"});
  EXPECT_EQ(bad.first, 1);
  EXPECT_EQ(parsedOutput(bad)["code"], "BAD_ARGS");
  // Status 3 keeps this outcome apart from the error replies above, which exit with 1.
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/preferences", "sync"}).first, 3);
}

}  // namespace
}  // namespace pelmar::testing
