// The host, as the page reaches it: the channels it calls through the bridge the host gives its
// own pages (window.pelmar), and nothing else.

export const CORE = 'pelmar/singbox';
export const TRAY = 'pelmar/tray';
export const PROXY = 'pelmar/system_proxy';
export const PREFERENCES = 'pelmar/preferences';
export const CORE_INFO = 'pelmar/core';
export const WINDOW = 'pelmar/window';
export const AUTOSTART = 'pelmar/autostart';
export const PACKAGE_INFO = 'pelmar/package_info';

// Whether the page runs in Pelmar, with the bridge to call.
export const bridged = () => Boolean(window.pelmar);

// One method of one channel; its promise rejects with the host's error ({code, message,
// details, notImplemented}).
export const call = (channel, method, args = null) => window.pelmar.invokeMethod(channel, method, args);

// Calls from the host on `channel` go to `handler(method, args)`.
export const answer = (channel, handler) => window.pelmar.setMethodCallHandler(channel, handler);
