#!/usr/bin/python3
"""Another account floods the web port: do dictations and `kivo status` hold?

Runs a headless daemon in a private temporary home against the Soniox
stand-in (as bench/replay.py does), with the soft descriptor limit of a user
service (1,024; the hard limit left as it is), and for each given executable:

  quiet:   DICTATIONS replays of a 1 s WAV, each followed by one `kivo status`
  flood:   the same while FLOODERS processes of the account nobody (setpriv)
           open connections to the web port as fast as they can, each
           holding up to SOCKETS of them open (the oldest closed for each new
           one) and sending nothing

and prints for both: failed dictations (`kivo replay` failing, the session
ending in Error, or not held within 30 s), `kivo status` wall time (process
start included) p50/p95/max, the status request's round trip on the
daemon's socket alone (the daemon's part), the daemon's most open descriptors, and the
daemon's http_accept_failed / socket_accept_failed events. The quiet run is
the baseline of the same run. Goal: with the flood, 0 failed dictations and
`kivo status` within 100 ms.

Needs root (setpriv to nobody). Pass --kivo twice to compare two builds in one
run (say, the main branch's and this one's).

usage: bench/http_flood.py --kivo PATH [--kivo PATH] [--dictations N] [--flooders N] [--sockets N] [--hard N]

--hard 1024 leaves the daemon no higher limit to raise its own to: what
remains is what closing refused connections at once and the cap give.
"""

import argparse
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay  # noqa: E402

FLOOD = r"""
import resource, socket, sys, time
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, keep, end = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
held = []
while time.time() < end:
    try:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=2))
    except OSError:
        time.sleep(0.001)
        continue
    if len(held) > keep:
        held.pop(0).close()
"""


def count_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def user_service_limit(hard_limit):
    # What a systemd user service starts with: soft 1,024 under the hard limit.
    def apply():
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard_limit:
            hard = min(hard, hard_limit)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
    return apply


def run_phase(kivo, env, wav, daemon_log, dictations, flood_args):
    failures, status_ms, round_trip_ms = 0, [], []
    flooders = []
    if flood_args:
        port, count, keep, seconds = flood_args
        end = time.time() + seconds
        for _ in range(count):
            flooders.append(subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                              "/usr/bin/python3", "-c", FLOOD, str(port), str(keep), str(end)],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(2)  # let it fill up
    for run in range(dictations):
        reply = subprocess.run([kivo, "replay", wav], env=env, capture_output=True, text=True, timeout=60)
        outcome = None
        if reply.returncode != 0:
            outcome = "failed"
        else:
            def ended():
                for e in daemon_log.lines():
                    fields = e.get("fields", {})
                    if fields.get("message") == "state_transition" and fields.get("phase") in ("Held", "Error"):
                        return fields["phase"]
                return None
            deadline = time.monotonic() + 30
            while outcome is None and time.monotonic() < deadline:
                outcome = ended()
                time.sleep(0.005)
        if outcome != "Held":
            failures += 1
            print(f"  dictation {run + 1}: {outcome or 'not held'} {reply.stderr.strip()}", file=sys.stderr)
        start = time.monotonic()
        status = subprocess.run([kivo, "status"], env=env, capture_output=True, timeout=30)
        status_ms.append((time.monotonic() - start) * 1000.0)
        if status.returncode != 0:
            failures += 1
            print(f"  kivo status failed: {status.stderr.decode().strip()}", file=sys.stderr)
        try:
            round_trip_ms.append(status_round_trip(env))
        except OSError as e:
            failures += 1
            print(f"  status on the socket failed: {e}", file=sys.stderr)
    for f in flooders:
        f.kill()
        f.wait()
    return failures, status_ms, round_trip_ms


def status_round_trip(env):
    """The daemon's own part of `kivo status`: one request on its socket, in ms."""
    path = os.path.join(env["XDG_RUNTIME_DIR"], "kivo", "kivo.sock")
    start = time.monotonic()
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(30)
        s.connect(path)
        s.sendall(b'{"action":"status","path":null,"session_id":null}\n')
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return (time.monotonic() - start) * 1000.0


