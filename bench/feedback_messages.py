#!/usr/bin/python3
"""A large feedback conversation: what relaying it costs the daemon, and
whether the rest of the daemon notices.

Runs `kivo daemon --headless` in a private temporary home with a feedback
key, its feedback service the chat stand-in (tests/stand-ins/chat_server.py)
answering GET /kivo-feedback/api/messages with one conversation document of
100,000 messages (about 15 MB), read from a file at each request. Measures:

  one relay       GET /api/feedback/messages, the request's first byte to
                  the reply's last; beside it, in the same run and
                  interleaved, the same GET straight from the stand-in by the
                  same client, and the stand-in's own time for the daemon's
                  request (its reply logged minus its request logged).
                  Goal: the relay adds under 500 ms.
  20 at once      20 clients, each a process of its own, start the same GET
                  together, three rounds. Meanwhile `kivo status` and
                  `kivo release` (no dictation running: the engine's answer)
                  run one after the other as fresh processes; beside it, the
                  same loop on the idle daemon before the rounds. Goal:
                  `kivo status` under 50 ms at p99, `kivo release` as on the
                  idle daemon.
  memory          the daemon's peak resident memory (VmHWM, reset through
                  clear_refs before each relay or round) less its resident
                  memory before, as a multiple of the document; and its
                  resident memory 0.5 s and 3 s after a round. Goal: the peak
                  under 4x the document, falling back afterwards.
  refused         the same conversation cut short by one byte, which the
                  daemon refuses (400 "Feedback server reply is not valid
                  JSON"): 10 requests one at a time, then 10 at once, the
                  daemon's resident memory 3 s after each, beside the same
                  after the valid relays above. Goal: no more after refused
                  documents than after valid ones.

Every relayed reply must be the stand-in's document, byte for byte.

usage: bench/feedback_messages.py [--kivo PATH] [--runs N] [--clients N] [--rounds N]
"""

import argparse
import hashlib
import json
import multiprocessing
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from feedback_send import kib, start_daemon, stop, wait_for  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAND_INS = os.path.join(ROOT, "tests", "stand-ins")
MESSAGES = 100_000
KEY = "0123456789abcdef" * 4
ROUTE = "GET /kivo-feedback/api/messages"


def conversation():
    """The document: oldest first, user messages and developer replies, a few
    with a shared transcript or audio, as the feedback page reads them."""
    messages = []
    for i in range(1, MESSAGES + 1):
        m = {"id": i, "sender": "user" if i % 3 else "developer",
             "text": "Message %d: the paste into the terminal was slow again \u00b7 please look" % i,
             "created": 1765800000 + i * 37.5}
        if i % 50 == 0:
            m["transcript"] = {"raw_text": "paste was slow", "corrected_text": "Paste was slow."}
        if i % 70 == 0:
            m["audio_size"] = 48044
        messages.append(m)
    return json.dumps({"messages": messages}, ensure_ascii=False, separators=(",", ":")).encode()


def fetch(port, target, headers=None):
    """One GET on a fresh connection: (status, body, seconds)."""
    head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n" % (target, port)
    for name, value in (headers or {}).items():
        head += "%s: %s\r\n" % (name, value)
    pieces = []
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(head.encode() + b"\r\n")
        while True:
            piece = s.recv(1 << 20)
            if not piece:
                break
            pieces.append(piece)
    elapsed = time.monotonic() - start
    head, _, body = b"".join(pieces).partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body, elapsed


def relay_worker(port, go, results):
    go.wait()
    status, body, seconds = fetch(port, "/api/feedback/messages")
    results.put((status, hashlib.sha256(body).hexdigest(), seconds, body[:200] if status != 200 else b""))


