#!/usr/bin/python3
"""A bare client for checking the Soniox stand-in itself: sends the given
configuration text, binary frames of the given sizes and the end-of-audio
mark, then prints every message it receives as one JSON line until a
finished response, a close or the time-out. It drops the connection at the
end without a close handshake, as the real client does.

usage: soniox_client.py URL --key KEY --config TEXT --frames 3840,3160
                        [--no-end] [--timeout SECONDS]

Lines printed: {"type":"text","text":...}, {"type":"binary","size":N},
{"type":"closed","code":N or null}, {"type":"refused","status":N},
{"type":"timeout"} (with "during":"upgrade" when the upgrade got no answer).
"""

import argparse
import asyncio
import json

from websockets.exceptions import ConnectionClosed, InvalidStatusCode
from websockets.legacy.client import connect


def report(**fields):
    print(json.dumps(fields, ensure_ascii=False), flush=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--key", default="test-key")
    parser.add_argument("--config", required=True)
    parser.add_argument("--frames", default="")
    parser.add_argument("--no-end", action="store_true")
    parser.add_argument("--timeout", type=float, default=10)
    args = parser.parse_args()

    frames = [int(n) for n in args.frames.split(",") if n]
    try:
        ws = await connect(args.url, extra_headers=[("Authorization", "Bearer " + args.key)], compression=None,
                           ping_interval=None, max_size=None, max_queue=None, open_timeout=args.timeout)
    except InvalidStatusCode as refused:
        report(type="refused", status=refused.status_code)
        return
    except asyncio.TimeoutError:
        report(type="timeout", during="upgrade")
        return
    try:
        await ws.send(args.config)
        for size in frames:
            await ws.send(bytes(i % 251 for i in range(size)))
        if not args.no_end:
            await ws.send("")
        while True:
            message = await asyncio.wait_for(ws.recv(), timeout=args.timeout)
            if isinstance(message, bytes):
                report(type="binary", size=len(message))
                continue
            report(type="text", text=message)
            try:
                if json.loads(message).get("finished") is True:
                    break
            except (ValueError, AttributeError):
                pass
    except ConnectionClosed as closed:
        report(type="closed", code=closed.rcvd.code if closed.rcvd else None)
    except asyncio.TimeoutError:
        report(type="timeout")
    finally:
        ws.transport.abort()


if __name__ == "__main__":
    asyncio.run(main())
