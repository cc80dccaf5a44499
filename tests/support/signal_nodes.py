"""What the two-node signaling tests share: farlook-signal nodes and a
redis-server of their own on loopback."""
import asyncio
import json
import subprocess
import time


def start_node(binary, redis_url, log):
    """A farlook-signal node on a free port; its process and WebSocket URL."""
    p = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--redis", redis_url],
                         stdout=subprocess.PIPE, stderr=log, text=True)
    line = p.stdout.readline()
    url = line.split("WebSocket ")[1].split(")")[0]
    return p, url


async def recv_json(ws, timeout=5):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


def redis_cli(port, *args):
    return subprocess.run(["redis-cli", "-p", str(port), *args], capture_output=True, text=True,
                          timeout=10).stdout.strip()


def start_redis(port, tmp):
    redis = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                              "--appendonly", "no", "--dir", tmp], stdout=subprocess.DEVNULL)
    for _ in range(50):
        if redis_cli(port, "PING") == "PONG":
            break
        time.sleep(0.1)
    return redis
