// The controller page: log in with ID and PIN, show the host's screen, send
// mouse, touch and keyboard input on the `control` channel; try a lost
// session again by itself until Disconnect.
import { normalizeID, hashPin } from './pin.js';
import { ControllerSession, CONNECT_TIMEOUT_MS, clipboardText, videoCodecs, chosenMonitor, monitorLabel } from './session.js';
import { FrameView, RateMeter } from './frames.js';
import { VideoView } from './video.js';
import { attachInput } from './input.js';
import { COMBOS, comboByID, comboEvents } from './keys.js';
import { Backoff, shouldRetry } from './reconnect.js';
import { SCALE_CHOICES, parseScale, pictureBox, scrollForZoom, MIN_ZOOM, MAX_ZOOM } from './scaling.js';
import { ByteRate, ChangeWatch, LinkMeter, linkSample, linkWarning, statsLine } from './stats.js';
import { AUTO, WIDTH_CHOICES, QUALITY_CHOICES, FPS_CHOICES, parseQuality, formatQuality } from './quality.js';
import { attachFiles } from './files.js';

const $ = (sel) => document.querySelector(sel);
const body = document.body;
const form = $('#login');
const idInput = $('#device-id');
const pinInput = $('#pin');
const connectButton = $('#connect');
const disconnectButton = $('#disconnect');
const tools = $('#tools');
const keysMenu = $('#send-keys');
const scaleMenu = $('#scale');
const monitorMenu = $('#monitor');
const qualityMenu = $('#quality');
const qualityFixed = $('#quality-fixed');
const qualityParts = { maxWidth: $('#q-width'), quality: $('#q-quality'), fps: $('#q-fps') };
const oskButton = $('#osk');
const fullscreenButton = $('#fullscreen');
const viewOnlyBox = $('#view-only');
const retryNowButton = $('#retry-now');
const statusEl = $('#status');
const hintEl = $('#hint');
const statsEl = $('#stats');
const warnEl = $('#link-warn');
const bar = $('#bar');
const stage = $('#stage');
const canvas = $('#screen');
const videoEl = $('#video');
const keySink = $('#keys');

// States in which a session is wanted and the page works on it.
const LIVE = new Set(['connecting', 'signaling', 'negotiating', 'linking', 'connected', 'reconnecting']);

let session = null;
let control = null;
let hostLabel = '';
// The login being kept: {id, hash, kept}; kept once it has worked, so that a
// loss is tried again rather than reported.
let target = null;
const backoff = new Backoff();
let retry = null; // {at, timer, state, detail} while waiting to try again
let lockedUntil = 0;
let current = { state: 'idle', detail: null };
let counters = null; // per session: frame rate, bitrate, round-trip time
// What the host said of this session: its standing ("waiting", "control",
// "view-only") and who else is connected ({controllers, controlling}).
let access = null;
let presence = null;
let flashed = null; // {text, until}: a passing message while connected

// --- picture size ---------------------------------------------------------

const SCALE_KEY = 'farlook.scale';
let scaleMode = parseScale(safeStorage('get', SCALE_KEY));
let shownScale = 1;

function safeStorage(op, key, value) {
  try {
    if (op === 'get') return localStorage.getItem(key);
    localStorage.setItem(key, value);
  } catch {}
  return null;
}

function fillScaleMenu() {
  scaleMenu.replaceChildren();
  const choices = [...SCALE_CHOICES];
  if (!choices.some((c) => c.value === scaleMode)) {
    choices.push({ value: scaleMode, label: `${Math.round(Number(scaleMode) * 100)} %` });
  }
  for (const c of choices) scaleMenu.append(new Option(c.label, c.value, false, c.value === scaleMode));
}

function setScale(mode) {
  scaleMode = parseScale(mode);
  safeStorage('set', SCALE_KEY, scaleMode);
  fillScaleMenu();
  layout();
}

