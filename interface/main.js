// Pelmar's default interface: a small page that drives the host's channels through the bridge
// the host gives its own pages (window.pelmar). Every control calls one channel method; the
// tray is kept in step with what the page knows and its menu choices come back here. The
// speeds and the nodes come from the core's own controller on this machine, which the host
// names (pelmar/core controller) and the page's policy lets it reach.
//
// This module wires the page together: its texts, its controls, the tabs, and the calls the
// host makes to the page (the tray's choices, a core started or ended elsewhere).

import {
  act, clearTun, grantTun, loadRemembered, refreshAutostart, refreshCore, refreshProxy,
  reloadCore, setAutostart, setProxy, setTun, startCore, stopCore,
} from './core.js';
import {
  drawGraph, findController, forgetController, loadNodes, showControllerState, switchNode,
  trayGroup, useController, whenNodeChosen,
} from './controller.js';
import { CORE_INFO, PACKAGE_INFO, TRAY, WINDOW, answer, bridged, call } from './host.js';
import { copyLogs, followLogs, pauseLogs } from './logs.js';
import { $, say } from './page.js';
import { clearProblem, coreEnded, failed } from './problems.js';
import { fillTexts, text } from './strings.js';
import { tray } from './tray.js';

function showTab(tab) {
  for (const other of document.querySelectorAll('[role="tab"]')) {
    const selected = other === tab;
    other.setAttribute('aria-selected', String(selected));
    $(other.getAttribute('aria-controls')).hidden = !selected;
  }
  if (tab.id === 'tab-logs') followLogs();
  if (tab.id === 'tab-overview') drawGraph();
}

const switchTo = (group, node) => act(text('action.switchNode'), () => switchNode(group.name, node));

// The tray's menu choices.
function onTrayCall(method, args) {
  if (method !== 'trayAction' || !args) return;
  switch (args.action) {
    case 'showWindow':
      call(WINDOW, 'show').then(() => call(WINDOW, 'focus'));
      break;
    case 'toggleProxy':
      act(text('action.toggleProxy'), () => setProxy(!tray.httpProxyEnabled));
      break;
    case 'toggleTun':
      act(text('action.toggleTun'), () => setTun(!tray.tunActive));
      break;
    case 'switchNode': {
      const group = trayGroup();
      const node = args.nodeName;
      if (!group || typeof node !== 'string' || !group.all.includes(node)) {
        say(text('tray.unknownNode', { node }), true);
        break;
      }
      switchTo(group, node);
      break;
    }
    case 'quit':
      call(WINDOW, 'destroy');
      break;
  }
}

// The host tells of a core started or ended elsewhere (the tray, pelmarctl, a crash); the page
// follows without showing the window.
function onCoreCall(method, args) {
  if (method === 'coreStarted') {
    clearProblem();
    if (args && 'controller' in args) useController(args.controller);
    else findController();
  } else if (method === 'coreExited') {
    if (args && args.requested === false) coreEnded(args);
    forgetController(text('core.stopped'));
  } else {
    return;
  }
  refreshCore().catch((error) => failed(text('action.readCore'), error));
}

async function showAbout() {
  const info = await call(PACKAGE_INFO, 'getAll');
  const build = info.buildNumber ? text('about.build', { build: info.buildNumber }) : '';
  $('about-text').textContent = `${info.appName || 'Pelmar'} ${info.version}${build} · ${info.packageName}`;
}

async function main() {
  fillTexts(document);
  if (!bridged()) {
    say(text('noHost'), true);
    return;
  }
  answer(TRAY, onTrayCall);
  answer(CORE_INFO, onCoreCall);
  const controls = {
    start: ['click', 'action.start', startCore],
    stop: ['click', 'action.stop', stopCore],
    reload: ['click', 'action.reload', reloadCore],
    'proxy-enabled': ['change', 'action.setProxy', () => setProxy($('proxy-enabled').checked)],
    'tun-active': ['change', 'action.setTun', () => setTun($('tun-active').checked)],
    'tun-grant': ['click', 'action.grant', grantTun],
    'tun-clear': ['click', 'action.clear', clearTun],
    autostart: ['change', 'action.autostart', () => setAutostart($('autostart').checked)],
    'nodes-refresh': ['click', 'action.refreshNodes', () => loadNodes().then(() => text('done.refreshNodes'))],
  };
  for (const [id, [event, what, work]] of Object.entries(controls)) {
    $(id).addEventListener(event, () => act(text(what), work));
  }
  whenNodeChosen(switchTo);
  for (const tab of document.querySelectorAll('[role="tab"]')) {
    tab.addEventListener('click', () => showTab(tab));
  }
  $('logs-pause').addEventListener('click', pauseLogs);
  $('logs-copy').addEventListener('click', copyLogs);
  window.addEventListener('resize', drawGraph);
  const reread = () => refreshCore().catch((e) => failed(text('action.readCore'), e));
  $('core-path').addEventListener('change', reread);
  // The core may have stopped or started while the window was hidden (pelmarctl may start it):
  // read it again whenever the window shows. The close button stops the core as the window
  // hides, and the stop lands a moment later: read it again a few times then, until it is seen
  // stopped, so that the tray does not go on offering a core that is gone.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') {
      drawGraph();
      followLogs();
      return reread();
    }
    let wait = 250;
    const check = async () => {
      await reread();
      if (tray.coreRunning && document.visibilityState === 'hidden' && wait < 8000) {
        setTimeout(check, (wait *= 2));
      }
    };
    setTimeout(check, wait);
  });

  showControllerState();
  try {
    await loadRemembered();
    await call(TRAY, 'init');
    await Promise.all([refreshProxy(), refreshAutostart(), showAbout()]);
    await refreshCore();
    say(text('ready'));
  } catch (error) {
    failed(text('action.connect'), error);
  }
}

main();
