// Figures of the web viewer in Chromium on the private Xorg desktop (not a test: run by hand).
//   node tests/browser/glass.mjs [--seconds 10] [--fps 60] [--bitrate 8]
// - frames decoded of frames received, and the delay from a unit's arrival to its picture drawn;
// - glass to glass with the flip of bench/e2e.py: the root window flips between black and white
//   at random moments (xsetroot); for each flip, the time until the page holds a unit showing it
//   (arrival) and until that picture is decoded and drawn on the canvas.
import { parseArgs } from 'node:util';

import { launchBrowser, startAgent, startXorg, tempDir } from './desktop.mjs';

const { values: opt } = parseArgs({ options: {
  seconds: { type: 'string', default: '10' }, fps: { type: 'string', default: '60' },
  bitrate: { type: 'string', default: '8' },
} });

const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function spread(values) {
  if (values.length === 0) return 'no samples';
  const v = [...values].sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return `median ${at(0.5).toFixed(1)} ms, p99 ${at(0.99).toFixed(1)} ms (n=${v.length})`;
}

const tmp = tempDir();
const desktop = await startXorg(tmp.dir);
const agent = await startAgent(tmp.dir, desktop.env);
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 850 } });
  await page.goto(`${agent.origin}/viewer/`);
  await page.fill('#fps', opt.fps);
  await page.fill('#bitrate', opt.bitrate);
  await page.uncheck('#sound');
  await page.evaluate(() => {
    // Per drawn picture: when, the colour of a pixel low on the screen, and the unit's arrival.
    const screen = document.getElementById('screen').getContext('2d');
    window.pictures = [];
    window.quelvorViewer.addPictureObserver(({ arrivedMs, height }) => {
      const [r] = screen.getImageData(10, height - 10, 1, 1).data;
      window.pictures.push({ drawn: performance.timeOrigin + performance.now(),
        arrived: performance.timeOrigin + arrivedMs, white: r > 160 ? true : r < 96 ? false : null });
    });
  });
  await page.fill('#secret', agent.token);
  await page.click('#connect-button');
  await page.waitForFunction(() => window.quelvorViewer.video.decoded > 30, null, { timeout: 20000 });
  const start = await page.evaluate(() => window.quelvorViewer.video);

  const flips = [];
  let white = false;
  desktop.run('xsetroot', ['-solid', 'black']);
  const end = Date.now() + Number(opt.seconds) * 1000;
  while (Date.now() < end) {
    await sleep(300 + Math.random() * 200);
    white = !white;
    desktop.run('xsetroot', ['-solid', white ? 'white' : 'black']);
    flips.push({ t: now(), white });
  }
  await sleep(500);
  const { pictures, video } = await page.evaluate(() => ({ pictures: window.pictures, video: window.quelvorViewer.video }));
  const toArrival = [];
  const toDrawn = [];
  for (const f of flips) {
    const p = pictures.find((q) => q.arrived > f.t && q.white === f.white);
    if (p && p.arrived - f.t < 250) {
      toArrival.push(p.arrived - f.t);
      toDrawn.push(p.drawn - f.t);
    }
  }
  const received = video.received - start.received;
  const decoded = video.decoded - start.decoded;
  console.log(`Chromium ${browser.version()}, 1280x720 at ${opt.fps} fps asked, ${opt.bitrate} Mbit/s, ${opt.seconds} s`);
  console.log(`frames decoded of frames received: ${decoded} of ${received}; drawn ${video.drawn - start.drawn};` +
    ` dropped to catch up ${video.behind - start.behind}, then skipped to a key picture ${video.skipped - start.skipped}`);
  console.log(`arrival to picture drawn: ${spread(pictures.filter((p) => p.arrived > 0).map((p) => p.drawn - p.arrived))}`);
  console.log('glass to glass (flip drawn by X to ...):');
  console.log(`  a unit showing it held by the page: ${spread(toArrival)}`);
  console.log(`  that picture decoded and drawn:     ${spread(toDrawn)}`);
} finally {
  await browser.close();
  await agent.close();
  await desktop.close();
  tmp.remove();
}
