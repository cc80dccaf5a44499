// End to end with the Windows host: on one Xvfb, a Windows test window and
// farlook-host.exe run under Wine (in the prefix of the run), farlook-signal
// natively, and headless Chromium on the controller page. Every check is
// reported on its own line ("ok - ..." / "not ok - ..."); the exit status is
// 1 if any failed.
//   node host_e2e.mjs --signal BIN --host EXE --target EXE --notice EXE --prefix-file FILE   (DISPLAY set)
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { hostname } from 'node:os';
import { join } from 'node:path';
import process from 'node:process';
import { chromium } from 'playwright-core';
import { options, reporter, sleep, start } from '../../support/e2e_harness.mjs';

const opt = options(['signal', 'host', 'target', 'notice', 'prefix-file']);

const SCREEN = { width: 1280, height: 720 };
const WINDOW = { x: 240, y: 160, width: 520, height: 340, rgb: [0xc0, 0x38, 0x90] };
const ID = '271828182';
const PIN = '314159';
const prefix = readFileSync(opt['prefix-file'], 'utf8').trim();
const wineEnv = { ...process.env, WINEPREFIX: prefix, WINEARCH: 'win64', WINEDEBUG: '-all',
  WINEDLLOVERRIDES: 'mscoree,mshtml=' };

const { ok, failures } = reporter();
// Windows programs get no chance to linger: stop() kills them.
const startKilled = (name, cmd, args, o = {}) => start(name, cmd, args, o, 'SIGKILL');


const procs = [];
let browser = null;
async function cleanup() {
  try { await browser?.close(); } catch {}
  for (const p of procs) p.stop();
  // The prefix's server goes before the caller stops Xvfb.
  spawnSync('wineserver', ['-k'], { env: wineEnv });
  spawnSync('wineserver', ['-w'], { env: wineEnv });
}

// The Roaming application-data folder of the prefix's user, as Wine maps it.
function roamingFolders() {
  const users = join(prefix, 'drive_c', 'users');
  return readdirSync(users).map((u) => join(users, u, 'AppData', 'Roaming')).filter((d) => existsSync(d));
}

async function canvasPixel(page, x, y) {
  return page.evaluate(([px, py]) => {
    const c = document.querySelector('#screen');
    return Array.from(c.getContext('2d').getImageData(px, py, 1, 1).data);
  }, [x, y]);
}
const near = (a, b, tol) => a.slice(0, 3).every((v, i) => Math.abs(v - b[i]) <= tol);
async function waitFrames(page, atLeast, timeout) {
  try {
    await page.waitForFunction((n) => Number(document.body.dataset.frames || 0) >= n, atLeast, { timeout, polling: 50 });
    return true;
  } catch { return false; }
}

