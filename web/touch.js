// Touch gestures on the picture, as plain logic over pointer positions and
// times (client coordinates, ms). Each method returns the actions to take:
//   {type:'click', button, x, y}      a tap (button 0) or a long press (button 2)
//   {type:'press', x, y} {type:'drag', x, y} {type:'release', x, y}
//                                     one finger moved: a drag with the left button
//   {type:'scroll', dy}               two fingers moved together: CSS pixels,
//                                     positive scrolls down (the fingers went up)
//   {type:'zoom', factor, x, y}       two fingers apart or together: the view, not the host
//   {type:'pan', dx, dy}              the fingers' centre moved while zooming
export class TouchGestures {
  constructor({ longPressMs = 550, slop = 10, pinchRatio = 0.12 } = {}) {
    Object.assign(this, { longPressMs, slop, pinchRatio });
    this.points = new Map();
    this.mode = 'none'; // none | pending | drag | done | two | scroll | pinch
    this.start = null;
  }

  // When poll() should be called for a long press, or null.
  get longPressAt() {
    return this.mode === 'pending' ? this.start.t + this.longPressMs : null;
  }

  down(id, x, y, t) {
    this.points.set(id, { x, y });
    if (this.points.size === 1) {
      this.mode = 'pending';
      this.start = { x, y, t };
      return [];
    }
    if (this.points.size === 2 && (this.mode === 'pending' || this.mode === 'done')) {
      this.mode = 'two';
      this.two = this.#pair();
      this.last = this.two;
    }
    return [];
  }

  move(id, x, y) {
    const p = this.points.get(id);
    if (!p) return [];
    p.x = x;
    p.y = y;
    if (this.mode === 'pending' && Math.hypot(x - this.start.x, y - this.start.y) > this.slop) {
      this.mode = 'drag';
      return [{ type: 'press', x: this.start.x, y: this.start.y }, { type: 'drag', x, y }];
    }
    if (this.mode === 'drag') return [{ type: 'drag', x, y }];
    if (this.points.size < 2 || !['two', 'scroll', 'pinch'].includes(this.mode)) return [];
    const now = this.#pair();
    if (this.mode === 'two') {
      if (Math.abs(now.d / this.two.d - 1) > this.pinchRatio) this.mode = 'pinch';
      else if (Math.hypot(now.x - this.two.x, now.y - this.two.y) > this.slop) this.mode = 'scroll';
      else return [];
    }
    const out = [];
    if (this.mode === 'scroll') {
      const dy = this.last.y - now.y;
      if (dy) out.push({ type: 'scroll', dy });
    } else {
      const factor = this.last.d > 0 ? now.d / this.last.d : 1;
      if (factor !== 1) out.push({ type: 'zoom', factor, x: now.x, y: now.y });
      if (now.x !== this.last.x || now.y !== this.last.y) out.push({ type: 'pan', dx: now.x - this.last.x, dy: now.y - this.last.y });
    }
    this.last = now;
    return out;
  }

  up(id, x, y) {
    if (!this.points.has(id)) return [];
    this.points.delete(id);
    let out = [];
    if (this.mode === 'pending') out = [{ type: 'click', button: 0, x: this.start.x, y: this.start.y }];
    else if (this.mode === 'drag') out = [{ type: 'release', x, y }];
    if (this.points.size === 0) this.mode = 'none';
    else if (this.mode === 'pending' || this.mode === 'drag') this.mode = 'done';
    else if (this.points.size === 1) this.mode = 'done'; // the other finger lifts without a click
    return out;
  }

  // A finger taken away by the system (a browser gesture, a call coming in).
  cancel(id) {
    this.points.delete(id);
    const out = this.mode === 'drag' ? [{ type: 'release', x: this.start.x, y: this.start.y }] : [];
    this.mode = this.points.size ? 'done' : 'none';
    return out;
  }

  // The long press: a right click where the finger went down, if it is still
  // there and still alone.
  poll(t) {
    if (this.mode !== 'pending' || t < this.start.t + this.longPressMs) return [];
    this.mode = 'done';
    return [{ type: 'click', button: 2, x: this.start.x, y: this.start.y }];
  }

  #pair() {
    const [a, b] = [...this.points.values()];
    return { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2, d: Math.hypot(a.x - b.x, a.y - b.y) || 1 };
  }
}
