// What the end-to-end drivers share: their options, the "ok - ..." /
// "not ok - ..." report lines, and child processes whose output lines can be
// waited for.
import { spawn } from 'node:child_process';
import { resolve } from 'node:path';
import process from 'node:process';
import readline from 'node:readline';

// --name PATH pairs of the command line, as absolute paths; exits with
// status 2 when one of `required` is missing or DISPLAY is not set.
export function options(required) {
  const opt = {};
  for (let i = 2; i < process.argv.length; i += 2) opt[process.argv[i].replace(/^--/, '')] = resolve(process.argv[i + 1]);
  for (const k of required) {
    if (!opt[k]) { console.error(`missing --${k}`); process.exit(2); }
  }
  if (!process.env.DISPLAY) { console.error('DISPLAY is not set (run under scripts/with-xvfb)'); process.exit(2); }
  return opt;
}

// One report line per check; `failures()` counts the failed ones.
export function reporter() {
  let failed = 0;
  const ok = (cond, what, extra = '') => {
    if (!cond) failed += 1;
    console.log(`${cond ? 'ok' : 'not ok'} - ${what}${extra ? ` (${extra})` : ''}`);
    return cond;
  };
  return { ok, failures: () => failed };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A child process whose stdout and stderr lines can be waited for; stop()
// sends `stopSignal`.
export function start(name, cmd, args, options = {}, stopSignal = 'SIGTERM') {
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
  let status = null;
  const done = new Promise((r) => child.on('exit', (code, signal) => {
    exited = true; status = code ?? signal; for (const w of waiters.splice(0)) w(); r();
  }));
  child.on('error', (err) => { lines.push(`spawn failed: ${err.message}`); exited = true; });
  return {
    child, lines, done,
    get exited() { return exited; },
    get status() { return status; },
    // The first line from index `from` on that matches, or null after timeout.
    async waitLine(re, timeout = 10000, from = 0) {
      const deadline = Date.now() + timeout;
      for (;;) {
        for (let i = from; i < lines.length; i++) { const m = lines[i].match(re); if (m) return m; }
        if (exited || Date.now() > deadline) return null;
        await new Promise((r) => { waiters.push(r); setTimeout(r, Math.max(0, deadline - Date.now())); });
      }
    },
    stop() { if (!exited) child.kill(stopSignal); },
  };
}

// Debian's Chromium, headless, with what WebRTC on loopback needs.
export async function launchChromium(chromium) {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--allow-loopback-in-peer-connection'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: process.env.FARLOOK_CHROMIUM || '/usr/bin/chromium', args, headless: true });
}

// A page on url, logged in with id and pin; resolves once it is connected.
export async function connectedPage(browser, url, id, pin, timeout = 30000) {
  const context = await browser.newContext({ permissions: ['camera', 'microphone'], viewport: { width: 1000, height: 700 } });
  const page = await context.newPage();
  await page.goto(url);
  await page.fill('#device-id', id);
  await page.fill('#pin', pin);
  await page.click('#connect');
  await page.waitForFunction(() => document.body.dataset.state === 'connected', null, { timeout });
  return page;
}

// Sends the file at path with the page's Send file picker; the phase it ended
// in (done, failed, cancelled), or null after the timeout.
export async function sendFileFromPage(page, path, timeout) {
  await page.waitForSelector('#send-file:not([hidden])', { timeout: 10000 });
  await page.setInputFiles('#file-pick', path);
  try {
    await page.waitForFunction(() => ['done', 'failed', 'cancelled'].includes(document.querySelector('#transfer')?.dataset.phase),
      null, { timeout, polling: 50 });
    return page.evaluate(() => document.querySelector('#transfer').dataset.phase);
  } catch { return null; }
}
