// Plays the session's PCM chunks with Web Audio, each scheduled right after the previous one. A
// short lead absorbs jitter; when the queue runs further ahead than kMaxLeadS (the tab was in
// the background, the link stalled) chunks are dropped, so that sound never lags the picture
// by more than that.

import { deinterleavePcm16 } from './packet.js';

const kLeadS = 0.06;
const kMaxLeadS = 0.35;

export class AudioSink {
  constructor() {
    this.ctx = null;
    this.next = 0;
    this.enabled = true;
    this.played = 0;
    this.dropped = 0;
  }

  // Must run inside a user gesture the first time (autoplay rules).
  start() {
    if (!this.ctx) {
      const Ctx = globalThis.AudioContext || globalThis.webkitAudioContext;
      if (!Ctx) return;
      this.ctx = new Ctx({ latencyHint: 'interactive' });
    }
    if (this.ctx.state === 'suspended') this.ctx.resume().catch(() => {});
  }

  push(packet) {
    if (!this.enabled || !this.ctx || this.ctx.state !== 'running') return;
    const channels = deinterleavePcm16(packet.data, packet.channels);
    const frames = channels[0].length;
    if (frames === 0) return;
    const now = this.ctx.currentTime;
    if (this.next < now) this.next = now + kLeadS;
    if (this.next - now > kMaxLeadS) {
      this.dropped++;
      return;
    }
    const buffer = this.ctx.createBuffer(packet.channels, frames, packet.rate);
    channels.forEach((data, c) => buffer.copyToChannel(data, c));
    const source = this.ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(this.ctx.destination);
    source.start(this.next);
    this.next += buffer.duration;
    this.played++;
  }

  close() {
    if (this.ctx) this.ctx.close().catch(() => {});
    this.ctx = null;
  }
}
