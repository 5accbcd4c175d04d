#!/usr/bin/env python3
"""Views a local API WebSocket stream with the `websockets` library and its defaults (a ping every
20 s, the connection given up 20 s after a ping left unanswered), then pings once more, closes with
1000 and prints what it saw as one JSON line on standard output.

    websockets-viewer.py URL SECONDS
"""
import asyncio
import json
import sys
import time

import websockets


async def view(url, seconds):
    window = 10
    seen = {"messages": 0, "perWindow": [0] * -(-seconds // window), "pong": False,
            "closeCode": None, "closeReason": None, "error": None}
    try:
        async with websockets.connect(url) as socket:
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
    print(json.dumps(asyncio.run(view(url, seconds))), flush=True)


if __name__ == "__main__":
    main()
