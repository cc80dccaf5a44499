// What one controller's flood costs another's frames, for farlook-host.exe
// under Wine (or the native host with --native). Two Chromium pages log in to
// the same host; B asks for every frame (-fps 10 by default), A floods its
// control channel with one kind of message for --seconds: pointer moves
// (600 a second), frame_options that alternate (140 a second) or clipboard
// texts (250 a second), or with --burst N, N of them as fast as the channel
// takes them (B is then watched for --seconds). Printed: B's frames a second before, during (per 5 s)
// and after the flood, and what A sent.
// Not a test: run it by hand, in a loopback-only namespace, on a 1280x720 Xvfb:
//   unshare -rn bash -c 'ip link set lo up; FARLOOK_XVFB_SCREEN=1280x720x24 scripts/with-xvfb \
//     node bench/wine_flood.mjs --signal build/ci/src/farlook-signal \
//     --host build/ci/windows-host/src/farlook-host.exe --prefix-file build/ci/wine-prefix.path --kind moves'
// Options: --kind moves|options|clipboard, --seconds 30, --fps 10, --burst N,
// --target EXE (win_target.exe: a Windows window under the moves), --native 1
// (--host is then the native farlook-host).
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import process from 'node:process';
import { chromium } from 'playwright-core';
import { launchChromium, sleep, start } from '../tests/support/e2e_harness.mjs';

const opt = { kind: 'moves', seconds: '30', fps: '10' };
for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['signal', 'host']) {
  if (!opt[k]) { console.error(`missing --${k}`); process.exit(2); }
  opt[k] = resolve(opt[k]);
}
const native = Boolean(opt.native);
if (!native && !opt['prefix-file']) { console.error('missing --prefix-file'); process.exit(2); }
const seconds = Number(opt.seconds);
const RATES = { moves: 600, options: 140, clipboard: 250 };
if (!RATES[opt.kind]) { console.error(`unknown --kind ${opt.kind}`); process.exit(2); }
const ID = '141421356';
const PIN = '173205';

