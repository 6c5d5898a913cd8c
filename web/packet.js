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
