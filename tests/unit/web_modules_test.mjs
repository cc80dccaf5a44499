// The controller page's modules under Node's test runner: the ID and PIN hash,
// the wheel and pointer arithmetic, the newest-frame decoding, the signaling
// session (early candidates, refusals, time-outs, the frame options it asks
// for), the key combinations, the reconnect pauses, the picture size, touch
// gestures and the statistics (browser objects faked).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';

import { normalizeID, trimPIN, hashPin } from '../../web/pin.js';
import { wheelUnits, WheelAccumulator, pointerFraction, keyEvent, NOTCH, attachInput, HOST_PASTE } from '../../web/input.js';
import { FrameView, RateMeter } from '../../web/frames.js';
import { ControllerSession, frameOptionsMessage, relayServers, clipboardText, CONNECT_TIMEOUT_MS, monitorList, chosenMonitor,
  monitorLabel } from '../../web/session.js';
import { COMBOS, comboEvents, comboByID } from '../../web/keys.js';
import { Backoff, shouldRetry } from '../../web/reconnect.js';
import { pictureBox, parseScale, scrollForZoom, SCALE_CHOICES } from '../../web/scaling.js';
import { TouchGestures } from '../../web/touch.js';
import { ByteRate, ChangeWatch, roundTripMs, formatBitrate, statsLine, linkSample, LinkMeter, linkWarning } from '../../web/stats.js';
import { parseQuality, formatQuality, qualityMembers, AUTO } from '../../web/quality.js';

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

// attachInput on stand-ins for the canvas, the key field and the window:
// events are dispatched as the browser would, and what would go to the host
// is recorded.
function inputRig(extra = {}) {
  globalThis.window ??= new EventTarget();
  const canvas = Object.assign(new EventTarget(), {
    getBoundingClientRect: () => ({ left: 0, top: 0, width: 1000, height: 500 }),
    setPointerCapture() {},
  });
  const keySink = Object.assign(new EventTarget(), { value: '', focus() {} });
  const sent = [];
  const release = attachInput({ canvas, keySink, send: (e) => sent.push(e), ...extra });
  const fire = (target, type, props = {}) => {
    const ev = Object.assign(new Event(type, { cancelable: true }), props);
    target.dispatchEvent(ev);
    return ev;
  };
  const states = (on) => ({ getModifierState: (name) => on.includes(name) });
  const key = (type, key, code, mods = {}, locks = []) => fire(keySink, type, { key, code, ctrlKey: false, altKey: false,
    shiftKey: false, metaKey: false, ...mods, ...states(locks) });
  const touch = (type, id, x, y) => fire(canvas, type, { pointerType: 'touch', pointerId: id, clientX: x, clientY: y, button: 0 });
  return { sent, release, fire, key, touch, keySink, canvas };
}

test('touch scrolling adds up to whole notches; a turn back starts afresh', () => {
  // Two fingers moved up together by `travel` CSS pixels in 5-pixel steps of
  // their centre (each finger 10 pixels a step), one gesture per row.
  const scroll = (rig, travel, from = 300) => {
    rig.touch('pointerdown', 1, 100, from);
    rig.touch('pointerdown', 2, 200, from);
    const dir = Math.sign(travel);
    for (let moved = 0; moved < Math.abs(travel); moved += 5) {
      const y = from - dir * (moved + 5) * 2;
      rig.touch('pointermove', 1, 100, y);
      rig.touch('pointermove', 2, 200, y);
    }
    rig.touch('pointerup', 1, 100, 0);
    rig.touch('pointerup', 2, 200, 0);
  };
  const wheels = (rig) => rig.sent.filter((e) => e.kind === 'wheel').map((e) => e.dy);
  const cases = [
    // centre travel in px (positive: fingers up, page scrolls down) -> wheel amounts sent
    [[100], [120]],
    [[50], []],
    [[250], [120, 120]],
    [[-100], [-120]],
    [[50, 50], []],       // each gesture starts afresh
    [[60, -60, 100], [120]],
  ];
  for (const [travels, want] of cases) {
    const rig = inputRig();
    for (const t of travels) scroll(rig, t / 2);
    assert.deepEqual(wheels(rig), want, JSON.stringify(travels));
  }
});

test('an AltGr character reaches the host without Control and Alt held', () => {
  const rig = inputRig();
  // A browser on Windows: AltGr comes as Control, then AltGraph, then the
  // character with Control and Alt set.
  const held = { ctrlKey: true, altKey: true };
  rig.key('keydown', 'Control', 'ControlLeft', { ctrlKey: true });
  rig.key('keydown', 'AltGraph', 'AltRight', held, ['AltGraph']);
  rig.key('keydown', '@', 'KeyQ', held, ['AltGraph']);
  rig.key('keyup', '@', 'KeyQ', held, ['AltGraph']);
  rig.key('keyup', 'AltGraph', 'AltRight', { ctrlKey: true }, []);
  rig.key('keyup', 'Control', 'ControlLeft', {}, []);
  const down = new Set();
  const atChar = [];
  for (const e of rig.sent) {
    if (e.kind === 'keydown' && e.key === '@') atChar.push([...down]);
    if (e.kind === 'keydown') down.add(e.key);
    if (e.kind === 'keyup') down.delete(e.key);
  }
  assert.deepEqual(atChar, [[]], JSON.stringify(rig.sent));
  assert.ok(!rig.sent.some((e) => e.key === '@' && (e.ctrl || e.alt)), JSON.stringify(rig.sent));
  // Nothing is released that the host does not hold.
  assert.equal(rig.sent.filter((e) => e.kind === 'keyup' && e.key === 'Control').length, 1, JSON.stringify(rig.sent));
  // A real Ctrl+Alt shortcut on a letter stays one.
  const sc = inputRig();
  sc.key('keydown', 'Control', 'ControlLeft', { ctrlKey: true });
  sc.key('keydown', 'Alt', 'AltLeft', held, ['AltGraph']);
  sc.key('keydown', 't', 'KeyT', held, ['AltGraph']);
  assert.deepEqual(sc.sent.map((e) => `${e.kind} ${e.key}`), ['keydown Control', 'keydown Alt', 'keydown t']);
});

