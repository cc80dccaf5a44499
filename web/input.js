// Pointer, wheel, touch and keyboard events of the page turned into the
// host's input events: {"kind": ..., ...} records sent as
// {"type":"input","event":...}.
import { TouchGestures } from './touch.js';

// One wheel notch is 120 units; a positive amount scrolls down.
export const NOTCH = 120;
const PIXELS_PER_NOTCH = 100; // what Chromium reports for one notch
const LINES_PER_NOTCH = 3;
const NOTCHES_PER_PAGE = 3;

// The wheel amount of one WheelEvent in notch units, not yet rounded.
export function wheelUnits(deltaY, deltaMode) {
  switch (deltaMode) {
    case 1: return (deltaY * NOTCH) / LINES_PER_NOTCH; // DOM_DELTA_LINE
    case 2: return deltaY * NOTCH * NOTCHES_PER_PAGE;  // DOM_DELTA_PAGE
    default: return (deltaY * NOTCH) / PIXELS_PER_NOTCH; // DOM_DELTA_PIXEL
  }
}

// Whole units out, the fraction kept for the next event, so that the small
// steps of a touchpad add up instead of rounding away.
export class WheelAccumulator {
  constructor() { this.rest = 0; }
  add(units) {
    this.rest += units;
    const whole = Math.trunc(this.rest);
    this.rest -= whole;
    return whole;
  }
}

// Whole notches out (multiples of NOTCH), the rest kept until it makes one:
// a host applies a wheel turn only in notches, so the many small steps of a
// finger that scrolls must add up here. A change of direction starts afresh.
export class NotchAccumulator {
  constructor() { this.rest = 0; }
  add(units) {
    if (!units) return 0;
    if (this.rest !== 0 && Math.sign(units) !== Math.sign(this.rest)) this.rest = 0;
    this.rest += units;
    const whole = Math.trunc(this.rest / NOTCH) * NOTCH;
    this.rest -= whole;
    return whole;
  }
  reset() { this.rest = 0; }
}

// A client position as fractions of the picture's box (0..1 on each axis).
export function pointerFraction(clientX, clientY, rect) {
  const clamp = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);
  if (!(rect.width > 0) || !(rect.height > 0)) return { x: 0, y: 0 };
  return {
    x: clamp((clientX - rect.left) / rect.width),
    y: clamp((clientY - rect.top) / rect.height),
  };
}

export function keyEvent(kind, ev) {
  const e = { kind, key: ev.key, code: ev.code };
  if (ev.ctrlKey) e.ctrl = true;
  if (ev.altKey) e.alt = true;
  if (ev.shiftKey) e.shift = true;
  if (ev.metaKey) e.meta = true;
  return e;
}

// A character that AltGr made (@, €, { on many European layouts). A browser
// on Windows reports AltGr as Control+Alt held, with the AltGraph state set;
// a key that gives its own letter or digit is a Ctrl+Alt shortcut instead.
export function isAltGrCharacter(ev) {
  if (!ev.getModifierState?.('AltGraph') || [...(ev.key ?? '')].length !== 1) return false;
  const own = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(ev.code ?? '');
  return !(own && ev.key.toUpperCase() === (own[1] ?? own[2]));
}

// A letter whose case Caps Lock decided. The host types a letter key in the
// case of its own Caps Lock, which the page cannot see, so such a letter is
// typed as the character the browser gave.
export function isCapsLockLetter(ev) {
  return Boolean(ev.getModifierState?.('CapsLock')) && /^[A-Za-z]$/.test(ev.key ?? '') &&
    !ev.ctrlKey && !ev.altKey && !ev.metaKey;
}

// Ctrl+Alt+Shift held together takes the keyboard from the remote desktop to
// the page's toolbar (every other key goes to the host while connected).
export function isToolbarChord(ev) {
  return ev.ctrlKey && ev.altKey && ev.shiftKey && !ev.metaKey && !ev.repeat &&
    ['Control', 'Alt', 'Shift'].includes(ev.key) && !ev.getModifierState?.('AltGraph');
}

// Edits of an on-screen keyboard that arrive as input events only.
const EDIT_KEYS = {
  deleteContentBackward: 'Backspace',
  deleteContentForward: 'Delete',
  insertLineBreak: 'Enter',
  insertParagraph: 'Enter',
};

// Keys that ask the browser for a paste: the paste event that follows does
// the work. Every paste puts its text on the host's clipboard (onPaste);
// Ctrl+V (Cmd+V) then presses Ctrl+V on the host, while Ctrl+Shift+V
// (Cmd+Shift+V) and a paste from the browser's menu type the text there.
function isPasteShortcut(ev) {
  return (ev.ctrlKey || ev.metaKey) && (ev.key === 'v' || ev.key === 'V');
}