try {
  // The Windows test window.
  const target = startKilled('target', 'wine', [opt.target, WINDOW.x, WINDOW.y, WINDOW.width, WINDOW.height,
    WINDOW.rgb.map((v) => v.toString(16).padStart(2, '0')).join('')].map(String), { env: wineEnv });
  procs.push(target);
  if (!ok(await target.waitLine(/^ready$/, 60000), 'Windows test window is up')) throw new Error('no test window');

  const signal = startKilled('signal', opt.signal, ['--listen', '127.0.0.1:0']);
  procs.push(signal);
  const listening = await signal.waitLine(/listening on (http:\/\/[^/ ]+)\//);
  if (!ok(listening, 'farlook-signal prints its address')) throw new Error('no server');
  // The JPEG frames first; the video road at the end.
  const pageURL = `${listening[1]}/?video=off`;
  const signalWS = `${listening[1].replace('http:', 'ws:')}/ws`;

  // farlook-host.exe, with a fresh identity file in %AppData%\Farlook.
  for (const d of roamingFolders()) rmSync(join(d, 'Farlook'), { recursive: true, force: true });
  const host = startKilled('host', 'wine', [opt.host, '-server', signalWS, '-id', ID, '-pin', PIN, '-fps', '15'], { env: wineEnv });
  procs.push(host);
  const pinLine = await host.waitLine(/^\s*PIN:\s+(\S+)/, 60000);
  ok(pinLine && pinLine[1] === PIN, 'banner shows the PIN');
  const osLine = await host.waitLine(/^\s*OS:\s+(.*)$/, 5000);
  const want = `windows (${hostname()})`;
  ok(osLine && osLine[1].toLowerCase() === want.toLowerCase(), 'banner shows the OS and the DNS host name',
     osLine ? osLine[1] : 'no OS line');
  ok(await host.waitLine(/Online as 271-828-182/, 30000), 'host is online');
  const files = roamingFolders().map((d) => join(d, 'Farlook', 'config.json')).filter((f) => existsSync(f));
  let config = null;
  try { config = files.length === 1 ? JSON.parse(readFileSync(files[0], 'utf8')) : null; } catch {}
  ok(config && config.id === ID && config.pin === PIN, 'identity file written in %AppData%\\Farlook',
     files.join(', ') || 'none');

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--allow-loopback-in-peer-connection'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: process.env.FARLOOK_CHROMIUM || '/usr/bin/chromium', args, headless: true });
  const context = await browser.newContext({ permissions: ['camera', 'microphone'], viewport: { width: 1000, height: 700 } });
  const page = await context.newPage();
  page.on('pageerror', (err) => console.error(`page error: ${err}`));
  await page.goto(pageURL);
  await page.fill('#device-id', ID);
  await page.fill('#pin', PIN);
  await page.click('#connect');
  const t0 = Date.now();
  const gotFrame = await waitFrames(page, 3, 30000);
  ok(gotFrame, 'the page draws frames of the Wine desktop', `after ${Date.now() - t0} ms`);
  if (!gotFrame) throw new Error('no frames');

  const size = await page.evaluate(() => { const c = document.querySelector('#screen'); return [c.width, c.height]; });
  ok(size[0] === SCREEN.width && size[1] === SCREEN.height, 'frames have the screen size', size.join('x'));
  const sx = size[0] / SCREEN.width, sy = size[1] / SCREEN.height;
  const points = [
    ['the test window\'s middle', WINDOW.x + WINDOW.width / 2, WINDOW.y + WINDOW.height / 2, true],
    ['inside its top-left corner', WINDOW.x + 4, WINDOW.y + 4, true],
    ['inside its bottom-right corner', WINDOW.x + WINDOW.width - 5, WINDOW.y + WINDOW.height - 5, true],
    ['left of it', WINDOW.x - 6, WINDOW.y + 20, false],
    ['below it', WINDOW.x + 20, WINDOW.y + WINDOW.height + 6, false],
  ];
  for (const [what, x, y, inside] of points) {
    const px = await canvasPixel(page, Math.round(x * sx), Math.round(y * sy));
    ok(near(px, WINDOW.rgb, 24) === inside, `canvas ${what} ${inside ? 'has' : 'lacks'} the window's colour`,
       px.slice(0, 3).join(','));
  }

  // Input, through the page's canvas and key sink, to the Windows window.
  const box = await page.locator('#screen').boundingBox();
  const onPage = (x, y) => [box.x + (x / SCREEN.width) * box.width, box.y + (y / SCREEN.height) * box.height];
  const aim = { x: WINDOW.x + 130, y: WINDOW.y + 90 };
  let from = target.lines.length;
  await page.mouse.click(...onPage(aim.x, aim.y));
  const press = await target.waitLine(/^button (\w+) (-?\d+) (-?\d+)$/, 5000, from);
  ok(press && press[1] === 'left' && Math.abs(press[2] - aim.x) <= 2 && Math.abs(press[3] - aim.y) <= 2,
     'a click presses the left button there in the Windows window', press ? press.slice(1).join(' ') : 'no press');

  from = target.lines.length;
  await page.mouse.move(...onPage(aim.x + 40, aim.y + 30));
  await page.mouse.wheel(0, 100);
  const wheel = await target.waitLine(/^wheel (-?\d+) (-?\d+) (-?\d+)$/, 5000, from);
  ok(wheel && wheel[1] === '-120' && Math.abs(wheel[2] - (aim.x + 40)) <= 2 && Math.abs(wheel[3] - (aim.y + 30)) <= 2,
     'a wheel notch down turns the wheel one notch toward the user there', wheel ? wheel.slice(1).join(' ') : 'no wheel');

  // Typed characters as the window received them (UTF-16 units joined).
  const typed = (since) => String.fromCharCode(...target.lines.slice(since)
    .map((l) => l.match(/^char ([0-9a-f]+)$/)).filter(Boolean).map((m) => parseInt(m[1], 16)));
  const waitTyped = async (since, want) => {
    const deadline = Date.now() + 5000;
    while (Date.now() < deadline && !typed(since).includes(want)) await sleep(100);
    return typed(since);
  };
  from = target.lines.length;
  await page.keyboard.press('k');
  const key = await target.waitLine(/^keydown 4b$/, 5000, from);
  ok(key && (await waitTyped(from, 'k')) === 'k', 'a key press reaches it as VK_K and types k',
     JSON.stringify(typed(from)));
  ok(await target.waitLine(/^keyup 4b$/, 5000, from), 'the key is released');

  from = target.lines.length;
  const text = 'Жß\u{1F600}';
  await page.keyboard.insertText(text);
  ok((await waitTyped(from, text)) === text, 'text beyond the layout and beyond U+FFFF arrives as typed characters',
     JSON.stringify(typed(from)));

  // The notice window is there while the page is connected; its button ends the session.
  const noticeFrom = host.lines.length;
  const notice = startKilled('notice', 'wine', [opt.notice], { env: wineEnv });
  procs.push(notice);
  const shown = await notice.waitLine(/^notice (.*)$/, 40000);
  ok(shown && shown[1] === 'Controlled remotely by 1 controller', 'the notice window is found by its title and counts one',
     shown ? shown[1] : notice.lines.join(' | '));
  const offered = await notice.waitLine(/^allow-again (.*)$/, 20000);
  ok(offered, 'its button ends the sessions, and the notice stays to allow controllers again', offered ? offered[1] : notice.lines.join(' | '));
  ok(await host.waitLine(/Controller left \(/, 10000, noticeFrom), 'and ends the session as controller_left would');
  ok(await notice.waitLine(/^gone$/, 20000), 'allowing again takes the notice away');

  // The picture as video: a page that may ask for it decodes the test window.
  const vcontext = await browser.newContext({ permissions: ['camera', 'microphone'], viewport: { width: 1000, height: 700 } });
  const vpage = await vcontext.newPage();
  await vpage.goto(`${listening[1]}/`);
  await vpage.fill('#device-id', ID);
  await vpage.fill('#pin', PIN);
  await vpage.click('#connect');
  const onVideo = await vpage.waitForFunction(() => document.body.dataset.road === 'video', null, { timeout: 40000, polling: 100 })
    .then(() => true, () => false);
  ok(onVideo, 'a page that asks for video gets it from farlook-host.exe', await vpage.textContent('#stats'));
  if (onVideo) {
    const vpx = await vpage.evaluate(([x, y, sw, sh]) => {
      const v = document.querySelector('#video');
      const c = document.createElement('canvas');
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      const ctx = c.getContext('2d');
      ctx.drawImage(v, 0, 0);
      return Array.from(ctx.getImageData(Math.round(x * c.width / sw), Math.round(y * c.height / sh), 1, 1).data);
    }, [WINDOW.x + WINDOW.width / 2, WINDOW.y + WINDOW.height / 2, SCREEN.width, SCREEN.height]);
    ok(near(vpx, WINDOW.rgb, 24), 'the video picture of the test window\'s middle has its colour', vpx.slice(0, 3).join(','));
  }
  await vcontext.close();

  // Ctrl+C: Wine turns SIGINT into the console's CTRL_C_EVENT.
  await context.close();
  const hostFrom = host.lines.length;
  host.child.kill('SIGINT');
  const stopped = await Promise.race([host.done.then(() => true), sleep(15000).then(() => false)]);
  ok(stopped && host.status === 0, 'Ctrl+C ends the host with status 0', `status ${host.status}`);
  ok(host.lines.slice(hostFrom).includes('Stopping Farlook Host...'), 'and it prints the shutdown line');
} catch (err) {
  ok(false, `test stopped: ${err.message}`);
}
await cleanup();
console.log(failures() === 0 ? 'all Windows end-to-end checks passed' : `${failures()} Windows end-to-end check(s) failed`);
process.exit(failures() === 0 ? 0 : 1);