const view = new FrameView(canvas, { onSize: () => layout() });
const files = attachFiles({
  button: $('#send-file'), picker: $('#file-pick'), dropZone: stage,
  box: $('#transfer'), bar: $('#transfer-bar'), text: $('#transfer-text'), cancel: $('#transfer-cancel'),
  incoming: {
    box: $('#incoming'), bar: $('#incoming-bar'), text: $('#incoming-text'), accept: $('#incoming-accept'),
    decline: $('#incoming-decline'), cancel: $('#incoming-cancel'), save: $('#incoming-save'),
  },
});
// Video when the browser decodes a codec the host sends, unless the page's
// address says video=off.
const VIDEO_CODECS = new URLSearchParams(location.search).get('video') === 'off' ? []
  : videoCodecs(globalThis.RTCRtpReceiver?.getCapabilities?.('video'));
const video = new VideoView(videoEl, {
  onFirstFrame: () => {
    canvas.hidden = false;
    layout();
  },
  onSize: () => layout(),
});

function layout() {
  // Between sessions the canvas keeps the last picture's size.
  const shown = video.active ? video : view;
  const box = pictureBox(scaleMode, stage.clientWidth, stage.clientHeight, shown.width || canvas.width, shown.height || canvas.height);
  shownScale = box.scale || 1;
  canvas.style.width = `${box.width}px`;
  canvas.style.height = `${box.height}px`;
  stage.classList.toggle('scrolls', box.width > stage.clientWidth || box.height > stage.clientHeight);
  if (video.active) {
    videoEl.style.width = canvas.style.width;
    videoEl.style.height = canvas.style.height;
    videoEl.style.left = `${canvas.offsetLeft}px`;
    videoEl.style.top = `${canvas.offsetTop}px`;
  }
}
new ResizeObserver(layout).observe(stage);
fillScaleMenu();
scaleMenu.addEventListener('change', () => {
  setScale(scaleMenu.value);
  keySink.focus({ preventScroll: true });
});

// --- picture quality ------------------------------------------------------

// Auto lets the host follow the link; Fixed asks for a width, quality and
// frame rate (each may be left to the host). Remembered like the picture size.
const QUALITY_KEY = 'farlook.quality';
let qualityChoice = parseQuality(safeStorage('get', QUALITY_KEY));

function fillQualityMenus() {
  qualityMenu.replaceChildren(new Option('Auto quality', 'auto'), new Option('Fixed quality', 'fixed'));
  qualityMenu.value = qualityChoice.auto ? 'auto' : 'fixed';
  const lists = { maxWidth: WIDTH_CHOICES, quality: QUALITY_CHOICES, fps: FPS_CHOICES };
  for (const [part, menu] of Object.entries(qualityParts)) {
    const choices = [...lists[part]];
    const value = qualityChoice[part];
    if (!choices.some((c) => c.value === value)) choices.push({ value, label: String(value) });
    menu.replaceChildren(...choices.map((c) => new Option(c.label, String(c.value), false, c.value === value)));
  }
  qualityFixed.hidden = qualityChoice.auto;
}

function setQuality(choice) {
  qualityChoice = choice;
  safeStorage('set', QUALITY_KEY, formatQuality(choice));
  fillQualityMenus();
  session?.setQuality(choice);
}

fillQualityMenus();
qualityMenu.addEventListener('change', () => {
  // Fixed starts from what the host sends now, each part left to it.
  setQuality(qualityMenu.value === 'auto' ? AUTO : { ...AUTO, auto: false });
});
for (const menu of Object.values(qualityParts)) {
  menu.addEventListener('change', () => {
    const part = (name) => Number(qualityParts[name].value) || 0;
    setQuality({ auto: false, maxWidth: part('maxWidth'), quality: part('quality'), fps: part('fps') });
  });
}

// Pinch: the view grows or shrinks around the fingers; the host sees nothing.
function zoomView(factor, clientX, clientY) {
  const from = shownScale;
  const to = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, from * factor));
  const rect = stage.getBoundingClientRect();
  const { scrollLeft, scrollTop } = stage;
  setScale(String(Math.round(to * 100) / 100));
  const s = scrollForZoom(scrollLeft, scrollTop, clientX - rect.left, clientY - rect.top, from, shownScale);
  stage.scrollLeft = s.left;
  stage.scrollTop = s.top;
}
function panView(dx, dy) {
  stage.scrollLeft -= dx;
  stage.scrollTop -= dy;
}

