// The web viewer on the far side of a poor link: Chromium in one network namespace, the agent
// in another, the project's link emulator between them (tests/support/linkem_hold.py; needs
// root and build/qrc-linkem, skipped otherwise). A moving 1280x720 picture at 60 fps asks for
// 20 Mbit/s over the WebSocket; what the page decodes is compared with what the encoder made.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  agentPath, chromiumPath, holdLink, launchBrowser, root, startAgent, startXorg, tempDir, waitFor,
} from './desktop.mjs';

const linkem = join(root, 'build/qrc-linkem');
const missing = [agentPath, chromiumPath, '/usr/bin/Xorg', '/usr/bin/ffplay', linkem].filter((p) => !existsSync(p));
const skip = missing.length ? `missing: ${missing.join(', ')}` : process.getuid() !== 0 ? 'needs root' : false;

const WARM_MS = 3000;
const WINDOW_MS = 10000;

// The cases the web viewer must live through, with what it must show. Before the stream
// followed the path, the page decoded 42-46 % of the pictures, 3.3-3.7 s late; the aim is 95 %
// within 150 ms. Measured on a quiet machine: 100 % at 29 ms (8 Mbit/s) and 99-100 % at 17-61 ms
// (1 % loss, Reno: the page decodes all it gets; what it misses the agent dropped to a key
// picture when Reno's timeouts let the pictures queue in front of the socket); the shares asked
// leave room for a busy 2-core machine. QRC_AGENT_ARGS=-live-encoder=false
// measures the FFmpeg grab the same way.
const CASES = [
  { name: '8 Mbit/s, 30 ms RTT', steps: ['delay=15ms', 'rate=8mbit', 'queue=100kb'], decodable: 0.9, p50: 150, p99: 400 },
  { name: '1 % loss, 20 ms RTT, Reno', steps: ['delay=10ms', 'loss=1%'], cc: 'reno', decodable: 0.7, p50: 150 },
];

function pct(values, q) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.floor(q * v.length))];
}

// Pictures the encoder made between two wall-clock times (unix microseconds), from the agent's
// per-unit trace (key, size, stamp, read time).
function madeBetween(tracePath, from, to) {
  if (!existsSync(tracePath)) return 0;
  return readFileSync(tracePath, 'utf8').split('\n').map((l) => l.split(' ')).filter((p) => p.length >= 4)
    .map((p) => Number(p[3])).filter((t) => t >= from && t < to).length;
}

