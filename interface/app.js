// Pelmar's default interface: a small page that drives the host's channels through the bridge
// the host gives its own pages (window.pelmar). Every control calls one channel method; the
// tray is kept in step with what the page knows and its menu choices come back here.
'use strict';

const CORE = 'pelmar/singbox';
const TRAY = 'pelmar/tray';
const PROXY = 'pelmar/system_proxy';
const PREFERENCES = 'pelmar/preferences';
const CORE_INFO = 'pelmar/core';
const WINDOW = 'pelmar/window';
const AUTOSTART = 'pelmar/autostart';

const call = (channel, method, args = null) => window.pelmar.invokeMethod(channel, method, args);
const $ = (id) => document.getElementById(id);

// What the tray shows; sent whole with every change, as the tray expects a full snapshot.
const tray = {
  coreRunning: false,
  httpProxyEnabled: false,  // the desktop's proxy is the one this host set, not the person's own
  tunActive: false,
  currentNode: '',
  allNodes: [],
  proxyPort: 0,
};
let tunGranted = false;

// Fields the page remembers between runs, under these preference keys.
const remembered = {
  'core-path': 'ui.corePath',
  'config-path': 'ui.configPath',
  'tun-config-path': 'ui.tunConfigPath',
  'proxy-port': 'ui.proxyPort',
};

function say(text, isError = false) {
  const footer = $('message');
  footer.textContent = text;
  footer.classList.toggle('error', isError);
}

function failed(what, error) {
  const reason = error.notImplemented ? '宿主不支持此操作' : error.message || error.code;
  say(`${what}：${reason}`, true);
}

const corePath = () => $('core-path').value.trim();
const port = () => Number.parseInt($('proxy-port').value, 10);
const activeConfig = () => $(tray.tunActive ? 'tun-config-path' : 'config-path').value.trim();

function render() {
  const badge = $('core-badge');
  badge.textContent = tray.coreRunning ? '运行中' : '未运行';
  badge.classList.toggle('on', tray.coreRunning);
  $('core-running').textContent = tray.coreRunning ? '核心正在运行' : '核心未运行';
  $('start').disabled = tray.coreRunning;
  $('stop').disabled = !tray.coreRunning;
  $('reload').disabled = !tray.coreRunning;
  $('proxy-enabled').checked = tray.httpProxyEnabled;
  $('tun-active').checked = tray.tunActive;
  $('tun-state').textContent = tunGranted ? '核心已获得网络管理权限' : '核心尚未获得网络管理权限';
  $('tun-grant').disabled = tunGranted;
  // Without a port of the core's yet, the tray keeps its own.
  const state = tray.proxyPort > 0 ? tray : { ...tray, proxyPort: undefined };
  call(TRAY, 'updateState', state).catch((error) => failed('更新托盘', error));
}

async function refreshCore() {
  const wasRunning = tray.coreRunning;
  tray.coreRunning = await call(CORE, 'isRunning');
  // A core that stopped (here, by the close button, or on its own) takes the system proxy that
  // pointed at it along: the desktop gets its own settings back.
  if (wasRunning && !tray.coreRunning && tray.httpProxyEnabled) {
    await call(PROXY, 'disable').catch((error) => failed('关闭系统代理', error));
    await refreshProxy();
  }
  const path = corePath();
  const permission = path ? await call(CORE, 'getTunPermission', { binaryPath: path }) : null;
  $('core-installed').textContent = permission && permission.exists ? '核心已安装' : '未找到核心';
  tunGranted = Boolean(permission && permission.granted);
  render();
}

async function refreshProxy() {
  try {
    const settings = await call(PROXY, 'get');
    tray.httpProxyEnabled = settings.byThisHost === true;
    if (tray.httpProxyEnabled) {
      $('proxy-state').textContent = `系统代理：${settings.http.host}:${settings.http.port}`;
    } else if (settings.mode === 'manual' || settings.mode === 'auto') {
      $('proxy-state').textContent = '系统代理由系统设置管理，未指向本应用';
    } else {
      $('proxy-state').textContent = '系统代理未启用';
    }
  } catch (error) {
    $('proxy-enabled').disabled = true;
    $('proxy-state').textContent = `无法读取系统代理：${error.message}`;
  }
}

async function refreshAutostart() {
  try {
    $('autostart').checked = await call(AUTOSTART, 'isEnabled');
    $('autostart').disabled = false;
    $('autostart-state').textContent = '登录桌面时在后台启动，只显示托盘图标';
  } catch (error) {
    $('autostart').disabled = true;
    $('autostart-state').textContent = `无法读取开机启动设置：${error.message}`;
  }
}

// The switch shows what is on the disk afterwards, whether the change was made or not.
async function setAutostart(enabled) {
  try {
    await call(AUTOSTART, enabled ? 'enable' : 'disable');
  } finally {
    await refreshAutostart();
  }
  return enabled ? '已设置开机启动' : '已取消开机启动';
}

// Runs one user action: its buttons wait, its outcome is said, and what it changed is read again.
async function act(what, work) {
  const buttons = [...document.querySelectorAll('button')];
  buttons.forEach((button) => (button.disabled = true));
  say(`${what}…`);
  try {
    say(await work());
  } catch (error) {
    failed(what, error);
  }
  buttons.forEach((button) => (button.disabled = false));
  await refreshCore().catch((error) => failed('读取核心状态', error));
}

