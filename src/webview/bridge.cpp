/*
 * Carries calls between a page and the host, through two injected scripts and the functions that
 * read and write their text. invokeMethod checks its arguments and sends "ID JSON" as an event to
 * the bridge's world, which puts the token in front and posts it. readPageMessage checks that
 * message, and the text from encodeReply settles the promise kept under the ID. Host calls go the
 * other way: deliveryScript, then __pelmarReceive, then the channel's handler. Both scripts need
 * the same origin, and bridgeScript and readPageMessage the same token.
 */
#include "webview/bridge.h"

#include <sys/random.h>

#include <cstdio>

#include "platform/value_json.h"
#include "wire/call_envelope.h"

namespace pelmar::webview {

namespace {

using platform::ChannelError;
using platform::Value;

// The events by which the page's world and the bridge's talk.
constexpr std::string_view kEventPrefix = "pelmar-bridge:";

// Runs in the page's main world, before any of its scripts, and knows no secret. What it uses
// later is taken now, and what it keeps lives in objects without a prototype, so a page script
// that replaces JSON, dispatchEvent or an Object.prototype accessor reaches nothing of the
// bridge: every message goes through events on `node`, which is in the document only while it
// introduces itself to the bridge's world, before the page's scripts run.
constexpr std::string_view kPageScript = R"JS((() => {
  'use strict';
  // The injection's URL pattern cannot name a port: the origin is checked here too.
  if (location.origin !== '@ORIGIN@' || 'pelmar' in window) return;
  const apply = Reflect.apply;
  const listen = EventTarget.prototype.addEventListener;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const append = Node.prototype.appendChild;
  const remove = Node.prototype.removeChild;
  const detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  const hasOwn = Object.prototype.hasOwnProperty;
  const keysOf = Object.keys;
  const indexOf = String.prototype.indexOf;
  const slice = String.prototype.slice;
  const startsWith = String.prototype.startsWith;
  const NewEvent = CustomEvent;
  const NewPromise = Promise;
  const NewError = Error;
  const NewTypeError = TypeError;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const isFinite = Number.isFinite;
  const isInteger = Number.isInteger;
  const isSafeInteger = Number.isSafeInteger;
  const logError = console.error;
  const node = document.createElement('pelmar-bridge');
  const pending = Object.create(null);
  const callHandlers = Object.create(null);
  let next = 0;
  let connected = false;

  const send = (type, text) =>
    apply(dispatch, node, [new NewEvent('@EVENT@' + type, {__proto__: null, detail: text})]);
  const listenTo = (target, type, listener) => apply(listen, target, ['@EVENT@' + type, listener]);

  // Introduces `node` to the bridge's world; which of the two scripts runs first is the engine's
  // choice, so the bridge asks again with "ready" when it comes second.
  function connect() {
    if (connected) return;
    const root = document.documentElement || document;
    apply(append, root, [node]);
    apply(dispatch, node, [new NewEvent('@EVENT@hello', {__proto__: null, bubbles: true})]);
    apply(remove, root, [node]);
  }

  function failure(code, message, details) {
    const error = new NewError(message);
    error.code = code;
    error.details = details === undefined ? null : details;
    return error;
  }

  // Refuses what the host's values cannot carry unchanged, before anything is sent.
  function problem(value, depth) {
    if (depth > 128) return 'the arguments nest deeper than 128 levels';
    switch (typeof value) {
      case 'number':
        if (!isFinite(value)) return 'the number ' + value + ' has no JSON form';
        if (isInteger(value) && !isSafeInteger(value)) {
          return 'the integer ' + value + ' is beyond ±(2^53 - 1) and would be rounded';
        }
        return null;
      case 'bigint':
        return 'a BigInt (' + value + ') is no value of the host';
      case 'object': {
        if (value === null) return null;
        const keys = keysOf(value);
        for (let i = 0; i < keys.length; i++) {
          const inner = problem(value[keys[i]], depth + 1);
          if (inner) return inner;
        }
        return null;
      }
      default:
        return null;
    }
  }

