#!/usr/bin/python3
"""Stand-in for an OpenAI-style provider API (Cerebras chat completions and
the model lists of Cerebras and Soniox) and for the feedback service under
/kivo-feedback: HTTP/1.1 on 127.0.0.1, strict about the requests, each reply
scripted. See README.md ("Chat-completions stand-in", "Feedback service").

usage: chat_server.py --dir DIR [--tls-cert PEM --tls-key PEM]

DIR/chat.json   the script, read again at each request
DIR/chat.log    the event log (JSON lines)
DIR/chat.port   the port, written once listening
"""

import asyncio
import base64
import json
import os
import re
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import standin_server as s  # noqa: E402

CHAT_ROUTES = ("POST /v1/chat/completions", "GET /v1/models")
FEEDBACK_AUDIO = "GET /kivo-feedback/api/audio/{id}"
FEEDBACK_ROUTES = ("GET /kivo-feedback/api/messages", "POST /kivo-feedback/api/messages", FEEDBACK_AUDIO)
ROUTES = CHAT_ROUTES + FEEDBACK_ROUTES
DEFAULT_BODIES = {
    "POST /v1/chat/completions": {"choices": [{"finish_reason": "stop", "index": 0,
                                               "message": {"content": "", "role": "assistant"}}]},
    "GET /v1/models": {"data": [], "object": "list"},
    "GET /kivo-feedback/api/messages": {"messages": []},
    "POST /kivo-feedback/api/messages": {"id": 1},
}
# The audio of a message when the script gives none: a WAV header without frames.
DEFAULT_AUDIO = b"RIFF$\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80>\x00\x00\x00}\x00\x00" \
                b"\x02\x00\x10\x00data\x00\x00\x00\x00"
