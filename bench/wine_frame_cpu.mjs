// CPU per delivered frame: the native farlook-host and farlook-host.exe under
// Wine, one after the other in the same run, each streaming the desktop
// fixture (its top-left 1280x720, shown on the X screen with xwud) at 15 fps
// to headless Chromium on the controller page, every frame (the page's
// changes-only request is held back). For the Windows host it also
// shows what Wine's own server (wineserver) spent; Xvfb, which both hosts
// read the screen from, is shown for each.
// Not a test: run it by hand, in a loopback-only namespace, on a 1280x720 Xvfb:
//   unshare -rn bash -c 'ip link set lo up; FARLOOK_XVFB_SCREEN=1280x720x24 scripts/with-xvfb \
//     node bench/wine_frame_cpu.mjs --signal build/ci/src/farlook-signal --host build/ci/src/farlook-host \
//     --host-exe build/ci/windows-host/src/farlook-host.exe'
// Options: --seconds 20 (measured time per host), --fps 15, --fixture (the RGBA
// file the build writes, build/ci/fixtures/desktop-1920x1080.rgba).
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import process from 'node:process';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const opt = { seconds: '20', fps: '15' };
for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['signal', 'host', 'host-exe']) {
  if (!opt[k]) { console.error(`missing --${k}`); process.exit(2); }
  opt[k] = resolve(opt[k]);
}
const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
opt.fixture = resolve(opt.fixture ?? join(root, 'build', 'ci', 'fixtures', 'desktop-1920x1080.rgba'));
const W = 1280, H = 720, FIXTURE_W = 1920;
const ID = '161803398';
const PIN = '577215';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const tick = 100;  // USER_HZ, the unit of /proc/PID/stat's times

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

// User plus system CPU seconds of a process (all its threads).
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / tick;
}
// Processes whose name is one of comms, optionally whose environment holds env.
function pidsOf(comms, env = null) {
  const out = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (![comms].flat().includes(readFileSync(`/proc/${d}/comm`, 'utf8').trim())) continue;
      if (env && !readFileSync(`/proc/${d}/environ`, 'latin1').split('\0').includes(env)) continue;
      out.push(Number(d));
    } catch {}
  }
  return out;
}
const xvfbPid = () => pidsOf('Xvfb').find((p) => {
  try { return readFileSync(`/proc/${p}/cmdline`, 'latin1').split('\0').includes(process.env.DISPLAY); } catch { return false; }
}) ?? pidsOf('Xvfb')[0];

// The fixture's top-left W x H as an XWD file (24-bit TrueColor), for xwud.
function fixtureXwd(path) {
  const rgba = readFileSync(opt.fixture);
  const name = Buffer.from('fixture\0');
  const fields = [100 + name.length, 7, 2, 24, W, H, 0, 1, 32, 1, 32, 32, W * 4, 4, 0xff0000, 0xff00, 0xff, 8, 256, 0,
    W, H, 0, 0, 0];
  const header = Buffer.alloc(100);
  fields.forEach((v, i) => header.writeUInt32BE(v >>> 0, i * 4));
  const px = Buffer.alloc(W * H * 4);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const s = (y * FIXTURE_W + x) * 4, d = (y * W + x) * 4;
      px[d + 1] = rgba[s]; px[d + 2] = rgba[s + 1]; px[d + 3] = rgba[s + 2];
    }
  }
  writeFileSync(path, Buffer.concat([header, name, px]));
}

const work = mkdtempSync(join(tmpdir(), 'farlook-winebench-'));
const procs = [];
let browser;
let prefix = '';
const wineEnv = () => ({ ...process.env, WINEPREFIX: prefix, WINEARCH: 'win64', WINEDEBUG: '-all',
  WINEDLLOVERRIDES: 'mscoree,mshtml=' });
