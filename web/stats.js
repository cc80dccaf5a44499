// The connection line: codec, picture size, frames per second (or "still
// screen"), bitrate, loss and round trip, from the page's own counts and the
// peer connection's getStats, with a warning in words when the link is poor.

// Bytes received per second over the last `windowMs`, as bits per second.
export class ByteRate {
  constructor(windowMs = 2000) {
    this.windowMs = windowMs;
    this.samples = [];
    this.total = 0;
  }
  add(bytes, now) {
    this.samples.push([now, bytes]);
    this.total += bytes;
    this.#expire(now);
  }
  bitsPerSecond(now) {
    this.#expire(now);
    return (this.total * 8 * 1000) / this.windowMs;
  }
  #expire(now) {
    while (this.samples.length && now - this.samples[0][0] >= this.windowMs) this.total -= this.samples.shift()[1];
  }
}

// The current round-trip time in ms of the candidate pair in use, from the
// values of an RTCStatsReport; null when the report has none yet.
export function roundTripMs(reports) {
  const all = [...reports];
  const byID = new Map(all.map((r) => [r.id, r]));
  let pair = null;
  for (const r of all) {
    if (r.type === 'transport' && r.selectedCandidatePairId) pair = byID.get(r.selectedCandidatePairId) ?? pair;
  }
  // Browsers that name no pair in the transport mark it instead.
  pair ??= all.find((r) => r.type === 'candidate-pair' && (r.selected || (r.nominated && r.state === 'succeeded'))) ?? null;
  const rtt = pair?.currentRoundTripTime;
  return typeof rtt === 'number' && Number.isFinite(rtt) ? Math.round(rtt * 1000) : null;
}

export function formatBitrate(bps) {
  if (!(bps > 0)) return '0 kbit/s';
  if (bps >= 1e6) return `${(bps / 1e6).toFixed(bps >= 1e7 ? 0 : 1)} Mbit/s`;
  return `${Math.max(1, Math.round(bps / 1e3))} kbit/s`;
}

// Tells a changing picture from the same frame sent again: a still screen is
// refreshed about once a second, which would read as "1 fps". Frames are told
// apart by their length and a hash of their bytes.
export class ChangeWatch {
  constructor(stillAfterMs = 2000) {
    this.stillAfterMs = stillAfterMs;
    this.key = null;
    this.changedAt = null;
    this.lastAt = null;
  }
  push(data, now) {
    const key = frameKey(data);
    if (key !== this.key) {
      this.key = key;
      this.changedAt = now;
    }
    this.lastAt = now;
  }
  // Frames still come, and none has differed for a while.
  still(now) {
    return this.changedAt !== null && now - this.changedAt >= this.stillAfterMs && now - this.lastAt < this.stillAfterMs;
  }
}

function frameKey(data) {
  const bytes = new Uint8Array(data);
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193);
  return `${bytes.length}:${h >>> 0}`;
}

// What one getStats report says of the link: the candidate pair in use
// (bytes and ICE responses received, round trip), the `frames` channel's
// bytes, and the inbound video (codec, size, frames, packets, bytes).
export function linkSample(reports) {
  const all = [...reports];
  const byID = new Map(all.map((r) => [r.id, r]));
  let pair = null;
  for (const r of all) {
    if (r.type === 'transport' && r.selectedCandidatePairId) pair = byID.get(r.selectedCandidatePairId) ?? pair;
  }
  pair ??= all.find((r) => r.type === 'candidate-pair' && (r.selected || (r.nominated && r.state === 'succeeded'))) ?? null;
  const frames = all.find((r) => r.type === 'data-channel' && r.label === 'frames') ?? null;
  const rtp = all.find((r) => r.type === 'inbound-rtp' && r.kind === 'video') ?? null;
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    rttMs: roundTripMs(all),
    pairBytes: num(pair?.bytesReceived),
    pairResponses: num(pair?.responsesReceived),
    framesBytes: frames ? num(frames.bytesReceived) : null,
    video: rtp && {
      codec: (byID.get(rtp.codecId)?.mimeType ?? '').replace(/^video\//i, '').toUpperCase(),
      width: num(rtp.frameWidth),
      height: num(rtp.frameHeight),
      decoded: num(rtp.framesDecoded),
      packets: num(rtp.packetsReceived),
      lost: num(rtp.packetsLost),
      bytes: num(rtp.bytesReceived),
    },
  };
}

// Thresholds of a poor link, as the line warns of them.
export const POOR_LOSS_PERCENT = 5; // video packets lost over the last seconds
export const POOR_RTT_MS = 300; // round trip of the candidate pair in use
export const STALL_MS = 6000; // nothing at all heard from the host, not even ICE answers

