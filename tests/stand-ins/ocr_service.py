#!/usr/bin/python3
"""Stand-in for the local OCR service: a Unix stream socket speaking its
frames, strict about the requests, each reply scripted. See README.md ("OCR
service stand-in").

usage: ocr_service.py --dir DIR --socket PATH

DIR/ocr.json    the script, read again at each connection
DIR/ocr.log     the event log (JSON lines)
DIR/ocr.ready   written once the socket listens
"""

import argparse
import asyncio
import hashlib
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import standin_server as s  # noqa: E402

HEADER_LIMIT = 65536
IMAGE_LIMIT = 12 * 1024 * 1024
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
HEADER_KEYS = ["id", "length", "op", "version"]

parser = argparse.ArgumentParser(description="OCR service stand-in")
parser.add_argument("--dir", required=True, help="script, log and ready files")
parser.add_argument("--socket", required=True, help="the socket path to listen on")
args = parser.parse_args()
log = s.EventLog(os.path.join(args.dir, "ocr.log"))
connection_scripts = s.ConnectionScripts(s.Script(os.path.join(args.dir, "ocr.json")))
connections = 0


def header_violations(text):
    """What a request header breaks, as sentences, and its id when readable."""
    try:
        value = json.loads(text, object_pairs_hook=s.pairs_in_order)
    except ValueError:
        return ["header is not JSON"], None
    if not isinstance(value, s.Pairs):
        return ["header is not a JSON object"], None
    found = []
    if value.keys_in_order() != HEADER_KEYS:
        found.append("header keys are %s, not %s" % (",".join(value.keys_in_order()), ",".join(HEADER_KEYS)))
    if s.dumps(s.plain(value)) != text:
        found.append("header is not compact JSON")
    request_id = value.get("id")
    if not isinstance(request_id, str) or not UUID_V4.match(request_id):
        found.append("header id is not a lower-case version-4 UUID")
        request_id = request_id if isinstance(request_id, str) else None
    length = value.get("length")
    if type(length) is not int or length < 1 or length > IMAGE_LIMIT:
        found.append("header length is not a whole number of 1 to 12 MiB")
    if value.get("op") != "ocr":
        found.append("header op is not \"ocr\"")
    if type(value.get("version")) is not int or value.get("version") != 1:
        found.append("header version is not 1")
    return found, request_id


def frame(body, declare=None):
    size = len(body) if declare is None else declare
    return size.to_bytes(4, "big") + body


async def serve(reader, writer):
    global connections
    connections += 1
    number = connections
    entry = connection_scripts.next()
    log.write(number, "connected")
    received = 0

    async def read_exactly(n):
        nonlocal received
        data = await reader.readexactly(n)
        received += len(data)
        return data

    def violation(what):
        log.write(number, "violation", what=what)

    async def reply(body, declare=None):
        writer.write(frame(body, declare))
        await writer.drain()
        log.write(number, "sent", length=len(body) if declare is None else declare)

    try:
        try:
            head_size = int.from_bytes(await read_exactly(4), "big")
        except asyncio.IncompleteReadError as e:
            # A client that hangs up before a request: it sent nothing.
            received += len(e.partial)
            return
        if head_size < 1 or head_size > HEADER_LIMIT:
            violation("header length %d is out of range" % head_size)
            return
        raw = await read_exactly(head_size)
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            violation("header is not UTF-8")
            return
        found, request_id = header_violations(text)
        log.write(number, "header", text=text)
        for what in found:
            violation(what)
        if found:
            await reply(s.dumps({"id": request_id, "ok": False, "error": "bad request"}).encode())
            return
        length = json.loads(text)["length"]
        image = await read_exactly(length)
        log.write(number, "image", bytes=len(image), sha256=hashlib.sha256(image).hexdigest(),
                  png=image.startswith(PNG_SIGNATURE))
        if not image.startswith(PNG_SIGNATURE):
            violation("image is not a PNG")
            await reply(s.dumps({"id": request_id, "ok": False, "error": "invalid image"}).encode())
            return

        if entry.get("delay_ms"):
            await asyncio.sleep(entry["delay_ms"] / 1000.0)
        if entry.get("close"):
            return
        if entry.get("silence"):
            # Never answers; waits for the client to give up.
            await reader.read()
            return
        if "raw_body" in entry:
            body = entry["raw_body"].encode("utf-8")
        else:
            value = dict(entry.get("reply", {"ok": True, "result": entry.get("result", {"lines": []})}))
            answer_id = entry.get("id", "echo")
            if answer_id == "echo":
                value = {"id": request_id, **value}
            elif answer_id != "omit":
                value = {"id": answer_id, **value}
            body = (s.padded_json(entry["pad_to"], value) if "pad_to" in entry else s.dumps(value)).encode("utf-8")
        await reply(body, entry.get("declare"))
        # The client closes once it has the reply; it never writes more.
        extra = await reader.read()
        received += len(extra)
        if extra:
            violation("%d bytes after the image" % len(extra))
    except asyncio.IncompleteReadError as e:
        received += len(e.partial)
        violation("the request ended early")
    except ConnectionError:
        pass
    finally:
        log.write(number, "closed", received=received)
        writer.close()


async def main():
    directory = os.path.dirname(args.socket)
    os.makedirs(directory, mode=0o700, exist_ok=True)
    server = await asyncio.start_unix_server(serve, path=args.socket, limit=HEADER_LIMIT)
    final = os.path.join(args.dir, "ocr.ready")
    with open(final + ".tmp", "w") as f:
        f.write(args.socket + "\n")
    os.rename(final + ".tmp", final)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
