// The picture as video, end to end on one display: a test window of a known
// colour, farlook-signal, farlook-host and headless Chromium on the
// controller page, which asks for video. Beside it an aiortc controller that
// asks for nothing keeps its JPEG frames and its one offer. Then a page
// whose answer refuses the video section keeps JPEG, and under 5% random
// loss of UDP (nftables, in this test's own network namespace) the video
// keeps coming; the same is measured for JPEG frames, for the record.
// Every check is reported on its own line ("ok - ..." / "not ok - ...").
//   node video_e2e.mjs --signal BIN --host BIN --xtarget BIN --plain PY --python BIN   (DISPLAY set)
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import process from 'node:process';
import { chromium } from 'playwright-core';
import { options, reporter, sleep, start } from '../support/e2e_harness.mjs';

const opt = options(['signal', 'host', 'xtarget', 'plain', 'python']);
const SCREEN = { width: 1280, height: 720 };
const WINDOW = { x: 200, y: 150, width: 480, height: 320, rgb: [0x20, 0xc0, 0x60] };
const ID = '271828182';
const PIN = '314159';
const { ok, failures } = reporter();
const hex = (rgb) => rgb.map((v) => v.toString(16).padStart(2, '0')).join('');
const near = (a, b, tol) => a.slice(0, 3).every((v, i) => Math.abs(v - b[i]) <= tol);

const procs = [];
let browser = null;
let lossOn = false;
const home = mkdtempSync(join(tmpdir(), 'farlook-video-e2e-'));
function loss(on) {
  // Random loss on what this namespace receives: both directions of every
  // UDP flow on loopback pass the input hook once.
  if (on) {
    execFileSync('nft', ['-f', '-'], { input: 'table inet farlook_loss {\n chain input {\n  type filter hook input priority 0;\n'
      + '  meta l4proto udp numgen random mod 100 < 5 drop\n }\n}\n' });
  } else {
    execFileSync('nft', ['delete', 'table', 'inet', 'farlook_loss']);
  }
  lossOn = on;
}
async function cleanup() {
  if (lossOn) try { loss(false); } catch {}
  try { await browser?.close(); } catch {}
  for (const p of procs) p.stop();
  await sleep(200);
  for (const p of procs) if (!p.exited) p.child.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}

// Every page gets a record of its peer connections, for getStats.
const RECORD_PCS = () => {
  const Native = window.RTCPeerConnection;
  window.__pcs = [];
  window.RTCPeerConnection = function (...args) {
    const pc = new Native(...args);
    window.__pcs.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Native.prototype;
};
// A controller whose answers, as they reach the host, reject every video
// section (the page itself goes on as if it had answered yes).
const REFUSE_VIDEO = () => {
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === 'string' && data.includes('"answer"')) {
      const msg = JSON.parse(data);
      if (msg.type === 'answer' && msg.sdp?.sdp) msg.sdp.sdp = msg.sdp.sdp.replace(/^m=video \d+ /m, 'm=video 0 ');
      data = JSON.stringify(msg);
    }
    return send.call(this, data);
  };
};

// A controller whose browser offers VP8 as its only video codec.
const ONLY_VP8 = () => {
  const caps = RTCRtpReceiver.getCapabilities.bind(RTCRtpReceiver);
  RTCRtpReceiver.getCapabilities = (kind) => {
    const c = caps(kind);
    if (kind === 'video' && c) c.codecs = c.codecs.filter((x) => x.mimeType.toLowerCase() === 'video/vp8');
    return c;
  };
};

