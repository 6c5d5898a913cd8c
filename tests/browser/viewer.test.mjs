// The web viewer in Debian's Chromium against the real agent on a private two-output Xorg
// desktop: the page comes from the agent, decodes the stream, and its clicks, keys and monitor
// switch reach the X server.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import {
  agentPath, childrenOf, chromiumPath, isLiveEncoder, keycodeOf, launchBrowser, mouseLocation, startAgent, startInputLog,
  startXorg, stillRunning, tempDir, waitFor,
} from './desktop.mjs';

const missing = [agentPath, chromiumPath, '/usr/bin/Xorg'].filter((p) => !existsSync(p));

describe('web viewer in Chromium', { skip: missing.length ? `missing: ${missing.join(', ')}` : false }, () => {
  let tmp; let desktop; let agent; let browser; let page; let inputLog;
  const consoleLines = [];

  const viewer = () => page.evaluate(() => ({
    state: window.quelvorViewer.state, video: window.quelvorViewer.video,
    info: window.quelvorViewer.streamInfo, figures: window.quelvorViewer.figures,
  }));

  // Client coordinates of the centre of remote pixel (col, row) of the picture on the canvas.
  async function canvasPoint(col, row) {
    const box = await page.locator('#screen').boundingBox();
    const { video } = await viewer();
    return { x: box.x + ((col + 0.5) * box.width) / video.width, y: box.y + ((row + 0.5) * box.height) / video.height };
  }

  async function waitForPicture(width, height, monitor) {
    return waitFor(`a decoded ${width}x${height} picture of monitor ${monitor}`, async () => {
      const v = await viewer();
      return v.info?.monitor === monitor && v.video.width === width && v.video.height === height &&
        v.video.decoded > 0 && v;
    }, 20000);
  }

  before(async () => {
    tmp = tempDir();
    desktop = await startXorg(tmp.dir);
    agent = await startAgent(tmp.dir, desktop.env);
    inputLog = startInputLog(desktop.env);
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
    page.on('console', (m) => consoleLines.push(m.text()));
    page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`));
  });

  after(async () => {
    await browser?.close();
    await inputLog?.close();
    await agent?.close();
    await desktop?.close();
    tmp?.remove();
  });

  test('the agent serves the page with a policy that keeps it to its own origin', async () => {
    const bare = await fetch(`${agent.origin}/viewer`, { redirect: 'manual' });
    assert.equal(bare.status, 302);
    assert.equal(bare.headers.get('location'), '/viewer/');
    const res = await page.goto(`${agent.origin}/viewer`);
    assert.equal(res.status(), 200);
    assert.equal(page.url(), `${agent.origin}/viewer/`);
    assert.match(res.headers()['content-security-policy'], /form-action 'none'/);
    assert.equal(await page.evaluate(() => window.isSecureContext && typeof VideoDecoder), 'function');
  });

  test('a wrong token is refused and said so', async () => {
    await page.fill('#secret', 'not-the-token');
    await page.click('#connect-button');
    await waitFor('the refusal', async () => /refused/.test(await page.textContent('#state')));
    assert.equal((await viewer()).video.received, 0);
  });

  test('connects with the token and decodes the first monitor at its size', async () => {
    const historyBefore = await page.evaluate(() => history.length);
    await page.fill('#secret', agent.token);
    await page.press('#secret', 'Enter');  // the form's submit, handled by the page
    const v = await waitForPicture(1280, 720, 0);
    assert.equal(v.state, 'streaming');
    // Neither the address nor its history holds the credential.
    assert.equal(page.url(), `${agent.origin}/viewer/`);
    assert.equal(await page.evaluate(() => history.length), historyBefore);
    const options = await page.$$eval('#monitor option', (os) => os.map((o) => o.textContent));
    assert.equal(options.length, 2);
    assert.match(options[0], /DUMMY0 1280×720/);
    assert.match(options[1], /DUMMY1 800×600/);
    await waitFor('several decoded pictures', async () => (await viewer()).video.decoded >= 10, 15000);
  });

  test('a click on the canvas lands on that pixel of the desktop', async () => {
    for (const [col, row] of [[1000, 500], [3, 717], [1279, 0]]) {
      const before = inputLog.events.filter((e) => e.type === 'RawButtonPress').length;
      const p = await canvasPoint(col, row);
      await page.mouse.click(p.x, p.y);
      await waitFor(`the pointer at ${col},${row}`, () => {
        const at = mouseLocation(desktop.run);
        return at && at.x === col && at.y === row;
      });
      await waitFor('the button press', () => inputLog.events.filter((e) => e.type === 'RawButtonPress').length > before);
    }
  });

  test('typed keys reach the X server', async () => {
    const q = keycodeOf(desktop.run, 'q');
    const ret = keycodeOf(desktop.run, 'Return');
    assert.ok(q && ret, 'the keyboard map has q and Return');
    await page.focus('#screen');
    await page.keyboard.press('q');  // typed text
    await page.keyboard.press('Enter');  // a named key
    for (const [name, code] of [['q', q], ['Return', ret]]) {
      await waitFor(`a key press of ${name}`, () => inputLog.events.some((e) => e.type === 'RawKeyPress' && e.detail === code));
    }
  });

  test('switching monitors changes the decoded size and where clicks land', async () => {
    await page.selectOption('#monitor', '1');
    await waitForPicture(800, 600, 1);
    const p = await canvasPoint(100, 50);
    await page.mouse.click(p.x, p.y);
    let at;
    await waitFor('the pointer on the second output', () => {
      at = mouseLocation(desktop.run);
      return at && at.x === 1280 + 100 && at.y === 50;
    }).catch((e) => assert.fail(`${e.message}; the pointer is at ${JSON.stringify(at)}`));
    await page.selectOption('#monitor', '0');
    await waitForPicture(1280, 720, 0);
  });

  test('privacy mode is switched through the session', async () => {
    const privacy = async () => (await (await fetch(`${agent.origin}/api/remote/ping`)).json()).privacy;
    assert.equal(await privacy(), false);
    await page.check('#privacy');
    await waitFor('privacy on', privacy);
    await page.uncheck('#privacy');
    await waitFor('privacy off', async () => (await privacy()) === false);
  });

  test('live figures are shown and every received frame is decoded', async () => {
    await waitFor('figures', async () => /fps decoded .* Mbit\/s .* delay/.test(await page.textContent('#figures')));
    // Over a stretch of one stream (a switch of monitors drops what the old decoder still held).
    const first = (await viewer()).video;
    const later = await waitFor('thirty more frames', async () => {
      const v = (await viewer()).video;
      return v.received >= first.received + 30 && v;
    }, 15000);
    const received = later.received - first.received;
    // Every one of them is decoded (a loaded machine may take a little longer than real time).
    const { video, figures } = await waitFor('those frames decoded', async () => {
      const v = await viewer();
      return v.video.decoded - first.decoded >= received && v;
    }, 15000);
    const decoded = video.decoded - first.decoded;
    assert.ok(figures.fps > 0, `fps ${figures.fps}`);
    console.log(`decoded ${decoded} (${video.drawn - first.drawn} drawn) of ${received} received; last second: ${figures.fps} fps,` +
      ` ${figures.kbps} kbit/s, packet age ${figures.ageMs} ms, arrival to canvas ${figures.showDelayMs?.toFixed(1)} ms,` +
      ` rtt ${figures.rttMs?.toFixed(1)} ms`);
  });

  test('the stats object counts decodable pictures, freezes and delay', async () => {
    const stats = () => page.evaluate(() => {
      const s = window.quelvorStats;
      return { pictures: s.pictures, decodable: s.decodable, broken: s.broken, longestFreezeMs: s.longestFreezeMs,
        lastSecond: s.lastSecond, keyRequests: s.keyRequests };
    });
    const first = await stats();
    const later = await waitFor('thirty more pictures', async () => {
      const v = await stats();
      return v.pictures >= first.pictures + 30 && v;
    }, 15000);
    // On loopback nothing is lost: every picture since the first key one decodes.
    assert.equal(later.decodable - first.decodable, later.pictures - first.pictures);
    assert.equal(later.broken, false);
    const last = await waitFor('a second with pictures', async () => {
      const v = await stats();
      return v.lastSecond.pictures > 0 && v.lastSecond;
    });
    assert.ok(last.decodable > 0 && last.freezeMs > 0 && last.freezeMs < 1000, JSON.stringify(last));
    assert.ok(last.delayP50Ms !== null && last.delayP99Ms >= last.delayP50Ms, JSON.stringify(last));
    assert.match(await page.textContent('#figures'), /\d+ of \d+ decodable, longest freeze \d+ ms/);
    console.log(`stats: ${JSON.stringify(later)}`);
  });

  // No sound server on this desktop: the page's Opus path is fed packets its own browser made.
  test('the audio sink plays Opus through AudioDecoder, and PCM as before', async () => {
    const got = await page.evaluate(async () => {
      const { AudioSink } = await import('./audio.js');
      const sink = new AudioSink();
      sink.start();
      const packets = [];
      const encoder = new AudioEncoder({ output: (chunk) => {
        const data = new Uint8Array(chunk.byteLength);
        chunk.copyTo(data);
        packets.push(data);
      }, error: () => {} });
      encoder.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: 2, bitrate: 64000 });
      const frames = 960;
      for (let i = 0; i < 25; i++) {
        const pcm = new Float32Array(frames * 2);
        for (let f = 0; f < frames; f++) pcm[f] = pcm[frames + f] = 0.3 * Math.sin((2 * Math.PI * 440 * (i * frames + f)) / 48000);
        encoder.encode(new AudioData({ format: 'f32-planar', sampleRate: 48000, numberOfFrames: frames,
          numberOfChannels: 2, timestamp: (i * frames * 1e6) / 48000, data: pcm }));
      }
      await encoder.flush();
      encoder.close();
      sink.configure({ type: 'audio_info', codec: 'opus', rate: 48000, channels: 2, kbps: 64, frame_ms: 20 });
      for (const data of packets) sink.push({ kind: 'audio', channels: 2, rate: 48000, stamp: 0, data });
      await sink.decoder.flush();
      const opus = { codec: sink.codec, packets: packets.length, decoded: sink.decoded, failed: sink.failed,
        played: sink.played, running: sink.ctx?.state };
      sink.configure({ type: 'audio_info', codec: 'pcm', rate: 48000, channels: 2 });
      // Played, or dropped when the Opus sound already fills the lead.
      const before = sink.played + sink.dropped;
      sink.push({ kind: 'audio', channels: 2, rate: 48000, stamp: 0, data: new Uint8Array(3840) });
      const pcm = { codec: sink.codec, handled: sink.played + sink.dropped - before };
      sink.close();
      return { opus, pcm };
    });
    assert.ok(got.opus.packets >= 20, JSON.stringify(got));
    assert.equal(got.opus.codec, 'opus');
    assert.equal(got.opus.failed, 0, JSON.stringify(got));
    assert.ok(got.opus.decoded >= got.opus.packets - 1, JSON.stringify(got));
    if (got.opus.running === 'running') assert.ok(got.opus.played > 0, JSON.stringify(got));
    assert.deepEqual(got.pcm, { codec: 'pcm', handled: got.opus.running === 'running' ? 1 : 0 });
    console.log(`opus: ${JSON.stringify(got.opus)}`);
  });

  test('the token appears in no log line of the agent or the page', async () => {
    await page.click('#disconnect-button');
    await waitFor('closed', async () => (await viewer()).state === 'closed');
    for (const line of [...agent.out.lines, ...agent.err.lines, ...consoleLines]) {
      assert.ok(!line.includes(agent.token), `token in: ${line}`);
    }
    assert.ok(!consoleLines.some((l) => l.startsWith('pageerror')), consoleLines.join('\n'));
  });

  // What the user unit's stop does (KillMode=mixed): SIGTERM to the agent alone, while a viewer
  // streams.
  test('SIGTERM during a session: the shutdown line, status 0, no child left', async () => {
    await page.click('#connect-button');
    await waitForPicture(1280, 720, 0);
    const kids = await waitFor('capture children', () => {
      const k = childrenOf(agent.process.pid);
      return k.some((c) => c.name === 'ffmpeg' || isLiveEncoder(c.pid)) && k;
    });
    agent.process.kill('SIGTERM');
    assert.ok(await agent.exited(20000), 'the agent ended');
    assert.equal(agent.process.exitCode, 0);
    await agent.out.waitLine(/^\[QuelvorRemoteCore\] Shutting down cleanly\.\.\.$/, 1000);
    await waitFor('its children gone', () => !kids.some(stillRunning), 5000);
    await waitFor('the page to see the end', async () => (await viewer()).state === 'closed');
  });
});