// The host's own paste shortcut, pressed after its clipboard was set.
export const HOST_PASTE = [
  { kind: 'keydown', key: 'Control' },
  { kind: 'keydown', key: 'v' },
  { kind: 'keyup', key: 'v' },
  { kind: 'keyup', key: 'Control' },
];

// Wires the canvas and the focus element to send(event). Touch gestures that
// concern the view, not the host, go to onZoom(factor, clientX, clientY) and
// onPan(dx, dy). Returns a function that releases whatever is held down on
// the host (for blur and disconnect).
// onPaste(text), when given, takes every paste for the host's clipboard and
// answers false for a text it refuses (then nothing is pressed or typed);
// without it every paste is typed. onToolbar() is called for Ctrl+Alt+Shift.
export function attachInput({ canvas, keySink, send, onZoom = () => {}, onPan = () => {}, onPaste = null,
  onToolbar = () => {} }) {
  let hostPaste = false; // the paste came from Ctrl+V without Shift
  const heldKeys = new Map(); // code or key -> key value pressed on the host
  const heldButtons = new Set();
  const wheel = new WheelAccumulator();
  const touchWheel = new NotchAccumulator();
  // Key presses whose release the host must not get: a modifier let go
  // before an AltGr character, a letter typed as text.
  const swallowUp = new Set();
  const gestures = new TouchGestures();
  let longPressTimer = 0;
  let last = { x: 0, y: 0 };

  const position = (ev) => pointerFraction(ev.clientX, ev.clientY, canvas.getBoundingClientRect());
  const at = (x, y) => pointerFraction(x, y, canvas.getBoundingClientRect());

  // What the gestures of touch.js ask for.
  const act = (actions) => {
    for (const a of actions) {
      if (a.type === 'click') {
        last = at(a.x, a.y);
        send({ kind: 'move', x: last.x, y: last.y });
        send({ kind: 'down', x: last.x, y: last.y, button: a.button });
        send({ kind: 'up', x: last.x, y: last.y, button: a.button });
      } else if (a.type === 'press') {
        last = at(a.x, a.y);
        heldButtons.add(0);
        send({ kind: 'down', x: last.x, y: last.y, button: 0 });
      } else if (a.type === 'drag') {
        last = at(a.x, a.y);
        send({ kind: 'move', x: last.x, y: last.y }, { droppable: true });
      } else if (a.type === 'release') {
        last = at(a.x, a.y);
        heldButtons.delete(0);
        send({ kind: 'up', x: last.x, y: last.y, button: 0 });
      } else if (a.type === 'scroll') {
        const dy = touchWheel.add(wheelUnits(a.dy, 0));
        if (dy !== 0) send({ kind: 'wheel', dy });
      } else if (a.type === 'zoom') {
        onZoom(a.factor, a.x, a.y);
      } else if (a.type === 'pan') {
        onPan(a.dx, a.dy);
      }
    }
    clearTimeout(longPressTimer);
    const due = gestures.longPressAt;
    if (due !== null) {
      longPressTimer = setTimeout(() => act(gestures.poll(performance.now())), Math.max(0, due - performance.now()));
    }
  };
  const isTouch = (ev) => ev.pointerType === 'touch';

  canvas.addEventListener('pointermove', (ev) => {
    if (isTouch(ev)) return act(gestures.move(ev.pointerId, ev.clientX, ev.clientY));
    last = position(ev);
    send({ kind: 'move', x: last.x, y: last.y }, { droppable: true });
  });
  canvas.addEventListener('pointerdown', (ev) => {
    ev.preventDefault();
    if (isTouch(ev)) {
      if (gestures.points.size === 0) touchWheel.reset(); // a new gesture
      return act(gestures.down(ev.pointerId, ev.clientX, ev.clientY, performance.now()));
    }
    keySink.focus({ preventScroll: true });
    canvas.setPointerCapture?.(ev.pointerId);
    last = position(ev);
    heldButtons.add(ev.button);
    send({ kind: 'down', x: last.x, y: last.y, button: ev.button });
  });
  canvas.addEventListener('pointerup', (ev) => {
    ev.preventDefault();
    if (isTouch(ev)) return act(gestures.up(ev.pointerId, ev.clientX, ev.clientY));
    last = position(ev);
    heldButtons.delete(ev.button);
    send({ kind: 'up', x: last.x, y: last.y, button: ev.button });
  });
  canvas.addEventListener('pointercancel', (ev) => {
    if (isTouch(ev)) act(gestures.cancel(ev.pointerId));
  });
  canvas.addEventListener('contextmenu', (ev) => ev.preventDefault());
  canvas.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    const dy = wheel.add(wheelUnits(ev.deltaY, ev.deltaMode));
    if (dy !== 0) send({ kind: 'wheel', dy });
  }, { passive: false });

  keySink.addEventListener('keydown', (ev) => {
    // An input method at work: its text comes with compositionend.
    if (ev.isComposing || ev.keyCode === 229 || ev.key === 'Dead' || ev.key === 'Process') return;
    if (isPasteShortcut(ev)) {
      hostPaste = !ev.shiftKey;
      return; // the paste event follows
    }
    ev.preventDefault();
    const id = ev.code || ev.key;
    if (isToolbarChord(ev)) {
      releaseAll();
      onToolbar();
      return;
    }
    if (isAltGrCharacter(ev)) {
      // The character alone: Control and Alt held on the host would make it a shortcut.
      for (const [held, key] of heldKeys) {
        if (key === 'Control' || key === 'Alt' || key === 'AltGraph') {
          send({ kind: 'keyup', key });
          heldKeys.delete(held);
          swallowUp.add(held);
        }
      }
      heldKeys.set(id, ev.key);
      send({ kind: 'keydown', key: ev.key, code: ev.code });
      return;
    }
    if (isCapsLockLetter(ev)) {
      swallowUp.add(id);
      sendText(ev.key);
      return;
    }
    swallowUp.delete(id);
    heldKeys.set(id, ev.key);
    send(keyEvent('keydown', ev));
  });
  keySink.addEventListener('keyup', (ev) => {
    if (ev.isComposing || ev.key === 'Dead' || ev.key === 'Process') return;
    if (isPasteShortcut(ev)) return;
    ev.preventDefault();
    const id = ev.code || ev.key;
    if (swallowUp.delete(id) && !heldKeys.has(id)) return;
    const key = heldKeys.get(id) ?? ev.key;
    heldKeys.delete(id);
    const up = { ...keyEvent('keyup', ev), key };
    if (isAltGrCharacter(ev)) { delete up.ctrl; delete up.alt; }
    send(up);
  });

  const sendText = (text) => {
    if (!text) return;
    // Modifiers still down on the host would turn the text into shortcuts.
    for (const [id, key] of heldKeys) {
      if (key === 'Control' || key === 'Meta' || key === 'Alt') {
        send({ kind: 'keyup', key });
        heldKeys.delete(id);
      }
    }
    send({ kind: 'text', text });
  };
  keySink.addEventListener('compositionend', (ev) => {
    sendText(ev.data);
    keySink.value = '';
  });
  keySink.addEventListener('input', (ev) => {
    // Text that came without a key event of its own (an emoji picker, an
    // on-screen keyboard); composition text is sent at compositionend.
    if (!ev.isComposing && ev.inputType === 'insertText' && ev.data) sendText(ev.data);
    // On-screen keyboards often send these edits with no usable key event.
    const edit = EDIT_KEYS[ev.inputType];
    if (!ev.isComposing && edit) {
      send({ kind: 'keydown', key: edit });
      send({ kind: 'keyup', key: edit });
    }
    if (!ev.isComposing) keySink.value = '';
  });
  keySink.addEventListener('paste', (ev) => {
    ev.preventDefault();
    const text = ev.clipboardData?.getData('text/plain') ?? '';
    const pressed = hostPaste;
    hostPaste = false;
    if (text && onPaste && onPaste(text) === false) return; // refused: said so, nothing pressed
    if (!pressed || !onPaste) return sendText(text);
    if (!text) return;
    // The modifiers of the browser's shortcut are not down on the host.
    for (const [id, key] of heldKeys) {
      if (key === 'Control' || key === 'Meta' || key === 'Alt' || key === 'Shift') {
        send({ kind: 'keyup', key });
        heldKeys.delete(id);
      }
    }
    for (const e of HOST_PASTE) send(e);
  });

  const releaseAll = () => {
    for (const key of heldKeys.values()) send({ kind: 'keyup', key });
    heldKeys.clear();
    for (const button of heldButtons) send({ kind: 'up', x: last.x, y: last.y, button });
    heldButtons.clear();
    swallowUp.clear();
  };
  keySink.addEventListener('blur', releaseAll);
  window.addEventListener('blur', releaseAll);
  return releaseAll;
}
