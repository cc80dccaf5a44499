#!/usr/bin/python3
"""A controller made of aiortc, driven over JSON lines.

stdin carries what the signaling server would relay from the host ("offer",
"ice") and commands of the test ("cmd"); stdout carries what the controller
sends to the host ("answer", "ice") and reports of what it saw ("event").
Every peer connection is named by its session id and by "gen", the number
of offers seen before it for that id, so a replaced connection can still be
watched. Needs Debian's python3-aiortc: run it with /usr/bin/python3.
"""
import asyncio
import hashlib
import json
import os
import re
import sys
import time

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback import include_loopback_in_ice

include_loopback_in_ice()


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Session:
    def __init__(self, sid, gen, early_ice):
        self.sid = sid
        self.gen = gen
        self.early_ice = early_ice
        self.pc = RTCPeerConnection()
        self.channels = {}
        self.remote_set = False
        self.pending = []  # host candidates that came before the offer
        self.keep_bytes = False  # report each message's bytes, in hex
        self.slow = 0.0  # seconds each message holds the whole controller up

        @self.pc.on("datachannel")
        def on_datachannel(ch):
            self.channels[ch.label] = ch
            self.event("open", label=ch.label, ordered=ch.ordered,
                       maxRetransmits=ch.maxRetransmits,
                       maxPacketLifeTime=ch.maxPacketLifeTime,
                       protocol=ch.protocol, negotiated=ch.negotiated, id=ch.id)

            @ch.on("message")
            def on_message(data):
                binary = isinstance(data, (bytes, bytearray))
                raw = bytes(data) if binary else data.encode()
                extra = dict(hex=raw.hex()) if self.keep_bytes else {}
                if self.slow:
                    time.sleep(self.slow)  # a reader that lags: nothing else runs meanwhile
                self.event("message", label=ch.label, binary=binary, size=len(raw),
                           sha256=hashlib.sha256(raw).hexdigest(), **extra)

            @ch.on("close")
            def on_close():
                self.event("close", label=ch.label)

        @self.pc.on("connectionstatechange")
        def on_state():
            self.event("connectionstate", state=self.pc.connectionState)

    def event(self, name, **fields):
        emit(dict(type="event", sessionId=self.sid, gen=self.gen, event=name, **fields))

    async def add_candidate(self, record):
        text = (record or {}).get("candidate") or ""
        if text.startswith("candidate:"):
            text = text[len("candidate:"):]
        if not text:
            return
        cand = candidate_from_sdp(text)
        cand.sdpMid = record.get("sdpMid")
        cand.sdpMLineIndex = record.get("sdpMLineIndex")
        await self.pc.addIceCandidate(cand)

    async def offer(self, sdp):
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp["sdp"], type=sdp["type"]))
        self.remote_set = True
        for record in self.pending:
            await self.add_candidate(record)
        self.pending.clear()
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        answer = self.pc.localDescription.sdp
        # aiortc puts every candidate into the answer; send them as a trickling
        # controller would, and leave them out of the description.
        mid = re.search(r"^a=mid:(\S+)", answer, re.M)
        candidates = [dict(candidate=line[2:], sdpMid=mid.group(1) if mid else "0",
                           sdpMLineIndex=0, usernameFragment=None)
                      for line in answer.split("\r\n") if line.startswith("a=candidate:")]
        answer = "".join(line + "\r\n" for line in answer.split("\r\n")
                         if line and not line.startswith("a=candidate:")
                         and line != "a=end-of-candidates")
        ice = [dict(type="ice", sessionId=self.sid, candidate=c) for c in candidates]
        msg = dict(type="answer", sessionId=self.sid, sdp=dict(type="answer", sdp=answer))
        for m in (ice + [msg]) if self.early_ice else ([msg] + ice):
            emit(m)

    async def ice(self, record):
        if not self.remote_set:
            self.pending.append(record)
        else:
            await self.add_candidate(record)


class Controller:
    def __init__(self):
        self.sessions = {}   # (sid, gen) -> Session
        self.early_ice = set()
        self.keep_bytes = set()
        self.slow = {}  # sid -> seconds per message

    def session(self, sid, gen):
        s = self.sessions.get((sid, gen))
        if s is None:
            s = Session(sid, gen, sid in self.early_ice)
            s.keep_bytes = sid in self.keep_bytes
            s.slow = self.slow.get(sid, 0.0)
            self.sessions[(sid, gen)] = s
        return s

    def latest(self, sid):
        gens = [g for (i, g) in self.sessions if i == sid]
        return self.sessions[(sid, max(gens))] if gens else None

    async def handle(self, msg):
        t = msg.get("type")
        sid = msg.get("sessionId", "")
        # The test's relay says which of the host's connections a message is for.
        gen = msg.get("gen", 0)
        if t == "offer":
            await self.session(sid, gen).offer(msg["sdp"])
        elif t == "ice":
            await self.session(sid, gen).ice(msg.get("candidate"))
        elif t == "cmd":
            op = msg["op"]
            if op == "early_ice":
                self.early_ice.add(sid)
            elif op == "keep_bytes":
                self.keep_bytes.add(sid)
            elif op == "slow":
                self.slow[sid] = float(msg["seconds"])
            elif op == "send":
                s = self.latest(sid)
                ch = s.channels.get(msg["label"]) if s else None
                if ch is None or ch.readyState != "open":
                    emit(dict(type="event", sessionId=sid, event="send_failed", label=msg["label"]))
                    return
                data = bytes.fromhex(msg["hex"]) if msg.get("binary") else msg["text"]
                # padTo: spaces up to that many bytes, made here (a test's
                # pipe need not carry a message of many MiB)
                pad = msg.get("padTo", 0) - len(data if msg.get("binary") else data.encode())
                if pad > 0:
                    data += b" " * pad if msg.get("binary") else " " * pad
                if "ppid" in msg:
                    # With the payload protocol id given, as no browser sends
                    # any more (the deprecated partial ids: 52 binary, 54 text), in the
                    # channel's order
                    sctp = ch.transport
                    raw = data if msg.get("binary") else data.encode()
                    sctp._data_channel_queue.append((ch, int(msg["ppid"]), raw))
                    asyncio.ensure_future(sctp._data_channel_flush())
                else:
                    ch.send(data)
                emit(dict(type="event", sessionId=sid, gen=s.gen, event="sent", label=msg["label"]))
            elif op == "close":
                # Ends the latest connection of sid from this side (an abort
                # of the association, then the DTLS alert), without waiting
                s = self.latest(sid)
                if s:
                    asyncio.ensure_future(s.pc.close())
            elif op == "quit":
                raise SystemExit(0)


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 24)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    controller = Controller()
    emit(dict(type="ready"))
    while True:
        line = await reader.readline()
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        try:
            await controller.handle(json.loads(line))
        except SystemExit:
            break
        except Exception as e:  # reported, so the test sees it, and the controller goes on
            emit(dict(type="event", event="error", text=repr(e)))
    for s in controller.sessions.values():
        await s.pc.close()


if __name__ == "__main__":
    asyncio.run(main())
