// One controller session: the signaling WebSocket to farlook-signal and the
// WebRTC peer connection that answers the host's offer.
//
// A new session is connecting: its WebSocket is being opened. States told to
// onState from there, in the order they come:
//   signaling    the server has the request; it checks the ID and PIN
//   negotiating  the host accepted ("accepted" carries its name and OS)
//   linking      the host's offer is answered; WebRTC connects
//   connected    the peer connection is up
// and one end state:
//   wrong-pin, host-offline, locked-out, host-busy, error   the server refused
//   server-unreachable   the WebSocket never opened, or no answer in time
//   host-silent          the host made no offer in time
//   webrtc-failed        the peer connection did not come up
//   disconnected         a session that had worked was lost
//   ended-by-host, refused, denied, no-answer
//                        the host ended the session and said why (session_ended)
//   idle                 close() was called
// Every end state's detail holds {reason, retryAfter?, wasConnected}.

import { qualityMembers } from './quality.js';

// Server refusals and what the page calls them.
export const REASON_STATES = {
  'wrong PIN': 'wrong-pin',
  'host offline': 'host-offline',
  'locked out': 'locked-out',
  'host went offline': 'host-offline',
  'host reconnected': 'host-offline',
  'host busy': 'host-busy',
};

// How long a connection attempt may take before it is given up.
export const CONNECT_TIMEOUT_MS = 15000;

// Sent on `control` once it opens: frames only when the picture changed (and
// one a second at least), so a still screen costs the host nothing; the
// host's pointer drawn in, so that its own user's moves show; and the host's
// clipboard text whenever it changes; and a files channel to send files on. A
// view-only controller asks for neither clipboard nor files and says it will
// send no input. With video codecs (in order of preference) the host is
// asked to send the picture as video instead. Either way the host is asked
// for its list of monitors; with a monitor (an index of that list) the
// picture and the input are that monitor's. quality: the user's choice of
// picture (see quality.js), as the members that ask for it.
export function frameOptionsMessage({ viewOnly = false, video = [], monitor = null, quality = null } = {}) {
  const options = viewOnly ? { changesOnly: true, cursor: true, viewOnly: true }
    : { changesOnly: true, cursor: true, clipboard: true, files: true };
  if (video.length > 0) options.video = [...video];
  options.monitors = true;
  if (Number.isInteger(monitor) && monitor >= 0) options.monitor = monitor;
  if (quality) Object.assign(options, qualityMembers(quality));
  return { type: 'frame_options', options };
}

// The host's monitors as the page lists them, from its {"type":"monitors"}
// message: entries with a whole index and a positive size, in the host's
// order; anything else is left out.
export function monitorList(msg) {
  if (!msg || !Array.isArray(msg.monitors)) return [];
  return msg.monitors.filter((m) => m && Number.isInteger(m.index) && m.index >= 0
    && m.width > 0 && m.height > 0).map((m) => ({
    index: m.index, name: typeof m.name === 'string' ? m.name : '', x: Number(m.x) || 0, y: Number(m.y) || 0,
    width: m.width, height: m.height, primary: m.primary === true,
  }));
}

// The monitor to watch from a list: the one remembered by name when the host
// still has it, else the primary (else the first).
export function chosenMonitor(list, rememberedName) {
  if (list.length === 0) return null;
  const named = rememberedName ? list.find((m) => m.name === rememberedName) : undefined;
  return named ?? list.find((m) => m.primary) ?? list[0];
}

// How the page names a monitor in its menu.
export function monitorLabel(m, position) {
  const name = m.name ? ` ${m.name}` : '';
  return `Monitor ${position + 1}${name} (${m.width}×${m.height}${m.primary ? ', primary' : ''})`;
}

// The video codecs this browser decodes and the host can send, best first;
// empty where the browser says nothing.
export function videoCodecs(capabilities) {
  const have = new Set((capabilities?.codecs ?? []).map((c) => String(c.mimeType).toLowerCase()));
  return ['VP9', 'VP8'].filter((name) => have.has(`video/${name.toLowerCase()}`));
}

// The reasons of the host's {"type":"session_ended","reason":...} and the
// end states the page calls them; an unknown reason reads as ended by the host.
export const ENDED_STATES = {
  ended_by_host: 'ended-by-host',
  refused: 'refused',
  denied: 'denied',
  no_answer: 'no-answer',
};

// A message the host sent on `control` (text or binary) as an object with a
// string "type", or null.
export function hostMessage(data) {
  let text = data;
  if (data instanceof ArrayBuffer) text = new TextDecoder().decode(data);
  if (typeof text !== 'string') return null;
  try {
    const msg = JSON.parse(text);
    return msg && typeof msg === 'object' && typeof msg.type === 'string' ? msg : null;
  } catch {
    return null;
  }
}

