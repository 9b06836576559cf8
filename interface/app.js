// Pelmar's default interface: a small page that drives the host's channels through the bridge
// the host gives its own pages (window.pelmar). Every control calls one channel method; the
// tray is kept in step with what the page knows and its menu choices come back here. The
// speeds and the nodes come from the core's own controller on this machine, which the host
// names (pelmar/core controller) and the page's policy lets it reach.
'use strict';

const CORE = 'pelmar/singbox';
const TRAY = 'pelmar/tray';
const PROXY = 'pelmar/system_proxy';
const PREFERENCES = 'pelmar/preferences';
const CORE_INFO = 'pelmar/core';
const WINDOW = 'pelmar/window';
const AUTOSTART = 'pelmar/autostart';

const GRAPH_SECONDS = 60;
const LOG_BATCH = 200;  // lines asked for per poll
const LOG_KEPT = 2000;  // lines the panel keeps
const DELAY_URL = 'https://www.gstatic.com/generate_204';
const DELAY_TIMEOUT_MS = 5000;
const DELAY_TESTS_AT_ONCE = 4;
const CONTROLLER_TIMEOUT_MS = 10000;
const LOOPBACK_HOSTS = ['127.0.0.1', 'localhost', '[::1]'];

const call = (channel, method, args = null) => window.pelmar.invokeMethod(channel, method, args);
const $ = (id) => document.getElementById(id);

// What the tray shows; sent whole with every change, as the tray expects a full snapshot.
const tray = {
  coreRunning: false,
  httpProxyEnabled: false,  // the desktop's proxy is the one this host set, not the person's own
  tunActive: false,
  currentNode: '',
  allNodes: [],
  nodeLatency: {},
  proxyPort: 0,
};
let tunGranted = false;
// What the page last started the core with, for the command line a failure shows.
let lastStart = null;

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

// ----- what went wrong, in words a person can act on

