// Whole-host CPU a frame, JPEG road against the video road (VP8, VP9): the
// real farlook-host streams a scrolling scene (bench/x_scroll on an Xvfb of
// its own per size) at 30 fps to headless Chromium controller pages, first
// one, then four at once. The host process's user plus system time
// (/proc/PID/stat, all threads) over a fixed run, divided by the frames the
// first controller got (JPEG frames drawn, or video frames decoded), is its
// CPU a frame; the rise from one controller to four, divided by three, is
// the CPU of each added controller.
// Not a test: run it by hand in a loopback-only namespace:
//   unshare -rn bash -c 'ip link set lo up; node bench/host_cpu.mjs --signal build/ci/src/farlook-signal \
//     --host build/ci/src/farlook-host --scroll build/ci/bench/x_scroll'
// Options: --seconds 10 (each measurement), --fps 30, --sizes 1280x720,1920x1080,
// --roads jpeg,vp8,vp9,video (video: the page's own list, the host's choice), --controllers 1,4.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import process from 'node:process';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const opt = { seconds: '10', fps: '30', sizes: '1280x720,1920x1080', roads: 'jpeg,vp8,vp9,video', controllers: '1,4' };
for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['signal', 'host', 'scroll']) {
  if (!opt[k]) { console.error(`missing --${k}`); process.exit(2); }
  opt[k] = resolve(opt[k]);
}
const ID = '141421356';
const PIN = '173205';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const tick = 100;  // USER_HZ, the unit of /proc/PID/stat's times
const counts = opt.controllers.split(',').map(Number).sort((a, b) => a - b);

function start(cmd, args, options = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  const lines = [];
  for (const s of [child.stdout, child.stderr]) readline.createInterface({ input: s }).on('line', (l) => lines.push(l));
  const done = new Promise((r) => child.on('exit', r));
  return {
    child, lines, done,
    async waitLine(re, timeout = 30000) {
      const end = Date.now() + timeout;
      while (Date.now() < end) {
        const m = lines.map((l) => l.match(re)).find(Boolean);
        if (m) return m;
        await sleep(20);
      }
      throw new Error(`timed out waiting for ${re}: ${lines.slice(-5).join(' | ')}`);
    },
  };
}

function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / tick;
}

// A page limited to one road: JPEG (video=off), or video offering only the
// codec named, so that the page asks for that one; "video" is the page as
// it is (VP9, then VP8), which lets the host choose.
function pageScript(road) {
  return `(() => {
    const Native = window.RTCPeerConnection;
    window.__pcs = [];
    window.RTCPeerConnection = function (...a) { const pc = new Native(...a); window.__pcs.push(pc); return pc; };
    window.RTCPeerConnection.prototype = Native.prototype;
    const want = ${JSON.stringify(road === 'jpeg' || road === 'video' ? null : `video/${road}`)};
    if (want && window.RTCRtpReceiver) {
      const caps = RTCRtpReceiver.getCapabilities.bind(RTCRtpReceiver);
      RTCRtpReceiver.getCapabilities = (kind) => {
        const c = caps(kind);
        if (kind === 'video' && c) c.codecs = c.codecs.filter((x) => x.mimeType.toLowerCase() === want);
        return c;
      };
    }
  })();`;
}

// Frames the page got: video frames decoded (getStats), or JPEG frames drawn.
async function framesOf(page, road) {
  if (road === 'jpeg') return page.evaluate(() => Number(document.body.dataset.frames || 0));
  return page.evaluate(async () => {
    for (const pc of window.__pcs ?? []) {
      for (const r of (await pc.getStats()).values())
        if (r.type === 'inbound-rtp' && r.kind === 'video') return r.framesDecoded ?? 0;
    }
    return 0;
  });
}
// The codec the page decodes now ("VP9"), or "JPEG".
async function codecOf(page, road) {
  if (road === 'jpeg') return 'JPEG';
  return page.evaluate(async () => {
    for (const pc of window.__pcs ?? []) {
      const report = await pc.getStats();
      for (const r of report.values())
        if (r.type === 'inbound-rtp' && r.kind === 'video') return (report.get(r.codecId)?.mimeType ?? '?').replace('video/', '');
    }
    return '?';
  });
}

async function xvfb(size) {
  const x = start('Xvfb', ['-displayfd', '1', '-noreset', '-nolisten', 'tcp', '-screen', '0', `${size}x24`]);
  const display = (await x.waitLine(/^(\d+)$/))[1];
  return { x, display: `:${display}` };
}