FEEDBACK_AUDIO_TARGET = re.compile(r"/kivo-feedback/api/audio/(0|[1-9][0-9]*)")
FEEDBACK_KEY = re.compile(r"Bearer [0-9A-Fa-f]{64}")
PAYLOAD_KEYS = ["audio_base64", "nonce", "text", "transcript"]
HEX = "[0-9A-Fa-f]"
UUID_HYPHENATED = "%s{8}-%s{4}-%s{4}-%s{4}-%s{12}" % (HEX, HEX, HEX, HEX, HEX)
UUID_FORMS = re.compile(r"%s{32}|%s|\{%s\}|urn:uuid:%s" % (HEX, UUID_HYPHENATED, UUID_HYPHENATED, UUID_HYPHENATED))
REASONS = {200: "OK", 201: "Created", 204: "No Content", 302: "Found", 400: "Bad Request", 401: "Unauthorized",
           403: "Forbidden", 404: "Not Found", 411: "Length Required", 429: "Too Many Requests",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable"}
HEAD_LIMIT = 65536

args = s.arguments("provider HTTP API stand-in")
log = s.EventLog(os.path.join(args.dir, "chat.log"))
script_file = s.Script(os.path.join(args.dir, "chat.json"))
connections = 0
requests = 0
route_counts = {}
port = 0


class ClientGone(Exception):
    """The client closed its connection."""


class Peer:
    """One connection's reader with a look-ahead: waits can watch for the
    client closing without losing what it sends."""

    def __init__(self, reader, writer, number):
        self.reader = reader
        self.writer = writer
        self.number = number
        # A bytearray: a body of many megabytes arrives in many pieces.
        self.buffer = bytearray()
        self.eof = False
        self.watch = None
        # Where a reply stands, for the log when the client closes early:
        # idle, request, before_head, before_body, during_body.
        self.phase = "idle"
        self.request = None  # the number of the request being answered

    async def receive(self):
        """The next bytes from the client; b"" once it has gone (a client
        that closes with a reply unread resets the connection)."""
        try:
            if self.watch is not None:
                watch, self.watch = self.watch, None
                return await watch
            return await self.reader.read(65536)
        except (ConnectionError, OSError):
            return b""

    async def fill(self):
        data = await self.receive()
        if not data:
            self.eof = True
        self.buffer += data
        return bool(data)

    async def read_until(self, marker, limit):
        while marker not in self.buffer:
            if len(self.buffer) > limit:
                raise ValueError("request head is too large")
            if not await self.fill():
                return None
        end = self.buffer.index(marker) + len(marker)
        out = bytes(self.buffer[:end])
        del self.buffer[:end]
        return out

    async def read_exactly(self, size):
        while len(self.buffer) < size:
            if not await self.fill():
                raise ClientGone()
        out = bytes(self.buffer[:size])
        del self.buffer[:size]
        return out

    async def pause(self, seconds):
        """Sleeps, raising ClientGone as soon as the client closes."""
        if self.eof:
            raise ClientGone()
        if self.watch is None:
            self.watch = asyncio.ensure_future(self.reader.read(65536))
        done, _ = await asyncio.wait([self.watch], timeout=seconds)
        if done:
            data = await self.receive()
            self.buffer += data
            if not data:
                self.eof = True
                raise ClientGone()

    async def write(self, data):
        if self.eof:
            raise ClientGone()
        self.writer.write(data)
        try:
            await self.writer.drain()
        except (ConnectionError, OSError):
            raise ClientGone()


def reply_for(route):
    """The reply to the n-th request of `route` since the script changed."""
    script, fresh = script_file.read()
    script = script or {}
    if fresh:
        route_counts.clear()
    count = route_counts.get(route, 0)
    route_counts[route] = count + 1
    entries = script.get(route) if isinstance(script, dict) else None
    reply = s.pick(entries, count) if entries else None
    return dict(reply) if reply else {}, script


def parse_head(raw):
    lines = raw.decode("latin-1").split("\r\n")[:-2]
    request_line = lines[0]
    parts = request_line.split(" ")
    headers = []
    problems = []
    for line in lines[1:]:
        if line[:1] in (" ", "\t") or ":" not in line:
            problems.append("malformed header line %r" % line)
            continue
        name, value = line.split(":", 1)
        if name != name.strip() or not name:
            problems.append("malformed header name %r" % name)
        headers.append([name, value.strip(" \t")])
    return parts, headers, problems


def values(headers, name):
    return [v for n, v in headers if n.lower() == name.lower()]


TOOL_NAME = re.compile(r"[A-Za-z0-9_-]{1,64}")
TOOL_KEYS = ["function", "type"]
FUNCTION_KEYS = ["description", "name", "parameters"]


def is_array(value):
    """A JSON array (a parsed object is a list of pairs too)."""
    return isinstance(value, list) and not isinstance(value, s.Pairs)


def refusals(document):
    """What a real chat-completions service refuses with 400 instead of
    answering: a message without a string role and content, and a tool other
    than {"function": {"description", "name", "parameters"}, "type":
    "function"} with a name of 1 to 64 letters, digits, "_" or "-"."""
    found = []
    messages = document.get("messages")
    if is_array(messages):
        for i, message in enumerate(messages):
            if not isinstance(message, s.Pairs) or not isinstance(message.get("role"), str) or \
                    not isinstance(message.get("content"), str):
                found.append("messages[%d] lacks a string role or content" % i)
    if "tools" not in document:
        return found
    tools = document.get("tools")
    if not is_array(tools):
        return found + ["tools is not a list"]
    for i, tool in enumerate(tools):
        function = tool.get("function") if isinstance(tool, s.Pairs) else None
        if not isinstance(tool, s.Pairs) or sorted(tool.keys_in_order()) != TOOL_KEYS or \
                tool.get("type") != "function" or not isinstance(function, s.Pairs) or \
                sorted(function.keys_in_order()) != FUNCTION_KEYS:
            found.append("tools[%d] is not a function tool with a description, name and parameters" % i)
        elif not isinstance(function.get("name"), str) or not TOOL_NAME.fullmatch(function.get("name")):
            found.append("tools[%d] has an invalid function name" % i)
        elif not isinstance(function.get("description"), str) or not isinstance(function.get("parameters"), s.Pairs):
            found.append("tools[%d] has a malformed description or parameters" % i)
    return found


def route_of(method, target):
    """The script's name for a request: its method and target, with the
    message id of a feedback audio request written {id}."""
    if method == "GET" and FEEDBACK_AUDIO_TARGET.fullmatch(target):
        return FEEDBACK_AUDIO
    return "%s %s" % (method, target)


def payload_refusals(document):
    """What the feedback service refuses in a message: keys other than
    audio_base64, nonce, text and transcript or out of that order, a nonce
    that is not a UUID, a text that is not a string, audio that is not padded
    standard Base64, a transcript other than {"corrected_text", "raw_text"}
    with string values."""
    found = []
    keys = document.keys_in_order()
    if any(k not in PAYLOAD_KEYS for k in keys) or keys != [k for k in PAYLOAD_KEYS if k in keys]:
        found.append("message keys are not audio_base64?, nonce, text, transcript? in order: %s" % ",".join(keys))
    nonce = document.get("nonce")
    if not isinstance(nonce, str) or not UUID_FORMS.fullmatch(nonce):
        found.append("message nonce is not a UUID")
    if not isinstance(document.get("text"), str):
        found.append("message text is not a string")
    if "audio_base64" in document:
        audio = document.get("audio_base64")
        try:
            if not isinstance(audio, str) or len(audio) % 4:
                raise ValueError
            base64.b64decode(audio, validate=True)
        except ValueError:
            found.append("message audio_base64 is not padded standard Base64")
    if "transcript" in document:
        transcript = document.get("transcript")
        if not isinstance(transcript, s.Pairs) or transcript.keys_in_order() != ["corrected_text", "raw_text"] or \
                not all(isinstance(v, str) for _, v in transcript):
            found.append("message transcript is not {corrected_text, raw_text} with string values")
    return found


def feedback_violations(method, headers, body, route):
    """The breaches of a request to the feedback service, the refusals among
    them, and the refusal's status: 401 for a key other than 64 hexadecimal
    digits, 400 for a message it does not take."""
    authorization = values(headers, "Authorization")
    if len(authorization) != 1 or not FEEDBACK_KEY.fullmatch(authorization[0]):
        what = "request lacks an Authorization header of the form Bearer <64 hexadecimal digits>"
        return [], [what], 401
    if method == "GET":
        if body:
            return [], ["GET request with a body"], 400
        return [], [], 400
    types = values(headers, "Content-Type")
    if types != ["application/json"]:
        return [], ["Content-Type is %s, not application/json" % (types[0] if types else "missing")], 400
    try:
        document = json.loads(body.decode("utf-8"), object_pairs_hook=s.pairs_in_order, parse_float=s.RawNumber)
    except (ValueError, UnicodeDecodeError):
        return [], ["request body is not JSON"], 400
    if not isinstance(document, s.Pairs):
        return [], ["request body is not a JSON object"], 400
    found = s.order_violations(document)
    key = authorization[0][len("Bearer "):]
    if key in body.decode("utf-8", "replace"):
        found.append("request body carries the API key")
    return found, payload_refusals(document), 400


def request_violations(method, target, version, headers, body, route):
    """The breaches of the client's side, the ones among them that a real
    service refuses (see refusals), and the status it refuses them with."""
    found = []
    if version != "HTTP/1.1":
        found.append("request version %s, not HTTP/1.1" % version)
    hosts = values(headers, "Host")
    if len(hosts) != 1:
        found.append("request has %d Host headers" % len(hosts))
    elif not hosts[0].endswith(":%d" % port):
        found.append("Host %s does not name this server's port %d" % (hosts[0], port))
    for name in {n.lower() for n, _ in headers}:
        if name in ("authorization", "content-type", "content-length", "user-agent") and \
                len(values(headers, name)) > 1:
            found.append("repeated %s header" % name)
    if route not in ROUTES:
        found.append("no such endpoint: %s %s" % (method, target))
        return found, [], 400
    if route in FEEDBACK_ROUTES:
        more, refused, status = feedback_violations(method, headers, body, route)
        return found + more, refused, status
    authorization = values(headers, "Authorization")
    if not authorization or not authorization[0].startswith("Bearer ") or \
            not authorization[0][len("Bearer "):] or authorization[0] != authorization[0].strip():
        found.append("request lacks an Authorization header of the form Bearer <key>")
    if method == "GET":
        if body:
            found.append("GET request with a body")
        return found, [], 400
    types = values(headers, "Content-Type")
    if types != ["application/json"]:
        found.append("Content-Type is %s, not application/json" % (types[0] if types else "missing"))
    try:
        document = json.loads(body.decode("utf-8"), object_pairs_hook=s.pairs_in_order, parse_float=s.RawNumber)
    except (ValueError, UnicodeDecodeError):
        found.append("request body is not JSON")
        return found, [], 400
    if not isinstance(document, s.Pairs):
        found.append("request body is not a JSON object")
        return found, [], 400
    found.extend(s.order_violations(document))
    if document.get("stream", None) is not False:
        found.append("request body stream is not false")
    if not isinstance(document.get("model"), str):
        found.append("request body model is not a string")
    if not is_array(document.get("messages")):
        found.append("request body messages is not a list")
    key = authorization[0][len("Bearer "):] if authorization else ""
    if key and key in body.decode("utf-8", "replace"):
        found.append("request body carries the API key")
    return found, refusals(document), 400


def chunked(data, size):
    out = b""
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out


def reset(peer):
    """Drops the connection with a TCP reset instead of an orderly close."""
    sock = peer.writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    peer.writer.transport.abort()


async def play(peer, reply, route, request_number):
    """Sends one scripted reply; returns False when the connection must close."""
    n = peer.number
    peer.phase = "before_head"
    if reply.get("hang"):
        log.write(n, "holding", request=request_number)
        await peer.pause(3600)
        return False
    if reply.get("delay_ms"):
        await peer.pause(int(reply["delay_ms"]) / 1000.0)
    if reply.get("reset"):
        reset(peer)
        log.write(n, "reset", request=request_number, sent=0)
        return False

    if "raw" in reply or "raw_b64" in reply:
        data = reply["raw"].encode() if "raw" in reply else base64.b64decode(reply["raw_b64"])
        await peer.write(data)
        log.write(n, "reply", request=request_number, raw=len(data))
        return bool(reply.get("keep_open", False))

    status = int(reply.get("status", 200))
    if "text" in reply:
        body = reply["text"].encode()
    elif "b64" in reply:
        body = base64.b64decode(reply["b64"])
    elif "file" in reply:
        with open(reply["file"], "rb") as f:
            body = f.read()
    elif "pad_to" in reply:
        body = s.padded_json(int(reply["pad_to"]), reply.get("json")).encode()
    elif "json" in reply:
        body = s.dumps(reply["json"]).encode()
    elif status == 204:
        body = b""
    elif 200 <= status < 300 and route == FEEDBACK_AUDIO:
        body = DEFAULT_AUDIO
    elif 200 <= status < 300:
        body = s.dumps(DEFAULT_BODIES.get(route, {})).encode()
    else:
        body = b'{"error":{"message":"stand-in error"}}'
    length = reply.get("length", "declared")
    close = bool(reply.get("close")) or length == "close"

    head = "HTTP/1.1 %d %s\r\n" % (status, reply.get("reason", REASONS.get(status, "Status")))
    default_type = "audio/wav" if route == FEEDBACK_AUDIO and "json" not in reply else "application/json"
    header_list = reply.get("headers", [["Content-Type", default_type]])
    if isinstance(header_list, dict):
        header_list = list(header_list.items())
    for name, value in header_list:
        head += "%s: %s\r\n" % (name, value)
    if length == "declared" and status != 204:
        head += "Content-Length: %d\r\n" % int(reply.get("declare", len(body)))
    elif length == "chunked":
        head += "Transfer-Encoding: chunked\r\n"
    if close:
        head += "Connection: close\r\n"
    head += "\r\n"

    wire = chunked(body, int(reply.get("chunk_size", 16384))) + b"0\r\n\r\n" if length == "chunked" else body
    reset_after = reply.get("reset_after")
    if reset_after is not None:
        wire = wire[:int(reset_after)]
    await peer.write(head.encode())
    log.write(n, "head", request=request_number, status=status, length=length, body_size=len(body))
    peer.phase = "before_body"
    if reply.get("body_delay_ms"):
        await peer.pause(int(reply["body_delay_ms"]) / 1000.0)
    peer.phase = "during_body"
    piece = int(reply.get("drip_bytes", 0)) or len(wire) or 1
    drip = int(reply.get("drip_ms", 0)) / 1000.0
    for i in range(0, len(wire), piece):
        await peer.write(wire[i:i + piece])
        if drip and i + piece < len(wire):
            await peer.pause(drip)
    if reset_after is not None:
        reset(peer)
        log.write(n, "reset", request=request_number, sent=len(wire))
        return False
    log.write(n, "reply", request=request_number, status=status, sent=len(wire))
    # drop_after: close the connection after the reply without having
    # announced it, as a server does with an idle keep-alive connection.
    return not close and not reply.get("drop_after")


async def serve_connection(reader, writer):
    global connections, requests
    connections += 1
    peer = Peer(reader, writer, connections)
    log.write(peer.number, "connected", sni=s.sni_of(writer.transport))
    try:
        while True:
            peer.phase = "idle"
            try:
                raw = await peer.read_until(b"\r\n\r\n", HEAD_LIMIT)
            except ValueError:
                log.write(peer.number, "violation", what="request head is too large")
                await peer.write(b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
                                 b"Connection: close\r\n\r\n")
                return
            if raw is None:
                break
            parts, headers, problems = parse_head(raw)
            requests += 1
            number = requests
            if len(parts) != 3:
                log.write(peer.number, "violation", request=number, what="malformed request line %r" % " ".join(parts))
                await peer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            method, target, version = parts
            peer.phase = "request"
            peer.request = number
            lengths = values(headers, "Content-Length")
            encodings = values(headers, "Transfer-Encoding")
            body = b""
            if encodings:
                problems.append("request body sent with Transfer-Encoding %s" % encodings[0])
                while True:
                    size_line = await peer.read_until(b"\r\n", 1024)
                    if size_line is None:
                        raise ClientGone()
                    try:
                        size = int(size_line.split(b";")[0], 16)
                    except (ValueError, TypeError):
                        log.write(peer.number, "violation", request=number, what="malformed chunked request body")
                        await peer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                        return
                    chunk = await peer.read_exactly(size + 2)
                    if size == 0:
                        break
                    body += chunk[:-2]
            elif lengths:
                body = await peer.read_exactly(int(lengths[0]))
            elif method == "POST":
                problems.append("POST without Content-Length")
            route = route_of(method, target)
            reply, script = reply_for(route)
            log.write(peer.number, "request", request=number, method=method, target=target, version=version,
                      headers=headers, body=body.decode("utf-8", "replace"), sni=s.sni_of(writer.transport))
            violations, refused, refusal_status = request_violations(method, target, version, headers, body, route)
            for what in problems + violations + refused:
                log.write(peer.number, "violation", request=number, what=what)
            if refused:
                reply = {"status": refusal_status,
                         "json": {"error": {"message": refused[0], "type": "invalid_request_error"}}}
            if route not in ROUTES and not reply:
                reply = {"status": 404, "text": "Not Found"}
            expected = script.get("expect_key") if isinstance(script, dict) else None
            if expected is not None and values(headers, "Authorization") != ["Bearer " + expected]:
                reply = {"status": 401, "json": {"error": {"message": "Wrong API Key", "code": "wrong_api_key"}}}
            keep = await play(peer, reply, route, number)
            if not keep or [v.lower() for v in values(headers, "Connection")] == ["close"]:
                break
    except ClientGone:
        log.write(peer.number, "client_closed", phase=peer.phase, request=peer.request)
        return
    except (ConnectionError, OSError) as error:
        log.write(peer.number, "connection_error", phase=peer.phase, error=str(error))
        return
    # Logged once the socket is really closed: a client told of the close
    # must find the connection gone, not reuse it a moment before the FIN.
    writer.close()
    try:
        await writer.wait_closed()
    except (ConnectionError, OSError):
        pass
    log.write(peer.number, "closed", by="client" if peer.eof else "server")


async def main():
    global port
    tls = s.tls_context(args, log)
    server = await asyncio.start_server(serve_connection, "127.0.0.1", 0, ssl=tls, limit=HEAD_LIMIT)
    port = server.sockets[0].getsockname()[1]
    s.publish_port(args.dir, "chat", port)
    await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
