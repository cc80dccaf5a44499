// The statistics line: frames drawn per second, frame size, bitrate of the
// frames received and the round-trip time of the peer connection.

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

// still: the frames that come are the same picture again. video: {codec,
// decoded} when the picture comes as video.
export function statsLine({ fps, width, height, bps, rttMs, still = false, video = null }) {
  const parts = [still ? 'still screen' : `${fps} fps`, `${width}×${height}`, formatBitrate(bps)];
  if (video) {
    parts.unshift(video.codec ? `${video.codec} video` : 'video');
    parts.push(`${video.decoded} decoded`);
  }
  if (rttMs !== null && rttMs !== undefined) parts.push(`RTT ${rttMs} ms`);
  return parts.join(' · ');
}
