#!/usr/bin/env python3
"""The soak's two ends, in one asyncio program (the driver is bench/soak/run).

  load.py service PORT_FILE
      The local service behind every tunnel, on a loopback port it writes to PORT_FILE:
      GET /small -> "ok\\n"; GET /mb -> 1 MiB; POST /upload -> the body's length;
      GET /ws (upgrade) -> a WebSocket that echoes every message. Keep-alive throughout.

  load.py load --port P --tunnels T --connections C --seconds S --server-pid PID
               [--sample S] [--warmup S] [--max-growth PCT]
      C concurrent public connections to the tunnels t0..t(T-1).example.test on port P, each
      looping over a mix: small requests, 1 MiB downloads and uploads, WebSocket echoes, slow
      readers, and requests for a tunnel that does not exist (answered 404 on purpose). The
      server's RSS is sampled every --sample seconds. Prints figures; exits 1 when an answer
      other than the expected one appears or the RSS after warm-up grows past --max-growth %.
"""

import argparse
import asyncio
import base64
import hashlib
import os
import random
import sys
import time

MIB = 1 << 20
BODY_MB = bytes(i % 251 for i in range(MIB))
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
# Every exchange has this long; a stuck one is an error, not a hang.
EXCHANGE_BOUND = 120


async def read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return lines[0], headers


# ---- the local service ----

async def ws_echo(reader, writer):
    while True:
        b0, b1 = await reader.readexactly(2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(await reader.readexactly(2), "big")
        elif n == 127:
            n = int.from_bytes(await reader.readexactly(8), "big")
        mask = await reader.readexactly(4) if b1 & 0x80 else b"\0\0\0\0"
        data = bytearray(await reader.readexactly(n))
        for i in range(n):
            data[i] ^= mask[i % 4]
        opcode = b0 & 0x0F
        if opcode == 8:
            writer.write(bytes([0x88, 0]))
            await writer.drain()
            return
        writer.write(ws_frame(opcode, bytes(data), masked=False))
        await writer.drain()


def ws_frame(opcode, data, masked):
    n = len(data)
    head = bytes([0x80 | opcode])
    bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([bit | 127]) + n.to_bytes(8, "big")
    if not masked:
        return head + data
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


async def serve(reader, writer):
    try:
        while True:
            line, headers = await read_head(reader)
            method, path, _ = line.split(" ", 2)
            length = int(headers.get("content-length", "0"))
            got = 0
            while got < length:
                got += len(await reader.read(min(65536, length - got)) or b"")
            if path == "/ws" and headers.get("upgrade", "").lower() == "websocket":
                accept = base64.b64encode(hashlib.sha1(
                    headers["sec-websocket-key"].encode() + WS_GUID).digest()).decode()
                writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n"
                              % accept).encode())
                await ws_echo(reader, writer)
                return
            if path == "/mb":
                body = BODY_MB
            elif method == "POST":
                body = b"%d\n" % got
            else:
                body = b"ok\n"
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError, KeyError):
        pass
    finally:
        writer.close()


async def service(port_file):
    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=4096)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()


# ---- the load ----

class Stats:
    def __init__(self):
        self.done = {}      # kind -> exchanges as expected
        self.errors = {}    # kind -> unexpected answers or failures
        self.first_errors = []
        self.small_ms = []

    def ok(self, kind):
        self.done[kind] = self.done.get(kind, 0) + 1

    def fail(self, kind, what):
        self.errors[kind] = self.errors.get(kind, 0) + 1
        if len(self.first_errors) < 5:
            self.first_errors.append("%s: %s" % (kind, what))


async def read_response(reader, slow=False):
    line, headers = await read_head(reader)
    status = int(line.split(" ")[1])
    length = int(headers.get("content-length", "0"))
    got = 0
    while got < length:
        chunk = await reader.read(min(16384 if slow else 262144, length - got))
        if not chunk:
            raise ConnectionError("closed mid-body")
        got += len(chunk)
        if slow:
            await asyncio.sleep(0.1)  # about 160 KiB/s: a reader far slower than the tunnel
    return status, got, headers


