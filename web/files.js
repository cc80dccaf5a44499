// Files both ways on the session's `files` channel: an offer with the name,
// size and SHA-256, the bytes in chunks of at most 64 KiB paced by the
// channel's backlog, and an end; the receiver answers the offer and the end,
// and either side may cancel. Binary messages, offers, ends and cancels are
// the host's sending; accepts, dones, errors and cancelleds answer ours.

export const CHUNK_BYTES = 64 * 1024;
// Chunks are queued while the channel holds less than this.
const HIGH_WATER = 1024 * 1024;
const LOW_WATER = 256 * 1024;

// SHA-256 fed piece by piece, so a large file is hashed without holding it
// whole (WebCrypto only digests a buffer at once, and only on https).
const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

export class Sha256 {
  constructor() {
    this.h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
    this.w = new Uint32Array(64);
    this.block = new Uint8Array(64);
    this.fill = 0;
    this.length = 0; // bytes
  }

  update(bytes) {
    const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    this.length += data.length;
    let i = 0;
    if (this.fill > 0) {
      const n = Math.min(64 - this.fill, data.length);
      this.block.set(data.subarray(0, n), this.fill);
      this.fill += n;
      i = n;
      if (this.fill < 64) return this;
      this.compress(this.block, 0);
      this.fill = 0;
    }
    for (; i + 64 <= data.length; i += 64) this.compress(data, i);
    if (i < data.length) {
      this.block.set(data.subarray(i));
      this.fill = data.length - i;
    }
    return this;
  }