// --- input ----------------------------------------------------------------

function sendInput(event, { droppable = false } = {}) {
  if (!control || control.readyState !== 'open') return;
  // Pointer moves are dropped while the channel is backed up; presses never.
  if (droppable && control.bufferedAmount > 64 * 1024) return;
  control.send(JSON.stringify({ type: 'input', event }));
}
// Every paste puts its text on the host's clipboard, before any Ctrl+V sent
// for it: the channel keeps the order. Text larger than the host takes is not sent.
const CLIPBOARD_LIMIT = 1 << 20;
// false: nothing was sent, and the user is told why.
function pasteToHost(text) {
  if (!control || control.readyState !== 'open') return false;
  const size = new TextEncoder().encode(text).length;
  if (size > CLIPBOARD_LIMIT) {
    flash(`Nothing was pasted: the text is ${megabytes(size)}, and the host takes at most ${megabytes(CLIPBOARD_LIMIT)}.`);
    return false;
  }
  try {
    control.send(JSON.stringify({ type: 'clipboard', text }));
  } catch {
    flash('Nothing was pasted: the text is larger than this connection carries.');
    return false;
  }
  return true;
}
const megabytes = (n) => `${(n / (1 << 20)).toFixed(n % (1 << 20) ? 1 : 0)} MiB`;
// The toolbar takes the keyboard (Ctrl+Alt+Shift): its first control gets the focus.
function toToolbar() {
  body.classList.add('bar-shown');
  const first = [...tools.querySelectorAll('select, button'), ...bar.querySelectorAll('button')].find((el) => !el.hidden && !el.closest('[hidden]') && !el.disabled);
  first?.focus();
}
const releaseInput = attachInput({ canvas, keySink, send: sendInput, onZoom: zoomView, onPan: panView,
  onPaste: pasteToHost, onToolbar: toToolbar });

// Text copied on the host goes to the browser's clipboard when the browser
// lets the page write it: at once when permitted, else at the next click or
// key press on the page (a user gesture).
let hostCopy = null;
async function offerHostCopy() {
  if (hostCopy === null || !navigator.clipboard?.writeText) return;
  const text = hostCopy;
  try {
    await navigator.clipboard.writeText(text);
    if (hostCopy === text) hostCopy = null;
  } catch {
    // not allowed now; kept for the next gesture
  }
}
for (const type of ['pointerdown', 'keydown']) window.addEventListener(type, offerHostCopy, { capture: true });

for (const c of COMBOS) keysMenu.append(new Option(c.label, c.id));
keysMenu.addEventListener('change', () => {
  const combo = comboByID(keysMenu.value);
  keysMenu.value = '';
  if (combo) for (const ev of comboEvents(combo.keys)) sendInput(ev);
  keySink.focus({ preventScroll: true });
});

// A touch screen's keyboard comes up for a focused text field.
oskButton.hidden = !(navigator.maxTouchPoints > 0);
oskButton.addEventListener('click', () => keySink.focus({ preventScroll: true }));

// --- status line ----------------------------------------------------------

function flash(text) {
  flashed = { text, until: performance.now() + 8000 };
  render();
}

function presenceText() {
  const others = Number(presence?.controllers) - 1;
  if (!(others > 0)) return '';
  const controlling = Number(presence.controlling) - (access === 'control' ? 1 : 0);
  const who = others === 1 ? '1 other controller is' : `${others} other controllers are`;
  const hands = controlling <= 0 ? ', watching only'
    : others === 1 ? ', with control' : `, ${controlling === others ? 'all' : controlling} with control`;
  return `${who} connected${hands}.`;
}

const seconds = (ms) => Math.max(0, Math.ceil(ms / 1000));
const timeoutText = `${CONNECT_TIMEOUT_MS / 1000} s`;

