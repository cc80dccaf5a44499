// A controller made of headless Chromium, driven over JSON lines; the same
// line protocol as aiortc_controller.py. stdin: the host's "offer" and "ice"
// as the signaling server would relay them, each with "gen" (the number of
// earlier offers for that session id), and the test's "cmd" lines. stdout:
// "answer", "ice" and "event" lines. The page does the WebRTC work; this
// script only carries lines between it and the test.
import readline from 'node:readline';
import process from 'node:process';
import { chromium } from 'playwright-core';

const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args, headless: true });
// Camera and microphone permission lets Chromium gather plain (not mDNS)
// host candidates, which is all there is inside a loopback-only namespace.
const context = await browser.newContext({ permissions: ['camera', 'microphone'] });
const page = await context.newPage();
// A secure origin of our own, served without any network.
await page.route('http://localhost/**', (route) =>
  route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>controller</title>' }));
await page.goto('http://localhost/controller');
await page.exposeFunction('emitLine', (obj) => emit(obj));

await page.evaluate(() => {
  const sessions = new Map();   // "sid/gen" -> session
  const latest = new Map();     // sid -> session
  const earlyIce = new Set();
  const keepBytes = new Set();  // sessions whose messages are reported with their bytes, in hex
  const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');

  function session(sid, gen) {
    const key = sid + '/' + gen;
    let s = sessions.get(key);
    if (s) return s;
    const pc = new RTCPeerConnection({ iceServers: [] });
    s = { sid, gen, pc, channels: {}, remoteSet: false, pending: [], early: earlyIce.has(sid),
          held: [], gathered: null };
    s.gathered = new Promise((resolve) => { s.doneGathering = resolve; });
    const event = (name, fields = {}) => window.emitLine({ type: 'event', sessionId: sid, gen, event: name, ...fields });
    s.event = event;
    pc.onicecandidate = (e) => {
      if (!e.candidate) { s.doneGathering(); return; }
      const msg = { type: 'ice', sessionId: sid, candidate: {
        candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
        sdpMLineIndex: e.candidate.sdpMLineIndex, usernameFragment: e.candidate.usernameFragment } };
      if (s.early && !s.answered) s.held.push(msg); else window.emitLine(msg);
    };
    pc.onconnectionstatechange = () => event('connectionstate', { state: pc.connectionState });
    pc.ondatachannel = (e) => {
      const ch = e.channel;
      ch.binaryType = 'arraybuffer';
      s.channels[ch.label] = ch;
      const opened = () => event('open', { label: ch.label, ordered: ch.ordered, maxRetransmits: ch.maxRetransmits,
        maxPacketLifeTime: ch.maxPacketLifeTime, protocol: ch.protocol, negotiated: ch.negotiated, id: ch.id });
      if (ch.readyState === 'open') opened(); else ch.onopen = opened;
      ch.onclose = () => event('close', { label: ch.label });
      ch.onmessage = async (m) => {
        const binary = typeof m.data !== 'string';
        const bytes = binary ? m.data : new TextEncoder().encode(m.data).buffer;
        const digest = await crypto.subtle.digest('SHA-256', bytes);
        const extra = keepBytes.has(sid) ? { hex: hex(bytes) } : {};
        event('message', { label: ch.label, binary, size: bytes.byteLength, sha256: hex(digest), ...extra });
      };
    };
    sessions.set(key, s);
    if (!latest.has(sid) || latest.get(sid).gen <= gen) latest.set(sid, s);
    return s;
  }

  async function addCandidate(s, record) {
    let text = (record && record.candidate) || '';
    if (!text.replace(/^candidate:/, '')) return;
    await s.pc.addIceCandidate({ candidate: text, sdpMid: record.sdpMid, sdpMLineIndex: record.sdpMLineIndex });
  }

  async function handle(msg) {
    const sid = msg.sessionId || '';
    const gen = msg.gen || 0;
    if (msg.type === 'offer') {
      const s = session(sid, gen);
      await s.pc.setRemoteDescription(msg.sdp);
      s.remoteSet = true;
      for (const r of s.pending.splice(0)) await addCandidate(s, r);
      await s.pc.setLocalDescription(await s.pc.createAnswer());
      const answer = { type: 'answer', sessionId: sid, sdp: { type: 'answer', sdp: s.pc.localDescription.sdp } };
      if (s.early) {
        // Every candidate first, then the answer.
        await s.gathered;
        for (const m of s.held.splice(0)) window.emitLine(m);
      }
      s.answered = true;
      window.emitLine(answer);
    } else if (msg.type === 'ice') {
      const s = session(sid, gen);
      if (!s.remoteSet) s.pending.push(msg.candidate); else await addCandidate(s, msg.candidate);
    } else if (msg.type === 'cmd') {
      if (msg.op === 'early_ice') earlyIce.add(sid);
      else if (msg.op === 'keep_bytes') keepBytes.add(sid);
      else if (msg.op === 'send') {
        const s = latest.get(sid);
        const ch = s && s.channels[msg.label];
        if (!ch || ch.readyState !== 'open') {
          window.emitLine({ type: 'event', sessionId: sid, event: 'send_failed', label: msg.label });
          return;
        }
        if (msg.binary) ch.send(new Uint8Array(msg.hex.match(/../g).map((h) => parseInt(h, 16))));
        else ch.send(msg.text);
        window.emitLine({ type: 'event', sessionId: sid, gen: s.gen, event: 'sent', label: msg.label });
      }
    }
  }

  // One message at a time, in order of arrival.
  let chain = Promise.resolve();
  window.handle = (msg) => {
    chain = chain.then(() => handle(msg)).catch((e) =>
      window.emitLine({ type: 'event', sessionId: msg.sessionId || '', event: 'error', text: String(e) }));
  };
});

emit({ type: 'ready' });

const lines = readline.createInterface({ input: process.stdin });
let quitting = false;
async function quit() {
  if (quitting) return;
  quitting = true;
  await browser.close().catch(() => {});
  process.exit(0);
}
lines.on('line', (line) => {
  line = line.trim();
  if (!line) return;
  let msg;
  try { msg = JSON.parse(line); } catch (e) { emit({ type: 'event', event: 'error', text: 'bad line: ' + line }); return; }
  if (msg.type === 'cmd' && msg.op === 'quit') { quit(); return; }
  page.evaluate((m) => window.handle(m), msg).catch((e) => emit({ type: 'event', event: 'error', text: String(e) }));
});
lines.on('close', quit);
