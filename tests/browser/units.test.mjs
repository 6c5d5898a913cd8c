// The viewer's pure parts, without a browser: packets, codec strings, PCM, pointer and key
// mapping, wheel steps and the session address.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { WheelAccumulator, buttonName, keyMessage, pointerFraction, textMessage } from '../../web/input.js';
import { KeyAsker, PictureChain, avcCodecFromAnnexB, deinterleavePcm16, packetAgeMs, parsePacket } from '../../web/packet.js';
import { sessionProtocols, sessionUrl } from '../../web/session.js';

const bytes = (...b) => new Uint8Array(b).buffer;

describe('media packets', () => {
  test('headers', () => {
    const cases = [
      { name: 'key H.264 picture', buf: bytes(0x48, 1, 0, 0, 0, 7, 0x12, 0x34, 0, 0, 1, 9), want: { kind: 'video', key: true, hevc: false, seq: 7, stamp: 0x1234, size: 4 } },
      { name: 'HEVC delta picture, largest sequence number', buf: bytes(0x48, 2, 0xff, 0xff, 0xff, 0xff, 0, 1, 5), want: { kind: 'video', key: false, hevc: true, seq: 0xffffffff, stamp: 1, size: 1 } },
      { name: 'audio at 48 kHz', buf: bytes(0x41, 2, 0, 0, 0xbb, 0x80, 0, 0, 1, 0, 2, 0), want: { kind: 'audio', channels: 2, rate: 48000, stamp: 0, size: 4 } },
      { name: 'header only', buf: bytes(0x48, 0, 0, 0, 0, 1, 0, 0), want: { kind: 'video', size: 0 } },
      { name: 'short', buf: bytes(0x48, 1, 0, 0, 0, 1, 0), want: null },
      { name: 'empty', buf: new ArrayBuffer(0), want: null },
      { name: 'unknown kind', buf: bytes(0x58, 1, 0, 0, 0, 1, 0, 0, 1), want: null },
      { name: 'audio without channels', buf: bytes(0x41, 0, 0, 0, 0xbb, 0x80, 0, 0), want: null },
      { name: 'audio without rate', buf: bytes(0x41, 2, 0, 0, 0, 0, 0, 0), want: null },
      { name: 'not a buffer', buf: 'H\x01\x00\x00\x00\x01\x00\x00', want: null },
    ];
    for (const c of cases) {
      const got = parsePacket(c.buf);
      if (c.want === null) {
        assert.equal(got, null, c.name);
        continue;
      }
      const { size, ...fields } = c.want;
      for (const [k, v] of Object.entries(fields)) assert.equal(got[k], v, `${c.name}: ${k}`);
      assert.equal(got.data.byteLength, size, `${c.name}: payload`);
    }
  });

  test('packet age on the 16-bit clock, across its wrap', () => {
    assert.equal(packetAgeMs(1000, 1016), 16);
    assert.equal(packetAgeMs(0xfff0, 0x10000 + 0x10), 0x20);
    assert.equal(packetAgeMs(500, 500), 0);
    assert.equal(packetAgeMs(600, 500), null);  // from the future: the clocks disagree
  });

  test('codec string from the sequence parameter set', () => {
    const sps = [0x67, 0x42, 0xc0, 0x1f, 0x8c];
    const cases = [
      { name: '4-byte start code after a delimiter', au: [0, 0, 0, 1, 9, 0xf0, 0, 0, 0, 1, ...sps, 0, 0, 1, 0x68, 0xce], want: 'avc1.42c01f' },
      { name: '3-byte start code', au: [0, 0, 1, 0x67, 0x64, 0x00, 0x28], want: 'avc1.640028' },
      { name: 'no parameter set', au: [0, 0, 0, 1, 0x65, 0x88, 0x84], want: null },
      { name: 'cut inside the parameter set', au: [0, 0, 1, 0x67, 0x42, 0xc0], want: null },
      { name: 'no start code', au: [0x67, 0x42, 0xc0, 0x1f], want: null },
      { name: 'empty', au: [], want: null },
    ];
    for (const c of cases) assert.equal(avcCodecFromAnnexB(new Uint8Array(c.au)), c.want, c.name);
  });

  test('PCM to channels; a cut frame at the end is dropped', () => {
    const pcm = new Uint8Array([0x00, 0x80, 0xff, 0x7f, 0x00, 0x40, 0x00, 0x00, 0x01]);
    const [left, right] = deinterleavePcm16(pcm, 2);
    assert.deepEqual([...left], [-1, 0.5]);
    assert.deepEqual([...right], [32767 / 32768, 0]);
    const sub = new Uint8Array([9, 9, 0x00, 0x40]).subarray(2);  // a view at an offset
    assert.deepEqual([...deinterleavePcm16(sub, 1)[0]], [0.5]);
  });
});

