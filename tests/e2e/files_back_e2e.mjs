// Files from the host to the controller page, and the notice's part in both
// ways, end to end: farlook-signal, farlook-host on the display and headless
// Chromium. The person at the desktop presses "Send file..." on the notice
// and types the path into its dialog (XTEST, as a person would); the page
// offers the file, receives it and saves it. Checks:
//   - 50 MiB host to page byte for byte, with the rate;
//   - a cancel from the page and one from the notice each stop the transfer
//     and the page keeps nothing; the next file still goes;
//   - the notice's Cancel stops a file coming from the page, and nothing of
//     it stays in the downloads folder;
//   - with "Ask first" on, a file from the page waits for the person: refused
//     it is not kept, accepted it is.
//   node files_back_e2e.mjs --signal BIN --host BIN --xpress BIN   (DISPLAY set)
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import process from 'node:process';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { connectedPage, launchChromium, options, reporter, sendFileFromPage, sleep, start } from '../support/e2e_harness.mjs';

const opt = options(['signal', 'host', 'xpress']);
const { ok, failures } = reporter();
const run = promisify(execFile);
const ID = '314159265';
const PIN = '358979';
const NOTICE = 'Farlook: this desktop is controlled remotely';
const DIALOG = 'Farlook: send a file to the controllers';

const home = mkdtempSync(join(tmpdir(), 'farlook-fileback-'));
const downloads = join(home, 'Downloads');
const outbox = join(home, 'outbox');
mkdirSync(outbox);
const procs = [];
let browser = null;
async function cleanup() {
  try { await browser?.close(); } catch {}
  for (const p of procs) p.stop();
  await sleep(200);
  for (const p of procs) if (!p.exited) p.child.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}
process.on('SIGINT', async () => { await cleanup(); process.exit(130); });

const sha = (buf) => createHash('sha256').update(buf).digest('hex');
const listing = () => { try { return readdirSync(downloads).sort(); } catch { return []; } };
const press = async (button) => run(opt.xpress, [NOTICE, button]).then(() => true, () => false);
// "Send file..." on the notice, then the path typed into its dialog.
async function sendFromDesk(path) {
  if (!(await press('Send file...'))) return false;
  return run(opt.xpress, ['--type', DIALOG, path]).then(() => true, () => false);
}
async function waitFor(page, fn, arg, timeout) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 20 });
    return true;
  } catch { return false; }
}
const incomingPhase = (page, phases, timeout) =>
  waitFor(page, (want) => want.includes(document.querySelector('#incoming')?.dataset.phase), phases, timeout);
const incomingText = (page) => page.textContent('#incoming-text');
// Until a tenth of the file has come.
// The cancels must land while a transfer runs, however fast this machine is:
// a page held to a fraction of its CPU takes the file in slowly.
async function slowPage(page, rate) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate });
  await cdp.detach();
}
const tenth = (page) => waitFor(page, () => {
  const bar = document.querySelector('#incoming-bar');
  return document.querySelector('#incoming').dataset.phase === 'receiving' && bar.value > bar.max / 10;
}, null, 60000);