function describe(state, detail) {
  const host = hostLabel || 'the host';
  const again = detail?.retryAfter > 0 ? `Try again in ${detail.retryAfter} s.` : '';
  const reconnecting = target?.kept;
  switch (state) {
    case 'idle': return ['', detail?.byUser ? 'Disconnected.' : 'Enter the ID and PIN shown on the host.', ''];
    case 'connecting': return ['progress', reconnecting ? 'Reconnecting: reaching the server…' : 'Reaching the server…', ''];
    case 'signaling': return ['progress', 'Checking the ID and PIN…', ''];
    case 'negotiating': return ['progress', `Found ${host}; waiting for it to answer…`, ''];
    case 'linking': return ['progress', `Opening the connection to ${host}…`, ''];
    case 'connected': {
      if (access === 'waiting') {
        return ['progress', `Waiting for the person at ${host} to allow this connection…`,
          `They have ${Number(presence?.timeoutSeconds) || 30} s to answer.`];
      }
      const passing = flashed && flashed.until > performance.now() ? flashed.text : '';
      const tip = 'Ctrl+Alt+Shift moves the keyboard to the toolbar.';
      const text = access === 'view-only' ? `Watching ${host} (view only).` : `Connected to ${host}.`;
      return [passing ? 'bad' : 'good', passing || text, [passing ? text : '', presenceText(), tip].filter(Boolean).join(' ')];
    }
    case 'ended-by-host': return ['bad', 'The person at the host ended the session.', 'The host takes no new controllers for a while.'];
    case 'refused': return ['bad', 'The host is not taking controllers now.',
      'The person at the host ended all sessions; they can allow controllers again on the host.'];
    case 'denied': return ['bad', 'The person at the host denied the connection.', ''];
    case 'no-answer': return ['bad', 'Nobody at the host allowed the connection in time.', 'Ask the person at the host to be ready, then press Connect.'];
    case 'reconnecting': {
      const left = seconds(retry.at - performance.now());
      return ['progress', `Connection lost (${lossText(retry.state, retry.detail)}).`,
        `Trying again in ${left} s (attempt ${backoff.attempts}). Disconnect stops it.`];
    }
    case 'gave-up': return ['bad', `Could not reconnect (${lossText(detail.state, detail.detail)}).`, 'Press Connect to try again.'];
    case 'wrong-pin': {
      const left = seconds(lockedUntil - performance.now());
      if (detail?.wasKept) {
        return ['bad', "The host's PIN may have changed.",
          left > 0 ? `Try again in ${left} s.` : 'The PIN that worked before was refused: enter the one the host shows now.'];
      }
      return ['bad', 'Wrong PIN.', left > 0 ? `Too many wrong PINs: try again in ${left} s.` : 'Check the PIN shown on the host.'];
    }
    case 'locked-out': {
      const left = seconds(lockedUntil - performance.now());
      return ['bad', 'Locked out after too many wrong attempts.', left > 0 ? `Try again in ${left} s.` : 'You may try again now.'];
    }
    case 'host-offline':
      if (detail?.reason === 'host went offline') return ['bad', 'The host went offline.', 'Press Connect once it is back.'];
      return ['bad', 'No host with this ID is online.', again || 'Check the ID, and that Farlook runs on the host.'];
    case 'host-busy': return ['bad', 'The host is busy.', 'It has as many controllers as it takes; try again later.'];
    case 'server-unreachable':
      return detail?.timedOut
        ? ['bad', `The server did not answer within ${timeoutText}.`, `Check your network; the server at ${location.host} may be down or overloaded.`]
        : ['bad', 'The server cannot be reached.', `Check your network; the server at ${location.host} may be down.`];
    case 'host-silent':
      return ['bad', `The host did not answer within ${timeoutText}.`, 'It may be busy or stuck; try again, or restart Farlook on the host.'];
    case 'webrtc-failed':
      return ['bad', `Could not connect to ${host}${detail?.timedOut ? ` within ${timeoutText}` : ''}.`,
        'Check that this browser may use WebRTC on this network (a firewall, VPN or privacy setting may block it).'];
    case 'disconnected': return ['bad', `Disconnected: ${detail?.reason || 'connection lost'}.`, ''];
    default: return ['bad', `Error: ${detail?.reason || state}.`, ''];
  }
}