async function inboundVideo(page) {
  return page.evaluate(async () => {
    for (const pc of window.__pcs ?? []) {
      const report = await pc.getStats();
      for (const r of report.values()) {
        if (r.type === 'inbound-rtp' && r.kind === 'video') {
          return { decoded: r.framesDecoded ?? 0, received: r.framesReceived ?? 0, nacks: r.nackCount ?? 0,
                   plis: r.pliCount ?? 0, lost: r.packetsLost ?? 0, codec: report.get(r.codecId)?.mimeType ?? '' };
        }
      }
    }
    return null;
  });
}
// The colour at host point (x, y) of the video picture, drawn into a canvas.
async function videoPixel(page, x, y) {
  return page.evaluate(([px, py, sw, sh]) => {
    const v = document.querySelector('#video');
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const ctx = c.getContext('2d');
    ctx.drawImage(v, 0, 0);
    return Array.from(ctx.getImageData(Math.round(px * c.width / sw), Math.round(py * c.height / sh), 1, 1).data);
  }, [x, y, SCREEN.width, SCREEN.height]);
}
async function login(page) {
  await page.fill('#device-id', ID);
  await page.fill('#pin', PIN);
  await page.click('#connect');
}
async function waitFor(page, fn, arg, timeout) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 100 });
    return true;
  } catch { return false; }
}
// Frames presented over `ms` by the page's own counters: of the video from
// requestVideoFrameCallback, with the longest gap between two; of JPEG from
// the frames drawn.
async function presented(page, ms, road) {
  return page.evaluate(([span, which]) => new Promise((resolve) => {
    const times = [];
    const end = performance.now() + span;
    if (which === 'video') {
      const v = document.querySelector('#video');
      const rtp = new Set();
      const step = (now, meta) => {
        if (now >= end) {
          resolve({ frames: times.length, distinct: rtp.size, gap: times.slice(1).reduce((g, t, i) => Math.max(g, t - times[i]), 0) });
          return;
        }
        times.push(now);
        rtp.add(meta.rtpTimestamp);
        v.requestVideoFrameCallback(step);
      };
      v.requestVideoFrameCallback(step);
    } else {
      let last = Number(document.body.dataset.frames || 0);
      const timer = setInterval(() => {
        const now = performance.now();
        const n = Number(document.body.dataset.frames || 0);
        for (; last < n; last++) times.push(now);
        if (now >= end) {
          clearInterval(timer);
          resolve({ frames: times.length, gap: times.slice(1).reduce((g, t, i) => Math.max(g, t - times[i]), 0) });
        }
      }, 20);
    }
  }), [ms, road]);
}

