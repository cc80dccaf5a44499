#!/usr/bin/python3
"""Two farlook-signal nodes sharing one redis-server on loopback.

A host registers on node A and a controller logs in on node B: their
signaling messages cross; a second host with another PIN for the online ID is
refused on B; wrong PINs on A and B are counted together, also for a guesser
logging in to its own host between guesses, and so are offline lookups; node
A killed, the host registers again through B, a new login works, and A's
stale entries expire. redis-server restarted empty under two fresh nodes: the
host's entry and both mailboxes come back, a login from B reaches the host on
A and mail flows both ways, and the ID stays its PIN's. Then a real
farlook-host on a private Xvfb registers on a fresh node
A and an aiortc controller logging in on node B receives its JPEG frames.
Usage: signal_nodes_test.py FARLOOK_SIGNAL FARLOOK_HOST SOURCE_DIR
"""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import websockets

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)
from loopback import free_port, pin_hash
from signal_nodes import recv_json, redis_cli, start_node, start_redis

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


async def connect(url, role, device, pin, src="127.0.0.1"):
    return await websockets.connect(f"{url}?role={role}&id={device}&pin={pin_hash(device, pin)}&os=linux&name=box",
                                    local_addr=(src, 0))


async def refusal(url, role, device, pin, src="127.0.0.1"):
    ws = await connect(url, role, device, pin, src)
    try:
        return await recv_json(ws)
    finally:
        await ws.close()


def stop_redis(redis):
    redis.kill()  # a crash: nothing is saved, the restarted server starts empty
    redis.wait(5)


async def scenario(binary, redis_port, tmp):
    redis_url = f"redis://127.0.0.1:{redis_port}"
    log = open(os.path.join(tmp, "nodes.log"), "w")
    a, url_a = start_node(binary, redis_url, log)
    b, url_b = start_node(binary, redis_url, log)
    try:
        host = await connect(url_a, "host", "123456789", "1111")
        await asyncio.sleep(0.2)
        ctl = await connect(url_b, "controller", "123456789", "1111")
        accepted = await recv_json(ctl)
        joined = await recv_json(host)
        check(accepted.get("type") == "accepted" and accepted.get("os") == "linux",
              "a controller on B is accepted for a host on A")
        sid = accepted.get("sessionId")
        check(joined == {"type": "controller_joined", "sessionId": sid}, "the host on A is told of the session")
        await host.send(json.dumps({"type": "offer", "sessionId": sid, "sdp": {"type": "offer", "sdp": "v=0"}}))
        offer = await recv_json(ctl)
        check(offer.get("type") == "offer" and offer["sdp"]["sdp"] == "v=0", "the host's offer reaches B")
        await ctl.send(json.dumps({"type": "answer", "sessionId": "forged", "sdp": {"type": "answer", "sdp": "v=1"}}))
        await ctl.send(json.dumps({"type": "input", "event": {"kind": "mousemove", "x": 0.5, "y": 0.25}}))
        answer, event = await recv_json(host), await recv_json(host)
        check(answer.get("sessionId") == sid and answer["sdp"]["sdp"] == "v=1",
              "the controller's answer reaches A under its own session id")
        check(event.get("type") == "input" and event["event"]["x"] == 0.5, "input reaches the host on A")
        await ctl.close()
        left = await recv_json(host)
        check(left == {"type": "controller_left", "sessionId": sid}, "a controller leaving B is told to A")

        # Lock-out: five failures are free, the sixth locks; three on each node.
        guard = await connect(url_a, "host", "987654321", "1111")
        await asyncio.sleep(0.2)
        replies = []
        for url in (url_a, url_b, url_a, url_b, url_a, url_b):
            replies.append(await refusal(url, "controller", "987654321", "0000"))
        check(all(r.get("reason") == "wrong PIN" for r in replies), "wrong PINs are refused on both nodes")
        check("retryAfter" not in replies[4] and replies[5].get("retryAfter", 0) >= 1,
              "the sixth failure, on B, locks the ID out (counted with A's)")
        right = await refusal(url_a, "controller", "987654321", "1111")
        check(right.get("reason") == "locked out", "even the right PIN waits on A")
        # Once the lock-out has passed, the right PIN clears the address.
        await asyncio.sleep(2.2)
        ok = await connect(url_a, "controller", "987654321", "1111")
        check((await recv_json(ok)).get("type") == "accepted", "the right PIN works once the lock-out has passed")
        await ok.close()

        # A guesser at a fresh address is not held by the ID's lock-out for
        # one failure (its checks of the locked ID wait their turns instead),
        # but its own failures lock it as they would anywhere; logging in to
        # a host of its own on the other node between guesses buys no more.
        own = await connect(url_b, "host", "135792468", "2222", "127.0.0.2")
        await asyncio.sleep(0.2)
        guesses, logins = [], []
        for i in range(6):
            guesses.append((await refusal(url_a, "controller", "987654321", f"{i:04d}", "127.0.0.2")).get("reason"))
            mine = await connect(url_b, "controller", "135792468", "2222", "127.0.0.2")
            logins.append((await recv_json(mine)).get("type"))
            await mine.close()
        check(guesses == ["wrong PIN"] * 6 and logins == ["accepted"] * 5 + ["error"],
              f"own logins on B between guesses on A buy no guesses: {guesses} {logins}")
        await own.close()
        await guard.close()

        # Lookups of offline IDs are counted across the nodes: twenty are free.
        lookups = [(await refusal(url, "controller", f"90000{i:04d}", "0000", "127.0.0.3")).get("reason")
                   for i, url in enumerate([url_a, url_b] * 11)]
        check(lookups == ["host offline"] * 21 + ["locked out"],
              f"the 22nd offline lookup, alternating A and B, is locked out: {lookups.count('host offline')} checked")


        other = await refusal(url_b, "host", "123456789", "2222")
        check(other.get("reason") == "ID in use", "a second host with another PIN is refused on B")

        # Node A dies; its host registers again through B.
        stale = await connect(url_a, "host", "555555555", "1111")
        await asyncio.sleep(0.2)
        check(redis_cli(redis_port, "EXISTS", "farlook:host:555555555") == "1", "A's host is in Redis")
        a.kill()
        a.wait()
        killed = time.time()
        try:
            await asyncio.wait_for(host.recv(), 5)
        except websockets.ConnectionClosed:
            pass
        host = await connect(url_b, "host", "123456789", "1111")
        await asyncio.sleep(0.2)
        ctl = await connect(url_b, "controller", "123456789", "1111")
        accepted = await recv_json(ctl)
        joined = await recv_json(host)
        check(accepted.get("type") == "accepted" and joined.get("sessionId") == accepted.get("sessionId"),
              "after A died the host registered through B and a new login works")
        while time.time() - killed < 10 and redis_cli(redis_port, "EXISTS", "farlook:host:555555555") != "0":
            await asyncio.sleep(0.2)
        gone_after = time.time() - killed
        check(gone_after < 7, f"A's stale entry expired {gone_after:.1f} s after A died")
        for ws in (ctl, host, stale):
            await ws.close()
    finally:
        for p in (a, b):
            if p.poll() is None:
                p.terminate()
                p.wait(5)
        log.close()
        if failures:
            print(open(os.path.join(tmp, "nodes.log")).read()[-4000:])


