// Plays the session's audio with Web Audio, each chunk scheduled right after the previous one.
// A short lead absorbs jitter; when the queue runs further ahead than kMaxLeadS (the tab was in
// the background, the link stalled) chunks are dropped, so that sound never lags the picture
// by more than that. Chunks are 16-bit PCM unless the agent's "audio_info" names Opus (asked
// for by the viewer), which WebCodecs' AudioDecoder turns into PCM first.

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
    this.codec = 'pcm';
    this.decoder = null;
    this.opusTimestamp = 0;
    this.decoded = 0;  // Opus packets decoded
    this.failed = 0;  // Opus packets that did not decode
  }

  static opusSupported() {
    return typeof AudioDecoder === 'function' && typeof EncodedAudioChunk === 'function';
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

  // The agent's "audio_info": what the chunks after it are.
  configure(info) {
    this.closeDecoder();
    this.codec = info.codec === 'opus' ? 'opus' : 'pcm';
    if (this.codec !== 'opus' || !AudioSink.opusSupported()) return;
    const sampleRate = Number.isInteger(info.rate) ? info.rate : 48000;
    const numberOfChannels = Number.isInteger(info.channels) ? info.channels : 2;
    try {
      this.decoder = new AudioDecoder({
        output: (data) => this.decodedAudio(data),
        error: () => {
          this.failed++;
          this.closeDecoder();
        },
      });
      this.decoder.configure({ codec: 'opus', sampleRate, numberOfChannels });
    } catch {
      this.failed++;
      this.closeDecoder();
    }
  }

  closeDecoder() {
    if (this.decoder && this.decoder.state !== 'closed') {
      try {
        this.decoder.close();
      } catch {
        // already closed by an error
      }
    }
    this.decoder = null;
  }

  push(packet) {
    if (!this.enabled) return;
    if (this.codec === 'opus') {
      if (!this.decoder || this.decoder.state !== 'configured') return;
      const duration = 20000;
      try {
        this.decoder.decode(new EncodedAudioChunk({
          type: 'key', timestamp: this.opusTimestamp, duration, data: packet.data,
        }));
      } catch {
        this.failed++;
      }
      this.opusTimestamp += duration;
      return;
    }
    if (!this.ctx || this.ctx.state !== 'running') return;
    const channels = deinterleavePcm16(packet.data, packet.channels);
    this.schedule(channels, packet.rate);
  }

  decodedAudio(data) {
    try {
      this.decoded++;
      if (!this.ctx || this.ctx.state !== 'running') return;
      const channels = [];
      for (let c = 0; c < data.numberOfChannels; c++) {
        const plane = new Float32Array(data.numberOfFrames);
        data.copyTo(plane, { planeIndex: c, format: 'f32-planar' });
        channels.push(plane);
      }
      this.schedule(channels, data.sampleRate);
    } finally {
      data.close();
    }
  }

  // One Float32Array per channel, played right after what is already scheduled.
  schedule(channels, rate) {
    const frames = channels[0]?.length ?? 0;
    if (frames === 0) return;
    const now = this.ctx.currentTime;
    if (this.next < now) this.next = now + kLeadS;
    if (this.next - now > kMaxLeadS) {
      this.dropped++;
      return;
    }
    const buffer = this.ctx.createBuffer(channels.length, frames, rate);
    channels.forEach((data, c) => buffer.copyToChannel(data, c));
    const source = this.ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(this.ctx.destination);
    source.start(this.next);
    this.next += buffer.duration;
    this.played++;
  }

  close() {
    this.closeDecoder();
    this.codec = 'pcm';
    if (this.ctx) this.ctx.close().catch(() => {});
    this.ctx = null;
  }
}
