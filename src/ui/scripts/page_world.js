// Runs in the page's main world, before any of its scripts, and knows no secret. What it uses
// later is taken now, and what it keeps lives in objects without a prototype, so a page script
// that replaces JSON, dispatchEvent or an Object.prototype accessor reaches nothing of the
// bridge: every message goes through events on `node`, which is in the document only while it
// introduces itself to the bridge's world, before the page's scripts run.
(() => {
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
      const call = calls[i];
      const handler = callHandlers[call.channel];
      if (!handler) continue;
      try {
        const result = handler(call.method, call.args);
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