  function invokeMethod(channel, method, args) {
    return new NewPromise((resolve, reject) => {
      if (typeof channel !== 'string' || typeof method !== 'string') {
        throw failure('BAD_ARGS', 'invokeMethod(channel, method, args): channel and method are strings');
      }
      if (args === undefined) args = null;
      const refused = problem(args, 0);
      if (refused) {
        throw failure(apply(startsWith, refused, ['the integer']) ? 'UNSAFE_INTEGER' : 'BAD_ARGS', refused);
      }
      if (!connected) throw failure('NO_REPLY', channel + ' ' + method + ': the host is not reachable');
      const id = ++next;
      pending[id] = {__proto__: null, resolve, reject, channel, method};
      send('call', id + ' ' + stringify({__proto__: null, channel, method, args}));
    });
  }

  // "ID ANSWER" from the bridge's world; no answer when the host gave none.
  function receiveReply(event) {
    const text = apply(detailOf, event, []);
    if (typeof text !== 'string') return;
    const space = apply(indexOf, text, [' ']);
    const id = apply(slice, text, [0, space]);
    const call = pending[id];
    if (space < 0 || !call) return;
    delete pending[id];
    const answer = apply(slice, text, [space + 1]);
    if (answer === '') {
      call.reject(failure('NO_REPLY', call.channel + ' ' + call.method + ': the host gave no answer'));
      return;
    }
    const reply = parse(answer);
    if (apply(hasOwn, reply, ['result'])) {
      call.resolve(reply.result);
    } else if (apply(hasOwn, reply, ['notImplemented'])) {
      const error = failure('NOT_IMPLEMENTED', call.channel + ' ' + call.method + ' is not implemented');
      error.notImplemented = true;
      call.reject(error);
    } else {
      call.reject(failure(reply.error.code, reply.error.message, reply.error.details));
    }
  }

  function setMethodCallHandler(channel, handler) {
    if (typeof channel !== 'string') throw new NewTypeError('the channel is a string');
    const had = apply(hasOwn, callHandlers, [channel]);
    if (handler === null || handler === undefined) {
      delete callHandlers[channel];
    } else if (typeof handler === 'function') {
      callHandlers[channel] = handler;
    } else {
      throw new NewTypeError('the handler is a function or null');
    }
    const has = apply(hasOwn, callHandlers, [channel]);
    if (has !== had) send('handler', stringify({__proto__: null, handler: channel, set: has}));
  }

  function receiveHostCalls(event) {
    const text = apply(detailOf, event, []);
    if (typeof text !== 'string') return;
    const calls = parse(text);
    for (let i = 0; i < calls.length; i++) {
      const handler = callHandlers[calls[i][0]];
      if (!handler) continue;
      try {
        const result = handler(calls[i][1], calls[i][2]);
        if (result && typeof result.catch === 'function') result.catch(logError);
      } catch (error) {
        logError(error);
      }
    }
  }

  listenTo(node, 'connected', () => { connected = true; });
  listenTo(node, 'reply', receiveReply);
  listenTo(node, 'host', receiveHostCalls);
  listenTo(document, 'ready', connect);
  connect();
  Object.defineProperty(window, 'pelmar', {
    value: Object.freeze({invokeMethod, setMethodCallHandler}),
    enumerable: true,
  });
})();
)JS";

