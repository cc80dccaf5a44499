// End to end on one display: a test window of a known colour, farlook-signal,
// farlook-host and headless Chromium on the controller page. Every check is
// reported on its own line ("ok - ..." / "not ok - ..."); the exit status is
// 1 if any failed. With FARLOOK_E2E_SHOTS=DIR set, screenshots of the page's
// states, light and dark, are written there.
//   node controller_e2e.mjs --signal BIN --host BIN --xtarget BIN   (DISPLAY set)
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import process from 'node:process';
import { chromium } from 'playwright-core';
import { options, reporter, sleep, start } from '../support/e2e_harness.mjs';

const opt = options(['signal', 'host', 'xtarget']);

const SCREEN = { width: 1280, height: 720 };
const WINDOW = { x: 200, y: 150, width: 480, height: 320, rgb: [0x20, 0xc0, 0x60] };
const ID = '314159265';
const PIN = '271828';

const { ok, failures } = reporter();


const procs = [];
let browser = null;
let silentServer = null;
const home = mkdtempSync(join(tmpdir(), 'farlook-e2e-'));
async function cleanup() {
  try { await browser?.close(); } catch {}
  silentServer?.close();
  silentServer?.closeAllConnections?.();
  for (const p of procs) p.stop();
  await sleep(200);
  for (const p of procs) if (!p.exited) p.child.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}
process.on('SIGINT', async () => { await cleanup(); process.exit(130); });

function startHost(pin = PIN) {
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), AppData: join(home, 'config') };
  const host = start('host', opt.host, ['-server', signalWS, '-id', ID, '-pin', pin, '-fps', '15'], { cwd: home, env });
  procs.push(host);
  return host;
}

// Pixel of the page's canvas, in canvas coordinates.
async function canvasPixel(page, x, y) {
  return page.evaluate(([px, py]) => {
    const c = document.querySelector('#screen');
    return Array.from(c.getContext('2d').getImageData(px, py, 1, 1).data);
  }, [x, y]);
}
const near = (a, b, tol) => a.slice(0, 3).every((v, i) => Math.abs(v - b[i]) <= tol);

async function frames(page) { return Number(await page.evaluate(() => document.body.dataset.frames || '0')); }
async function state(page) { return page.evaluate(() => document.body.dataset.state); }
async function waitState(page, want, timeout) {
  try {
    await page.waitForFunction((w) => w.includes(document.body.dataset.state), [want].flat(), { timeout, polling: 50 });
    return true;
  } catch { return false; }
}
async function waitFrames(page, atLeast, timeout) {
  try {
    await page.waitForFunction((n) => Number(document.body.dataset.frames || 0) >= n, atLeast, { timeout, polling: 50 });
    return true;
  } catch { return false; }
}
async function login(page, id, pin) {
  await page.fill('#device-id', id);
  await page.fill('#pin', pin);
  await page.click('#connect');
}

const sha256 = (text) => createHash('sha256').update(text, 'utf8').digest('hex');
const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '../../web');

