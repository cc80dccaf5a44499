// A choice of monitor, end to end: Xvfb of 1280x720 with two RandR
// monitors, MAIN (primary, the left half) and a smaller SIDE right of it, each
// covered by a test window of its own colour; farlook-signal, farlook-host,
// an aiortc controller that picks SIDE by name, a plain controller that asks
// for nothing, and Chromium on the controller page (JPEG, then video). Each
// monitor's colour is in the pictures of those who chose it, a click lands
// on the chosen monitor, the page remembers the choice, and the plain
// controller keeps the primary all along.
// Every check is reported on its own line ("ok - ..." / "not ok - ...").
//   node monitors_e2e.mjs --signal BIN --host BIN --xtarget BIN --plain PY --monitor PY --python BIN   (DISPLAY set)
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import process from 'node:process';
import { chromium } from 'playwright-core';
import { options, reporter, sleep, start } from '../support/e2e_harness.mjs';

const opt = options(['signal', 'host', 'xtarget', 'plain', 'monitor', 'python']);
const MAIN = { name: 'FARLOOK-MAIN', x: 0, y: 0, width: 640, height: 720, rgb: [0xc0, 0x30, 0x40] };
const SIDE = { name: 'FARLOOK-SIDE', x: 640, y: 120, width: 480, height: 360, rgb: [0x30, 0x50, 0xd0] };
const ID = '161803398';
const PIN = '271828';
const { ok, failures } = reporter();
const hex = (rgb) => rgb.map((v) => v.toString(16).padStart(2, '0')).join('');
const near = (a, b, tol) => Array.isArray(a) && a.length >= 3 && a.slice(0, 3).every((v, i) => Math.abs(v - b[i]) <= tol);

const procs = [];
let browser = null;
const home = mkdtempSync(join(tmpdir(), 'farlook-monitors-e2e-'));
async function cleanup() {
  try { await browser?.close(); } catch {}
  for (const p of procs) p.stop();
  await sleep(200);
  for (const p of procs) if (!p.exited) p.child.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}

function child(cmd, args) {
  const c = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  c.stdout.on('data', (d) => { out += d; });
  const done = new Promise((r) => c.on('exit', () => {
    try { r(JSON.parse(out.trim().split('\n').pop())); } catch { r({ error: `no result: ${out}` }); }
  }));
  procs.push({ child: c, stop: () => c.kill('SIGTERM'), get exited() { return c.exitCode !== null; } });
  return done;
}

// The colour at the middle of what the page shows: the canvas, or the video.
async function middle(page, road) {
  return page.evaluate((which) => {
    const src = document.querySelector(which === 'video' ? '#video' : '#screen');
    const w = which === 'video' ? src.videoWidth : src.width;
    const h = which === 'video' ? src.videoHeight : src.height;
    if (!(w > 0)) return { size: [0, 0], pixel: [] };
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const ctx = c.getContext('2d');
    ctx.drawImage(src, 0, 0);
    return { size: [w, h], pixel: Array.from(ctx.getImageData(w >> 1, h >> 1, 1, 1).data) };
  }, road);
}
// Waits until the page shows a picture of monitor m (its size and colour).
async function shows(page, m, road, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let seen = null;
  while (Date.now() < deadline) {
    seen = await middle(page, road);
    if (seen.size[0] === m.width && seen.size[1] === m.height && near(seen.pixel, m.rgb, 20)) return { ok: true, seen };
    await sleep(150);
  }
  return { ok: false, seen };
}
async function login(page) {
  await page.fill('#device-id', ID);
  await page.fill('#pin', PIN);
  await page.click('#connect');
}
// The menu's options once it shows, as [value, label] pairs.
async function menu(page, timeout = 15000) {
  try {
    await page.waitForFunction(() => !document.querySelector('#monitor').hidden, null, { timeout, polling: 100 });
  } catch { return []; }
  return page.evaluate(() => [...document.querySelector('#monitor').options].map((o) => [o.value, o.textContent]));
}
async function chooseByName(page, name) {
  const entries = await menu(page);
  const entry = entries.find(([, label]) => label.includes(name));
  if (entry) await page.selectOption('#monitor', entry[0]);
  return entry;
}
// A click at (fx, fy) of the shown picture; the press the test windows saw.
async function clickAt(page, targets, road, fx, fy) {
  const box = await page.locator(road === 'video' ? '#video' : '#screen').boundingBox();
  const from = targets.map((t) => t.lines.length);
  await page.mouse.click(box.x + fx * box.width, box.y + fy * box.height);
  const presses = await Promise.all(targets.map((t, i) => t.waitLine(/^button (\d+) (-?\d+) (-?\d+)$/, 4000, from[i])));
  return presses.map((p) => (p ? [Number(p[2]), Number(p[3])] : null));
}

