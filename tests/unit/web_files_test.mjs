// The page's files: its SHA-256 against Node's, the sender's conversation
// with a host that answers as farlook-host does, and the receiver's with a
// host that sends (browser objects faked).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';

import { Sha256, FileSender, FileReceiver, CHUNK_BYTES, byteText, timeLeftText } from '../../web/files.js';

const nodeSha = (buf) => createHash('sha256').update(buf).digest('hex');

test('the SHA-256 matches Node\'s for every padding case and any split', () => {
  for (const n of [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000, 100000]) {
    const data = randomBytes(n);
    assert.equal(new Sha256().update(data).hex(), nodeSha(data), `length ${n}`);
    const h = new Sha256();
    for (let i = 0; i < n; i += 7) h.update(data.subarray(i, i + 7));
    assert.equal(h.hex(), nodeSha(data), `length ${n} in pieces of 7`);
  }
});

test('sizes and times read as words', () => {
  assert.equal(byteText(999), '999 B');
  assert.equal(byteText(52428800), '52 MB');
  assert.equal(byteText(1500), '1.5 kB');
  assert.equal(timeLeftText(100, 10), '10 s left');
  assert.equal(timeLeftText(650, 10), '1 min 05 s left');
  assert.equal(timeLeftText(1, 0), '');
});

// A files channel whose far end checks what it is sent, as the host does.
class FakeChannel extends EventTarget {
  constructor(answer) {
    super();
    this.bufferedAmount = 0;
    this.bufferedAmountLowThreshold = 0;
    this.answer = answer;
    this.chunks = [];
    this.texts = [];
  }
  send(data) {
    if (typeof data === 'string') {
      const msg = JSON.parse(data);
      this.texts.push(msg);
      const reply = this.answer(msg, this);
      if (reply) queueMicrotask(() => this.dispatchEvent(Object.assign(new Event('message'), { data: JSON.stringify(reply) })));
    } else {
      this.chunks.push(Buffer.from(data));
    }
  }
}

function blob(bytes, name) {
  const b = new Blob([bytes]);
  return Object.assign(b, { name });
}

test('a file goes as an offer, chunks of at most 64 KiB and an end', async () => {
  const data = randomBytes(3 * CHUNK_BYTES + 123);
  const ch = new FakeChannel((msg, c) => {
    if (msg.type === 'file_offer') return { type: 'file_accept', name: msg.name };
    if (msg.type === 'file_end') {
      const got = Buffer.concat(c.chunks);
      return nodeSha(got) === c.texts[0].sha256 ? { type: 'file_done', name: 'report (2).pdf' } : { type: 'file_error', reason: 'checksum mismatch' };
    }
    return null;
  });
  const updates = [];
  const sender = new FileSender(ch, (u) => updates.push(u));
  assert.equal(await sender.send(blob(data, 'report.pdf')), true);
  assert.deepEqual(ch.texts[0], { type: 'file_offer', name: 'report.pdf', size: data.length, sha256: nodeSha(data) });
  assert.ok(ch.chunks.every((c) => c.length <= CHUNK_BYTES));
  assert.deepEqual(Buffer.concat(ch.chunks), data);
  assert.equal(ch.texts.at(-1).type, 'file_end');
  assert.deepEqual(updates.at(-1).phase, 'done');
  assert.equal(updates.at(-1).saved, 'report (2).pdf');
  assert.equal(sender.busy, false);
});

test('a refusal, a failed end and a cancel are reported and leave the sender free', async () => {
  const refused = new FakeChannel((msg) => msg.type === 'file_offer'
    ? { type: 'file_error', reason: 'the file is larger than the host takes (10 bytes)' } : null);
  let last = null;
  let sender = new FileSender(refused, (u) => { last = u; });
  assert.equal(await sender.send(blob(randomBytes(11), 'a')), false);
  assert.equal(last.phase, 'failed');
  assert.match(last.error, /larger than the host takes/);
  assert.equal(sender.busy, false);
  assert.equal(refused.chunks.length, 0);

  const badEnd = new FakeChannel((msg) => (msg.type === 'file_offer' ? { type: 'file_accept' }
    : msg.type === 'file_end' ? { type: 'file_error', reason: 'checksum mismatch' } : null));
  sender = new FileSender(badEnd, (u) => { last = u; });
  assert.equal(await sender.send(blob(randomBytes(10), 'b')), false);
  assert.equal(last.error, 'checksum mismatch');

  // Cancelled while the host's backlog holds it back: it says so and stops.
  const slow = new FakeChannel((msg) => (msg.type === 'file_offer' ? { type: 'file_accept' } : null));
  slow.bufferedAmount = 2 * 1024 * 1024;
  sender = new FileSender(slow, (u) => { last = u; });
  const sending = sender.send(blob(randomBytes(200000), 'c'));
  await new Promise((r) => setTimeout(r, 20));
  sender.cancel();
  slow.dispatchEvent(new Event('bufferedamountlow'));
  assert.equal(await sending, false);
  assert.equal(last.phase, 'cancelled');
  assert.equal(slow.texts.at(-1).type, 'file_cancel');
  assert.equal(slow.chunks.length, 0);
  assert.equal(sender.busy, false);
});