try {
  fixtureXwd(join(work, 'fixture.xwd'));
  procs.push(start('xwud', ['-in', join(work, 'fixture.xwd'), '-geometry', '+0+0', '-noclick']));
  const made = spawnSync(join(root, 'tests', 'wine', 'prefix.sh'), [join(work, 'prefix.path')], { stdio: 'inherit' });
  if (made.status !== 0) throw new Error('no Wine prefix');
  prefix = readFileSync(join(work, 'prefix.path'), 'utf8').trim();

  const signal = start(opt.signal, ['--listen', '127.0.0.1:0']);
  procs.push(signal);
  const base = (await signal.waitLine(/listening on (http:\/\/[^/ ]+)\//))[1];
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--allow-loopback-in-peer-connection'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args, headless: true });

  const hostArgs = ['-server', `${base.replace('http:', 'ws:')}/ws`, '-id', ID, '-pin', PIN, '-fps', opt.fps];
  const kinds = [
    ['native', opt.host, hostArgs, { ...process.env, HOME: work, XDG_CONFIG_HOME: join(work, 'config') }],
    ['wine', 'wine', [opt['host-exe'], ...hostArgs], wineEnv()],
  ];
  console.log(`${W}x${H} desktop fixture at ${opt.fps} fps, ${opt.seconds} s per host`);
  for (const [kind, cmd, argv, env] of kinds) {
    const host = start(cmd, argv, { env });
    procs.push(host);
    await host.waitLine(/Online as/, 60000);
    const context = await browser.newContext({ permissions: ['camera', 'microphone'] });
    const page = await context.newPage();
    // Every frame, not changes only: the page's frame_options request is
    // dropped, so each tick is captured, encoded and sent.
    await page.addInitScript(() => {
      const send = RTCDataChannel.prototype.send;
      RTCDataChannel.prototype.send = function (data) {
        if (typeof data === 'string' && data.includes('"frame_options"')) return undefined;
        return send.call(this, data);
      };
    });
    await page.goto(`${base}/`);
    await page.fill('#device-id', ID);
    await page.fill('#pin', PIN);
    await page.click('#connect');
    await page.waitForFunction(() => Number(document.body.dataset.frames || 0) >= 5, null, { timeout: 30000 });
    await sleep(1000);
    const frames = () => page.evaluate(() => Number(document.body.dataset.frames || 0));
    // Debian names the server's binary wineserver64.
    const server = kind === 'wine' ? pidsOf(['wineserver', 'wineserver64'], `WINEPREFIX=${prefix}`)[0] : undefined;
    if (kind === 'wine' && !server) throw new Error('wineserver of the prefix not found');
    const x = xvfbPid();
    const f0 = await frames();
    const c0 = cpuSeconds(host.child.pid), s0 = server ? cpuSeconds(server) : 0, x0 = x ? cpuSeconds(x) : 0;
    await sleep(Number(opt.seconds) * 1000);
    const c1 = cpuSeconds(host.child.pid), s1 = server ? cpuSeconds(server) : 0, x1 = x ? cpuSeconds(x) : 0;
    const n = (await frames()) - f0;
    const per = (s) => (n > 0 ? ((s * 1000) / n).toFixed(2) : 'n/a');
    let line = `${kind.padEnd(7)} ${n} frames (${(n / Number(opt.seconds)).toFixed(1)}/s): host ${per(c1 - c0)} ms CPU/frame`;
    if (kind === 'wine') {
      line += `, wineserver ${per(s1 - s0)} ms/frame (${((100 * (s1 - s0)) / (c1 - c0 + s1 - s0)).toFixed(0)}% of host+wineserver)`;
    }
    line += `, Xvfb ${per(x1 - x0)} ms/frame`;
    console.log(line);
    await context.close();
    host.child.kill('SIGINT');
    await Promise.race([host.done, sleep(10000)]);
  }
} catch (err) {
  console.error(`stopped: ${err.message}`);
  process.exitCode = 1;
}
try { await browser?.close(); } catch {}
for (const p of procs) p.child.kill('SIGKILL');
if (prefix) {
  spawnSync('wineserver', ['-k'], { env: wineEnv() });
  spawnSync('wineserver', ['-w'], { env: wineEnv() });
  rmSync(prefix, { recursive: true, force: true });
}
rmSync(work, { recursive: true, force: true });