// The link over the last few seconds of getStats samples (about one a second).
export class LinkMeter {
  constructor(windowMs = 3000) {
    this.windowMs = windowMs;
    this.samples = [];
    this.heardAt = null; // last time anything came from the host
    this.videoAt = null; // last time video packets came
    this.decodedAt = null; // last time a video frame was decoded
  }

  push(now, sample) {
    const last = this.samples.at(-1)?.sample;
    if (!last || sample.pairBytes > last.pairBytes || sample.pairResponses > last.pairResponses) this.heardAt = now;
    if (sample.video && (!last?.video || sample.video.packets > last.video.packets)) this.videoAt = now;
    if (sample.video && (!last?.video || sample.video.decoded > last.video.decoded)) this.decodedAt = now;
    this.samples.push({ at: now, sample });
    while (this.samples.length > 2 && now - this.samples[0].at > this.windowMs) this.samples.shift();
  }

  // {bps, lossPercent, fps, rttMs, ...} over the window; null before two samples.
  // bps: the picture's bytes (video and frames channel), else the pair's.
  rates(now) {
    if (this.samples.length < 2) return null;
    const a = this.samples[0];
    const b = this.samples.at(-1);
    const dt = (b.at - a.at) / 1000;
    if (!(dt > 0)) return null;
    const picture = (s) => (s.video?.bytes ?? 0) + (s.framesBytes ?? 0);
    const hasPicture = b.sample.video || b.sample.framesBytes !== null;
    const bytes = hasPicture ? picture(b.sample) - picture(a.sample) : b.sample.pairBytes - a.sample.pairBytes;
    const out = { bps: Math.max(0, bytes) * 8 / dt, rttMs: b.sample.rttMs, lossPercent: null, fps: null,
      silentMs: this.heardAt === null ? 0 : now - this.heardAt };
    const va = a.sample.video;
    const vb = b.sample.video;
    if (vb) {
      const got = Math.max(0, vb.packets - (va?.packets ?? 0));
      const lost = Math.max(0, vb.lost - (va?.lost ?? 0));
      out.lossPercent = got + lost > 0 ? (100 * lost) / (got + lost) : 0;
      out.fps = Math.round(Math.max(0, vb.decoded - (va?.decoded ?? 0)) / dt);
      out.videoQuietMs = this.videoAt === null ? 0 : now - this.videoAt;
      out.undecodedMs = this.decodedAt === null ? 0 : now - this.decodedAt;
    }
    return out;
  }

  // A video that stopped because nothing changed: no frame and no packet for
  // a while, but the host still answers (ICE checks, RTCP): the link is up.
  // A link that went quiet as a whole is not still, it is stalled.
  videoStill(now, quietMs = 2000) {
    if (this.videoAt === null || this.heardAt === null) return false;
    return now - this.videoAt >= quietMs && now - this.decodedAt >= quietMs && now - this.heardAt < STALL_MS;
  }
}

// The warning of a poor link in words, or '' when it is fine.
export function linkWarning(rates) {
  if (!rates) return '';
  if (rates.silentMs >= STALL_MS) return `No data from the host for ${Math.floor(rates.silentMs / 1000)} s: the link may be down.`;
  const poor = [];
  if (rates.lossPercent !== null && rates.lossPercent >= POOR_LOSS_PERCENT) poor.push(`${Math.round(rates.lossPercent)}% of packets lost`);
  if (rates.rttMs !== null && rates.rttMs >= POOR_RTT_MS) poor.push(`round trip ${rates.rttMs} ms`);
  if (rates.videoQuietMs !== undefined && rates.videoQuietMs < 2000 && rates.undecodedMs >= 3000) poor.push('video arrives but cannot be shown');
  return poor.length ? `Poor connection: ${poor.join(', ')}.` : '';
}

const formatLoss = (pct) => `loss ${pct > 0 && pct < 10 ? pct.toFixed(1) : Math.round(pct)}%`;

// The connection line: codec, picture size, frame rate (or "still screen"),
// bitrate, loss (video only: the frames channel's losses are not counted by
// the browser) and round trip.
export function statsLine({ codec = 'JPEG', fps, width, height, bps, rttMs, still = false, lossPercent = null }) {
  const parts = [codec || 'video', `${width}×${height}`, still ? 'still screen' : `${fps} fps`, formatBitrate(bps)];
  if (lossPercent !== null && lossPercent !== undefined) parts.push(formatLoss(lossPercent));
  if (rttMs !== null && rttMs !== undefined) parts.push(`RTT ${rttMs} ms`);
  return parts.join(' · ');
}