  compress(data, at) {
    const w = this.w;
    for (let t = 0; t < 16; t++) {
      const j = at + t * 4;
      w[t] = (data[j] << 24) | (data[j + 1] << 16) | (data[j + 2] << 8) | data[j + 3];
    }
    for (let t = 16; t < 64; t++) {
      const a = w[t - 15];
      const b = w[t - 2];
      const s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
      const s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
      w[t] = (w[t - 16] + s0 + w[t - 7] + s1) | 0;
    }
    const h = this.h;
    let a = h[0]; let b = h[1]; let c = h[2]; let d = h[3];
    let e = h[4]; let f = h[5]; let g = h[6]; let k = h[7];
    for (let t = 0; t < 64; t++) {
      const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      const ch = (e & f) ^ (~e & g);
      const t1 = (k + S1 + ch + K[t] + w[t]) | 0;
      const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      const maj = (a & b) ^ (a & c) ^ (b & c);
      const t2 = (S0 + maj) | 0;
      k = g; g = f; f = e; e = (d + t1) | 0;
      d = c; c = b; b = a; a = (t1 + t2) | 0;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d;
    h[4] += e; h[5] += f; h[6] += g; h[7] += k;
  }

  // Lower-case hex; the hash can take no more bytes afterwards.
  hex() {
    const bits = this.length * 8;
    const pad = new Uint8Array(((this.fill < 56 ? 56 : 120) - this.fill) + 8);
    pad[0] = 0x80;
    const view = new DataView(pad.buffer);
    view.setUint32(pad.length - 8, Math.floor(bits / 0x100000000));
    view.setUint32(pad.length - 4, bits >>> 0);
    const length = this.length;
    this.update(pad);
    this.length = length;
    return Array.from(this.h, (v) => v.toString(16).padStart(8, '0')).join('');
  }
}

// The SHA-256 of a Blob, read a few MiB at a time.
export async function blobSha256(blob, onProgress = () => {}) {
  const hash = new Sha256();
  const step = 4 * 1024 * 1024;
  for (let at = 0; at < blob.size; at += step) {
    hash.update(new Uint8Array(await blob.slice(at, at + step).arrayBuffer()));
    onProgress(Math.min(blob.size, at + step));
  }
  return hash.hex();
}

// "12.5 MB" and the like.
export function byteText(n) {
  if (n < 1000) return `${n} B`;
  const units = ['kB', 'MB', 'GB', 'TB'];
  let v = n;
  let u = -1;
  do { v /= 1000; u += 1; } while (v >= 1000 && u < units.length - 1);
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[u]}`;
}

// "1 min 05 s left" from what is left and the rate so far.
export function timeLeftText(left, bytesPerSecond) {
  if (!(bytesPerSecond > 0)) return '';
  const s = Math.ceil(left / bytesPerSecond);
  if (s < 60) return `${s} s left`;
  return `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, '0')} s left`;
}

// The answers to our own sending.
const REPLIES = ['file_accept', 'file_done', 'file_error', 'file_cancelled'];

// A JSON message of the channel; binary messages are chunks, never JSON.
function parseReply(data) {
  if (typeof data !== 'string') return null;
  const text = data;
  try {
    const msg = JSON.parse(text);
    return msg && typeof msg.type === 'string' ? msg : null;
  } catch {
    return null;
  }
}

// Sends one file at a time on `channel`. onUpdate({phase, name, sent, size,
// rate, error?, saved?}) reports progress: hashing, waiting, sending,
// finishing, then one of done, failed, cancelled.
export class FileSender {
  constructor(channel, onUpdate, { now = () => performance.now() } = {}) {
    this.channel = channel;
    this.onUpdate = onUpdate;
    this.now = now;
    this.current = null;
    this.waiter = null;
    channel.bufferedAmountLowThreshold = LOW_WATER;
    channel.addEventListener('message', (ev) => {
      const msg = parseReply(ev.data);
      if (msg && REPLIES.includes(msg.type)) this.reply(msg);
    });
    channel.addEventListener('close', () => this.stop('failed', 'the connection to the host closed'));
  }

  get busy() { return this.current !== null; }

  reply(msg) {
    if (!msg) return;
    if (this.waiter) {
      const w = this.waiter;
      this.waiter = null;
      w(msg);
    } else if (msg.type === 'file_error' && this.current) {
      // Refused while sending (more than offered, a write failed).
      this.stop('failed', msg.reason);
    }
  }

  nextReply() { return new Promise((resolve) => { this.waiter = resolve; }); }

  report(phase, extra = {}) {
    const c = this.current;
    if (!c) return;
    const seconds = (this.now() - c.started) / 1000;
    this.onUpdate({ phase, name: c.file.name, sent: c.sent, size: c.file.size,
                    rate: seconds > 0 ? c.sent / seconds : 0, ...extra });
  }

  stop(phase, error) {
    if (!this.current) return;
    this.report(phase, error ? { error } : {});
    this.current = null;
    const w = this.waiter;
    this.waiter = null;
    if (w) w({ type: 'stopped' });
  }

  cancel() {
    if (!this.current) return;
    try { this.channel.send(JSON.stringify({ type: 'file_cancel' })); } catch {}
    this.stop('cancelled');
  }

  async send(file) {
    if (this.current) return false;
    const c = { file, sent: 0, started: this.now() };
    this.current = c;
    this.report('hashing');
    const sha256 = await blobSha256(file);
    if (this.current !== c) return false;
    this.channel.send(JSON.stringify({ type: 'file_offer', name: file.name, size: file.size, sha256 }));
    this.report('waiting');
    const accepted = await this.nextReply();
    if (this.current !== c) return false;
    if (accepted.type !== 'file_accept') {
      this.stop('failed', accepted.reason || 'the host refused the file');
      return false;
    }
    c.started = this.now();
    const step = 4 * 1024 * 1024;
    for (let at = 0; at < file.size && this.current === c; at += step) {
      const piece = new Uint8Array(await file.slice(at, at + step).arrayBuffer());
      for (let i = 0; i < piece.length && this.current === c; i += CHUNK_BYTES) {
        if (this.channel.bufferedAmount > HIGH_WATER) {
          await new Promise((resolve) => {
            const done = () => { this.channel.removeEventListener('bufferedamountlow', done); resolve(); };
            this.channel.addEventListener('bufferedamountlow', done);
          });
          if (this.current !== c) return false;
        }
        try {
          this.channel.send(piece.subarray(i, i + CHUNK_BYTES));
        } catch (err) {
          this.stop('failed', 'the connection to the host closed');
          return false;
        }
        c.sent += Math.min(CHUNK_BYTES, piece.length - i);
      }
      this.report('sending');
    }
    if (this.current !== c) return false;
    this.channel.send(JSON.stringify({ type: 'file_end' }));
    this.report('finishing');
    const result = await this.nextReply();
    if (this.current !== c) return false;
    if (result.type === 'file_done') {
      this.report('done', { saved: result.name });
      this.current = null;
      return true;
    }
    this.stop('failed', result.reason || 'the host did not keep the file');
    return false;
  }
}

// Files from the host, one at a time on `channel`. The person accepts or
// declines each offer; the bytes are kept as a Blob (gathered in pieces, so
// a large file is not one growing buffer) and offered for saving once their
// size and SHA-256 match. onUpdate({phase, name, size, got, rate, error?,
// url?}): offered, receiving, then one of done, failed, cancelled.
const PIECE_BYTES = 8 * 1024 * 1024;

export class FileReceiver {
  constructor(channel, onUpdate, { now = () => performance.now() } = {}) {
    this.channel = channel;
    this.onUpdate = onUpdate;
    this.now = now;
    this.current = null;
    this.url = null;
    this.lastReport = 0;
    channel.addEventListener('message', (ev) => this.message(ev.data));
    channel.addEventListener('close', () => {
      if (this.current) this.end('failed', 'the connection to the host closed');
    });
  }

  get busy() { return this.current !== null; }

  say(msg) { try { this.channel.send(JSON.stringify(msg)); } catch {} }

  report(phase, extra = {}) {
    const c = this.current;
    if (!c) return;
    const seconds = c.started ? (this.now() - c.started) / 1000 : 0;
    this.onUpdate({ phase, name: c.name, size: c.size, got: c.got, rate: seconds > 0 ? c.got / seconds : 0, ...extra });
  }

  end(phase, error, extra = {}) {
    this.report(phase, { ...(error ? { error } : {}), ...extra });
    this.current = null;
  }

  message(data) {
    if (typeof data !== 'string') {
      this.chunk(new Uint8Array(data));
      return;
    }
    const msg = parseReply(data);
    if (!msg) return;
    if (msg.type === 'file_offer') this.offer(msg);
    else if (msg.type === 'file_end') this.finish();
    else if (msg.type === 'file_cancel') {
      this.say({ type: 'file_cancelled' });
      if (this.current) this.end('cancelled', 'the host cancelled it');
    }
  }

  offer(msg) {
    if (this.current) {
      this.say({ type: 'file_error', reason: 'a transfer is already running' });
      return;
    }
    const size = msg.size;
    if (typeof msg.name !== 'string' || !Number.isSafeInteger(size) || size < 0
        || typeof msg.sha256 !== 'string' || !/^[0-9a-fA-F]{64}$/.test(msg.sha256)) {
      this.say({ type: 'file_error', reason: 'bad offer' });
      return;
    }
    if (this.url) { URL.revokeObjectURL(this.url); this.url = null; }
    this.current = { name: msg.name || 'file', size, sha256: msg.sha256.toLowerCase(), got: 0,
                     accepted: false, started: 0, hash: new Sha256(), parts: [], piece: [], pieceBytes: 0 };
    this.report('offered');
  }

  accept() {
    const c = this.current;
    if (!c || c.accepted) return;
    c.accepted = true;
    c.started = this.now();
    this.say({ type: 'file_accept', name: c.name });
    this.report('receiving');
  }

  decline() {
    if (!this.current || this.current.accepted) return;
    this.say({ type: 'file_error', reason: 'the controller declined the file' });
    this.end('cancelled', 'declined');
  }

  cancel() {
    if (!this.current) return;
    if (!this.current.accepted) { this.decline(); return; }
    // Chunks still on their way find no transfer and are dropped.
    this.say({ type: 'file_error', reason: 'the controller cancelled the file' });
    this.end('cancelled');
  }

  fail(reason) {
    this.say({ type: 'file_error', reason });
    this.end('failed', reason);
  }

  chunk(bytes) {
    const c = this.current;
    if (!c || !c.accepted) return;  // the rest of a transfer that ended
    if (bytes.length > CHUNK_BYTES) { this.fail('a chunk is larger than 64 KiB'); return; }
    if (c.got + bytes.length > c.size) { this.fail('more data than offered'); return; }
    c.hash.update(bytes);
    c.piece.push(bytes);
    c.pieceBytes += bytes.length;
    c.got += bytes.length;
    if (c.pieceBytes >= PIECE_BYTES) this.seal(c);
    const t = this.now();
    if (t - this.lastReport >= 100) {
      this.lastReport = t;
      this.report('receiving');
    }
  }

  // The chunks so far into one Blob, which the browser may keep out of the heap.
  seal(c) {
    if (c.piece.length === 0) return;
    c.parts.push(new Blob(c.piece));
    c.piece = [];
    c.pieceBytes = 0;
  }

  finish() {
    const c = this.current;
    if (!c || !c.accepted) return;
    if (c.got !== c.size) { this.fail('the file ended early'); return; }
    if (c.hash.hex() !== c.sha256) { this.fail('checksum mismatch'); return; }
    this.seal(c);
    const blob = new Blob(c.parts, { type: 'application/octet-stream' });
    this.url = URL.createObjectURL(blob);
    this.say({ type: 'file_done', name: c.name });
    this.end('done', null, { url: this.url });
  }

  close() {
    if (this.current?.accepted) this.cancel();
    else if (this.current) this.decline();
    if (this.url) { URL.revokeObjectURL(this.url); this.url = null; }
  }
}

// The page's part: a Send file button and drops onto the picture start a
// transfer on the channel given to use(); a bar shows its progress, speed
// and time left, with Cancel; every end is said in words.
export function attachFiles({ button, picker, dropZone, box, bar, text, cancel, incoming }) {
  let sender = null;
  let receiver = null;
  let hideTimer = null;

  const show = (u) => {
    clearTimeout(hideTimer);
    box.hidden = false;
    const name = `“${u.name}”`;
    bar.max = Math.max(1, u.size);
    bar.value = u.sent;
    cancel.hidden = !['hashing', 'waiting', 'sending', 'finishing'].includes(u.phase);
    box.dataset.phase = u.phase;
    switch (u.phase) {
      case 'hashing': text.textContent = `Preparing ${name}…`; bar.removeAttribute('value'); break;
      case 'waiting': text.textContent = `Offering ${name} to the host…`; break;
      case 'sending': {
        const left = timeLeftText(u.size - u.sent, u.rate);
        text.textContent = `Sending ${name}: ${byteText(u.sent)} of ${byteText(u.size)}, ${byteText(Math.round(u.rate))}/s${left ? `, ${left}` : ''}`;
        break;
      }
      case 'finishing': text.textContent = `The host is checking ${name}…`; break;
      case 'done': text.textContent = `Sent ${name}: saved on the host as “${u.saved}” in its downloads folder.`; break;
      case 'cancelled': text.textContent = `Sending ${name} was cancelled.`; break;
      default: text.textContent = `Could not send ${name}: ${u.error || 'it failed'}.`; break;
    }
    if (['done', 'cancelled', 'failed'].includes(u.phase)) hideTimer = setTimeout(() => { box.hidden = true; }, 15000);
  };

  const start = (file) => {
    if (!sender || !file) return;
    if (sender.busy) {
      show({ phase: 'failed', name: file.name, sent: 0, size: file.size, error: 'another file is still being sent' });
      return;
    }
    sender.send(file);
  };

  button.addEventListener('click', () => picker.click());
  picker.addEventListener('change', () => {
    start(picker.files?.[0]);
    picker.value = '';
  });
  cancel.addEventListener('click', () => sender?.cancel());
  dropZone.addEventListener('dragover', (ev) => {
    if (!sender || !ev.dataTransfer?.types?.includes('Files')) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = 'copy';
  });
  dropZone.addEventListener('drop', (ev) => {
    if (!sender) return;
    ev.preventDefault();
    start(ev.dataTransfer?.files?.[0]);
  });

  // The host's files: a bar of their own, so both ways may run at once.
  const inc = incoming;
  let incHide = null;
  const showIncoming = (u) => {
    if (!inc) return;
    clearTimeout(incHide);
    inc.box.hidden = false;
    inc.box.dataset.phase = u.phase;
    const name = `“${u.name}”`;
    inc.bar.max = Math.max(1, u.size);
    inc.bar.value = u.got;
    inc.accept.hidden = u.phase !== 'offered';
    inc.decline.hidden = u.phase !== 'offered';
    inc.cancel.hidden = u.phase !== 'receiving';
    inc.save.hidden = u.phase !== 'done';
    switch (u.phase) {
      case 'offered': inc.text.textContent = `The host sends ${name} (${byteText(u.size)}).`; break;
      case 'receiving': {
        const left = timeLeftText(u.size - u.got, u.rate);
        inc.text.textContent = `Receiving ${name}: ${byteText(u.got)} of ${byteText(u.size)}, ${byteText(Math.round(u.rate))}/s${left ? `, ${left}` : ''}`;
        break;
      }
      case 'done':
        inc.text.textContent = `Received ${name} (${byteText(u.size)}).`;
        inc.save.href = u.url;
        inc.save.download = u.name;
        inc.save.textContent = `Save ${name}`;
        break;
      case 'cancelled': inc.text.textContent = `Receiving ${name} was cancelled${u.error && u.error !== 'declined' ? `: ${u.error}` : ''}.`; break;
      default: inc.text.textContent = `Could not receive ${name}: ${u.error || 'it failed'}.`; break;
    }
    if (['cancelled', 'failed'].includes(u.phase)) incHide = setTimeout(() => { inc.box.hidden = true; }, 15000);
  };
  if (inc) {
    inc.accept.addEventListener('click', () => receiver?.accept());
    inc.decline.addEventListener('click', () => receiver?.decline());
    inc.cancel.addEventListener('click', () => receiver?.cancel());
  }

  return {
    use(channel) {
      sender = new FileSender(channel, show);
      receiver = new FileReceiver(channel, showIncoming);
      button.hidden = false;
    },
    reset() {
      sender?.cancel();
      sender = null;
      receiver?.close();
      receiver = null;
      button.hidden = true;
    },
  };
}
