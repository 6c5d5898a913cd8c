// The pieces of a browser test run: a private X desktop, the real agent, Debian's Chromium.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createSocket } from 'node:dgram';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '..', '..');
export const agentPath = resolve(root, process.env.QRC_AGENT ?? 'build/quelvor-remote-core');
export const chromiumPath = process.env.QRC_CHROMIUM ?? '/usr/bin/chromium';

// Waits for `cond` (sync or async) to give a truthy value; that value, or throws at the deadline.
export async function waitFor(what, cond, timeoutMs = 10000, stepMs = 50) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await cond();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// Lines of a child's stream, kept, with a way to wait for one.
function lineLog(stream) {
  const lines = [];
  const waiters = new Set();
  createInterface({ input: stream }).on('line', (line) => {
    lines.push(line);
    for (const w of waiters) w();
  });
  return {
    lines,
    waitLine(rx, timeoutMs) {
      return new Promise((ok, fail) => {
        const check = () => {
          const m = lines.map((l) => rx.exec(l)).find(Boolean);
          if (!m) return;
          waiters.delete(check);
          clearTimeout(timer);
          ok(m);
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          fail(new Error(`no line matching ${rx} in ${timeoutMs} ms: ${lines.join('\n')}`));
        }, timeoutMs);
        waiters.add(check);
        check();
      });
    },
  };
}

function exited(child, timeoutMs) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((ok) => {
    const timer = setTimeout(() => ok(false), timeoutMs);
    child.once('exit', () => {
      clearTimeout(timer);
      ok(true);
    });
  });
}

async function stop(child, timeoutMs = 10000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  if (!(await exited(child, timeoutMs))) {
    child.kill('SIGKILL');
    await exited(child, timeoutMs);
  }
}

// Xorg with the dummy driver: two outputs, DUMMY0 1280x720 and DUMMY1 800x600 to its right.
export async function startXorg(dir) {
  const xorg = spawn('Xorg', ['-displayfd', '3', '-config', join(here, 'xorg-dummy.conf'), '-noreset',
    '-nolisten', 'tcp', '-logfile', join(dir, 'xorg.log'), '-novtswitch', '-sharevts'],
  { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const number = await new Promise((ok, fail) => {
    let text = '';
    const timer = setTimeout(() => fail(new Error('Xorg did not start')), 15000);
    xorg.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        ok(text.trim());
      }
    });
    xorg.once('exit', () => fail(new Error(`Xorg ended; see ${join(dir, 'xorg.log')}`)));
  });
  const display = `:${number}`;
  const env = { ...process.env, DISPLAY: display };
  const run = (cmd, args) => {
    const r = spawnSync(cmd, args, { env, encoding: 'utf8', timeout: 10000 });
    if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr || r.error}`);
    return r.stdout;
  };
  run('xrandr', ['--addmode', 'DUMMY1', '800x600']);
  run('xrandr', ['--output', 'DUMMY0', '--mode', '1280x720', '--primary',
    '--output', 'DUMMY1', '--mode', '800x600', '--right-of', 'DUMMY0']);
  return { display, env, run, close: () => stop(xorg) };
}

// Records the raw key and button events the X server sees.
export function startInputLog(env) {
  const child = spawn('stdbuf', ['-oL', 'xinput', 'test-xi2', '--root'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const events = [];
  let current = null;
  createInterface({ input: child.stdout }).on('line', (line) => {
    const m = /^EVENT type \d+ \((\w+)\)/.exec(line);
    if (m) {
      current = { type: m[1] };
      events.push(current);
      return;
    }
    const d = /^\s+detail: (\d+)/.exec(line);
    if (d && current) current.detail = Number(d[1]);
  });
  return { events, close: () => stop(child) };
}

function freeUdpPort() {
  return new Promise((ok) => {
    const s = createSocket('udp4');
    s.bind(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// tests/support/sandbox's arguments: /home and /tmp of the agent's own (empty folders in dir), so
// that the machine's real homes and /tmp change nothing; paths below /tmp that the command is
// given (its home here, the X sockets) stay reachable.
const sandboxPath = resolve(root, 'tests/support/sandbox');
function sandboxArgs(dir, argv, env) {
  const homes = join(dir, 'sandbox-home');
  const tmp = join(dir, 'sandbox-tmp');
  mkdirSync(homes, { recursive: true });
  mkdirSync(tmp, { recursive: true });
  chmodSync(tmp, 0o1777);
  const keep = new Set(['/tmp/.X11-unix']);
  for (const text of [...argv, ...Object.values(env)]) {
    for (const m of String(text).matchAll(/\/tmp\/[^/:;,=\s"']+/g)) keep.add(m[0]);
  }
  return [homes, tmp, ...[...keep].sort(), '--', ...argv];
}

// The agent with a private home and a token made here; its output is kept. On 127.0.0.1 unless
// `host` is given; in network namespace `netns` when given (an emulated link's side).
// More arguments for every agent these tests start, from QRC_AGENT_ARGS (words split on
// spaces): to measure other capture paths the same way, such as -live-encoder=false.
const agentExtraArgs = (process.env.QRC_AGENT_ARGS ?? '').split(' ').filter(Boolean);

export async function startAgent(dir, desktopEnv, { host = '127.0.0.1', netns = null, env: extra = {} } = {}) {
  const home = join(dir, 'home');
  mkdirSync(home, { recursive: true });
  const token = randomBytes(18).toString('hex');
  const env = { PATH: process.env.PATH, HOME: home, DISPLAY: desktopEnv.DISPLAY, QUELVOR_REMOTE_TOKEN: token, ...extra };
  const args = ['--host', host, '--port', '0', '--udp-port', String(await freeUdpPort()), ...agentExtraArgs];
  const argv = [...(netns ? ['ip', 'netns', 'exec', netns] : []), agentPath, ...args];
  const child = spawn(sandboxPath, sandboxArgs(dir, argv, env), { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = lineLog(child.stdout);
  const err = lineLog(child.stderr);
  const m = await out.waitLine(new RegExp(`Listening on ${host.replace(/\./g, '\\.')}:(\\d+)`), 15000);
  const port = Number(m[1]);
  return {
    port, token, out, err, origin: `http://${host}:${port}`, process: child,
    exited: (timeoutMs) => exited(child, timeoutMs),
    close: () => stop(child, 20000),
  };
}

