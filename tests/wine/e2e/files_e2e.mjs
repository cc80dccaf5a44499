// Files to and from the Windows host: farlook-host.exe under Wine (in the
// prefix of the run), farlook-signal natively and headless Chromium on the
// controller page. A file sent from the page lands in the Downloads folder
// that Windows names for the prefix's user, byte for byte, and nowhere else.
// A file sent from the desk (the notice's "Send file..." and the system's
// Open dialog, driven by send_file.exe with window messages: its button
// clicked, the file name typed into the dialog's name box, Open pressed)
// reaches the page byte for byte.
//   node files_e2e.mjs --signal BIN --host EXE --prefix-file FILE --send-file EXE   (DISPLAY set)
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import process from 'node:process';
import { chromium } from 'playwright-core';
import { connectedPage, launchChromium, options, reporter, sendFileFromPage, sleep, start } from '../../support/e2e_harness.mjs';

const opt = options(['signal', 'host', 'prefix-file', 'send-file']);
const ID = '161803398';
const PIN = '874989';
const prefix = readFileSync(opt['prefix-file'], 'utf8').trim();
const wineEnv = { ...process.env, WINEPREFIX: prefix, WINEARCH: 'win64', WINEDEBUG: '-all',
  WINEDLLOVERRIDES: 'mscoree,mshtml=' };
const { ok, failures } = reporter();

const procs = [];
let browser = null;
const scratch = mkdtempSync(join(tmpdir(), 'farlook-wine-files-'));
async function cleanup() {
  try { await browser?.close(); } catch {}
  for (const p of procs) p.stop();
  spawnSync('wineserver', ['-k'], { env: wineEnv });
  spawnSync('wineserver', ['-w'], { env: wineEnv });
  rmSync(scratch, { recursive: true, force: true });
}

// Wine links a prefix user's Downloads to the Unix user's own when that
// exists; the test's files must stay inside the prefix, so a link is
// replaced by a folder of its own.
function downloadsFolders() {
  const users = join(prefix, 'drive_c', 'users');
  const out = [];
  for (const u of readdirSync(users)) {
    const d = join(users, u, 'Downloads');
    let st = null;
    try { st = lstatSync(d); } catch {}
    if (st?.isSymbolicLink()) rmSync(d);
    if (existsSync(join(users, u, 'AppData'))) { mkdirSync(d, { recursive: true }); out.push(d); }
  }
  return out;
}
const sha = (buf) => createHash('sha256').update(buf).digest('hex');

try {
  const folders = downloadsFolders();
  for (const d of folders) rmSync(join(d, 'from-page.bin'), { force: true });
  const signal = start('signal', opt.signal, ['--listen', '127.0.0.1:0'], {}, 'SIGKILL');
  procs.push(signal);
  const listening = await signal.waitLine(/listening on (http:\/\/[^/ ]+)\//);
  if (!ok(listening, 'farlook-signal prints its address')) throw new Error('no server');
  const host = start('host', 'wine', [opt.host, '-server', `${listening[1].replace('http:', 'ws:')}/ws`, '-id', ID, '-pin', PIN],
    { env: wineEnv }, 'SIGKILL');
  procs.push(host);
  if (!ok(await host.waitLine(/Online as 161-803-398/, 60000), 'host is online')) throw new Error('host offline');

  browser = await launchChromium(chromium);
  const page = await connectedPage(browser, `${listening[1]}/`, ID, PIN, 60000);
  const data = randomBytes(8 * 1024 * 1024);
  const path = join(scratch, 'from-page.bin');
  writeFileSync(path, data);
  const started = Date.now();
  const phase = await sendFileFromPage(page, path, 120000);
  const seconds = (Date.now() - started) / 1000;
  ok(phase === 'done', 'an 8 MiB file is sent to the Windows host', `${phase}: ${await page.textContent('#transfer-text')}`);
  await sleep(200);
  const landed = folders.map((d) => join(d, 'from-page.bin')).filter((f) => existsSync(f));
  const got = landed.length === 1 ? readFileSync(landed[0]) : Buffer.alloc(0);
  ok(landed.length === 1 && sha(got) === sha(data), 'it is in the user\'s Downloads folder byte for byte',
    `${landed.join(', ') || 'not found'}, ${(data.length / 1e6 / seconds).toFixed(1)} MB/s`);
  const leftovers = folders.flatMap((d) => readdirSync(d).filter((n) => n.startsWith('.farlook-')));
  ok(leftovers.length === 0, 'no partial file is left', leftovers.join(', '));

  // From the desk to the page, through the Open dialog.
  const back = randomBytes(8 * 1024 * 1024);
  const deskFile = join(scratch, 'from-desk.bin');
  writeFileSync(deskFile, back);
  const chooser = spawnSync('wine', [opt['send-file'], `Z:${deskFile.replaceAll('/', '\\')}`],
    { env: wineEnv, encoding: 'utf8', timeout: 90000 });
  ok(chooser.status === 0 && /chosen/.test(chooser.stdout), 'the notice\'s Send file... opens the Open dialog, which takes the file',
    `exit ${chooser.status}: ${chooser.stdout.trim()}`);
  try {
    await page.waitForFunction(() => document.querySelector('#incoming')?.dataset.phase === 'offered', null, { timeout: 30000 });
  } catch {}
  ok(/“from-desk\.bin”/.test(await page.textContent('#incoming-text')), 'the page is offered the file',
    await page.textContent('#incoming-text'));
  const backStarted = Date.now();
  await page.click('#incoming-accept');
  try {
    await page.waitForFunction(() => ['done', 'failed', 'cancelled'].includes(document.querySelector('#incoming')?.dataset.phase),
      null, { timeout: 120000, polling: 50 });
  } catch {}
  const backSeconds = (Date.now() - backStarted) / 1000;
  ok(await page.evaluate(() => document.querySelector('#incoming').dataset.phase) === 'done', 'the page receives it',
    await page.textContent('#incoming-text'));
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), page.click('#incoming-save')]);
  const saved = readFileSync(await download.path());
  ok(sha(saved) === sha(back) && saved.length === back.length, 'byte for byte',
    `${saved.length} bytes, ${(back.length / 1e6 / backSeconds).toFixed(1)} MB/s`);
  console.log(`# 8 MiB page to Windows host: ${(data.length / 1e6 / seconds).toFixed(1)} MB/s; Windows host to page: ${(back.length / 1e6 / backSeconds).toFixed(1)} MB/s`);
} catch (err) {
  ok(false, `unexpected: ${err.stack || err}`);
} finally {
  await cleanup();
}
process.exit(failures() ? 1 : 0);