class Conn:
    def __init__(self, port):
        self.port = port
        self.reader = self.writer = None

    async def ensure(self):
        if self.writer is None:
            self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)

    def drop(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None

    async def exchange(self, request, slow=False):
        await self.ensure()
        self.writer.write(request)
        await self.writer.drain()
        return await read_response(self.reader, slow)


def request(method, path, host, body=b""):
    head = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (method, path, host)
    if method == "POST":
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


async def ws_exchange(port, host):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write(("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                      % (host, key)).encode())
        line, _ = await read_head(reader)
        if " 101 " not in line:
            return "handshake: " + line
        for i in range(5):
            text = ("echo %d " % i).encode() * 50
            writer.write(ws_frame(1, text, masked=True))
            await writer.drain()
            b0, b1 = await reader.readexactly(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(await reader.readexactly(2), "big")
            if await reader.readexactly(n) != text:
                return "wrong echo"
        writer.write(ws_frame(8, b"", masked=True))
        await writer.drain()
        return None
    finally:
        writer.close()


KINDS = [("small", 60), ("download", 8), ("upload", 8), ("websocket", 10), ("slow", 4),
         ("unknown", 10)]


async def worker(n, args, stats, deadline):
    rnd = random.Random(n)
    host = "t%d.example.test" % (n % args.tunnels)
    conn = Conn(args.port)
    kinds, weights = zip(*KINDS)
    upload = os.urandom(MIB)
    while time.monotonic() < deadline:
        kind = rnd.choices(kinds, weights)[0]
        try:
            async with asyncio.timeout(EXCHANGE_BOUND):
                if kind == "small":
                    start = time.monotonic()
                    status, _, _ = await conn.exchange(request("GET", "/small", host))
                    stats.small_ms.append((time.monotonic() - start) * 1000)
                    ok = status == 200
                elif kind == "download" or kind == "slow":
                    status, got, _ = await conn.exchange(request("GET", "/mb", host), kind == "slow")
                    ok = status == 200 and got == MIB
                elif kind == "upload":
                    status, _, _ = await conn.exchange(request("POST", "/upload", host, upload))
                    ok = status == 200
                elif kind == "unknown":
                    # Provoked on purpose: the server's own 404 for a tunnel nobody holds. On a
                    # connection of its own: one that has reached a tunnel stays with it.
                    own = Conn(args.port)
                    try:
                        status, _, _ = await own.exchange(
                            request("GET", "/small", "absent%d.example.test" % n))
                    finally:
                        own.drop()
                    ok = status == 404
                else:
                    problem = await ws_exchange(args.port, host)
                    ok = problem is None
                    status = problem
            if ok:
                stats.ok(kind)
            else:
                stats.fail(kind, "answer %s" % status)
                conn.drop()
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError,
                TimeoutError) as e:
            stats.fail(kind, repr(e))
            conn.drop()
    conn.drop()


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


async def sampler(args, samples, deadline):
    start = time.monotonic()
    while time.monotonic() < deadline:
        samples.append((time.monotonic() - start, rss_kib(args.server_pid)))
        await asyncio.sleep(args.sample)
    samples.append((time.monotonic() - start, rss_kib(args.server_pid)))


async def load(args):
    stats = Stats()
    samples = []
    start = time.monotonic()
    deadline = start + args.seconds
    tasks = [asyncio.create_task(worker(n, args, stats, deadline)) for n in range(args.connections)]
    await sampler(args, samples, deadline)
    await asyncio.gather(*tasks)
    elapsed = time.monotonic() - start

    warm = [kib for t, kib in samples if t >= args.warmup]
    if len(warm) < 2:
        warm = [kib for _, kib in samples[-2:]]
    # The mean of the first and of the last few samples after warm-up: one sample catches the
    # server in the middle of a burst of 1 MiB transfers.
    k = max(1, min(3, len(warm) // 3))
    base = sum(warm[:k]) / k
    final = sum(warm[-k:]) / k
    growth = (final - base) * 100.0 / base if base else 0.0
    small = sorted(stats.small_ms) or [0]
    total = sum(stats.done.values())
    errors = sum(stats.errors.values())
    print("soak: %d connections over %d tunnels for %.0f s" % (args.connections, args.tunnels, elapsed))
    print("  exchanges: %d (%.0f/s); %s" % (total, total / elapsed, ", ".join(
        "%s %d" % (k, stats.done.get(k, 0)) for k, _ in KINDS)))
    print("  unexpected answers or failures: %d %s" % (errors, stats.errors or ""))
    for e in stats.first_errors:
        print("    " + e)
    print("  small request latency: p50 %.1f ms, p99 %.1f ms" % (
        small[len(small) // 2], small[int(len(small) * 0.99)]))
    print("  server RSS (KiB) every %g s: %s" % (args.sample, " ".join(str(kib) for _, kib in samples)))
    print("  server RSS per public connection at the end: %.0f KiB" % (final / args.connections))
    print("  RSS after %g s warm-up: %.0f -> %.0f KiB, growth %.1f %% (bound %g %%)" % (
        args.warmup, base, final, growth, args.max_growth))
    failed = errors > 0 or growth > args.max_growth or total == 0
    print("soak: %s" % ("FAIL" if failed else "ok"))
    return 1 if failed else 0


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "service":
        asyncio.run(service(sys.argv[2]))
        return 0
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["load"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--tunnels", type=int, required=True)
    p.add_argument("--connections", type=int, required=True)
    p.add_argument("--seconds", type=float, required=True)
    p.add_argument("--server-pid", type=int, required=True)
    p.add_argument("--sample", type=float, default=10)
    p.add_argument("--warmup", type=float, default=60)
    p.add_argument("--max-growth", type=float, default=5)
    return asyncio.run(load(p.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