function lossText(state, detail) {
  const texts = {
    'host-offline': 'the host is offline',
    'server-unreachable': 'the server cannot be reached',
    'host-silent': 'the host does not answer',
    'webrtc-failed': 'WebRTC could not connect',
    'host-busy': 'the host is busy',
    'locked-out': 'locked out for a while',
  };
  return texts[state] ?? detail?.reason ?? state;
}

function render() {
  const { state, detail } = current;
  const [tone, text, hint] = describe(state, detail);
  body.dataset.state = state;
  body.dataset.tone = tone;
  if (statusEl.textContent !== text) statusEl.textContent = text;
  if (hintEl.textContent !== hint) hintEl.textContent = hint;
  const live = LIVE.has(state);
  connectButton.hidden = live;
  disconnectButton.hidden = !live;
  // Until a lock-out ends, another attempt would only be refused.
  connectButton.disabled = (state === 'locked-out' || state === 'wrong-pin') && lockedUntil > performance.now();
  tools.hidden = state !== 'connected';
  retryNowButton.hidden = state !== 'reconnecting';
  viewOnlyBox.disabled = live;
  body.dataset.access = state === 'connected' ? access ?? '' : '';
  // The key field takes the keyboard only while connected; otherwise Tab
  // must move through the form and leave the page.
  keySink.tabIndex = state === 'connected' ? 0 : -1;
}

function setState(state, detail = null) {
  const was = current.state;
  current = { state, detail };
  if (state === 'locked-out' || state === 'wrong-pin') lockedUntil = performance.now() + (Number(detail?.retryAfter) || 0) * 1000;
  render();
  // Keys go to the remote desktop once it is there, not into the form.
  if (state === 'connected' && was !== 'connected') keySink.focus({ preventScroll: true });
  if (state === 'wrong-pin') {
    // Another go at the PIN should need no click.
    pinInput.focus();
    pinInput.select();
  }
  if (state !== 'connected') {
    // While a kept session is got back, its last picture stays, dimmed.
    // The video's last picture is kept in the canvas as a frame's would be.
    if (video.active) video.snapshot(canvas);
    canvas.hidden = !(LIVE.has(state) && target?.kept && canvas.width > 0);
    canvas.classList.toggle('stale', !canvas.hidden);
    videoEl.hidden = true;
    releaseInput();
    if (!LIVE.has(state) || state === 'reconnecting') control = null;
  }
}

// --- monitors -------------------------------------------------------------

// The monitor watched is remembered by its name, per host ID.
const monitorKey = (id) => `farlook.monitor.${id}`;

let monitors = []; // the host's list, as it last came
let watching = null; // the name of the monitor watched, when storage keeps nothing

// The session watches m: the primary is asked for as no choice at all.
function watch(m) {
  watching = m.name;
  monitorMenu.value = String(m.index);
  session?.chooseMonitor(m.primary ? null : m.index);
}

// The host listed its monitors (again): the menu shows them when there is a
// choice, and the session watches the remembered one, or the primary.
function showMonitors(list) {
  monitors = list;
  monitorMenu.replaceChildren(...list.map((m, i) => new Option(monitorLabel(m, i), String(m.index))));
  monitorMenu.hidden = list.length < 2;
  const pick = chosenMonitor(list, (target && safeStorage('get', monitorKey(target.id))) ?? watching);
  if (pick) watch(pick);
}
monitorMenu.addEventListener('change', () => {
  const m = monitors.find((x) => String(x.index) === monitorMenu.value);
  if (!m) return;
  if (target) safeStorage('set', monitorKey(target.id), m.name);
  watch(m);
  keySink.focus({ preventScroll: true });
});

// --- sessions -------------------------------------------------------------

function wsURL(id, hash) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const q = new URLSearchParams({ role: 'controller', id, pin: hash });
  return `${scheme}//${location.host}/ws?${q}`;
}

function stopRetry() {
  if (retry) clearTimeout(retry.timer);
  retry = null;
}