// The host's side of a file it sends: what the page said, and a way to say
// things to the page.
class HostEnd extends EventTarget {
  constructor() {
    super();
    this.said = [];
  }
  send(data) { this.said.push(JSON.parse(data)); }
  say(msg) { this.dispatchEvent(Object.assign(new Event('message'), { data: JSON.stringify(msg) })); }
  chunk(bytes) {
    const copy = new Uint8Array(bytes);
    this.dispatchEvent(Object.assign(new Event('message'), { data: copy.buffer }));
  }
}

function offered(data, name = 'from host.bin', sha = nodeSha(data)) {
  const ch = new HostEnd();
  const updates = [];
  const receiver = new FileReceiver(ch, (u) => updates.push(u));
  ch.say({ type: 'file_offer', name, size: data.length, sha256: sha });
  return { ch, updates, receiver };
}
const sendAll = (ch, data) => { for (let i = 0; i < data.length; i += CHUNK_BYTES) ch.chunk(data.subarray(i, i + CHUNK_BYTES)); };

test('a file from the host is offered, received in pieces and kept as a Blob', async () => {
  globalThis.URL.createObjectURL ??= () => 'blob:test';
  const data = randomBytes(9 * 1024 * 1024 + 5);  // more than one 8 MiB piece
  const { ch, updates, receiver } = offered(data);
  assert.equal(updates.at(-1).phase, 'offered');
  assert.equal(updates.at(-1).size, data.length);
  ch.chunk(data.subarray(0, 10));  // before the accept: dropped
  receiver.accept();
  assert.deepEqual(ch.said[0], { type: 'file_accept', name: 'from host.bin' });
  sendAll(ch, data);
  ch.say({ type: 'file_end' });
  assert.deepEqual(ch.said.at(-1), { type: 'file_done', name: 'from host.bin' });
  const done = updates.at(-1);
  assert.equal(done.phase, 'done');
  assert.ok(done.url);
  assert.equal(receiver.busy, false);
});

test('the page keeps nothing of a file that fails its checks or is cancelled', () => {
  const data = randomBytes(3 * CHUNK_BYTES);
  const cases = [
    { what: 'wrong checksum', sha: nodeSha(Buffer.from('other')), run: (ch) => { sendAll(ch, data); ch.say({ type: 'file_end' }); },
      phase: 'failed', said: { type: 'file_error', reason: 'checksum mismatch' } },
    { what: 'short', run: (ch) => { ch.chunk(data.subarray(0, 100)); ch.say({ type: 'file_end' }); },
      phase: 'failed', said: { type: 'file_error', reason: 'the file ended early' } },
    { what: 'beyond the size', run: (ch) => { sendAll(ch, data); ch.chunk(data.subarray(0, 1)); },
      phase: 'failed', said: { type: 'file_error', reason: 'more data than offered' } },
    { what: 'chunk too large', run: (ch) => { ch.chunk(new Uint8Array(CHUNK_BYTES + 1)); },
      phase: 'failed', said: { type: 'file_error', reason: 'a chunk is larger than 64 KiB' } },
    { what: 'cancelled by the host', run: (ch) => { ch.chunk(data.subarray(0, 100)); ch.say({ type: 'file_cancel' }); },
      phase: 'cancelled', said: { type: 'file_cancelled' } },
    { what: 'cancelled on the page', run: (ch, r) => { ch.chunk(data.subarray(0, 100)); r.cancel(); },
      phase: 'cancelled', said: { type: 'file_error', reason: 'the controller cancelled the file' } },
  ];
  for (const c of cases) {
    const { ch, updates, receiver } = offered(data, 'x.bin', c.sha);
    receiver.accept();
    c.run(ch, receiver);
    assert.equal(updates.at(-1).phase, c.phase, c.what);
    assert.equal(updates.at(-1).url, undefined, c.what);
    assert.deepEqual(ch.said.at(-1), c.said, c.what);
    assert.equal(receiver.busy, false, c.what);
    // What was still on its way is dropped without a word.
    const n = ch.said.length;
    ch.chunk(data.subarray(0, 100));
    ch.say({ type: 'file_end' });
    assert.equal(ch.said.length, n, c.what);
  }
});

test('an offer is declined, refused while one runs, or refused when malformed', () => {
  const { ch, updates, receiver } = offered(Buffer.from('abc'));
  ch.say({ type: 'file_offer', name: 'second', size: 1, sha256: nodeSha(Buffer.from('a')) });
  assert.deepEqual(ch.said.at(-1), { type: 'file_error', reason: 'a transfer is already running' });
  receiver.decline();
  assert.deepEqual(ch.said.at(-1), { type: 'file_error', reason: 'the controller declined the file' });
  assert.equal(updates.at(-1).phase, 'cancelled');
  for (const bad of [{ name: 'a', size: -1, sha256: nodeSha(Buffer.from('')) }, { name: 'a', size: 1, sha256: 'xyz' },
    { size: 1, sha256: nodeSha(Buffer.from('a')) }, { name: 'a', size: 1.5, sha256: nodeSha(Buffer.from('a')) }]) {
    ch.say({ type: 'file_offer', ...bad });
    assert.deepEqual(ch.said.at(-1), { type: 'file_error', reason: 'bad offer' }, JSON.stringify(bad));
    assert.equal(receiver.busy, false);
  }
});