// Runs in the bridge's own world, which alone has the message handler and the secret. It passes
// the main world's text on as it came, behind the secret: the host checks every message.
constexpr std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  const token = '@TOKEN@';
  if (location.origin !== '@ORIGIN@') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.@HANDLER@;
  if (!handler) return;
  let node = null;
  const send = (type, text) => node.dispatchEvent(new CustomEvent('@EVENT@' + type, {detail: text}));
  // A JSON object from the page, with the secret put in front of its members.
  const post = (body) => handler.postMessage('{"token":"' + token + '",' + body.slice(1));

  function call(event) {
    const text = event.detail;
    const space = typeof text === 'string' ? text.indexOf(' ') : -1;
    if (space < 0) return;
    const id = text.slice(0, space);
    post(text.slice(space + 1)).then(
        (answer) => send('reply', id + ' ' + (typeof answer === 'string' ? answer : '')),
        () => send('reply', id + ' '));
  }

  document.addEventListener('@EVENT@hello', (event) => {
    if (node) return;
    node = event.target;
    node.addEventListener('@EVENT@call', call);
    node.addEventListener('@EVENT@handler', (event) => {
      if (typeof event.detail === 'string') post(event.detail).catch(() => {});
    });
    send('connected', '');
  }, true);
  document.dispatchEvent(new CustomEvent('@EVENT@ready'));
  Object.defineProperty(window, '__pelmarReceive', {
    value: (text) => { if (node) send('host', text); },
  });
})();
)JS";

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again: a match at 10 replaced by three characters continues at 13. `from` must not be
  // empty, since an empty pattern matches at every position and the loop would not end.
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
  // JSON allows U+2028 and U+2029 raw inside strings, but JavaScript before ES2019 takes them as
  // line ends, which would break the string literal. The escapes read back as the same characters.
  replaceAll(json, "\u2028", "\\u2028");
  replaceAll(json, "\u2029", "\\u2029");
  // A backslash before a slash is a valid escape in both JSON and JavaScript strings, so the value
  // stays the same while the text can no longer hold the start of a closing tag. In JSON this pair
  // of characters occurs only inside strings, so no structure is touched.
  replaceAll(json, "</", "<\\/");
  return json;
}

}  // namespace

// Hex digits need no escaping, which matters because bridgeScript puts the token into a quoted
// script literal and that script puts it unescaped into JSON.
std::string makeBridgeToken() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal. Only what arrived
  // is counted, and the next call fills from there: after 10 bytes it asks for the remaining 6.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string token;
  char digits[3];
  for (unsigned char byte : bytes) {
    // The zero padding keeps two digits for each byte, so 10 becomes "0a" and 16 bytes make 32
    // digits. The buffer's third place is for the terminating null.
    std::snprintf(digits, sizeof digits, "%02x", byte);
    token += digits;
  }
  return token;
}

// The origin lands unescaped in a single-quoted literal, so it must hold no quote, backslash or
// line break. It must also be written just as location.origin gives it, or the script returns
// before it defines window.pelmar. The token is not a parameter here, because page scripts share
// this world.
std::string pageScript(std::string_view origin) {
  std::string script(kPageScript);
  replaceAll(script, "@ORIGIN@", origin);
  replaceAll(script, "@EVENT@", kEventPrefix);
  return script;
}

// The handler name is pasted in as a property name, so it has to be a valid JavaScript identifier.
// The event prefix must be the one pageScript uses: with another, the hello and ready events would
// miss each other and invokeMethod would keep rejecting with NO_REPLY.
std::string bridgeScript(std::string_view token, std::string_view origin) {
  std::string script(kBridgeScript);
  replaceAll(script, "@TOKEN@", token);
  replaceAll(script, "@ORIGIN@", origin);
  replaceAll(script, "@HANDLER@", kBridgeHandlerName);
  replaceAll(script, "@EVENT@", kEventPrefix);
  return script;
}