describe('input', () => {
  const rect = { left: 10, top: 20, width: 640, height: 360 };

  test('pointer positions to fractions of the monitor', () => {
    const cases = [
      { name: 'top left pixel', at: [10, 20], size: [1280, 720], want: { x: 0, y: 0 } },
      { name: 'last pixel is reachable', at: [649.9, 379.9], size: [1280, 720], want: { x: 1, y: 1 } },
      { name: 'pixel 1000,500 drawn at half size', at: [10 + 500.25, 20 + 250.25], size: [1280, 720], want: { x: 1000 / 1279, y: 500 / 719 } },
      { name: 'right edge is outside', at: [650, 100], size: [1280, 720], want: null },
      { name: 'left of the picture', at: [9.9, 100], size: [1280, 720], want: null },
      { name: 'no picture yet', at: [100, 100], size: [0, 0], want: null },
      { name: 'one-pixel picture', at: [100, 100], size: [1, 1], want: { x: 0.5, y: 0.5 } },
      { name: 'not a number', at: [NaN, 100], size: [1280, 720], want: null },
    ];
    for (const c of cases) {
      const got = pointerFraction(c.at[0], c.at[1], rect, c.size[0], c.size[1]);
      assert.deepEqual(got, c.want, c.name);
    }
    assert.equal(pointerFraction(0, 0, { left: 0, top: 0, width: 0, height: 0 }, 10, 10), null);
  });

  test('buttons', () => {
    assert.deepEqual([0, 1, 2, 3, 4, -1].map(buttonName), ['left', 'middle', 'right', null, null, null]);
  });

  test('wheel: a notch is three clicks up or down, small deltas add up, at most ten clicks', () => {
    const w = new WheelAccumulator();
    assert.equal(w.add(-100, 0), 120);  // one Chromium notch up
    assert.equal(w.add(100, 0), -120);
    assert.equal(w.add(3, 1), -120);  // three lines down
    const pad = new WheelAccumulator();
    const sent = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map(() => pad.add(-4, 0));
    assert.equal(sent.reduce((a, b) => a + b, 0), 40);  // 48 units: one click, 8 kept
    assert.equal(sent.filter((s) => s !== 0).length, 1);
    assert.equal(new WheelAccumulator().add(-100000, 0), 400);
    assert.equal(new WheelAccumulator().add(NaN, 0), 0);
    assert.equal(new WheelAccumulator().add(Infinity, 0), 0);
  });

  test('keys', () => {
    const ev = (key, code, mods = {}) => ({ key, code, ...mods });
    const cases = [
      ['q', ev('q', 'KeyQ'), { type: 'key_text', text: 'q' }],
      ['shifted letter types the capital', ev('Q', 'KeyQ', { shiftKey: true }), { type: 'key_text', text: 'Q' }],
      ['space', ev(' ', 'Space'), { type: 'key_text', text: ' ' }],
      ['a character outside the basic plane', ev('😀', ''), { type: 'key_text', text: '😀' }],
      ['enter', ev('Enter', 'Enter'), { type: 'key_combo', keys: 'enter' }],
      ['shift+tab', ev('Tab', 'Tab', { shiftKey: true }), { type: 'key_combo', keys: 'shift+tab' }],
      ['ctrl+c', ev('c', 'KeyC', { ctrlKey: true }), { type: 'key_combo', keys: 'ctrl+c' }],
      ['ctrl+shift+t by the physical key', ev('T', 'KeyT', { ctrlKey: true, shiftKey: true }), { type: 'key_combo', keys: 'ctrl+shift+t' }],
      ['ctrl+1 on a layout whose digit row is shifted', ev('&', 'Digit1', { ctrlKey: true }), { type: 'key_combo', keys: 'ctrl+1' }],
      ['ctrl+/', ev('/', 'Slash', { ctrlKey: true }), { type: 'key_combo', keys: 'ctrl+slash' }],
      ['F5', ev('F5', 'F5'), { type: 'key_combo', keys: 'f5' }],
      ['alt+F4', ev('F4', 'F4', { altKey: true }), { type: 'key_combo', keys: 'alt+f4' }],
      ['logo key + e', ev('e', 'KeyE', { metaKey: true }), { type: 'key_combo', keys: 'super+e' }],
      ['ctrl+alt+arrow', ev('ArrowLeft', 'ArrowLeft', { ctrlKey: true, altKey: true }), { type: 'key_combo', keys: 'ctrl+alt+left' }],
      ['AltGr character is text', ev('@', 'KeyQ', { ctrlKey: true, altKey: true, getModifierState: (m) => m === 'AltGraph' }), { type: 'key_text', text: '@' }],
      ['control alone', ev('Control', 'ControlLeft', { ctrlKey: true }), null],
      ['dead key', ev('Dead', 'BracketLeft'), null],
      ['composition', ev('a', 'KeyA', { isComposing: true }), null],
      ['ctrl with a character that has no key name', ev('é', '', { ctrlKey: true }), null],
      ['unknown named key', ev('AudioVolumeUp', 'AudioVolumeUp'), null],
      ['no key at all', { code: 'KeyA' }, null],
    ];
    for (const [name, e, want] of cases) {
      const got = keyMessage(e);
      assert.deepEqual(got, want, name);
      // Names go to a line-oriented tool on the other side: only the strict alphabet.
      if (got?.type === 'key_combo') assert.match(got.keys, /^[A-Za-z0-9+]+$/, name);
    }
  });

  test('text is capped and empty text sends nothing', () => {
    assert.equal(textMessage(''), null);
    assert.equal(textMessage(undefined), null);
    assert.deepEqual(textMessage('héllo\n'), { type: 'key_text', text: 'héllo\n' });
    assert.equal([...textMessage('😀'.repeat(5000)).text].length, 4096);
  });
});

