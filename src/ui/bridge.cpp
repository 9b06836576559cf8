/*
 * Carries calls between a web page and the host as text. A token from makeBridgeToken is written
 * into the bridge script, and readPageMessage demands it back with every message before it returns
 * a call or a handler change. PageHandlers records the channels the page listens on, while
 * encodeReply and deliveryScript produce the text that goes to the page. Integers are held to the
 * safe range in both directions.
 */
#include "ui/bridge.h"

#include <cstdio>

#include "pelmar/bridge_scripts.h"
#include "platform/value_json.h"
#include "system/log.h"
#include "system/system.h"
#include "wire/call_envelope.h"

namespace pelmar::ui {

namespace {

using platform::ChannelError;
using platform::Value;

// The events by which the page's world and the bridge's talk.
constexpr std::string_view kEventPrefix = "pelmar-bridge:";

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty `from` would match forever.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

ChannelError badFrame(std::string message) {
  return ChannelError{"BAD_FRAME", std::move(message), std::nullopt};
}

// JSON for a script: what JSON leaves raw but a script source may not hold raw.
std::string scriptSafe(std::string json) {
  // The two separators are legal raw in JSON strings, but older JavaScript ends a line at them.
  // "</script>" becomes "<\/script>", which reads back as the same text and cannot close a script
  // element.
  replaceAll(json, "\u2028", "\\u2028");
  replaceAll(json, "\u2029", "\\u2029");
  replaceAll(json, "</", "<\\/");
  return json;
}

}  // namespace

platform::Result<std::string> makeBridgeToken() {
  unsigned char bytes[16];
  // Without random bytes there is no token at all: the error goes to the caller.
  if (platform::Status filled = system::fillRandom(bytes); !filled) {
    return std::unexpected(filled.error());
  }
  std::string token;
  char digits[3];
  for (unsigned char byte : bytes) {
    // Two digits and the terminating NUL fill the buffer. The zero padding keeps the length at 32:
    // byte 10 gives "0a", not "a".
    std::snprintf(digits, sizeof digits, "%02x", byte);
    token += digits;
  }
  return token;
}

std::string pageScript(std::string_view origin) {
  std::string script(kPageScript);
  replaceAll(script, "@ORIGIN@", origin);
  replaceAll(script, "@EVENT@", kEventPrefix);
  return script;
}

std::string bridgeScript(std::string_view token, std::string_view origin) {
  std::string script(kBridgeScript);
  // A token of hex digits holds none of the markers, so the later replacements cannot match inside
  // it.
  replaceAll(script, "@TOKEN@", token);
  replaceAll(script, "@ORIGIN@", origin);
  replaceAll(script, "@HANDLER@", kBridgeHandlerName);
  replaceAll(script, "@EVENT@", kEventPrefix);
  return script;
}

PageMessage readPageMessage(std::string_view text, std::string_view token) {
  if (text.size() > kMaxPageMessageBytes) {
    return ChannelError{"FRAME_TOO_LARGE",
                        "the message is " + std::to_string(text.size()) +
                            " bytes, over the bound of " + std::to_string(kMaxPageMessageBytes) +
                            " bytes (1 MiB)",
                        std::nullopt};
  }
  auto read = wire::readEnvelope(text, wire::IntegerRange::kSafe);
  if (auto* bad = std::get_if<wire::BadFrame>(&read)) {
    return ChannelError{std::move(bad->code), std::move(bad->message), std::nullopt};
  }
  wire::Envelope& envelope = std::get<wire::Envelope>(read);
  const platform::ValueMap& members = envelope.others;
  const auto member = [&members](const char* name) -> const Value* {
    const auto found = members.find(name);
    return found != members.end() ? &found->second : nullptr;
  };
  const Value* given = member("token");
  // Checked before the rest of the message is looked at; a missing token, one that is not a string
  // and a wrong one get the same answer.
  if (given == nullptr || given->asString() == nullptr || *given->asString() != token) {
    return ChannelError{"FORBIDDEN", "this page may not call the host", std::nullopt};
  }
  // The presence of "handler" decides the kind: such a message is never read as a call, even if it
  // names a channel and a method too.
  if (const Value* handler = member("handler")) {
    const Value* set = member("set");
    if (handler->asString() == nullptr || set == nullptr || !set->asBool()) {
      return badFrame("a handler message needs a string handler and a boolean set");
    }
    return PageHandler{*handler->asString(), *set->asBool()};
  }
  // The envelope is moved from here on, so `members` and the pointers found through it must not be
  // used below.
  auto call = wire::callOf(std::move(envelope));
  if (auto* bad = std::get_if<wire::BadFrame>(&call)) {
    return ChannelError{std::move(bad->code), std::move(bad->message), std::nullopt};
  }
  auto& decoded = std::get<wire::DecodedCall>(call);
  return PageCall{std::move(decoded.channel), std::move(decoded.method),
                  std::move(decoded.arguments)};
}

// True only for a real change: setting a channel twice, or removing one that is not set, gives
// false.
bool PageHandlers::change(const PageHandler& handler) {
  return handler.set ? channels_.insert(handler.channel).second
                     : channels_.erase(handler.channel) > 0;
}

std::vector<std::string> PageHandlers::clear() {
  std::vector<std::string> out(channels_.begin(), channels_.end());
  channels_.clear();
  return out;
}

std::string encodeReply(const platform::ReplyValue& reply) {
  return wire::writeReply(reply, wire::IntegerRange::kSafe);
}

std::string deliveryScript(const std::vector<HostCall>& calls) {
  // The calls in the envelope the socket uses, in one array.
  std::string batch = "[";
  for (const HostCall& call : calls) {
    if (wire::holdsUnsafeInteger(call.arguments, wire::IntegerRange::kSafe)) {
      PELMAR_LOG(Warning, "pelmar: %s %s not sent to the page: an integer beyond ±(2^53 - 1)",
                 call.channel.c_str(), call.method.c_str());
      continue;
    }
    // Tests the text and not the position: when the first call was skipped, the second must not
    // start with a comma.
    if (batch.size() > 1) batch += ',';
    batch += wire::writeCall(call.channel, call.method, call.arguments);
  }
  batch += ']';
  // The batch goes on to the page's world as text.
  return "window.__pelmarReceive?.(" + scriptSafe(platform::dumpJson(nlohmann::json(batch))) + ");";
}

}  // namespace pelmar::ui
