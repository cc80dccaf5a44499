// End to end with the person at the desktop: farlook-host started with
// -confirm on one display with a test window, farlook-signal and headless
// Chromium on the controller page; the host's prompt and notice are pressed
// as a person would (x_press: an XTEST click on the named button). Checks:
// Deny, Allow and View only on the prompt, no frames and no input while
// waiting, a controller that asks to watch only, what each is told of the
// others, no answer within 30 s, and "End all sessions" that sticks until
// "Allow controllers again". Each check is reported on its own line.
//   node desktop_person_e2e.mjs --signal BIN --host BIN --xtarget BIN --xpress BIN   (DISPLAY set)
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import process from 'node:process';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { options, reporter, sleep, start } from '../support/e2e_harness.mjs';

const opt = options(['signal', 'host', 'xtarget', 'xpress']);
const ID = '271828182';
const PIN = '314159';
const NOTICE = 'Farlook: this desktop is controlled remotely';
const PROMPT = 'Farlook: a controller asks to connect';
const { ok, failures } = reporter();
const run = promisify(execFile);

const procs = [];
let browser = null;
const home = mkdtempSync(join(tmpdir(), 'farlook-person-'));
async function cleanup() {
  try { await browser?.close(); } catch {}
  for (const p of procs) p.stop();
  await sleep(200);
  for (const p of procs) if (!p.exited) p.child.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}
process.on('SIGINT', async () => { await cleanup(); process.exit(130); });

// Presses a button of the host's window; true once pressed.
const press = async (title, button) => run(opt.xpress, [title, button]).then(() => true, () => false);
const shown = async (title) => (await run(opt.xpress, [title])).stdout.trim() === 'shown';
async function waitShown(title, want, timeout = 5000) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) { if ((await shown(title)) === want) return true; await sleep(100); }
  return false;
}