describe('session address', () => {
  test('settings in the query, scheme of the page, no credential', () => {
    const u = new URL(sessionUrl('http://127.0.0.1:18770', { fps: 30, bitrate: 8, audio: false, audio_sr: 48000 }));
    assert.equal(u.protocol, 'ws:');
    assert.equal(u.host, '127.0.0.1:18770');
    assert.equal(u.pathname, '/api/remote/ws');
    assert.equal(u.searchParams.get('codec'), 'h264');
    assert.equal(u.searchParams.get('fps'), '30');
    assert.equal(u.searchParams.get('audio'), '0');
    assert.equal(u.searchParams.get('token'), null);
    assert.equal(u.searchParams.get('peer_ticket'), null);
    assert.equal(u.searchParams.get('audio_codec'), null);  // PCM unless Opus is asked for
    assert.equal(u.searchParams.get('audio_kbps'), null);
  });

  test('Opus is asked for by name, with a whole bit rate', () => {
    let u = new URL(sessionUrl('http://127.0.0.1:1', { audio: true, audio_codec: 'opus', audio_kbps: 48 }, { token: 't' }));
    assert.equal(u.searchParams.get('audio_codec'), 'opus');
    assert.equal(u.searchParams.get('audio_kbps'), '48');
    u = new URL(sessionUrl('http://127.0.0.1:1', { audio: true, audio_codec: 'opus', audio_kbps: '48&x=1' }, { token: 't' }));
    assert.equal(u.searchParams.get('audio_kbps'), null);
    u = new URL(sessionUrl('http://127.0.0.1:1', { audio: true, audio_codec: 'vorbis' }, { token: 't' }));
    assert.equal(u.searchParams.get('audio_codec'), null);
  });

  test('https pages use wss; odd settings are left out', () => {
    const u = new URL(sessionUrl('https://host.example:8443', { fps: '60&token=x', monitor: 1.5, audio: true }));
    assert.equal(u.protocol, 'wss:');
    assert.equal(u.searchParams.get('token'), null);
    assert.equal(u.searchParams.get('fps'), null);
    assert.equal(u.searchParams.get('monitor'), null);
    assert.equal(u.searchParams.get('audio'), '1');
  });

  test('the credential rides as a base64url subprotocol beside quelvor.v1', () => {
    const tchar = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;  // what a subprotocol name may hold
    for (const [credential, name] of [
      [{ token: 'a&b=c, d' }, 'quelvor.token.YSZiPWMsIGQ'],
      [{ token: 'héllo?/+' }, 'quelvor.token.aMOpbGxvPy8r'],
      [{ ticket: 'qvpt1.abc.def' }, 'quelvor.ticket.cXZwdDEuYWJjLmRlZg'],
    ]) {
      const protocols = sessionProtocols(credential);
      assert.deepEqual(protocols, ['quelvor.v1', name]);
      for (const p of protocols) assert.match(p, tchar);
    }
  });
});

