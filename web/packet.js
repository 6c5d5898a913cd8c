// The session's binary media packets: an 8-byte header ("H" video or "A" audio, flags or channel
// count, sequence number or sample rate, the low 16 bits of the sender's millisecond clock),
// then one H.264 access unit in Annex B form or interleaved 16-bit little-endian PCM.

export const kHeaderBytes = 8;

// A packet's fields, or null for anything that is not a whole header with a known kind. The
// payload is a view into `buffer`, not a copy.
export function parsePacket(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < kHeaderBytes) return null;
  const head = new DataView(buffer, 0, kHeaderBytes);
  const kind = head.getUint8(0);
  const second = head.getUint8(1);
  const word = head.getUint32(2);
  const stamp = head.getUint16(6);
  const data = new Uint8Array(buffer, kHeaderBytes);
  if (kind === 0x48) {
    return { kind: 'video', key: (second & 1) !== 0, hevc: (second & 2) !== 0, seq: word, stamp, data };
  }
  if (kind === 0x41) {
    if (second < 1 || word < 1) return null;
    return { kind: 'audio', channels: second, rate: word, stamp, data };
  }
  return null;
}

// Milliseconds between a packet's stamp and `nowMs` (wall clock) on a 16-bit clock, or null when
// the difference is implausible (the two clocks disagree, or the stamp is from the future).
export function packetAgeMs(stamp, nowMs) {
  const age = (((Math.floor(nowMs) & 0xffff) - stamp) % 0x10000 + 0x10000) % 0x10000;
  return age < 30000 ? age : null;
}

// Start offsets of the NAL units of an Annex B access unit (just past each start code).
export function nalStarts(au) {
  const starts = [];
  for (let i = 0; i + 2 < au.length; i++) {
    if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1) {
      starts.push(i + 3);
      i += 2;
    }
  }
  return starts;
}

// The WebCodecs codec string ("avc1.PPCCLL") from the first sequence parameter set of an Annex B
// H.264 access unit, or null when it holds none.
export function avcCodecFromAnnexB(au) {
  for (const s of nalStarts(au)) {
    if ((au[s] & 0x1f) !== 7 || s + 3 >= au.length) continue;
    const hex = (b) => b.toString(16).padStart(2, '0');
    return 'avc1.' + hex(au[s + 1]) + hex(au[s + 2]) + hex(au[s + 3]);
  }
  return null;
}

// Interleaved signed 16-bit little-endian PCM as one Float32Array per channel. A trailing partial
// frame is dropped.
export function deinterleavePcm16(bytes, channels) {
  const frames = Math.floor(bytes.byteLength / (2 * channels));
  const view = new DataView(bytes.buffer, bytes.byteOffset, frames * 2 * channels);
  const out = [];
  for (let c = 0; c < channels; c++) out.push(new Float32Array(frames));
  for (let f = 0, o = 0; f < frames; f++) {
    for (let c = 0; c < channels; c++, o += 2) out[c][f] = view.getInt16(o, true) / 32768;
  }
  return out;
}

// Which pictures can be decoded, from the video packets' sequence numbers and key flags: a gap
// breaks the reference chain until the next key picture; a picture older than the newest seen
// (reordered or repeated) is not shown and changes nothing. The 32-bit sequence wraps. Also the
// longest freeze between two decodable pictures and the delay from the sender's stamp, per
// interval and for the whole run.
export class PictureChain {
  constructor() {
    this.started = false;
    this.intact = false;
    this.newest = 0;
    this.lastDecodableMs = null;
    this.total = { pictures: 0, decodable: 0, longestFreezeMs: 0 };
    this.interval = { pictures: 0, decodable: 0, freezeMs: 0 };
    this.delays = [];
  }

  get broken() {
    return this.started && !this.intact;
  }

  // What follows is another stream's (a new session): its numbers start anew with a key
  // picture. Freezes run on across the change.
  newStream() {
    this.started = false;
  }

  // True when the picture can be decoded. `arrivedMs` on any monotonic clock; `delayMs` may be null.
  add(seq, key, arrivedMs, delayMs) {
    this.total.pictures++;
    this.interval.pictures++;
    if (delayMs !== null && delayMs !== undefined) this.delays.push(delayMs);
    if (!this.started) {
      this.started = true;
      this.intact = key;
    } else {
      const ahead = (seq - this.newest) >>> 0;
      if (ahead === 0 || ahead >= 0x80000000) return false;
      if (ahead > 1) this.intact = false;
      if (key) this.intact = true;
    }
    this.newest = seq >>> 0;
    if (!this.intact) return false;
    this.total.decodable++;
    this.interval.decodable++;
    if (this.lastDecodableMs !== null) {
      const gap = arrivedMs - this.lastDecodableMs;
      this.interval.freezeMs = Math.max(this.interval.freezeMs, gap);
      this.total.longestFreezeMs = Math.max(this.total.longestFreezeMs, gap);
    }
    this.lastDecodableMs = arrivedMs;
    return true;
  }

  // The figures since the last call (a freeze still going on at `nowMs` counts); a new interval
  // begins.
  takeInterval(nowMs) {
    const f = { ...this.interval, delayP50Ms: null, delayP99Ms: null };
    if (this.lastDecodableMs !== null) f.freezeMs = Math.max(f.freezeMs, nowMs - this.lastDecodableMs);
    if (this.delays.length) {
      const d = [...this.delays].sort((a, b) => a - b);
      f.delayP50Ms = d[Math.floor(d.length / 2)];
      f.delayP99Ms = d[Math.min(d.length - 1, Math.floor(d.length * 99 / 100))];
    }
    this.interval = { pictures: 0, decodable: 0, freezeMs: 0 };
    this.delays = [];
    return f;
  }

  longestFreezeMs(nowMs) {
    const open = this.lastDecodableMs === null ? 0 : nowMs - this.lastDecodableMs;
    return Math.max(this.total.longestFreezeMs, open);
  }
}

// When to ask for a key picture: at once when the pictures break, then at most every `everyMs`
// while they stay broken.
export class KeyAsker {
  constructor(everyMs = 500) {
    this.everyMs = everyMs;
    this.lastMs = null;
    this.asked = 0;
  }

  shouldAsk(broken, nowMs) {
    if (!broken) {
      this.lastMs = null;
      return false;
    }
    if (this.lastMs !== null && nowMs - this.lastMs < this.everyMs) return false;
    this.lastMs = nowMs;
    this.asked++;
    return true;
  }
}
