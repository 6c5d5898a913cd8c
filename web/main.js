// The page: connect form, picture, input, monitor list, privacy and live figures.

import { AudioSink } from './audio.js';
import { WheelAccumulator, buttonName, keyMessage, pointerFraction, textMessage } from './input.js';
import { KeyAsker, PictureChain, packetAgeMs } from './packet.js';
import { ViewerSession } from './session.js';
import { VideoSink } from './video.js';

const $ = (id) => document.getElementById(id);
const canvas = $('screen');
const session = new ViewerSession();
const audio = new AudioSink();
const wheel = new WheelAccumulator();
const pictureObservers = new Set();

// Figures over the last second, shown once a second: pictures decoded and drawn, bit rate, the
// age of video packets on arrival (sender's clock, meaningful when both clocks agree, as on one
// machine) and the time from a unit's arrival to its picture on the canvas.
const figures = { received: 0, bytes: 0, ages: [], showMs: [], fps: 0, drawnFps: 0, kbps: 0,
  ageMs: null, showDelayMs: null };
let lastCounts = { decoded: 0, drawn: 0 };
// Decodable pictures (reference chain whole since a key picture, judged from the packets'
// sequence numbers), freezes between them and the delay from the sender's stamp; and the
// asking for a key picture while the pictures cannot be decoded.
let chain = new PictureChain();
let keyAsker = new KeyAsker(500);
let lastInterval = { pictures: 0, decodable: 0, freezeMs: 0, delayP50Ms: null, delayP99Ms: null };

function askKeyPicture(broken) {
  if (keyAsker.shouldAsk(broken, performance.now())) session.send({ type: 'idr' });
}

const video = new VideoSink(canvas, {
  onPicture(info) {
    if (info.arrivedMs !== undefined) figures.showMs.push(performance.now() - info.arrivedMs);
    if (canvas.dataset.w !== String(info.width) || canvas.dataset.h !== String(info.height)) {
      canvas.dataset.w = String(info.width);
      canvas.dataset.h = String(info.height);
      fitCanvas();
    }
    for (const observe of pictureObservers) {
      try {
        observe(info);
      } catch {
        // an observer's fault is its own
      }
    }
  },
  onError() {
    // The sink has reset itself to wait for the next key picture.
    askKeyPicture(true);
  },
});

// The canvas keeps the picture's aspect and fills the stage: its box is exactly the picture, so
// pointer positions map to remote pixels without letterbox arithmetic.
function fitCanvas() {
  const stage = $('stage').getBoundingClientRect();
  const w = video.width || canvas.width;
  const h = video.height || canvas.height;
  if (!(w > 0 && h > 0 && stage.width > 0 && stage.height > 0)) return;
  const scale = Math.min(stage.width / w, stage.height / h);
  canvas.style.width = `${Math.floor(w * scale)}px`;
  canvas.style.height = `${Math.floor(h * scale)}px`;
}
new ResizeObserver(fitCanvas).observe($('stage'));

function setState(text, bad = false) {
  $('state').textContent = text;
  $('state').classList.toggle('bad', bad);
}

function setConnected(on) {
  for (const id of ['monitor', 'refresh-monitors', 'cad', 'text', 'text-send']) $(id).disabled = !on;
  $('disconnect-button').disabled = !on;
  $('privacy').disabled = !on || !privacyAllowed();
}

function privacyAllowed() {
  const mode = session.hello?.peer_mode;
  return mode === undefined || mode === 'same_account';
}

function showMonitors(monitors, active) {
  const select = $('monitor');
  select.replaceChildren();
  for (const m of Array.isArray(monitors) ? monitors : []) {
    const option = document.createElement('option');
    option.value = String(m.index);
    option.textContent = `${m.index}: ${m.name} ${m.width}×${m.height}${m.hz ? ` @${m.hz}` : ''}${m.primary ? ' ★' : ''}`;
    select.append(option);
  }
  if (Number.isInteger(active)) select.value = String(active);
}

let streamInfo = null;
session.addEventListener('state', (ev) => {
  const { state, detail } = ev.detail;
  if (state === 'connecting') setState('connecting…');
  else if (state === 'open') setState('connected, waiting for hello');
  else if (state === 'streaming') setState('connected, waiting for video');
  else if (state === 'closed') {
    setState(detail || 'closed', true);
    video.reset();
    streamInfo = null;
  }
  setConnected(state === 'streaming');
});

// The session moved to a new connection after the path was out: a new stream begins.
session.addEventListener('resumed', () => {
  chain.newStream();
  video.reset();
  setState('the network path was out; resumed on a new connection');
});

