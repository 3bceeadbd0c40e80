#!/usr/bin/python3
"""Stand-in for the Soniox real-time transcription service: a WebSocket
server on 127.0.0.1 at /transcribe-websocket, strict about the client's side
of the protocol, scripted per connection. See README.md ("Soniox stand-in").

usage: soniox_server.py --dir DIR [--tls-cert PEM --tls-key PEM]

DIR/soniox.json   the script, read again at each connection
DIR/soniox.log    the event log (JSON lines)
DIR/soniox.port   the port, written once listening
"""

import asyncio
import http
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import standin_server as s  # noqa: E402

from websockets.exceptions import ConnectionClosed  # noqa: E402
from websockets.frames import OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, OP_PONG, OP_TEXT, Close  # noqa: E402
from websockets.legacy.server import WebSocketServerProtocol, serve  # noqa: E402

PATH = "/transcribe-websocket"
FRAME = 3840
BYTES_PER_MS = 32
OPCODES = {OP_CONT: "continuation", OP_TEXT: "text", OP_BINARY: "binary", OP_CLOSE: "close", OP_PING: "ping",
           OP_PONG: "pong"}
CONFIG_KEYS = ["audio_format", "context", "enable_endpoint_detection", "language_hints", "model", "num_channels",
               "sample_rate"]
FIXED = {"audio_format": "pcm_s16le", "enable_endpoint_detection": True, "model": "stt-rt-v5", "num_channels": 1,
         "sample_rate": 16000}

args = s.arguments("Soniox real-time stand-in")
log = s.EventLog(os.path.join(args.dir, "soniox.log"))
connection_scripts = s.ConnectionScripts(s.Script(os.path.join(args.dir, "soniox.json")))
connections = 0


class Status:
    """An HTTP status as the websockets library writes it, for any code."""

    def __init__(self, code):
        self.value = code
        try:
            self.phrase = http.HTTPStatus(code).phrase
        except ValueError:
            self.phrase = "Status"


def config_violations(text, key):
    """What the configuration message breaks, as sentences."""
    try:
        value = json.loads(text, object_pairs_hook=s.pairs_in_order, parse_float=s.RawNumber)
    except ValueError:
        return ["configuration is not JSON"]
    if not isinstance(value, s.Pairs):
        return ["configuration is not a JSON object"]
    found = s.order_violations(value, "configuration")
    if s.dumps(s.plain(value)) != text:
        found.append("configuration is not compact JSON")
    for name, expected in FIXED.items():
        got = value.get(name, None)
        if name not in value:
            found.append("configuration lacks %s" % name)
        elif type(got) is not type(expected) or got != expected:
            found.append("configuration %s is %s, not %s" % (name, s.dumps(s.plain(got)), s.dumps(expected)))
    for name in value.keys_in_order():
        if name not in CONFIG_KEYS:
            found.append("configuration has the unknown key %s" % name)
    if "context" in value:
        context = value.get("context")
        if not isinstance(context, s.Pairs):
            found.append("configuration context is not an object")
        else:
            if not context:
                found.append("configuration context is empty")
            for inner in context.keys_in_order():
                if inner not in ("terms", "text"):
                    found.append("configuration context has the unknown key %s" % inner)
            if "terms" in context:
                terms = context.get("terms")
                if not isinstance(terms, list) or not all(isinstance(t, str) for t in terms):
                    found.append("configuration context terms are not a list of strings")
                elif not terms:
                    found.append("configuration context terms are sent empty")
            if "text" in context:
                context_text = context.get("text")
                if not isinstance(context_text, str):
                    found.append("configuration context text is not a string")
                elif not context_text.strip():
                    found.append("configuration context text is sent blank")
    if "language_hints" in value:
        hints = value.get("language_hints")
        if not isinstance(hints, list) or not all(isinstance(h, str) for h in hints):
            found.append("configuration language_hints are not a list of strings")
        elif not hints:
            found.append("configuration language_hints are sent empty")
        else:
            for hint in hints:
                if not hint or hint != hint.strip() or "," in hint:
                    found.append("configuration language hint %s is not one trimmed code" % s.dumps(hint))
    if key and key in text:
        found.append("configuration carries the API key")
    return found


