#!/usr/bin/python3
"""Two farlook-signal nodes and a redis-server of the test's own on loopback,
under faults: Redis paused (SIGSTOP), a node killed (SIGKILL), Redis killed,
and Redis restarted empty.

- Paused for 3 s while a session crosses the nodes: the host's offer and the
  controller's typed text each arrive once, and the paused node still serves
  a page load and a login to a host of its own at once.
- A node with 32 controllers of a host on the other node killed: the host is
  told "controller_left" for each, and a new login to it works.
- Redis down: a login to a host on the same node works, wrong PINs there are
  counted and lock out; what needs Redis is refused as "service unavailable".
- Redis restarted empty: a lock-out set before is still in force on the other
  node, and a host on one node is reachable from the other again at once.
- A locked ID guessed through both nodes: its PIN is checked about once a
  second in all, not once a second on each node.
Usage: signal_redis_faults_test.py FARLOOK_SIGNAL
"""
import asyncio
import json
import os
import shutil
import signal
import socket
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


def kill(p):
    if p.poll() is None:
        p.kill()
    p.wait(5)


async def connect(url, role, device, pin, src="127.0.0.1"):
    return await websockets.connect(f"{url}?role={role}&id={device}&pin={pin_hash(device, pin)}&os=linux&name=box",
                                    local_addr=(src, 0), ping_interval=None, close_timeout=1)


async def reply(url, role, device, pin, src="127.0.0.1", timeout=5):
    """The server's first message to a login (or {} when there is none)."""
    ws = await connect(url, role, device, pin, src)
    try:
        return await recv_json(ws, timeout)
    except (asyncio.TimeoutError, websockets.ConnectionClosed):
        return {}
    finally:
        await ws.close()


async def drain(ws, seconds):
    """Every message ws receives within the time."""
    got = []
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return got
        try:
            got.append(json.loads(await asyncio.wait_for(ws.recv(), left)))
        except asyncio.TimeoutError:
            return got
        except websockets.ConnectionClosed:
            return got


def page_load(url):
    """Seconds for GET / on the node whose WebSocket URL is url."""
    host, port = url.split("//")[1].split("/")[0].split(":")
    t = time.monotonic()
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return time.monotonic() - t, data.startswith(b"HTTP/1.1 200")


async def paused(binary, port, tmp, redis):
    log = open(os.path.join(tmp, "paused.log"), "w")
    url = f"redis://127.0.0.1:{port}"
    a, url_a = start_node(binary, url, log)
    b, url_b = start_node(binary, url, log)
    try:
        host = await connect(url_a, "host", "111111111", "1111")
        mine = await connect(url_a, "host", "222222222", "2222")
        await asyncio.sleep(0.3)
        ctl = await connect(url_b, "controller", "111111111", "1111")
        sid = (await recv_json(ctl)).get("sessionId")
        check((await recv_json(host)).get("sessionId") == sid, "a session crosses from B to the host on A")

        redis.send_signal(signal.SIGSTOP)
        stopped = time.monotonic()
        try:
            await host.send(json.dumps({"type": "offer", "sessionId": sid, "sdp": {"type": "offer", "sdp": "v=0"}}))
            await ctl.send(json.dumps({"type": "input", "event": {"kind": "text", "text": "typed once"}}))
            await asyncio.sleep(1.5)
            took, ok = await asyncio.get_running_loop().run_in_executor(None, page_load, url_a)
            check(ok and took < 1.0, f"the paused node serves a page load in {took:.2f} s")
            t = time.monotonic()
            r = await reply(url_a, "controller", "222222222", "2222")
            took = time.monotonic() - t
            check(r.get("type") == "accepted" and took < 1.5,
                  f"and a login to a host of its own in {took:.2f} s: {r.get('type') or r}")
            await asyncio.sleep(max(0.0, 3.0 - (time.monotonic() - stopped)))
        finally:
            redis.send_signal(signal.SIGCONT)
        to_ctl, to_host = await asyncio.gather(drain(ctl, 3), drain(host, 3))
        offers = [m for m in to_ctl if m.get("type") == "offer"]
        typed = [m for m in to_host if m.get("type") == "input"]
        check(len(offers) == 1, f"the host's offer reached the controller {len(offers)} time(s)")
        check(len(typed) == 1 and typed[0]["event"]["text"] == "typed once",
              f"the controller's text reached the host {len(typed)} time(s)")
        for ws in (ctl, host, mine):
            await ws.close()
    finally:
        for p in (a, b):
            kill(p)
        log.close()
        if failures:
            print(open(os.path.join(tmp, "paused.log")).read()[-3000:])


