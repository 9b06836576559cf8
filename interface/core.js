// The core and the desktop's settings as the page changes them through the host: starting and
// stopping the core, the system proxy, TUN mode, start at login, and the fields the page
// remembers. Every person's action runs through act().

import { AUTOSTART, CORE, CORE_INFO, PREFERENCES, PROXY, call } from './host.js';
import { $, say } from './page.js';
import { clearProblem, failed, rememberStart } from './problems.js';
import { findController, forgetController } from './controller.js';
import { text } from './strings.js';
import { render, rights, tray } from './tray.js';

// Fields the page remembers between runs, under these preference keys.
const remembered = {
  'core-path': 'ui.corePath',
  'config-path': 'ui.configPath',
  'tun-config-path': 'ui.tunConfigPath',
  'proxy-port': 'ui.proxyPort',
};

const corePath = () => $('core-path').value.trim();
const port = () => Number.parseInt($('proxy-port').value, 10);
const activeConfig = () => $(tray.tunActive ? 'tun-config-path' : 'config-path').value.trim();

// Fills the remembered fields in, and saves each as it changes.
export async function loadRemembered() {
  const values = await call(PREFERENCES, 'getAll');
  for (const [id, key] of Object.entries(remembered)) {
    const input = $(id);
    if (typeof values[key] === 'string') input.value = values[key];
    input.scrollLeft = input.scrollWidth;  // a long path shows its file name
    input.addEventListener('change', () => {
      call(PREFERENCES, 'set', { key, value: input.value }).catch((e) => failed(text('action.save'), e));
    });
  }
  tray.proxyPort = port() || tray.proxyPort;
}

// Reads whether the core runs and may set up TUN, and shows it.
export async function refreshCore() {
  const wasRunning = tray.coreRunning;
  tray.coreRunning = await call(CORE, 'isRunning');
  // A core that stopped (here, by the close button, or on its own) takes the system proxy that
  // pointed at it along: the desktop gets its own settings back.
  if (wasRunning && !tray.coreRunning && tray.httpProxyEnabled) {
    await call(PROXY, 'disable').catch((error) => failed(text('action.proxyOff'), error));
    await refreshProxy();
  }
  // Its controller comes and goes with it, wherever it was started or stopped.
  if (!wasRunning && tray.coreRunning) findController();
  if (wasRunning && !tray.coreRunning) forgetController(text('core.stopped'));
  const path = corePath();
  const permission = path ? await call(CORE, 'getTunPermission', { binaryPath: path }) : null;
  $('core-installed').textContent = text(permission && permission.exists ? 'core.installed' : 'core.missing');
  rights.tunGranted = Boolean(permission && permission.granted);
  render();
}

export async function refreshProxy() {
  try {
    const settings = await call(PROXY, 'get');
    tray.httpProxyEnabled = settings.byThisHost === true;
    if (tray.httpProxyEnabled) {
      $('proxy-state').textContent = text('proxy.ours', { host: settings.http.host, port: settings.http.port });
    } else if (settings.mode === 'manual' || settings.mode === 'auto') {
      $('proxy-state').textContent = text('proxy.theirs');
    } else {
      $('proxy-state').textContent = text('proxy.off');
    }
  } catch (error) {
    $('proxy-enabled').disabled = true;
    $('proxy-state').textContent = text('proxy.unreadable', { why: error.message });
  }
}

export async function refreshAutostart() {
  try {
    $('autostart').checked = await call(AUTOSTART, 'isEnabled');
    $('autostart').disabled = false;
    $('autostart-state').textContent = text('autostart.about');
  } catch (error) {
    $('autostart').disabled = true;
    $('autostart-state').textContent = text('autostart.unreadable', { why: error.message });
  }
}

// The switch shows what is on the disk afterwards, whether the change was made or not.
export async function setAutostart(enabled) {
  try {
    await call(AUTOSTART, enabled ? 'enable' : 'disable');
  } finally {
    await refreshAutostart();
  }
  return text(enabled ? 'done.autostartOn' : 'done.autostartOff');
}

// Runs one user action, `what` by name: its buttons wait, its outcome (what `work` resolves to,
// or its failure) is said, and what it changed is read again.
export async function act(what, work) {
  const buttons = [...document.querySelectorAll('.buttons button, .node-list button, #nodes-refresh')];
  buttons.forEach((button) => (button.disabled = true));
  say(text('working', { what }));
  try {
    say(await work());
  } catch (error) {
    failed(what, error);
  }
  buttons.forEach((button) => (button.disabled = false));
  await refreshCore().catch((error) => failed(text('action.readCore'), error));
}

export async function startCore() {
  if (!corePath() || !activeConfig()) throw new Error(text('need.paths'));
  clearProblem();
  const start = { binaryPath: corePath(), configPath: activeConfig() };
  rememberStart(start);
  await call(CORE, 'start', start);
  await proposePort();
  findController();
  return text('done.start');
}

export const stopCore = () => call(CORE, 'stop').then(() => text('done.stop'));
export const reloadCore = () => call(CORE, 'reload').then(() => text('done.reload'));

// The port the system proxy should point at is the core's own: the first mixed, http or socks
// inbound of the configuration it was started with.
async function proposePort() {
  const inbounds = await call(CORE_INFO, 'inbounds').catch(() => []);
  const inbound = inbounds.find((i) => ['mixed', 'http', 'socks'].includes(i.type) && i.port > 0);
  if (!inbound || String(inbound.port) === $('proxy-port').value) return;
  $('proxy-port').value = String(inbound.port);
  tray.proxyPort = inbound.port;
  await call(PREFERENCES, 'set', { key: remembered['proxy-port'], value: String(inbound.port) });
}

export async function setProxy(enabled) {
  if (enabled && !(port() >= 1 && port() <= 65535)) {
    await refreshProxy();
    throw new Error(text('need.port'));
  }
  tray.proxyPort = port();
  await call(PROXY, enabled ? 'enable' : 'disable', enabled ? { port: tray.proxyPort } : null);
  await refreshProxy();
  return text(enabled ? 'done.proxyOn' : 'done.proxyOff');
}

export async function setTun(active) {
  if (active && !rights.tunGranted) {
    await call(CORE, 'setTunPermission', { binaryPath: corePath() });
    await refreshCore();
    if (!rights.tunGranted) throw new Error(text('need.grant'));
  }
  tray.tunActive = active;
  // A running core picks the other configuration up only when it starts again.
  if (tray.coreRunning) {
    await call(CORE, 'stop');
    await startCore();
  }
  return text(active ? 'done.tunOn' : 'done.tunOff');
}

export async function grantTun() {
  try {
    await call(CORE, 'setTunPermission', { binaryPath: corePath() });
    return text('done.grant');
  } catch (error) {
    if (error.code === 'AUTH_CANCELLED') return text('problem.authCancelled');
    throw error;
  }
}

export async function clearTun() {
  await call(CORE, 'clearTunPermission', { binaryPath: corePath() });
  return text('done.clear');
}
