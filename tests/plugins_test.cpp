// The small plugins (package info, screens, the web view) in process, and every plugin channel
// through the running host's socket with pelmarctl.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "package_info/package_info_plugin.h"
#include "screen_info/screen_info_plugin.h"
#include "support/host_harness.h"
#include "support/plugin_bench.h"
#include "web_view/web_view_plugin.h"

namespace pelmar::testing {
namespace {

using nlohmann::json;
using platform::ChannelError;
using platform::ReplyValue;
using platform::Value;
using platform::ValueList;
using platform::ValueMap;

// --- package info, screens, web view ---------------------------------------------------------

TEST(PluginPackageInfo, ReadsTheBundle) {
  struct Case {
    std::optional<std::string> identifier;
    Value info;
    Value expected;
  };
  const Case cases[] = {
      {"com.example.app", ValueMap{{"name", "Example"}, {"version", "1.2.3"}, {"build", "7"}},
       ValueMap{{"appName", "Example"},
                {"packageName", "com.example.app"},
                {"version", "1.2.3"},
                {"buildNumber", "7"}}},
      {std::nullopt, ValueMap{{"build", 42}, {"version", true}},
       ValueMap{{"appName", ""},
                {"packageName", "com.pelmar.client"},
                {"version", ""},
                {"buildNumber", "42"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.expected));
    PluginBench bench(c.identifier, c.info);
    plugins::PackageInfoPlugin::registerWithRegistrar(bench.registrar());
    EXPECT_TRUE(repliedValue(bench.call("pelmar/package_info", "getAll"), c.expected));
    EXPECT_TRUE(notImplemented(bench.call("pelmar/package_info", "get")));
  }
}

TEST(PluginScreenInfo, TheHeadlessHostHasNoScreens) {
  PluginBench bench;
  plugins::ScreenInfoPlugin::registerWithRegistrar(bench.registrar());
  EXPECT_TRUE(repliedValue(bench.call("pelmar/screen", "getScreens"), ValueList{}));
  EXPECT_TRUE(notImplemented(bench.call("pelmar/screen", "getPrimaryScreen")));
}

TEST(PluginWebView, EveryMethodIsUnavailable) {
  PluginBench bench;
  plugins::WebViewPlugin::registerWithRegistrar(bench.registrar());
  for (const Value& arguments : {Value(), Value(ValueMap{{"url", "https://example.com"}})}) {
    for (const char* method : {"create", "loadUrl", "dispose"}) {
      EXPECT_TRUE(repliedError(bench.call("pelmar/web_view", method, arguments),
                               ChannelError{"UNAVAILABLE",
                                            "the headless host has no web engine to show web "
                                            "content",
                                            std::nullopt}));
    }
  }
}

// --- through the running host ----------------------------------------------------------------

TEST(PluginHost, ServesEveryPluginChannel) {
  HostHarness h;
  h.start();
  const json info = parsedOutput(h.pelmarctl({"call", "pelmar/package_info", "getAll"}));
  EXPECT_EQ(info, json({{"appName", "Pelmar"},
                        {"packageName", "com.pelmar.e2e"},
                        {"version", "9.8.7"},
                        {"buildNumber", "42"}}));
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/screen", "getScreens"}),
            std::pair(0, std::string("[]\n")));

  const auto webView = h.pelmarctl({"call", "pelmar/web_view", "loadUrl", R"({"url": "x"})"});
  EXPECT_EQ(webView.first, 1);
  EXPECT_EQ(parsedOutput(webView)["code"], "UNAVAILABLE");
  EXPECT_EQ(parsedOutput(webView)["message"],
            "the headless host has no web engine to show web content");

  for (const char* url : {"javascript:alert(document.cookie)", "file:///etc/passwd"}) {
    const std::string arguments = json({{"url", url}}).dump();
    const auto opened = h.pelmarctl({"call", "pelmar/url_opener", "open", arguments});
    EXPECT_EQ(opened.first, 1) << url;
    EXPECT_EQ(parsedOutput(opened)["code"], "UNSUPPORTED_URL") << url;
    EXPECT_EQ(h.pelmarctl({"call", "pelmar/url_opener", "canOpen", arguments}),
              std::pair(0, std::string("false\n")));
  }

  const auto bad = h.pelmarctl({"call", "pelmar/preferences", "set", R"(["key", 1])"});
  EXPECT_EQ(bad.first, 1);
  EXPECT_EQ(parsedOutput(bad)["code"], "BAD_ARGS");
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/preferences", "sync"}).first, 3);
}

}  // namespace
}  // namespace pelmar::testing
