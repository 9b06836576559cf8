// What went wrong, in words a person can act on: a failed call, a core that would not start, a
// core that ended on its own. What the person can do something about goes in the box beside
// the core's controls; the status line says what failed.

import { $, say } from './page.js';
import { text } from './strings.js';

// The host's own words for a core it could not start (src/core/core_channel.cpp): not the page's.
const CORE_EXITED = 'sing-box 启动失败';
const NOT_FOUND = 'binary not found at path: ';

// What the page last started the core with, for the command line a failure shows.
let lastStart = null;

export function rememberStart(start) {
  lastStart = start;
}

// A line of a Go program's stack trace, or of the runtime's report around it: never the reason.
const STACK_LINE = [
  /^goroutine \d+ \[/,
  /\.go:\d+( \+0x[0-9a-f]+)?$/,
  /^created by /,
  /^\[signal /,
  /^exit status \d+$/,
  /^[\w./*()[\]{}-]+\(.*\)$/,  // a frame's function: main.main(), pkg.(*T).Run({0x1, ...})
];
export const stripColours = (output) => output.replace(/\x1b\[[0-9;]*[A-Za-z]/g, '');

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
  const said = stripColours(output);
  if (/V2Ray \d|v2ray\.com\/|Using config from STDIN|flag provided but not defined|unknown command|^usage:/im.test(said) ||
      /v2ray|xray/i.test(baseName(binaryPath || ''))) {
    return text('hint.commandLine');
  }
  if (/address already in use/i.test(said)) return text('hint.portTaken');
  if (/(operation not permitted|permission denied)/i.test(said) && /tun|netlink|route|bind/i.test(said)) {
    return text('hint.noRights');
  }
  if (/no such file or directory/i.test(said)) return text('hint.missingFile');
  if (/decode config|parse config|unknown field|invalid character|cannot unmarshal|unexpected end of JSON|json:/i.test(said)) {
    return text('hint.badConfig');
  }
  return otherwise;
}

// The command line the host runs the core with.
const commandLine = (start) => start && `${start.binaryPath} run -c ${start.configPath}`;

// A failed call, as the problem box and the status line show it: {summary, hint, output,
// command}. Only summary is always there.
function explain(error) {
  if (error.notImplemented) {
    return { summary: text('problem.notImplemented'), hint: text('problem.notImplementedHint') };
  }
  const message = String(error.message || error.code || text('problem.unknown'));
  const details = typeof error.details === 'string' ? error.details : '';
  switch (error.code) {
    case 'START_FAILED': {
      if (message.startsWith(NOT_FOUND)) {
        return {
          summary: text('problem.noCore', { path: message.slice(NOT_FOUND.length) }),
          hint: text('problem.noCoreHint'),
          output: details,
        };
      }
      if (message.startsWith(CORE_EXITED)) {
        // The host's message ends with the core's last error line, which may be a stack frame:
        // the reason is looked for in the core's whole output.
        const reason = reasonIn(details) || reasonIn(message.slice(CORE_EXITED.length).replace(/^：/, ''));
        return {
          summary: reason ? text('problem.exitedAtOnceBecause', { reason }) : text('problem.exitedAtOnce'),
          hint: hintForOutput(details, lastStart && lastStart.binaryPath, text('problem.seeOutput')),
          output: details,
          command: commandLine(lastStart),
        };
      }
      let hint = text('problem.cannotRunHint');
      if (/permission denied/i.test(message)) hint = text('problem.notExecutable');
      if (/exec format error/i.test(message)) hint = text('problem.wrongFormat');
      return {
        summary: text('problem.cannotRun', { why: message }),
        hint,
        output: details,
        command: commandLine(lastStart),
      };
    }
    case 'NOT_RUNNING':
      return { summary: text('problem.notRunning'), hint: text('problem.notRunningHint') };
    case 'AUTH_CANCELLED':
      return { summary: text('problem.authCancelled') };
    case 'PERMISSION_FAILED':
      return {
        summary: text('problem.grantFailed', { why: message }),
        hint: text('problem.grantFailedHint'),
      };
    case 'NO_REPLY':
      return { summary: text('problem.noReply'), hint: text('problem.noReplyHint') };
    default:
      return { summary: message };
  }
}

function showProblem(title, problem) {
  $('core-problem').hidden = false;
  $('problem-summary').textContent = text('failed', { what: title, why: problem.summary });
  $('problem-hint').textContent = problem.hint || '';
  $('problem-hint').hidden = !problem.hint;
  $('problem-command').textContent = problem.command ? text('problem.command', { command: problem.command }) : '';
  $('problem-command').hidden = !problem.command;
  $('problem-output').textContent = problem.output || '';
  $('problem-details').hidden = !problem.output;
}

export function clearProblem() {
  $('core-problem').hidden = true;
}

// `what` (an action's name) failed with the host's `error`.
export function failed(what, error) {
  const problem = explain(error);
  say(text('failed', { what, why: problem.summary }), true);
  if (problem.hint || problem.output) showProblem(what, problem);
}

// The core ended while nobody asked it to: what it said last, and what to do.
export function coreEnded(exit) {
  const lines = Array.isArray(exit.lines) ? exit.lines : [];
  const output = lines.map((line) => (typeof line === 'string' ? line : String((line && line.text) || ''))).join('\n');
  let how = '';
  if (Number.isInteger(exit.code)) how = text('problem.exitCode', { code: exit.code });
  if (typeof exit.signal === 'string' || Number.isInteger(exit.signal)) how = text('problem.signal', { signal: exit.signal });
  const reason = reasonIn(output);
  showProblem(text('problem.ended'), {
    summary: [how, reason].filter(Boolean).join(text('problem.and')) || text('problem.noOutput'),
    hint: hintForOutput(output, lastStart && lastStart.binaryPath,
      text(output ? 'problem.endedSeeOutput' : 'problem.endedRestart')),
    output,
    command: commandLine(lastStart),
  });
  say(text('problem.ended'), true);
}