// The text of a message the host sent on `control` (text or binary), when it
// is a "clipboard" message; null otherwise.
export function clipboardText(data) {
  let text = data;
  if (data instanceof ArrayBuffer) text = new TextDecoder().decode(data);
  if (typeof text !== 'string') return null;
  try {
    const msg = JSON.parse(text);
    return msg && msg.type === 'clipboard' && typeof msg.text === 'string' ? msg.text : null;
  } catch {
    return null;
  }
}

// The "iceServers" of a login reply as RTCPeerConnection takes them: TURN
// entries with string credentials; anything else is left out.
export function relayServers(list) {
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const s of list.slice(0, 4)) {
    if (!s || typeof s !== 'object') continue;
    const urls = (Array.isArray(s.urls) ? s.urls : [s.urls])
      .filter((u) => typeof u === 'string' && /^turns?:/.test(u));
    if (urls.length === 0 || typeof s.username !== 'string' || typeof s.credential !== 'string') continue;
    out.push({ urls, username: s.username, credential: s.credential });
  }
  return out;
}

export class ControllerSession {
  // handlers: onState(state, detail), onFrames(channel), onControl(channel),
  // onHost(message) for the host's "access" and "presence" messages,
  // onVideo(track), onMonitors(list) for the host's monitors. video: the
  // codecs to ask the host for (none: JPEG frames). quality: the user's
  // choice of picture (see quality.js).
  constructor(url, handlers, { timeoutMs = CONNECT_TIMEOUT_MS, timers = globalThis, viewOnly = false, video = [],
    quality = null } = {}) {
    this.handlers = handlers;
    this.viewOnly = viewOnly;
    this.video = video;
    this.monitor = null; // the host's primary
    this.quality = quality;
    this.control = null;
    this.timers = timers;
    this.pc = null;
    this.remoteSet = false;
    this.early = []; // host candidates that came before the offer
    this.phase = 'connecting';
    this.wsOpened = false;
    this.wasConnected = false;
    this.ended = false;
    this.chain = Promise.resolve();
    this.timer = timers.setTimeout(() => this.timedOut(), timeoutMs);
    this.ws = new WebSocket(url);
    this.ws.onopen = () => {
      this.wsOpened = true;
      this.enter('signaling');
    };
    this.ws.onmessage = (ev) => {
      let msg;
      try { msg = JSON.parse(ev.data); } catch { return; }
      if (!msg || typeof msg !== 'object') return;
      // One message at a time, in order: an "ice" must not overtake the offer
      // that is still being applied.
      this.chain = this.chain.then(() => this.handle(msg)).catch((err) => this.fail(String(err)));
    };
    this.ws.onclose = (ev) => this.signalingClosed(ev);
    this.ws.onerror = () => {};
  }

  enter(phase, detail = null) {
    if (this.ended || this.phase === 'connected') return;
    this.phase = phase;
    this.handlers.onState(phase, detail);
  }

