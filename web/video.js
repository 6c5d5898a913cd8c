// Decodes H.264 access units with WebCodecs and draws the newest decoded picture on a canvas at
// the next display refresh. Decoding never waits for drawing: a picture that a newer one
// overtakes before the refresh is closed undrawn, so a slow canvas (software rendering, a
// background tab) costs pictures, never delay. Drawing takes at most about half of the main
// thread (the next draw waits as long as the last one took), since decoded pictures are handed
// over on that thread too; and when more than kMaxInFlight units wait for their pictures anyway,
// the rest are dropped until the next key picture, so that the delay stays bounded.

import { avcCodecFromAnnexB } from './packet.js';

const kMaxInFlight = 8;

export class VideoSink {
  // onPicture(info) is told about every drawn picture: { width, height, arrivedMs, frame }; the
  // frame is only valid during the call.
  constructor(canvas, { onPicture = () => {}, onError = () => {} } = {}) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d', { alpha: false, desynchronized: true });
    this.onPicture = onPicture;
    this.onError = onError;
    this.decoder = null;
    this.codec = null;
    this.waitKey = true;
    this.nextTimestamp = 0;
    this.arrivals = new Map();  // timestamp -> arrival time (ms, performance clock)
    this.width = 0;
    this.height = 0;
    this.pending = null;  // the newest decoded picture, not drawn yet
    this.drawScheduled = false;
    this.drawCostMs = 0;  // moving average of one draw
    this.nextDrawAt = 0;
    this.inFlight = 0;  // units handed to the decoder whose pictures have not come out yet
    this.received = 0;
    this.decoded = 0;
    this.drawn = 0;
    this.superseded = 0;  // decoded, then overtaken by a newer picture before a refresh
    this.skipped = 0;  // dropped while waiting for a key picture
    this.behind = 0;  // dropped because too many pictures were still to come
  }

  static supported() {
    return typeof VideoDecoder === 'function' && typeof EncodedVideoChunk === 'function';
  }

  // A new stream (new size, monitor or codec): start again from its next key picture.
  reset() {
    if (this.decoder && this.decoder.state !== 'closed') {
      try {
        this.decoder.close();
      } catch {
        // already closed by an error
      }
    }
    this.decoder = null;
    this.codec = null;
    this.waitKey = true;
    this.inFlight = 0;
    this.arrivals.clear();
    this.dropPending();
  }

  dropPending() {
    if (this.pending) this.pending.frame.close();
    this.pending = null;
  }

  // One access unit from a video packet; returns false when it could not be used.
  push(packet, arrivedMs) {
    this.received++;
    if (packet.hevc) {
      this.skipped++;
      return false;  // this viewer asks for H.264 only
    }
    if (this.waitKey && !packet.key) {
      this.skipped++;
      return false;
    }
    if (!packet.key && this.inFlight >= kMaxInFlight) {
      this.behind++;
      this.waitKey = true;
      return false;
    }
    if (packet.key) {
      const codec = avcCodecFromAnnexB(packet.data);
      if (codec && (codec !== this.codec || !this.decoder || this.decoder.state === 'closed')) {
        this.configure(codec);
      }
    }
    if (!this.decoder || this.decoder.state !== 'configured') {
      this.skipped++;
      this.waitKey = true;
      return false;
    }
    this.waitKey = false;
    const timestamp = this.nextTimestamp;
    this.nextTimestamp += 1000;
    this.arrivals.set(timestamp, arrivedMs);
    this.inFlight++;
    try {
      this.decoder.decode(new EncodedVideoChunk({
        type: packet.key ? 'key' : 'delta', timestamp, data: packet.data,
      }));
    } catch (e) {
      this.fail(e);
      return false;
    }
    return true;
  }

  configure(codec) {
    this.reset();
    this.decoder = new VideoDecoder({
      output: (frame) => this.decodedPicture(frame),
      error: (e) => this.fail(e),
    });
    // Without a description, chunks are taken as Annex B with in-band parameter sets.
    this.decoder.configure({ codec, optimizeForLatency: true });
    this.codec = codec;
  }

  fail(e) {
    this.onError(e);
    this.reset();
  }

  decodedPicture(frame) {
    this.decoded++;
    this.inFlight = Math.max(0, this.inFlight - 1);
    const arrivedMs = this.arrivals.get(frame.timestamp);
    this.arrivals.delete(frame.timestamp);
    if (this.pending) {
      this.superseded++;
      this.dropPending();
    }
    this.pending = { frame, arrivedMs };
    if (this.drawScheduled) return;
    this.drawScheduled = true;
    const wait = this.nextDrawAt - performance.now();
    if (wait > 1) setTimeout(() => requestAnimationFrame(() => this.draw()), wait);
    else requestAnimationFrame(() => this.draw());
  }

  draw() {
    this.drawScheduled = false;
    const picture = this.pending;
    this.pending = null;
    if (!picture) return;
    const { frame } = picture;
    try {
      const w = frame.displayWidth;
      const h = frame.displayHeight;
      if (this.canvas.width !== w || this.canvas.height !== h) {
        this.canvas.width = w;
        this.canvas.height = h;
      }
      const start = performance.now();
      this.ctx.drawImage(frame, 0, 0, w, h);
      const end = performance.now();
      this.drawCostMs = this.drawn === 0 ? end - start : 0.8 * this.drawCostMs + 0.2 * (end - start);
      this.nextDrawAt = end + this.drawCostMs;
      this.width = w;
      this.height = h;
      this.drawn++;
      this.onPicture({ width: w, height: h, arrivedMs: picture.arrivedMs, frame });
    } finally {
      frame.close();
    }
  }
}
