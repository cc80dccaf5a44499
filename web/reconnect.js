// When the page tries a lost session again, and when it stops trying.

// Pauses that grow from `first` by `factor` up to `max`, never shorter than
// what the server asked for (retryAfter, in seconds). After `giveUpMs` of
// trying, next() answers null: an address that keeps asking for an offline
// ID is locked out by the server after a number of lookups, so a forgotten
// tab must not keep trying for good. `jitter` spreads the controllers of a
// restarted server (0.2: ±20 %).
//
// A host that was there a moment ago is most likely restarting: for
// `recentMs` after seen() the pauses stay at `first`, so the page is back
// within about a second of the host (the server's free lookups of an
// offline ID outlast that many tries).
export class Backoff {
  constructor({ first = 1000, factor = 2, max = 30000, giveUpMs = 5 * 60 * 1000, jitter = 0.2, random = Math.random,
    recentMs = 15000 } = {}) {
    Object.assign(this, { first, factor, max, giveUpMs, jitter, random, recentMs });
    this.seenAt = null;
    this.reset();
  }

  reset() {
    this.attempts = 0;
    this.slow = 0;
    this.startedAt = null;
  }

  // The host was last connected at `now`.
  seen(now) { this.seenAt = now; }

  // The pause before the next attempt in ms, or null to stop.
  next(now, retryAfterSeconds = 0) {
    if (this.startedAt === null) this.startedAt = now;
    if (now - this.startedAt >= this.giveUpMs) return null;
    // The pauses grow with the tries made after the quick ones.
    const recent = this.seenAt !== null && now - this.seenAt < this.recentMs;
    const base = recent ? this.first : Math.min(this.max, this.first * this.factor ** this.slow);
    this.attempts += 1;
    if (!recent) this.slow += 1;
    const spread = 1 + this.jitter * (2 * this.random() - 1);
    const asked = Number(retryAfterSeconds) > 0 ? Number(retryAfterSeconds) * 1000 : 0;
    return Math.round(Math.max(base * spread, asked));
  }
}

// Whether the end of a session that had been working (or of an attempt to
// get it back) is worth another try. A wrong PIN is not: the host has a new
// PIN and guessing would lock the ID out.
const RETRY = new Set(['disconnected', 'host-offline', 'server-unreachable', 'host-silent',
  'webrtc-failed', 'host-busy', 'locked-out']);

export function shouldRetry(state) {
  return RETRY.has(state);
}