  send(msg) {
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(msg));
  }

  async handle(msg) {
    if (this.ended) return;
    switch (msg.type) {
      case 'accepted':
        this.openPeer(relayServers(msg.iceServers));
        this.enter('negotiating', msg);
        break;
      case 'offer':
        if (!this.pc || !msg.sdp) return;
        await this.pc.setRemoteDescription(msg.sdp);
        await this.pc.setLocalDescription(await this.pc.createAnswer());
        this.send({ type: 'answer', sdp: { type: 'answer', sdp: this.pc.localDescription.sdp } });
        this.remoteSet = true;
        for (const c of this.early.splice(0)) await this.addCandidate(c);
        this.enter('linking');
        break;
      case 'ice':
        if (!msg.candidate) return;
        if (this.remoteSet) await this.addCandidate(msg.candidate);
        else this.early.push(msg.candidate);
        break;
      case 'error':
        // The server closes right after telling why; the session is over
        // (also when the host went away: a new login finds it again).
        this.end(REASON_STATES[msg.reason] ?? 'error', { reason: msg.reason, retryAfter: msg.retryAfter });
        break;
      default:
        break;
    }
  }

  openPeer(iceServers = []) {
    // Loopback and LAN peers need no STUN server; only a relay that the server
    // handed out for this session is dialled.
    const pc = new RTCPeerConnection({ iceServers });
    this.pc = pc;
    pc.onicecandidate = (ev) => {
      if (ev.candidate && ev.candidate.candidate) this.send({ type: 'ice', candidate: ev.candidate.toJSON() });
    };
    pc.ondatachannel = (ev) => {
      const ch = ev.channel;
      if (ch.label === 'frames') {
        ch.binaryType = 'arraybuffer';
        this.handlers.onFrames(ch);
      } else if (ch.label === 'control') {
        ch.binaryType = 'arraybuffer';
        this.control = ch;
        const ask = () => this.askOptions();
        if (ch.readyState === 'open') ask();
        else ch.addEventListener('open', ask, { once: true });
        ch.addEventListener('message', (ev) => this.hostSaid(hostMessage(ev.data)));
        this.handlers.onControl(ch);
      } else if (ch.label === 'files') {
        ch.binaryType = 'arraybuffer';
        this.handlers.onFiles?.(ch);
      }
    };
    // The host adds its video track by a second offer, answered as the first.
    pc.ontrack = (ev) => {
      if (!this.ended && ev.track.kind === 'video') this.handlers.onVideo?.(ev.track);
    };
    pc.onconnectionstatechange = () => {
      if (this.ended) return;
      const s = pc.connectionState;
      if (s === 'connected') {
        this.timers.clearTimeout(this.timer);
        this.wasConnected = true;
        this.enter('connected');
        this.phase = 'connected';
      } else if (s === 'failed' || s === 'closed') {
        if (this.wasConnected) this.end('disconnected', { reason: 'connection to the host lost' });
        else this.end('webrtc-failed', { reason: `WebRTC connection ${s}` });
      }
    };
  }

  askOptions() {
    const options = frameOptionsMessage({ viewOnly: this.viewOnly, video: this.video, monitor: this.monitor,
      quality: this.quality });
    try { this.control?.send(JSON.stringify(options)); } catch {}
  }

  // Another picture quality: the options are sent again, whole, with it.
  setQuality(quality) {
    this.quality = quality;
    if (this.control?.readyState === 'open') this.askOptions();
  }

  // Watch and steer another of the host's monitors (its index in the list;
  // null: the primary). The options are sent again, whole, with it.
  chooseMonitor(index) {
    if (index === this.monitor) return;
    this.monitor = index;
    if (this.control?.readyState === 'open') this.askOptions();
  }

  hostSaid(msg) {
    if (!msg || this.ended) return;
    if (msg.type === 'monitors') {
      this.handlers.onMonitors?.(monitorList(msg));
      return;
    }
    if (msg.type === 'session_ended') {
      const reason = typeof msg.reason === 'string' ? msg.reason : '';
      this.end(ENDED_STATES[reason] ?? 'ended-by-host', { reason });
    } else if (msg.type === 'access' || msg.type === 'presence') {
      this.handlers.onHost?.(msg);
    }
  }

  async addCandidate(c) {
    if (!c.candidate || c.candidate === 'candidate:') return;
    try {
      await this.pc.addIceCandidate({ candidate: c.candidate, sdpMid: c.sdpMid ?? undefined,
                                      sdpMLineIndex: c.sdpMLineIndex ?? 0 });
    } catch {
      // A media id the offer does not carry: the line index alone will do.
      try { await this.pc.addIceCandidate({ candidate: c.candidate, sdpMLineIndex: c.sdpMLineIndex ?? 0 }); } catch {}
    }
  }

  signalingClosed(ev) {
    if (this.ended) return;
    // A live peer connection needs the server no longer.
    if (this.pc && this.pc.connectionState === 'connected') return;
    // Let a refusal that came with the close be read first.
    this.chain = this.chain.then(() => {
      if (this.ended) return;
      if (!this.wsOpened) this.end('server-unreachable', { reason: 'the server could not be reached' });
      else this.end('disconnected', { reason: ev.reason || 'connection to the server lost' });
    });
  }

  timedOut() {
    if (this.ended || this.wasConnected) return;
    const reasons = {
      connecting: ['server-unreachable', 'the server did not answer'],
      signaling: ['server-unreachable', 'the server did not answer'],
      negotiating: ['host-silent', 'the host did not answer'],
      linking: ['webrtc-failed', 'the WebRTC connection did not come up'],
    };
    const [state, reason] = reasons[this.phase] ?? ['error', 'timed out'];
    this.end(state, { reason, timedOut: true });
  }

  fail(reason) { this.end('error', { reason }); }

  end(state, detail) {
    if (this.ended) return;
    this.ended = true;
    this.timers.clearTimeout(this.timer);
    try { this.ws.close(1000, 'bye'); } catch {}
    try { this.pc?.close(); } catch {}
    this.handlers.onState(state, detail && { ...detail, wasConnected: this.wasConnected });
  }

  close() { this.end('idle', null); }
}
