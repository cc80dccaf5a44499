#!/usr/bin/python3
"""A session relayed through coturn between two networks that cannot reach
each other.

Three network namespaces of our own (held open by a sleeping child each, so
nothing is left behind when they end): "svc" holds coturn and farlook-signal,
"host" a private Xvfb and the real farlook-host, "ctl" an aiortc controller.
host and ctl each have one veth link to svc, svc forwards nothing, so the
only road between them is the relay. The controller logs in, takes the TURN
entry of its login reply, and must see JPEG frames over a pair whose both
candidates are relayed. Last, coturn must refuse a credential whose expiry
has passed and take a fresh one.

Needs root (or a user namespace), iproute2, coturn and python3-aiortc.
Usage: turn_relay_test.py FARLOOK_SIGNAL FARLOOK_HOST SOURCE_DIR
"""
import asyncio
import base64
import hashlib
import hmac
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SECRET = "relay-test-secret-" + os.urandom(6).hex()
SVC_HOST, HOST_ADDR = "10.77.1.1", "10.77.1.2"
SVC_CTL, CTL_ADDR = "10.77.2.1", "10.77.2.2"
TURN_PORT = 3478
SIGNAL_PORT = 8480
DEVICE_ID, PIN = "123456789", "4321"


def run(*cmd):
    subprocess.run(cmd, check=True)


class Namespaces:
    def __init__(self, names):
        self.holders = {n: subprocess.Popen(["unshare", "-n", "sleep", "600"]) for n in names}
        time.sleep(0.2)

    def pid(self, name):
        return str(self.holders[name].pid)

    def cmd(self, name, *argv):
        return ["nsenter", "-t", self.pid(name), "-n", "--", *argv]

    def sh(self, name, *argv):
        run(*self.cmd(name, *argv))

    def close(self):
        for p in self.holders.values():
            p.kill()
            p.wait()


def credential(expiry, tag="test"):
    username = f"{expiry}:{tag}"
    password = base64.b64encode(hmac.new(SECRET.encode(), username.encode(), hashlib.sha1).digest()).decode()
    return username, password


