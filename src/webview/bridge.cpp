#include "webview/bridge.h"

#include <sys/random.h>

#include <cstdio>

#include "platform/value_json.h"

namespace pelmar::webview {

namespace {

using platform::ChannelError;
using platform::Value;

// Runs in the page's own world, before any of its scripts. The handler and postMessage are
// taken now, so a page script that later replaces them cannot see the token.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const token = '@TOKEN@';
  // The injection's URL pattern cannot name a port: the origin is checked here too.
  if (location.origin !== '@ORIGIN@') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.@HANDLER@;
  if (!handler || window.pelmar) return;
  const post = handler.postMessage.bind(handler);
  const callHandlers = new Map();

  function failure(code, message, details) {
    const error = new Error(message);
    error.code = code;
    error.details = details === undefined ? null : details;
    return error;
  }

  // Refuses what the host's values cannot carry unchanged, before anything is sent.
  function problem(value, depth) {
    if (depth > 128) return 'the arguments nest deeper than 128 levels';
    switch (typeof value) {
      case 'number':
        if (!Number.isFinite(value)) return 'the number ' + value + ' has no JSON form';
        if (Number.isInteger(value) && !Number.isSafeInteger(value)) {
          return 'the integer ' + value + ' is beyond ±(2^53 - 1) and would be rounded';
        }
        return null;
      case 'bigint':
        return 'a BigInt (' + value + ') is no value of the host';
      case 'object':
        if (value === null) return null;
        for (const key of Object.keys(value)) {
          const inner = problem(value[key], depth + 1);
          if (inner) return inner;
        }
        return null;
      default:
        return null;
    }
  }

  async function invokeMethod(channel, method, args) {
    if (typeof channel !== 'string' || typeof method !== 'string') {
      throw failure('BAD_ARGS', 'invokeMethod(channel, method, args): channel and method are strings');
    }
    if (args === undefined) args = null;
    const refused = problem(args, 0);
    if (refused) {
      throw failure(refused.startsWith('the integer') ? 'UNSAFE_INTEGER' : 'BAD_ARGS', refused);
    }
    const answer = await post(JSON.stringify({token, channel, method, args}));
    if (typeof answer !== 'string') {
      throw failure('NO_REPLY', channel + ' ' + method + ': the host gave no answer');
    }
    const reply = JSON.parse(answer);
    if ('result' in reply) return reply.result;
    if (reply.notImplemented) {
      const error = failure('NOT_IMPLEMENTED', channel + ' ' + method + ' is not implemented');
      error.notImplemented = true;
      throw error;
    }
    throw failure(reply.error.code, reply.error.message, reply.error.details);
  }

  function setMethodCallHandler(channel, handler) {
    if (typeof channel !== 'string') throw new TypeError('the channel is a string');
    if (handler === null || handler === undefined) {
      callHandlers.delete(channel);
    } else if (typeof handler === 'function') {
      callHandlers.set(channel, handler);
    } else {
      throw new TypeError('the handler is a function or null');
    }
  }

  function receive(calls) {
    for (const [channel, method, args] of calls) {
      const handler = callHandlers.get(channel);
      if (!handler) continue;
      try {
        const result = handler(method, args);
        if (result && typeof result.catch === 'function') result.catch(console.error);
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, 'pelmar', {
    value: Object.freeze({invokeMethod, setMethodCallHandler}),
    enumerable: true,
  });
  Object.defineProperty(window, '__pelmarReceive_' + token, {value: receive});
})();
)JS";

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
  replaceAll(json, "\u2028", "\\u2028");
  replaceAll(json, "\u2029", "\\u2029");
  replaceAll(json, "</", "<\\/");
  return json;
}

}  // namespace

std::string makeBridgeToken() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string token;
  char digits[3];
  for (unsigned char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    token += digits;
  }
  return token;
}

std::string bridgeScript(std::string_view token, std::string_view origin) {
  std::string script(kScript);
  replaceAll(script, "@TOKEN@", token);
  replaceAll(script, "@ORIGIN@", origin);
  replaceAll(script, "@HANDLER@", kBridgeHandlerName);
  return script;
}

bool holdsUnsafeInteger(const Value& value) {
  if (auto integer = value.asInt())
    return *integer > kMaxSafeInteger || *integer < -kMaxSafeInteger;
  if (const auto* list = value.asList()) {
    for (const Value& item : *list) {
      if (holdsUnsafeInteger(item)) return true;
    }
  }
  if (const auto* map = value.asMap()) {
    for (const auto& [key, item] : *map) {
      if (holdsUnsafeInteger(item)) return true;
    }
  }
  return false;
}

PageMessage readPageMessage(std::string_view text, std::string_view token) {
  auto json = platform::parseJson(text);
  if (!json || !json->is_object()) return badFrame("the message is no JSON object");
  const auto given = json->find("token");
  if (given == json->end() || !given->is_string() || given->get<std::string>() != token) {
    return ChannelError{"FORBIDDEN", "this page may not call the host", std::nullopt};
  }
  const auto channel = json->find("channel");
  const auto method = json->find("method");
  if (channel == json->end() || !channel->is_string() || method == json->end() ||
      !method->is_string()) {
    return badFrame("the message needs a string channel and method");
  }
  PageCall call{channel->get<std::string>(), method->get<std::string>(), Value()};
  if (const auto args = json->find("args"); args != json->end()) {
    call.arguments = platform::valueFromJson(*args);
  }
  if (holdsUnsafeInteger(call.arguments)) {
    return ChannelError{"UNSAFE_INTEGER",
                        "an argument integer is beyond ±(2^53 - 1) and would be rounded",
                        std::nullopt};
  }
  return call;
}

std::string encodeReply(const platform::ReplyValue& reply) {
  nlohmann::json out;
  if (const auto* value = std::get_if<Value>(&reply)) {
    if (holdsUnsafeInteger(*value)) {
      return encodeReply(ChannelError{
          "UNSAFE_INTEGER", "the result holds an integer beyond ±(2^53 - 1)", std::nullopt});
    }
    out["result"] = platform::jsonFromValue(*value);
  } else if (const auto* error = std::get_if<ChannelError>(&reply)) {
    out["error"] = {{"code", error->code},
                    {"message", error->message},
                    {"details", error->details ? nlohmann::json(*error->details) : nullptr}};
  } else {
    out["notImplemented"] = true;
  }
  return platform::dumpJson(out);
}

std::string deliveryScript(std::string_view token, const std::vector<HostCall>& calls) {
  nlohmann::json batch = nlohmann::json::array();
  for (const HostCall& call : calls) {
    if (holdsUnsafeInteger(call.arguments)) {
      std::fprintf(stderr, "pelmar: %s %s not sent to the page: an integer beyond ±(2^53 - 1)\n",
                   call.channel.c_str(), call.method.c_str());
      continue;
    }
    batch.push_back({call.channel, call.method, platform::jsonFromValue(call.arguments)});
  }
  return "window['__pelmarReceive_" + std::string(token) + "']?.(" +
         scriptSafe(platform::dumpJson(batch)) + ");";
}

}  // namespace pelmar::webview
