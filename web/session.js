// One connection to the agent's session path: opens the WebSocket with the stream settings and
// the credential, hands JSON messages and media packets to its owner and sends input and
// control messages. The credential travels only in the WebSocket's own request, as a
// subprotocol offer beside "quelvor.v1" (which the agent picks and echoes, so the secret never
// comes back): it is in no URL, so not in the page's address, its history, the console's
// network list of addresses or a proxy's log of them.

import { parsePacket } from './packet.js';

export const kSessionPath = '/api/remote/ws';
export const kCredentialProtocol = 'quelvor.v1';

// The WebSocket address for `origin` ("http(s)://host:port") and settings; never a credential.
export function sessionUrl(origin, settings) {
  const base = new URL(origin);
  const url = new URL(kSessionPath, base);
  url.protocol = base.protocol === 'https:' ? 'wss:' : 'ws:';
  const q = url.searchParams;
  q.set('codec', 'h264');
  for (const name of ['fps', 'bitrate', 'monitor', 'max_w', 'max_h', 'audio_sr']) {
    if (Number.isInteger(settings[name])) q.set(name, String(settings[name]));
  }
  q.set('audio', settings.audio ? '1' : '0');
  // A token in "hello" that lets a new connection end this session once the path stalls.
  q.set('resume', '1');
  // Opus only when asked for, at a whole number of kbit/s (the agent clamps it to 6..256).
  if (settings.audio_codec === 'opus') {
    q.set('audio_codec', 'opus');
    if (Number.isInteger(settings.audio_kbps)) q.set('audio_kbps', String(settings.audio_kbps));
  }
  return url.toString();
}