// Chromium, in network namespace `netns` when given (through a wrapper that enters it: the
// browser's pipe to playwright passes through `ip netns exec`), with `args` added.
export async function launchBrowser({ netns = null, args = [], dir = null } = {}) {
  const { chromium } = await import('playwright-core');
  let executablePath = chromiumPath;
  if (netns) {
    executablePath = join(dir, 'chromium-in-netns');
    writeFileSync(executablePath, `#!/bin/sh\nexec ip netns exec ${netns} ${chromiumPath} "$@"\n`, { mode: 0o755 });
  }
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required', ...args],
  });
}

// An emulated link (tests/support/linkem_hold.py) held until `close`: its namespaces and
// addresses, or { unavailable } when none can be made here (not root, no emulator built).
export async function holdLink(steps, { cc = null } = {}) {
  const argv = [join(root, 'tests/support/linkem_hold.py'), ...(cc ? ['--cc', cc] : []), ...steps];
  const child = spawn('/usr/bin/python3', argv, { stdio: ['pipe', 'pipe', 'inherit'] });
  const out = lineLog(child.stdout);
  const m = await out.waitLine(/^\{.*\}$/, 20000);
  const link = JSON.parse(m[0]);
  let sent = 0;
  // Applies a step now; resolves to when it was applied (unix microseconds).
  link.set = async (step) => {
    const n = ++sent;
    child.stdin.write(`${step}\n`);
    const got = await out.waitLine(new RegExp(`^\\{"applied": (\\d+), "n": ${n}\\}$`), 20000);
    return Number(got[1]);
  };
  link.close = async () => {
    child.stdin.end();
    if (!(await exited(child, 20000))) await stop(child);
  };
  return link;
}

export function tempDir() {
  const dir = mkdtempSync(join(tmpdir(), 'qrc-browser-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// The processes a process started that are still its children (all threads), with their names.
// Whether `pid` runs the agent's live X11 encoder helper (python3 -u -c <its text> ...).
export function isLiveEncoder(pid) {
  try {
    const argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    return argv[1] === '-u' && argv[2] === '-c' && argv[3].includes('A live H.264 encoder of one X11 monitor');
  } catch {
    return false;
  }
}

export function childrenOf(pid) {
  const out = [];
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const task of tasks) {
    let kids = '';
    try {
      kids = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
    } catch {
      continue;
    }
    for (const kid of kids.split(/\s+/).filter(Boolean)) {
      try {
        out.push({ pid: Number(kid), name: readFileSync(`/proc/${kid}/comm`, 'utf8').trim() });
      } catch {
        // already gone
      }
    }
  }
  return out;
}

// Whether `pid` is still the process called `name` (and not a zombie).
export function stillRunning({ pid, name }) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === name && state !== 'Z';
  } catch {
    return false;
  }
}

// The pointer position the X server reports.
export function mouseLocation(run) {
  const m = /x:(\d+) y:(\d+)/.exec(run('xdotool', ['getmouselocation']));
  return m ? { x: Number(m[1]), y: Number(m[2]) } : null;
}

// Keycode the desktop's map gives a keysym (xmodmap -pke: "keycode  24 = q Q ...").
export function keycodeOf(run, keysym) {
  for (const line of run('xmodmap', ['-pke']).split('\n')) {
    const m = /^keycode\s+(\d+) = (\S+)/.exec(line);
    if (m && m[2] === keysym) return Number(m[1]);
  }
  return null;
}
