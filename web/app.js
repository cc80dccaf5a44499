// The controller page: log in with ID and PIN, show the host's screen, send
// mouse and keyboard input on the `control` channel.
import { normalizeID, hashPin } from './pin.js';
import { ControllerSession } from './session.js';
import { FrameView, RateMeter, fitBox } from './frames.js';
import { attachInput } from './input.js';

const $ = (sel) => document.querySelector(sel);
const form = $('#login');
const idInput = $('#device-id');
const pinInput = $('#pin');
const connectButton = $('#connect');
const disconnectButton = $('#disconnect');
const statusEl = $('#status');
const statsEl = $('#stats');
const stage = $('#stage');
const canvas = $('#screen');
const keySink = $('#keys');

let session = null;
let control = null;
let hostLabel = '';
const meter = new RateMeter();

const view = new FrameView(canvas, { onSize: () => fit() });

function fit() {
  const box = fitBox(stage.clientWidth, stage.clientHeight, view.width, view.height);
  canvas.style.width = `${box.width}px`;
  canvas.style.height = `${box.height}px`;
}
new ResizeObserver(fit).observe(stage);

function retryText(detail) {
  return detail && detail.retryAfter ? ` Try again in ${detail.retryAfter} s.` : '';
}

function setState(state, detail) {
  document.body.dataset.state = state;
  const texts = {
    idle: 'Enter the ID and PIN shown on the host.',
    connecting: 'Connecting…',
    negotiating: `Connecting to ${hostLabel || 'the host'}…`,
    connected: `Connected to ${hostLabel || 'the host'}.`,
    'wrong-pin': `Wrong PIN.${retryText(detail)}`,
    'host-offline': detail?.reason === 'host went offline' ? 'The host went offline.' : 'Host offline: no host with this ID is online.',
    'locked-out': `Locked out after too many wrong PINs.${retryText(detail)}`,
    disconnected: `Disconnected${detail?.reason ? `: ${detail.reason}` : ''}.`,
    error: `Error${detail?.reason ? `: ${detail.reason}` : ''}.`,
  };
  statusEl.textContent = texts[state] ?? state;
  const live = state === 'connecting' || state === 'negotiating' || state === 'connected';
  connectButton.hidden = live;
  disconnectButton.hidden = !live;
  // Keys go to the remote desktop once it is there, not into the form.
  if (state === 'connected') keySink.focus({ preventScroll: true });
  if (!live) {
    canvas.hidden = true;
    releaseInput();
    control = null;
  }
}

function sendInput(event, { droppable = false } = {}) {
  if (!control || control.readyState !== 'open') return;
  // Pointer moves are dropped while the channel is backed up; presses never.
  if (droppable && control.bufferedAmount > 64 * 1024) return;
  control.send(JSON.stringify({ type: 'input', event }));
}
const releaseInput = attachInput({ canvas, keySink, send: sendInput });

function wsURL(id, hash) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const q = new URLSearchParams({ role: 'controller', id, pin: hash });
  return `${scheme}//${location.host}/ws?${q}`;
}

async function connect() {
  releaseInput();
  if (session) session.close();
  session = null;
  const id = normalizeID(idInput.value);
  if (!id) {
    setState('error', { reason: 'enter the device ID' });
    return;
  }
  if (!globalThis.crypto?.subtle) {
    setState('error', { reason: 'this page needs https (or localhost) to hash the PIN' });
    return;
  }
  const hash = await hashPin(id, pinInput.value);
  hostLabel = '';
  view.reset();
  document.body.dataset.frames = '0';
  setState('connecting');
  const mine = new ControllerSession(wsURL(id, hash), {
    onState: (state, detail) => {
      if (session !== mine) return;
      if (state === 'negotiating' && detail) hostLabel = detail.name ? `${detail.name} (${detail.os || 'unknown'})` : '';
      setState(state, detail);
    },
    onFrames: (ch) => {
      ch.onmessage = (ev) => {
        if (session !== mine || !(ev.data instanceof ArrayBuffer)) return;
        view.push(ev.data);
      };
    },
    onControl: (ch) => { if (session === mine) control = ch; },
  });
  session = mine;
}

form.addEventListener('submit', (ev) => {
  ev.preventDefault();
  connect();
});
disconnectButton.addEventListener('click', () => {
  releaseInput(); // while the control channel is still open
  session?.close();
  session = null;
});

// The statistics line, and the frame counter that tests read.
let lastDrawn = 0;
setInterval(() => {
  const now = performance.now();
  for (; lastDrawn < view.drawn; lastDrawn++) meter.tick(now);
  document.body.dataset.frames = String(view.drawn);
  if (view.drawn > 0 && !canvas.hidden) {
    statsEl.textContent = `${meter.rate(now)} fps · ${view.width}×${view.height} · ${(view.lastBytes / 1024).toFixed(0)} KiB`;
  } else {
    statsEl.textContent = '';
  }
  const live = ['connecting', 'negotiating', 'connected'].includes(document.body.dataset.state);
  if (live && view.drawn > 0 && canvas.hidden) {
    canvas.hidden = false;
    fit();
  }
}, 250);

setState('idle');
idInput.focus();
