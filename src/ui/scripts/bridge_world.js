// Runs in the bridge's own world, which alone has the message handler and the secret. It passes
// the main world's text on as it came, behind the secret: the host checks every message.
(() => {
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