def wait_port(ns, name, port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        out = subprocess.run(ns.cmd(name, "ss", "-Hlntu"), capture_output=True, text=True).stdout
        if f":{port} " in out:
            return
        time.sleep(0.1)
    raise AssertionError(f"nothing listens on {port} in {name}")


PROBE_LISTEN = "import socket,time\ns=socket.socket()\ns.bind(('0.0.0.0',9999))\ns.listen()\ntime.sleep(60)"
PROBE_CONNECT = ("import socket,sys\ntry:\n socket.create_connection((sys.argv[1],9999),timeout=1)\n"
                 "except OSError:\n sys.exit(1)")


def probe(ns, name, addr):
    return subprocess.run(ns.cmd(name, "/usr/bin/python3", "-c", PROBE_CONNECT, addr)).returncode == 0


CONTROLLER = r'''
import asyncio, hashlib, json, sys
import websockets
from aiortc import RTCPeerConnection, RTCSessionDescription, RTCConfiguration, RTCIceServer
from aiortc.sdp import candidate_from_sdp
from aioice.turn import create_turn_endpoint

url, device, pin, mode = sys.argv[1:5]

async def login():
    h = hashlib.sha256(f"{device.upper()}:{pin.strip()}".encode()).hexdigest()
    out = {}
    async with websockets.connect(f"{url}?role=controller&id={device}&pin={h}") as ws:
        accepted = json.loads(await ws.recv())
        assert accepted["type"] == "accepted", accepted
        servers = accepted.get("iceServers") or []
        out["iceServers"] = servers
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[
            RTCIceServer(urls=s["urls"], username=s["username"], credential=s["credential"]) for s in servers]))
        frames = []
        got = asyncio.Event()

        @pc.on("datachannel")
        def on_dc(ch):
            if ch.label == "frames":
                @ch.on("message")
                def on_msg(data):
                    if isinstance(data, bytes) and data[:2] == b"\xff\xd8":
                        frames.append(len(data))
                        if len(frames) >= 3:
                            got.set()

        async def reader():
            pending = []
            async for raw in ws:
                msg = json.loads(raw)
                if msg.get("type") == "offer":
                    await pc.setRemoteDescription(RTCSessionDescription(**msg["sdp"]))
                    await pc.setLocalDescription(await pc.createAnswer())
                    await ws.send(json.dumps({"type": "answer",
                                              "sdp": {"type": "answer", "sdp": pc.localDescription.sdp}}))
                    for c in pending:
                        await pc.addIceCandidate(c)
                elif msg.get("type") == "ice":
                    text = (msg.get("candidate") or {}).get("candidate", "")
                    if text.startswith("candidate:"):
                        text = text[len("candidate:"):]
                    if not text:
                        continue
                    c = candidate_from_sdp(text)
                    c.sdpMid, c.sdpMLineIndex = "0", 0
                    if pc.remoteDescription:
                        await pc.addIceCandidate(c)
                    else:
                        pending.append(c)

        task = asyncio.ensure_future(reader())
        try:
            await asyncio.wait_for(got.wait(), 30)
        except asyncio.TimeoutError:
            pass
        out["frames"] = len(frames)
        ice = pc.sctp.transport.transport if pc.sctp else None
        pair = ice._connection._nominated.get(1) if ice else None
        if pair:
            out["pair"] = [pair.local_candidate.type, pair.remote_candidate.type]
        out["state"] = pc.connectionState
        task.cancel()
        await pc.close()
    print(json.dumps(out))

async def allocate():
    server, user, password = sys.argv[5], sys.argv[6], sys.argv[7]
    host, port = server.rsplit(":", 1)
    try:
        transport, _ = await asyncio.wait_for(create_turn_endpoint(
            asyncio.DatagramProtocol, (host, int(port)), user, password), 10)
    except Exception as e:
        print(json.dumps({"allocated": False, "error": repr(e)}))
        return
    relayed = transport.get_extra_info("sockname")
    transport.close()
    print(json.dumps({"allocated": True, "relayed": list(relayed)}))

asyncio.run(login() if mode == "login" else allocate())
'''


def main():
    signal_bin, host_bin, source = sys.argv[1:4]
    for tool in ("turnserver", "nsenter", "ip", "Xvfb"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is missing")
            sys.exit(77)
    tmp = tempfile.mkdtemp(prefix="farlook-turn-")
    procs = []
    ns = Namespaces(["svc", "host", "ctl"])
    failures = []

    def check(cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            failures.append(what)

    try:
        for n in ("svc", "host", "ctl"):
            ns.sh(n, "ip", "link", "set", "lo", "up")
        ns.sh("svc", "ip", "link", "add", "vh0", "type", "veth", "peer", "name", "eth0", "netns", ns.pid("host"))
        ns.sh("svc", "ip", "link", "add", "vc0", "type", "veth", "peer", "name", "eth0", "netns", ns.pid("ctl"))
        for n, dev, addr in (("svc", "vh0", SVC_HOST), ("svc", "vc0", SVC_CTL),
                             ("host", "eth0", HOST_ADDR), ("ctl", "eth0", CTL_ADDR)):
            ns.sh(n, "ip", "addr", "add", addr + "/24", "dev", dev)
            ns.sh(n, "ip", "link", "set", dev, "up")
        # The controller reaches the relay's address through svc; svc itself
        # forwards nothing, so host and controller never meet directly.
        ns.sh("ctl", "ip", "route", "add", SVC_HOST + "/32", "via", SVC_CTL)
        ns.sh("svc", "sysctl", "-q", "-w", "net.ipv4.ip_forward=0")

        secret_file = os.path.join(tmp, "turn-secret")
        with open(secret_file, "w") as f:
            f.write(SECRET + "\n")
        os.chmod(secret_file, 0o600)
        log = open(os.path.join(tmp, "coturn.log"), "w")
        procs.append(subprocess.Popen(ns.cmd(
            "svc", "turnserver", "-n", "--listening-ip", SVC_HOST, "--relay-ip", SVC_HOST,
            "--listening-port", str(TURN_PORT), "--use-auth-secret", "--static-auth-secret", SECRET,
            "--realm", "farlook.test", "--no-tls", "--no-dtls", "--no-tcp-relay", "--no-cli",
            "--fingerprint", "--min-port", "49200", "--max-port", "49300",
            "--pidfile", os.path.join(tmp, "coturn.pid"), "--db", os.path.join(tmp, "turndb"), "--log-file", "stdout", "--simple-log"),
            stdout=log, stderr=subprocess.STDOUT, start_new_session=True))
        procs.append(subprocess.Popen(ns.cmd(
            "svc", signal_bin, "--listen", f"0.0.0.0:{SIGNAL_PORT}",
            "--turn", f"turn:{SVC_HOST}:{TURN_PORT}?transport=udp", "--turn-secret", secret_file),
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "signal.log"), "w"),
            start_new_session=True))
        wait_port(ns, "svc", TURN_PORT)
        wait_port(ns, "svc", SIGNAL_PORT)

        home = os.path.join(tmp, "home")
        os.makedirs(home)
        env = {"HOME": home, "XDG_CONFIG_HOME": home, "PATH": "/usr/bin:/bin",
               "FARLOOK_XVFB_SCREEN": "640x480x24"}
        procs.append(subprocess.Popen(ns.cmd(
            "host", os.path.join(source, "scripts/with-xvfb"), host_bin,
            "-server", f"ws://{SVC_HOST}:{SIGNAL_PORT}/ws", "-id", DEVICE_ID, "-pin", PIN, "-fps", "10"),
            env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "host.log"), "w"),
            start_new_session=True))

        # The two sides have no direct road: a listener in host is reached from
        # svc but not from ctl.
        listener = subprocess.Popen(ns.cmd("host", "/usr/bin/python3", "-c", PROBE_LISTEN), start_new_session=True)
        procs.append(listener)
        time.sleep(0.3)
        check(probe(ns, "svc", HOST_ADDR) and not probe(ns, "ctl", HOST_ADDR),
              "the host's address is reached from coturn's network only, not from the controller's")

        script = os.path.join(tmp, "controller.py")
        with open(script, "w") as f:
            f.write(CONTROLLER)
        result = None
        deadline = time.time() + 20
        while time.time() < deadline:  # until the host is registered
            r = subprocess.run(ns.cmd("ctl", "/usr/bin/python3", script, f"ws://{SVC_CTL}:{SIGNAL_PORT}/ws",
                                      DEVICE_ID, PIN, "login"), capture_output=True, text=True, timeout=60)
            if r.returncode == 0:
                result = json.loads(r.stdout.strip().splitlines()[-1])
                break
            if "host offline" not in r.stderr and "4404" not in r.stderr:
                print(r.stderr)
                break
            time.sleep(0.5)
        check(result is not None, "the controller logged in")
        if result:
            print("     controller saw", json.dumps(result))
            servers = result["iceServers"]
            check(len(servers) == 1 and servers[0]["urls"] == [f"turn:{SVC_HOST}:{TURN_PORT}?transport=udp"],
                  "the login reply carries the TURN entry")
            if servers:
                user = servers[0]["username"]
                expiry = int(user.split(":")[0])
                check(abs(expiry - (time.time() + 3600)) < 60, "the credential expires in an hour")
                check(servers[0]["credential"] == credential(expiry, user.split(":", 1)[1])[1],
                      "the password is the HMAC of the username")
            check(result.get("frames", 0) >= 3, "JPEG frames arrived")
            # The controller's relay sits in svc, which reaches the host's own
            # address: the pair is relay-to-host, every packet through coturn.
            check("relay" in (result.get("pair") or []), "the selected pair holds a relay candidate")

        def allocate(expiry):
            user, password = credential(expiry)
            r = subprocess.run(ns.cmd("ctl", "/usr/bin/python3", script, "-", "-", "-", "allocate",
                                      f"{SVC_HOST}:{TURN_PORT}", user, password),
                               capture_output=True, text=True, timeout=30)
            return json.loads(r.stdout.strip().splitlines()[-1])

        now = int(time.time())
        stale = allocate(now - 60)
        check(not stale["allocated"], "coturn refuses a credential whose expiry has passed")
        fresh = allocate(now + 600)
        check(fresh["allocated"], "coturn takes a fresh credential")
    finally:
        for p in reversed(procs):
            try:
                os.killpg(p.pid, 15)
            except ProcessLookupError:
                pass
        for p in procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        ns.close()
        if failures:
            for name in ("coturn.log", "signal.log", "host.log"):
                path = os.path.join(tmp, name)
                if os.path.exists(path):
                    print(f"--- {name}")
                    print(open(path).read()[-3000:])
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