async def redis_restart(binary, servers, port, tmp):
    """servers[0] is the running redis-server, replaced on each restart."""
    log_path = os.path.join(tmp, "restart.log")
    log = open(log_path, "w")
    a, url_a = start_node(binary, f"redis://127.0.0.1:{port}", log)
    b, url_b = start_node(binary, f"redis://127.0.0.1:{port}", log)
    key = "farlook:host:192837465"
    try:
        host = await connect(url_a, "host", "192837465", "1111")
        await asyncio.sleep(0.2)
        check(redis_cli(port, "EXISTS", key) == "1", "the host on A is in Redis before the restart")
        stop_redis(servers[0])
        await asyncio.sleep(1.2)  # both nodes try to reach it meanwhile
        servers[0] = start_redis(port, tmp)
        restarted = time.time()

        def recovered():
            return (redis_cli(port, "EXISTS", key) == "1"
                    and len(redis_cli(port, "PUBSUB", "CHANNELS", "farlook:mail:*").split()) == 2)
        while time.time() - restarted < 5 and not recovered():
            await asyncio.sleep(0.1)
        took = time.time() - restarted
        check(recovered(), f"the host's entry and both mailboxes are back {took:.1f} s after the restart")
        entry = redis_cli(port, "HMGET", key, "hash", "os", "name").split("\n")
        check(entry == [pin_hash("192837465", "1111"), "linux", "box"], "the entry written back is the host's own")
        ttl = int(redis_cli(port, "PTTL", key) or -2)
        check(0 < ttl <= 5000, f"and it expires unless refreshed (PTTL {ttl} ms)")

        ctl = await connect(url_b, "controller", "192837465", "1111")
        accepted = await recv_json(ctl)
        check(accepted.get("type") == "accepted", "after the restart a controller on B finds the host on A")
        sid = accepted.get("sessionId")
        if accepted.get("type") == "accepted":
            joined = await recv_json(host)
            check(joined == {"type": "controller_joined", "sessionId": sid}, "the join reaches the host on A")
            await host.send(json.dumps({"type": "offer", "sessionId": sid, "sdp": {"type": "offer", "sdp": "v=0"}}))
            offer = await recv_json(ctl)
            check(offer.get("type") == "offer" and offer["sdp"]["sdp"] == "v=0", "the host's offer reaches B")
            await ctl.send(json.dumps({"type": "answer", "sessionId": sid, "sdp": {"type": "answer", "sdp": "v=1"}}))
            answer = await recv_json(host)
            check(answer.get("sessionId") == sid and answer["sdp"]["sdp"] == "v=1", "the answer reaches A")
        await ctl.close()
        try:
            other = await refusal(url_b, "host", "192837465", "2222")
        except asyncio.TimeoutError:
            other = {}  # a host that is let in is told nothing
        check(other.get("reason") == "ID in use", "a second host with another PIN is still refused on B")

        # While Redis is away the nodes wait between tries and still stop at once.
        stop_redis(servers[0])
        await asyncio.sleep(0.7)
        await host.close()
        begun = time.time()
        for p in (a, b):
            p.terminate()
        exited = all(p.wait(5) == 0 for p in (a, b))  # 0: through the server's own stop
        check(exited and time.time() - begun < 3,
              f"the nodes stop in {time.time() - begun:.1f} s while Redis is away")
        servers[0] = start_redis(port, tmp)
    finally:
        for p in (a, b):
            if p.poll() is None:
                p.kill()
                p.wait(5)
        log.close()
    text = open(log_path).read()
    check(text.count("lost the Redis subscription") == 4 and text.count("Redis subscription is back") == 2,
          "each node logs the loss once per outage and the return once")
    if failures:
        print(text[-4000:])