def bench(kivo, args):
    work = tempfile.mkdtemp(prefix="kivo-bench-flood-")
    os.chmod(work, 0o755)
    env = replay.private_env(work)
    wav = os.path.join(work, "hello.wav")
    replay.write_wav(wav, 1)
    children = []
    try:
        soniox_port, _ = replay.start_standin(children, "soniox_server.py", "soniox", replay.SCRIPT, work)
        env["KIVO_SONIOX_STREAM_BASE"] = f"ws://127.0.0.1:{soniox_port}"
        port = replay.free_port()
        log_path = os.path.join(work, "daemon.log")
        with open(log_path, "wb") as log_file:
            daemon = subprocess.Popen([kivo, "daemon", "--headless", "--port", str(port)], env=env,
                                      stdout=subprocess.DEVNULL, stderr=log_file, preexec_fn=user_service_limit(args.hard))
        children.append(daemon)
        log = replay.LogTail(log_path)
        replay.wait_for(lambda: any(e.get("fields", {}).get("message") == "daemon_started" for e in log.lines()),
                        15, "the daemon")
        with open(f"/proc/{daemon.pid}/limits") as f:
            limit = next(line.split()[3:5] for line in f if line.startswith("Max open files"))
        print(f"{kivo}: daemon's descriptor limit soft {limit[0]}, hard {limit[1]}")

        for phase, flood in (("quiet", None), ("flood", (port, args.flooders, args.sockets, 10_000))):
            most = [count_fds(daemon.pid)]
            stop = threading.Event()

            def sample():
                while not stop.wait(0.02):
                    most[0] = max(most[0], count_fds(daemon.pid))
            sampler = threading.Thread(target=sample)
            sampler.start()
            failures, status_ms, round_trip_ms = run_phase(kivo, env, wav, log, args.dictations, flood)
            stop.set()
            sampler.join()
            with open(log_path, errors="replace") as f:
                text = f.read()
            http_failed = text.count('"http_accept_failed"')
            socket_failed = text.count('"socket_accept_failed"')
            print(f"  {phase:<5}  failed {failures:2d}/{args.dictations}   kivo status p50 "
                  f"{replay.percentile(status_ms, 50):7.1f} ms  p95 {replay.percentile(status_ms, 95):7.1f} ms  "
                  f"max {max(status_ms):7.1f} ms   socket round trip p50 {replay.percentile(round_trip_ms, 50):6.2f} ms "
                  f"max {max(round_trip_ms):7.2f} ms   most descriptors {most[0]:6d}   "
                  f"http_accept_failed {http_failed}  socket_accept_failed {socket_failed} (log so far)")
            if daemon.poll() is not None:
                sys.exit(f"the daemon ended; see {log_path}")
    finally:
        replay.stop_children(children)
        if os.environ.get("KIVO_BENCH_KEEP"):
            print(f"kept {work}")
        else:
            subprocess.run(["rm", "-rf", work])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kivo", action="append", required=True)
    parser.add_argument("--dictations", type=int, default=30)
    parser.add_argument("--flooders", type=int, default=8)
    parser.add_argument("--sockets", type=int, default=2000)
    parser.add_argument("--hard", type=int, default=None,
                        help="the daemon's hard descriptor limit too (1024: the daemon cannot raise its own)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: the flood runs as nobody (setpriv)")
    print(f"{args.dictations} replays of a 1 s WAV each followed by `kivo status`, headless daemon, "
          f"soft descriptor limit 1024; flood: {args.flooders} x nobody holding up to {args.sockets} connections")
    for kivo in args.kivo:
        kivo = os.path.abspath(kivo)
        if not os.access(kivo, os.X_OK):
            sys.exit(f"no kivo executable at {kivo}")
        bench(kivo, args)


if __name__ == "__main__":
    main()
