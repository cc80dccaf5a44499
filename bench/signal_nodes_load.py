#!/usr/bin/python3
"""Login latency with many hosts online: two farlook-signal nodes sharing a
redis-server beside one node alone, in one run.

Each configuration gets the same number of host connections (registered with
the query a host sends, spread evenly over the nodes), then controllers log in
with the right PIN to hosts picked at random, through a node picked at random.
A login is timed from the controller's TCP connect to the server's "accepted"
and to the host seeing "controller_joined"; p50 and p99 are printed for each
configuration (for two nodes also split into same-node and cross-node logins).

Everything binds to 127.x.y.z addresses only, and the clients keep to the
server's rules for one address: hosts come from many source addresses, at
most HOSTS_PER_ADDRESS from each and four addresses to a /24 network (the
server registers 16 hosts per address and 64 per network), with at most that
many connections of one address half-open at once (the server allows 32);
controllers come from other addresses, at most 60 logins from each. A
connection the server refuses or drops is counted and printed, not raised.
The program starts redis-server and the nodes itself and stops them when it
ends. It raises its descriptor limit (RLIMIT_NOFILE, soft to hard) and the
nodes inherit it: it needs about HOSTS + 300 (the one node holds all hosts
itself).

    unshare -n -- sh -c 'ip link set lo up && bench/signal_nodes_load.py build/ci/src/farlook-signal'

Options: --hosts N (10000), --logins N per configuration (1000), --parallel N
logins in flight (8), --time-limit S for the whole run (300).
"""
import argparse
import asyncio
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from loopback import free_port, pin_hash

HOSTS_PER_ADDRESS = 16  # the server's cap on hosts registered from one address
ADDRESSES_PER_NETWORK = 4  # 4 x 16 = its cap of 64 hosts per /24
LOGINS_PER_ADDRESS = 60  # below its 64 connections per client address


def address(block, n):
    """The n-th client address of a block: 127.(block + n // 1024).x.y with
    y in 1 to 4, so that each /24 holds four of them."""
    b, n = block + n // (256 * ADDRESSES_PER_NETWORK), n % (256 * ADDRESSES_PER_NETWORK)
    return f"127.{b}.{n // ADDRESSES_PER_NETWORK}.{n % ADDRESSES_PER_NETWORK + 1}"


# What the server refused or dropped, by kind, for the figures.
REFUSED = {"host registrations": 0, "logins": 0}
REFUSALS = []  # a few of their reasons


def refused(kind, error):
    REFUSED[kind] += 1
    if len(REFUSALS) < 5:
        REFUSALS.append(f"{kind}: {type(error).__name__}: {error}")


