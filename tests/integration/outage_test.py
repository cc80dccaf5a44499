#!/usr/bin/python3
"""Signaling outages with controllers connected leave nothing behind.

A real farlook-host on a private Xvfb is online at farlook-signal. Ten times:
three aiortc controllers log in and receive frames, the server is killed, the
controllers go away (their peer connections closed, as a closed browser tab
would), and the server comes back. Nobody tells the host "controller_left",
so it must end those sessions itself. After the ten outages the host's
threads, descriptors and resident memory are within 10% of what they were
after the first one.
Usage: outage_test.py FARLOOK_SIGNAL FARLOOK_HOST SOURCE_DIR
"""
import asyncio
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

import websockets
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback import free_port, include_loopback_in_ice, pin_hash

include_loopback_in_ice()

DEVICE, PIN = "135792468", "8642"
OUTAGES, CONTROLLERS = 10, 3


def footprint(pid):
    status = open(f"/proc/{pid}/status").read()
    field = lambda name: int(next(l for l in status.splitlines() if l.startswith(name + ":")).split()[1])
    return {"rss_kib": field("VmRSS"), "threads": field("Threads"), "fds": len(os.listdir(f"/proc/{pid}/fd"))}


class Controller:
    """Logs in, answers the host's offer and counts JPEG frames."""

    def __init__(self, url):
        self.url, self.frames, self.pc, self.ws, self.task = url, 0, None, None, None

    async def start(self):
        self.ws = await websockets.connect(f"{self.url}?role=controller&id={DEVICE}&pin={pin_hash(DEVICE, PIN)}")
        accepted = json.loads(await self.ws.recv())
        assert accepted["type"] == "accepted", accepted
        self.pc = RTCPeerConnection()

        @self.pc.on("datachannel")
        def on_dc(ch):
            if ch.label == "frames":
                ch.on("message", lambda data: setattr(self, "frames", self.frames + (data[:2] == b"\xff\xd8")))

        self.task = asyncio.ensure_future(self.read())

    async def read(self):
        try:
            async for raw in self.ws:
                msg = json.loads(raw)
                if msg.get("type") == "offer":
                    await self.pc.setRemoteDescription(RTCSessionDescription(**msg["sdp"]))
                    await self.pc.setLocalDescription(await self.pc.createAnswer())
                    await self.ws.send(json.dumps({"type": "answer",
                                                   "sdp": {"type": "answer", "sdp": self.pc.localDescription.sdp}}))
                elif msg.get("type") == "ice" and self.pc.remoteDescription:
                    text = (msg.get("candidate") or {}).get("candidate", "").removeprefix("candidate:")
                    if text:
                        c = candidate_from_sdp(text)
                        c.sdpMid, c.sdpMLineIndex = "0", 0
                        await self.pc.addIceCandidate(c)
        except websockets.ConnectionClosed:
            pass  # the server died: the peer connection lives on

    async def close(self):
        await self.pc.close()
        self.task.cancel()


def count(log_path, text):
    with open(log_path) as f:
        return sum(text in line for line in f)


def left_lines(log_path):
    return count(log_path, "Controller left (")


async def outage(signal_cmd, url, log_path, expected_left, server):
    controllers = [Controller(url) for _ in range(CONTROLLERS)]
    for c in controllers:
        await c.start()
    deadline = time.time() + 30
    while time.time() < deadline and min(c.frames for c in controllers) < 1:
        await asyncio.sleep(0.1)
    assert min(c.frames for c in controllers) >= 1, "every controller gets frames"
    server.send_signal(signal.SIGKILL)
    server.wait()
    for c in controllers:
        await c.close()
    server = subprocess.Popen(signal_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The host ends the sessions by itself (their connections closed).
    deadline = time.time() + 40
    while time.time() < deadline and left_lines(log_path) < expected_left:
        await asyncio.sleep(0.2)
    assert left_lines(log_path) >= expected_left, f"{left_lines(log_path)} sessions ended, {expected_left} expected"
    # And it is back online for the next round (it dials again after its pause).
    deadline = time.time() + 20
    while time.time() < deadline and count(log_path, "Online as ") < expected_left // CONTROLLERS + 1:
        await asyncio.sleep(0.2)
    return server


async def scenario(signal_bin, host_bin, source, tmp):
    port = free_port()
    url = f"ws://127.0.0.1:{port}/ws"
    signal_cmd = [signal_bin, "--listen", f"127.0.0.1:{port}"]
    server = subprocess.Popen(signal_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log_path = os.path.join(tmp, "host.log")
    env = {"HOME": tmp, "XDG_CONFIG_HOME": tmp, "PATH": "/usr/bin:/bin", "FARLOOK_XVFB_SCREEN": "640x480x24"}
    host = subprocess.Popen([os.path.join(source, "scripts/with-xvfb"), host_bin, "-server", url,
                             "-id", DEVICE, "-pin", PIN, "-fps", "5"],
                            env=env, stdout=subprocess.DEVNULL, stderr=open(log_path, "w"), start_new_session=True)
    try:
        deadline = time.time() + 20
        while time.time() < deadline and "Online as" not in open(log_path).read():
            await asyncio.sleep(0.1)
        pid = int(subprocess.run(["pgrep", "-n", "-f", f"farlook-host .*-id {DEVICE}"],
                                 capture_output=True, text=True).stdout.split()[0])
        first = None
        for n in range(1, OUTAGES + 1):
            server = await outage(signal_cmd, url, log_path, n * CONTROLLERS, server)
            # The stack tears transports down on threads of its own, and the
            # host hands the freed memory back 2 s after the last session ended.
            await asyncio.sleep(3)
            now = footprint(pid)
            print(f"after outage {n}: {now}", flush=True)
            if first is None:
                first = now
        ok = True
        for key in ("rss_kib", "threads", "fds"):
            limit = first[key] + max(first[key] // 10, 1)
            if now[key] > limit:
                print(f"FAIL: {key} grew from {first[key]} to {now[key]} (limit {limit})")
                ok = False
        return ok
    finally:
        os.killpg(host.pid, signal.SIGTERM)
        host.wait(10)
        server.terminate()
        server.wait(5)


def main():
    signal_bin, host_bin, source = sys.argv[1:4]
    with tempfile.TemporaryDirectory(prefix="farlook-outage-") as tmp:
        try:
            ok = asyncio.run(scenario(signal_bin, host_bin, source, tmp))
        except AssertionError as e:
            print(f"FAIL: {e}")
            print(open(os.path.join(tmp, "host.log")).read()[-3000:])
            ok = False
    print("outages: ok" if ok else "outages: failed")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