// A server that serves the page but never answers a WebSocket upgrade: the
// page must give up on its own. Returns its base URL.
async function startSilentServer() {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
  const held = [];
  silentServer = createServer((req, res) => {
    const name = req.url === '/' ? 'index.html' : req.url.slice(1).split('?')[0];
    try {
      if (name.includes('/') || name.includes('..')) throw new Error('no');
      const data = readFileSync(join(webDir, name));
      res.writeHead(200, { 'content-type': types[extname(name)] ?? 'application/octet-stream' });
      res.end(data);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  silentServer.on('upgrade', (req, socket) => held.push(socket));
  silentServer.on('close', () => held.forEach((sock) => sock.destroy()));
  await new Promise((r) => silentServer.listen(0, '127.0.0.1', r));
  return `http://127.0.0.1:${silentServer.address().port}`;
}

const shotsDir = process.env.FARLOOK_E2E_SHOTS ? resolve(process.env.FARLOOK_E2E_SHOTS) : null;
if (shotsDir) mkdirSync(shotsDir, { recursive: true });
// The page as it looks now, in the light and in the dark scheme.
async function shoot(page, name) {
  if (!shotsDir) return;
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await sleep(150);
    await page.screenshot({ path: join(shotsDir, `${name}-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// The X test window's key presses from line `from` on, as keysyms.
const keysymsSince = (target, from) => target.lines.slice(from).map((l) => l.match(/^key ([0-9a-f]+)$/)).filter(Boolean).map((m) => parseInt(m[1], 16));
async function waitKeysyms(target, from, want, timeout = 5000) {
  const deadline = Date.now() + timeout;
  const has = () => { const got = keysymsSince(target, from); return want.every((k) => got.includes(k)); };
  while (Date.now() < deadline && !has()) await sleep(50);
  return keysymsSince(target, from);
}
const hex = (list) => list.map((k) => k.toString(16)).join(' ');
// The modifier mask X held at each press of keysym from line `from` on.
const modsOf = (target, from, sym) => target.lines.slice(from).map((l) => l.match(/^mods ([0-9a-f]+) ([0-9a-f]+)$/))
  .filter((m) => m && parseInt(m[1], 16) === sym).map((m) => parseInt(m[2], 16));
const X_SHIFT = 1, X_CONTROL = 4, X_MOD1 = 8;
// Key events as the browser would make them, on the page's key field.
async function fireKeys(page, events) {
  await page.evaluate((list) => {
    const sink = document.querySelector('#keys');
    for (const [type, key, code, mods] of list) {
      sink.dispatchEvent(new KeyboardEvent(type, { key, code, bubbles: true, cancelable: true, ...mods }));
    }
  }, events);
}

let signalWS = '';
try {
  // The test window.
  const target = start('xtarget', opt.xtarget, [WINDOW.x, WINDOW.y, WINDOW.width, WINDOW.height,
    WINDOW.rgb.map((v) => v.toString(16).padStart(2, '0')).join('')].map(String));
  procs.push(target);
  if (!ok(await target.waitLine(/^ready$/), 'test window is up')) throw new Error('no test window');

  // The server, on a free port.
  const signal = start('signal', opt.signal, ['--listen', '127.0.0.1:0']);
  procs.push(signal);
  const listening = await signal.waitLine(/listening on (http:\/\/[^/ ]+)\//);
  if (!ok(listening, 'farlook-signal prints its address')) throw new Error('no server');
  // The JPEG frames' road; the video road has its own test (video_e2e.mjs).
  const pageURL = `${listening[1]}/?video=off`;
  signalWS = `${listening[1].replace('http:', 'ws:')}/ws`;

  // The host, with its banner.
  let host = startHost();
  const banner = await host.waitLine(/^\s*PIN:\s+(\S+)/);
  ok(banner && banner[1] === PIN, 'host banner shows the PIN');
  ok(await host.waitLine(/Online as 314-159-265/, 15000), 'host is online');

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--allow-loopback-in-peer-connection'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: process.env.FARLOOK_CHROMIUM || '/usr/bin/chromium', args, headless: true });
  const newPage = async (url = pageURL, options = {}) => {
    const context = await browser.newContext({ permissions: ['camera', 'microphone'], viewport: { width: 1000, height: 700 }, ...options });
    const page = await context.newPage();
    page.on('pageerror', (err) => { ok(false, `page error: ${err}`); });
    await page.goto(url);
    return page;
  };
  const statusOf = async (p) => `${await p.textContent('#status')} | ${await p.textContent('#hint')}`;

  // Two attempts that stall run beside the rest, each until the page's own
  // time-out: a server that never answers, and a host that never offers.
  const stalls = (async () => {
    const silentURL = await startSilentServer();
    const silent = await newPage(`${silentURL}/`);
    const fakeHost = await newPage();
    const SILENT_ID = '555000555', SILENT_PIN = '4321';
    const q = new URLSearchParams({ role: 'host', id: SILENT_ID, pin: sha256(`${SILENT_ID}:${SILENT_PIN}`), os: 'linux', name: 'silent' });
    await fakeHost.evaluate((u) => new Promise((res, rej) => {
      const ws = new WebSocket(u);
      window.silentHost = ws; // registered, and deaf to every controller
      ws.onopen = res;
      ws.onerror = () => rej(new Error('fake host could not register'));
    }), `${signalWS}?${q}`);
    const deaf = await newPage();
    const started = Date.now();
    await login(silent, ID, PIN);
    await login(deaf, SILENT_ID, SILENT_PIN);
    await sleep(1000);
    await shoot(silent, 'connecting');
    const progress = [await state(silent), await silent.textContent('#status'), await silent.evaluate(() => document.body.dataset.tone)];
    const s1 = await waitState(silent, 'server-unreachable', 25000);
    const t1 = Date.now() - started;
    const s2 = await waitState(deaf, 'host-silent', 25000);
    const t2 = Date.now() - started;
    const result = { progress, s1, t1, text1: await statusOf(silent), s2, t2, text2: await statusOf(deaf) };
    await shoot(deaf, 'host-silent');
    for (const p of [silent, fakeHost, deaf]) await p.context().close();
    return result;
  })().catch((err) => ({ error: err.message }));

  const page = await newPage();

  // While not connected the hidden key field is out of the Tab order: Tab
  // from Connect leaves the form instead of landing in it for good.
  await page.focus('#connect');
  await page.keyboard.press('Tab');
  const afterTab = await page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  const afterMore = await page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
  ok(afterTab !== 'keys' && afterMore !== 'keys', 'idle, Tab never lands in the hidden key field', `${afterTab}, then ${afterMore}`);

  // A wrong PIN is refused, and the host never hears of it.
  const hostLinesBefore = host.lines.length;
  await login(page, '314-159-265', '000000');
  ok(await waitState(page, 'wrong-pin', 5000), 'wrong PIN shows the refusal', await statusOf(page));
  ok(!(await host.waitLine(/Controller joined/, 500, hostLinesBefore)), 'the wrong PIN never reached the host');
  const afterWrong = await page.evaluate(() => ({ focus: document.activeElement?.id, tone: document.body.dataset.tone,
    color: getComputedStyle(document.querySelector('#status')).color }));
  const rgb = (afterWrong.color.match(/\d+/g) ?? []).map(Number);
  ok(afterWrong.focus === 'pin', 'the PIN field keeps the focus after a wrong PIN', afterWrong.focus);
  ok(afterWrong.tone === 'bad' && rgb[0] > rgb[1] + 80 && rgb[0] > rgb[2] + 80, 'the refusal is shown in red', afterWrong.color);
  await shoot(page, 'wrong-pin');

  // An ID that no host has.
  await login(page, '999-999-999', PIN);
  ok(await waitState(page, 'host-offline', 5000), 'an ID not online reads host offline, with a hint', await statusOf(page));

  // The right PIN shows the desktop.
  const t0 = Date.now();
  await login(page, '314 159 265', PIN);
  const gotFrame = await waitFrames(page, 1, 15000);
  const firstFrameMs = Date.now() - t0;
  ok(gotFrame, 'right PIN shows the desktop', `first frame after ${firstFrameMs} ms`);
  // A measurement for the record, not a check: timing belongs to benchmarks.
  console.log(`# time from login to the first drawn frame: ${firstFrameMs} ms`);
  ok(await waitState(page, 'connected', 5000), 'state reads connected', await page.textContent('#status'));

  if (gotFrame) {
    await waitFrames(page, 3, 5000);
    const size = await page.evaluate(() => { const c = document.querySelector('#screen'); return [c.width, c.height]; });
    ok(size[0] > 0 && Math.abs(size[0] / size[1] - SCREEN.width / SCREEN.height) < 0.01, 'frame keeps the screen aspect ratio', size.join('x'));
    const sx = size[0] / SCREEN.width, sy = size[1] / SCREEN.height;
    const inside = await canvasPixel(page, Math.round((WINDOW.x + WINDOW.width / 2) * sx), Math.round((WINDOW.y + WINDOW.height / 2) * sy));
    ok(near(inside, WINDOW.rgb, 24), 'canvas over the test window has its colour', inside.slice(0, 3).join(','));
    const corner = await canvasPixel(page, Math.round((WINDOW.x + 10) * sx), Math.round((WINDOW.y + 10) * sy));
    ok(near(corner, WINDOW.rgb, 24), 'canvas near the window corner has its colour', corner.slice(0, 3).join(','));
    const outside = await canvasPixel(page, Math.round((WINDOW.x + WINDOW.width + 100) * sx), Math.round((WINDOW.y + WINDOW.height + 100) * sy));
    ok(!near(outside, WINDOW.rgb, 24), 'canvas outside the window does not', outside.slice(0, 3).join(','));

    // The picture fills the stage with the screen's aspect ratio.
    const box = await page.locator('#screen').boundingBox();
    ok(box && Math.abs(box.width / box.height - SCREEN.width / SCREEN.height) < 0.02, 'picture scaled keeping its aspect ratio',
       box ? `${box.width.toFixed(0)}x${box.height.toFixed(0)}` : 'none');

    // A click on the canvas moves the X pointer to the matching place.
    const aim = { x: 300, y: 250 };
    const from = target.lines.length;
    await page.mouse.click(box.x + (aim.x / SCREEN.width) * box.width, box.y + (aim.y / SCREEN.height) * box.height);
    const press = await target.waitLine(/^button (\d+) (-?\d+) (-?\d+)$/, 5000, from);
    ok(press && press[1] === '1' && Math.abs(press[2] - aim.x) <= 2 && Math.abs(press[3] - aim.y) <= 2,
       'a click on the canvas presses at the matching place', press ? press.slice(1).join(' ') : 'no press');

    // The right button, and the wheel scrolling down (X button 5) one notch.
    const moreFrom = target.lines.length;
    await page.mouse.click(box.x + (400 / SCREEN.width) * box.width, box.y + (300 / SCREEN.height) * box.height, { button: 'right' });
    const right = await target.waitLine(/^button 3 (-?\d+) (-?\d+)$/, 5000, moreFrom);
    ok(right && Math.abs(right[1] - 400) <= 2 && Math.abs(right[2] - 300) <= 2, 'a right click presses button 3 there',
       right ? right.slice(1).join(' ') : 'no press');
    await page.mouse.wheel(0, 100);
    const wheel = await target.waitLine(/^button 5 .*$/, 5000, moreFrom);
    ok(wheel, 'a wheel notch down scrolls down on the host', wheel ? wheel[0] : 'no wheel button');

    // Typed keys, then text that comes without key events: inserted, composed
    // by an input method, and pasted.
    const keysFrom = target.lines.length;
    const typedText = () => target.lines.slice(keysFrom).map((l) => l.match(/^key ([0-9a-f]+)$/)).filter(Boolean)
      .map((m) => parseInt(m[1], 16))
      .map((sym) => (sym >= 0x1000000 ? sym - 0x1000000 : sym))
      .filter((cp) => cp >= 0x20 && cp < 0xff00)
      .map((cp) => String.fromCodePoint(cp)).join('');
    const waitTyped = async (want) => {
      const deadline = Date.now() + 5000;
      while (Date.now() < deadline && !typedText().includes(want)) await sleep(100);
      return typedText();
    };
    await page.keyboard.type('farlook');
    ok((await waitTyped('farlook')).includes('farlook'), 'typed keys reach the X test window', JSON.stringify(typedText()));
    await page.keyboard.insertText('é');
    ok((await waitTyped('farlooké')).includes('farlooké'), 'inserted text reaches the X test window', JSON.stringify(typedText()));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Input.imeSetComposition', { text: 'u', selectionStart: 1, selectionEnd: 1 });
    await cdp.send('Input.imeSetComposition', { text: 'ü', selectionStart: 1, selectionEnd: 1 });
    await cdp.send('Input.insertText', { text: 'ü' });
    ok((await waitTyped('farlookéü')).includes('farlookéü'), 'composed text reaches the X test window', JSON.stringify(typedText()));
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData('text/plain', 'P!');
      document.querySelector('#keys').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    ok((await waitTyped('farlookéüP!')).includes('farlookéüP!'), 'pasted text reaches the X test window', JSON.stringify(typedText()));

    // A paste larger than the host takes is refused in words, and the host
    // gets no Ctrl+V (which would paste whatever its clipboard held).
    const bigFrom = target.lines.length;
    await fireKeys(page, [['keydown', 'Control', 'ControlLeft', { ctrlKey: true }], ['keydown', 'v', 'KeyV', { ctrlKey: true }]]);
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData('text/plain', 'x'.repeat(1536 * 1024));
      document.querySelector('#keys').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await fireKeys(page, [['keyup', 'v', 'KeyV', { ctrlKey: true }], ['keyup', 'Control', 'ControlLeft', {}]]);
    const bigText = await statusOf(page);
    await sleep(1500);
    const bigKeys = keysymsSince(target, bigFrom);
    ok(/Nothing was pasted.*1\.5 MiB.*at most 1 MiB/.test(bigText) && !bigKeys.includes(0x76),
       'a paste over the limit is said in words and presses nothing on the host', `${bigText}; keys ${hex(bigKeys)}`);
    await shoot(page, 'paste-too-large');

    // AltGr as a browser on Windows reports it: Control+Alt with AltGraph set.
    // The character arrives with neither Control nor Alt held on the host.
    const altFrom = target.lines.length;
    const altgr = { ctrlKey: true, altKey: true, modifierAltGraph: true };
    await fireKeys(page, [['keydown', 'Control', 'ControlLeft', { ctrlKey: true }], ['keydown', 'AltGraph', 'AltRight', altgr],
      ['keydown', '@', 'KeyQ', altgr], ['keyup', '@', 'KeyQ', altgr], ['keydown', '€', 'KeyE', altgr], ['keyup', '€', 'KeyE', altgr],
      ['keyup', 'AltGraph', 'AltRight', { ctrlKey: true }], ['keyup', 'Control', 'ControlLeft', {}]]);
    await waitKeysyms(target, altFrom, [0x40]);
    await sleep(300);
    const atMods = modsOf(target, altFrom, 0x40);
    const euroMods = modsOf(target, altFrom, 0x10020ac).concat(modsOf(target, altFrom, 0x20ac));
    ok(atMods.length === 1 && euroMods.length === 1 && [...atMods, ...euroMods].every((m) => (m & (X_CONTROL | X_MOD1)) === 0),
       'AltGr characters (@, €) reach the host without Control or Alt held', `@ ${atMods.map((m) => m.toString(16))}, € ${euroMods.map((m) => m.toString(16))}`);

    // Caps Lock on in the browser: "ABC" types ABC whatever the host's lock.
    const capsFrom = target.lines.length;
    const typedSince = (from) => target.lines.slice(from).map((l) => l.match(/^key ([0-9a-f]+)$/)).filter(Boolean)
      .map((m) => parseInt(m[1], 16)).map((sym) => (sym >= 0x1000000 ? sym - 0x1000000 : sym))
      .filter((cp) => cp >= 0x20 && cp < 0xff00).map((cp) => String.fromCodePoint(cp)).join('');
    const caps = { modifierCapsLock: true };
    await fireKeys(page, ['A', 'B', 'C'].flatMap((k) => [['keydown', k, `Key${k}`, caps], ['keyup', k, `Key${k}`, caps]]));
    for (let n = 0; n < 50 && typedSince(capsFrom).length < 3; n++) await sleep(100);
    ok(typedSince(capsFrom) === 'ABC', 'with Caps Lock on in the browser, ABC types ABC on the host', JSON.stringify(typedSince(capsFrom)));

    // Connected, Tab goes to the host and the focus stays; Ctrl+Alt+Shift
    // moves the keyboard to the toolbar and leaves nothing held on the host.
    const tabFrom = target.lines.length;
    await page.keyboard.press('Tab');
    const tabSeen = (await waitKeysyms(target, tabFrom, [0xff09])).includes(0xff09);
    const stillKeys = await page.evaluate(() => document.activeElement?.id);
    await page.keyboard.down('Control');
    await page.keyboard.down('Alt');
    await page.keyboard.down('Shift');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Alt');
    await page.keyboard.up('Control');
    const inBar = await page.evaluate(() => Boolean(document.activeElement?.closest('#bar')) && document.activeElement.id);
    const hint = await page.textContent('#hint');
    await page.focus('#keys');
    const afterFrom = target.lines.length;
    await page.keyboard.press('x');
    await waitKeysyms(target, afterFrom, [0x78]);
    const xMods = modsOf(target, afterFrom, 0x78);
    ok(tabSeen && stillKeys === 'keys', 'connected, Tab reaches the host and the keyboard stays with it', `${tabSeen} ${stillKeys}`);
    ok(inBar && /Ctrl\+Alt\+Shift/.test(hint) && xMods.length === 1 && (xMods[0] & (X_CONTROL | X_MOD1 | X_SHIFT)) === 0,
       'Ctrl+Alt+Shift (told in the bar) moves the keyboard to the toolbar, leaving no key held on the host',
       `focus ${inBar}; hint "${hint}"; x mods ${xMods.map((m) => m.toString(16))}`);

    // Keys that did nothing before the host's table had them, then keys the
    // browser's layout has no name for (sent as the browser sends them).
    const XK = { F1: 0xffbe, F5: 0xffc2, F12: 0xffc9, Insert: 0xff63, CapsLock: 0xffe5, NumLock: 0xff7f,
      ScrollLock: 0xff14, PrintScreen: 0xff61, Pause: 0xff13, ContextMenu: 0xff67, Meta: 0xffeb,
      F13: 0xffca, F19: 0xffd0, F24: 0xffd5, Enter: 0xff0d, Clear: 0xff0b, Control: 0xffe3, Alt: 0xffe9, Delete: 0xffff, Tab: 0xff09, Escape: 0xff1b };
    const fkeysFrom = target.lines.length;
    // Lock keys twice: on, then off again, so later typing is unchanged.
    const pressed = ['F1', 'F5', 'F12', 'Insert', 'CapsLock', 'CapsLock', 'NumLock', 'NumLock', 'ScrollLock', 'ScrollLock',
      'PrintScreen', 'Pause', 'ContextMenu', 'Meta'];
    for (const k of pressed) await page.keyboard.press(k);
    for (const [key, vk] of [['F13', 0x7c], ['F19', 0x82], ['F24', 0x87]]) {
      await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key, code: key, windowsVirtualKeyCode: vk });
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code: key, windowsVirtualKeyCode: vk });
    }
    // The numeric keypad: its 5 with Num Lock off ("Clear") and on ("5"),
    // its operators and its Enter.
    for (const k of ['Numpad5', 'NumpadAdd', 'NumpadMultiply', 'NumpadEnter']) await page.keyboard.press(k);
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: '5', code: 'Numpad5', text: '5', windowsVirtualKeyCode: 0x65, location: 3 });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: '5', code: 'Numpad5', windowsVirtualKeyCode: 0x65, location: 3 });
    const wantKeys = [...new Set([...pressed, 'F13', 'F19', 'F24'])].map((k) => XK[k]).concat([XK.Clear, 0x35, 0x2b, 0x2a, XK.Enter]);
    const gotKeys = await waitKeysyms(target, fkeysFrom, wantKeys);
    const missing = wantKeys.filter((k) => !gotKeys.includes(k));
    ok(missing.length === 0, 'F1 to F24, Insert, the lock and system keys, the OS and menu keys and the keypad reach the X test window',
       missing.length ? `missing ${hex(missing)}` : hex(gotKeys));

    // The menu sends what the local system would keep for itself.
    const comboFrom = target.lines.length;
    await page.selectOption('#send-keys', 'ctrl-alt-del');
    const combo = await waitKeysyms(target, comboFrom, [XK.Control, XK.Alt, XK.Delete]);
    const order = [XK.Control, XK.Alt, XK.Delete].map((k) => combo.indexOf(k));
    ok(order.every((v, n) => v >= 0 && (n === 0 || v > order[n - 1])), 'the menu\'s Ctrl+Alt+Del reaches the X test window in order', hex(combo));
    const osFrom = target.lines.length;
    await page.selectOption('#send-keys', 'os');
    ok((await waitKeysyms(target, osFrom, [XK.Meta])).includes(XK.Meta), 'the menu\'s OS key reaches the X test window');
    await page.selectOption('#send-keys', 'alt-tab');
    ok((await waitKeysyms(target, osFrom, [XK.Alt, XK.Tab])).includes(XK.Tab), 'the menu\'s Alt+Tab reaches the X test window');

    // The statistics: frame rate of drawn frames, size, bitrate, round-trip time.
    let stats = '';
    const statsUntil = Date.now() + 5000;
    while (Date.now() < statsUntil && !/RTT \d+ ms/.test(stats)) { await sleep(250); stats = await page.textContent('#stats'); }
    ok(/^JPEG · 1280×720 · (\d+ fps|still screen) · [\d.]+ [kM]bit\/s · RTT \d+ ms$/.test(stats), 'the connection line shows codec, size, frame rate (or a still screen), bitrate and round-trip time', stats);
    ok(await page.textContent('#link-warn') === '', 'a good link has no warning', await page.textContent('#link-warn'));
    await shoot(page, 'connected');

    // Picture size: 1:1 scrolls the stage, and the choice outlives the page.
    await page.selectOption('#scale', '1:1');
    const oneToOne = await page.evaluate(() => { const c = document.querySelector('#screen'); const st = document.querySelector('#stage');
      return { w: c.getBoundingClientRect().width, scrolls: st.scrollWidth > st.clientWidth }; });
    ok(Math.round(oneToOne.w) === 1280 && oneToOne.scrolls, 'the 1:1 choice draws host pixels as they are, with scrolling', JSON.stringify(oneToOne));
    const again1 = await page.context().newPage();
    await again1.goto(pageURL);
    ok(await again1.inputValue('#scale') === '1:1', 'the picture size choice is remembered', await again1.inputValue('#scale'));
    await again1.close();
    await page.selectOption('#scale', 'fit');
    const fitted = await page.locator('#screen').boundingBox();
    ok(fitted && fitted.width <= 1000 && fitted.width > 900, 'back to fit, the picture fits the stage', fitted ? `${fitted.width}` : 'none');

    // Picture quality: a fixed width reaches the host, which sends frames that
    // wide; the choice outlives the page; Auto brings the host's width back.
    const frameWidth = () => page.evaluate(() => document.querySelector('#screen').width);
    const widthBecomes = async (w) => {
      const until = Date.now() + 8000;
      while (Date.now() < until && await frameWidth() !== w) await sleep(100);
      return frameWidth();
    };
    ok(await page.inputValue('#quality') === 'auto' && await page.isHidden('#quality-fixed'), 'the quality choice starts at Auto');
    await page.selectOption('#quality', 'fixed');
    await page.selectOption('#q-width', '640');
    // No change on the screen is needed: the refresh each second brings it.
    ok(await widthBecomes(640) === 640, 'a fixed width of 640 makes the host send frames 640 wide', `${await frameWidth()}`);
    let narrowStats = '';
    const narrowUntil = Date.now() + 3000;
    while (Date.now() < narrowUntil && !/^JPEG · 640×360 /.test(narrowStats)) { await sleep(250); narrowStats = await page.textContent('#stats'); }
    ok(/^JPEG · 640×360 · /.test(narrowStats), 'the connection line shows the new size', narrowStats);
    const again2 = await page.context().newPage();
    await again2.goto(pageURL);
    ok(await again2.inputValue('#quality') === 'fixed' && await again2.inputValue('#q-width') === '640'
       && await again2.evaluate(() => document.querySelector('#quality-fixed').hidden) === false,
       'the quality choice is remembered', `${await again2.inputValue('#quality')} ${await again2.inputValue('#q-width')}`);
    await again2.close();
    await page.selectOption('#quality', 'auto');
    ok(await widthBecomes(1280) === 1280, 'Auto again: the host\'s own 1280', `${await frameWidth()}`);

    // Full screen: the bar hides and comes back at the top edge; with the
    // keyboard locked, Escape goes to the host.
    await page.click('#fullscreen');
    const fsOn = await page.waitForFunction(() => document.fullscreenElement && document.body.classList.contains('fullscreen'), null, { timeout: 5000 }).then(() => true, () => false);
    ok(fsOn, 'full screen is entered');
    await page.mouse.move(500, 400);
    await sleep(300);
    const barHidden = await page.evaluate(() => document.querySelector('#bar').getBoundingClientRect().bottom <= 0);
    ok(barHidden, 'in full screen the bar is hidden');
    await shoot(page, 'fullscreen');
    await page.mouse.move(500, 1);
    await sleep(300);
    ok(await page.evaluate(() => document.querySelector('#bar').getBoundingClientRect().top >= 0), 'the bar comes back with the pointer at the top');
    const lock = await page.evaluate(() => document.body.dataset.keyboardLock);
    console.log(`# keyboard lock in full screen: ${lock}`);
    if (lock === 'on') {
      const escFrom = target.lines.length;
      await page.keyboard.press('Escape');
      ok((await waitKeysyms(target, escFrom, [XK.Escape])).includes(XK.Escape) && await page.evaluate(() => Boolean(document.fullscreenElement)),
         'with the keyboard locked, Escape reaches the host and full screen stays');
    }
    await page.click('#fullscreen');
    const fsOff = await page.waitForFunction(() => !document.fullscreenElement && !document.body.classList.contains('fullscreen'), null, { timeout: 5000 }).then(() => true, () => false);
    ok(fsOff, 'full screen is left from the bar');

    // Two controllers at once both receive frames; leaving a connected page
    // asks first.
    const page2 = await newPage();
    await login(page2, ID, PIN);
    const second = await waitFrames(page2, 1, 15000);
    const before = await frames(page);
    const before2 = await frames(page2);
    await sleep(2000);
    const gained = (await frames(page)) - before;
    const gained2 = (await frames(page2)) - before2;
    // The page asks for changed frames only: a still screen gives one a second.
    ok(second && gained >= 1 && gained2 >= 1, 'two controllers at once both receive frames', `${gained} and ${gained2} frames in 2 s`);
    await page2.click('#screen'); // a page without a user's gesture may leave unasked
    const context2 = page2.context();
    const asked = new Promise((r) => { page2.once('dialog', (d) => { r(d.type()); d.accept().catch(() => {}); }); setTimeout(() => r(null), 5000); });
    await page2.close({ runBeforeUnload: true });
    ok(await asked === 'beforeunload', 'leaving a connected page asks first');
    await context2.close().catch(() => {});

    // Touch: a tap is a left click, a long press a right click.
    const touch = await newPage(pageURL, { hasTouch: true, isMobile: false });
    await login(touch, ID, PIN);
    if (ok(await waitFrames(touch, 1, 15000), 'a touch screen connects')) {
      // Where a host point is on the page now (the bar may have grown since).
      const spot = async (x, y) => {
        const tbox = await touch.locator('#screen').boundingBox();
        return { x: tbox.x + (x / SCREEN.width) * tbox.width, y: tbox.y + (y / SCREEN.height) * tbox.height };
      };
      await sleep(500);
      const tapFrom = target.lines.length;
      const p1 = await spot(320, 260);
      await touch.touchscreen.tap(p1.x, p1.y);
      const tap = await target.waitLine(/^button (\d+) (-?\d+) (-?\d+)$/, 5000, tapFrom);
      ok(tap && tap[1] === '1' && Math.abs(tap[2] - 320) <= 3 && Math.abs(tap[3] - 260) <= 3, 'a tap is a left click there', tap ? tap.slice(1).join(' ') : 'none');
      const tcdp = await touch.context().newCDPSession(touch);
      const p2 = await spot(420, 330);
      const longFrom = target.lines.length;
      await tcdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: p2.x, y: p2.y }] });
      await sleep(900);
      await tcdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
      const long = await target.waitLine(/^button (\d+) (-?\d+) (-?\d+)$/, 5000, longFrom);
      ok(long && long[1] === '3' && Math.abs(long[2] - 420) <= 3 && Math.abs(long[3] - 330) <= 3, 'a long press is a right click there', long ? long.slice(1).join(' ') : 'none');
      ok(await touch.isVisible('#osk'), 'a touch screen has the on-screen keyboard button');
    }
    await touch.context().close();

    // After the host restarts, the page connects again by itself, and its
    // frame rate counts the new session. The host, stopped with a controller
    // connected, ends its sessions and tasks and exits with status 0, its
    // last line the one that says so.
    const stoppedAt = Date.now();
    host.stop();
    const ended = await Promise.race([host.done.then(() => true), sleep(10000).then(() => false)]);
    ok(ended && host.status === 0 && host.lines.at(-1) === 'Stopping Farlook Host...',
      'the host stopped with a controller connected ends with status 0 and its stop line last',
      `${Date.now() - stoppedAt} ms, status ${host.status}, last line "${host.lines.at(-1)}"`);
    ok(await waitState(page, 'reconnecting', 10000), 'page shows that it reconnects when the host goes', await statusOf(page));
    await shoot(page, 'reconnecting');
    const lastPicture = await page.evaluate(() => { const c = document.querySelector('#screen');
      return { shown: !c.hidden && c.getBoundingClientRect().width > 0, opacity: Number(getComputedStyle(c).opacity) }; });
    ok(lastPicture.shown && lastPicture.opacity < 1, 'the last picture stays, dimmed, while reconnecting', JSON.stringify(lastPicture));
    // A host seen a moment ago is tried about every second; Retry now tries at once.
    let longest = 0;
    for (const until = Date.now() + 4000; Date.now() < until;) {
      const m = (await page.textContent('#hint')).match(/Trying again in (\d+) s/);
      if (m) longest = Math.max(longest, Number(m[1]));
      await sleep(100);
    }
    ok(longest >= 1 && longest <= 2, 'while the host was seen a moment ago the page tries again within 2 s', `longest pause shown ${longest} s`);
    const attemptOf = async () => Number((await page.textContent('#hint')).match(/attempt (\d+)/)?.[1] ?? 0);
    // Between two attempts (the button shows only while waiting for the next).
    const retryShown = await page.waitForSelector('#retry-now', { state: 'visible', timeout: 5000 }).then(() => true, () => false);
    const attemptBefore = await attemptOf();
    await page.click('#retry-now');
    await page.waitForFunction((n) => { const m = document.querySelector('#hint').textContent.match(/attempt (\d+)/);
      return !m || Number(m[1]) > n; }, attemptBefore, { timeout: 3000, polling: 20 }).catch(() => {});
    ok(retryShown && (await attemptOf()) !== attemptBefore, 'Retry now is offered and starts an attempt', `attempt ${attemptBefore} -> ${await attemptOf()}`);
    host = startHost();
    ok(await host.waitLine(/Online as/, 15000), 'restarted host is online');
    const again = (await waitState(page, 'connected', 30000)) && (await waitFrames(page, 3, 15000));
    ok(again, 'controller reconnects by itself after the host restarted', await statusOf(page));
    // A still screen's refresh comes about once a second, so a single look may
    // fall between two: the rate is looked at for up to 3 s.
    await page.waitForFunction(() => Number(document.body.dataset.fps) >= 1, null, { timeout: 3000, polling: 100 }).catch(() => {});
    const fps = Number(await page.evaluate(() => document.body.dataset.fps));
    ok(fps >= 1, 'the frame rate counts the new session', `${fps} fps, ${await page.textContent('#stats')}`);

    // Disconnect stops the retries.
    host.stop();
    ok(await waitState(page, 'reconnecting', 10000), 'page reconnects again when the host goes again');
    await page.click('#disconnect');
    ok(await waitState(page, 'idle', 2000), 'Disconnect ends the reconnecting', await statusOf(page));
    host = startHost();
    const joinedFrom = host.lines.length;
    ok(await host.waitLine(/Online as/, 15000), 'host is online once more');
    ok(!(await host.waitLine(/Controller joined/, 4000, joinedFrom)) && await state(page) === 'idle', 'after Disconnect the page does not come back');

    // A host that comes back with another PIN: the page does not blame the user.
    await login(page, ID, PIN);
    if (ok(await waitState(page, 'connected', 15000), 'connected once more')) {
      host.stop();
      await waitState(page, 'reconnecting', 10000);
      host = startHost('135791');
      const refused = await waitState(page, 'wrong-pin', 30000);
      const words = await statusOf(page);
      ok(refused && /The host's PIN may have changed/.test(words), 'a login that worked and is refused now says the PIN may have changed', words);
      await shoot(page, 'pin-changed');
    }
  }

  // A locked-out login counts down, and a server that is down is told as such,
  // on a server of their own so that the lock-out touches nothing else.
  const other = start('signal2', opt.signal, ['--listen', '127.0.0.1:0']);
  procs.push(other);
  const otherURL = (await other.waitLine(/listening on (http:\/\/[^/ ]+)\//))?.[1];
  if (ok(otherURL, 'a second farlook-signal is up')) {
    const LOCK_ID = '777000777', LOCK_PIN = '2468';
    const lockHost = await newPage(`${otherURL}/`);
    const q = new URLSearchParams({ role: 'host', id: LOCK_ID, pin: sha256(`${LOCK_ID}:${LOCK_PIN}`), os: 'linux', name: 'lock' });
    await lockHost.evaluate((u) => new Promise((res, rej) => { const ws = new WebSocket(u); window.h = ws; ws.onopen = res; ws.onerror = rej; }),
      `${otherURL.replace('http:', 'ws:')}/ws?${q}`);
    const lp = await newPage(`${otherURL}/`);
    // Five wrong PINs are free; the sixth starts a lock-out of 2 s, and
    // Connect waits for it to end.
    let seen = '';
    for (let n = 0; n < 8; n++) {
      await login(lp, LOCK_ID, '0000');
      await lp.waitForFunction(() => !['connecting', 'signaling'].includes(document.body.dataset.state), null, { timeout: 5000 }).catch(() => {});
      seen = await state(lp);
      if (await lp.isDisabled('#connect')) break;
    }
    const t0l = Date.now();
    const hint1 = await lp.textContent('#hint');
    const disabled = await lp.isDisabled('#connect');
    await shoot(lp, 'locked-out');
    await lp.waitForFunction(() => !document.querySelector('#connect').disabled, null, { timeout: 10000 }).catch(() => {});
    const hint2 = await lp.textContent('#hint');
    ok(/try again in \d+ s/i.test(hint1) && disabled && !(await lp.isDisabled('#connect')),
       'a lock-out counts down live and then lets the user try again', `${seen}: "${hint1}" then after ${Date.now() - t0l} ms "${hint2}"`);
    await lockHost.context().close();
    other.stop();
    for (let n = 0; n < 40 && !other.exited; n++) await sleep(50);
    const t0u = Date.now();
    await login(lp, ID, PIN);
    const down = await waitState(lp, 'server-unreachable', 15000);
    ok(down, 'a server that is down is named as such within the time-out', `${Date.now() - t0u} ms: ${await statusOf(lp)}`);
    await shoot(lp, 'server-down');
    await lp.context().close();
  }

  const st = await stalls;
  if (st.error) ok(false, `the stalled attempts: ${st.error}`);
  ok(['connecting', 'signaling'].includes(st.progress[0]) && st.progress[2] === 'progress', 'while it connects the page shows its progress', st.progress.join(' / '));
  ok(st.s1 && st.t1 >= 14000 && st.t1 < 20000, 'a server that never answers is given up after 15 s, with a hint', `${st.t1} ms: ${st.text1}`);
  ok(st.s2 && st.t2 >= 14000 && st.t2 < 20000, 'a host that never answers is given up after 15 s, with a hint', `${st.t2} ms: ${st.text2}`);
} catch (err) {
  ok(false, `test stopped: ${err.message}`);
}
await cleanup();
console.log(failures() === 0 ? 'all end-to-end checks passed' : `${failures()} end-to-end check(s) failed`);
process.exit(failures() === 0 ? 0 : 1);
