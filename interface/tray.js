// What the tray shows, and the page's controls that show the same: the page owns the truth and
// sends the tray a full snapshot with every change, as the tray expects. The tray's menu and its
// titles are the host's; the page gives it only this state.

import { TRAY, call } from './host.js';
import { $ } from './page.js';
import { failed } from './problems.js';
import { text } from './strings.js';

export const tray = {
  coreRunning: false,
  httpProxyEnabled: false,  // the desktop's proxy is the one this host set, not the person's own
  tunActive: false,
  currentNode: '',
  allNodes: [],
  nodeLatency: {},
  proxyPort: 0,
};

// What the page knows beside the tray's state: whether the core may set up TUN.
export const rights = { tunGranted: false };

// Shows the state on the page's controls and hands it to the tray.
export function render() {
  const badge = $('core-badge');
  badge.textContent = text(tray.coreRunning ? 'badge.running' : 'badge.stopped');
  badge.classList.toggle('on', tray.coreRunning);
  $('core-running').textContent = text(tray.coreRunning ? 'core.running' : 'core.stopped');
  $('start').disabled = tray.coreRunning;
  $('stop').disabled = !tray.coreRunning;
  $('reload').disabled = !tray.coreRunning;
  $('proxy-enabled').checked = tray.httpProxyEnabled;
  $('tun-active').checked = tray.tunActive;
  $('tun-state').textContent = text(rights.tunGranted ? 'tun.granted' : 'tun.notGranted');
  $('tun-grant').disabled = rights.tunGranted;
  // Without a port of the core's yet, the tray keeps its own.
  const state = tray.proxyPort > 0 ? tray : { ...tray, proxyPort: undefined };
  call(TRAY, 'updateState', state).catch((error) => failed(text('action.updateTray'), error));
}

// The tray's node menu: `group`'s nodes ({name, now, all}, or null for none), with the delays
// measured in whole milliseconds. Sent only when it changed.
export function showNodesInTray(group, delays) {
  const allNodes = group ? group.all : [];
  const currentNode = group ? group.now : '';
  const nodeLatency = {};
  for (const node of allNodes) {
    if (Number.isInteger(delays[node])) nodeLatency[node] = delays[node];
  }
  const changed = JSON.stringify([allNodes, currentNode, nodeLatency]) !==
    JSON.stringify([tray.allNodes, tray.currentNode, tray.nodeLatency]);
  Object.assign(tray, { allNodes, currentNode, nodeLatency });
  if (changed) render();
}

// One second's speeds beside the tray's icon.
export function showSpeedsInTray(up, down) {
  call(TRAY, 'updateTraffic', { up, down }).catch(() => {});
}