class Connection(WebSocketServerProtocol):
    """One client connection: the handshake checks, a log entry for every
    frame as it arrives, and the script."""

    number = 0
    script = {}
    key = None

    def violation(self, what):
        log.write(self.number, "violation", what=what)

    async def process_request(self, path, headers):
        global connections
        connections += 1
        self.number = connections
        self.script = connection_scripts.next()
        header_list = [[name, value] for name, value in headers.raw_items()]
        log.write(self.number, "upgrade", path=path, headers=header_list, sni=s.sni_of(self.transport))
        if path != PATH:
            self.violation("upgrade requested %s instead of %s" % (path, PATH))
            return Status(404), [("Content-Type", "text/plain")], b"Not Found\n"
        authorization = headers.get_all("Authorization")
        if len(authorization) != 1 or not authorization[0].startswith("Bearer ") or \
                not authorization[0][len("Bearer "):]:
            self.violation("upgrade lacks one Authorization header of the form Bearer <key>")
            return Status(401), [("Content-Type", "application/json")], b'{"error":"unauthorized"}'
        self.key = authorization[0][len("Bearer "):]
        expected = self.script.get("expect_key")
        if expected is not None and self.key != expected:
            log.write(self.number, "refused", status=401, reason="key differs from expect_key")
            return Status(401), [("Content-Type", "application/json")], b'{"error":"unauthorized"}'
        upgrade = self.script.get("upgrade", "accept")
        if upgrade == "hang":
            log.write(self.number, "upgrade_held")
            await self.wait_closed()
            log.write(self.number, "closed", during="upgrade")
            return None
        if isinstance(upgrade, dict):
            status = int(upgrade.get("status", 500))
            body = upgrade.get("body", "")
            log.write(self.number, "refused", status=status)
            return Status(status), [("Content-Type", "application/json")], body.encode()
        return None

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        entry = {"type": OPCODES.get(frame.opcode, str(frame.opcode)), "size": len(frame.data)}
        if not frame.fin:
            entry["fin"] = False
        if frame.opcode in (OP_PING, OP_PONG):
            entry["payload"] = frame.data.decode("latin-1")
        if frame.opcode == OP_CLOSE:
            close = Close.parse(frame.data)
            entry["code"] = None if not frame.data else close.code
            # A client may fail the connection with 1002 after a frame the
            # protocol does not define; any other close of its own is wrong.
            protocol_error = getattr(self, "broke_protocol", False) and close.code == 1002
            if self.close_sent is None and not protocol_error:
                self.violation("client sent a close frame; it drops the connection without a close handshake")
        if frame.opcode == OP_PONG and frame.data not in self.pings:
            self.violation("pong with a payload that answers no ping")
        log.write(self.number, "frame", **entry)
        return frame


