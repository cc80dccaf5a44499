// Screen change to decoded frame in the browser, on loopback: a test window
// changes colour, and the controller page (headless Chromium) stamps the
// moment it draws the first frame showing the new colour: a JPEG frame drawn
// into the canvas, or, on the video road, a video frame handed to the page
// (requestVideoFrameCallback; the frame is drawn into a canvas to read the
// colour). Prints the median and spread per road and frame rate, beside the
// targets of one frame interval + 15 ms and, for video, JPEG's median plus
// one frame interval.
// Not a test: run it by hand, under Xvfb and in a loopback-only namespace:
//   unshare -rn bash -c 'ip link set lo up; FARLOOK_XVFB_SCREEN=1280x720x24 \
//     scripts/with-xvfb node bench/frame_latency.mjs --signal build/release/src/farlook-signal \
//     --host build/release/src/farlook-host --xtarget build/release/tests/e2e_x_target'
// Options: --fps 15,30 (frame rates to try), --trials 40, --roads jpeg,vp8,vp9.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import process from 'node:process';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const opt = { fps: '15,30', trials: '40', roads: 'jpeg,vp8,vp9' };
for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['signal', 'host', 'xtarget']) {
  if (!opt[k]) { console.error(`missing --${k}`); process.exit(2); }
  opt[k] = resolve(opt[k]);
}
const SCREEN = { width: 1280, height: 720 };
const WIN = { x: 300, y: 200, width: 400, height: 300 };
const COLOURS = [[0xd0, 0x30, 0x30], [0x30, 0x40, 0xd0]];
const ID = '271828182';
const PIN = '161803';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const hex = (c) => c.map((v) => v.toString(16).padStart(2, '0')).join('');

function start(cmd, args, options = {}) {
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  const lines = [];
  for (const s of [child.stdout, child.stderr]) readline.createInterface({ input: s }).on('line', (l) => lines.push(l));
  return {
    child, lines,
    async waitLine(re, timeout = 10000) {
      const end = Date.now() + timeout;
      while (Date.now() < end) {
        const m = lines.map((l) => l.match(re)).find(Boolean);
        if (m) return m;
        await sleep(20);
      }
      throw new Error(`timed out waiting for ${re}`);
    },
  };
}

