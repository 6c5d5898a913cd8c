// The web viewer in Debian's Chromium against the real agent on a private two-output Xorg
// desktop: the page comes from the agent, decodes the stream, and its clicks, keys and monitor
// switch reach the X server.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import {
  agentPath, childrenOf, chromiumPath, keycodeOf, launchBrowser, mouseLocation, startAgent, startInputLog,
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
    await waitFor('the pointer on the second output', () => {
      const at = mouseLocation(desktop.run);
      return at && at.x === 1280 + 100 && at.y === 50;
    });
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
      return k.some((c) => c.name === 'ffmpeg') && k;
    });
    agent.process.kill('SIGTERM');
    assert.ok(await agent.exited(20000), 'the agent ended');
    assert.equal(agent.process.exitCode, 0);
    await agent.out.waitLine(/^\[QuelvorRemoteCore\] Shutting down cleanly\.\.\.$/, 1000);
    await waitFor('its children gone', () => !kids.some(stillRunning), 5000);
    await waitFor('the page to see the end', async () => (await viewer()).state === 'closed');
  });
});
