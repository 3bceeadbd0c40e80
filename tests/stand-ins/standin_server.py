"""Shared by the stand-in servers (soniox-server, chat-server, ocr-service):
command line, event log, scripts, exact JSON and TLS. Imported, never run.

Scripts keep numbers exactly as written: a float such as 0.90 is sent back as
0.90, an integer stays an integer and a string stays a string, so a test can
hand the client any shape of value a real provider might send.
"""

import argparse
import json
import os
import ssl
import sys
import time


class RawNumber(str):
    """A JSON number kept as the text it was written with."""


def load_json(text):
    """Parses script JSON, keeping key order and the text of every float."""
    return json.loads(text, parse_float=RawNumber)


def dumps(value):
    """Compact JSON in the value's own key order; RawNumber verbatim."""
    if isinstance(value, RawNumber):
        return str.__str__(value)
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ",".join(dumps(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + dumps(v) for k, v in value.items()) + "}"
    raise TypeError("not JSON: %r" % (value,))


def padded_json(size, value=None):
    """Valid JSON text of exactly `size` bytes: `value` (an object) with a
    "pad" string member added, or {"pad": ...} alone."""
    head = dumps(value) if value is not None else "{}"
    if not head.startswith("{") or not head.endswith("}"):
        raise ValueError("pad needs a JSON object")
    open_part = head[:-1] + ("," if head != "{}" else "") + '"pad":"'
    fixed = len(open_part.encode()) + len('"}')
    if size < fixed:
        raise ValueError("pad_to %d is smaller than the value itself (%d)" % (size, fixed))
    return open_part + "x" * (size - fixed) + '"}'


def pairs_in_order(pairs):
    """object_pairs_hook that keeps duplicates and order for the checkers."""
    return Pairs(pairs)


class Pairs(list):
    """A parsed JSON object as its (key, value) pairs, duplicates kept."""

    def keys_in_order(self):
        return [k for k, _ in self]

    def get(self, key, default=None):
        for k, v in self:
            if k == key:
                return v
        return default

    def __contains__(self, key):
        return any(k == key for k, _ in self)


def order_violations(value, where="body"):
    """Objects whose keys are not in ascending byte order, or repeat."""
    found = []
    if isinstance(value, Pairs):
        keys = value.keys_in_order()
        encoded = [k.encode() for k in keys]
        if len(set(keys)) != len(keys):
            found.append("%s repeats a key" % where)
        elif encoded != sorted(encoded):
            found.append("%s keys are not in ascending byte order: %s" % (where, ",".join(keys)))
        for k, v in value:
            found.extend(order_violations(v, "%s.%s" % (where, k)))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            found.extend(order_violations(v, "%s[%d]" % (where, i)))
    return found


def plain(value):
    """Pairs -> dict recursively, for logging."""
    if isinstance(value, Pairs):
        return {k: plain(v) for k, v in value}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def now_ms():
    """CLOCK_MONOTONIC in milliseconds: the clock of C++ steady_clock."""
    return round(time.monotonic() * 1000.0, 3)


class EventLog:
    """One JSON object per line, flushed at once so tests can poll it."""

    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")

    def write(self, conn, event, **fields):
        record = {"t": now_ms(), "conn": conn, "event": event}
        record.update(fields)
        self._file.write(json.dumps(record, ensure_ascii=False) + "\n")
        self._file.flush()


class Script:
    """The script file, read again at each connection or request so that a
    test may change it between them. `fresh` tells whether its text changed
    since the last read: the servers then count connections and requests
    against it from the start again."""

    def __init__(self, path):
        self.path = path
        self.text = None

    def read(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        fresh = text != self.text
        self.text = text
        return (load_json(text) if text else None), fresh


class ConnectionScripts:
    """The script of each new connection: the n-th of "connections" for the
    n-th connection since the script's text changed (the last one for all
    later ones), or the whole script; {} without one."""

    def __init__(self, script):
        self.script = script
        self.count = 0  # connections since the script last changed

    def next(self):
        script, fresh = self.script.read()
        self.count = 1 if fresh else self.count + 1
        if script is None:
            return {}
        if isinstance(script, dict) and "connections" in script:
            return pick(script["connections"], self.count - 1) or {}
        return script


def pick(entries, index):
    """entries[index], the last entry standing for all later ones."""
    if not entries:
        return None
    return entries[min(index, len(entries) - 1)]


def arguments(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--dir", required=True, help="script, log and port files")
    parser.add_argument("--tls-cert", help="serve TLS with this certificate chain (PEM)")
    parser.add_argument("--tls-key", help="private key of --tls-cert (PEM)")
    return parser.parse_args()


def tls_context(args, log):
    """Server TLS context, or None. The client's SNI name is kept on the TLS
    object as `kivo_sni` and logged by each server with its connection."""
    if not args.tls_cert:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.tls_cert, args.tls_key)

    def remember_sni(ssl_object, server_name, _context):
        ssl_object.kivo_sni = server_name

    context.sni_callback = remember_sni
    return context


def sni_of(transport):
    ssl_object = transport.get_extra_info("ssl_object") if transport else None
    if ssl_object is None:
        return None
    return getattr(ssl_object, "kivo_sni", None)


def publish_port(directory, name, port):
    """Writes <name>.port once listening; the rename makes it appear whole."""
    final = os.path.join(directory, name + ".port")
    temporary = final + ".tmp"
    with open(temporary, "w") as f:
        f.write("%d\n" % port)
    os.rename(temporary, final)
    print(port, flush=True)


def fail(message):
    print(message, file=sys.stderr, flush=True)
    sys.exit(2)
