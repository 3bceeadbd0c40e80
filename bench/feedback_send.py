#!/usr/bin/python3
"""A feedback send with a 10 MiB recording: what the daemon's send route costs.

Runs `kivo daemon --headless` in a private temporary home, its feedback
service the chat stand-in (tests/stand-ins/chat_server.py, answering at once),
with one retained recording of 10,485,760 random bytes in the archive. Each
run posts POST /api/feedback/send naming that recording, as the feedback page
does, and measures:

  route time      the request's first byte to the reply's last, as the page
                  sees it, and the same less the stand-in's own time (its
                  reply logged minus its request logged: reading, checking and
                  logging the 14 MB message is the stand-in's work)
  peak RSS growth the daemon's peak resident memory during the send (VmHWM,
                  reset through clear_refs before each send) minus its
                  resident memory before it

Beside it, in the same run: `sha256sum` and `base64` of the same file, each
timed as one process; the route reads the file, hashes it once and encodes
it once. Expected: peak growth under 4x the file.

usage: bench/feedback_send.py [--kivo PATH] [--runs N]
"""

import argparse
import hashlib
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAND_INS = os.path.join(ROOT, "tests", "stand-ins")
SIZE = 10_485_760


def wait_for(path, seconds=15):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise SystemExit("%s did not appear" % path)
        time.sleep(0.02)


def exchange(port, method, target, headers=None, body=b""):
    """One request on a fresh connection: (status, body, seconds)."""
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n" % (method, target, port)
    for name, value in (headers or {}).items():
        head += "%s: %s\r\n" % (name, value)
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    data = head.encode() + b"\r\n" + body
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(data)
        reply = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            reply += piece
    elapsed = time.monotonic() - start
    head, _, rest = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), rest, elapsed


def kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit("no %s for %d" % (field, pid))


def timed(argv, runs):
    times = []
    for _ in range(runs):
        start = time.monotonic()
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
        times.append(time.monotonic() - start)
    return times


def figures(seconds):
    ms = sorted(s * 1000 for s in seconds)
    return "p50 %7.1f ms  p95 %7.1f ms" % (statistics.median(ms), ms[min(len(ms) - 1, int(0.95 * len(ms)))])


def start_daemon(kivo, home, standin_port, processes):
    """`kivo daemon --headless` in `home`, its feedback service the stand-in
    on `standin_port`: (its environment, its process, its web port)."""
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
               KIVO_KEYS_FILE="/dev/null", KIVO_FEEDBACK_API_BASE="http://127.0.0.1:%d" % standin_port)
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    with open(os.path.join(home, "daemon.err"), "w") as err:
        daemon = subprocess.Popen([kivo, "daemon", "--headless", "--port", "0"], env=env, stderr=err)
    processes.append(daemon)
    wait_for(os.path.join(home, "run", "kivo", "port"))
    return env, daemon, int(open(os.path.join(home, "run", "kivo", "port")).read())


def stop(processes, home):
    """Ends what the run started, the last first, and removes its home
    unless KIVO_BENCH_KEEP=1."""
    for p in reversed(processes):
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    if os.environ.get("KIVO_BENCH_KEEP") != "1":
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kivo", default=os.path.join(ROOT, "build-release", "src", "main", "kivo"))
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    if not os.access(args.kivo, os.X_OK):
        raise SystemExit("no kivo executable at %s (build one: scripts/run --version)" % args.kivo)

    home = tempfile.mkdtemp(prefix="kivo-bench-feedback-")
    processes = []
    try:
        standin_dir = os.path.join(home, "standin")
        os.makedirs(standin_dir)
        processes.append(subprocess.Popen(["/usr/bin/python3", os.path.join(STAND_INS, "chat_server.py"),
                                           "--dir", standin_dir], stdout=subprocess.DEVNULL))
        wait_for(os.path.join(standin_dir, "chat.port"))
        standin_port = int(open(os.path.join(standin_dir, "chat.port")).read())

        env, daemon, port = start_daemon(args.kivo, home, standin_port, processes)
        _, token, _ = exchange(port, "GET", "/api/token")
        token = json.loads(token)["token"]

        session = str(uuid.uuid4())
        archive = os.path.join(home, "data", "kivo", "archive")
        os.makedirs(archive, exist_ok=True)
        wav = os.path.join(archive, session + ".wav")
        with open(wav, "wb") as f:
            f.write(os.urandom(SIZE))
        digest = hashlib.sha256(open(wav, "rb").read()).hexdigest()

        headers = {"x-kivo-token": token, "Content-Type": "application/json"}
        route, daemon_only, growth = [], [], []
        log = os.path.join(standin_dir, "chat.log")
        for i in range(args.runs + 1):
            body = json.dumps({"nonce": str(uuid.uuid4()), "text": "The paste was slow.", "audio_id": session,
                               "audio_sha256": digest}).encode()
            with open("/proc/%d/clear_refs" % daemon.pid, "w") as f:
                f.write("5")
            before = kib(daemon.pid, "VmRSS")
            status, reply, seconds = exchange(port, "POST", "/api/feedback/send", headers, body)
            if status != 200:
                raise SystemExit("send answered %d: %s" % (status, reply[:200]))
            peak = kib(daemon.pid, "VmHWM")
            events = [json.loads(line) for line in open(log)]
            request = [e for e in events if e["event"] == "request"][-1]
            answered = [e for e in events if e["event"] == "reply"][-1]
            standin = (answered["t"] - request["t"]) / 1000.0
            if i == 0:
                continue  # warm-up: the key is made, the allocator grows
            route.append(seconds)
            daemon_only.append(seconds - standin)
            growth.append((peak - before) * 1024)

        sha = timed(["sha256sum", wav], args.runs)
        b64 = timed(["base64", "-w0", wav], args.runs)
        print("Feedback send of a %d-byte recording, %d runs (load %s)" %
              (SIZE, args.runs, " ".join(open("/proc/loadavg").read().split()[:3])))
        print("  route time                 %s" % figures(route))
        print("  less the stand-in's time   %s" % figures(daemon_only))
        print("  sha256sum of the file      %s" % figures(sha))
        print("  base64 of the file         %s" % figures(b64))
        print("  daemon peak RSS growth     median %.1f MiB, max %.1f MiB (%.2fx the file at most)" %
              (statistics.median(growth) / 2**20, max(growth) / 2**20, max(growth) / SIZE))
    finally:
        stop(processes, home)


if __name__ == "__main__":
    sys.exit(main())