// Checks in a fixed order: size, envelope, token, then the kind of message. Whatever fails comes
// back as a ChannelError rather than an exception from here, and neither a handler change nor a
// call is returned before the token has matched.
PageMessage readPageMessage(std::string_view text, std::string_view token) {
  // Measured before parsing, so an oversized text costs no parse. A message of exactly the bound
  // passes.
  if (text.size() > kMaxPageMessageBytes) {
    return ChannelError{"FRAME_TOO_LARGE",
                        "the message is " + std::to_string(text.size()) +
                            " bytes, over the bound of " + std::to_string(kMaxPageMessageBytes) +
                            " bytes (1 MiB)",
                        std::nullopt};
  }
  // The kSafe range holds the page to integers that a JavaScript number represents exactly, the
  // same limit that problem() applies in the page script.
  auto read = wire::readEnvelope(text, wire::IntegerRange::kSafe);
  if (auto* bad = std::get_if<wire::BadFrame>(&read)) {
    return ChannelError{std::move(bad->code), std::move(bad->message), std::nullopt};
  }
  wire::Envelope& envelope = std::get<wire::Envelope>(read);
  const platform::ValueMap& members = envelope.others;
  // Returns null for an absent member only; one present with a JSON null gives a pointer to that
  // value. The pointers lead into the envelope, so they may be used only until it is moved into
  // callOf below.
  const auto member = [&members](const char* name) -> const Value* {
    const auto found = members.find(name);
    return found != members.end() ? &found->second : nullptr;
  };
  const Value* given = member("token");
  // An absent token, one that is not a string and a wrong one all get the same answer, which does
  // not tell them apart.
  if (given == nullptr || given->asString() == nullptr || *given->asString() != token) {
    return ChannelError{"FORBIDDEN", "this page may not call the host", std::nullopt};
  }
  // The presence of "handler" alone makes this a handler message, so {"handler": null} is refused
  // here as a bad frame and not tried as a call.
  if (const Value* handler = member("handler")) {
    const Value* set = member("set");
    // asBool() is tested for holding a value, not for being true: "set": false is valid and
    // reports that the page removed its handler.
    if (handler->asString() == nullptr || set == nullptr || !set->asBool()) {
      return badFrame("a handler message needs a string handler and a boolean set");
    }
    return PageHandler{*handler->asString(), *set->asBool()};
  }
  // The envelope is given up here, and `given` and `members` must not be read afterwards.
  auto call = wire::callOf(std::move(envelope));
  if (auto* bad = std::get_if<wire::BadFrame>(&call)) {
    return ChannelError{std::move(bad->code), std::move(bad->message), std::nullopt};
  }
  auto& decoded = std::get<wire::DecodedCall>(call);
  return PageCall{std::move(decoded.channel), std::move(decoded.method),
                  std::move(decoded.arguments)};
}

// Tells whether the set of channels really changed, so a repeated message counts as no change.
// Setting "a" twice and then removing it twice returns true, false, true, false.
bool PageHandlers::change(const PageHandler& handler) {
  return handler.set ? channels_.insert(handler.channel).second
                     : channels_.erase(handler.channel) > 0;
}

// Hands over the channels that had a handler and forgets them. The names are copied out before the
// set is emptied, and a second call in a row returns an empty list.
std::vector<std::string> PageHandlers::clear() {
  std::vector<std::string> out(channels_.begin(), channels_.end());
  channels_.clear();
  return out;
}

// Limited to safe integers because the page reads the text with JSON.parse, which would turn
// 9007199254740993 into 9007199254740992 without notice. The page script looks for "result" first,
// then "notImplemented", and takes anything else as an error with code, message and details.
std::string encodeReply(const platform::ReplyValue& reply) {
  return wire::writeReply(reply, wire::IntegerRange::kSafe);
}

// Encodes the batch twice: once as JSON, then as a string literal holding that JSON. A call of
// method "b" on channel "a" with argument 1 becomes [["a","b",1]] and is passed as
// "[[\"a\",\"b\",1]]", which receiveHostCalls parses again. The optional call does nothing in a
// page where the bridge did not define the receiver, and an empty list yields a script that calls
// no handler.
std::string deliveryScript(const std::vector<HostCall>& calls) {
  nlohmann::json batch = nlohmann::json::array();
  for (const HostCall& call : calls) {
    // Only the call with the unsafe integer is dropped; the others keep their order. The page gets
    // no sign of it, so the log line is the one trace.
    if (wire::holdsUnsafeInteger(call.arguments, wire::IntegerRange::kSafe)) {
      std::fprintf(stderr, "pelmar: %s %s not sent to the page: an integer beyond ±(2^53 - 1)\n",
                   call.channel.c_str(), call.method.c_str());
      continue;
    }
    // The order is fixed by receiveHostCalls, which picks the handler by element 0 and passes it
    // elements 1 and 2.
    batch.push_back({call.channel, call.method, platform::jsonFromValue(call.arguments)});
  }
  // The batch goes on to the page's world as text.
  return "window.__pelmarReceive?.(" + scriptSafe(platform::dumpJson(platform::dumpJson(batch))) +
         ");";
}

}  // namespace pelmar::webview
