// The picture: JPEG frames from the `frames` channel drawn on the canvas.
// Only the newest frame is decoded; frames that arrive while one is being
// decoded replace each other and the stale ones are never decoded.
export class FrameView {
  constructor(canvas, { onSize } = {}) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d', { alpha: false });
    this.onSize = onSize;
    this.pending = null;
    this.busy = false;
    this.received = 0;
    this.drawn = 0;
    this.skipped = 0;
    this.lastBytes = 0;
    this.width = 0;
    this.height = 0;
    this.generation = 0;
  }

  // A new session starts counting afresh.
  reset() {
    this.pending = null;
    this.received = this.drawn = this.skipped = this.lastBytes = 0;
    this.width = this.height = 0;
    this.generation += 1;
  }

  push(buffer) {
    this.received += 1;
    if (this.pending) this.skipped += 1;
    this.pending = buffer;
    if (!this.busy) this.pump();
  }

  async pump() {
    this.busy = true;
    while (this.pending) {
      const buffer = this.pending;
      const generation = this.generation;
      this.pending = null;
      let bitmap;
      try {
        bitmap = await createImageBitmap(new Blob([buffer], { type: 'image/jpeg' }));
      } catch {
        continue; // a frame that does not decode is skipped
      }
      if (generation !== this.generation) {
        bitmap.close(); // decoded for a session that has ended
        continue;
      }
      if (bitmap.width !== this.width || bitmap.height !== this.height) {
        this.width = this.canvas.width = bitmap.width;
        this.height = this.canvas.height = bitmap.height;
        this.onSize?.(bitmap.width, bitmap.height);
      }
      this.ctx.drawImage(bitmap, 0, 0);
      bitmap.close();
      this.drawn += 1;
      this.lastBytes = buffer.byteLength;
    }
    this.busy = false;
  }
}

// Frames drawn per second, counted over the last second: (now - 1000, now].
// The bounds matter because frames are counted in batches at sampling times;
// an inclusive lower bound would count one batch too many.
export class RateMeter {
  constructor() { this.times = []; }
  tick(now) {
    this.times.push(now);
    this.#expire(now);
  }
  rate(now) {
    this.#expire(now);
    return this.times.length;
  }
  #expire(now) {
    while (this.times.length && now - this.times[0] >= 1000) this.times.shift();
  }
}