async function startCore() {
  if (!corePath() || !activeConfig()) throw new Error('请先填写核心程序和配置文件的路径');
  await call(CORE, 'start', { binaryPath: corePath(), configPath: activeConfig() });
  await proposePort();
  return '核心已启动';
}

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

async function setProxy(enabled) {
  if (enabled && !(port() >= 1 && port() <= 65535)) {
    await refreshProxy();
    throw new Error('请先填写核心的代理端口（1–65535）');
  }
  tray.proxyPort = port();
  await call(PROXY, enabled ? 'enable' : 'disable', enabled ? { port: tray.proxyPort } : null);
  await refreshProxy();
  return enabled ? '系统代理已启用' : '系统代理已关闭';
}

async function setTun(active) {
  if (active && !tunGranted) {
    await call(CORE, 'setTunPermission', { binaryPath: corePath() });
    await refreshCore();
    if (!tunGranted) throw new Error('核心仍未获得网络管理权限');
  }
  tray.tunActive = active;
  // A running core picks the other configuration up only when it starts again.
  if (tray.coreRunning) {
    await call(CORE, 'stop');
    await startCore();
  }
  return active ? 'TUN 模式已启用' : 'TUN 模式已关闭';
}

async function grantTun() {
  try {
    await call(CORE, 'setTunPermission', { binaryPath: corePath() });
    return '已授予网络管理权限';
  } catch (error) {
    if (error.code === 'AUTH_CANCELLED') return '已取消授权';
    throw error;
  }
}

async function clearTun() {
  await call(CORE, 'clearTunPermission', { binaryPath: corePath() });
  return '已撤销权限';
}

// The tray's menu choices.
function onTrayCall(method, args) {
  if (method !== 'trayAction') return;
  switch (args.action) {
    case 'showWindow':
      call(WINDOW, 'show').then(() => call(WINDOW, 'focus'));
      break;
    case 'toggleProxy':
      act('切换系统代理', () => setProxy(!tray.httpProxyEnabled));
      break;
    case 'toggleTun':
      act('切换 TUN 模式', () => setTun(!tray.tunActive));
      break;
    case 'quit':
      call(WINDOW, 'destroy');
      break;
  }
}

async function loadRemembered() {
  const values = await call(PREFERENCES, 'getAll');
  for (const [id, key] of Object.entries(remembered)) {
    const input = $(id);
    if (typeof values[key] === 'string') input.value = values[key];
    input.scrollLeft = input.scrollWidth;  // a long path shows its file name
    input.addEventListener('change', () => {
      call(PREFERENCES, 'set', { key, value: input.value }).catch((e) => failed('保存设置', e));
    });
  }
  tray.proxyPort = port() || tray.proxyPort;
}

async function showAbout() {
  const info = await call('pelmar/package_info', 'getAll');
  const build = info.buildNumber ? `（${info.buildNumber}）` : '';
  $('about-text').textContent = `${info.appName || 'Pelmar'} ${info.version}${build} · ${info.packageName}`;
}

async function main() {
  if (!window.pelmar) {
    say('此页面不在 Pelmar 中运行，无法连接宿主。', true);
    return;
  }
  window.pelmar.setMethodCallHandler(TRAY, onTrayCall);
  const controls = {
    start: ['click', '启动核心', startCore],
    stop: ['click', '停止核心', () => call(CORE, 'stop').then(() => '核心已停止')],
    reload: ['click', '重新加载配置', () => call(CORE, 'reload').then(() => '核心已重新加载配置')],
    'proxy-enabled': ['change', '设置系统代理', () => setProxy($('proxy-enabled').checked)],
    'tun-active': ['change', '设置 TUN 模式', () => setTun($('tun-active').checked)],
    'tun-grant': ['click', '授予网络管理权限', grantTun],
    'tun-clear': ['click', '撤销权限', clearTun],
    autostart: ['change', '设置开机启动', () => setAutostart($('autostart').checked)],
  };
  for (const [id, [event, what, work]] of Object.entries(controls)) {
    $(id).addEventListener(event, () => act(what, work));
  }
  const reread = () => refreshCore().catch((e) => failed('读取核心状态', e));
  $('core-path').addEventListener('change', reread);
  // The host tells of the core's life as it happens: a core that started (pelmarctl may start
  // it) or one that exited on its own, with its last words.
  window.pelmar.setMethodCallHandler(CORE_INFO, (method, args) => {
    if (method === 'coreExited') {
      const lines = args && Array.isArray(args.lines) ? args.lines : [];
      const last = lines.length > 0 ? String(lines[lines.length - 1]) : '';
      say(last ? `核心已退出：${last}` : '核心已退出', true);
    }
    if (method === 'coreStarted' || method === 'coreExited') reread();
  });
  // The core may have stopped or started while the window was hidden (pelmarctl may start it):
  // read it again whenever the window shows. The close button stops the core as the window
  // hides, and the stop lands a moment later: read it again a few times then, until it is seen
  // stopped, so that the tray does not go on offering a core that is gone.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') return reread();
    let wait = 250;
    const check = async () => {
      await reread();
      if (tray.coreRunning && document.visibilityState === 'hidden' && wait < 8000) {
        setTimeout(check, (wait *= 2));
      }
    };
    setTimeout(check, wait);
  });

  try {
    await loadRemembered();
    await call(TRAY, 'init');
    await Promise.all([refreshProxy(), refreshAutostart(), showAbout()]);
    await refreshCore();
    say('就绪');
  } catch (error) {
    failed('连接宿主', error);
  }
}

main();