try {
  const signal = start('signal', opt.signal, ['--listen', '127.0.0.1:0']);
  procs.push(signal);
  const listening = await signal.waitLine(/listening on (http:\/\/[^/ ]+)\//);
  if (!ok(listening, 'farlook-signal prints its address')) throw new Error('no server');
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config') };
  const host = start('host', opt.host, ['-server', `${listening[1].replace('http:', 'ws:')}/ws`, '-id', ID, '-pin', PIN],
    { cwd: home, env });
  procs.push(host);
  if (!ok(await host.waitLine(/Online as 314-159-265/, 15000), 'host is online')) throw new Error('host offline');

  browser = await launchChromium(chromium);
  const page = await connectedPage(browser, `${listening[1]}/`, ID, PIN);
  page.on('pageerror', (err) => ok(false, `page error: ${err}`));
  await page.waitForSelector('#send-file:not([hidden])', { timeout: 10000 });

  // 50 MiB from the desk to the page.
  const data = randomBytes(50 * 1024 * 1024);
  const big = join(outbox, 'desk big.bin');
  writeFileSync(big, data);
  ok(await sendFromDesk(big), 'the notice sends the path typed into its dialog');
  ok(await incomingPhase(page, ['offered'], 15000) && /“desk big\.bin” \(52 MB\)/.test(await incomingText(page)),
    'the page asks whether to receive it, with its name and size', await incomingText(page));
  const started = Date.now();
  await page.click('#incoming-accept');
  ok(await incomingPhase(page, ['done'], 120000), 'the 50 MiB file is received', await incomingText(page));
  const seconds = (Date.now() - started) / 1000;
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), page.click('#incoming-save')]);
  const saved = readFileSync(await download.path());
  ok(download.suggestedFilename() === 'desk big.bin', 'the page saves it under its name', download.suggestedFilename());
  ok(saved.length === data.length && sha(saved) === sha(data), 'byte for byte',
    `${saved.length} bytes, ${(data.length / 1e6 / seconds).toFixed(1)} MB/s`);
  console.log(`# 50 MiB host to page in ${seconds.toFixed(1)} s: ${(data.length / 1e6 / seconds).toFixed(1)} MB/s (hashing included)`);
  ok(await host.waitLine(/File to the controller \([^)]+\): sent, 52428800 bytes/, 5000), 'the host logs the file as sent');

  // Cancelled from the page half way: the host stops, the page keeps nothing.
  await slowPage(page, 40);
  ok(await sendFromDesk(big) && await incomingPhase(page, ['offered'], 15000), 'a second file is offered');
  await page.click('#incoming-accept');
  ok(await tenth(page), 'and comes in');
  await page.click('#incoming-cancel');
  ok(await incomingPhase(page, ['cancelled'], 5000), 'Cancel on the page stops it');
  ok(await host.waitLine(/File to the controller \([^)]+\): stopped by the controller/, 10000), 'the host stops sending');
  ok(await page.isHidden('#incoming-save'), 'the page offers nothing to save');

  // Cancelled from the notice: the page is told and keeps nothing.
  ok(await sendFromDesk(big) && await incomingPhase(page, ['offered'], 15000), 'a third file is offered');
  await page.click('#incoming-accept');
  ok(await tenth(page), 'and comes in');
  ok(await press('Cancel transfer'), 'the notice shows the transfer with Cancel transfer');
  ok(await incomingPhase(page, ['cancelled'], 10000) && /the host cancelled it/.test(await incomingText(page)),
    'the page says the host cancelled it', await incomingText(page));
  ok(await page.isHidden('#incoming-save'), 'the page offers nothing to save');

  await slowPage(page, 1);
  // The next small file still goes.
  writeFileSync(join(outbox, 'small.txt'), 'after the cancels\n');
  ok(await sendFromDesk(join(outbox, 'small.txt')) && await incomingPhase(page, ['offered'], 15000), 'a small file is offered');
  await page.click('#incoming-accept');
  ok(await incomingPhase(page, ['done'], 15000), 'and received after the cancels', await incomingText(page));

  // The notice's Cancel also stops a file that comes from the page.
  const source = join(home, 'upload');
  mkdirSync(source);
  writeFileSync(join(source, 'up.bin'), data);
  await slowPage(page, 40);
  await page.setInputFiles('#file-pick', join(source, 'up.bin'));
  ok(await waitFor(page, () => {
    const bar = document.querySelector('#transfer-bar');
    return document.querySelector('#transfer').dataset.phase === 'sending' && bar.value > bar.max / 10;
  }, null, 60000), 'a file from the page goes');
  ok(await press('Cancel transfer'), 'the notice shows it with Cancel transfer');
  ok(await waitFor(page, () => document.querySelector('#transfer').dataset.phase === 'failed', null, 10000)
    && /cancelled at the host/.test(await page.textContent('#transfer-text')),
    'the page says the host cancelled it', await page.textContent('#transfer-text'));
  await slowPage(page, 1);
  await sleep(500);
  ok(listing().length === 0, 'nothing of it stays in the downloads folder', listing().join(', '));
  writeFileSync(join(source, 'after.txt'), 'after\n');
  ok(await sendFileFromPage(page, join(source, 'after.txt'), 30000) === 'done', 'the next file from the page goes');

  // With "Ask first" on, an incoming file waits for the person.
  ok(await press('Ask first'), 'Ask first is turned on');
  writeFileSync(join(source, 'asked.txt'), 'asked first\n');
  await page.setInputFiles('#file-pick', join(source, 'asked.txt'));
  ok(await press('Refuse file'), 'the notice asks about the file; it is refused');
  ok(await waitFor(page, () => document.querySelector('#transfer').dataset.phase === 'failed', null, 10000)
    && /refused/.test(await page.textContent('#transfer-text')), 'the page says so', await page.textContent('#transfer-text'));
  ok(!listing().includes('asked.txt'), 'a refused file is not kept');
  await page.setInputFiles('#file-pick', join(source, 'asked.txt'));
  ok(await press('Accept file'), 'asked again, it is accepted');
  ok(await waitFor(page, () => document.querySelector('#transfer').dataset.phase === 'done', null, 10000),
    'the page sends it', await page.textContent('#transfer-text'));
  ok(readFileSync(join(downloads, 'asked.txt'), 'utf8') === 'asked first\n', 'and it is kept');
} catch (err) {
  ok(false, `unexpected: ${err.stack || err}`);
} finally {
  await cleanup();
}
process.exit(failures() ? 1 : 0);