def settled_rss(pid):
    """The daemon's resident memory once a request's aftermath had 3 s."""
    time.sleep(3)
    return kib(pid, "VmRSS")


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def timed_command(kivo, env, command):
    start = time.monotonic()
    done = subprocess.run([kivo, command], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        raise SystemExit("kivo %s exited with %d" % (command, done.returncode))
    return seconds


def percentile(values, p):
    ms = sorted(v * 1000 for v in values)
    return ms[min(len(ms) - 1, int(p * len(ms)))]


def figures(seconds):
    return "p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  (%d)" % (
        percentile(seconds, 0.5), percentile(seconds, 0.99), max(seconds) * 1000, len(seconds))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kivo", default=os.path.join(ROOT, "build-release", "src", "main", "kivo"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not os.access(args.kivo, os.X_OK):
        raise SystemExit("no kivo executable at %s (build one: scripts/run --version)" % args.kivo)

    home = tempfile.mkdtemp(prefix="kivo-bench-feedback-messages-")
    processes = []
    try:
        document = conversation()
        digest = hashlib.sha256(document).hexdigest()
        standin_dir = os.path.join(home, "standin")
        os.makedirs(standin_dir)
        document_file = os.path.join(standin_dir, "conversation.json")
        with open(document_file, "wb") as f:
            f.write(document)
        cut_file = os.path.join(standin_dir, "cut-short.json")
        with open(cut_file, "wb") as f:
            f.write(document[:-1])

        def serve(path):
            # The stand-in reads its script again at each request.
            with open(os.path.join(standin_dir, "chat.json"), "w") as f:
                json.dump({ROUTE: [{"file": path}]}, f)
        serve(document_file)
        processes.append(subprocess.Popen(["/usr/bin/python3", os.path.join(STAND_INS, "chat_server.py"),
                                           "--dir", standin_dir], stdout=subprocess.DEVNULL))
        wait_for(os.path.join(standin_dir, "chat.port"))
        standin_port = int(open(os.path.join(standin_dir, "chat.port")).read())

        config = os.path.join(home, "config", "kivo")
        os.makedirs(config, mode=0o700)
        with open(os.path.join(config, "feedback-key"), "w") as f:
            f.write(KEY)
        os.chmod(os.path.join(config, "feedback-key"), 0o600)
        env, daemon, port = start_daemon(args.kivo, home, standin_port, processes)
        pid = daemon.pid
        log = os.path.join(standin_dir, "chat.log")

        def standin_time():
            events = [json.loads(line) for line in open(log)]
            request = [e for e in events if e["event"] == "request"][-1]
            answered = [e for e in events if e["event"] == "reply"][-1]
            return (answered["t"] - request["t"]) / 1000.0

        def relay_once():
            status, body, seconds = fetch(port, "/api/feedback/messages")
            if status != 200 or hashlib.sha256(body).hexdigest() != digest:
                raise SystemExit("the relay answered %d with %d bytes: %r" % (status, len(body), body[:200]))
            return seconds

        # One relay at a time.
        rss_start = kib(pid, "VmRSS")
        direct, route, less_standin, growth = [], [], [], []
        for i in range(args.runs + 1):
            status, body, seconds = fetch(standin_port, "/kivo-feedback/api/messages",
                                          {"Authorization": "Bearer " + KEY})
            if status != 200 or len(body) != len(document):
                raise SystemExit("the stand-in answered %d" % status)
            reset_peak(pid)
            before = kib(pid, "VmRSS")
            relayed = relay_once()
            peak = kib(pid, "VmHWM")
            if i == 0:
                continue  # warm-up: first connections, the allocator grows
            direct.append(seconds)
            route.append(relayed)
            less_standin.append(relayed - standin_time())
            growth.append((peak - before) * 1024)
        after_valid = settled_rss(pid)

        # The idle daemon's status and release, then the same under load.
        idle_status, idle_release = [], []
        for _ in range(60):
            idle_status.append(timed_command(args.kivo, env, "status"))
            idle_release.append(timed_command(args.kivo, env, "release"))
        busy_status, busy_release, round_growth, round_seconds, after = [], [], [], [], []
        refused, slowest = [], []
        context = multiprocessing.get_context("fork")
        for _ in range(args.rounds):
            go = context.Event()
            results = context.Queue()
            workers = [context.Process(target=relay_worker, args=(port, go, results)) for _ in range(args.clients)]
            for w in workers:
                w.start()
            reset_peak(pid)
            before = kib(pid, "VmRSS")
            start = time.monotonic()
            go.set()
            got = []
            while len(got) < args.clients:
                busy_status.append(timed_command(args.kivo, env, "status"))
                busy_release.append(timed_command(args.kivo, env, "release"))
                while not results.empty():
                    got.append(results.get())
            round_seconds.append(time.monotonic() - start)
            peak = kib(pid, "VmHWM")
            for w in workers:
                w.join()
            # A relay that finds no turn in time is refused as busy (the page
            # asks again at its next poll); anything else is a fault.
            busy = [r for r in got if r[0] == 400 and b"Too many large feedback replies" in r[3]]
            bad = [r for r in got if (r[0] != 200 or r[1] != digest) and r not in busy]
            if bad:
                raise SystemExit("%d of %d relays failed (first: status %d, %r)" %
                                 (len(bad), len(got), bad[0][0], bad[0][3]))
            refused.append(len(busy))
            slowest.append(max(r[2] for r in got))
            round_growth.append((peak - before) * 1024)
            time.sleep(0.5)
            half = kib(pid, "VmRSS")
            time.sleep(2.5)
            after.append((before, half, kib(pid, "VmRSS")))

        # Documents the daemon refuses, one at a time and then 10 at once.
        serve(cut_file)

        for _ in range(10):
            status, body, _ = fetch(port, "/api/feedback/messages")
            if status != 400 or b"not valid JSON" not in body:
                raise SystemExit("a cut-short document was answered %d: %r" % (status, body[:200]))
        after_refused = settled_rss(pid)
        go = context.Event()
        results = context.Queue()
        workers = [context.Process(target=relay_worker, args=(port, go, results)) for _ in range(10)]
        for w in workers:
            w.start()
        go.set()
        got = [results.get() for _ in workers]
        for w in workers:
            w.join()
        if not all(r[0] == 400 for r in got):
            raise SystemExit("cut-short documents at once: statuses %s" % sorted(r[0] for r in got))
        after_refused_at_once = settled_rss(pid)
        serve(document_file)

        size = len(document)
        mib = 2 ** 20
        print("Feedback conversation of %d messages, %d bytes (load %s)" %
              (MESSAGES, size, " ".join(open("/proc/loadavg").read().split()[:3])))
        print("One relay at a time, %d runs:" % args.runs)
        print("  straight from the stand-in   %s" % figures(direct))
        print("  through the daemon           %s" % figures(route))
        print("  less the stand-in's time     %s" % figures(less_standin))
        print("  added (daemon - straight)    p50 %7.1f ms" %
              (statistics.median(route) * 1000 - statistics.median(direct) * 1000))
        print("  peak RSS growth              median %.1f MiB, max %.1f MiB (%.2fx the document)" %
              (statistics.median(growth) / mib, max(growth) / mib, max(growth) / size))
        print("%d relays at once, %d rounds (each round %s s):" %
              (args.clients, args.rounds, ", ".join("%.2f" % s for s in round_seconds)))
        print("  refused as busy              %s of %d; slowest answer %s s" %
              (", ".join(str(n) for n in refused), args.clients, ", ".join("%.2f" % t for t in slowest)))
        print("  kivo status, idle            %s" % figures(idle_status))
        print("  kivo status, under load      %s" % figures(busy_status))
        print("  kivo release, idle           %s" % figures(idle_release))
        print("  kivo release, under load     %s" % figures(busy_release))
        print("  peak RSS growth              max %.1f MiB (%.2fx the document)" %
              (max(round_growth) / mib, max(round_growth) / size))
        print("  RSS before / +0.5 s / +3 s   %s" %
              "; ".join("%.0f / %.0f / %.0f MiB" % (b / 1024, h / 1024, a / 1024) for b, h, a in after))
        print("  RSS at the start             %.0f MiB" % (rss_start / 1024))
        print("Refused documents (cut short by one byte), RSS 3 s after:")
        print("  valid, one at a time         %.0f MiB (%d relays)" % (after_valid / 1024, args.runs + 1))
        print("  10 refused, one at a time    %.0f MiB" % (after_refused / 1024))
        print("  valid, %d at once            %.0f MiB (the last round)" % (args.clients, after[-1][2] / 1024))
        print("  10 refused at once           %.0f MiB" % (after_refused_at_once / 1024))
    finally:
        stop(processes, home)


if __name__ == "__main__":
    sys.exit(main())