describe('decodable pictures', () => {
  test('a gap breaks the chain until a key picture; late ones do not count; the sequence wraps', () => {
    const cases = [
      { name: 'in order from a key', pics: [[1, true], [2, false], [3, false]], want: '111', broken: false },
      { name: 'starts without a key', pics: [[5, false], [6, false], [7, true], [8, false]], want: '0011', broken: false },
      { name: 'a gap', pics: [[1, true], [2, false], [4, false], [5, false], [6, true], [7, false]], want: '110011', broken: false },
      { name: 'a gap still open', pics: [[1, true], [3, false], [4, false]], want: '100', broken: true },
      { name: 'reordered', pics: [[1, true], [3, false], [2, false], [4, false]], want: '1000', broken: true },
      { name: 'repeated', pics: [[1, true], [2, false], [2, false], [3, false]], want: '1101', broken: false },
      { name: 'wrap', pics: [[0xfffffffe, true], [0xffffffff, false], [0, false], [1, false]], want: '1111', broken: false },
      { name: 'gap across the wrap', pics: [[0xffffffff, true], [1, false], [2, true]], want: '101', broken: false },
    ];
    for (const c of cases) {
      const chain = new PictureChain();
      let got = '';
      let t = 0;
      for (const [seq, key] of c.pics) {
        got += chain.add(seq, key, t, 5) ? '1' : '0';
        t += 10;
      }
      assert.equal(got, c.want, c.name);
      assert.equal(chain.broken, c.broken, c.name);
      assert.equal(chain.total.decodable, [...got].filter((x) => x === '1').length, c.name);
    }
  });

  test('freeze and delay per interval', () => {
    const chain = new PictureChain();
    chain.add(1, true, 0, 10);
    chain.add(2, false, 16, 20);
    chain.add(4, false, 33, 30);
    chain.add(5, false, 50, 40);
    chain.add(6, true, 400, 50);
    chain.add(7, false, 416, 1000);
    const f = chain.takeInterval(420);
    assert.deepEqual([f.pictures, f.decodable, f.freezeMs, f.delayP50Ms, f.delayP99Ms], [6, 4, 384, 40, 1000]);
    const idle = chain.takeInterval(1416);
    assert.deepEqual([idle.pictures, idle.freezeMs, idle.delayP50Ms], [0, 1000, null]);
    assert.equal(chain.longestFreezeMs(1416), 1000);
  });

  test('key pictures are asked for at once, then at most every 500 ms while broken', () => {
    const a = new KeyAsker(500);
    const got = [[false, 0], [true, 100], [true, 120], [true, 599], [true, 600], [false, 650], [true, 660]]
      .map(([broken, t]) => a.shouldAsk(broken, t));
    assert.deepEqual(got, [false, true, false, false, true, false, true]);
    assert.equal(a.asked, 3);
  });
});
