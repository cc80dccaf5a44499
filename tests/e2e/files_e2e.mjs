// Files from the controller page to the host, end to end: farlook-signal,
// farlook-host on the display and headless Chromium. A 50 MiB file arrives
// in the host user's downloads folder byte for byte; a second one with the
// same name is saved beside it, never over it; a cancelled transfer leaves
// nothing behind.
//   node files_e2e.mjs --signal BIN --host BIN   (DISPLAY set)
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import process from 'node:process';
import { chromium } from 'playwright-core';
import { connectedPage, launchChromium, options, reporter, sendFileFromPage, sleep, start } from '../support/e2e_harness.mjs';

const opt = options(['signal', 'host']);
const { ok, failures } = reporter();
const ID = '271828182';
const PIN = '845904';

const home = mkdtempSync(join(tmpdir(), 'farlook-files-'));
const downloads = join(home, 'Downloads');
const procs = [];
let browser = null;
async function cleanup() {
  try { await browser?.close(); } catch {}
  for (const p of procs) p.stop();
  await sleep(200);
  for (const p of procs) if (!p.exited) p.child.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}

const sha = (buf) => createHash('sha256').update(buf).digest('hex');
const listing = () => { try { return readdirSync(downloads).sort(); } catch { return []; } };
async function waitPhase(page, phases, timeout) {
  try {
    await page.waitForFunction((want) => want.includes(document.querySelector('#transfer')?.dataset.phase),
      phases, { timeout, polling: 50 });
    return page.evaluate(() => document.querySelector('#transfer').dataset.phase);
  } catch { return null; }
}

try {
  const signal = start('signal', opt.signal, ['--listen', '127.0.0.1:0']);
  procs.push(signal);
  const listening = await signal.waitLine(/listening on (http:\/\/[^/ ]+)\//);
  if (!ok(listening, 'farlook-signal prints its address')) throw new Error('no server');
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config') };
  const host = start('host', opt.host, ['-server', `${listening[1].replace('http:', 'ws:')}/ws`, '-id', ID, '-pin', PIN],
    { cwd: home, env });
  procs.push(host);
  if (!ok(await host.waitLine(/Online as 271-828-182/, 15000), 'host is online')) throw new Error('host offline');

  browser = await launchChromium(chromium);
  const page = await connectedPage(browser, `${listening[1]}/`, ID, PIN);
  page.on('pageerror', (err) => ok(false, `page error: ${err}`));
  await page.waitForSelector('#send-file:not([hidden])', { timeout: 10000 });
  ok(true, 'the page offers Send file once connected');

  const data = randomBytes(50 * 1024 * 1024);
  const source = join(home, 'upload');
  mkdirSync(source);
  const path = join(source, 'big.bin');
  writeFileSync(path, data);

  const started = Date.now();
  const phase = await sendFileFromPage(page, path, 120000);
  const seconds = (Date.now() - started) / 1000;
  ok(phase === 'done', 'the 50 MiB file is sent', `${phase}, ${await page.textContent('#transfer-text')}`);
  const got = (() => { try { return readFileSync(join(downloads, 'big.bin')); } catch { return Buffer.alloc(0); } })();
  ok(got.length === data.length && sha(got) === sha(data), 'it is in the downloads folder byte for byte',
    `${got.length} bytes, ${(data.length / 1e6 / seconds).toFixed(1)} MB/s`);
  console.log(`# 50 MiB in ${seconds.toFixed(1)} s: ${(data.length / 1e6 / seconds).toFixed(1)} MB/s (hashing included)`);
  ok(await host.waitLine(/File received \([^)]+\): 52428800 bytes/, 5000), 'the host logs the file');

  // The same name again: saved beside it.
  writeFileSync(path, data.subarray(0, 100000));
  ok(await sendFileFromPage(page, path, 30000) === 'done', 'a second file of the same name is sent');
  ok(/“big \(2\)\.bin”/.test(await page.textContent('#transfer-text')), 'the page says the name it was saved as',
    await page.textContent('#transfer-text'));
  ok(readFileSync(join(downloads, 'big (2).bin')).equals(data.subarray(0, 100000))
    && sha(readFileSync(join(downloads, 'big.bin'))) === sha(data), 'the second is saved beside the first, which is left as it was');

  // Cancelled half way: nothing of it stays, not even the partial file.
  writeFileSync(join(source, 'cancelled.bin'), data);
  await page.setInputFiles('#file-pick', join(source, 'cancelled.bin'));
  await page.waitForFunction(() => {
    const bar = document.querySelector('#transfer-bar');
    return document.querySelector('#transfer').dataset.phase === 'sending' && bar.value > bar.max / 10;
  }, null, { timeout: 60000, polling: 20 });
  await page.click('#transfer-cancel');
  ok(await waitPhase(page, ['cancelled'], 5000) === 'cancelled', 'Cancel stops the transfer');
  ok(await host.waitLine(/File transfer cancelled by the controller/, 10000), 'the host is told');
  await sleep(500);
  ok(JSON.stringify(listing()) === JSON.stringify(['big (2).bin', 'big.bin']), 'a cancelled transfer leaves no file',
    listing().join(', '));

  // The session is still good for the next file.
  writeFileSync(join(source, 'after.txt'), 'after the cancel\n');
  ok(await sendFileFromPage(page, join(source, 'after.txt'), 30000) === 'done', 'the next file after a cancel is sent');

  // A host started with a smaller bound refuses a larger file, in words; the
  // page comes back to it by itself.
  host.stop();
  await host.done;
  const small = start('host', opt.host, ['-server', `${listening[1].replace('http:', 'ws:')}/ws`, '-id', ID, '-pin', PIN,
    '-max-file-size', '1000'], { cwd: home, env });
  procs.push(small);
  ok(await small.waitLine(/Online as 271-828-182/, 15000), 'the host is back with -max-file-size 1000');
  await page.waitForFunction(() => document.body.dataset.state === 'connected', null, { timeout: 30000 });
  writeFileSync(join(source, 'large.bin'), data.subarray(0, 2000));
  ok(await sendFileFromPage(page, join(source, 'large.bin'), 30000) === 'failed'
    && /larger than the host takes \(1000 bytes\)/.test(await page.textContent('#transfer-text')),
    'a file over the bound is refused in words', await page.textContent('#transfer-text'));
  ok(!listing().includes('large.bin'), 'and not saved');
} catch (err) {
  ok(false, `unexpected: ${err.stack || err}`);
} finally {
  await cleanup();
}
process.exit(failures() ? 1 : 0);
