// The web-view plugin, in process: plain web pages in a window of their own, and nothing in the
// headless host.

#include <gtest/gtest.h>

#include "app/linux_services.h"
#include "platform/engine_view_controller.h"
#include "platform/in_process_messenger.h"
#include "support/plugin_bench.h"
#include "support/test_support.h"
#include "web_view/web_view_plugin.h"

namespace pelmar::testing {
namespace {

using platform::ChannelError;
using platform::ReplyValue;
using platform::Value;
using platform::ValueMap;

TEST(PluginWebView, EveryMethodIsUnavailable) {
  PluginBench bench;
  plugins::WebViewPlugin::registerWithRegistrar(bench.registrar());
  // Null and well-formed arguments get the same error, so the missing engine is reported whatever
  // the arguments are.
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

// Web views that open nothing but remember what they were asked.
struct RecordingWebViews final : platform::WebViews {
  bool available() const override { return true; }
  platform::Status open(const std::string& url, const std::optional<std::string>& title,
                        platform::WebViewEvents given) override {
    // The separator is added only with a title, so an entry without one shows that the title was
    // absent, not empty.
    opened.push_back(url + (title ? " | " + *title : ""));
    // Kept so that the test can later raise a page's events itself; a further open replaces them.
    events = std::move(given);
    return platform::ok();
  }
  void close() override { ++closes; }
  std::vector<std::string> opened;
  platform::WebViewEvents events;
  int closes = 0;
};

TEST(WebViewPlugin, OpensWebPagesOnlyAndPassesTheirEventsOn) {
  TempDir root;
  // Set before the host services are built, so that they find the temporary data folder from the
  // start.
  ScopedEnv dataHome("XDG_DATA_HOME", root / "data");
  RecordingWebViews views;
  app::LinuxServices host(
      platform::os::DirectoryBundle(root / "Pelmar.app", std::nullopt, "com.pelmar.test"));
  platform::HostServices services = host.services();
  // The members are given by position, so the order matters: the recording views take the place
  // between screens and notifications, and the rest are the host's own. The test reads the views
  // afterwards, so they must be the same object the plugin calls.
  platform::HostServices withViews{services.application,
                                   services.bundle,
                                   services.fileManager,
                                   services.processes,
                                   services.dispatch,
                                   services.scripts,
                                   services.statusBar,
                                   services.graphics,
                                   services.pasteboard,
                                   services.screens,
                                   views,
                                   services.notifications};
  platform::InProcessMessenger messenger;
  auto view = std::make_shared<platform::EngineViewController>(messenger, withViews);
  plugins::WebViewPlugin::registerWithRegistrar(view->registrarForPlugin("WebView"));
  std::vector<std::string> heard;
  // The sink drops the channel and keeps the method with its arguments as text, in order of
  // arrival.
  messenger.addOutgoingSink([&](const std::string&, const std::string& method, const Value& args) {
    heard.push_back(method + " " + describe(args));
  });
  auto call = [&](const char* method, Value arguments) {
    std::optional<ReplyValue> answer;
    messenger.deliver("pelmar/web_view", {method, std::move(arguments)},
                      platform::ChannelReply([&](ReplyValue value) { answer = std::move(value); }));
    // The reply must have come by the time deliver returns; otherwise value() throws and the test
    // fails.
    return answer.value();
  };

  EXPECT_TRUE(repliedValue(call("open", ValueMap{{"url", "https://example.com/a"}}), Value()));
  EXPECT_TRUE(
      repliedValue(call("open", ValueMap{{"url", "about:blank"}, {"title", "空白"}}), Value()));
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "pelmar://app/index.html",
                          "http://", "https:///x", "http://a b", "mailto:a@b"}) {
    EXPECT_TRUE(repliedErrorCode(call("open", ValueMap{{"url", url}}), "UNSUPPORTED_URL")) << url;
  }
  // The URL is acceptable, so the error is for the integer title, which is neither ignored nor
  // turned into text.
  EXPECT_TRUE(
      repliedErrorCode(call("open", ValueMap{{"url", "https://x/"}, {"title", 1}}), "BAD_ARGS"));
  // Exactly two entries: the seven refused URLs and the call with the bad title never reached the
  // views.
  EXPECT_EQ(views.opened,
            (std::vector<std::string>{"https://example.com/a", "about:blank | 空白"}));

  // These are the callbacks given with the about:blank open, the last one accepted. Calling them
  // plays the part of the engine, and each must leave as one message on the messenger.
  views.events.pageFinished("about:blank");
  views.events.titleChanged("标题");
  EXPECT_EQ(heard, (std::vector<std::string>{R"(onPageFinished {"url":"about:blank"})",
                                             R"(onTitleChanged {"title":"标题"})"}));
  EXPECT_TRUE(repliedValue(call("close", Value()), Value()));
  // The count shows that close was passed on once, which the null reply alone would not.
  EXPECT_EQ(views.closes, 1);
}

}  // namespace
}  // namespace pelmar::testing