def raise_nofile(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        sys.exit(f"signal_nodes_load: needs {need} descriptors, the hard limit is {hard} (lower --hosts)")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


class Node:
    def __init__(self, binary, tmp, name, max_conn, redis_url=None):
        args = [binary, "--listen", "127.0.0.1:0", "--max-connections", str(max_conn)]
        if redis_url:
            args += ["--redis", redis_url]
        self.log = open(os.path.join(tmp, name + ".log"), "w")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        if "WebSocket " not in line:
            raise RuntimeError(f"{name} did not start: {line!r}")
        self.url = line.split("WebSocket ")[1].split(")")[0]
        self.name = name

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Host:
    """One registered host: a reader that stamps each controller_joined."""

    def __init__(self, device, node):
        self.device, self.node = device, node
        self.ws = None
        self.joined = {}  # sessionId -> future of the time it was seen

    def future(self, sid):
        if sid not in self.joined:
            self.joined[sid] = asyncio.get_running_loop().create_future()
        return self.joined[sid]

    async def read(self):
        try:
            async for text in self.ws:
                t = time.perf_counter()
                msg = json.loads(text)
                if msg.get("type") == "controller_joined":
                    f = self.future(msg["sessionId"])
                    if not f.done():
                        f.set_result(t)
                elif msg.get("type") == "controller_left":
                    self.joined.pop(msg.get("sessionId"), None)
        except websockets.ConnectionClosed:
            pass


async def register(hosts, nodes, parallel=200):
    sem = asyncio.Semaphore(parallel)
    # No more of one address's registrations in flight than it has hosts:
    # within the server's 32 half-open connections per address.
    per_address = {}

    async def one(i, h):
        source = address(10, i // HOSTS_PER_ADDRESS)
        gate = per_address.setdefault(source, asyncio.Semaphore(HOSTS_PER_ADDRESS))
        async with sem, gate:
            url = f"{h.node.url}?role=host&id={h.device}&pin={pin_hash(h.device, '4242')}&os=linux&name=load"
            try:
                h.ws = await websockets.connect(url, ping_interval=None, max_queue=None, close_timeout=1,
                                                local_addr=(source, 0))
            except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as e:
                refused("host registrations", e)
                return
            asyncio.get_running_loop().create_task(h.read())

    await asyncio.gather(*(one(i, h) for i, h in enumerate(hosts)))


async def login(n, host, node):
    """Returns (to accepted, to controller_joined, cross-node) in milliseconds."""
    url = f"{node.url}?role=controller&id={host.device}&pin={pin_hash(host.device, '4242')}"
    t0 = time.perf_counter()
    try:
        ws = await websockets.connect(url, ping_interval=None, close_timeout=1,
                                      local_addr=(address(100, n // LOGINS_PER_ADDRESS % 2000), 0))
    except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as e:
        refused("logins", e)
        return None
    try:
        msg = json.loads(await asyncio.wait_for(ws.recv(), 10))
        t1 = time.perf_counter()
        if msg.get("type") != "accepted":
            refused("logins", RuntimeError(f"login to {host.device} refused: {msg}"))
            return None
        t2 = await asyncio.wait_for(host.future(msg["sessionId"]), 10)
    except (asyncio.TimeoutError, websockets.WebSocketException) as e:
        refused("logins", e)
        return None
    finally:
        await ws.close()
    return (t1 - t0) * 1e3, (t2 - t0) * 1e3, node is not host.node


async def measure(label, nodes, args, redis_port):
    hosts = [Host(f"{300000000 + i}", nodes[i % len(nodes)]) for i in range(args.hosts)]
    t = time.perf_counter()
    await register(hosts, nodes)
    # The server says nothing to a host that it registered; a refused one is
    # closed with a reason, so wait a moment and count those still open.
    await asyncio.sleep(1.0)
    open_hosts = sum(1 for h in hosts if h.ws and h.ws.open)
    if redis_port:
        listed = int(subprocess.run(["redis-cli", "-p", str(redis_port), "EVAL",
                                     "return #redis.call('KEYS', 'farlook:host:*')", "0"],
                                    capture_output=True, text=True).stdout.strip() or 0)
    else:
        listed = open_hosts
    reg_s = time.perf_counter() - t
    if open_hosts != args.hosts or listed != args.hosts:
        print(f"{label}: {open_hosts} hosts open, {listed} listed, of {args.hosts}", flush=True)
    online = [h for h in hosts if h.ws and h.ws.open]
    if not online:
        raise RuntimeError(f"{label}: no host registered")

    rng = random.Random(18)
    results = []
    sem = asyncio.Semaphore(args.parallel)

    async def one(n):
        async with sem:
            r = await login(n, rng.choice(online), rng.choice(nodes))
            if r:
                results.append(r)

    t = time.perf_counter()
    await asyncio.gather(*(one(n) for n in range(args.logins)))
    login_s = time.perf_counter() - t
    still = sum(1 for h in online if h.ws.open)

    def row(name, rs):
        if not rs:
            return
        acc = [r[0] for r in rs]
        joi = [r[1] for r in rs]
        print(f"  {name:<22} {len(rs):>6}  accepted p50 {pct(acc, 50):7.2f} ms  p99 {pct(acc, 99):7.2f} ms"
              f"   controller_joined p50 {pct(joi, 50):7.2f} ms  p99 {pct(joi, 99):7.2f} ms", flush=True)

    print(f"{label}: {len(online)} of {args.hosts} hosts registered in {reg_s - 1.0:.1f} s; {len(results)} of "
          f"{args.logins} logins ({args.parallel} in flight) in {login_s:.1f} s; {still} hosts still online; "
          f"refused: {REFUSED['host registrations']} host registrations, {REFUSED['logins']} logins", flush=True)
    for reason in REFUSALS:
        print(f"  refused {reason}", flush=True)
    REFUSED.update({k: 0 for k in REFUSED})
    REFUSALS.clear()
    row("all logins", results)
    if len(nodes) > 1:
        row("same node", [r for r in results if not r[2]])
        row("cross node", [r for r in results if r[2]])
    await asyncio.gather(*(h.ws.close() for h in online), return_exceptions=True)
    if still != len(online):
        print(f"{label}: {len(online) - still} hosts dropped during the logins", flush=True)


async def run(args, tmp):
    binary = args.signal
    # Hosts may take the connection cap only up to its reserve (12%).
    max_conn = (args.hosts + 1000) * 100 // 85
    redis_port = free_port()
    redis = subprocess.Popen(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1", "--save", "",
                              "--appendonly", "no", "--dir", tmp, "--maxclients", "1000"],
                             stdout=subprocess.DEVNULL)
    started = [redis]
    try:
        for _ in range(50):
            ping = subprocess.run(["redis-cli", "-p", str(redis_port), "PING"], capture_output=True, text=True)
            if ping.stdout.strip() == "PONG":
                break
            await asyncio.sleep(0.1)
        single = Node(binary, tmp, "single", max_conn)
        started.append(single)
        await measure("one node, no Redis", [single], args, None)
        single.stop()
        redis_url = f"redis://127.0.0.1:{redis_port}"
        a = Node(binary, tmp, "node-a", max_conn, redis_url)
        started.append(a)
        b = Node(binary, tmp, "node-b", max_conn, redis_url)
        started.append(b)
        await measure("two nodes through Redis", [a, b], args, redis_port)
    finally:
        for s in reversed(started):
            if isinstance(s, Node):
                s.stop()
            elif s.poll() is None:
                s.terminate()
                s.wait(10)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("signal", help="the farlook-signal program")
    ap.add_argument("--hosts", type=int, default=10000)
    ap.add_argument("--logins", type=int, default=1000)
    ap.add_argument("--parallel", type=int, default=8)
    ap.add_argument("--time-limit", type=float, default=300)
    args = ap.parse_args()
    if not shutil.which("redis-server"):
        sys.exit("signal_nodes_load: redis-server is missing (scripts/setup --test)")
    if args.hosts < 1 or args.hosts > 80 * 1024 * HOSTS_PER_ADDRESS or args.logins < 1 or args.parallel < 1:
        sys.exit("signal_nodes_load: bad counts")
    limit = raise_nofile(args.hosts + 300)
    print(f"descriptors: {limit} (soft raised to hard)", flush=True)
    tmp = tempfile.mkdtemp(prefix="farlook-load-")
    code = 0
    try:
        asyncio.run(asyncio.wait_for(run(args, tmp), args.time_limit))
    except Exception as e:  # said in one line, with the nodes' last words
        print(f"signal_nodes_load: {type(e).__name__}: {e}", file=sys.stderr)
        for name in ("single", "node-a", "node-b"):
            p = os.path.join(tmp, name + ".log")
            if os.path.exists(p):
                print(f"--- {name}.log (end)\n" + open(p).read()[-1500:], file=sys.stderr)
        code = 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(code)


if __name__ == "__main__":
    main()