// A line of a Go program's stack trace, or of the runtime's report around it: never the reason.
const STACK_LINE = [
  /^goroutine \d+ \[/,
  /\.go:\d+( \+0x[0-9a-f]+)?$/,
  /^created by /,
  /^\[signal /,
  /^exit status \d+$/,
  /^[\w./*()[\]{}-]+\(.*\)$/,  // a frame's function: main.main(), pkg.(*T).Run({0x1, ...})
];
const stripColours = (text) => text.replace(/\x1b\[[0-9;]*[A-Za-z]/g, '');

// The line of a core's output that says why it stopped: a panic, a FATAL or ERROR line, else
// the last line that is not part of a stack trace. Empty when there is none.
function reasonIn(output) {
  const lines = stripColours(output).split('\n').map((line) => line.trim())
    .filter((line) => line && !STACK_LINE.some((pattern) => pattern.test(line)));
  const telling = lines.find((line) => /^(panic:|fatal error:)|\b(FATAL|ERROR)\b/.test(line));
  const line = telling || lines[lines.length - 1] || '';
  const reason = line
    .replace(/^[+-]\d{4} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d /, '')  // sing-box's time stamp
    .replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, '')          // Go's log time stamp
    .replace(/^(panic|fatal error): /, '')
    .replace(/^(FATAL|ERROR)(\[\d+\])? ?/, '');
  return reason.length > 300 ? reason.slice(0, 300) + '…' : reason;
}

// The file name of a path.
const baseName = (path) => path.slice(path.lastIndexOf('/') + 1);

// What to do about a core that stopped with `output`, started from `binaryPath`; `otherwise`
// when the output tells nothing known.
function hintForOutput(output, binaryPath, otherwise) {
  const text = stripColours(output);
  if (/V2Ray \d|v2ray\.com\/|Using config from STDIN|flag provided but not defined|unknown command|^usage:/im.test(text) ||
      /v2ray|xray/i.test(baseName(binaryPath || ''))) {
    return '这个核心似乎不认识 Pelmar 启动它的命令行。Debian 自带的 v2ray（4.x）要用 -config 指定配置，' +
      '收到 run -c 时会改读标准输入而退出：请改用 sing-box，或 v2ray 5 及以上版本。';
  }
  if (/address already in use/i.test(text)) {
    return '配置里的端口已被占用（也许另一个核心还在运行）：关闭占用它的程序，或在配置文件中换一个端口。';
  }
  if (/(operation not permitted|permission denied)/i.test(text) && /tun|netlink|route|bind/i.test(text)) {
    return '核心缺少网络管理权限：在「TUN 模式」中点击「授予网络管理权限」，或改用不需要 TUN 的配置。';
  }
  if (/no such file or directory/i.test(text)) {
    return '核心找不到它需要的文件：检查「配置文件」一栏的路径，以及配置中引用的文件是否存在。';
  }
  if (/decode config|parse config|unknown field|invalid character|cannot unmarshal|unexpected end of JSON|json:/i.test(text)) {
    return '配置文件有误：按上面的提示修改配置文件，然后再启动。';
  }
  return otherwise;
}

// The command line the host runs the core with.
const commandLine = (start) => start && `${start.binaryPath} run -c ${start.configPath}`;

// A failed call, as the problem box and the status line show it: {summary, hint, output,
// command}. Only summary is always there.
function explain(error) {
  if (error.notImplemented) return { summary: '宿主不支持此操作', hint: '这个版本的 Pelmar 没有提供这项功能。' };
  const message = String(error.message || error.code || '未知错误');
  const details = typeof error.details === 'string' ? error.details : '';
  switch (error.code) {
    case 'START_FAILED': {
      if (message.startsWith('binary not found at path: ')) {
        return {
          summary: `找不到核心程序：${message.slice('binary not found at path: '.length)}`,
          hint: '检查「核心程序」一栏的路径，或把 sing-box 可执行文件放到这个位置。',
          output: details,
        };
      }
      if (message.startsWith('sing-box 启动失败')) {
        // The host's message ends with the core's last error line, which may be a stack frame:
        // the reason is looked for in the core's whole output.
        const reason = reasonIn(details) || reasonIn(message.replace(/^sing-box 启动失败：?/, ''));
        return {
          summary: '核心启动后立即退出' + (reason ? `：${reason}` : ''),
          hint: hintForOutput(details, lastStart && lastStart.binaryPath,
            '展开下面核心的完整输出查看原因。'),
          output: details,
          command: commandLine(lastStart),
        };
      }
      let hint = '确认「核心程序」指向 sing-box 可执行文件。';
      if (/permission denied/i.test(message)) hint = '核心程序没有执行权限，或它所在的文件系统不允许执行程序（noexec）。';
      if (/exec format error/i.test(message)) hint = '这个文件不是本机能运行的程序：架构不符，或根本不是可执行文件。';
      return { summary: `无法运行核心程序：${message}`, hint, output: details, command: commandLine(lastStart) };
    }
    case 'NOT_RUNNING':
      return { summary: '核心未运行，无法重新加载配置', hint: '先启动核心。' };
    case 'AUTH_CANCELLED':
      return { summary: '已取消授权' };
    case 'PERMISSION_FAILED':
      return {
        summary: `授予网络管理权限失败：${message}`,
        hint: '授权需要管理员密码；没有弹出认证窗口时，确认桌面运行着 polkit 认证代理。',
      };
    case 'NO_REPLY':
      return { summary: '宿主没有回应', hint: '重新打开窗口；仍然如此时，退出并重新启动 Pelmar。' };
    default:
      return { summary: message };
  }
}

function showProblem(title, problem) {
  $('core-problem').hidden = false;
  $('problem-summary').textContent = `${title}：${problem.summary}`;
  $('problem-hint').textContent = problem.hint || '';
  $('problem-hint').hidden = !problem.hint;
  $('problem-command').textContent = problem.command ? `启动命令：${problem.command}` : '';
  $('problem-command').hidden = !problem.command;
  $('problem-output').textContent = problem.output || '';
  $('problem-details').hidden = !problem.output;
}

function clearProblem() {
  $('core-problem').hidden = true;
}

function failed(what, error) {
  const problem = explain(error);
  say(`${what}：${problem.summary}`, true);
  // What the person can do something about goes in the box beside the core's controls.
  if (problem.hint || problem.output) showProblem(what, problem);
}

// The core ended while nobody asked it to: what it said last, and what to do.
function coreEnded(exit) {
  const lines = Array.isArray(exit.lines) ? exit.lines : [];
  const output = lines.map((line) => (typeof line === 'string' ? line : String((line && line.text) || ''))).join('\n');
  let how = '';
  if (Number.isInteger(exit.code)) how = `退出码 ${exit.code}`;
  if (typeof exit.signal === 'string' || Number.isInteger(exit.signal)) how = `信号 ${exit.signal}`;
  const reason = reasonIn(output);
  showProblem('核心意外退出', {
    summary: [how, reason].filter(Boolean).join('，') || '没有留下输出',
    hint: hintForOutput(output, lastStart && lastStart.binaryPath,
      output ? '展开下面核心的完整输出查看原因；需要时重新启动核心。' : '需要时重新启动核心。'),
    output,
    command: commandLine(lastStart),
  });
  say('核心意外退出', true);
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
  // Its controller comes and goes with it, wherever it was started or stopped.
  if (!wasRunning && tray.coreRunning) findController();
  if (wasRunning && !tray.coreRunning) forgetController('核心未运行');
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
  const buttons = [...document.querySelectorAll('.buttons button, .node-list button, #nodes-refresh')];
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
  clearProblem();
  lastStart = { binaryPath: corePath(), configPath: activeConfig() };
  await call(CORE, 'start', lastStart);
  await proposePort();
  findController();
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

// ----- the core's controller: speeds and nodes

// The controller the page talks to: {url, secret}, or null with the reason it has none.
const controller = { info: null, why: '核心未运行', generation: 0 };

// Whether `url` is an http address on this machine; the secret is sent nowhere else.
function loopbackBase(url) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch (error) {
    return null;
  }
  if (parsed.protocol !== 'http:' || !LOOPBACK_HOSTS.includes(parsed.hostname) ||
      parsed.username || parsed.password) {
    return null;
  }
  // The page's policy cannot name ::1 (WebKit's grammar has no IPv6 address): localhost
  // resolves to it.
  if (parsed.hostname === '[::1]') parsed.hostname = 'localhost';
  return parsed.origin + parsed.pathname.replace(/\/+$/, '');
}

function useController(info) {
  if (info === null || info === undefined) {
    forgetController('核心的配置没有启用控制接口（experimental.clash_api），无法显示速度和节点');
    return;
  }
  const base = info && typeof info.url === 'string' ? loopbackBase(info.url) : null;
  if (!base) {
    forgetController('核心的控制接口不在本机，不会连接它');
    return;
  }
  const secret = typeof info.secret === 'string' ? info.secret : '';
  if (controller.info && controller.info.base === base && controller.info.secret === secret) return;
  forgetController('');
  controller.info = { base, secret };
  controller.why = '';
  followTraffic(controller.generation);
  loadNodes().catch((error) => showNodesState(`读取节点失败：${error.message}`));
}

// Asks the host where the running core's controller is.
async function findController() {
  try {
    useController(await call(CORE_INFO, 'controller'));
  } catch (error) {
    forgetController(error.notImplemented
      ? '宿主暂不提供核心的控制接口，无法显示速度和节点'
      : `无法读取核心的控制接口：${error.message}`);
  }
}

function forgetController(why) {
  controller.generation++;
  controller.info = null;
  controller.why = why;
  stopTraffic();
  dropNodes(why);
}

// A request to the controller, with its secret; the answer's JSON (null for none).
async function askController(path, options = {}) {
  const info = controller.info;
  if (!info) throw new Error(controller.why || '没有核心的控制接口');
  const headers = {};
  if (info.secret) headers.Authorization = `Bearer ${info.secret}`;
  if (options.body) headers['Content-Type'] = 'application/json';
  const response = await fetch(info.base + path, {
    ...options,
    headers,
    signal: AbortSignal.timeout(options.timeout || CONTROLLER_TIMEOUT_MS),
  });
  const text = await response.text();
  if (!response.ok) {
    let said = '';
    try {
      said = JSON.parse(text).message || '';
    } catch (error) {
      said = text.slice(0, 200);
    }
    throw new Error(`控制接口回答 ${response.status}${said ? `（${said}）` : ''}`);
  }
  return text ? JSON.parse(text) : null;
}

// ----- speeds

const traffic = { samples: [], socket: null, abort: null, retry: 0, timer: 0 };

function formatSpeed(bytes) {
  const units = ['B/s', 'K/s', 'M/s', 'G/s'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  return `${value.toFixed(digits)} ${units[unit]}`;
}

function showSpeeds(up, down) {
  const upText = up === null ? '—' : formatSpeed(up);
  const downText = down === null ? '—' : formatSpeed(down);
  $('header-up').textContent = upText;
  $('header-down').textContent = downText;
  $('traffic-up').textContent = upText;
  $('traffic-down').textContent = downText;
}

// One second's figures from the controller: {"up": bytes, "down": bytes}. Anything else is
// skipped.
function onTraffic(text, generation) {
  if (generation !== controller.generation) return;
  let sample;
  try {
    sample = JSON.parse(text);
  } catch (error) {
    return;
  }
  const figure = (value) => (Number.isFinite(value) && value >= 0 ? Math.min(Math.round(value), Number.MAX_SAFE_INTEGER) : 0);
  if (!sample || typeof sample !== 'object') return;
  const up = figure(sample.up);
  const down = figure(sample.down);
  traffic.retry = 0;
  traffic.samples.push({ up, down });
  if (traffic.samples.length > GRAPH_SECONDS) traffic.samples.shift();
  showSpeeds(up, down);
  $('traffic-state').textContent = `实时速度来自核心的控制接口（${new URL(controller.info.base).host}）`;
  drawGraph();
  call(TRAY, 'updateTraffic', { up, down }).catch(() => {});
}

// Follows the controller's traffic: a WebSocket first; a streamed fetch when the socket is
// refused before it said anything. Followed again, a little later each time, when it ends
// while the core runs.
function followTraffic(generation) {
  const info = controller.info;
  if (!info || generation !== controller.generation) return;
  $('traffic-state').textContent = '正在连接核心的控制接口…';
  const url = `${info.base.replace(/^http/, 'ws')}/traffic` +
    (info.secret ? `?token=${encodeURIComponent(info.secret)}` : '');
  let socket;
  try {
    socket = new WebSocket(url);
  } catch (error) {
    streamTraffic(generation);
    return;
  }
  traffic.socket = socket;
  let heard = false;
  socket.onmessage = (event) => {
    heard = true;
    if (typeof event.data === 'string') onTraffic(event.data, generation);
  };
  socket.onclose = () => {
    if (traffic.socket === socket) traffic.socket = null;
    if (generation !== controller.generation) return;
    if (heard) followLater(generation);
    else streamTraffic(generation);
  };
}

async function streamTraffic(generation) {
  const info = controller.info;
  if (!info || generation !== controller.generation) return;
  const abort = new AbortController();
  traffic.abort = abort;
  try {
    const headers = info.secret ? { Authorization: `Bearer ${info.secret}` } : {};
    const response = await fetch(`${info.base}/traffic`, { headers, signal: abort.signal });
    if (!response.ok) throw new Error(`控制接口回答 ${response.status}`);
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let pending = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      pending += decoder.decode(value, { stream: true });
      for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
        onTraffic(pending.slice(0, end), generation);
        pending = pending.slice(end + 1);
      }
      if (pending.length > 65536) pending = '';  // no line is that long: not the traffic
    }
  } catch (error) {
    if (abort.signal.aborted) return;
    if (generation === controller.generation) {
      $('traffic-state').textContent = `无法读取速度：${error.message}，稍后重试`;
    }
  }
  if (traffic.abort === abort) traffic.abort = null;
  followLater(generation);
}

function followLater(generation) {
  if (generation !== controller.generation) return;
  const wait = Math.min(1000 * 2 ** traffic.retry, 30000);
  traffic.retry++;
  traffic.timer = setTimeout(() => {
    traffic.timer = 0;
    followTraffic(generation);
  }, wait);
}

function stopTraffic() {
  if (traffic.socket) traffic.socket.close();
  if (traffic.abort) traffic.abort.abort();
  if (traffic.timer) clearTimeout(traffic.timer);
  const hadSpeeds = traffic.samples.length > 0;
  Object.assign(traffic, { socket: null, abort: null, timer: 0, retry: 0, samples: [] });
  showSpeeds(null, null);
  $('traffic-state').textContent = controller.why || '—';
  drawGraph();
  // The tray does not go on showing the speeds of a core that is gone.
  if (hadSpeeds) call(TRAY, 'updateTraffic', { up: 0, down: 0 }).catch(() => {});
}

// The last minute's speeds: download filled, upload as a line, scaled to the highest.
function drawGraph() {
  const canvas = $('traffic-graph');
  if (document.visibilityState !== 'visible' || canvas.clientWidth === 0) return;
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
  }
  const context = canvas.getContext('2d');
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  context.clearRect(0, 0, width, height);
  const style = getComputedStyle(document.documentElement);
  const colour = (name) => style.getPropertyValue(name).trim();
  const samples = traffic.samples;
  const top = Math.max(1024, ...samples.map((s) => Math.max(s.up, s.down)));
  const step = width / (GRAPH_SECONDS - 1);
  const x = (i) => width - (samples.length - 1 - i) * step;
  const y = (value) => height - 4 - (value / top) * (height - 22);

  context.strokeStyle = colour('--line');
  context.lineWidth = 1;
  for (const fraction of [0.25, 0.5, 0.75]) {
    const at = Math.round(y(top * fraction)) + 0.5;
    context.beginPath();
    context.moveTo(0, at);
    context.lineTo(width, at);
    context.stroke();
  }
  context.fillStyle = colour('--muted');
  context.font = `11px ${colour('--mono') || 'monospace'}`;
  context.fillText(formatSpeed(top), 6, 13);
  context.fillText('60 秒', width - 40, 13);
  if (samples.length < 2) return;

  context.beginPath();
  context.moveTo(x(0), height);
  samples.forEach((s, i) => context.lineTo(x(i), y(s.down)));
  context.lineTo(x(samples.length - 1), height);
  context.closePath();
  context.globalAlpha = 0.25;
  context.fillStyle = colour('--down');
  context.fill();
  context.globalAlpha = 1;
  for (const [key, name] of [['down', '--down'], ['up', '--up']]) {
    context.beginPath();
    samples.forEach((s, i) => (i ? context.lineTo(x(i), y(s[key])) : context.moveTo(x(i), y(s[key]))));
    context.strokeStyle = colour(name);
    context.lineWidth = 1.5;
    context.stroke();
  }
}

// ----- nodes

// The controller's selector groups ({name, now, all}), the group the tray's node menu shows,
// and the delays measured (node name → ms, or a word when the test failed).
const nodes = { groups: [], trayGroup: null, delays: {}, testing: new Set() };

function showNodesState(text) {
  $('nodes-state').textContent = text;
}

async function loadNodes() {
  const answer = await askController('/proxies');
  const proxies = answer && typeof answer.proxies === 'object' && answer.proxies ? answer.proxies : {};
  const groups = [];
  for (const [name, proxy] of Object.entries(proxies)) {
    if (!proxy || proxy.type !== 'Selector' || !Array.isArray(proxy.all)) continue;
    const all = proxy.all.filter((node) => typeof node === 'string');
    groups.push({ name, now: typeof proxy.now === 'string' ? proxy.now : '', all });
    // A delay the core measured before counts until the page measures one itself.
    for (const node of all) {
      const history = proxies[node] && Array.isArray(proxies[node].history) ? proxies[node].history : [];
      const last = history[history.length - 1];
      if (!(node in nodes.delays) && last && Number.isInteger(last.delay) && last.delay > 0) {
        nodes.delays[node] = last.delay;
      }
    }
  }
  // GLOBAL holds everything and is the clash API's own: the person's groups come first.
  groups.sort((a, b) => (a.name === 'GLOBAL') - (b.name === 'GLOBAL'));
  nodes.groups = groups;
  nodes.trayGroup = groups[0] || null;
  showNodesState(groups.length ? '点击节点即可切换；「测速」经由核心测量每个节点的延迟。'
    : '核心的配置中没有可以手动选择的节点组（selector）。');
  renderNodes();
  syncTrayNodes();
}

function dropNodes(why) {
  nodes.groups = [];
  nodes.trayGroup = null;
  showNodesState(why || '—');
  renderNodes();
  syncTrayNodes();
}

// The tray's node menu is the first group's.
function syncTrayNodes() {
  const group = nodes.trayGroup;
  const allNodes = group ? group.all : [];
  const currentNode = group ? group.now : '';
  const nodeLatency = {};
  for (const node of allNodes) {
    if (Number.isInteger(nodes.delays[node])) nodeLatency[node] = nodes.delays[node];
  }
  const changed = JSON.stringify([allNodes, currentNode, nodeLatency]) !==
    JSON.stringify([tray.allNodes, tray.currentNode, tray.nodeLatency]);
  Object.assign(tray, { allNodes, currentNode, nodeLatency });
  if (changed) render();
}

function delayLabel(node) {
  const delay = nodes.delays[node];
  const label = document.createElement('span');
  label.className = 'delay';
  if (Number.isInteger(delay)) {
    label.textContent = `${delay} ms`;
    label.classList.add(delay < 300 ? 'good' : delay < 1000 ? 'slow' : 'bad');
  } else if (typeof delay === 'string') {
    label.textContent = delay;
    label.classList.add('bad');
  }
  return label;
}

function renderNodes() {
  const list = $('groups');
  list.replaceChildren();
  for (const group of nodes.groups) {
    const box = document.createElement('div');
    box.className = 'group';
    const head = document.createElement('div');
    head.className = 'group-head';
    const title = document.createElement('h3');
    title.textContent = group.name;
    const now = document.createElement('p');
    now.className = 'facts';
    now.textContent = group.now ? `当前：${group.now}` : '当前：—';
    const test = document.createElement('button');
    test.textContent = nodes.testing.has(group.name) ? '测速中…' : '测速';
    test.disabled = nodes.testing.has(group.name);
    test.addEventListener('click', () => testDelays(group));
    head.append(title, now, test);
    const items = document.createElement('ul');
    items.className = 'node-list';
    for (const node of group.all) {
      const button = document.createElement('button');
      button.classList.toggle('current', node === group.now);
      button.setAttribute('aria-pressed', String(node === group.now));
      button.title = node;
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = node;
      button.append(name, delayLabel(node));
      button.addEventListener('click', () => {
        if (node !== group.now) act('切换节点', () => switchNode(group.name, node));
      });
      const item = document.createElement('li');
      item.append(button);
      items.append(item);
    }
    box.append(head, items);
    list.append(box);
  }
}

async function switchNode(group, node) {
  await askController(`/proxies/${encodeURIComponent(group)}`, {
    method: 'PUT',
    body: JSON.stringify({ name: node }),
  });
  await loadNodes();
  return `${group} 已切换到 ${node}`;
}

// Measures the group's nodes through the core, a few at a time.
async function testDelays(group) {
  nodes.testing.add(group.name);
  renderNodes();
  const queue = [...new Set(group.all)];
  const query = `?timeout=${DELAY_TIMEOUT_MS}&url=${encodeURIComponent(DELAY_URL)}`;
  const worker = async () => {
    for (let node = queue.shift(); node !== undefined; node = queue.shift()) {
      try {
        const answer = await askController(`/proxies/${encodeURIComponent(node)}/delay${query}`,
          { timeout: DELAY_TIMEOUT_MS + 2000 });
        nodes.delays[node] = answer && Number.isInteger(answer.delay) && answer.delay > 0 ? answer.delay : '失败';
      } catch (error) {
        nodes.delays[node] = /\b(408|504)\b|timed? ?out/i.test(error.message) || error.name === 'TimeoutError' ? '超时' : '失败';
      }
      renderNodes();
    }
  };
  await Promise.all(Array.from({ length: DELAY_TESTS_AT_ONCE }, worker));
  nodes.testing.delete(group.name);
  renderNodes();
  syncTrayNodes();
}

// ----- the core's log

const logs = { after: null, paused: false, unavailable: false, timer: 0, busy: false, kept: [] };

const logsShown = () => !$('logs').hidden && document.visibilityState === 'visible';

function logTime(time) {
  const when = typeof time === 'number' ? new Date(time < 1e12 ? time * 1000 : time) : new Date(String(time));
  return Number.isNaN(when.getTime()) ? '' : when.toLocaleTimeString('zh-CN', { hour12: false });
}

function appendLogs(lines) {
  const pre = $('log-lines');
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  const fragment = document.createDocumentFragment();
  for (const line of lines) {
    if (!line || typeof line.text !== 'string') continue;
    const text = stripColours(line.text);
    const time = logTime(line.time);
    logs.kept.push(`${time} ${text}`);
    const row = document.createElement('div');
    if (/\b(FATAL|ERROR|panic)\b/.test(text)) row.className = 'log-error';
    else if (/\bWARN(ING)?\b/.test(text)) row.className = 'log-warn';
    const stamp = document.createElement('span');
    stamp.className = 'log-time';
    stamp.textContent = `${time} `;
    row.append(stamp, text);
    fragment.append(row);
  }
  pre.append(fragment);
  while (logs.kept.length > LOG_KEPT) {
    logs.kept.shift();
    pre.firstChild.remove();
  }
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

// Asks the host for the lines after the last one shown, about once a second while the panel is
// shown; at once again while it has a full batch to give.
async function pollLogs() {
  logs.timer = 0;
  if (!logsShown() || logs.paused || logs.unavailable || logs.busy) return;
  logs.busy = true;
  let wait = 1000;
  try {
    const args = logs.after === null ? { limit: LOG_BATCH } : { after: logs.after, limit: LOG_BATCH };
    const answer = await call(CORE_INFO, 'logs', args);
    if (!answer || !Array.isArray(answer.lines)) throw new Error('宿主的回答不是日志');
    appendLogs(answer.lines);
    if (Number.isSafeInteger(answer.next)) logs.after = answer.next;
    if (answer.lines.length >= LOG_BATCH) wait = 0;
    $('logs-state').textContent = logs.kept.length ? '核心最近的输出（每秒更新）' : '核心还没有输出';
  } catch (error) {
    if (error.notImplemented) {
      logs.unavailable = true;
      $('logs-state').textContent = '宿主暂不提供核心日志';
    } else {
      $('logs-state').textContent = `读取日志失败：${error.message}，稍后重试`;
      wait = 5000;
    }
  }
  logs.busy = false;
  if (!logs.unavailable && logsShown() && !logs.paused) logs.timer = setTimeout(pollLogs, wait);
}

function followLogs() {
  if (!logs.timer) pollLogs();
}

function pauseLogs() {
  logs.paused = !logs.paused;
  $('logs-pause').textContent = logs.paused ? '继续' : '暂停';
  if (logs.paused) {
    clearTimeout(logs.timer);
    logs.timer = 0;
    $('logs-state').textContent = '已暂停：新的输出在继续后显示';
  } else {
    followLogs();
  }
}

async function copyLogs() {
  const text = logs.kept.join('\n');
  try {
    await navigator.clipboard.writeText(text);
  } catch (error) {
    // Without the asynchronous clipboard, the selection is copied the old way.
    const area = document.createElement('textarea');
    area.value = text;
    document.body.append(area);
    area.select();
    const copied = document.execCommand('copy');
    area.remove();
    if (!copied) {
      say('无法写入剪贴板', true);
      return;
    }
  }
  say(`已复制 ${logs.kept.length} 行日志`);
}

// ----- tabs

function showTab(tab) {
  for (const other of document.querySelectorAll('[role="tab"]')) {
    const selected = other === tab;
    other.setAttribute('aria-selected', String(selected));
    $(other.getAttribute('aria-controls')).hidden = !selected;
  }
  if (tab.id === 'tab-logs') followLogs();
  if (tab.id === 'tab-overview') drawGraph();
}

// ----- calls from the host

// The tray's menu choices.
function onTrayCall(method, args) {
  if (method !== 'trayAction' || !args) return;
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
    case 'switchNode': {
      const group = nodes.trayGroup;
      const node = args.nodeName;
      if (!group || typeof node !== 'string' || !group.all.includes(node)) {
        say(`切换节点：节点「${node}」不在当前的节点列表中`, true);
        break;
      }
      act('切换节点', () => switchNode(group.name, node));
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
    forgetController('核心未运行');
  } else {
    return;
  }
  refreshCore().catch((error) => failed('读取核心状态', error));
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
  window.pelmar.setMethodCallHandler(CORE_INFO, onCoreCall);
  const controls = {
    start: ['click', '启动核心', startCore],
    stop: ['click', '停止核心', () => call(CORE, 'stop').then(() => '核心已停止')],
    reload: ['click', '重新加载配置', () => call(CORE, 'reload').then(() => '核心已重新加载配置')],
    'proxy-enabled': ['change', '设置系统代理', () => setProxy($('proxy-enabled').checked)],
    'tun-active': ['change', '设置 TUN 模式', () => setTun($('tun-active').checked)],
    'tun-grant': ['click', '授予网络管理权限', grantTun],
    'tun-clear': ['click', '撤销权限', clearTun],
    autostart: ['change', '设置开机启动', () => setAutostart($('autostart').checked)],
    'nodes-refresh': ['click', '刷新节点', () => loadNodes().then(() => '节点已刷新')],
  };
  for (const [id, [event, what, work]] of Object.entries(controls)) {
    $(id).addEventListener(event, () => act(what, work));
  }
  for (const tab of document.querySelectorAll('[role="tab"]')) {
    tab.addEventListener('click', () => showTab(tab));
  }
  $('logs-pause').addEventListener('click', pauseLogs);
  $('logs-copy').addEventListener('click', copyLogs);
  window.addEventListener('resize', drawGraph);
  const reread = () => refreshCore().catch((e) => failed('读取核心状态', e));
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

  showSpeeds(null, null);
  drawGraph();
  $('traffic-state').textContent = controller.why;
  showNodesState(controller.why);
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