test('with Caps Lock on, letters type the case the browser gave, whatever the host\'s lock', () => {
  const rig = inputRig();
  for (const k of ['A', 'B', 'C']) {
    rig.key('keydown', k, `Key${k}`, {}, ['CapsLock']);
    rig.key('keyup', k, `Key${k}`, {}, ['CapsLock']);
  }
  rig.key('keydown', 'Shift', 'ShiftLeft', { shiftKey: true }, ['CapsLock']);
  rig.key('keydown', 'd', 'KeyD', { shiftKey: true }, ['CapsLock']);
  rig.key('keyup', 'd', 'KeyD', { shiftKey: true }, ['CapsLock']);
  rig.key('keyup', 'Shift', 'ShiftLeft', {}, ['CapsLock']);
  rig.key('keydown', '1', 'Digit1', {}, ['CapsLock']);
  const typed = rig.sent.filter((e) => e.kind === 'text').map((e) => e.text).join('');
  assert.equal(typed, 'ABCd');
  assert.ok(!rig.sent.some((e) => /^[a-d]$/i.test(e.key ?? '')), JSON.stringify(rig.sent));
  assert.ok(rig.sent.some((e) => e.kind === 'keydown' && e.key === '1'));
  // Caps Lock off: the key itself, as before.
  const off = inputRig();
  off.key('keydown', 'a', 'KeyA');
  assert.deepEqual(off.sent, [{ kind: 'keydown', key: 'a', code: 'KeyA' }]);
});

test('a paste the page refuses presses nothing and types nothing', () => {
  const paste = (rig, text) => rig.fire(rig.keySink, 'paste', { clipboardData: { getData: () => text } });
  for (const [accept, want] of [[true, HOST_PASTE.length], [false, 0]]) {
    const pasted = [];
    const rig = inputRig({ onPaste: (t) => { pasted.push(t); return accept; } });
    rig.key('keydown', 'Control', 'ControlLeft', { ctrlKey: true });
    rig.key('keydown', 'v', 'KeyV', { ctrlKey: true });
    rig.sent.length = 0;
    paste(rig, 'too much');
    assert.deepEqual(pasted, ['too much']);
    assert.equal(rig.sent.filter((e) => e.key === 'v' || e.kind === 'text').length, want ? 2 : 0, `accepted ${accept}`);
  }
});

test('Ctrl+Alt+Shift gives the keyboard to the toolbar and lets go of the keys on the host', () => {
  let calls = 0;
  const rig = inputRig({ onToolbar: () => { calls += 1; } });
  rig.key('keydown', 'Control', 'ControlLeft', { ctrlKey: true });
  rig.key('keydown', 'Alt', 'AltLeft', { ctrlKey: true, altKey: true });
  rig.key('keydown', 'Shift', 'ShiftLeft', { ctrlKey: true, altKey: true, shiftKey: true });
  assert.equal(calls, 1);
  const down = new Set();
  for (const e of rig.sent) {
    if (e.kind === 'keydown') down.add(e.key);
    if (e.kind === 'keyup') down.delete(e.key);
  }
  assert.deepEqual([...down], [], JSON.stringify(rig.sent));
  assert.ok(!rig.sent.some((e) => e.key === 'Shift'));
  // Tab alone still goes to the host.
  const tab = inputRig({ onToolbar: () => { calls += 1; } });
  tab.key('keydown', 'Tab', 'Tab');
  assert.equal(calls, 1);
  assert.deepEqual(tab.sent, [{ kind: 'keydown', key: 'Tab', code: 'Tab' }]);
});

test('pointer positions map to fractions of the picture, clamped', () => {
  const rect = { left: 100, top: 50, width: 200, height: 100 };
  assert.deepEqual(pointerFraction(200, 100, rect), { x: 0.5, y: 0.5 });
  assert.deepEqual(pointerFraction(100, 50, rect), { x: 0, y: 0 });
  assert.deepEqual(pointerFraction(300, 150, rect), { x: 1, y: 1 });
  assert.deepEqual(pointerFraction(50, 400, rect), { x: 0, y: 1 });
  assert.deepEqual(pointerFraction(10, 10, { left: 0, top: 0, width: 0, height: 0 }), { x: 0, y: 0 });
});

test('the picture size: fit never enlarges, fill does, 1:1 and zoom ignore the stage', () => {
  const size = (mode, sw, sh, w, h) => { const b = pictureBox(mode, sw, sh, w, h); return [b.width, b.height, b.scale]; };
  const cases = [
    // mode, stage, picture -> CSS size and scale
    ['fit', [1000, 700], [1280, 720], [1000, 562, 1000 / 1280]],
    ['fit', [500, 700], [1280, 720], [500, 281, 500 / 1280]],
    ['fit', [2000, 360], [1280, 720], [640, 360, 0.5]],
    ['fit', [2000, 1400], [1280, 720], [1280, 720, 1]], // room to spare: stays 1:1
    ['fill', [2000, 1400], [1280, 720], [2000, 1125, 2000 / 1280]],
    ['fill', [1000, 700], [1280, 720], [1000, 562, 1000 / 1280]],
    ['1:1', [500, 300], [1280, 720], [1280, 720, 1]],
    ['2', [500, 300], [1280, 720], [2560, 1440, 2]],
    ['0.5', [5000, 3000], [1280, 720], [640, 360, 0.5]],
    ['100', [500, 300], [100, 100], [800, 800, 8]], // zoom is capped
    ['fit', [100, 100], [0, 0], [0, 0, 0]],
  ];
  for (const [mode, [sw, sh], [w, h], want] of cases) {
    assert.deepEqual(size(mode, sw, sh, w, h), want, `${mode} ${sw}x${sh} ${w}x${h}`);
  }
});

test('a remembered picture size is read back only if the page knows it', () => {
  for (const c of SCALE_CHOICES) assert.equal(parseScale(c.value), c.value);
  const cases = [[null, 'fit'], ['', 'fit'], ['huge', 'fit'], ['-1', 'fit'], ['0', 'fit'], ['Infinity', 'fit'],
    ['1.25', '1.25'], ['0.01', '0.1'], ['50', '8']];
  for (const [stored, want] of cases) assert.equal(parseScale(stored), want, String(stored));
});

