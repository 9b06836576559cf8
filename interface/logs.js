// The log panel: the core's output as the host keeps it (pelmar/core logs), asked for while the
// panel is shown, with a pause and a copy to the clipboard.

import { CORE_INFO, call } from './host.js';
import { $, say } from './page.js';
import { stripColours } from './problems.js';
import { locale, text } from './strings.js';

const LOG_BATCH = 200;  // lines asked for per poll
const LOG_KEPT = 2000;  // lines the panel keeps

const logs = { after: null, paused: false, unavailable: false, timer: 0, busy: false, kept: [] };

const logsShown = () => !$('logs').hidden && document.visibilityState === 'visible';

function logTime(time) {
  const when = typeof time === 'number' ? new Date(time < 1e12 ? time * 1000 : time) : new Date(String(time));
  return Number.isNaN(when.getTime()) ? '' : when.toLocaleTimeString(locale, { hour12: false });
}

function appendLogs(lines) {
  const pre = $('log-lines');
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  const fragment = document.createDocumentFragment();
  for (const line of lines) {
    if (!line || typeof line.text !== 'string') continue;
    const said = stripColours(line.text);
    const time = logTime(line.time);
    logs.kept.push(`${time} ${said}`);
    const row = document.createElement('div');
    if (/\b(FATAL|ERROR|panic)\b/.test(said)) row.className = 'log-error';
    else if (/\bWARN(ING)?\b/.test(said)) row.className = 'log-warn';
    const stamp = document.createElement('span');
    stamp.className = 'log-time';
    stamp.textContent = `${time} `;
    row.append(stamp, said);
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
    if (!answer || !Array.isArray(answer.lines)) throw new Error(text('logs.notLogs'));
    appendLogs(answer.lines);
    if (Number.isSafeInteger(answer.next)) logs.after = answer.next;
    if (answer.lines.length >= LOG_BATCH) wait = 0;
    $('logs-state').textContent = text(logs.kept.length ? 'logs.following' : 'logs.empty');
  } catch (error) {
    if (error.notImplemented) {
      logs.unavailable = true;
      $('logs-state').textContent = text('logs.notOffered');
    } else {
      $('logs-state').textContent = text('logs.unreadable', { why: error.message });
      wait = 5000;
    }
  }
  logs.busy = false;
  if (!logs.unavailable && logsShown() && !logs.paused) logs.timer = setTimeout(pollLogs, wait);
}

// Starts asking for the log, unless it is asked for already; it stops by itself once the panel
// is no longer shown.
export function followLogs() {
  if (!logs.timer) pollLogs();
}

export function pauseLogs() {
  logs.paused = !logs.paused;
  $('logs-pause').textContent = text(logs.paused ? 'logs.resume' : 'logs.pause');
  if (logs.paused) {
    clearTimeout(logs.timer);
    logs.timer = 0;
    $('logs-state').textContent = text('logs.paused');
  } else {
    followLogs();
  }
}

export async function copyLogs() {
  const kept = logs.kept.join('\n');
  try {
    await navigator.clipboard.writeText(kept);
  } catch (error) {
    // Without the asynchronous clipboard, the selection is copied the old way.
    const area = document.createElement('textarea');
    area.value = kept;
    document.body.append(area);
    area.select();
    const copied = document.execCommand('copy');
    area.remove();
    if (!copied) {
      say(text('clipboard.refused'), true);
      return;
    }
  }
  say(text('done.copyLogs', { count: logs.kept.length }));
}