const home = mkdtempSync(join(tmpdir(), 'farlook-hostcpu-'));
const procs = [];
let browser;
const rows = [];
try {
  const signal = start(opt.signal, ['--listen', '127.0.0.1:0']);
  procs.push(signal);
  const base = (await signal.waitLine(/listening on (http:\/\/[^/ ]+)\//))[1];
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: process.env.FARLOOK_CHROMIUM || '/usr/bin/chromium', args });
  console.log(`scrolling scene at ${opt.fps} fps, ${opt.seconds} s per measurement, load ${readFileSync('/proc/loadavg', 'utf8').split(' ')[0]}`);

  for (const size of opt.sizes.split(',')) {
    const [width] = size.split('x').map(Number);
    const { x, display } = await xvfb(size);
    procs.push(x);
    const scroll = start(opt.scroll, [opt.fps], { env: { ...process.env, DISPLAY: display } });
    procs.push(scroll);
    await scroll.waitLine(/^ready/);
    for (const road of opt.roads.split(',')) {
      const env = { ...process.env, DISPLAY: display, HOME: home, XDG_CONFIG_HOME: join(home, 'c') };
      const host = start(opt.host, ['-server', `${base.replace('http:', 'ws:')}/ws`, '-id', ID, '-pin', PIN,
        '-fps', opt.fps, '-max-width', String(width)], { cwd: home, env });
      procs.push(host);
      await host.waitLine(/Online as/, 30000);
      const pages = [];
      const result = { size, road };
      for (const n of counts) {
        while (pages.length < n) {
          const context = await browser.newContext({ permissions: ['camera', 'microphone'] });
          await context.addInitScript(pageScript(road));
          const page = await context.newPage();
          await page.goto(road === 'jpeg' ? `${base}/?video=off` : `${base}/`);
          await page.fill('#device-id', ID);
          await page.fill('#pin', PIN);
          await page.click('#connect');
          await page.waitForFunction(() => Number(document.body.dataset.frames || 0) >= 5, null, { timeout: 30000 });
          if (road !== 'jpeg') await page.waitForFunction(() => document.body.dataset.road === 'video', null, { timeout: 30000 });
          pages.push({ context, page });
        }
        await sleep(2000);  // past the first key frames and the start of the rate
        const all = () => Promise.all(pages.map((p) => framesOf(p.page, road)));
        const f0 = await all();
        const c0 = cpuSeconds(host.child.pid), x0 = cpuSeconds(x.child.pid);
        await sleep(Number(opt.seconds) * 1000);
        const c1 = cpuSeconds(host.child.pid), x1 = cpuSeconds(x.child.pid);
        const got = (await all()).map((f, i) => f - f0[i]);
        // The frames the host made: what the best served controller got. A
        // controller that got fewer was passed over (its channel was full).
        const frames = Math.max(...got), least = Math.min(...got);
        const ms = frames > 0 ? ((c1 - c0) * 1000) / frames : NaN;
        const s = Number(opt.seconds);
        const codec = await codecOf(pages[0].page, road);
        result[n] = { frames, ms, fps: frames / s, least: least / s, codec,
          xvfb: frames > 0 ? ((x1 - x0) * 1000) / frames : NaN };
        console.log(`${size} ${road.toUpperCase().padEnd(4)} ${n} controller(s): ${frames} frames (${(frames / s).toFixed(1)}/s, ` +
          `the least served ${(least / s).toFixed(1)}/s), host ${ms.toFixed(2)} ms CPU/frame (Xvfb ${result[n].xvfb.toFixed(2)}), ` +
          `decoded as ${codec}`);
      }
      for (const l of host.lines) if (/VP9 does not keep|goes VP8/.test(l)) console.log(`  host: ${l}`);
      rows.push(result);
      for (const p of pages) await p.context.close();
      host.child.kill('SIGINT');
      await Promise.race([host.done, sleep(10000)]);
    }
    scroll.child.kill('SIGKILL');
    x.child.kill('SIGTERM');
    await Promise.race([x.done, sleep(5000)]);
  }
  const [lo, hi] = [counts[0], counts[counts.length - 1]];
  console.log(`\n| size | asked | fps, ${lo} | host CPU ms/frame, ${lo} | fps, ${hi} (least served) | host CPU ms/frame, ${hi} | per added controller |`);
  console.log('|---|---|---:|---:|---:|---:|---:|');
  for (const r of rows) {
    const added = hi > lo ? (r[hi].ms - r[lo].ms) / (hi - lo) : NaN;
    const used = [...new Set(counts.map((n) => r[n].codec))].join(' / ');
    console.log(`| ${r.size} | ${r.road.toUpperCase()}${used !== r.road.toUpperCase() ? ` (sent as ${used})` : ''} | ${r[lo].fps.toFixed(1)} | ${r[lo].ms.toFixed(2)} | ` +
      `${r[hi].fps.toFixed(1)} (${r[hi].least.toFixed(1)}) | ${r[hi].ms.toFixed(2)} | ${added.toFixed(2)} |`);
  }
} catch (err) {
  console.error(`stopped: ${err.message}`);
  process.exitCode = 1;
} finally {
  await browser?.close().catch(() => {});
  for (const p of procs) p.child.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}