# aioice leaves loopback addresses out, and this test has nothing else.
LOOPBACK_ICE = f"""import sys
sys.path.insert(0, {SUPPORT!r})
from loopback import include_loopback_in_ice
include_loopback_in_ice()
"""


def real_host(binary, host_bin, source, redis_url, tmp):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from turn_relay_test import CONTROLLER  # logs in, answers, counts JPEG frames

    log = open(os.path.join(tmp, "real.log"), "w")
    a, url_a = start_node(binary, redis_url, log)
    b, url_b = start_node(binary, redis_url, log)
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    env = {"HOME": home, "XDG_CONFIG_HOME": home, "PATH": "/usr/bin:/bin", "FARLOOK_XVFB_SCREEN": "640x480x24"}
    host = subprocess.Popen([os.path.join(source, "scripts/with-xvfb"), host_bin, "-server", url_a,
                             "-id", "246813579", "-pin", "2468", "-fps", "10"],
                            env=env, stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
    script = os.path.join(tmp, "controller.py")
    with open(script, "w") as f:
        f.write(LOOPBACK_ICE + CONTROLLER)
    try:
        result = None
        deadline = time.time() + 20
        while time.time() < deadline:  # until the host is registered on A
            r = subprocess.run(["/usr/bin/python3", script, url_b, "246813579", "2468", "login"],
                               capture_output=True, text=True, timeout=60)
            if r.returncode == 0:
                result = json.loads(r.stdout.strip().splitlines()[-1])
                break
            if "host offline" not in r.stderr and "4404" not in r.stderr:
                print(r.stderr[-2000:])
                break
            time.sleep(0.5)
        check(result is not None, "a controller on B logs in to the real host on A")
        if result:
            print("     controller saw", json.dumps(result))
            check(result.get("frames", 0) >= 3, "JPEG frames from the host on A reach the controller on B")
            check(result.get("state") == "connected", "the peer connection is up")
    finally:
        os.killpg(host.pid, 15)
        host.wait(10)
        for p in (a, b):
            p.terminate()
            p.wait(5)
        log.close()
        if failures:
            print(open(os.path.join(tmp, "real.log")).read()[-4000:])


def main():
    binary, host_bin, source = sys.argv[1:4]
    if not shutil.which("redis-server"):
        print("SKIP: redis-server is missing")
        sys.exit(77)
    tmp = tempfile.mkdtemp(prefix="farlook-nodes-")
    port = free_port()
    servers = [start_redis(port, tmp)]
    try:
        asyncio.run(scenario(binary, port, tmp))
        asyncio.run(redis_restart(binary, servers, port, tmp))
        real_host(binary, host_bin, source, f"redis://127.0.0.1:{port}", tmp)
    finally:
        servers[0].terminate()
        servers[0].wait(5)
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