async def node_killed(binary, port, tmp):
    log = open(os.path.join(tmp, "killed.log"), "w")
    url = f"redis://127.0.0.1:{port}"
    a, url_a = start_node(binary, url, log)
    b, url_b = start_node(binary, url, log)
    try:
        host = await connect(url_b, "host", "333333333", "3333")
        await asyncio.sleep(0.3)
        ctls, sids = [], set()
        for i in range(32):
            ctl = await connect(url_a, "controller", "333333333", "3333")
            ctls.append(ctl)
            sids.add((await recv_json(ctl)).get("sessionId"))
        joined = {m.get("sessionId") for m in await drain(host, 1) if m.get("type") == "controller_joined"}
        check(joined == sids and len(sids) == 32, f"32 controllers through A reach the host on B ({len(joined)})")
        busy = await reply(url_b, "controller", "333333333", "3333")
        check(busy.get("reason") == "host busy", "a 33rd login is refused: the host is full")

        a.kill()
        a.wait()
        killed = time.monotonic()
        left = set()
        while time.monotonic() - killed < 15 and left != sids:
            for m in await drain(host, 0.5):
                if m.get("type") == "controller_left":
                    left.add(m.get("sessionId"))
        took = time.monotonic() - killed
        check(left == sids, f"the host is told controller_left {len(left)} of 32 times, {took:.1f} s after A died")
        r = await reply(url_b, "controller", "333333333", "3333")
        check(r.get("type") == "accepted", f"a login through B works again: {r.get('type') or r}")
        await host.close()
    finally:
        for p in (a, b):
            kill(p)
        log.close()
        if failures:
            print(open(os.path.join(tmp, "killed.log")).read()[-3000:])


