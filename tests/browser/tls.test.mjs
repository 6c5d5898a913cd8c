// The web viewer from another machine over HTTPS: Chromium in one network namespace, the agent
// in another at a LAN address (10.77.0.1, through the link emulator with nothing set, so a plain
// routed link), the page at https://<agent address>:<port>/viewer/ with the certificate the agent
// made at its first start (needs root and build/qrc-linkem, skipped otherwise).
//
// The browser trusts that certificate through --ignore-certificate-errors-spki-list with the
// SHA-256 of its public key, computed here from the agent's certificate file: it trusts exactly
// that key, in that browser only, and needs neither certutil nor a profile database (an NSS
// database in the profile would trust the certificate as an authority, which a self-signed leaf
// with CA:FALSE is not meant to be). A browser without it must refuse the page with its
// certificate error, and the agent must go on serving.
import assert from 'node:assert/strict';
import { createHash, X509Certificate } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  agentPath, chromiumPath, holdLink, launchBrowser, mouseLocation, root, startAgent, startInputLog, startXorg,
  tempDir, waitFor,
} from './desktop.mjs';

const linkem = join(root, 'build/qrc-linkem');
const missing = [agentPath, chromiumPath, '/usr/bin/Xorg', linkem].filter((p) => !existsSync(p));
const skip = missing.length ? `missing: ${missing.join(', ')}` : process.getuid() !== 0 ? 'needs root' : false;

const FINGERPRINT = /TLS certificate SHA-256 fingerprint ((?:[0-9A-F]{2}:){31}[0-9A-F]{2}) \((.*?)(, made now)?\)$/;

describe('web viewer over HTTPS from another host', { skip }, () => {
  let tmp; let desktop; let link; let agent; let inputLog; let origin; let spki; let fingerprint;
  const browsers = [];

  before(async () => {
    tmp = tempDir();
    desktop = await startXorg(tmp.dir);
    link = await holdLink([]);
    if (link.unavailable) throw new Error(link.unavailable);
    agent = await startAgent(tmp.dir, desktop.env, { host: link.a_addr, netns: link.a_ns });
    const m = await agent.out.waitLine(FINGERPRINT, 1000);
    fingerprint = m[1];
    const cert = new X509Certificate(readFileSync(m[2]));
    assert.equal(cert.fingerprint256, fingerprint);
    spki = createHash('sha256').update(cert.publicKey.export({ type: 'spki', format: 'der' })).digest('base64');
    origin = `https://${link.a_addr}:${agent.port}`;
    inputLog = startInputLog(desktop.env);
  });

  after(async () => {
    for (const b of browsers) await b.close();
    await inputLog?.close();
    await agent?.close();
    await link?.close();
    await desktop?.close();
    tmp?.remove();
  });

  async function browser(args = []) {
    const b = await launchBrowser({ netns: link.b_ns, dir: tmp.dir, args });
    browsers.push(b);
    return b;
  }

  test('a browser that does not trust the certificate refuses the page; the agent serves on', async () => {
    const page = await (await browser()).newPage();
    await assert.rejects(page.goto(`${origin}/viewer/`), /net::ERR_CERT_AUTHORITY_INVALID/);
    assert.equal(agent.process.exitCode, null);
    assert.equal(agent.process.signalCode, null);
  });

  test('with the certificate trusted: decodes 1280x720 and clicks land on the pixel', async () => {
    const page = await (await browser([`--ignore-certificate-errors-spki-list=${spki}`])).newPage(
      { viewport: { width: 1000, height: 700 } });
    const res = await page.goto(`${origin}/viewer/`);
    assert.equal(res.status(), 200);
    assert.match((await res.securityDetails())?.protocol ?? '', /^TLS 1\.[23]$/);
    assert.equal(await page.evaluate(() => window.isSecureContext && typeof VideoDecoder), 'function');
    await page.uncheck('#sound');
    await page.fill('#secret', agent.token);
    await page.press('#secret', 'Enter');
    const viewer = () => page.evaluate(() => ({ state: window.quelvorViewer.state, video: window.quelvorViewer.video,
      info: window.quelvorViewer.streamInfo }));
    await waitFor('a decoded 1280x720 picture', async () => {
      const v = await viewer();
      return v.info?.monitor === 0 && v.video.width === 1280 && v.video.height === 720 && v.video.decoded >= 5;
    }, 30000);
    assert.equal(page.url(), `${origin}/viewer/`);

    for (const [col, row] of [[1000, 500], [3, 717], [1279, 0]]) {
      const pressed = inputLog.events.filter((e) => e.type === 'RawButtonPress').length;
      const box = await page.locator('#screen').boundingBox();
      const { video } = await viewer();
      await page.mouse.click(box.x + ((col + 0.5) * box.width) / video.width, box.y + ((row + 0.5) * box.height) / video.height);
      await waitFor(`the pointer at ${col},${row}`, () => {
        const at = mouseLocation(desktop.run);
        return at && at.x === col && at.y === row;
      });
      await waitFor('the button press', () => inputLog.events.filter((e) => e.type === 'RawButtonPress').length > pressed);
    }

    // The page stays, the agent goes: a new connection cannot be made, and the page says so
    // rather than blaming the token.
    await agent.close();
    await waitFor('the page to see the end', async () => (await viewer()).state === 'closed', 15000);
    await page.click('#connect-button');
    const said = await waitFor('a message', async () => {
      const text = await page.textContent('#state');
      return /cannot reach the agent/.test(text) && text;
    }, 15000);
    assert.match(said, new RegExp(`at ${origin.replace(/\./g, '\\.')}: `));
    assert.doesNotMatch(said, /token/);
    for (const line of [...agent.out.lines, ...agent.err.lines]) {
      assert.ok(!line.includes(agent.token), `token in: ${line}`);
    }
  });
});
