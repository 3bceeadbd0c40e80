#!/usr/bin/python3
"""How long a double tap takes the daemon from the second press to the paste.

Runs a desktop daemon in a private temporary home with the desktop stand-ins
(hyprctl, wl-copy, wl-paste, pw-record) first on PATH and the Soniox
stand-in for the tapped capture's stream. One dictation ("Hello world.") is
recorded first; then N double taps as the key bindings send them: `kivo
press`, 0.2 s, `kivo release`, 0.1 s, `kivo press`. Each is measured as

  t1 - t0 = the start of the hyprctl run carrying the paste shortcut
            minus the moment the second `kivo press` is started

once with the warm recorder and once with a cold one (the warm source made to
fail, so every capture starts its own pw-record).

Baseline in the same run: each program the stand-ins logged between t0 and
t1 is run again alone, with the same arguments and input, in a scratch state
directory; a tap's baseline is the sum of its programs' times. The
difference is what the daemon and the `kivo` client add. The `kivo status`
start-up is printed beside it for reference.

usage: bench/double_tap.py [--kivo PATH] [--runs N]
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAND_INS = os.path.join(ROOT, "tests", "stand-ins")
SCRIPT = {"after_end": [{"send": {"tokens": [{"text": "Hello world.", "is_final": True}]}}]}
WINDOW = "0x1a"


def percentile(values, p):
    ordered = sorted(values)
    k = max(0, min(len(ordered) - 1, round(p / 100 * (len(ordered) - 1))))
    return ordered[k]


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.005)
    sys.exit(f"timed out waiting for {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unescape(field):
    out, i = [], 0
    while i < len(field):
        c = field[i]
        if c == "\\" and i + 1 < len(field):
            out.append({"t": "\t", "n": "\n", "r": "\r", "\\": "\\"}.get(field[i + 1], field[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def read_calls(log_path, state_dir):
    """The stand-ins' log: (time, program, args, input bytes or None)."""
    calls = []
    try:
        with open(log_path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return calls
    for line in lines:
        fields = [unescape(x) for x in line.split("\t")]
        if len(fields) < 4:
            continue
        data = None
        if fields[2]:
            with open(os.path.join(state_dir, fields[2]), "rb") as f:
                data = f.read()
        calls.append((float(fields[0]), fields[3], fields[4:], data))
    return calls


def is_paste_shortcut(call):
    _, program, args, _ = call
    return program == "hyprctl" and args[:1] == ["dispatch"] and "send_shortcut" in " ".join(args) and \
        "Return" not in " ".join(args)


def report(name, values):
    print(f"  {name:<40} p50 {percentile(values, 50):8.2f} ms   p95 {percentile(values, 95):8.2f} ms   "
          f"(n={len(values)})")


class Bench:
    def __init__(self, kivo, work):
        self.kivo = kivo
        self.work = work
        self.home = os.path.join(work, "home")
        self.bin = os.path.join(work, "bin")
        self.state = os.path.join(work, "state")
        self.scratch = os.path.join(work, "scratch")
        for d in (self.bin, self.state, self.scratch):
            os.makedirs(d)
        for program in ("hyprctl", "wl-copy", "wl-paste"):
            os.symlink(os.path.join(STAND_INS, program), os.path.join(self.bin, program))
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-o", os.path.join(self.bin, "pw-record"),
                        os.path.join(STAND_INS, "pw-record.c")], check=True)
        env = dict(os.environ)
        for name in ("CEREBRAS_API_KEY", "KIVO_CEREBRAS_API_BASE", "KIVO_SONIOX_API_BASE", "SSL_CERT_FILE",
                     "HYPRLAND_INSTANCE_SIGNATURE"):
            env.pop(name, None)
        env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_DATA_HOME=os.path.join(self.home, "data"), XDG_STATE_HOME=os.path.join(self.home, "state"),
                   XDG_RUNTIME_DIR=os.path.join(work, "run"), KIVO_KEYS_FILE="/dev/null",
                   SONIOX_API_KEY="bench-key", KIVO_LOG="kivo=info", PATH=self.bin + ":/usr/bin:/bin",
                   KIVO_STANDIN_HOME=STAND_INS, KIVO_STANDIN_DIR=self.state,
                   KIVO_STANDIN_LOG=os.path.join(self.state, "calls.log"))
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        self.env = env
        self.children = []
        for d in (self.state, self.scratch):
            with open(os.path.join(d, "hyprctl.clients.out"), "w") as f:
                f.write('[\n{"address":"%s","class":"kitty","title":"shell","pid":4242}\n]\n' % WINDOW)
            with open(os.path.join(d, "hyprctl.active"), "w") as f:
                f.write(WINDOW + "\n")

    def fixture(self, name, text):
        with open(os.path.join(self.state, name), "w") as f:
            f.write(text)

    def start(self):
        soniox_dir = os.path.join(self.work, "soniox")
        os.makedirs(soniox_dir)
        with open(os.path.join(soniox_dir, "soniox.json"), "w") as f:
            json.dump(SCRIPT, f)
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(STAND_INS, "soniox_server.py"),
                                   "--dir", soniox_dir], stdout=subprocess.DEVNULL)
        self.children.append(server)
        port_file = os.path.join(soniox_dir, "soniox.port")
        wait_for(lambda: os.path.exists(port_file), 10, "the Soniox stand-in")
        with open(port_file) as f:
            self.env["KIVO_SONIOX_STREAM_BASE"] = f"ws://127.0.0.1:{f.read().strip()}"
        self.daemon_log = os.path.join(self.work, "daemon.log")
        with open(self.daemon_log, "wb") as log_file:
            daemon = subprocess.Popen([self.kivo, "daemon", "--port", str(free_port())], env=self.env,
                                      stdout=subprocess.DEVNULL, stderr=log_file)
        self.children.append(daemon)
        port = os.path.join(self.env["XDG_RUNTIME_DIR"], "kivo", "port")
        wait_for(lambda: os.path.exists(port), 15, "the daemon")

    def stop(self):
        for child in reversed(self.children):
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()

    def kivo_run(self, *args):
        run = subprocess.run([self.kivo, *args], env=self.env, capture_output=True, text=True, timeout=30)
        if run.returncode != 0:
            sys.exit(f"kivo {' '.join(args)} failed: {run.stderr.strip()}; see {self.daemon_log}")
        return run.stdout

    def status(self):
        return json.loads(self.kivo_run("status"))

    def make_warm_fail(self, taps):
        """From now on every warm start fails at once: the one a settings
        change asks for, and per tap the one before the tapped capture starts
        (which then runs a pw-record of its own) and the one after the
        discard."""
        self.fixture("pw-record.queue", "exit\n" + "exit\nsilence\nexit\n" * taps)
        path = os.path.join(self.home, "config", "kivo", "settings.json")
        with open(path) as f:
            settings = json.load(f)
        settings["pre_roll_ms"] = settings["pre_roll_ms"] + 5
        with open(path, "w") as f:
            json.dump(settings, f, indent=2)
        wait_for(lambda: "warm_capture_reconcile_failed" in open(self.daemon_log).read()
                 or "settings_reload" in open(self.daemon_log).read(), 10, "the settings reload")
        time.sleep(0.5)

    def dictate_once(self):
        """The dictation the double taps paste again."""
        self.kivo_run("press")
        time.sleep(1.2)
        self.kivo_run("release")
        wait_for(lambda: self.status()["phase"] not in ("recording", "transcribing", "correcting", "pasting"), 20,
                 "the first dictation")

    def double_tap(self):
        """t1 - t0 in ms, and the calls the stand-ins logged in between."""
        log = os.path.join(self.state, "calls.log")
        before = len(read_calls(log, self.state))
        self.kivo_run("press")
        time.sleep(0.2)
        self.kivo_run("release")
        time.sleep(0.1)
        t0 = time.time()
        reply = self.kivo_run("press")
        if json.loads(reply) != {"ok": True}:
            sys.exit(f"double tap answered {reply.strip()}")
        calls = read_calls(log, self.state)[before:]
        pastes = [c for c in calls if is_paste_shortcut(c) and c[0] >= t0]
        if not pastes:
            sys.exit(f"no paste shortcut after the double tap; see {self.daemon_log}")
        t1 = pastes[0][0]
        between = [c for c in calls if t0 <= c[0] < t1]
        return (t1 - t0) * 1000.0, between

    def time_alone(self, call):
        """One logged program run again alone, in the scratch state directory."""
        _, program, args, data = call
        env = dict(self.env, KIVO_STANDIN_DIR=self.scratch)
        env.pop("KIVO_STANDIN_LOG")
        start = time.monotonic()
        subprocess.run([os.path.join(self.bin, program), *args], env=env, input=data, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
        return (time.monotonic() - start) * 1000.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kivo", default=os.path.join(ROOT, "build-release", "src", "main", "kivo"))
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    kivo = os.path.abspath(args.kivo)
    if not os.access(kivo, os.X_OK):
        sys.exit(f"no kivo executable at {kivo}")

    work = tempfile.mkdtemp(prefix="kivo-bench-double-tap-")
    bench = Bench(kivo, work)
    try:
        bench.start()
        bench.dictate_once()
        results = {}
        for mode in ("warm", "cold"):
            if mode == "cold":
                bench.make_warm_fail(args.runs)
            taps = [bench.double_tap() for _ in range(args.runs)]
            results[mode] = taps
        with open(os.path.join(bench.scratch, "pw-record.mode"), "w") as f:
            f.write("exit\n")  # a failing warm start, as the cold taps saw it
        status_ms = []
        for _ in range(args.runs):
            start = time.monotonic()
            bench.kivo_run("status")
            status_ms.append((time.monotonic() - start) * 1000.0)

        print(f"{args.runs} double taps per recorder, desktop daemon, desktop stand-ins "
              f"(load {' '.join(open('/proc/loadavg').read().split()[:3])})")
        for mode, taps in results.items():
            measured = [t for t, _ in taps]
            baseline = [sum(bench.time_alone(c) for c in between) for _, between in taps]
            difference = [m - b for m, b in zip(measured, baseline)]
            programs = sorted({f"{c[1]} {' '.join(c[2][:2])}".strip() for _, between in taps for c in between})
            print(f"{mode} recorder:")
            report("second press -> paste shortcut (t1-t0)", measured)
            report("baseline: logged programs alone", baseline)
            report("difference", difference)
            print(f"  programs in between: {', '.join(programs) or 'none'}")
        report("for reference: `kivo status` start-up", status_ms)
    finally:
        bench.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