function startSession() {
  stopRetry();
  releaseInput();
  if (session) session.close();
  control = null;
  files.reset();
  hostLabel = '';
  view.reset();
  video.reset();
  body.dataset.road = 'jpeg';
  monitors = [];
  monitorMenu.replaceChildren();
  monitorMenu.hidden = true;
  access = presence = flashed = null;
  counters = { meter: new RateMeter(), bytes: new ByteRate(), changes: new ChangeWatch(), link: new LinkMeter(), seen: 0, rtt: null, video: null };
  const mine = new ControllerSession(wsURL(target.id, target.hash), {
    onState: (state, detail) => {
      if (session !== mine) return;
      if (state === 'negotiating' && detail) hostLabel = detail.name ? `${detail.name} (${detail.os || 'unknown'})` : '';
      if (state === 'connected') {
        target.kept = true;
        backoff.reset();
        // A host that asks its user first keeps a new controller waiting.
        if (access === null) access = viewOnlyBox.checked ? 'view-only' : 'control';
      }
      if (LIVE.has(state)) setState(state, detail);
      else ended(state, detail);
    },
    onFrames: (ch) => {
      ch.onmessage = (ev) => {
        if (session !== mine || !(ev.data instanceof ArrayBuffer)) return;
        counters.bytes.add(ev.data.byteLength, performance.now());
        counters.changes.push(ev.data, performance.now());
        view.push(ev.data);
      };
    },
    onVideo: (track) => {
      if (session === mine) video.attach(track);
    },
    onControl: (ch) => {
      if (session !== mine) return;
      control = ch;
      ch.addEventListener('message', (ev) => {
        const text = clipboardText(ev.data);
        if (text === null || session !== mine) return;
        hostCopy = text;
        offerHostCopy();
      });
    },
    onFiles: (ch) => {
      if (session === mine) files.use(ch);
    },
    onMonitors: (list) => {
      if (session === mine) showMonitors(list);
    },
    onHost: (msg) => {
      if (session !== mine) return;
      if (msg.type === 'access' && ['waiting', 'control', 'view-only'].includes(msg.state)) access = msg.state;
      if (msg.type === 'presence' || msg.type === 'access') presence = { ...presence, ...msg };
      render();
    },
  }, { viewOnly: viewOnlyBox.checked, video: VIDEO_CODECS, quality: qualityChoice });
  session = mine;
  setState('connecting');
}

// A session is over; a kept login tries again unless the reason says not to.
function ended(state, detail) {
  session = null;
  if (state === 'idle') return;
  if (detail?.wasConnected) backoff.seen(performance.now());
  if (target?.kept && shouldRetry(state)) {
    const wait = backoff.next(performance.now(), detail?.retryAfter);
    if (wait === null) {
      setState('gave-up', { state, detail });
      return;
    }
    retry = { at: performance.now() + wait, timer: setTimeout(startSession, wait), state, detail };
    setState('reconnecting', { reason: detail?.reason });
    return;
  }
  if (target?.kept) detail = { ...detail, wasKept: true };
  target = null;
  setState(state, detail);
}

async function connect() {
  stopRetry();
  if (session) session.close();
  session = null;
  target = null;
  const id = normalizeID(idInput.value);
  if (!id) {
    setState('error', { reason: 'enter the device ID' });
    idInput.focus();
    return;
  }
  if (!globalThis.crypto?.subtle) {
    setState('error', { reason: 'this page needs https (or localhost) to hash the PIN' });
    return;
  }
  const hash = await hashPin(id, pinInput.value);
  target = { id, hash, kept: false };
  backoff.reset();
  startSession();
}

function disconnect() {
  releaseInput(); // while the control channel is still open
  stopRetry();
  target = null;
  const s = session;
  session = null;
  s?.close();
  setState('idle', { byUser: true });
}

form.addEventListener('submit', (ev) => {
  ev.preventDefault();
  connect();
});
disconnectButton.addEventListener('click', disconnect);
retryNowButton.addEventListener('click', () => {
  if (current.state === 'reconnecting' && target) startSession();
});

// Leaving (or reloading) the page would drop a working session.
window.addEventListener('beforeunload', (ev) => {
  if (!LIVE.has(current.state)) return;
  ev.preventDefault();
  ev.returnValue = '';
});

// --- full screen ----------------------------------------------------------