test('zooming keeps the point under the fingers in place', () => {
  // Stage point (100, 50) over picture point (300, 250) at scale 1; at scale
  // 2 that picture point is at (600, 500) and must still be under (100, 50).
  assert.deepEqual(scrollForZoom(200, 200, 100, 50, 1, 2), { left: 500, top: 450 });
  assert.deepEqual(scrollForZoom(500, 450, 100, 50, 2, 1), { left: 200, top: 200 });
  assert.deepEqual(scrollForZoom(0, 0, 100, 50, 2, 1), { left: 0, top: 0 }); // never negative
});

test('key events carry the W3C key value and only the modifiers held', () => {
  assert.deepEqual(keyEvent('keydown', { key: 'a', code: 'KeyA', ctrlKey: true, altKey: false, shiftKey: false, metaKey: false }),
    { kind: 'keydown', key: 'a', code: 'KeyA', ctrl: true });
  assert.deepEqual(keyEvent('keyup', { key: 'Enter', code: 'Enter' }), { kind: 'keyup', key: 'Enter', code: 'Enter' });
  assert.deepEqual(keyEvent('keydown', { key: 'F5', code: 'F5' }), { kind: 'keydown', key: 'F5', code: 'F5' });
});

test('the menu\'s key combinations press in order and release in reverse', () => {
  const keysOf = (id) => comboEvents(comboByID(id).keys).map((e) => `${e.kind === 'keydown' ? '+' : '-'}${e.key}`);
  assert.deepEqual(keysOf('ctrl-alt-del'), ['+Control', '+Alt', '+Delete', '-Delete', '-Alt', '-Control']);
  assert.deepEqual(keysOf('alt-tab'), ['+Alt', '+Tab', '-Tab', '-Alt']);
  assert.deepEqual(keysOf('alt-f4'), ['+Alt', '+F4', '-F4', '-Alt']);
  assert.deepEqual(keysOf('os'), ['+Meta', '-Meta']);
  assert.equal(comboByID('nope'), null);
  assert.equal(new Set(COMBOS.map((c) => c.id)).size, COMBOS.length);
});