async def redis_away(binary, port, tmp, servers):
    log_path = os.path.join(tmp, "away.log")
    log = open(log_path, "w")
    url = f"redis://127.0.0.1:{port}"
    a, url_a = start_node(binary, url, log)
    b, url_b = start_node(binary, url, log)
    try:
        host = await connect(url_a, "host", "444444444", "4444")
        target = await connect(url_a, "host", "464646464", "4646")
        await asyncio.sleep(0.3)

        # A guesser's lock-out, grown to 8 s: failures 6, 7 and 8, each after
        # the lock-out before it has passed.
        for i in range(6):
            await reply(url_a, "controller", "464646464", f"{i:04d}", "127.0.0.6")
        await asyncio.sleep(2.1)
        await reply(url_b, "controller", "464646464", "0007", "127.0.0.6")
        await asyncio.sleep(4.1)
        last = await reply(url_a, "controller", "464646464", "0008", "127.0.0.6", timeout=8)
        check(last.get("retryAfter", 0) >= 7, f"the guesser is locked out for {last.get('retryAfter')} s")

        kill(servers[0])  # Redis down
        await asyncio.sleep(0.5)
        r = await reply(url_a, "controller", "444444444", "4444", "127.0.0.7")
        check(r.get("type") == "accepted", f"Redis down: a login to a host on the same node works: {r}")
        wrong = [(await reply(url_a, "controller", "444444444", "9999", "127.0.0.8")).get("reason") for _ in range(6)]
        right = await reply(url_a, "controller", "444444444", "4444", "127.0.0.8")
        check(wrong == ["wrong PIN"] * 6 and right.get("reason") == "locked out",
              f"wrong PINs there are counted on the node meanwhile: {wrong}, then {right.get('reason')}")
        remote = await reply(url_b, "controller", "444444444", "4444", "127.0.0.7")
        fresh = await reply(url_a, "host", "555555555", "5555")
        check(remote.get("reason") == "service unavailable" and remote.get("retryAfter", 0) >= 1,
              f"a login through the other node is told the truth: {remote}")
        check(fresh.get("reason") == "service unavailable", f"and so is a new host: {fresh}")

        servers[0] = start_redis(port, tmp)  # empty
        restarted = time.monotonic()
        reachable = None
        while time.monotonic() - restarted < 10:
            r = await reply(url_b, "controller", "444444444", "4444", "127.0.0.9", timeout=2)
            if r.get("type") == "accepted":
                reachable = time.monotonic() - restarted
                break
            await asyncio.sleep(0.1)
        check(reachable is not None and reachable < 3,
              f"the host on A is reachable from B {reachable if reachable is None else round(reachable, 1)} s "
              "after Redis restarted empty")
        held = await reply(url_b, "controller", "444444444", "4444", "127.0.0.6")
        check(held.get("reason") == "locked out",
              f"the guesser's lock-out, written back, holds on the other node: {held}")
        await host.close()
        await target.close()
    finally:
        for p in (a, b):
            kill(p)
        log.close()
        if failures:
            print(open(log_path).read()[-3000:])


async def guessed_across_nodes(binary, port, tmp):
    log_path = os.path.join(tmp, "guessed.log")
    log = open(log_path, "w")
    url = f"redis://127.0.0.1:{port}"
    a, url_a = start_node(binary, url, log)
    b, url_b = start_node(binary, url, log)
    device = "777777777"
    try:
        host = await connect(url_a, "host", device, "7777")
        await asyncio.sleep(0.3)
        # Six wrong PINs from six addresses lock the ID.
        for i in range(6):
            await reply(url_a, "controller", device, f"{i:04d}", f"127.0.7.{i + 1}")
        # Then 16 addresses guess through both nodes for 6 s, each as fast as
        # it is answered (or after the time it is told).
        checked = []
        start = time.monotonic()

        async def guesser(k):
            n = 0
            while time.monotonic() - start < 6:
                r = await reply(url_a if k % 2 else url_b, "controller", device, f"{1000 + 100 * k + n}",
                                f"127.0.8.{k + 1}", timeout=12)
                n += 1
                if r.get("reason") == "wrong PIN" and time.monotonic() - start < 6:
                    checked.append(k)
                elif r.get("reason") == "locked out":
                    await asyncio.sleep(min(1.0, r.get("retryAfter", 1)))

        await asyncio.gather(*(guesser(k) for k in range(16)))
        nodes = {k % 2 for k in checked}
        check(len(checked) <= 8 and nodes == {0, 1},
              f"the ID is checked {len(checked)} times in 6 s through both nodes together")
        await host.close()
    finally:
        for p in (a, b):
            kill(p)
        log.close()
        if failures:
            print(open(log_path).read()[-3000:])


def main():
    binary = sys.argv[1]
    if not shutil.which("redis-server"):
        print("SKIP: redis-server is missing")
        sys.exit(77)
    tmp = tempfile.mkdtemp(prefix="farlook-faults-")
    port = free_port()
    servers = [start_redis(port, tmp)]
    try:
        asyncio.run(paused(binary, port, tmp, servers[0]))
        asyncio.run(node_killed(binary, port, tmp))
        asyncio.run(redis_away(binary, port, tmp, servers))
        asyncio.run(guessed_across_nodes(binary, port, tmp))
    finally:
        servers[0].send_signal(signal.SIGCONT)
        kill(servers[0])
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