const wineEnv = native ? process.env : { ...process.env, WINEPREFIX: readFileSync(resolve(opt['prefix-file']), 'utf8').trim(),
  WINEARCH: 'win64', WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=' };
const procs = [];
let browser = null;

// Every data channel of the page, by label, and a count of frame messages.
function captureChannels() {
  window.__channels = {};
  window.__frames = 0;
  const desc = Object.getOwnPropertyDescriptor(RTCPeerConnection.prototype, 'ondatachannel');
  Object.defineProperty(RTCPeerConnection.prototype, 'ondatachannel', {
    configurable: true,
    get() { return desc.get.call(this); },
    set(fn) {
      desc.set.call(this, (ev) => {
        window.__channels[ev.channel.label] = ev.channel;
        if (ev.channel.label === 'frames') ev.channel.addEventListener('message', () => { window.__frames += 1; });
        fn(ev);
      });
    },
  });
}

async function loggedIn(url) {
  // The media permission makes Chromium show its real loopback candidates, not mDNS names.
  const context = await browser.newContext({ permissions: ['camera', 'microphone'], viewport: { width: 1000, height: 700 } });
  await context.addInitScript(captureChannels);
  const page = await context.newPage();
  await page.goto(url);
  await page.fill('#device-id', ID);
  await page.fill('#pin', PIN);
  await page.click('#connect');
  await page.waitForFunction(() => window.__channels.control?.readyState === 'open' && window.__frames > 0,
    null, { timeout: 60000 });
  return page;
}
const frames = (page) => page.evaluate(() => window.__frames);

// A's flood, in the page: `rate` messages a second of `kind` for `ms`.
function flood([kind, rate, ms]) {
  const ch = window.__channels.control;
  const start = performance.now();
  let sent = 0;
  let i = 0;
  return new Promise((done) => {
    const timer = setInterval(() => {
      const now = performance.now();
      // rate 0: as fast as the channel takes them (a burst of ms/1000 * 1000 messages).
      const due = rate === 0 ? ms : Math.min(rate * ms / 1000, Math.floor(((now - start) / 1000) * rate));
      while (sent < due && ch.readyState === 'open' && ch.bufferedAmount < (1 << 20)) {
        i += 1;
        let msg;
        if (kind === 'moves') msg = { type: 'input', event: { kind: 'move', x: 200 + (i % 400), y: 150 + (i % 300) } };
        else if (kind === 'options') {
          msg = { type: 'frame_options', options: i % 2 ? { changesOnly: true, cursor: true, maxWidth: 640 }
            : { changesOnly: false, cursor: false } };
        } else msg = { type: 'clipboard', text: `flood ${i} `.repeat(8) };
        ch.send(JSON.stringify(msg));
        sent += 1;
      }
      if (rate === 0 ? sent >= due : now - start >= ms) { clearInterval(timer); done(sent); }
    }, 10);
  });
}

try {
  const signal = start('signal', opt.signal, ['--listen', '127.0.0.1:0'], {}, 'SIGKILL');
  procs.push(signal);
  const listening = await signal.waitLine(/listening on (http:\/\/[^/ ]+)\//);
  if (!listening) throw new Error('no server');
  // JPEG frames, which are what is counted: the page would ask for video.
  const url = `${listening[1]}/?video=off`;
  const ws = `${listening[1].replace('http:', 'ws:')}/ws`;
  if (opt.target) {
    // A Windows window under the flood's pointer (tests/wine/e2e/win_target.cpp).
    const target = start('target', 'wine', [resolve(opt.target), '150', '100', '500', '400', '3060c0'], { env: wineEnv }, 'SIGKILL');
    procs.push(target);
    if (!(await target.waitLine(/^ready$/, 60000))) throw new Error('no target window');
  }
  const hostArgs = ['-server', ws, '-id', ID, '-pin', PIN, '-fps', opt.fps];
  const host = native ? start('host', opt.host, hostArgs, {}, 'SIGKILL')
    : start('host', 'wine', [opt.host, ...hostArgs], { env: wineEnv }, 'SIGKILL');
  procs.push(host);
  if (!(await host.waitLine(/Online as/, 60000))) throw new Error(`host not online: ${host.lines.slice(-3).join(' | ')}`);

  browser = await launchChromium(chromium);
  const b = await loggedIn(url);
  // B takes every tick, changed or not.
  await b.evaluate(() => window.__channels.control.send(JSON.stringify({ type: 'frame_options',
    options: { changesOnly: false, cursor: true } })));
  const a = await loggedIn(url);
  await sleep(2000);

  const rateOver = async (ms) => { const f0 = await frames(b); await sleep(ms); return ((await frames(b)) - f0) / (ms / 1000); };
  const before = await rateOver(5000);
  console.log(`${native ? 'native' : 'wine'} ${opt.kind}: B before the flood ${before.toFixed(1)} fps`);
  const t0 = Date.now();
  const burst = Number(opt.burst || 0);
  const floodDone = burst ? a.evaluate(flood, [opt.kind, 0, burst]) : a.evaluate(flood, [opt.kind, RATES[opt.kind], seconds * 1000]);
  const during = [];
  while (Date.now() - t0 < seconds * 1000) during.push(await rateOver(5000));
  const sent = await floodDone;
  console.log(`  A sent ${sent} ${opt.kind} messages in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  console.log(`  B during, per 5 s: ${during.map((r) => r.toFixed(1)).join(' ')} fps (mean ${
    (during.reduce((x, y) => x + y, 0) / during.length).toFixed(1)}, lowest ${Math.min(...during).toFixed(1)})`);
  console.log(`  B after: ${(await rateOver(5000)).toFixed(1)} fps`);
} catch (err) {
  console.error(`stopped: ${err.message}`);
  process.exitCode = 1;
}
try { await browser?.close(); } catch {}
for (const p of procs) p.stop();
if (!native) {
  spawnSync('wineserver', ['-k'], { env: wineEnv });
  spawnSync('wineserver', ['-w'], { env: wineEnv });
}
