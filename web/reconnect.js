// When the page tries a lost session again, and when it stops trying.

// Pauses that grow from `first` by `factor` up to `max`, never shorter than
// what the server asked for (retryAfter, in seconds). After `giveUpMs` of
// trying, next() answers null: an address that keeps asking for an offline
// ID is locked out by the server after a number of lookups, so a forgotten
// tab must not keep trying for good. `jitter` spreads the controllers of a
// restarted server (0.2: ±20 %).
export class Backoff {
  constructor({ first = 1000, factor = 2, max = 30000, giveUpMs = 5 * 60 * 1000, jitter = 0.2, random = Math.random } = {}) {
    Object.assign(this, { first, factor, max, giveUpMs, jitter, random });
    this.reset();
  }

  reset() {
    this.attempts = 0;
    this.startedAt = null;
  }

  // The pause before the next attempt in ms, or null to stop.
  next(now, retryAfterSeconds = 0) {
    if (this.startedAt === null) this.startedAt = now;
    if (now - this.startedAt >= this.giveUpMs) return null;
    const base = Math.min(this.max, this.first * this.factor ** this.attempts);
    this.attempts += 1;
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
