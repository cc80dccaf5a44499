// One controller session: the signaling WebSocket to farlook-signal and the
// WebRTC peer connection that answers the host's offer.

// Server refusals and what the page calls them.
export const REASON_STATES = {
  'wrong PIN': 'wrong-pin',
  'host offline': 'host-offline',
  'locked out': 'locked-out',
  'host went offline': 'host-offline',
};

export class ControllerSession {
  // handlers: onState(state, detail), onFrames(channel), onControl(channel)
  constructor(url, handlers) {
    this.handlers = handlers;
    this.pc = null;
    this.remoteSet = false;
    this.early = []; // host candidates that came before the offer
    this.refusal = null;
    this.ended = false;
    this.chain = Promise.resolve();
    this.ws = new WebSocket(url);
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

  send(msg) {
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(msg));
  }

  async handle(msg) {
    switch (msg.type) {
      case 'accepted':
        this.openPeer();
        this.handlers.onState('negotiating', msg);
        break;
      case 'offer':
        if (!this.pc || !msg.sdp) return;
        await this.pc.setRemoteDescription(msg.sdp);
        await this.pc.setLocalDescription(await this.pc.createAnswer());
        this.send({ type: 'answer', sdp: { type: 'answer', sdp: this.pc.localDescription.sdp } });
        this.remoteSet = true;
        for (const c of this.early.splice(0)) await this.addCandidate(c);
        break;
      case 'ice':
        if (!msg.candidate) return;
        if (this.remoteSet) await this.addCandidate(msg.candidate);
        else this.early.push(msg.candidate);
        break;
      case 'error':
        // The server closes right after telling why; the session is over
        // (also when the host went away: a new login finds it again).
        this.refusal = msg;
        this.end(REASON_STATES[msg.reason] ?? 'error', msg);
        break;
      default:
        break;
    }
  }

  openPeer() {
    // Loopback and LAN peers need no STUN server; nothing here dials out.
    const pc = new RTCPeerConnection({ iceServers: [] });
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
        this.handlers.onControl(ch);
      }
    };
    pc.onconnectionstatechange = () => {
      if (this.ended) return;
      const s = pc.connectionState;
      if (s === 'connected') this.handlers.onState('connected');
      else if (s === 'failed' || s === 'closed') this.end('disconnected', { reason: `connection ${s}` });
    };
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
    this.end('disconnected', { reason: ev.reason || 'connection to the server lost' });
  }

  fail(reason) { this.end('error', { reason }); }

  end(state, detail) {
    if (this.ended) return;
    this.ended = true;
    try { this.ws.close(1000, 'bye'); } catch {}
    try { this.pc?.close(); } catch {}
    this.handlers.onState(state, detail);
  }

  close() { this.end('idle', null); }
}
