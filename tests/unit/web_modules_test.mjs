// The controller page's modules under Node's test runner: the ID and PIN hash,
// the wheel and pointer arithmetic, the newest-frame decoding and the
// signaling session's handling of early candidates (browser objects faked).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';

import { normalizeID, trimPIN, hashPin } from '../../web/pin.js';
import { wheelUnits, WheelAccumulator, pointerFraction, keyEvent, NOTCH } from '../../web/input.js';
import { FrameView, fitBox, RateMeter } from '../../web/frames.js';
import { ControllerSession } from '../../web/session.js';

const sha256 = (s) => createHash('sha256').update(s, 'utf8').digest('hex');

test('the ID is taken with or without dashes and blanks, in upper case', () => {
  assert.equal(normalizeID('123-456-789'), '123456789');
  assert.equal(normalizeID(' 123 456\t789\n'), '123456789');
  assert.equal(normalizeID('ab-c\u3000d'), 'ABCD');
  assert.equal(normalizeID('---'), '');
});

test('the PIN loses surrounding Unicode White_Space only', () => {
  assert.equal(trimPIN(' \t0424\u3000\n'), '0424');
  assert.equal(trimPIN('\u0085\u00a012 34\u2029'), '12 34');
  assert.equal(trimPIN('\ufeff12'), '\ufeff12'); // U+FEFF is not White_Space
  assert.equal(trimPIN('aBc'), 'aBc');
});

test('the PIN hash is lower-case hex SHA-256 of ID, ":" and trimmed PIN', async () => {
  const cases = [
    ['123456789', '424242', '123456789:424242'],
    ['abc123', ' 0007 ', 'ABC123:0007'],
    ['123456789', '\u3000pa ss\r\n', '123456789:pa ss'],
  ];
  for (const [id, pin, text] of cases) {
    const h = await hashPin(id, pin);
    assert.match(h, /^[0-9a-f]{64}$/);
    assert.equal(h, sha256(text), `${id} / ${JSON.stringify(pin)}`);
  }
});

test('wheel deltas become notches of 120, positive downwards', () => {
  assert.equal(NOTCH, 120);
  assert.equal(wheelUnits(100, 0), 120);   // pixels
  assert.equal(wheelUnits(-100, 0), -120);
  assert.equal(wheelUnits(3, 1), 120);     // lines
  assert.equal(wheelUnits(1, 2), 360);     // pages
  const acc = new WheelAccumulator();
  // A touchpad's small steps add up instead of being rounded away.
  assert.deepEqual([acc.add(0.4), acc.add(0.4), acc.add(0.4)], [0, 0, 1]);
  assert.equal(acc.add(-1.3), -1);
  // What was kept counts in the next turn: 1.2 - 1.3 + 120 is 119.9.
  assert.equal(acc.add(wheelUnits(100, 0)), 119);
  assert.equal(acc.add(0.2), 1);
  const fresh = new WheelAccumulator();
  assert.equal(fresh.add(wheelUnits(100, 0)), 120);
  assert.equal(fresh.add(wheelUnits(-200, 0)), -240);
});

test('pointer positions map to fractions of the picture, clamped', () => {
  const rect = { left: 100, top: 50, width: 200, height: 100 };
  assert.deepEqual(pointerFraction(200, 100, rect), { x: 0.5, y: 0.5 });
  assert.deepEqual(pointerFraction(100, 50, rect), { x: 0, y: 0 });
  assert.deepEqual(pointerFraction(300, 150, rect), { x: 1, y: 1 });
  assert.deepEqual(pointerFraction(50, 400, rect), { x: 0, y: 1 });
  assert.deepEqual(pointerFraction(10, 10, { left: 0, top: 0, width: 0, height: 0 }), { x: 0, y: 0 });
});

test('the picture fits the stage keeping its aspect ratio', () => {
  assert.deepEqual(fitBox(1000, 700, 1280, 720), { width: 1000, height: 562 });
  assert.deepEqual(fitBox(500, 700, 1280, 720), { width: 500, height: 281 });
  assert.deepEqual(fitBox(2000, 360, 1280, 720), { width: 640, height: 360 });
  assert.deepEqual(fitBox(100, 100, 0, 0), { width: 0, height: 0 });
});

test('key events carry the W3C key value and only the modifiers held', () => {
  assert.deepEqual(keyEvent('keydown', { key: 'a', code: 'KeyA', ctrlKey: true, altKey: false, shiftKey: false, metaKey: false }),
    { kind: 'keydown', key: 'a', code: 'KeyA', ctrl: true });
  assert.deepEqual(keyEvent('keyup', { key: 'Enter', code: 'Enter' }), { kind: 'keyup', key: 'Enter', code: 'Enter' });
});

test('the frame rate counts exactly the last second when frames are sampled in batches', () => {
  // 15 frames a second, counted four times a second as the page does.
  const meter = new RateMeter();
  let now = 0;
  for (let sample = 0; sample < 20; sample++) {
    now += 250;
    for (let i = 0; i < (sample % 4 === 3 ? 3 : 4); i++) meter.tick(now);
  }
  assert.equal(meter.rate(now), 15);
  assert.equal(meter.rate(now + 1000), 0);
});