try {
  const target = start('xtarget', opt.xtarget, [WINDOW.x, WINDOW.y, WINDOW.width, WINDOW.height, hex(WINDOW.rgb)].map(String),
    { stdio: ['pipe', 'pipe', 'pipe'] });
  procs.push(target);
  if (!ok(await target.waitLine(/^ready$/), 'test window is up')) throw new Error('no test window');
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

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--allow-loopback-in-peer-connection', '--autoplay-policy=no-user-gesture-required'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: process.env.FARLOOK_CHROMIUM || '/usr/bin/chromium', args, headless: true });
  const newPage = async (scripts = [], url = pageURL) => {
    const context = await browser.newContext({ permissions: ['camera', 'microphone'], viewport: { width: 1000, height: 700 } });
    for (const s of [RECORD_PCS, ...scripts]) await context.addInitScript(s);
    const page = await context.newPage();
    page.on('pageerror', (err) => { ok(false, `page error: ${err}`); });
    await page.goto(url);
    return page;
  };

  // The plain controller, the whole time the video page is on.
  const plain = spawn(opt.python, [opt.plain, signalWS, ID, PIN, '12',
    String(WINDOW.x + WINDOW.width / 2), String(WINDOW.y + WINDOW.height / 2)], { stdio: ['ignore', 'pipe', 'inherit'] });
  let plainOut = '';
  plain.stdout.on('data', (d) => { plainOut += d; });
  const plainDone = new Promise((r) => plain.on('exit', r));

  const page = await newPage();
  await login(page);
  const video = await waitFor(page, () => document.body.dataset.road === 'video', null, 20000);
  ok(video, 'the page asks for video and shows it', await page.textContent('#stats'));
  if (!video) throw new Error('no video');
  const s1 = await inboundVideo(page);
  // A change on the screen, so that frames come.
  target.child.stdin.write(`color ${hex([0x21, 0xc1, 0x61])}\n`);
  await sleep(1500);
  target.child.stdin.write(`color ${hex(WINDOW.rgb)}\n`);
  await sleep(1500);
  const s2 = await inboundVideo(page);
  ok(s1 && s2 && s2.decoded > s1.decoded, 'frames are decoded (getStats framesDecoded grows)', `${s1?.decoded} -> ${s2?.decoded}, ${s2?.codec}`);
  ok(/VP9/i.test(s2?.codec ?? ''), 'the preferred VP9 is the codec in use', s2?.codec);
  const inside = await videoPixel(page, WINDOW.x + WINDOW.width / 2, WINDOW.y + WINDOW.height / 2);
  const outside = await videoPixel(page, WINDOW.x + WINDOW.width + 100, WINDOW.y + WINDOW.height + 100);
  ok(near(inside, WINDOW.rgb, 16), 'the video picture over the test window has its colour', inside.slice(0, 3).join(','));
  ok(!near(outside, WINDOW.rgb, 16), 'the video picture outside the window does not', outside.slice(0, 3).join(','));
  const statsOf = async (re, ms) => {
    let text = '';
    const until = Date.now() + ms;
    while (Date.now() < until && !re.test(text)) { await sleep(200); text = await page.textContent('#stats'); }
    return text;
  };
  const LINE = /^VP9 · (\d+)×(\d+) · (\d+ fps|still screen) · [\d.]+ [kM]bit\/s · loss [\d.]+% · RTT \d+ ms$/;
  const stats = await statsOf(LINE, 5000);
  ok(LINE.test(stats), 'the connection line names codec, size, frame rate, bitrate, loss and round trip', stats);
  // Nothing changes now: the host sends no video, but it still answers the
  // browser's ICE checks, so the line says the screen is still.
  const still = await statsOf(/still screen/, 10000);
  ok(/^VP9 · 1280×720 · still screen · /.test(still), 'a still screen reads as still, not as 0 fps', still);
  ok(await page.textContent('#link-warn') === '', 'a still screen is no warning', await page.textContent('#link-warn'));

  // A fixed width reaches the host: its video comes 640 wide, and back at
  // the host's width with Auto.
  const videoWidth = async (w, colour) => {
    target.child.stdin.write(`color ${hex(colour)}\n`);
    const until = Date.now() + 8000;
    let got = 0;
    while (Date.now() < until && (got = await page.evaluate(() => document.querySelector('#video').videoWidth)) !== w) await sleep(100);
    return got;
  };
  await page.selectOption('#quality', 'fixed');
  await page.selectOption('#q-width', '640');
  ok(await videoWidth(640, [0x22, 0xc2, 0x62]) === 640, 'a fixed width of 640 makes the host send video 640 wide');
  const narrow = await statsOf(/^VP9 · 640×360 · /, 4000);
  ok(/^VP9 · 640×360 · /.test(narrow), 'the connection line shows the narrower video', narrow);
  await page.selectOption('#quality', 'auto');
  ok(await videoWidth(1280, [0x23, 0xc3, 0x63]) === 1280, 'Auto again: the host\'s own 1280');
  target.child.stdin.write(`color ${hex(WINDOW.rgb)}\n`);
  await sleep(500);

  // Input goes through the video to the host, where the picture shows it.
  const box = await page.locator('#video').boundingBox();
  const aim = { x: 300, y: 250 };
  const from = target.lines.length;
  await page.mouse.click(box.x + (aim.x / SCREEN.width) * box.width, box.y + (aim.y / SCREEN.height) * box.height);
  const press = await target.waitLine(/^button (\d+) (-?\d+) (-?\d+)$/, 5000, from);
  ok(press && press[1] === '1' && Math.abs(press[2] - aim.x) <= 2 && Math.abs(press[3] - aim.y) <= 2,
     'a click on the video presses at the matching place', press ? press.slice(1).join(' ') : 'no press');
  ok(box && Math.abs(box.width / box.height - SCREEN.width / SCREEN.height) < 0.02 && box.width <= 1000,
     'the video is fitted keeping its aspect ratio', box ? `${box.width.toFixed(0)}x${box.height.toFixed(0)}` : 'none');

  await plainDone;
  let p = {};
  try { p = JSON.parse(plainOut.trim().split('\n').pop()); } catch {}
  ok(p.frames >= 5 && p.bad === 0 && p.size?.[0] === 1280 && near(p.pixel ?? [], WINDOW.rgb, 24),
     'the plain controller beside it gets its JPEG frames', JSON.stringify({ frames: p.frames, size: p.size, pixel: p.pixel, error: p.error }));
  ok(p.offers?.length === 1 && p.offers[0].length === 1 && p.offers[0][0].media === 'application' && p.offers[0][0].mid === '0',
     'its one offer has the data section only, mid 0', JSON.stringify(p.offers));

  // A browser that refuses the video section keeps JPEG frames.
  const refusing = await newPage([REFUSE_VIDEO]);
  const refusedFrom = host.lines.length;
  await login(refusing);
  const refused = await host.waitLine(/Video for controller \S+ is off \(the controller's answer refused video\)/, 20000, refusedFrom);
  ok(refused, 'the host logs one line for the refused video', refused?.[0] ?? 'none');
  const f0 = Number(await refusing.evaluate(() => document.body.dataset.frames || 0));
  target.child.stdin.write(`color ${hex([0x21, 0xc1, 0x61])}\n`);
  await sleep(2000);
  const f1 = Number(await refusing.evaluate(() => document.body.dataset.frames || 0));
  const road = await refusing.evaluate(() => document.body.dataset.road);
  ok(f1 > f0 && road === 'jpeg', 'a controller that refused video keeps JPEG frames', `${f0} -> ${f1} frames, road ${road}`);
  await refusing.context().close();

  // Under loss: the screen changes all the time. The video's frames over
  // 10 s of 5% loss are held against its own rate without loss just before,
  // so that a busy machine slowing the host does not count as loss.
  let colour = 0;
  const painter = setInterval(() => { colour = (colour + 1) % 64; target.child.stdin.write(`color ${hex([0x20, 0x80 + colour, 0x60])}\n`); }, 30);
  await sleep(500);
  const base = await presented(page, 5000, 'video');
  loss(true);
  const v = await presented(page, 10000, 'video');
  loss(false);
  await page.context().close();
  // The same with a page that offers VP8 alone: the VP8 encoder codes only the
  // blocks that changed lately, so the still part of the screen must also be
  // right after the loss.
  const vp8Page = await newPage([ONLY_VP8]);
  await login(vp8Page);
  const vp8Video = await waitFor(vp8Page, () => document.body.dataset.road === 'video', null, 20000);
  await sleep(1000);
  const vp8Codec = (await inboundVideo(vp8Page))?.codec ?? '';
  const stillAt = [WINDOW.x + WINDOW.width + 100, WINDOW.y + WINDOW.height + 100];
  const stillBefore = await videoPixel(vp8Page, ...stillAt);
  const base8 = await presented(vp8Page, 5000, 'video');
  loss(true);
  const v8 = await presented(vp8Page, 10000, 'video');
  loss(false);
  await sleep(1000);
  const stillAfter = await videoPixel(vp8Page, ...stillAt);
  await vp8Page.context().close();
  // The JPEG road's figure under the same loss, for the record.
  const jpegPage = await newPage([], `${pageURL}?video=off`);
  await login(jpegPage);
  await waitFor(jpegPage, () => Number(document.body.dataset.frames || 0) > 3, null, 20000);
  const jbase = await presented(jpegPage, 5000, 'jpeg');
  loss(true);
  const j = await presented(jpegPage, 10000, 'jpeg');
  loss(false);
  clearInterval(painter);
  // At most the host's 150 ticks.
  const expected = Math.min(150, Math.round(base.distinct * 2));
  console.log(`# without loss: video ${base.distinct} frames in 5 s, JPEG ${jbase.frames}; with 5% loss over 10 s: video ${v.distinct} `
    + `(longest gap ${Math.round(v.gap)} ms), JPEG ${j.frames} (longest gap ${Math.round(j.gap)} ms)`);
  ok(base.distinct >= 25, 'without loss the video comes at the host\'s rate', `${base.distinct} frames in 5 s at 15 fps`);
  ok(v.distinct >= 0.95 * expected, 'under 5% loss at least 95% of the video frames are decoded', `${v.distinct} of ${expected}`);
  ok(v.gap <= 500, 'under 5% loss no gap between decoded frames exceeds 500 ms', `${Math.round(v.gap)} ms`);
  const expected8 = Math.min(150, Math.round(base8.distinct * 2));
  console.log(`# VP8: without loss ${base8.distinct} frames in 5 s; with 5% loss over 10 s ${v8.distinct} (longest gap ${Math.round(v8.gap)} ms)`);
  ok(vp8Video && /VP8/i.test(vp8Codec), 'a page offering VP8 alone gets VP8', vp8Codec);
  ok(v8.distinct >= 0.95 * expected8, 'under 5% loss at least 95% of the VP8 frames are decoded', `${v8.distinct} of ${expected8}`);
  ok(v8.gap <= 500, 'under 5% loss no gap between decoded VP8 frames exceeds 500 ms', `${Math.round(v8.gap)} ms`);
  ok(stillBefore[3] === 255 && near(stillAfter, stillBefore, 12), 'after the loss the still part of the VP8 picture is as before',
     `${stillBefore.slice(0, 3)} -> ${stillAfter.slice(0, 3)}`);
} catch (err) {
  ok(false, `test stopped: ${err.message}`);
}
await cleanup();
console.log(failures() === 0 ? 'all video end-to-end checks passed' : `${failures()} video end-to-end check(s) failed`);
process.exit(failures() === 0 ? 0 : 1);
