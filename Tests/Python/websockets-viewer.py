#!/usr/bin/env python3
"""Views a local API WebSocket stream with the `websockets` library's own keep-alive (a ping every
PING seconds, the connection given up PING seconds after a ping left unanswered; the library's
default is 20), then pings once more, closes with 1000 and prints what it saw as one JSON line on
standard output, with the messages counted per window of PING seconds.

    websockets-viewer.py URL SECONDS [PING]
"""
import asyncio
import json
import sys
import time

import websockets


async def view(url, seconds, ping):
    window = ping
    seen = {"messages": 0, "perWindow": [0] * -(-seconds // window), "pong": False,
            "closeCode": None, "closeReason": None, "error": None}
    try:
        async with websockets.connect(url, ping_interval=ping, ping_timeout=ping) as socket:
            start = time.monotonic()
            deadline = start + seconds
            while (now := time.monotonic()) < deadline:
                try:
                    await asyncio.wait_for(socket.recv(), timeout=deadline - now)
                except asyncio.TimeoutError:
                    break
                seen["messages"] += 1
                at = min(int((time.monotonic() - start) // window), len(seen["perWindow"]) - 1)
                seen["perWindow"][at] += 1
            pong = await socket.ping(b"still there?")
            await asyncio.wait_for(pong, timeout=10)
            seen["pong"] = True
            await socket.close(code=1000, reason="done")
            seen["closeCode"] = socket.close_code
            seen["closeReason"] = socket.close_reason
    except Exception as error:  # what ended the view is the finding
        seen["error"] = f"{type(error).__name__}: {error}"
    return seen


def main():
    url, seconds = sys.argv[1], int(sys.argv[2])
    ping = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    print(json.dumps(asyncio.run(view(url, seconds, ping))), flush=True)


if __name__ == "__main__":
    main()