try {
  const target = start('xtarget', opt.xtarget, ['100', '100', '300', '200', '3050c0']);
  procs.push(target);
  if (!ok(await target.waitLine(/^ready$/), 'test window is up')) throw new Error('no test window');
  const signal = start('signal', opt.signal, ['--listen', '127.0.0.1:0']);
  procs.push(signal);
  const listening = await signal.waitLine(/listening on (http:\/\/[^/ ]+)\//);
  if (!ok(listening, 'farlook-signal prints its address')) throw new Error('no server');
  const pageURL = `${listening[1]}/`;
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config') };
  const host = start('host', opt.host, ['-server', `${listening[1].replace('http:', 'ws:')}/ws`, '-id', ID, '-pin', PIN,
    '-fps', '10', '-confirm'], { cwd: home, env });
  procs.push(host);
  ok(await host.waitLine(/Online as 271-828-182/, 15000), 'the host with -confirm is online');

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: process.env.FARLOOK_CHROMIUM || '/usr/bin/chromium', args, headless: true });
  const open = async () => {
    const context = await browser.newContext({ permissions: ['camera', 'microphone'], viewport: { width: 900, height: 600 } });
    const page = await context.newPage();
    page.on('pageerror', (err) => ok(false, `page error: ${err}`));
    await page.goto(pageURL);
    return page;
  };
  const login = async (page, { viewOnly = false } = {}) => {
    await page.fill('#device-id', ID);
    await page.fill('#pin', PIN);
    await page.setChecked('#view-only', viewOnly);
    await page.click('#connect');
  };
  const words = async (p) => `${await p.textContent('#status')} | ${await p.textContent('#hint')}`;
  const frames = async (p) => Number(await p.evaluate(() => document.body.dataset.frames || '0'));
  const until = async (p, fn, arg, timeout = 10000) => p.waitForFunction(fn, arg, { timeout, polling: 50 }).then(() => true, () => false);
  const access = (p, want, timeout) => until(p, (w) => document.body.dataset.access === w, want, timeout);
  const stateIs = (p, want, timeout) => until(p, (w) => document.body.dataset.state === w, want, timeout);
  const typedSince = (from) => target.lines.slice(from).map((l) => l.match(/^key ([0-9a-f]+)$/)).filter(Boolean)
    .map((m) => parseInt(m[1], 16)).filter((k) => k >= 0x20 && k < 0x7f).map((k) => String.fromCharCode(k)).join('');
  const typeAndSee = async (p, text) => {
    const from = target.lines.length;
    await p.focus('#keys');
    await p.keyboard.type(text);
    await sleep(1200);
    return typedSince(from);
  };

  // Deny.
  const denied = await open();
  let from = host.lines.length;
  await login(denied);
  ok(await access(denied, 'waiting', 15000), 'a new controller waits for the person, in words', await words(denied));
  ok(await waitShown(PROMPT, true), 'the host shows the prompt');
  ok(await press(PROMPT, 'Deny'), 'Deny is pressed');
  ok(await stateIs(denied, 'denied', 5000) && /denied/.test(await words(denied)), 'Deny ends the session, told in words', await words(denied));
  ok(await host.waitLine(/Session ended \(.*\): denied/, 3000, from), 'the host logs the denial');
  ok(await waitShown(PROMPT, false), 'the prompt goes with the answer');
  await sleep(2500);
  ok(await state(denied) === 'denied', 'a denied page does not try again');

  // Allow: nothing while waiting, everything after.
  const allowed = await open();
  from = host.lines.length;
  await login(allowed);
  ok(await access(allowed, 'waiting', 15000), 'the next controller waits too');
  await sleep(1500);
  const early = await typeAndSee(allowed, 'q');
  ok(await frames(allowed) === 0 && early === '', 'while waiting: no frames, no input', `${await frames(allowed)} frames, typed "${early}"`);
  ok(await host.waitLine(/Input dropped \(.*\): not allowed in/, 3000, from), 'the dropped input is logged once');
  ok(await press(PROMPT, 'Allow'), 'Allow is pressed');
  ok(await access(allowed, 'control', 5000) && await until(allowed, () => Number(document.body.dataset.frames || 0) > 0, null, 10000),
     'once allowed, frames come', `${await frames(allowed)} frames`);
  ok((await typeAndSee(allowed, 'ab')) === 'ab', 'and input reaches the desktop');

  // View only from the prompt.
  const watcher = await open();
  from = host.lines.length;
  await login(watcher);
  ok(await access(watcher, 'waiting', 15000), 'a third controller waits');
  ok(await press(PROMPT, 'View only'), 'View only is pressed');
  ok(await access(watcher, 'view-only', 5000) && await until(watcher, () => Number(document.body.dataset.frames || 0) > 0, null, 10000),
     'a view-only controller gets frames', await words(watcher));
  ok((await typeAndSee(watcher, 'zz')) === '', 'its input is dropped');
  const drops = (await host.waitLine(/Input dropped \(.*\): view only/, 3000, from)) &&
    host.lines.slice(from).filter((l) => /Input dropped/.test(l)).length === 1;
  ok(drops, 'with one log line');
  ok(/Watching .* \(view only\)/.test(await words(watcher)), 'the page says it only watches', await words(watcher));

  // Each is told of the others.
  const aware = await until(allowed, () => /1 other controller is connected, watching only/.test(document.querySelector('#hint').textContent), null, 5000);
  ok(aware, 'the controller with control is told of the watcher', await words(allowed));
  ok(await until(watcher, () => /1 other controller is connected, with control/.test(document.querySelector('#hint').textContent), null, 5000),
     'the watcher is told of the one in control', await words(watcher));

  // The notice's switch: not asking, a page that asks to watch only.
  ok(await press(NOTICE, 'Ask first'), 'the notice\'s Ask first switch is turned off');
  await sleep(800);
  const asked = await open();
  from = host.lines.length;
  await login(asked, { viewOnly: true });
  ok(await access(asked, 'view-only', 15000) && !(await shown(PROMPT)), 'without asking, a page that asks to watch only comes in watching', await words(asked));
  await until(asked, () => Number(document.body.dataset.frames || 0) > 0, null, 10000);
  ok((await typeAndSee(asked, 'yy')) === '' && await frames(asked) > 0, 'it gets frames and its input is dropped');

  // No answer within 30 s.
  ok(await press(NOTICE, 'Ask first'), 'Ask first is turned on again');
  await sleep(800);
  const ignored = await open();
  from = host.lines.length;
  const t0 = Date.now();
  await login(ignored);
  ok(await access(ignored, 'waiting', 15000), 'a controller nobody answers waits');
  const timedOut = await stateIs(ignored, 'no-answer', 45000);
  const waited = Date.now() - t0;
  ok(timedOut && waited >= 29000 && /Nobody at the host allowed/.test(await words(ignored)),
     'after 30 s without an answer the session ends, told in words', `${waited} ms: ${await words(ignored)}`);
  ok(await host.waitLine(/Session ended \(.*\): no_answer/, 3000, from), 'the host logs it');

  // End all sessions sticks.
  from = host.lines.length;
  ok(await press(NOTICE, 'End all sessions'), 'End all sessions is pressed');
  const ended = await Promise.all([allowed, watcher, asked].map((p) => stateIs(p, 'ended-by-host', 5000)));
  ok(ended.every(Boolean), 'every controller is told that the person ended it', await words(allowed));
  await sleep(2500);
  const after = await Promise.all([allowed, watcher, asked].map(state));
  ok(after.every((st) => st === 'ended-by-host'), 'and none tries again', after.join(', '));
  await login(allowed);
  ok(await stateIs(allowed, 'refused', 15000) && /not taking controllers/.test(await words(allowed)),
     'a new login is refused, in words', await words(allowed));
  ok(!(await shown(PROMPT)), 'the refused controller is not asked about');
  ok(await press(NOTICE, 'Allow controllers again'), 'the notice offers to allow controllers again');
  await sleep(800);
  await login(allowed);
  ok(await access(allowed, 'waiting', 15000) && await press(PROMPT, 'Allow') && await access(allowed, 'control', 5000),
     'after that a controller comes in again (asked first)', await words(allowed));
} catch (err) {
  ok(false, `test stopped: ${err.message}`);
}
async function state(p) { return p.evaluate(() => document.body.dataset.state); }
await cleanup();
console.log(failures() === 0 ? 'all desktop person checks passed' : `${failures()} desktop person check(s) failed`);
process.exit(failures() === 0 ? 0 : 1);