// UTF-8 bytes as unpadded base64url: every character is allowed in a subprotocol name.
function base64Url(text) {
  let binary = '';
  for (const b of new TextEncoder().encode(text)) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// The subprotocols offered with a credential ({ token } or { ticket }).
export function sessionProtocols(credential) {
  const carried = credential.ticket
    ? `quelvor.ticket.${base64Url(credential.ticket)}`
    : `quelvor.token.${base64Url(credential.token ?? '')}`;
  return [kCredentialProtocol, carried];
}

// When nothing arrives for `kQuietMs` the page pings (a still desktop sends no pictures); when
// nothing arrives for `kSilentMs` the path is out: a new connection is tried every
// `kAttemptMs` or three round trips (the browser opens one WebSocket to a host at a time, and a
// SYN lost in the outage would be sent again only after a second; the wait for the next try
// after the path is back is most of the time to the first picture), and the first one open
// carries the session on. The old connection is not waited for even if it comes back first:
// TCP delivers what it held before anything new, and that is the past (not shown meanwhile).
export const kQuietMs = 250;
export const kSilentMs = 800;
export const kAttemptMs = 60;
const kGiveUpMs = 20000;

// Whether the agent answers a plain request at `origin` within a few seconds.
async function agentReachable(origin) {
  try {
    const res = await fetch(new URL('/api/remote/ping', origin), { cache: 'no-store', signal: AbortSignal.timeout(5000) });
    return res.ok;
  } catch {
    return false;
  }
}

export class ViewerSession extends EventTarget {
  constructor() {
    super();
    this.ws = null;
    this.state = 'idle';
    this.hello = null;
    this.pingTimer = 0;
    this.watchTimer = 0;
    this.rttMs = null;
    this.minRttMs = null;
    this.bytes = 0;
    this.resumeToken = '';
    this.lastDataMs = 0;
    this.pinged = false;
    this.rescue = null;  // { sinceMs, attempt, attemptMs } while a new connection is sought
    this.resumes = 0;
  }

  setState(state, detail = '') {
    this.state = state;
    this.dispatchEvent(new CustomEvent('state', { detail: { state, detail } }));
  }

  open(origin, settings, credential) {
    this.close('reconnecting');
    this.hello = null;
    this.setState('connecting');
    this.target = { origin, url: sessionUrl(origin, settings), protocols: sessionProtocols(credential) };
    let ws;
    try {
      ws = new WebSocket(this.target.url, this.target.protocols);
    } catch {
      this.setState('closed', 'the address was refused');
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      if (this.ws === ws) this.setState('open');
    };
    this.attach(ws);
  }

  // The handlers of the connection the session runs on; each does nothing once `ws` is no
  // longer it.
  attach(ws) {
    ws.onmessage = (ev) => {
      if (this.ws === ws) this.receive(ev.data);
    };
    ws.onclose = (ev) => {
      if (this.ws !== ws) return;
      if (this.rescue) return;  // the search for a new connection goes on
      this.ws = null;
      this.stopTimers();
      if (this.hello) {
        this.setState('closed', `closed (code ${ev.code})`);
        return;
      }
      // A refused upgrade (wrong token or ticket, banned address) never opens; neither does a
      // connection that fails below HTTP (the agent gone, its certificate no longer trusted by
      // this browser). The browser tells the page nothing more, so ask the page's own origin.
      const { origin } = this.target;
      agentReachable(origin).then((reachable) => {
        if (this.ws || this.state !== 'connecting') return;  // a newer attempt, or closed by hand
        this.setState('closed', reachable
          ? 'refused: check the token or ticket (too many failures lock the address out for 2 minutes)'
          : `cannot reach the agent at ${origin}: it has stopped, the network is down, or this ` +
            'browser no longer trusts its certificate (reload the page to see which)');
      });
    };
  }

  receive(data) {
    this.lastDataMs = performance.now();
    this.pinged = false;
    // Media that come while a new connection is sought were held up by the outage: the past.
    if (this.rescue && typeof data !== 'string') return;
    if (typeof data === 'string') {
      let msg;
      try {
        msg = JSON.parse(data);
      } catch {
        return;
      }
      if (!msg || typeof msg !== 'object' || typeof msg.type !== 'string') return;
      if (msg.type === 'hello') {
        this.hello = msg;
        this.resumeToken = typeof msg.resume_token === 'string' ? msg.resume_token : '';
        this.setState('streaming');
        this.stopTimers();
        this.pingTimer = setInterval(() => this.send({ type: 'ping', t: performance.now() }), 2000);
        this.watchTimer = setInterval(() => this.watch(), 50);
      } else if (msg.type === 'pong' && typeof msg.t === 'number') {
        this.rttMs = performance.now() - msg.t;
        this.minRttMs = this.minRttMs === null ? this.rttMs : Math.min(this.minRttMs, this.rttMs);
      }
      this.dispatchEvent(new CustomEvent('message', { detail: msg }));
      return;
    }
    this.bytes += data.byteLength;
    const packet = parsePacket(data);
    if (packet) this.dispatchEvent(new CustomEvent('packet', { detail: packet }));
  }

  watch() {
    const now = performance.now();
    const silent = now - this.lastDataMs;
    if (silent >= kQuietMs && !this.pinged) {
      this.pinged = true;
      this.send({ type: 'ping', t: now });
    }
    if (!this.rescue && this.resumeToken && silent >= kSilentMs) {
      this.rescue = { sinceMs: now, attempt: null, attemptMs: 0 };
    }
    if (this.rescue && silent < 500 && now - this.rescue.sinceMs > 3000) {
      this.endRescue();  // no new connection got through, and the old one carries on
    }
    if (!this.rescue) return;
    if (now - this.rescue.sinceMs > kGiveUpMs) {
      this.endRescue();
      const ws = this.ws;
      this.ws = null;
      this.stopTimers();
      ws?.close();
      this.setState('closed', 'the network path to the agent is gone');
      return;
    }
    const every = Math.max(kAttemptMs, 3 * (this.minRttMs ?? 0));
    if (this.rescue.attempt && now - this.rescue.attemptMs < every) return;
    this.rescue.attempt?.close();
    let attempt;
    try {
      attempt = new WebSocket(this.target.url, this.target.protocols);
    } catch {
      return;
    }
    attempt.binaryType = 'arraybuffer';
    this.rescue.attempt = attempt;
    this.rescue.attemptMs = now;
    attempt.onopen = () => {
      if (this.rescue?.attempt === attempt) this.moveTo(attempt);
    };
  }

  endRescue() {
    this.rescue?.attempt?.close();
    this.rescue = null;
  }

  // The session goes on over `ws`: the agent starts a new one there, and the old one, named by
  // its token, ends.
  moveTo(ws) {
    this.rescue = null;
    const old = this.ws;
    const token = this.resumeToken;
    this.ws = ws;
    this.resumeToken = '';
    this.lastDataMs = performance.now();
    this.pinged = false;
    this.resumes++;
    this.attach(ws);
    old?.close();
    ws.send(JSON.stringify({ type: 'resume', token }));
    this.dispatchEvent(new CustomEvent('resumed'));
  }

  stopTimers() {
    clearInterval(this.pingTimer);
    clearInterval(this.watchTimer);
    this.pingTimer = 0;
    this.watchTimer = 0;
  }

  send(msg) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(msg));
    return true;
  }

  close(why = 'closed') {
    const ws = this.ws;
    if (!ws) return;
    this.send({ type: 'bye' });
    this.ws = null;
    this.endRescue();
    this.stopTimers();
    ws.close();
    this.setState('closed', why);
  }
}