session.addEventListener('message', (ev) => {
  const msg = ev.detail;
  switch (msg.type) {
    case 'hello':
      showMonitors(msg.monitors, msg.active_monitor);
      $('privacy').checked = !!msg.privacy;
      setConnected(true);
      break;
    case 'stream_info':
      if (!streamInfo || streamInfo.width !== msg.width || streamInfo.height !== msg.height ||
          streamInfo.codec !== msg.codec || streamInfo.monitor !== msg.monitor) {
        video.reset();
      }
      streamInfo = msg;
      if (Array.isArray(msg.monitors)) showMonitors(msg.monitors, msg.monitor);
      if (msg.codec !== 'h264') setState(`the agent sends ${msg.codec}, which this viewer cannot decode`, true);
      else setState(`streaming ${msg.width}×${msg.height} from monitor ${msg.monitor} (${msg.capture})`);
      break;
    case 'monitors':
      showMonitors(msg.monitors, msg.active_monitor);
      break;
    case 'privacy_state':
      $('privacy').checked = !!msg.enabled;
      if (msg.denied) $('privacy').title = 'Privacy mode is not allowed for this ticket';
      break;
    case 'audio_info':
      audio.configure(msg);
      break;
    case 'error':
      if (typeof msg.message === 'string') setState(`agent: ${msg.message}`, true);
      break;
    default:
      break;
  }
});

session.addEventListener('packet', (ev) => {
  const packet = ev.detail;
  figures.bytes += packet.data.byteLength + 8;
  const age = packetAgeMs(packet.stamp, Date.now());
  if (packet.kind === 'video') {
    figures.received++;
    if (age !== null) figures.ages.push(age);
    const now = performance.now();
    chain.add(packet.seq, packet.key, now, age);
    video.push(packet, now);
    // A gap in the sequence, or a decoder that had to drop to the next key picture.
    askKeyPicture(chain.broken || (!packet.hevc && video.waitKey && chain.total.decodable > 0));
  } else {
    audio.push(packet);
  }
});

function median(values) {
  if (values.length === 0) return null;
  const v = [...values].sort((a, b) => a - b);
  return v[Math.floor(v.length / 2)];
}

setInterval(() => {
  figures.fps = video.decoded - lastCounts.decoded;
  figures.drawnFps = video.drawn - lastCounts.drawn;
  lastCounts = { decoded: video.decoded, drawn: video.drawn };
  figures.kbps = Math.round((figures.bytes * 8) / 1000);
  figures.ageMs = median(figures.ages);
  figures.showDelayMs = median(figures.showMs);
  lastInterval = chain.takeInterval(performance.now());
  const rtt = session.rttMs;
  $('figures').textContent = session.state === 'streaming'
    ? `${figures.fps} fps decoded of ${figures.received} received (${figures.drawnFps} drawn)` +
      ` · ${(figures.kbps / 1000).toFixed(2)} Mbit/s` +
      ` · delay ${figures.ageMs ?? '?'} ms to arrive + ${figures.showDelayMs?.toFixed(1) ?? '?'} ms to show` +
      ` · rtt ${rtt === null ? '?' : rtt.toFixed(1)} ms` +
      ` · ${lastInterval.decodable} of ${lastInterval.pictures} decodable, longest freeze ${Math.round(lastInterval.freezeMs)} ms`
    : '';
  figures.received = 0;
  figures.bytes = 0;
  figures.ages = [];
  figures.showMs = [];
}, 1000);

// Connecting.
$('secret-file').addEventListener('change', async (ev) => {
  const file = ev.target.files?.[0];
  ev.target.value = '';
  if (!file || file.size > 4096) return;
  $('secret').value = (await file.text()).trim();
});
$('credential-kind').addEventListener('change', () => {
  $('secret').placeholder = $('credential-kind').value === 'ticket' ? 'peer ticket' : 'token';
});

$('connect').addEventListener('submit', (ev) => {
  ev.preventDefault();
  if (!window.isSecureContext || !VideoSink.supported()) {
    $('notice').hidden = false;
    $('notice').textContent = 'This browser cannot decode video on this page: WebCodecs needs a ' +
      'secure context (http://localhost, http://127.0.0.1 or https). From another machine, open ' +
      'this page as https:// on the same address and port.';
    return;
  }
  const secret = $('secret').value.trim();
  if (!secret) {
    setState('enter a token or a peer ticket', true);
    return;
  }
  const credential = $('credential-kind').value === 'ticket' ? { ticket: secret } : { token: secret };
  const settings = {
    fps: Number.parseInt($('fps').value, 10) || 30,
    bitrate: Number.parseInt($('bitrate').value, 10) || 8,
    audio: $('sound').checked,
    audio_sr: 48000,
  };
  const opusKbps = Number.parseInt($('opus').value, 10);
  if (opusKbps > 0) {
    settings.audio_codec = 'opus';
    settings.audio_kbps = opusKbps;
  }
  audio.configure({ codec: 'pcm' });  // until the agent says otherwise
  chain = new PictureChain();
  keyAsker = new KeyAsker(500);
  audio.enabled = settings.audio;
  if (settings.audio) audio.start();
  video.reset();
  session.open(location.origin, settings, credential);
  canvas.focus();
});
$('disconnect-button').addEventListener('click', () => session.close('disconnected'));
$('sound').addEventListener('change', () => {
  audio.enabled = $('sound').checked;
  if (audio.enabled) audio.start();
  session.send({ type: 'config', audio: audio.enabled });
});

