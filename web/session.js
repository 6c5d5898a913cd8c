// One connection to the agent's session path: opens the WebSocket with the stream settings and
// the credential, hands JSON messages and media packets to its owner and sends input and
// control messages. The credential travels only in the WebSocket's own request (the session
// path takes no other way from a browser); it is never written to the page's address, its
// history or the console.

import { parsePacket } from './packet.js';

export const kSessionPath = '/api/remote/ws';

// The WebSocket address for `origin` ("http(s)://host:port"), settings and a credential
// ({ token } or { ticket }).
export function sessionUrl(origin, settings, credential) {
  const base = new URL(origin);
  const url = new URL(kSessionPath, base);
  url.protocol = base.protocol === 'https:' ? 'wss:' : 'ws:';
  const q = url.searchParams;
  q.set('codec', 'h264');
  for (const name of ['fps', 'bitrate', 'monitor', 'max_w', 'max_h', 'audio_sr']) {
    if (Number.isInteger(settings[name])) q.set(name, String(settings[name]));
  }
  q.set('audio', settings.audio ? '1' : '0');
  // Opus only when asked for, at a whole number of kbit/s (the agent clamps it to 6..256).
  if (settings.audio_codec === 'opus') {
    q.set('audio_codec', 'opus');
    if (Number.isInteger(settings.audio_kbps)) q.set('audio_kbps', String(settings.audio_kbps));
  }
  if (credential.ticket) q.set('peer_ticket', credential.ticket);
  else q.set('token', credential.token ?? '');
  return url.toString();
}

export class ViewerSession extends EventTarget {
  constructor() {
    super();
    this.ws = null;
    this.state = 'idle';
    this.hello = null;
    this.pingTimer = 0;
    this.rttMs = null;
    this.bytes = 0;
  }

  setState(state, detail = '') {
    this.state = state;
    this.dispatchEvent(new CustomEvent('state', { detail: { state, detail } }));
  }

  open(origin, settings, credential) {
    this.close('reconnecting');
    this.hello = null;
    this.setState('connecting');
    let ws;
    try {
      ws = new WebSocket(sessionUrl(origin, settings, credential));
    } catch {
      this.setState('closed', 'the address was refused');
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      if (this.ws === ws) this.setState('open');
    };
    ws.onmessage = (ev) => {
      if (this.ws === ws) this.receive(ev.data);
    };
    ws.onclose = (ev) => {
      if (this.ws !== ws) return;
      this.ws = null;
      clearInterval(this.pingTimer);
      // A refused upgrade (wrong token or ticket, banned address) never opens.
      const why = this.hello ? `closed (code ${ev.code})`
        : 'refused: check the token or ticket (too many failures lock the address out for 2 minutes)';
      this.setState('closed', why);
    };
  }

  receive(data) {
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
        this.setState('streaming');
        this.pingTimer = setInterval(() => this.send({ type: 'ping', t: performance.now() }), 2000);
      } else if (msg.type === 'pong' && typeof msg.t === 'number') {
        this.rttMs = performance.now() - msg.t;
      }
      this.dispatchEvent(new CustomEvent('message', { detail: msg }));
      return;
    }
    this.bytes += data.byteLength;
    const packet = parsePacket(data);
    if (packet) this.dispatchEvent(new CustomEvent('packet', { detail: packet }));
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
    clearInterval(this.pingTimer);
    ws.close();
    this.setState('closed', why);
  }
}