describe('web viewer across an emulated link', { skip }, () => {
  let desktop; let mover; let tmp;

  before(async () => {
    tmp = tempDir();
    desktop = await startXorg(tmp.dir);
    // No session bus for ffplay (SDL would autolaunch one that outlives the run); no sound card.
    mover = spawn('ffplay', ['-loglevel', 'quiet', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=60',
      '-left', '0', '-top', '0', '-noborder'],
    { env: { ...desktop.env, SDL_AUDIODRIVER: 'dummy', DBUS_SESSION_BUS_ADDRESS: 'disabled:' }, stdio: 'ignore' });
  });

  after(async () => {
    if (mover && mover.exitCode === null) {
      mover.kill('SIGKILL');
      await new Promise((ok) => mover.once('exit', ok));
    }
    await desktop?.close();
    tmp?.remove();
  });

  // The page across the link of `c`, streaming, after a warm-up; `body(page, link, trace)` runs
  // the case, and everything ends with it.
  async function acrossLink(t, c, body) {
    const link = await holdLink(c.steps, { cc: c.cc });
    if (link.unavailable) {
      await link.close();
      t.skip(link.unavailable);
      return;
    }
    const trace = join(tmp.dir, `agent-${c.name.replace(/\W+/g, '-')}.trace`);
    let agent; let browser;
    try {
      agent = await startAgent(tmp.dir, desktop.env, { host: link.a_addr, netns: link.a_ns, env: { QUELVOR_VIDEO_TRACE: trace } });
      // A LAN address over plain HTTP is no secure context; WebCodecs needs one.
      browser = await launchBrowser({ netns: link.b_ns, dir: tmp.dir, args: [`--unsafely-treat-insecure-origin-as-secure=${agent.origin}`] });
      const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
      await page.goto(`${agent.origin}/viewer/`);
      await page.fill('#fps', '60');
      await page.fill('#bitrate', '20');
      await page.uncheck('#sound');
      await page.fill('#secret', agent.token);
      await page.press('#secret', 'Enter');
      await waitFor('the first decoded picture', async () => (await page.evaluate(() => window.quelvorViewer.video)).decoded > 0, 20000);
      await new Promise((r) => setTimeout(r, WARM_MS));
      await body(page, link, trace);
    } finally {
      await browser?.close();
      await agent?.close();
      await link.close();
    }
  }

  for (const c of CASES) {
    test(c.name, (t) => acrossLink(t, c, async (page, _link, trace) => {
      const video = () => page.evaluate(() => window.quelvorViewer.video);
      const ages = [];
      const first = { ...(await video()), at: Date.now() * 1000 };
      const sampler = setInterval(async () => {
        try {
          const f = await page.evaluate(() => window.quelvorViewer.figures);
          if (f.ageMs !== null && f.ageMs !== undefined) ages.push(f.ageMs);
        } catch { /* the page is closing */ }
      }, 1000);
      await new Promise((r) => setTimeout(r, WINDOW_MS));
      clearInterval(sampler);
      const last = { ...(await video()), at: Date.now() * 1000 };

      // What arrives in the window was made about one delay earlier.
      const lag = (pct(ages, 0.5) ?? 0) * 1000;
      const made = madeBetween(trace, first.at - lag, last.at - lag);
      const decoded = last.decoded - first.decoded;
      const share = made ? decoded / made : 0;
      console.log(`${c.name}: decoded ${decoded} of ${made} made (${(100 * share).toFixed(1)} %),` +
        ` received ${last.received - first.received}, waiting for a key picture ${last.skipped - first.skipped},` +
        ` decoder behind ${last.behind - first.behind};` +
        ` packet age per second p50 ${pct(ages, 0.5)} ms, worst ${pct(ages, 1)} ms`);
      assert.ok(share >= c.decodable, `decoded ${(100 * share).toFixed(1)} % of the pictures made`);
      assert.ok(pct(ages, 0.5) <= c.p50, `age p50 ${pct(ages, 0.5)} ms`);
      if (c.p99) assert.ok(pct(ages, 1) <= c.p99, `age worst second ${pct(ages, 1)} ms`);
    }));
  }

  // Out for 2 s: the page finds the path back on a new connection and shows the present, where
  // the old connection would deliver what TCP held from before the outage, up to a second late.
  test('a 2 s outage', (t) => acrossLink(t, { name: 'outage', steps: ['delay=5ms'] }, async (page, link) => {
    await page.evaluate(() => {
      window.drawnAt = [];
      window.quelvorViewer.addPictureObserver(() => window.drawnAt.push(Date.now()));
    });
    const out = await link.set('outage=2s');
    const back = out / 1000 + 2000;
    await new Promise((r) => setTimeout(r, 2000 + 3000));
    const drawn = await page.evaluate(() => window.drawnAt);
    const after = drawn.filter((at) => at > back);
    const resumes = await page.evaluate(() => window.quelvorStats.resumes);
    const gap = Math.max(0, ...drawn.slice(1).map((at, i) => at - drawn[i]));
    console.log(`outage: first picture ${after.length ? after[0] - back : '-'} ms after the link came back,` +
      ` ${after.filter((at) => at < back + 1000).length} in the second after; resumed ${resumes} times; longest gap ${gap} ms`);
    assert.ok(resumes >= 1, 'the page did not move to a new connection');
    assert.ok(after.length && after[0] - back <= 1000, 'no picture within a second of the link coming back');
    assert.ok(after.filter((at) => at > back + 2000).length >= 30, 'the pictures did not come back');
  }));
});