fullscreenButton.hidden = !document.fullscreenEnabled;
fullscreenButton.addEventListener('click', async () => {
  if (document.fullscreenElement) {
    await document.exitFullscreen().catch(() => {});
    return;
  }
  try {
    await document.documentElement.requestFullscreen({ navigationUI: 'hide' });
  } catch {
    return;
  }
  // With the keyboard locked, Escape and the browser's shortcuts reach the
  // host; holding Escape still leaves full screen.
  try {
    await navigator.keyboard?.lock?.();
    body.dataset.keyboardLock = navigator.keyboard?.lock ? 'on' : 'none';
  } catch {
    body.dataset.keyboardLock = 'none';
  }
  keySink.focus({ preventScroll: true });
});
document.addEventListener('fullscreenchange', () => {
  const on = Boolean(document.fullscreenElement);
  body.classList.toggle('fullscreen', on);
  body.classList.remove('bar-shown');
  fullscreenButton.textContent = on ? 'Leave full screen' : 'Full screen';
  fullscreenButton.title = on && body.dataset.keyboardLock !== 'on' ? 'Escape also leaves full screen in this browser' : '';
  if (!on) {
    navigator.keyboard?.unlock?.();
    delete body.dataset.keyboardLock;
  }
  layout();
});
// The hidden bar comes back at the top edge and goes once the pointer leaves it.
document.addEventListener('pointermove', (ev) => {
  if (!body.classList.contains('fullscreen')) return;
  if (ev.clientY <= 4) body.classList.add('bar-shown');
  else if (ev.clientY > bar.offsetHeight + 24 && !bar.contains(document.activeElement)) body.classList.remove('bar-shown');
});
document.addEventListener('pointerdown', (ev) => {
  if (body.classList.contains('fullscreen') && ev.clientY <= 24) body.classList.add('bar-shown');
});

// --- statistics and countdowns ---------------------------------------------

let lastStatsAt = 0;
setInterval(() => {
  const now = performance.now();
  if (['reconnecting', 'locked-out', 'wrong-pin'].includes(current.state) || (flashed && current.state === 'connected')) {
    if (flashed && flashed.until <= now) flashed = null;
    render();
  }
  if (!counters) return;
  const drawn = view.drawn + video.decoded;
  for (; counters.seen < drawn; counters.seen++) counters.meter.tick(now);
  const fps = counters.meter.rate(now);
  body.dataset.frames = String(drawn);
  body.dataset.fps = String(fps);
  body.dataset.road = video.active ? 'video' : 'jpeg';
  body.dataset.videoFrames = String(video.decoded);
  const connected = current.state === 'connected';
  const rates = counters.link.rates(now);
  // The picture's bitrate from getStats; the frames counted here until it has two samples.
  const bps = rates ? rates.bps : counters.bytes.bitsPerSecond(now);
  if (connected && video.active) {
    statsEl.textContent = statsLine({ codec: counters.video?.codec || 'video', width: video.width, height: video.height,
      fps, bps, rttMs: counters.rtt, still: counters.link.videoStill(now), lossPercent: rates?.lossPercent ?? null });
  } else if (connected && view.drawn > 0) {
    statsEl.textContent = statsLine({ codec: 'JPEG', fps, width: view.width, height: view.height,
      bps, rttMs: counters.rtt, still: counters.changes.still(now) });
    if (canvas.hidden || canvas.classList.contains('stale')) {
      canvas.hidden = false;
      canvas.classList.remove('stale');
      layout();
    }
  } else {
    statsEl.textContent = '';
  }
  const warning = connected ? linkWarning(rates) : '';
  if (warnEl.textContent !== warning) warnEl.textContent = warning;
  if (connected && session?.pc && now - lastStatsAt >= 1000) {
    lastStatsAt = now;
    const mine = counters;
    session.pc.getStats().then((report) => {
      const sample = linkSample(report.values());
      mine.link.push(performance.now(), sample);
      mine.rtt = sample.rttMs;
      if (sample.video) mine.video = sample.video;
    }).catch(() => {});
  }
}, 250);

setState('idle');
idInput.focus();