class Session:
    """The protocol state of one accepted connection and its scripted replies."""

    def __init__(self, ws):
        self.ws = ws
        self.number = ws.number
        self.script = ws.script
        self.configured = False
        self.ended = False
        self.short_frame = False
        self.audio_bytes = 0
        self.pending = [e for e in self.script.get("events", [])]
        self.actions = asyncio.Queue()
        self.stopped = False

    def violation(self, what):
        self.ws.violation(what)

    def audio_ms(self):
        return self.audio_bytes // BYTES_PER_MS

    def due(self, everything=False):
        """Queues the events whose audio time has come, in script order."""
        waiting = []
        for event in self.pending:
            if everything or int(event.get("at_audio_ms", 0)) <= self.audio_ms():
                self.actions.put_nowait(event)
            else:
                waiting.append(event)
        self.pending = waiting

    def on_text(self, text):
        if not self.configured:
            log.write(self.number, "configuration", text=text)
            for what in config_violations(text, self.ws.key):
                self.violation(what)
            self.configured = True
            self.due()
            return
        if text == "":
            if self.ended:
                self.violation("second end-of-audio mark")
                return
            self.ended = True
            log.write(self.number, "end_of_audio", audio_bytes=self.audio_bytes)
            self.actions.put_nowait({"finalise": True})
            return
        self.violation("text frame after the %s: %s" % ("end-of-audio mark" if self.ended else "configuration",
                                                          text[:200]))

    def on_binary(self, data):
        size = len(data)
        if not self.configured:
            self.violation("audio before the configuration")
        if self.ended:
            self.violation("audio after the end-of-audio mark")
            return
        if self.short_frame:
            self.violation("audio after a frame shorter than %d bytes" % FRAME)
        if size == 0:
            self.violation("empty audio frame")
        elif size > FRAME:
            self.violation("audio frame of %d bytes, longer than %d" % (size, FRAME))
        elif size < FRAME:
            self.short_frame = True
            if size % 2:
                self.violation("audio frame of %d bytes ends inside a sample" % size)
        self.audio_bytes += size
        self.due()

    async def send_text(self, text):
        await self.ws.send(text)
        log.write(self.number, "sent", type="text", size=len(text.encode()))

    async def play(self, event):
        """Carries out one scripted event; False once the connection is over."""
        delay = event.get("delay_ms")
        if delay:
            await asyncio.sleep(int(delay) / 1000.0)
        repeat = int(event.get("repeat", 1))
        if "send" in event:
            text = s.dumps(event["send"])
            for _ in range(repeat):
                await self.send_text(text)
        elif "send_raw" in event:
            for _ in range(repeat):
                await self.send_text(event["send_raw"])
        elif "send_size" in event:
            await self.send_text(s.padded_json(int(event["send_size"]), event.get("value", {"tokens": []})))
        elif "send_binary" in event:
            await self.ws.send(bytes(int(event["send_binary"])))
            log.write(self.number, "sent", type="binary", size=int(event["send_binary"]))
        elif "ping" in event:
            payload = str(event["ping"]).encode()
            waiter = await self.ws.ping(payload)
            log.write(self.number, "sent", type="ping", payload=payload.decode("latin-1"))
            asyncio.ensure_future(self.expect_pong(waiter, payload))
        elif "close" in event:
            code = event["close"]
            close = Close(1005, "") if code is None else Close(int(code), str(event.get("reason", "")))
            await self.ws.write_close_frame(close, b"" if code is None else None)
            log.write(self.number, "sent", type="close", code=code)
            return False
        elif "send_opcode" in event:
            # A frame the protocol does not define (a reserved opcode), FIN
            # set and empty, written past the library, which would refuse it.
            opcode = int(event["send_opcode"])
            self.ws.broke_protocol = True
            self.ws.transport.write(bytes([0x80 | opcode, 0]))
            log.write(self.number, "sent", type="opcode", opcode=opcode)
        elif event.get("pause_reading"):
            # Reads nothing more: the client's writes back up until they
            # block. The library's reader would resume the transport once its
            # buffer drains, so resuming is switched off for this connection.
            transport = self.ws.transport
            transport.pause_reading()
            transport.resume_reading = lambda: None
            log.write(self.number, "reading_paused")
        elif event.get("drop"):
            log.write(self.number, "dropped")
            self.ws.transport.abort()
            return False
        elif event.get("finalise"):
            return await self.finalise()
        return True

    async def expect_pong(self, waiter, payload):
        try:
            await asyncio.wait_for(waiter, timeout=10)
        except asyncio.TimeoutError:
            self.violation("no pong answered the ping %r" % payload.decode("latin-1"))
        except ConnectionClosed:
            pass

    async def finalise(self):
        delay = int(self.script.get("finalise_delay_ms", 0))
        if delay:
            await asyncio.sleep(delay / 1000.0)
        self.due(everything=True)
        while not self.actions.empty():
            if not await self.play(self.actions.get_nowait()):
                return False
        for event in self.script.get("after_end", []):
            if not await self.play(event):
                return False
        if not self.script.get("finish", True):
            log.write(self.number, "never_finishing")
            return False
        finished = self.script.get("finished")
        if finished is None:
            finished = {"tokens": [], "final_audio_proc_ms": self.audio_ms(), "total_audio_proc_ms": self.audio_ms(),
                        "finished": True}
        await self.send_text(s.dumps(finished))
        log.write(self.number, "finished")
        return False

    async def run_actions(self):
        try:
            while True:
                event = await self.actions.get()
                if not await self.play(event):
                    self.stopped = True
                    return
        except ConnectionClosed:
            pass


async def handler(ws):
    session = Session(ws)
    player = asyncio.ensure_future(session.run_actions())
    try:
        while True:
            message = await ws.recv()
            if isinstance(message, str):
                session.on_text(message)
            else:
                session.on_binary(message)
    except ConnectionClosed as closed:
        log.write(ws.number, "closed", close_frame_received=closed.rcvd is not None,
                  close_frame_sent=closed.sent is not None, ended=session.ended, audio_bytes=session.audio_bytes)
    finally:
        if not player.done():
            # Scripted actions still queued (a never-finishing script) stop
            # with the connection.
            player.cancel()


async def main():
    tls = s.tls_context(args, log)
    server = await serve(handler, "127.0.0.1", 0, create_protocol=Connection, compression=None, ping_interval=None,
                         ping_timeout=None, max_size=None, max_queue=None, close_timeout=5, ssl=tls,
                         server_header=None)
    port = server.sockets[0].getsockname()[1]
    s.publish_port(args.dir, "soniox", port)
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
