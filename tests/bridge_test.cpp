// The bridge between a page and the host, without a display: the page's messages and their
// secret, the handlers a page sets, and the replies and host calls as the page reads them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "ui/bridge.h"
#include "wire/socket_server.h"

namespace pelmar::testing {
namespace {

using nlohmann::json;
using platform::ChannelError;
using platform::Value;
using platform::ValueMap;

TEST(WindowBridge, PageMessagesNeedTheTokenAndExactValues) {
  const std::string token = ui::makeBridgeToken().value();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(token, ui::makeBridgeToken().value());

  auto message = [&](json body) { return ui::readPageMessage(body.dump(), token); };
  auto code = [](const ui::PageMessage& read) {
    const auto* error = std::get_if<ChannelError>(&read);
    return error ? error->code : std::string("call");
  };
  // A token one digit off (the first, which may be any hex digit).
  const std::string forged = (token[0] == '0' ? "1" : "0") + token.substr(1);
  const json call = {{"token", token}, {"channel", "c"}, {"method", "m"}, {"args", {{"n", 1}}}};
  auto read = message(call);
  ASSERT_TRUE(std::holds_alternative<ui::PageCall>(read));
  EXPECT_EQ(std::get<ui::PageCall>(read).arguments, Value(ValueMap{{"n", 1}}));

  const std::pair<json, const char*> refused[] = {
      {{{"channel", "c"}, {"method", "m"}}, "FORBIDDEN"},
      {{{"token", forged}, {"channel", "c"}, {"method", "m"}}, "FORBIDDEN"},
      {{{"token", token}, {"channel", 1}, {"method", "m"}}, "BAD_FRAME"},
      {{{"token", token}, {"channel", "c"}, {"method", "m"}, {"args", {9007199254740992LL}}},
       "UNSAFE_INTEGER"},
      {json::array({1}), "BAD_FRAME"},
  };
  for (const auto& [body, expected] : refused) EXPECT_EQ(code(message(body)), expected) << body;
  EXPECT_EQ(
      code(message(
          {{"token", token}, {"channel", "c"}, {"method", "m"}, {"args", {-9007199254740991LL}}})),
      "call");
  EXPECT_EQ(code(ui::readPageMessage("{\"token\":", token)), "BAD_FRAME");
}

TEST(WindowBridge, MessagesOverTheSocketsBoundAreRefusedUnread) {
  EXPECT_EQ(ui::kMaxPageMessageBytes, wire::SocketServer::kMaxFrameBytes);
  const std::string token = ui::makeBridgeToken().value();
  // A call of exactly the bound passes; one byte more is refused before it is parsed, even when
  // it is no JSON at all.
  const std::string head = R"({"token":")" + token + R"(","channel":"c","method":"m","args":")";
  const std::string text =
      head + std::string(ui::kMaxPageMessageBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(text.size(), ui::kMaxPageMessageBytes);
  EXPECT_TRUE(std::holds_alternative<ui::PageCall>(ui::readPageMessage(text, token)));
  for (const std::string& over : {text.substr(0, text.size() - 2) + "xx\"}",
                                  std::string(ui::kMaxPageMessageBytes + 1, '{')}) {
    const auto read = ui::readPageMessage(over, token);
    const auto* error = std::get_if<ChannelError>(&read);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, "FRAME_TOO_LARGE");
    EXPECT_NE(error->message.find("1048576"), std::string::npos) << error->message;
  }
}

TEST(WindowBridge, HandlerChangesNeedTheTokenAndReachTheHostOnce) {
  const std::string token = ui::makeBridgeToken().value();
  auto handler = [&](json body) {
    auto read = ui::readPageMessage(body.dump(), token);
    const auto* message = std::get_if<ui::PageHandler>(&read);
    return message ? std::optional(*message) : std::nullopt;
  };
  const auto set = handler({{"token", token}, {"handler", "pelmar/tray"}, {"set", true}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->channel, "pelmar/tray");
  EXPECT_TRUE(set->set);
  EXPECT_FALSE(handler({{"token", "x"}, {"handler", "pelmar/tray"}, {"set", true}}));
  EXPECT_FALSE(handler({{"token", token}, {"handler", "pelmar/tray"}, {"set", 1}}));
  EXPECT_FALSE(handler({{"token", token}, {"handler", nullptr}, {"set", false}}));

  // Setting a handler again changes nothing; the page going takes every one it set.
  ui::PageHandlers handlers;
  EXPECT_TRUE(handlers.change({"a", true}));
  EXPECT_FALSE(handlers.change({"a", true}));
  EXPECT_TRUE(handlers.change({"b", true}));
  EXPECT_FALSE(handlers.change({"c", false}));
  EXPECT_TRUE(handlers.change({"b", false}));
  EXPECT_TRUE(handlers.change({"c", true}));
  EXPECT_EQ(handlers.clear(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(handlers.clear(), std::vector<std::string>{});
  EXPECT_TRUE(handlers.change({"a", true}));
}

TEST(WindowBridge, RepliesAndHostCallsAsThePageReadsThem) {
  EXPECT_EQ(ui::encodeReply(Value(ValueMap{{"a", 1}})), R"({"result":{"a":1}})");
  EXPECT_EQ(ui::encodeReply(ChannelError{"X", "m", std::nullopt}),
            R"({"error":{"code":"X","details":null,"message":"m"}})");
  EXPECT_EQ(ui::encodeReply(platform::ChannelNotImplemented{}), R"({"notImplemented":true})");
  // A result the page's numbers would round is an error, not a wrong number.
  const json unsafe = json::parse(ui::encodeReply(Value(std::int64_t{1} << 60)));
  EXPECT_EQ(unsafe["error"]["code"], "UNSAFE_INTEGER");

  // Calls in one script, in order; text that could end a script element or a line is escaped,
  // and a call the page would round is left out.
  const std::string script =
      ui::deliveryScript({{"pelmar/tray", "trayAction", ValueMap{{"action", "</script>\u2028"}}},
                          {"pelmar/tray", "big", ValueMap{{"n", std::int64_t{1} << 60}}},
                          {"pelmar/web_view", "onTitleChanged", ValueMap{{"title", "x"}}}});
  // The batch reaches the bridge's world as one string, which it hands on to the page's.
  EXPECT_EQ(
      script,
      R"(window.__pelmarReceive?.("[{\"args\":{\"action\":\"<\/script>\u2028\"},)"
      R"(\"channel\":\"pelmar/tray\",\"method\":\"trayAction\"},)"
      R"({\"args\":{\"title\":\"x\"},\"channel\":\"pelmar/web_view\",\"method\":\"onTitleChanged\"}]");)");
}

}  // namespace
}  // namespace pelmar::testing
