#!/usr/bin/python3
"""A controller that watches one monitor: aiortc logs in at farlook-signal,
asks on control for the host's monitors, picks the one named NAME, and then
takes JPEG frames of it for SECONDS. Then it clicks at (FX, FY), fractions of
the picture. Prints one JSON line: the monitors it was told of, the frames
of the chosen monitor, and the size and the colour at the middle of the last.
Usage: monitor_controller.py WS_URL DEVICE PIN NAME SECONDS FX FY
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


async def main(url, device, pin, name, seconds, fx, fy):
    ws = await websockets.connect(f"{url}?role=controller&id={device}&pin={pin_hash(device, pin)}")
    accepted = json.loads(await ws.recv())
    assert accepted["type"] == "accepted", accepted
    pc = RTCPeerConnection()
    state = {"monitors": None, "chosen": None, "frames": 0, "last": None, "control": None}
    chosen = asyncio.Event()
    loop = asyncio.get_running_loop()

    def options(extra):
        return json.dumps({"type": "frame_options", "options": {"monitors": True, **extra}})

    @pc.on("datachannel")
    def on_dc(ch):
        if ch.label == "frames":
            def on_frame(data):
                # Frames in flight when the choice was made are not counted.
                if state["chosen"] is None or loop.time() < state["chosen"] + 0.5:
                    return
                if isinstance(data, bytes) and data[:2] == b"\xff\xd8":
                    state["frames"] += 1
                    state["last"] = data
            ch.on("message", on_frame)
        elif ch.label == "control":
            state["control"] = ch

            def on_control(data):
                msg = json.loads(data)
                if msg.get("type") != "monitors" or state["chosen"] is not None:
                    return
                state["monitors"] = msg["monitors"]
                for m in msg["monitors"]:
                    if m["name"] == name:
                        ch.send(options({"monitor": m["index"]}))
                        state["chosen"] = loop.time()
                        chosen.set()

            ch.on("message", on_control)
            if ch.readyState == "open":
                ch.send(options({}))
            else:
                ch.on("open", lambda: ch.send(options({})))

    async def read():
        async for raw in ws:
            msg = json.loads(raw)
            if msg.get("type") == "offer":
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
        await asyncio.wait_for(chosen.wait(), 20)
        await asyncio.sleep(seconds)
        result = {"monitors": state["monitors"], "frames": state["frames"]}
        if state["last"] is not None:
            img = Image.open(io.BytesIO(state["last"])).convert("RGB")
            result["size"] = list(img.size)
            result["pixel"] = list(img.getpixel((img.size[0] // 2, img.size[1] // 2)))
        for kind in ("down", "up"):
            event = {"kind": kind, "x": fx, "y": fy, "button": 0}
            state["control"].send(json.dumps({"type": "input", "event": event}))
        await asyncio.sleep(1)
    except asyncio.TimeoutError:
        result = {"frames": 0, "monitors": state["monitors"], "error": f"no monitor named {name} in 20 s"}
    print(json.dumps(result), flush=True)
    reader.cancel()
    await pc.close()
    await ws.close()


if __name__ == "__main__":
    a = sys.argv
    asyncio.run(main(a[1], a[2], a[3], a[4], float(a[5]), float(a[6]), float(a[7])))