const home = mkdtempSync(join(tmpdir(), 'farlook-latency-'));
const procs = [];
let browser;
try {
  const target = start(opt.xtarget, [WIN.x, WIN.y, WIN.width, WIN.height, hex(COLOURS[0])].map(String));
  procs.push(target);
  await target.waitLine(/^ready$/);
  const signal = start(opt.signal, ['--listen', '127.0.0.1:0']);
  procs.push(signal);
  const base = (await signal.waitLine(/listening on (http:\/\/[^/ ]+)\//))[1];

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: process.env.FARLOOK_CHROMIUM || '/usr/bin/chromium', args });

  const medians = {};
  for (const fps of opt.fps.split(',').map(Number)) {
    for (const road of opt.roads.split(',')) {
      const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'c'), AppData: join(home, 'c') };
      const host = start(opt.host, ['-server', `${base.replace('http:', 'ws:')}/ws`, '-id', ID, '-pin', PIN, '-fps', String(fps)],
        { cwd: home, env });
      procs.push(host);
      await host.waitLine(/Online as/, 15000);
      const context = await browser.newContext({ permissions: ['camera', 'microphone'] });
      await context.addInitScript(() => {
        const Native = window.RTCPeerConnection;
        window.__pcs = [];
        window.RTCPeerConnection = function (...a) { const pc = new Native(...a); window.__pcs.push(pc); return pc; };
        window.RTCPeerConnection.prototype = Native.prototype;
      });
      // On the video road the page may offer only the codec measured.
      await context.addInitScript((want) => {
        if (!want || !window.RTCRtpReceiver) return;
        const caps = RTCRtpReceiver.getCapabilities.bind(RTCRtpReceiver);
        RTCRtpReceiver.getCapabilities = (kind) => {
          const c = caps(kind);
          if (kind === 'video' && c) c.codecs = c.codecs.filter((x) => x.mimeType.toLowerCase() === want);
          return c;
        };
      }, road === 'jpeg' ? null : `video/${road}`);
      const page = await context.newPage();
      await page.goto(road === 'jpeg' ? `${base}/?video=off` : `${base}/`);
      await page.fill('#device-id', ID);
      await page.fill('#pin', PIN);
      await page.click('#connect');
      await page.waitForFunction(() => Number(document.body.dataset.frames || 0) >= 5, null, { timeout: 20000 });
      if (road !== 'jpeg') await page.waitForFunction(() => document.body.dataset.road === 'video', null, { timeout: 20000 });
      const frameW = road === 'jpeg' ? await page.evaluate(() => document.querySelector('#screen').width)
        : await page.evaluate(() => document.querySelector('#video').videoWidth);
      const s = frameW / SCREEN.width;
      const at = { px: Math.round((WIN.x + WIN.width / 2) * s), py: Math.round((WIN.y + WIN.height / 2) * s) };
      const close = (d, w) => Math.abs(d[0] - w[0]) < 40 && Math.abs(d[1] - w[1]) < 40 && Math.abs(d[2] - w[2]) < 40;
      if (road === 'jpeg') {
        // Stamp the first draw whose pixel at the window's centre has the colour waited for.
        await page.evaluate(({ px, py, closeSrc }) => {
          const near = new Function(`return ${closeSrc}`)();
          const draw = CanvasRenderingContext2D.prototype.drawImage;
          window.latency = { want: null, seen: 0 };
          CanvasRenderingContext2D.prototype.drawImage = function (...a) {
            const r = draw.apply(this, a);
            const w = window.latency.want;
            if (w && near(this.getImageData(px, py, 1, 1).data, w)) {
              window.latency.seen = Date.now();
              window.latency.want = null;
            }
            return r;
          };
        }, { ...at, closeSrc: close.toString() });
      } else {
        // Stamp the first video frame handed to the page with that colour there.
        await page.evaluate(({ px, py, closeSrc }) => {
          const near = new Function(`return ${closeSrc}`)();
          const v = document.querySelector('#video');
          const c = document.createElement('canvas');
          const ctx = c.getContext('2d', { willReadFrequently: true });
          window.latency = { want: null, seen: 0 };
          const onFrame = () => {
            const w = window.latency.want;
            if (w) {
              c.width = 1;
              c.height = 1;
              ctx.drawImage(v, px, py, 1, 1, 0, 0, 1, 1);
              if (near(ctx.getImageData(0, 0, 1, 1).data, w)) {
                window.latency.seen = Date.now();
                window.latency.want = null;
              }
            }
            v.requestVideoFrameCallback(onFrame);
          };
          v.requestVideoFrameCallback(onFrame);
        }, { ...at, closeSrc: close.toString() });
      }

      const samples = [];
      for (let i = 0; i < Number(opt.trials); i++) {
        const colour = COLOURS[(i + 1) % 2];
        await page.evaluate((c) => { window.latency.want = c; window.latency.seen = 0; }, colour);
        await sleep(Math.random() * (1000 / fps)); // lands anywhere in the capture period
        const before = target.lines.length;
        const t0 = Date.now();
        target.child.stdin.write(`color ${hex(colour)}\n`);
        await page.waitForFunction(() => window.latency.seen > 0, null, { timeout: 5000, polling: 10 });
        const seen = await page.evaluate(() => window.latency.seen);
        samples.push(seen - t0);
        while (target.lines.length === before) await sleep(1);
      }
      samples.sort((a, b) => a - b);
      const q = (p) => samples[Math.min(samples.length - 1, Math.floor(p * samples.length))];
      medians[`${fps} ${road}`] = q(0.5);
      const goal = 1000 / fps + 15;
      let line = `fps ${fps} ${road.toUpperCase().padEnd(4)}: median ${q(0.5)} ms, p10 ${q(0.1)} ms, p90 ${q(0.9)} ms, ` +
        `min ${samples[0]} ms, max ${samples[samples.length - 1]} ms over ${samples.length} changes; ` +
        `median <= ${goal.toFixed(1)} ms: ${q(0.5) <= goal ? 'met' : 'NOT met'}`;
      const jpeg = medians[`${fps} jpeg`];
      if (road !== 'jpeg' && jpeg !== undefined) {
        const bound = jpeg + 1000 / fps;
        line += `; median <= JPEG's + one frame (${bound.toFixed(1)} ms): ${q(0.5) <= bound ? 'met' : 'NOT met'}`;
      }
      if (road !== 'jpeg') {
        // Where a video frame waits in the browser: its jitter buffer, on average.
        const jb = await page.evaluate(async () => {
          for (const pc of window.__pcs ?? []) {
            for (const r of (await pc.getStats()).values()) {
              if (r.type !== 'inbound-rtp' || r.kind !== 'video' || !r.jitterBufferEmittedCount) continue;
              return { delay: (1000 * r.jitterBufferDelay) / r.jitterBufferEmittedCount,
                       target: (1000 * (r.jitterBufferTargetDelay ?? 0)) / r.jitterBufferEmittedCount,
                       decode: (1000 * (r.totalDecodeTime ?? 0)) / Math.max(1, r.framesDecoded) };
            }
          }
          return null;
        });
        if (jb) line += `; in the browser: jitter buffer ${jb.delay.toFixed(0)} ms (target ${jb.target.toFixed(0)}), decode ${jb.decode.toFixed(1)} ms a frame`;
      }
      console.log(line);
      await context.close();
      host.child.kill('SIGTERM');
      await sleep(300);
    }
  }
} finally {
  await browser?.close().catch(() => {});
  for (const p of procs) p.child.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}