// Monitors and privacy.
$('monitor').addEventListener('change', () => {
  session.send({ type: 'config', monitor: Number.parseInt($('monitor').value, 10) });
  canvas.focus();
});
$('refresh-monitors').addEventListener('click', () => session.send({ type: 'list_monitors' }));
$('privacy').addEventListener('change', () => {
  session.send({ type: 'privacy', enabled: $('privacy').checked });
});

// Input. Moves are sent at most once per animation frame (each one is a tool call on the desktop
// side); presses and releases carry their own position, so none of them is lost or reordered.
let pendingMove = null;
function sendPointer(type, ev, extra = {}) {
  const p = pointerFraction(ev.clientX, ev.clientY, canvas.getBoundingClientRect(), video.width, video.height);
  if (!p) return false;
  return session.send({ type, x: p.x, y: p.y, ...extra });
}
canvas.addEventListener('pointermove', (ev) => {
  if (session.state !== 'streaming') return;
  if (pendingMove === null) {
    requestAnimationFrame(() => {
      const last = pendingMove;
      pendingMove = null;
      if (last) sendPointer('mouse_move', last);
    });
  }
  pendingMove = { clientX: ev.clientX, clientY: ev.clientY };
});
canvas.addEventListener('pointerdown', (ev) => {
  const button = buttonName(ev.button);
  canvas.focus();
  if (!button || session.state !== 'streaming') return;
  ev.preventDefault();
  canvas.setPointerCapture(ev.pointerId);
  pendingMove = null;
  sendPointer('mouse_down', ev, { button });
});
canvas.addEventListener('pointerup', (ev) => {
  const button = buttonName(ev.button);
  if (!button || session.state !== 'streaming') return;
  ev.preventDefault();
  pendingMove = null;
  // A release outside the picture still releases, at the nearest edge.
  const r = canvas.getBoundingClientRect();
  const x = Math.min(Math.max(ev.clientX, r.left), r.right - 0.5);
  const y = Math.min(Math.max(ev.clientY, r.top), r.bottom - 0.5);
  sendPointer('mouse_up', { clientX: x, clientY: y }, { button });
});
canvas.addEventListener('contextmenu', (ev) => ev.preventDefault());
canvas.addEventListener('wheel', (ev) => {
  ev.preventDefault();
  const dy = wheel.add(ev.deltaY, ev.deltaMode);
  if (dy !== 0) sendPointer('mouse_wheel', ev, { dy });
}, { passive: false });
canvas.addEventListener('keydown', (ev) => {
  if (session.state !== 'streaming') return;
  const msg = keyMessage(ev);
  if (!msg) return;
  ev.preventDefault();
  session.send(msg);
});
canvas.addEventListener('paste', (ev) => {
  const msg = textMessage(ev.clipboardData?.getData('text/plain'));
  if (!msg) return;
  ev.preventDefault();
  session.send(msg);
});
$('cad').addEventListener('click', () => session.send({ type: 'key_combo', keys: 'ctrl+alt+del' }));
$('text-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const msg = textMessage($('text').value);
  if (msg && session.send(msg)) $('text').value = '';
});
window.addEventListener('pagehide', () => session.close('page closed'));

// A read-only view for diagnostics and tests; the credential is not part of it.
window.quelvorViewer = Object.freeze({
  get state() { return session.state; },
  get hello() { return session.hello; },
  get streamInfo() { return streamInfo; },
  get video() {
    return { width: video.width, height: video.height, received: video.received,
      decoded: video.decoded, drawn: video.drawn, superseded: video.superseded, skipped: video.skipped,
      behind: video.behind };
  },
  get figures() {
    return { fps: figures.fps, drawnFps: figures.drawnFps, kbps: figures.kbps, ageMs: figures.ageMs,
      showDelayMs: figures.showDelayMs, rttMs: session.rttMs };
  },
  addPictureObserver(fn) { pictureObservers.add(fn); return () => pictureObservers.delete(fn); },
});

// The viewer's own figures: pictures received and decodable over the whole session and the
// last second, the longest freeze, the delay from the sender's stamp (meaningful only when both
// clocks agree), the key pictures asked for and the audio.
window.quelvorStats = Object.freeze({
  get pictures() { return chain.total.pictures; },
  get decodable() { return chain.total.decodable; },
  get broken() { return chain.broken; },
  get longestFreezeMs() { return chain.longestFreezeMs(performance.now()); },
  get lastSecond() { return { ...lastInterval }; },
  get keyRequests() { return keyAsker.asked; },
  get resumes() { return session.resumes; },
  get audio() {
    return { codec: audio.codec, played: audio.played, dropped: audio.dropped,
      opusDecoded: audio.decoded, opusFailed: audio.failed };
  },
});
