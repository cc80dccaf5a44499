// End to end on one display: a test window of a known colour, farlook-signal,
// farlook-host and headless Chromium on the controller page. Every check is
// reported on its own line ("ok - ..." / "not ok - ..."); the exit status is
// 1 if any failed.
//   node controller_e2e.mjs --signal BIN --host BIN --xtarget BIN   (DISPLAY set)
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import process from 'node:process';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const opt = {};
for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].replace(/^--/, '')] = resolve(process.argv[i + 1]);
for (const k of ['signal', 'host', 'xtarget']) {
  if (!opt[k]) { console.error(`missing --${k}`); process.exit(2); }
}
if (!process.env.DISPLAY) { console.error('DISPLAY is not set (run under scripts/with-xvfb)'); process.exit(2); }

const SCREEN = { width: 1280, height: 720 };
const WINDOW = { x: 200, y: 150, width: 480, height: 320, rgb: [0x20, 0xc0, 0x60] };
const ID = '314159265';
const PIN = '271828';

let failures = 0;
const ok = (cond, what, extra = '') => {
  if (!cond) failures += 1;
  console.log(`${cond ? 'ok' : 'not ok'} - ${what}${extra ? ` (${extra})` : ''}`);
  return cond;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A child process whose stdout and stderr lines can be waited for.
function start(name, cmd, args, options = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  const lines = [];
  const waiters = [];
  const feed = (stream) => readline.createInterface({ input: stream }).on('line', (line) => {
    if (process.env.FARLOOK_E2E_VERBOSE) console.error(`[${name}] ${line}`);
    lines.push(line);
    for (const w of waiters.splice(0)) w();
  });
  feed(child.stdout);
  feed(child.stderr);
  let exited = false;
  child.on('error', (err) => { lines.push(`spawn failed: ${err.message}`); exited = true; });
  child.on('exit', () => { exited = true; for (const w of waiters.splice(0)) w(); });
  return {
    child, lines,
    get exited() { return exited; },
    // The first line from index `from` on that matches, or null after timeout.
    async waitLine(re, timeout = 10000, from = 0) {
      const deadline = Date.now() + timeout;
      for (;;) {
        for (let i = from; i < lines.length; i++) { const m = lines[i].match(re); if (m) return m; }
        if (exited || Date.now() > deadline) return null;
        await new Promise((r) => { waiters.push(r); setTimeout(r, Math.max(0, deadline - Date.now())); });
      }
    },
    stop() { if (!exited) child.kill('SIGTERM'); },
  };
}

const procs = [];
let browser = null;
const home = mkdtempSync(join(tmpdir(), 'farlook-e2e-'));
async function cleanup() {
  try { await browser?.close(); } catch {}
  for (const p of procs) p.stop();
  await sleep(200);
  for (const p of procs) if (!p.exited) p.child.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}
process.on('SIGINT', async () => { await cleanup(); process.exit(130); });

function startHost() {
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), AppData: join(home, 'config') };
  const host = start('host', opt.host, ['-server', signalWS, '-id', ID, '-pin', PIN, '-fps', '15'], { cwd: home, env });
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
  const pageURL = `${listening[1]}/`;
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
  const newPage = async () => {
    const context = await browser.newContext({ permissions: ['camera', 'microphone'], viewport: { width: 1000, height: 700 } });
    const page = await context.newPage();
    page.on('pageerror', (err) => console.error(`page error: ${err}`));
    await page.goto(pageURL);
    return page;
  };
  const page = await newPage();

  // A wrong PIN is refused, and the host never hears of it.
  const hostLinesBefore = host.lines.length;
  await login(page, '314-159-265', '000000');
  ok(await waitState(page, 'wrong-pin', 5000), 'wrong PIN shows the refusal',
     await page.textContent('#status'));
  ok(!(await host.waitLine(/Controller joined/, 500, hostLinesBefore)), 'the wrong PIN never reached the host');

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

    // Two controllers at once both receive frames.
    const page2 = await newPage();
    await login(page2, ID, PIN);
    const second = await waitFrames(page2, 1, 15000);
    const before = await frames(page);
    const before2 = await frames(page2);
    await sleep(2000);
    const gained = (await frames(page)) - before;
    const gained2 = (await frames(page2)) - before2;
    ok(second && gained > 3 && gained2 > 3, 'two controllers at once both receive frames', `${gained} and ${gained2} frames in 2 s`);
    await page2.context().close();

    // After the host restarts, the controller can connect again.
    host.stop();
    ok(await waitState(page, 'host-offline', 10000), 'page shows the host went offline', await page.textContent('#status'));
    host = startHost();
    ok(await host.waitLine(/Online as/, 15000), 'restarted host is online');
    await page.click('#connect');
    const again = (await waitState(page, 'connected', 15000)) && (await waitFrames(page, 3, 15000));
    ok(again, 'controller connects again after the host restarted',
       await page.textContent('#status'));
  }
} catch (err) {
  ok(false, `test stopped: ${err.message}`);
}
await cleanup();
console.log(failures === 0 ? 'all end-to-end checks passed' : `${failures} end-to-end check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
