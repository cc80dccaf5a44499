#!/usr/bin/python3
"""A controller that never asks for anything: aiortc logs in at farlook-signal,
answers every offer the host makes, and counts the JPEG frames it gets for
SECONDS after the first one. Prints one JSON line: the offers it was made
(their media sections and media ids), the frames, and the size and the colour
at (X, Y) of the last frame.
Usage: plain_controller.py WS_URL DEVICE PIN SECONDS X Y
"""
import asyncio
import io
import json
import os
import sys

import websockets
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback import include_loopback_in_ice, pin_hash

include_loopback_in_ice()


def sections(sdp):
    out = []
    for line in sdp.splitlines():
        if line.startswith("m="):
            out.append({"media": line[2:].split(" ")[0], "mid": None})
        elif line.startswith("a=mid:") and out:
            out[-1]["mid"] = line[6:]
    return out


async def main(url, device, pin, seconds, x, y):
    ws = await websockets.connect(f"{url}?role=controller&id={device}&pin={pin_hash(device, pin)}")
    accepted = json.loads(await ws.recv())
    assert accepted["type"] == "accepted", accepted
    pc = RTCPeerConnection()
    state = {"offers": [], "frames": 0, "bad": 0, "first": None, "last": None}
    got_first = asyncio.Event()

    @pc.on("datachannel")
    def on_dc(ch):
        if ch.label != "frames":
            return

        def on_message(data):
            if not isinstance(data, bytes) or data[:2] != b"\xff\xd8":
                state["bad"] += 1
                return
            state["frames"] += 1
            state["last"] = data
            got_first.set()

        ch.on("message", on_message)

    async def read():
        async for raw in ws:
            msg = json.loads(raw)
            if msg.get("type") == "offer":
                state["offers"].append(sections(msg["sdp"]["sdp"]))
                await pc.setRemoteDescription(RTCSessionDescription(**msg["sdp"]))
                await pc.setLocalDescription(await pc.createAnswer())
                await ws.send(json.dumps({"type": "answer", "sdp": {"type": "answer", "sdp": pc.localDescription.sdp}}))
            elif msg.get("type") == "ice" and pc.remoteDescription:
                text = (msg.get("candidate") or {}).get("candidate", "").removeprefix("candidate:")
                if text:
                    c = candidate_from_sdp(text)
                    c.sdpMid, c.sdpMLineIndex = "0", 0
                    await pc.addIceCandidate(c)

    reader = asyncio.ensure_future(read())
    result = {}
    try:
        await asyncio.wait_for(got_first.wait(), 20)
        start = state["frames"]
        await asyncio.sleep(seconds)
        img = Image.open(io.BytesIO(state["last"])).convert("RGB")
        result = {"frames": state["frames"] - start, "bad": state["bad"], "size": list(img.size),
                  "pixel": list(img.getpixel((x * img.size[0] // 1280, y * img.size[1] // 720)))}
    except asyncio.TimeoutError:
        result = {"frames": 0, "error": "no frame in 20 s"}
    result["offers"] = state["offers"]
    print(json.dumps(result), flush=True)
    reader.cancel()
    await pc.close()
    await ws.close()


if __name__ == "__main__":
    a = sys.argv
    asyncio.run(main(a[1], a[2], a[3], float(a[4]), int(a[5]), int(a[6])))