try {
  execFileSync('xrandr', ['--setmonitor', `*${MAIN.name}`, `${MAIN.width}/169x${MAIN.height}/190+${MAIN.x}+${MAIN.y}`, 'none']);
  execFileSync('xrandr', ['--setmonitor', SIDE.name, `${SIDE.width}/169x${SIDE.height}/190+${SIDE.x}+${SIDE.y}`, 'none']);
  const targets = [];
  for (const m of [MAIN, SIDE]) {
    const t = start('xtarget', opt.xtarget, [m.x, m.y, m.width, m.height, hex(m.rgb)].map(String), { stdio: ['pipe', 'pipe', 'pipe'] });
    procs.push(t);
    targets.push(t);
    if (!ok(await t.waitLine(/^ready$/), `the test window on ${m.name} is up`)) throw new Error('no test window');
  }
  const signal = start('signal', opt.signal, ['--listen', '127.0.0.1:0']);
  procs.push(signal);
  const listening = await signal.waitLine(/listening on (http:\/\/[^/ ]+)\//);
  if (!ok(listening, 'farlook-signal prints its address')) throw new Error('no server');
  const pageURL = `${listening[1]}/`;
  const signalWS = `${listening[1].replace('http:', 'ws:')}/ws`;
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config') };
  const host = start('host', opt.host, ['-server', signalWS, '-id', ID, '-pin', PIN, '-fps', '15'], { cwd: home, env });
  procs.push(host);
  if (!ok(await host.waitLine(/Online as/, 15000), 'host is online')) throw new Error('no host');

  // The plain controller, from before the others until after the JPEG page.
  // Its pixel is asked at (640, 360) of 1280x720: the middle of a picture of MAIN.
  const plainDone = child(opt.python, [opt.plain, signalWS, ID, PIN, '16', '640', '360']);

  // aiortc picks SIDE and clicks a quarter of the way across it.
  const aio = await child(opt.python, [opt.monitor, signalWS, ID, PIN, SIDE.name, '2', '0.25', '0.5']);
  const names = (aio.monitors ?? []).map((m) => `${m.name}@${m.x},${m.y} ${m.width}x${m.height}${m.primary ? '*' : ''}`);
  ok(names.includes('FARLOOK-MAIN@0,0 640x720*') && names.includes('FARLOOK-SIDE@640,120 480x360'),
     'the host lists both monitors on control', names.join(' '));
  ok(aio.frames >= 5 && aio.size?.[0] === SIDE.width && aio.size?.[1] === SIDE.height && near(aio.pixel, SIDE.rgb, 20),
     'aiortc\'s JPEG frames after choosing SIDE show SIDE, at its size', JSON.stringify({ frames: aio.frames, size: aio.size, pixel: aio.pixel, error: aio.error }));
  const aioPress = await targets[1].waitLine(/^button 1 (-?\d+) (-?\d+)$/, 4000);
  ok(aioPress && Math.abs(aioPress[1] - (SIDE.x + SIDE.width / 4)) <= 2 && Math.abs(aioPress[2] - (SIDE.y + SIDE.height / 2)) <= 2,
     'its click lands on SIDE a quarter of the way across', aioPress ? aioPress.slice(1).join(',') : 'no press on SIDE');

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--allow-loopback-in-peer-connection', '--autoplay-policy=no-user-gesture-required'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: process.env.FARLOOK_CHROMIUM || '/usr/bin/chromium', args, headless: true });
  // With these permissions Chromium gives its host candidates, not mDNS names.
  const context = await browser.newContext({ permissions: ['camera', 'microphone'], viewport: { width: 1000, height: 700 } });
  const newPage = async (url) => {
    const page = await context.newPage();
    page.on('pageerror', (err) => { ok(false, `page error: ${err}`); });
    await page.goto(url);
    return page;
  };

  // JPEG in Chromium: the primary first, then SIDE from the menu.
  const jpeg = await newPage(`${pageURL}?video=off`);
  await login(jpeg);
  const first = await shows(jpeg, MAIN, 'jpeg');
  ok(first.ok, 'the page shows the primary at first', `${JSON.stringify(first.seen)} ${await jpeg.textContent('#status')}`);
  const entries = await menu(jpeg);
  ok(entries.length >= 2 && entries.some(([, l]) => l.includes(MAIN.name) && l.includes('primary')) && entries.some(([, l]) => l.includes(SIDE.name)),
     'the page offers the monitors in a menu', JSON.stringify(entries));
  await chooseByName(jpeg, SIDE.name);
  const side = await shows(jpeg, SIDE, 'jpeg');
  ok(side.ok, 'the JPEG picture is SIDE\'s once it is chosen', JSON.stringify(side.seen));
  const [onMain, onSide] = await clickAt(jpeg, targets, 'jpeg', 0.75, 0.5);
  ok(onMain === null && onSide && Math.abs(onSide[0] - (SIDE.x + SIDE.width * 0.75)) <= 3 && Math.abs(onSide[1] - (SIDE.y + SIDE.height / 2)) <= 3,
     'a click on the picture lands on SIDE where it was aimed', JSON.stringify({ onMain, onSide }));
  await jpeg.close();

  // The choice is remembered: a new page of the same browser shows SIDE
  // without being asked.
  const again = await newPage(`${pageURL}?video=off`);
  await login(again);
  const remembered = await shows(again, SIDE, 'jpeg');
  const value = await again.evaluate(() => document.querySelector('#monitor').selectedOptions[0]?.textContent ?? '');
  ok(remembered.ok && value.includes(SIDE.name), 'the page remembers the monitor chosen', `${value} ${JSON.stringify(remembered.seen)}`);
  await again.close();

  const plain = await plainDone;
  ok(plain.frames >= 5 && plain.bad === 0 && plain.size?.[0] === MAIN.width && plain.size?.[1] === MAIN.height && near(plain.pixel, MAIN.rgb, 20),
     'the plain controller beside them kept the primary', JSON.stringify({ frames: plain.frames, size: plain.size, pixel: plain.pixel, error: plain.error }));

  // Video: the remembered SIDE, then MAIN from the menu, each from a key frame at its size.
  const vid = await newPage(pageURL);
  await login(vid);
  const isVideo = await vid.waitForFunction(() => document.body.dataset.road === 'video', null, { timeout: 20000, polling: 100 })
    .then(() => true, () => false);
  ok(isVideo, 'the page shows video');
  if (isVideo) {
    const vSide = await shows(vid, SIDE, 'video');
    ok(vSide.ok, 'the video picture is SIDE\'s, at its size', JSON.stringify(vSide.seen));
    await chooseByName(vid, MAIN.name);
    const vMain = await shows(vid, MAIN, 'video');
    ok(vMain.ok, 'after choosing MAIN the video picture is MAIN\'s, at its size', JSON.stringify(vMain.seen));
    const [main2, side2] = await clickAt(vid, targets, 'video', 0.5, 0.25);
    ok(side2 === null && main2 && Math.abs(main2[0] - MAIN.width / 2) <= 3 && Math.abs(main2[1] - MAIN.height / 4) <= 3,
       'a click on the video lands on MAIN where it was aimed', JSON.stringify({ main2, side2 }));
    await chooseByName(vid, SIDE.name);
    const vBack = await shows(vid, SIDE, 'video');
    ok(vBack.ok, 'and back on SIDE the video follows, at SIDE\'s size', JSON.stringify(vBack.seen));
  }
} catch (err) {
  ok(false, `test stopped: ${err.message}`);
}
await cleanup();
console.log(failures() === 0 ? 'all monitor end-to-end checks passed' : `${failures()} monitor end-to-end check(s) failed`);
process.exit(failures() === 0 ? 0 : 1);
