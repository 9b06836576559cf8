// The core's own controller on this machine (its clash API), which the host names
// (pelmar/core controller): the speeds it streams, drawn and handed to the tray, and its
// selector groups, whose nodes the page switches and measures through the core.

import { CORE_INFO, call } from './host.js';
import { $ } from './page.js';
import { text } from './strings.js';
import { showNodesInTray, showSpeedsInTray } from './tray.js';

const GRAPH_SECONDS = 60;
const DELAY_URL = 'https://www.gstatic.com/generate_204';
const DELAY_TIMEOUT_MS = 5000;
const DELAY_TESTS_AT_ONCE = 4;
const CONTROLLER_TIMEOUT_MS = 10000;
const LOOPBACK_HOSTS = ['127.0.0.1', 'localhost', '[::1]'];

// The controller the page talks to: {base, secret}, or null with the reason it has none. The
// generation counts the controllers used, so that what an earlier one sends late is dropped.
const controller = { info: null, why: text('core.stopped'), generation: 0 };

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

// Follows the controller `info` ({url, secret}, as pelmar/core names it; null for a core without
// one): its speeds and its nodes.
export function useController(info) {
  if (info === null || info === undefined) {
    forgetController(text('controller.none'));
    return;
  }
  const base = info && typeof info.url === 'string' ? loopbackBase(info.url) : null;
  if (!base) {
    forgetController(text('controller.notLocal'));
    return;
  }
  const secret = typeof info.secret === 'string' ? info.secret : '';
  if (controller.info && controller.info.base === base && controller.info.secret === secret) return;
  forgetController('');
  controller.info = { base, secret };
  controller.why = '';
  followTraffic(controller.generation);
  loadNodes().catch((error) => showNodesState(text('nodes.unreadable', { why: error.message })));
}

// Asks the host where the running core's controller is.
export async function findController() {
  try {
    useController(await call(CORE_INFO, 'controller'));
  } catch (error) {
    forgetController(error.notImplemented
      ? text('controller.notOffered')
      : text('controller.unreadable', { why: error.message }));
  }
}

// Stops following the controller; `why` says in its place why there are no speeds or nodes.
export function forgetController(why) {
  controller.generation++;
  controller.info = null;
  controller.why = why;
  stopTraffic();
  dropNodes(why);
}

// What the page shows before it knows of a controller.
export function showControllerState() {
  showSpeeds(null, null);
  drawGraph();
  $('traffic-state').textContent = controller.why;
  showNodesState(controller.why);
}

// A request to the controller, with its secret; the answer's JSON (null for none).
async function askController(path, options = {}) {
  const info = controller.info;
  if (!info) throw new Error(controller.why || text('controller.missing'));
  const headers = {};
  if (info.secret) headers.Authorization = `Bearer ${info.secret}`;
  if (options.body) headers['Content-Type'] = 'application/json';
  const response = await fetch(info.base + path, {
    ...options,
    headers,
    signal: AbortSignal.timeout(options.timeout || CONTROLLER_TIMEOUT_MS),
  });
  const body = await response.text();
  if (!response.ok) {
    let said = '';
    try {
      said = JSON.parse(body).message || '';
    } catch (error) {
      said = body.slice(0, 200);
    }
    throw new Error(said ? text('controller.answeredWith', { status: response.status, said })
      : text('controller.answered', { status: response.status }));
  }
  return body ? JSON.parse(body) : null;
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
function onTraffic(line, generation) {
  if (generation !== controller.generation) return;
  let sample;
  try {
    sample = JSON.parse(line);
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
  $('traffic-state').textContent = text('traffic.live', { host: new URL(controller.info.base).host });
  drawGraph();
  showSpeedsInTray(up, down);
}

// Follows the controller's traffic: a WebSocket first; a streamed fetch when the socket is
// refused before it said anything. Followed again, a little later each time, when it ends
// while the core runs.
function followTraffic(generation) {
  const info = controller.info;
  if (!info || generation !== controller.generation) return;
  $('traffic-state').textContent = text('traffic.connecting');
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
    if (!response.ok) throw new Error(text('controller.answered', { status: response.status }));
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
      $('traffic-state').textContent = text('traffic.unreadable', { why: error.message });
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
  if (hadSpeeds) showSpeedsInTray(0, 0);
}

// The last minute's speeds: download filled, upload as a line, scaled to the highest.
export function drawGraph() {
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
  context.fillText(text('traffic.graphSpan'), width - 40, 13);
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

// The controller's selector groups ({name, now, all}), the group the tray's node menu shows
// (the first), and the delays measured (node name → ms, or a word when the test failed).
const nodes = { groups: [], trayGroup: null, delays: {}, testing: new Set() };

// What a click on a node does: set by the page's wiring, which runs it as a person's action.
let onNodeChosen = () => {};

export function whenNodeChosen(handler) {
  onNodeChosen = handler;
}

function showNodesState(state) {
  $('nodes-state').textContent = state;
}

export async function loadNodes() {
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
  showNodesState(text(groups.length ? 'nodes.help' : 'nodes.none'));
  renderNodes();
  showNodesInTray(nodes.trayGroup, nodes.delays);
}

function dropNodes(why) {
  nodes.groups = [];
  nodes.trayGroup = null;
  showNodesState(why || '—');
  renderNodes();
  showNodesInTray(nodes.trayGroup, nodes.delays);
}

// The group of the tray's node menu, or null.
export const trayGroup = () => nodes.trayGroup;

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
    now.textContent = text('nodes.current', { node: group.now || '—' });
    const test = document.createElement('button');
    test.textContent = text(nodes.testing.has(group.name) ? 'nodes.testing' : 'nodes.test');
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
        if (node !== group.now) onNodeChosen(group, node);
      });
      const item = document.createElement('li');
      item.append(button);
      items.append(item);
    }
    box.append(head, items);
    list.append(box);
  }
}

// Switches `group` (a group's name) to `node`; what the status line says of it.
export async function switchNode(group, node) {
  await askController(`/proxies/${encodeURIComponent(group)}`, {
    method: 'PUT',
    body: JSON.stringify({ name: node }),
  });
  await loadNodes();
  return text('done.switchNode', { group, node });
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
        nodes.delays[node] = answer && Number.isInteger(answer.delay) && answer.delay > 0
          ? answer.delay : text('nodes.failed');
      } catch (error) {
        nodes.delays[node] = /\b(408|504)\b|timed? ?out/i.test(error.message) || error.name === 'TimeoutError'
          ? text('nodes.timedOut') : text('nodes.failed');
      }
      renderNodes();
    }
  };
  await Promise.all(Array.from({ length: DELAY_TESTS_AT_ONCE }, worker));
  nodes.testing.delete(group.name);
  renderNodes();
  showNodesInTray(nodes.trayGroup, nodes.delays);
}