test('reconnect pauses grow, respect the server\'s retryAfter and give up in the end', () => {
  const b = new Backoff({ first: 1000, factor: 2, max: 30000, giveUpMs: 300000, jitter: 0 });
  const pauses = [];
  for (let i = 0; i < 8; i++) pauses.push(b.next(0));
  assert.deepEqual(pauses, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  assert.equal(b.next(1000, 45), 45000); // the server asked for more
  assert.equal(b.next(299999), 30000);
  assert.equal(b.next(300000), null); // five minutes after the first try
  b.reset();
  assert.equal(b.next(400000), 1000); // a session that worked starts afresh
  const spread = new Backoff({ first: 1000, jitter: 0.2, random: () => 0 });
  assert.equal(spread.next(0), 800);
  for (const [state, want] of [['disconnected', true], ['host-offline', true], ['server-unreachable', true],
    ['webrtc-failed', true], ['host-silent', true], ['locked-out', true], ['host-busy', true],
    ['wrong-pin', false], ['error', false], ['idle', false]]) {
    assert.equal(shouldRetry(state), want, state);
  }
});

test('a host seen a moment ago is tried again every second, then the pauses grow', () => {
  const b = new Backoff({ first: 1000, factor: 2, max: 30000, jitter: 0, recentMs: 15000 });
  b.seen(0);
  const pauses = [];
  for (let now = 0; now < 30000;) { const p = b.next(now); pauses.push(p); now += p; }
  assert.deepEqual(pauses.slice(0, 15), Array(15).fill(1000));
  assert.deepEqual(pauses.slice(15, 19), [1000, 2000, 4000, 8000]);
  // A host not seen lately backs off from the first try.
  const cold = new Backoff({ first: 1000, factor: 2, jitter: 0 });
  assert.deepEqual([cold.next(0), cold.next(1000), cold.next(3000)], [1000, 2000, 4000]);
});

test('touch: a tap clicks, a long press right-clicks, a drag holds the left button', () => {
  const g = new TouchGestures({ longPressMs: 500, slop: 10 });
  // Tap, with a wobble inside the slop.
  assert.deepEqual(g.down(1, 100, 100, 0), []);
  assert.deepEqual(g.move(1, 104, 97), []);
  assert.deepEqual(g.up(1, 104, 97), [{ type: 'click', button: 0, x: 100, y: 100 }]);
  // Long press.
  g.down(2, 50, 60, 1000);
  assert.equal(g.longPressAt, 1500);
  assert.deepEqual(g.poll(1499), []);
  assert.deepEqual(g.poll(1500), [{ type: 'click', button: 2, x: 50, y: 60 }]);
  assert.deepEqual(g.up(2, 50, 60), []); // no left click after it
  // Drag.
  g.down(3, 10, 10, 2000);
  assert.deepEqual(g.move(3, 30, 10), [{ type: 'press', x: 10, y: 10 }, { type: 'drag', x: 30, y: 10 }]);
  assert.deepEqual(g.poll(5000), []); // a moving finger is no long press
  assert.deepEqual(g.move(3, 40, 12), [{ type: 'drag', x: 40, y: 12 }]);
  assert.deepEqual(g.up(3, 40, 12), [{ type: 'release', x: 40, y: 12 }]);
  // A cancelled drag lets the button go.
  g.down(4, 10, 10, 6000);
  g.move(4, 50, 10);
  assert.deepEqual(g.cancel(4), [{ type: 'release', x: 10, y: 10 }]);
});

test('touch: two fingers together scroll the host, apart or together zoom the view', () => {
  const g = new TouchGestures({ slop: 10, pinchRatio: 0.12 });
  g.down(1, 100, 300, 0);
  g.down(2, 200, 300, 10);
  assert.equal(g.longPressAt, null);
  assert.deepEqual(g.move(1, 100, 295), []); // under the slop
  // The fingers go up: the centre by 25 px, then by 20 more.
  assert.deepEqual(g.move(2, 200, 255), [{ type: 'scroll', dy: 25 }]);
  assert.deepEqual(g.move(1, 100, 255), [{ type: 'scroll', dy: 20 }]);
  assert.deepEqual(g.up(1, 100, 255), []);
  assert.deepEqual(g.up(2, 200, 255), []); // no click when they lift
  // Pinch out to twice the distance: the view zooms around the centre.
  g.down(1, 100, 100, 100);
  g.down(2, 200, 100, 110);
  const acts = g.move(2, 300, 100);
  assert.equal(acts[0].type, 'zoom');
  assert.equal(acts[0].factor, 2);
  assert.deepEqual([acts[0].x, acts[0].y], [200, 100]);
  assert.deepEqual(acts[1], { type: 'pan', dx: 50, dy: 0 });
  g.up(2, 300, 100);
  assert.deepEqual(g.move(1, 120, 100), []); // the finger left behind does nothing
  assert.deepEqual(g.up(1, 120, 100), []);
});

test('statistics: bitrate over the last two seconds, round-trip time of the pair in use', () => {
  const r = new ByteRate(2000);
  for (let t = 0; t < 2000; t += 100) r.add(12500, t); // 20 × 12500 bytes in 2 s
  assert.equal(r.bitsPerSecond(1999), 1e6);
  assert.equal(r.bitsPerSecond(3000), 12500 * 8 * 9 / 2); // those after 1000 ms: (1000, 3000]
  assert.equal(r.bitsPerSecond(10000), 0);
  // Chromium names the pair in the transport; Firefox marks it selected.
  const chromium = [
    { id: 'T1', type: 'transport', selectedCandidatePairId: 'CP2' },
    { id: 'CP1', type: 'candidate-pair', state: 'succeeded', nominated: true, currentRoundTripTime: 0.5 },
    { id: 'CP2', type: 'candidate-pair', state: 'succeeded', nominated: true, currentRoundTripTime: 0.0123 },
  ];
  assert.equal(roundTripMs(new Map(chromium.map((x) => [x.id, x])).values()), 12);
  assert.equal(roundTripMs([{ id: 'a', type: 'candidate-pair', selected: true, currentRoundTripTime: 0.031 }]), 31);
  assert.equal(roundTripMs([{ id: 'T1', type: 'transport' }, { id: 'c', type: 'candidate-pair', state: 'in-progress' }]), null);
  assert.equal(roundTripMs([]), null);
  for (const [bps, text] of [[0, '0 kbit/s'], [400, '1 kbit/s'], [850e3, '850 kbit/s'], [1.25e6, '1.3 Mbit/s'], [15.4e6, '15 Mbit/s']]) {
    assert.equal(formatBitrate(bps), text);
  }
  assert.equal(statsLine({ fps: 15, width: 1280, height: 720, bps: 2e6, rttMs: 3 }), 'JPEG · 1280×720 · 15 fps · 2.0 Mbit/s · RTT 3 ms');
  assert.equal(statsLine({ fps: 1, width: 640, height: 360, bps: 0, rttMs: null }), 'JPEG · 640×360 · 1 fps · 0 kbit/s');
  assert.equal(statsLine({ codec: 'VP9', fps: 30, width: 1280, height: 720, bps: 3.2e6, rttMs: 41, lossPercent: 2.345 }), 'VP9 · 1280×720 · 30 fps · 3.2 Mbit/s · loss 2.3% · RTT 41 ms');
  assert.equal(statsLine({ codec: 'VP8', fps: 0, width: 960, height: 540, bps: 1e3, rttMs: 5, lossPercent: 0, still: true }), 'VP8 · 960×540 · still screen · 1 kbit/s · loss 0% · RTT 5 ms');
});

test('a screen refreshed with the same frame reads as still, not as 1 fps', () => {
  const frame = (n, fill) => new Uint8Array(n).fill(fill).buffer;
  const cases = [
    // [what arrives: [time ms, length, fill]], the time asked, still?
    ['same frame each second', [[0, 900, 1], [1000, 900, 1], [2000, 900, 1], [3000, 900, 1]], 3200, true],
    ['a change a second ago', [[0, 900, 1], [1000, 900, 1], [2000, 900, 2], [3000, 900, 2]], 3200, false],
    ['same length, other bytes', [[0, 900, 1], [1000, 900, 1], [2500, 900, 3]], 3000, false],
    ['other length', [[0, 900, 1], [1000, 901, 1], [2000, 901, 1]], 2500, false],
    ['nothing arrives any more', [[0, 900, 1], [1000, 900, 1]], 4000, false],
    ['no frame yet', [], 5000, false],
  ];
  for (const [name, frames, at, want] of cases) {
    const watch = new ChangeWatch();
    for (const [t, n, fill] of frames) watch.push(frame(n, fill), t);
    assert.equal(watch.still(at), want, name);
  }
  assert.equal(statsLine({ fps: 1, width: 640, height: 360, bps: 8e3, rttMs: 4, still: true }), 'JPEG · 640×360 · still screen · 8 kbit/s · RTT 4 ms');
});

// A getStats report as Chromium gives it: the pair named by the transport,
// the frames channel, the inbound video and its codec.
function chromiumReport({ pairBytes = 0, responses = 0, rtt = 0.02, framesBytes = null, video = null }) {
  const r = [
    { id: 'T1', type: 'transport', selectedCandidatePairId: 'CP1' },
    { id: 'CP0', type: 'candidate-pair', state: 'failed', bytesReceived: 999999, responsesReceived: 99 },
    { id: 'CP1', type: 'candidate-pair', state: 'succeeded', nominated: true, bytesReceived: pairBytes, responsesReceived: responses, currentRoundTripTime: rtt },
    { id: 'D2', type: 'data-channel', label: 'control', bytesReceived: 12345 },
  ];
  if (framesBytes !== null) r.push({ id: 'D1', type: 'data-channel', label: 'frames', bytesReceived: framesBytes });
  if (video) {
    r.push({ id: 'C1', type: 'codec', mimeType: 'video/VP9' });
    r.push({ id: 'I1', type: 'inbound-rtp', kind: 'video', codecId: 'C1', frameWidth: 1280, frameHeight: 720, ...video });
  }
  return new Map(r.map((x) => [x.id, x])).values();
}

test('the connection line reads codec, size, rate, bitrate, loss and round trip from getStats', () => {
  const jpeg = linkSample(chromiumReport({ pairBytes: 5000, responses: 3, framesBytes: 4000 }));
  assert.deepEqual(jpeg, { rttMs: 20, pairBytes: 5000, pairResponses: 3, framesBytes: 4000, video: null });
  const v = linkSample(chromiumReport({ video: { framesDecoded: 7, packetsReceived: 70, packetsLost: 2, bytesReceived: 9000 } }));
  assert.deepEqual(v.video, { codec: 'VP9', width: 1280, height: 720, decoded: 7, packets: 70, lost: 2, bytes: 9000 });
  assert.equal(v.framesBytes, null);

  // Samples a second apart: [time ms, sample fields]; what the meter says at the end.
  const cases = [
    ['JPEG: the frames channel\'s bytes, not the control channel\'s or the pair\'s',
      [[0, { pairBytes: 0, framesBytes: 0 }], [1000, { pairBytes: 900000, framesBytes: 250000 }], [2000, { pairBytes: 1800000, framesBytes: 500000 }]],
      { bps: 2e6, lossPercent: null, fps: null }],
    ['video: its bytes, frames decoded and loss over the window',
      [[0, { video: { framesDecoded: 0, packetsReceived: 0, packetsLost: 0, bytesReceived: 0 } }],
        [1000, { video: { framesDecoded: 30, packetsReceived: 450, packetsLost: 50, bytesReceived: 400000 } }],
        [2000, { video: { framesDecoded: 60, packetsReceived: 900, packetsLost: 100, bytesReceived: 800000 } }]],
      { bps: 3.2e6, lossPercent: 10, fps: 30 }],
    ['an old sample leaves the window (3 s)',
      [[0, { video: { framesDecoded: 0, packetsReceived: 0, packetsLost: 0, bytesReceived: 0 } }],
        [3000, { video: { framesDecoded: 0, packetsReceived: 100, packetsLost: 100, bytesReceived: 0 } }],
        [4000, { video: { framesDecoded: 30, packetsReceived: 200, packetsLost: 100, bytesReceived: 125000 } }],
        [5000, { video: { framesDecoded: 60, packetsReceived: 300, packetsLost: 100, bytesReceived: 250000 } }]],
      { bps: 1e6, lossPercent: 0, fps: 30 }],
    ['a counter that went down (a new stream) counts as nothing',
      [[0, { framesBytes: 800000 }], [1000, { framesBytes: 1000 }]],
      { bps: 0, lossPercent: null, fps: null }],
  ];
  for (const [name, samples, want] of cases) {
    const meter = new LinkMeter();
    for (const [t, fields] of samples) meter.push(t, linkSample(chromiumReport({ responses: t, ...fields })));
    const got = meter.rates(samples.at(-1)[0]);
    for (const [k, value] of Object.entries(want)) assert.equal(got[k], value, `${name}: ${k}`);
  }
  assert.equal(new LinkMeter().rates(0), null);
});

test('a still video screen reads as still; a link gone quiet as a whole does not', () => {
  const video = (decoded, packets) => ({ framesDecoded: decoded, packetsReceived: packets, packetsLost: 0, bytesReceived: packets * 1000 });
  const cases = [
    // [name, samples [time, responses, decoded, packets], time asked, still?]
    ['frames flowing', [[0, 1, 0, 0], [1000, 2, 30, 90], [2000, 3, 60, 180]], 2200, false],
    ['video stopped, the host still answers ICE checks', [[0, 1, 30, 90], [1000, 2, 60, 180], [2000, 3, 60, 180], [3000, 4, 60, 180], [4000, 5, 60, 180]], 4200, true],
    ['video stopped a second ago only', [[0, 1, 30, 90], [1000, 2, 60, 180], [2000, 3, 60, 180]], 2200, false],
    ['nothing at all heard for 6 s: stalled, not still', [[0, 1, 30, 90], [1000, 2, 60, 180], [2000, 2, 60, 180], [8000, 2, 60, 180]], 8200, false],
    ['packets but no frame decoded: not still', [[0, 1, 30, 90], [1000, 2, 30, 180], [2000, 3, 30, 270], [3000, 4, 30, 360], [4000, 5, 30, 450]], 4200, false],
  ];
  for (const [name, samples, at, want] of cases) {
    const meter = new LinkMeter();
    for (const [t, responses, decoded, packets] of samples) {
      meter.push(t, linkSample(chromiumReport({ responses, pairBytes: packets * 1000, video: video(decoded, packets) })));
    }
    assert.equal(meter.videoStill(at), want, name);
  }
});

test('a poor link is named in words at its thresholds', () => {
  const fine = { bps: 1e6, rttMs: 40, lossPercent: 0, fps: 30, silentMs: 0, videoQuietMs: 0, undecodedMs: 0 };
  const cases = [
    ['fine', {}, ''],
    ['JPEG, no loss figure', { lossPercent: null, videoQuietMs: undefined, undecodedMs: undefined }, ''],
    ['loss just below 5%', { lossPercent: 4.9 }, ''],
    ['loss at 5%', { lossPercent: 5 }, 'Poor connection: 5% of packets lost.'],
    ['round trip just below 300 ms', { rttMs: 299 }, ''],
    ['round trip at 300 ms', { rttMs: 300 }, 'Poor connection: round trip 300 ms.'],
    ['both', { lossPercent: 12.4, rttMs: 450 }, 'Poor connection: 12% of packets lost, round trip 450 ms.'],
    ['video that arrives and is not decoded', { undecodedMs: 3000 }, 'Poor connection: video arrives but cannot be shown.'],
    ['a still video is not a fault', { videoQuietMs: 3000, undecodedMs: 3000 }, ''],
    ['nothing heard for 6 s', { silentMs: 6500, lossPercent: 50 }, 'No data from the host for 6 s: the link may be down.'],
  ];
  for (const [name, change, want] of cases) assert.equal(linkWarning({ ...fine, ...change }), want, name);
  assert.equal(linkWarning(null), '');
});

test('the quality choice is stored, read back and asked for as frame_options members', () => {
  const cases = [
    // [stored, choice, members]
    [null, AUTO, { adaptive: true }],
    ['auto', AUTO, { adaptive: true }],
    ['fixed:640:40:5', { auto: false, maxWidth: 640, quality: 40, fps: 5 }, { max_width: 640, quality: 40, fps: 5 }],
    ['fixed:0:0:10', { auto: false, maxWidth: 0, quality: 0, fps: 10 }, { max_width: 0, quality: 0, fps: 10 }],
    ['fixed:640:400:5', AUTO, { adaptive: true }],
    ['fixed:-640:40:5', AUTO, { adaptive: true }],
    ['fixed:640:40', AUTO, { adaptive: true }],
    ['best', AUTO, { adaptive: true }],
  ];
  for (const [stored, choice, members] of cases) {
    const got = parseQuality(stored);
    assert.deepEqual(got, choice, String(stored));
    assert.deepEqual(qualityMembers(got), members, String(stored));
    assert.deepEqual(parseQuality(formatQuality(got)), got, `${stored} survives storing`);
  }
  assert.deepEqual(frameOptionsMessage({ quality: parseQuality('fixed:960:0:15') }), {
    type: 'frame_options',
    options: { changesOnly: true, cursor: true, clipboard: true, files: true, monitors: true, max_width: 960, quality: 0, fps: 15 },
  });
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
  constructor(url) { this.url = url; this.readyState = 0; this.sent = []; FakeSocket.last = this; }
  send(data) { this.sent.push(JSON.parse(data)); }
  close() { this.readyState = 3; }
  open() { this.readyState = 1; this.onopen?.(); }
  deliver(msg) { if (this.readyState === 0) this.open(); this.onmessage({ data: JSON.stringify(msg) }); }
  drop(reason = '') { this.readyState = 3; this.onclose({ code: 1006, reason }); }
}
class FakeChannel {
  constructor(label) { this.label = label; this.readyState = 'connecting'; this.sent = []; this.listeners = {}; }
  send(data) { if (this.readyState !== 'open') throw new Error('not open'); this.sent.push(JSON.parse(data)); }
  addEventListener(type, fn) { (this.listeners[type] ??= []).push(fn); }
  open() { this.readyState = 'open'; for (const fn of this.listeners.open ?? []) fn(); }
  message(msg) { for (const fn of this.listeners.message ?? []) fn({ data: JSON.stringify(msg) }); }
}
// setTimeout and clearTimeout under the test's control.
class FakeTimers {
  constructor() { this.now = 0; this.pending = new Map(); this.next = 1; }
  setTimeout(fn, ms) { const id = this.next++; this.pending.set(id, [this.now + ms, fn]); return id; }
  clearTimeout(id) { this.pending.delete(id); }
  advance(ms) {
    this.now += ms;
    for (const [id, [at, fn]] of [...this.pending]) if (at <= this.now) { this.pending.delete(id); fn(); }
  }
}
class FakePeer {
  constructor(config) { this.config = config; this.calls = []; this.connectionState = 'new'; FakePeer.last = this; }
  async setRemoteDescription(d) { this.calls.push(['remote', d.type]); }
  async createAnswer() { return { type: 'answer', sdp: 'answer-sdp' }; }
  async setLocalDescription(d) { this.localDescription = d; this.calls.push(['local', d.type]); }
  async addIceCandidate(c) {
    if (c.sdpMid === 'unknown') throw new Error('no such media id');
    this.calls.push(['ice', c.candidate, c.sdpMid]);
  }
  close() { this.connectionState = 'closed'; }
  become(state) { this.connectionState = state; this.onconnectionstatechange(); }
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
  assert.deepEqual(states, ['signaling', 'negotiating', 'linking']);
});

test('the relays of the login reply, and only well-formed TURN entries, reach the peer connection', async () => {
  globalThis.WebSocket = FakeSocket;
  globalThis.RTCPeerConnection = FakePeer;
  const turn = { urls: ['turn:10.0.0.1:3478?transport=udp'], username: '1700003600:ab', credential: 'c2VjcmV0' };
  const cases = [
    [undefined, []],
    ['turn:x', []],
    [[turn], [turn]],
    [[{ urls: 'turn:a:1', username: 'u', credential: 'c' }], [{ urls: ['turn:a:1'], username: 'u', credential: 'c' }]],
    [[{ urls: ['stun:a:1'], username: 'u', credential: 'c' }, { urls: ['turn:a:1'], username: 5, credential: 'c' }, null], []],
  ];
  for (const [given, expected] of cases) assert.deepEqual(relayServers(given), expected, JSON.stringify(given));
  new ControllerSession('ws://x/ws', { onState() {}, onFrames() {}, onControl() {} });
  FakeSocket.last.deliver({ type: 'accepted', sessionId: 'abc', iceServers: [turn] });
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(FakePeer.last.config, { iceServers: [turn] });
});

test('once the control channel opens the page asks for changed frames only', async () => {
  globalThis.WebSocket = FakeSocket;
  globalThis.RTCPeerConnection = FakePeer;
  assert.deepEqual(frameOptionsMessage(), {
    type: 'frame_options', options: { changesOnly: true, cursor: true, clipboard: true, files: true, monitors: true },
  });
  const channels = [];
  const s = new ControllerSession('ws://x/ws', { onState() {}, onFrames() {}, onControl: (ch) => channels.push(ch) });
  FakeSocket.last.deliver({ type: 'accepted', sessionId: 'abc' });
  await s.chain;
  const control = new FakeChannel('control');
  FakePeer.last.ondatachannel({ channel: control });
  assert.deepEqual(channels, [control]);
  assert.deepEqual(control.sent, []); // nothing before it is open
  control.open();
  assert.deepEqual(control.sent, [frameOptionsMessage()]);
  // A channel already open when it is announced is asked at once.
  const open = new FakeChannel('control');
  open.readyState = 'open';
  FakePeer.last.ondatachannel({ channel: open });
  assert.deepEqual(open.sent, [frameOptionsMessage()]);
  // The frames channel is not asked anything.
  const frames = new FakeChannel('frames');
  FakePeer.last.ondatachannel({ channel: frames });
  frames.open();
  assert.deepEqual(frames.sent, []);
  assert.equal(frames.binaryType, 'arraybuffer');
});

test('the host\'s monitors are read, one is chosen, and the options go again whole with it', async () => {
  globalThis.WebSocket = FakeSocket;
  globalThis.RTCPeerConnection = FakePeer;
  // What the message may hold -> what the page lists.
  const left = { index: 0, name: 'HDMI-1', x: -1280, y: 0, width: 1280, height: 1024, primary: false };
  const main = { index: 1, name: 'DP-1', x: 0, y: 0, width: 1920, height: 1080, primary: true };
  assert.deepEqual(monitorList({ type: 'monitors', monitors: [left, main] }), [left, main]);
  assert.deepEqual(monitorList({ type: 'monitors', monitors: [
    { ...left, index: -1 }, { ...left, index: 1.5 }, { ...left, width: 0 }, null, 'x', { ...main, name: 7 }] }),
  [{ ...main, name: '' }]);
  assert.deepEqual(monitorList({ type: 'monitors' }), []);
  // A remembered name the host still has wins; else the primary; else the first.
  assert.equal(chosenMonitor([left, main], 'HDMI-1'), left);
  assert.equal(chosenMonitor([left, main], 'gone'), main);
  assert.equal(chosenMonitor([left, main], null), main);
  assert.equal(chosenMonitor([left], null), left);
  assert.equal(chosenMonitor([], 'HDMI-1'), null);
  assert.equal(monitorLabel(main, 1), 'Monitor 2 DP-1 (1920×1080, primary)');
  assert.equal(monitorLabel({ ...left, name: '' }, 0), 'Monitor 1 (1280×1024)');
  assert.deepEqual(frameOptionsMessage({ monitor: 0 }).options.monitor, 0);
  assert.equal('monitor' in frameOptionsMessage({ monitor: -1 }).options, false);
  assert.equal('monitor' in frameOptionsMessage({ monitor: '2' }).options, false);

  const lists = [];
  const s = new ControllerSession('ws://x/ws', { onState() {}, onFrames() {}, onControl() {},
    onMonitors: (list) => lists.push(list) }, { video: ['VP9'] });
  FakeSocket.last.deliver({ type: 'accepted', sessionId: 'abc' });
  await s.chain;
  const control = new FakeChannel('control');
  FakePeer.last.ondatachannel({ channel: control });
  s.chooseMonitor(0); // before the channel opens: asked for once it does
  control.open();
  control.message({ type: 'monitors', monitors: [left, main] });
  assert.deepEqual(lists, [[left, main]]);
  s.chooseMonitor(0); // the same again: nothing sent
  s.chooseMonitor(null);
  assert.deepEqual(control.sent, [frameOptionsMessage({ video: ['VP9'], monitor: 0 }), frameOptionsMessage({ video: ['VP9'] })]);
});

test('an attempt that stalls ends after the time-out with the reason of where it stalled', async () => {
  globalThis.WebSocket = FakeSocket;
  globalThis.RTCPeerConnection = FakePeer;
  assert.equal(CONNECT_TIMEOUT_MS, 15000);
  // How far the attempt gets -> the end state and reason it reports.
  const cases = [
    ['nothing', 'server-unreachable', 'the server did not answer'],
    ['socket open', 'server-unreachable', 'the server did not answer'],
    ['accepted', 'host-silent', 'the host did not answer'],
    ['offer', 'webrtc-failed', 'the WebRTC connection did not come up'],
  ];
  for (const [reached, state, reason] of cases) {
    const timers = new FakeTimers();
    const ends = [];
    const s = new ControllerSession('ws://x/ws', { onState: (st, d) => ends.push([st, d?.reason, d?.timedOut]), onFrames() {}, onControl() {} }, { timers });
    const ws = FakeSocket.last;
    if (reached !== 'nothing') ws.open();
    if (reached === 'accepted' || reached === 'offer') ws.deliver({ type: 'accepted', sessionId: 'abc' });
    if (reached === 'offer') ws.deliver({ type: 'offer', sessionId: 'abc', sdp: { type: 'offer', sdp: 'o' } });
    await s.chain;
    timers.advance(14999);
    assert.equal(ends.filter((e) => e[2]).length, 0, `${reached}: not yet at 14.999 s`);
    timers.advance(1);
    assert.deepEqual(ends.at(-1), [state, reason, true], reached);
    assert.equal(ws.readyState, 3);
    timers.advance(60000);
    assert.equal(ends.filter((e) => e[2]).length, 1, 'one end only');
  }
  // A session that connected in time is not timed out.
  const timers = new FakeTimers();
  const states = [];
  const s = new ControllerSession('ws://x/ws', { onState: (st) => states.push(st), onFrames() {}, onControl() {} }, { timers });
  FakeSocket.last.deliver({ type: 'accepted', sessionId: 'abc' });
  await s.chain;
  FakePeer.last.become('connected');
  timers.advance(60000);
  assert.deepEqual(states, ['signaling', 'negotiating', 'connected']);
});

test('a server never reached, a lost server and a lost host are told apart', async () => {
  globalThis.WebSocket = FakeSocket;
  globalThis.RTCPeerConnection = FakePeer;
  const run = async (steps) => {
    const ends = [];
    const s = new ControllerSession('ws://x/ws', { onState: (st, d) => ends.push([st, d?.reason ?? null, d?.wasConnected ?? null]), onFrames() {}, onControl() {} }, { timers: new FakeTimers() });
    await steps(FakeSocket.last);
    await s.chain;
    return ends.at(-1);
  };
  assert.deepEqual(await run(async (ws) => ws.drop()), ['server-unreachable', 'the server could not be reached', false]);
  assert.deepEqual(await run(async (ws) => { ws.open(); ws.drop(); }), ['disconnected', 'connection to the server lost', false]);
  // A refusal read before the close is what the page tells.
  assert.deepEqual(await run(async (ws) => { ws.deliver({ type: 'error', reason: 'host offline' }); ws.drop('host offline'); }),
    ['host-offline', 'host offline', false]);
  assert.deepEqual(await run(async (ws) => {
    ws.deliver({ type: 'accepted', sessionId: 'a' });
    await Promise.resolve();
    FakePeer.last.become('failed');
  }), ['webrtc-failed', 'WebRTC connection failed', false]);
  // A working session: the server may go, the peer connection stays; the
  // host's loss ends it.
  assert.deepEqual(await run(async (ws) => {
    ws.deliver({ type: 'accepted', sessionId: 'a' });
    await new Promise((r) => setTimeout(r, 0));
    FakePeer.last.become('connected');
    ws.drop();
    await new Promise((r) => setTimeout(r, 0));
    FakePeer.last.become('failed');
  }), ['disconnected', 'connection to the host lost', true]);
  assert.deepEqual(await run(async (ws) => {
    ws.deliver({ type: 'accepted', sessionId: 'a' });
    await new Promise((r) => setTimeout(r, 0));
    FakePeer.last.become('connected');
    ws.deliver({ type: 'error', reason: 'host went offline' });
  }), ['host-offline', 'host went offline', true]);
});

test('a refusal ends the session with the state the page shows', async () => {
  globalThis.WebSocket = FakeSocket;
  globalThis.RTCPeerConnection = FakePeer;
  for (const [reason, state] of [['wrong PIN', 'wrong-pin'], ['host offline', 'host-offline'],
    ['locked out', 'locked-out'], ['host went offline', 'host-offline'], ['host busy', 'host-busy'],
    ['host reconnected', 'host-offline'], ['too many messages', 'error']]) {
    const states = [];
    const s = new ControllerSession('ws://x/ws', { onState: (st, d) => states.push([st, d?.reason, d?.retryAfter]), onFrames() {}, onControl() {} }, { timers: new FakeTimers() });
    FakeSocket.last.deliver({ type: 'error', reason, retryAfter: 3 });
    await s.chain;
    assert.deepEqual(states.at(-1), [state, reason, 3]);
    assert.equal(FakeSocket.last.readyState, 3);
  }
});

test('the host clipboard message is read from text and binary control messages, nothing else', () => {
  const bytes = (s) => new TextEncoder().encode(s).buffer;
  const cases = [
    ['{"type":"clipboard","text":"héllo\\n"}', 'héllo\n'],
    [bytes('{"type":"clipboard","text":"✓ binary"}'), '✓ binary'],
    ['{"type":"clipboard","text":""}', ''],
    ['{"type":"clipboard","text":5}', null],
    ['{"type":"input","text":"x"}', null],
    ['not json', null],
    [bytes('null'), null],
    [42, null],
  ];
  for (const [data, want] of cases) assert.equal(clipboardText(data), want, String(data));
});

test('the host\'s session_ended ends the session in words of its reason, and is not tried again', async () => {
  globalThis.WebSocket = FakeSocket;
  globalThis.RTCPeerConnection = FakePeer;
  const cases = [
    ['ended_by_host', 'ended-by-host'],
    ['refused', 'refused'],
    ['denied', 'denied'],
    ['no_answer', 'no-answer'],
    ['something new', 'ended-by-host'],
  ];
  for (const [reason, state] of cases) {
    const ends = [];
    const host = [];
    const s = new ControllerSession('ws://x/ws', { onState: (st, d) => ends.push([st, d?.reason]), onFrames() {}, onControl() {},
      onHost: (m) => host.push(m.type) }, { timers: new FakeTimers() });
    FakeSocket.last.deliver({ type: 'accepted', sessionId: 'a' });
    await s.chain;
    FakePeer.last.become('connected');
    const control = new FakeChannel('control');
    FakePeer.last.ondatachannel({ channel: control });
    control.open();
    control.message({ type: 'access', state: 'waiting' });
    control.message({ type: 'presence', controllers: 2, controlling: 1 });
    control.message({ type: 'session_ended', reason });
    FakePeer.last.become('closed'); // the host closes right after
    assert.deepEqual(ends.at(-1), [state, reason], reason);
    assert.equal(ends.filter(([st]) => st !== 'signaling' && st !== 'negotiating' && st !== 'connected').length, 1, 'one end only');
    assert.deepEqual(host, ['access', 'presence']);
    assert.equal(shouldRetry(state), false, state);
  }
});

test('a view-only page says so in its frame options and asks for no clipboard', async () => {
  globalThis.WebSocket = FakeSocket;
  globalThis.RTCPeerConnection = FakePeer;
  const s = new ControllerSession('ws://x/ws', { onState() {}, onFrames() {}, onControl() {} }, { viewOnly: true });
  FakeSocket.last.deliver({ type: 'accepted', sessionId: 'abc' });
  await s.chain;
  const control = new FakeChannel('control');
  FakePeer.last.ondatachannel({ channel: control });
  control.open();
  assert.deepEqual(control.sent, [{ type: 'frame_options', options: { changesOnly: true, cursor: true, viewOnly: true, monitors: true } }]);
});

test('a new quality choice is asked for at once on the open control channel, whole', async () => {
  globalThis.WebSocket = FakeSocket;
  globalThis.RTCPeerConnection = FakePeer;
  const s = new ControllerSession('ws://x/ws', { onState() {}, onFrames() {}, onControl() {} }, { quality: AUTO, video: ['VP8'] });
  s.setQuality(parseQuality('fixed:640:0:0')); // before any channel: nothing to send, kept
  FakeSocket.last.deliver({ type: 'accepted', sessionId: 'abc' });
  await s.chain;
  const control = new FakeChannel('control');
  FakePeer.last.ondatachannel({ channel: control });
  control.open();
  s.setQuality(AUTO);
  assert.deepEqual(control.sent.map((m) => m.options), [
    { changesOnly: true, cursor: true, clipboard: true, files: true, video: ['VP8'], monitors: true, max_width: 640, quality: 0, fps: 0 },
    { changesOnly: true, cursor: true, clipboard: true, files: true, video: ['VP8'], monitors: true, adaptive: true },
  ]);
});