test('only the newest frame is decoded; frames arriving meanwhile are skipped', async () => {
  const decodes = [];
  globalThis.Blob = class { constructor(parts) { this.tag = parts[0].tag; } };
  globalThis.createImageBitmap = (blob) => new Promise((resolve) => {
    decodes.push({ tag: blob.tag, done: () => resolve({ width: 640, height: 360, close() {} }) });
  });
  const drawn = [];
  const canvas = { width: 0, height: 0, getContext: () => ({ drawImage: (bmp) => drawn.push(bmp) }) };
  const sizes = [];
  const view = new FrameView(canvas, { onSize: (w, h) => sizes.push([w, h]) });
  const frame = (tag) => ({ tag, byteLength: 1000 });
  view.push(frame('A'));
  view.push(frame('B'));
  view.push(frame('C'));
  assert.deepEqual(decodes.map((d) => d.tag), ['A']);
  decodes[0].done();
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(decodes.map((d) => d.tag), ['A', 'C']);
  decodes[1].done();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(view.drawn, 2);
  assert.equal(view.skipped, 1);
  assert.deepEqual(sizes, [[640, 360]]);
  assert.deepEqual([canvas.width, canvas.height], [640, 360]);
  // A frame decoded for a session that has ended is not drawn.
  view.push(frame('D'));
  view.reset();
  decodes[2].done();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(view.drawn, 0);
});

// Fakes of the two browser objects the session uses.
class FakeSocket {
  static OPEN = 1;
  constructor(url) { this.url = url; this.readyState = 1; this.sent = []; FakeSocket.last = this; }
  send(data) { this.sent.push(JSON.parse(data)); }
  close() { this.readyState = 3; }
  deliver(msg) { this.onmessage({ data: JSON.stringify(msg) }); }
}
class FakePeer {
  constructor() { this.calls = []; this.connectionState = 'new'; FakePeer.last = this; }
  async setRemoteDescription(d) { this.calls.push(['remote', d.type]); }
  async createAnswer() { return { type: 'answer', sdp: 'answer-sdp' }; }
  async setLocalDescription(d) { this.localDescription = d; this.calls.push(['local', d.type]); }
  async addIceCandidate(c) {
    if (c.sdpMid === 'unknown') throw new Error('no such media id');
    this.calls.push(['ice', c.candidate, c.sdpMid]);
  }
  close() { this.connectionState = 'closed'; }
}

test('host candidates before the offer are kept and applied after it', async () => {
  globalThis.WebSocket = FakeSocket;
  globalThis.RTCPeerConnection = FakePeer;
  const states = [];
  const s = new ControllerSession('ws://x/ws', { onState: (st) => states.push(st), onFrames() {}, onControl() {} });
  const ws = FakeSocket.last;
  ws.deliver({ type: 'accepted', sessionId: 'abc', name: 'h', os: 'linux' });
  ws.deliver({ type: 'ice', sessionId: 'abc', candidate: { candidate: 'candidate:1 1 UDP 9 127.0.0.1 5000 typ host', sdpMid: 'unknown', sdpMLineIndex: 0 } });
  ws.deliver({ type: 'ice', sessionId: 'abc', candidate: { candidate: 'candidate:2 1 UDP 8 127.0.0.1 5001 typ host', sdpMid: '0', sdpMLineIndex: 0 } });
  ws.deliver({ type: 'offer', sessionId: 'abc', sdp: { type: 'offer', sdp: 'offer-sdp' } });
  ws.deliver({ type: 'ice', sessionId: 'abc', candidate: { candidate: 'candidate:3 1 UDP 7 127.0.0.1 5002 typ host', sdpMid: '0', sdpMLineIndex: 0 } });
  ws.deliver({ type: 'ice', sessionId: 'abc', candidate: { candidate: '', sdpMid: '0', sdpMLineIndex: 0 } });
  await s.chain;
  const pc = FakePeer.last;
  assert.deepEqual(pc.calls, [
    ['remote', 'offer'],
    ['local', 'answer'],
    // An unknown media id falls back to the line index alone.
    ['ice', 'candidate:1 1 UDP 9 127.0.0.1 5000 typ host', undefined],
    ['ice', 'candidate:2 1 UDP 8 127.0.0.1 5001 typ host', '0'],
    ['ice', 'candidate:3 1 UDP 7 127.0.0.1 5002 typ host', '0'],
  ]);
  assert.deepEqual(ws.sent, [{ type: 'answer', sdp: { type: 'answer', sdp: 'answer-sdp' } }]);
  assert.deepEqual(states, ['negotiating']);
});

test('a refusal ends the session with the state the page shows', async () => {
  globalThis.WebSocket = FakeSocket;
  globalThis.RTCPeerConnection = FakePeer;
  for (const [reason, state] of [['wrong PIN', 'wrong-pin'], ['host offline', 'host-offline'],
    ['locked out', 'locked-out'], ['host went offline', 'host-offline'], ['too many messages', 'error']]) {
    const states = [];
    const s = new ControllerSession('ws://x/ws', { onState: (st, d) => states.push([st, d?.reason]), onFrames() {}, onControl() {} });
    FakeSocket.last.deliver({ type: 'error', reason, retryAfter: 3 });
    await s.chain;
    assert.deepEqual(states, [[state, reason]]);
    assert.equal(FakeSocket.last.readyState, 3);
  }
});
