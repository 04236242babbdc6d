#!/usr/bin/env python3
"""Stream probes for bench/relay.sh, on loopback only.

  streams.py ttfe PORT PATH BODYFILE KEY N
      N streamed requests one after the other, each on a fresh connection; prints the
      median and p90 time in milliseconds from sending the request to reading the first
      "data:" line of the answer.
  streams.py hold-upstream PORT SECONDS
      An upstream that answers every request with an event-stream head and one event,
      then keeps the stream open (sends nothing) until the client leaves or SECONDS pass.
  streams.py open PORT PATH BODYFILE KEY N SECONDS
      Opens N streamed requests at once, waits for the first event on each, prints
      "open K" (K streams that got their first event), then holds them SECONDS and exits.
"""
import asyncio
import socket
import statistics
import sys
import time


def request_bytes(port, path, body, key):
    head = (
        f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
        f"Authorization: Bearer {key}\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    )
    return head.encode() + body


def first_event_seconds(port, path, body, key):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = request_bytes(port, path, body, key)
        start = time.perf_counter()
        s.sendall(data)
        seen = b""
        while b"data:" not in seen:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("stream ended before its first event")
            seen += chunk
        return time.perf_counter() - start


def ttfe(port, path, bodyfile, key, n):
    body = open(bodyfile, "rb").read()
    first_event_seconds(port, path, body, key)  # warm-up: connections, caches
    times = sorted(first_event_seconds(port, path, body, key) for _ in range(n))
    p90 = times[min(len(times) - 1, int(len(times) * 0.9))]
    print(f"{statistics.median(times) * 1000:.3f} {p90 * 1000:.3f}")


async def hold_upstream(port, seconds):
    async def serve(reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            if length:
                await reader.readexactly(length)
            writer.write(
                b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
            )
            event = b'data: {"choices":[{"index":0,"delta":{"content":"hi"}}]}\n\n'
            writer.write(b"%x\r\n%s\r\n" % (len(event), event))
            await writer.drain()
            await asyncio.wait_for(reader.read(), timeout=seconds)
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=4096)
    async with server:
        await asyncio.sleep(seconds)


async def open_streams(port, path, bodyfile, key, n, seconds):
    body = open(bodyfile, "rb").read()
    data = request_bytes(port, path, body, key)
    writers = []

    async def one():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writers.append(writer)
        writer.write(data)
        await writer.drain()
        seen = b""
        while b"data:" not in seen:
            chunk = await reader.read(65536)
            if not chunk:
                return False
            seen += chunk
        return True

    results = await asyncio.wait_for(
        asyncio.gather(*(one() for _ in range(n)), return_exceptions=True), timeout=60
    )
    print(f"open {sum(1 for r in results if r is True)}", flush=True)
    await asyncio.sleep(seconds)
    for w in writers:
        w.close()


def main():
    mode = sys.argv[1]
    if mode == "ttfe":
        ttfe(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]))
    elif mode == "hold-upstream":
        asyncio.run(hold_upstream(int(sys.argv[2]), float(sys.argv[3])))
    elif mode == "open":
        asyncio.run(
            open_streams(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]), float(sys.argv[7]))
        )
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
