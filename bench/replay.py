#!/usr/bin/python3
"""How long the daemon adds to a replay once the speech service has answered.

Runs a headless daemon in a private temporary home against the Soniox
stand-in (which answers "finished" at once, with the transcript
"Hello world."), without a Cerebras key, and replays a 1 s WAV file N times.
For each replay:

  daemon time   = the daemon's state_transition to Held
                  minus the end-of-audio mark's arrival at the stand-in
  stop_to_ready = the session_metrics event's stop_to_ready_ms

Beside it, in the same run: a minimal WebSocket client sends the same
configuration, frames and end mark to the same stand-in and times end mark to
the "finished" response. The daemon's part is the difference of the two.
Goal: the daemon's part under 15 ms at p95.

--mode correction: the transcript's one final token is below the confidence
threshold, both keys are set, and Cerebras is the chat stand-in, answering
"Hello, world." at once. For each replay:

  daemon time   = the daemon's state_transition to Held
                  minus its correction_confidence_decision event (the
                  moment it takes up CorrectionDecided),
                  minus the chat stand-in's own time (its reply logged
                  minus the request logged)

(The pipeline goes on once it has posted the decision, so the request may be
out, or answered, before the daemon takes the decision up.)

Beside it, in the same run and interleaved with the replays: a minimal HTTP
client posts the daemon's own request body to the same stand-in on a fresh
connection and times connect to the last byte of the reply, minus the
stand-in's own time. Goal: the daemon's time under 5 ms at p95.

Both clocks are CLOCK_MONOTONIC: the stand-in logs it, and the daemon's wall
clock timestamps are brought onto it by one offset taken at the start.

usage: bench/replay.py [--kivo PATH] [--runs N] [--mode replay|correction|release] [--tmp DIR]
                       [--finalise MS] [--hyprctl PATH] [--wl-copy PATH] [--against PATH] [--nofile N]
                       [--serve] [--plain-paste] [--cpus LIST] [--saturate N]

--tmp DIR puts the private home there: on a tmpfs (/dev/shm) the history's
disk flushes cost nothing, which leaves the daemon's own work.
KIVO_BENCH_KEEP=1 keeps the home and logs; KIVO_BENCH_WRAP="strace -f -tt -o F"
(or "perf record -o F") runs the daemon under that command.

--mode release: a desktop daemon (not headless) with the hyprctl, wl-copy,
wl-paste and pw-record stand-ins on PATH dictates "Hello world." into window
0x1a, N times with the warm recorder and N times with a cold one (each warm
start made to fail), without a Cerebras key, the Soniox stand-in finalising
FINALISE ms after the end mark; then N times more with the warm recorder and
the message composer switched off. Window 0x1a belongs to none of the
default messaging apps, so the composer's check costs one `activewindow -j`
before the paste (the paste then takes that window and reads only the
submap); the last set shows the road without it. For each dictation:

  t0 = the start of `kivo release` after a 1.2 s hold
  t1 = the start of the hyprctl run carrying the paste shortcut (its log line)

Beside it, in the same run: the minimal client's end mark to "finished" on the
same stand-in script, plus each program the stand-ins logged between t0 and
t1, run again alone right after that dictation with the same arguments and
input. The daemon's part is the difference. Goal: under 15 ms at p95.
--hyprctl and --wl-copy put the small compiled stand-ins (bench/*_standin.c)
in place of the shell ones, whose start-up comes before their first logged
instant and would count as the daemon's own time.

The daemon's own part is also taken per run from the instants themselves (the
engine's log, each stand-in's logged start and end, the Soniox stand-in's end
mark and "finished"), and split into its steps: release to Transcribing,
Transcribing to the end mark reaching Soniox, Soniox's "finished" to the
transcript taken up, the transcript to Pasting (the composer's check), and
Pasting to the paste shortcut. A program's start (exec to its first logged
instant) and its exit count as the daemon's.

--against PATH (release mode): a second desktop daemon, of another build (the
commit before a change, say), on stand-ins of its own; the two dictate in
turn, each pair in random order, so that the machine's load weighs on both
alike. Each build's figures are printed, then the second's minus the first's
at p50 and p95. --nofile N starts the daemons with that soft limit of open
files, as a user service starts (1024), so a build that treats its children's
limit apart does so here too.

--serve (release mode): each wl-copy stand-in forks a server that serves the
clipboard, as the real wl-copy does, and each daemon has a session bus of its
own (dbus-daemon) with the user manager's stand-in on it (tests/stand-ins/
systemd, built beside --kivo), so that a build that keeps what it leaves on
the clipboard does so here too (after a plain paste, or after the restore
that follows a private one: the clipboard history holds a text to put back),
whether it asks the manager itself or through the system's busctl. --plain-paste: private paste off, so that the paste's
own wl-copy is what is kept.

Each daemon runs in a control group of its own where the machine allows one
(cgroup v2, a group made below the benchmark's own), as systemd runs a unit,
and the manager's stand-in moves what it keeps out of it, as the manager
does. Per dictation, in release mode, are then also reported:

  CPU per dictation = the daemon's control group's CPU time (cpu.stat: the
                      daemon and every program it started, the servers it
                      left until they were kept) from the press to 0.5 s after
                      session_finished; without a control group, the daemon's
                      own and its reaped children's CPU (clock ticks)
  paste->finished   = session_finished minus the paste shortcut's start

--cpus LIST pins the benchmark and everything it starts to those cores;
--saturate N starts N busy loops on them meanwhile (a saturated machine).
"""

import argparse
import asyncio
import calendar
import json
import os
import random
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAND_INS = os.path.join(ROOT, "tests", "stand-ins")
sys.path.insert(0, STAND_INS)

from websockets.legacy.client import connect  # noqa: E402

CONFIG = ('{"audio_format":"pcm_s16le","enable_endpoint_detection":true,"model":"stt-rt-v5",'
          '"num_channels":1,"sample_rate":16000}')
FRAME = 3840
SCRIPT = {"after_end": [{"send": {"tokens": [{"text": "Hello world.", "is_final": True}]}}]}
# One final token the daemon is unsure of: below the default threshold.
UNSURE_SCRIPT = {"after_end": [{"send": {"tokens": [{"text": "hello world", "is_final": True,
                                                     "confidence": 0.42}]}}]}
CORRECTED = {"id": "chatcmpl-bench", "object": "chat.completion", "model": "stand-in",
             "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello, world."},
                          "finish_reason": "stop"}],
             "usage": {"prompt_tokens": 10, "completion_tokens": 4, "total_tokens": 14}}
CHAT_SCRIPT = {"POST /v1/chat/completions": [{"json": CORRECTED}]}


def percentile(values, p):
    ordered = sorted(values)
    k = max(0, min(len(ordered) - 1, round(p / 100 * (len(ordered) - 1))))
    return ordered[k]


def write_wav(path, seconds):
    frames = 16000 * seconds
    data = b"".join(struct.pack("<h", int(3000 * ((i // 20) % 2 * 2 - 1))) for i in range(frames))
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + data)
    return data


def rfc3339_to_unix(text):
    """Seconds since the epoch of "2026-01-02T03:04:05.123456789+00:00"."""
    date, rest = text[:19], text[19:]
    fraction = 0.0
    if rest.startswith("."):
        digits = ""
        for c in rest[1:]:
            if not c.isdigit():
                break
            digits += c
        fraction = int(digits) / 10 ** len(digits)
    return calendar.timegm(time.strptime(date, "%Y-%m-%dT%H:%M:%S")) + fraction


class LogTail:
    """New JSON lines of a growing log file."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(chunk)
        chunk = self.partial + chunk
        *whole, self.partial = chunk.split(b"\n")
        out = []
        for line in whole:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.005)
    sys.exit(f"timed out waiting for {what}")


async def baseline_once(url, pcm):
    ws = await connect(url, extra_headers=[("Authorization", "Bearer bench-key")], compression=None,
                       ping_interval=None, max_size=None)
    try:
        await ws.send(CONFIG)
        for i in range(0, len(pcm), FRAME):
            await ws.send(pcm[i:i + FRAME])
        start = time.monotonic()
        await ws.send("")
        while True:
            message = await ws.recv()
            if isinstance(message, str) and json.loads(message).get("finished") is True:
                return (time.monotonic() - start) * 1000.0
    finally:
        ws.transport.abort()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def report(name, values):
    if not values:
        print(f"{name:<34} no samples")
        return
    print(f"{name:<34} p50 {percentile(values, 50):8.2f} ms   p95 {percentile(values, 95):8.2f} ms   "
          f"(n={len(values)})")

def report_difference(latency, baseline, note=""):
    """The daemon's part: the difference of the two figures at p50 and p95."""
    if not latency or not baseline:
        return
    print(f"{'daemon part (difference)':<34} p50 "
          f"{percentile(latency, 50) - percentile(baseline, 50):8.2f} ms   p95 "
          f"{percentile(latency, 95) - percentile(baseline, 95):8.2f} ms   {note}".rstrip())


def stop_children(children):
    """Ends the processes a benchmark started, newest first."""
    for child in reversed(children):
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


HOLD_S = 1.2
WINDOW = "0x1a"
PASTE_DISPATCH = ('hl.dsp.send_shortcut({ window = "address:0x1a", mods = "SHIFT", key = "Insert" })')


def standin_calls(path, start):
    """The stand-in log's calls from line `start` on: (time, input file, program, args)."""
    try:
        with open(path) as f:
            lines = f.read().split("\n")[start:]
    except FileNotFoundError:
        return []
    out = []
    for line in lines:
        fields = line.split("\t")
        if len(fields) < 4:
            continue
        unescape = lambda v: v.replace("\\t", "\t").replace("\\n", "\n").replace("\\r", "\r").replace("\\\\", "\\")
        out.append((float(fields[0]), fields[2], fields[3], [unescape(a) for a in fields[4:]]))
    return out


def own_intervals(path):
    """The stand-ins' (start, end, program) from KIVO_STANDIN_TIMES, wall clock."""
    try:
        with open(path) as f:
            rows = [line.split("\t") for line in f.read().split("\n")]
    except FileNotFoundError:
        return []
    return [(float(r[0]), float(r[1]), r[2]) for r in rows if len(r) == 3]


def uncovered_ms(lo, hi, intervals):
    """Of [lo, hi] (seconds), the milliseconds no interval covers: the part of
    a run that was the daemon's own, once what the stand-ins were doing (in
    turn or beside each other) is taken out."""
    covered, reach = 0.0, lo
    for start, end in sorted((max(lo, a), min(hi, b)) for a, b in intervals if b > lo and a < hi):
        if end <= reach:
            continue
        covered += end - max(start, reach)
        reach = end
    return (hi - lo - covered) * 1000.0


def count_lines(path):
    try:
        with open(path) as f:
            return len(f.read().split("\n")) - 1
    except FileNotFoundError:
        return 0


def desktop_home(kivo, prefix, tmp):
    """A private work directory for a desktop daemon: (work, home, bin, state),
    bin holding the desktop stand-ins and the build's pw-record stand-in."""
    build = os.path.dirname(os.path.dirname(os.path.dirname(kivo)))
    pw_record = os.path.join(build, "stand-ins", "pw-record")
    if not os.access(pw_record, os.X_OK):
        sys.exit(f"no pw-record stand-in at {pw_record} (build the target standin_pw_record)")
    work = tempfile.mkdtemp(prefix=prefix, dir=tmp)
    home, bin_dir, state = (os.path.join(work, name) for name in ("home", "bin", "state"))
    os.makedirs(bin_dir)
    os.makedirs(state)
    for name in ("hyprctl", "wl-copy", "wl-paste"):
        os.symlink(os.path.join(STAND_INS, name), os.path.join(bin_dir, name))
    os.symlink(pw_record, os.path.join(bin_dir, "pw-record"))
    return work, home, bin_dir, state


def change_setting(home, daemon_log, key, value):
    """Writes one key of the daemon's settings file and waits for it to reload them."""
    settings_path = os.path.join(home, "config", "kivo", "settings.json")
    with open(settings_path) as f:
        settings = json.load(f)
    settings[key] = value
    with open(settings_path, "w") as f:
        json.dump(settings, f, indent=2)
    wait_for(lambda: any(e.get("fields", {}).get("message") == "settings_reloaded"
                         for e in daemon_log.lines()), 15, "the settings reload")


def own_cgroup():
    """The directory of this process's control group (cgroup v2), or None."""
    mount = None
    try:
        with open("/proc/self/mountinfo") as f:
            for line in f:
                before, _, after = line.partition(" - ")
                if after.startswith("cgroup2 "):
                    mount = before.split()[4]
        with open("/proc/self/cgroup") as f:
            for line in f:
                if line.startswith("0::/") and mount:
                    return os.path.join(mount, line[4:].strip())
    except OSError:
        pass
    return None


class Cgroups:
    """Control groups below the benchmark's own: one per daemon, as a unit's,
    and one where the manager's stand-in puts the scopes it starts."""

    def __init__(self):
        self.root = None
        base = own_cgroup()
        if not base:
            return
        root = os.path.join(base, f"kivo-bench-{os.getpid()}")
        try:
            os.mkdir(root)
            os.mkdir(os.path.join(root, "scopes"))
            self.root = root
        except OSError as e:
            print(f"(no control groups: {e}; CPU from the daemon's own and its children's clock ticks)")

    def unit(self, name):
        if not self.root:
            return None
        path = os.path.join(self.root, name)
        os.mkdir(path)
        return path

    def scopes(self):
        return os.path.join(self.root, "scopes") if self.root else None

    def remove(self):
        if not self.root:
            return
        groups = [os.path.join(self.root, d) for d in os.listdir(self.root)]
        groups += [os.path.join(self.root, "scopes", d) for d in os.listdir(os.path.join(self.root, "scopes"))]
        for group in sorted(groups, key=len, reverse=True):
            for _ in range(500):
                try:
                    with open(os.path.join(group, "cgroup.procs")) as f:
                        pids = [int(p) for p in f.read().split()]
                except OSError:
                    break
                if not pids:
                    break
                for pid in pids:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                time.sleep(0.01)
            try:
                os.rmdir(group)
            except OSError:
                pass
        try:
            os.rmdir(self.root)
        except OSError:
            pass


def user_manager(state, systemd, children):
    """A session bus of its own with the user manager's stand-in on it; its address."""
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-pid=1", "--print-address=1"],
                         capture_output=True, text=True, timeout=10)
    if bus.returncode != 0:
        sys.exit(f"dbus-daemon: {bus.stderr.strip()}")
    address, pid = bus.stdout.split("\n")[:2]

    class Forked:
        def __init__(self, pid):
            self.pid = pid

        def send_signal(self, sig):
            os.kill(self.pid, sig)

        def wait(self, timeout=None):
            deadline = time.monotonic() + (timeout or 10)
            while time.monotonic() < deadline:
                try:
                    os.kill(self.pid, 0)
                except ProcessLookupError:
                    return
                time.sleep(0.01)
            raise subprocess.TimeoutExpired("dbus-daemon", timeout)

        def kill(self):
            os.kill(self.pid, signal.SIGKILL)

    children.append(Forked(int(pid)))
    env = {k: v for k, v in os.environ.items() if not k.startswith("KIVO_STANDIN")}
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    out = os.path.join(state, "systemd.out")
    with open(out, "w") as f:
        manager = subprocess.Popen([systemd, "--state", state], env=env, stdout=f, stderr=subprocess.DEVNULL)
    children.append(manager)
    wait_for(lambda: open(out).read() == "ready\n", 10, "the user manager's stand-in")
    return address


def cpu_usec(group, pid):
    """CPU time so far of a control group (cpu.stat), or else of a process and
    its reaped children (clock ticks), in microseconds."""
    if group:
        with open(os.path.join(group, "cpu.stat")) as f:
            for line in f:
                key, value = line.split()
                if key == "usage_usec":
                    return int(value)
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = sum(int(v) for v in fields[11:15])
    return ticks * 1_000_000 // os.sysconf("SC_CLK_TCK")


class DesktopRig:
    """One desktop daemon in a private work directory of its own, with the
    desktop stand-ins and a Soniox stand-in, dictating into window 0x1a."""

    def __init__(self, kivo, finalise_ms, tmp, compiled, nofile, children, serve=False, plain=False,
                 cgroup=None, scopes=None, systemd=None):
        self.kivo = kivo
        self.cgroup = cgroup
        self.children = children
        work, home, bin_dir, state = desktop_home(kivo, "kivo-bench-release-", tmp)
        self.work, self.home, self.bin_dir, self.state = work, home, bin_dir, state
        for name, path in compiled.items():
            if path:
                os.remove(os.path.join(bin_dir, name))
                os.symlink(os.path.abspath(path), os.path.join(bin_dir, name))
        window = '{"address": "0x1a", "class": "foot", "title": "~", "pid": 42}'
        with open(os.path.join(state, "hyprctl.clients.out"), "w") as f:
            f.write(f'[\n{window}\n]\n')
        with open(os.path.join(state, "hyprctl.activewindow.out"), "w") as f:
            f.write(window + "\n")
        with open(os.path.join(state, "hyprctl.active"), "w") as f:
            f.write(WINDOW + "\n")
        self.calls_log = os.path.join(state, "calls.log")
        self.times_log = os.path.join(state, "times.log")
        self.mode_file = os.path.join(state, "pw-record.mode")
        with open(self.mode_file, "w") as f:
            f.write("exit\n")  # every warm start fails ...
        if serve:
            open(os.path.join(state, "wl-copy.serve"), "w").close()
            # Something to put back after a private paste, which is then kept.
            history = os.path.join(home, "state", "omarchy")
            os.makedirs(history)
            with open(os.path.join(history, "clipboard-history.json"), "w") as f:
                json.dump([{"type": "text", "text": "copied before"}], f)
            if scopes:
                with open(os.path.join(state, "systemd.cgroup"), "w") as f:
                    f.write(scopes + "\n")

        env = dict(os.environ)
        for name in ("CEREBRAS_API_KEY", "KIVO_CEREBRAS_API_BASE", "KIVO_SONIOX_API_BASE", "SSL_CERT_FILE",
                     "HYPRLAND_INSTANCE_SIGNATURE", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"):
            env.pop(name, None)
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_STATE_HOME=os.path.join(home, "state"), XDG_RUNTIME_DIR=os.path.join(work, "run"),
                   KIVO_KEYS_FILE="/dev/null", SONIOX_API_KEY="bench-key", KIVO_LOG="kivo=info",
                   PATH=bin_dir + ":/usr/bin:/bin", KIVO_STANDIN_LOG=self.calls_log, KIVO_STANDIN_TIMES=self.times_log,
                   KIVO_STANDIN_DIR=state,
                   KIVO_STANDIN_HOME=STAND_INS)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if serve:
            env["DBUS_SESSION_BUS_ADDRESS"] = user_manager(state, systemd, children)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        self.env = env
        standin_dir = os.path.join(work, "soniox")
        os.makedirs(standin_dir)
        with open(os.path.join(standin_dir, "soniox.json"), "w") as f:
            json.dump(dict(SCRIPT, finalise_delay_ms=finalise_ms), f)
        self.pcm = write_wav(os.path.join(work, "speech.wav"), 1)

        server = subprocess.Popen(["/usr/bin/python3", os.path.join(STAND_INS, "soniox_server.py"),
                                   "--dir", standin_dir], stdout=subprocess.DEVNULL)
        children.append(server)
        port_file = os.path.join(standin_dir, "soniox.port")
        wait_for(lambda: os.path.exists(port_file), 10, "the Soniox stand-in")
        with open(port_file) as f:
            self.url_base = f"ws://127.0.0.1:{f.read().strip()}"
        env["KIVO_SONIOX_STREAM_BASE"] = self.url_base
        self.soniox_log = LogTail(os.path.join(standin_dir, "soniox.log"))
        self.offset = time.time() - time.monotonic()

        def limit_descriptors():
            # As a user service starts: a soft limit below the hard one, in a
            # control group of its own.
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
            if cgroup:
                with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                    f.write("0")

        self.daemon_log_path = os.path.join(work, "daemon.log")
        with open(self.daemon_log_path, "wb") as log_file:
            daemon = subprocess.Popen(os.environ.get("KIVO_BENCH_WRAP", "").split()
                                      + [kivo, "daemon", "--port", str(free_port())], env=env,
                                      stdout=subprocess.DEVNULL, stderr=log_file, preexec_fn=limit_descriptors)
        children.append(daemon)
        self.daemon = daemon
        self.daemon_log = LogTail(self.daemon_log_path)
        wait_for(lambda: any(e.get("fields", {}).get("message") == "daemon_started"
                             for e in self.daemon_log.lines()), 15, "the daemon")
        if plain:
            change_setting(self.home, self.daemon_log, "private_clipboard_enabled", False)

    def settle(self):
        self.daemon_log.lines()

    def kivo_run(self, *words):
        reply = subprocess.run([self.kivo, *words], env=self.env, capture_output=True, text=True, timeout=30)
        if reply.returncode != 0:
            sys.exit(f"kivo {' '.join(words)} failed: {reply.stderr.strip() or reply.stdout.strip()}")

    def alone(self, call):
        """One program the daemon ran, run again by itself: its wall time in ms."""
        _, input_file, program, argv = call
        data = None
        if input_file:
            with open(os.path.join(self.state, input_file), "rb") as f:
                data = f.read()
        quiet = dict(self.env, KIVO_STANDIN_LOG="")
        start = time.monotonic()
        subprocess.run([os.path.join(self.bin_dir, program), *argv], env=quiet, input=data, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=10)
        return (time.monotonic() - start) * 1000.0

    def prepare(self, mode, composer):
        """Cold first: the daemon started with every warm start failing, so no
        warm source ever ran; then the warm source opens at the first press."""
        if mode == "warm" and os.path.exists(self.mode_file):
            os.remove(self.mode_file)
        if not composer:
            change_setting(self.home, self.daemon_log, "message_composer_enabled", False)

    def dictate(self, mode):
        """One dictation: a dict of its figures (ms)."""
        if mode == "cold":
            with open(os.path.join(self.state, "pw-record.queue"), "w") as f:
                f.write("exit\nsilence\n")  # ... and the session's own recorder records
        mark = count_lines(self.calls_log)
        cpu_before = cpu_usec(self.cgroup, self.daemon.pid)
        pressed = time.monotonic()
        self.kivo_run("press")
        time.sleep(max(0.0, HOLD_S - (time.monotonic() - pressed)))
        t0 = time.time()
        self.kivo_run("release")
        seen = {"finished": False, "capture_mode": None}

        def finished():
            for e in self.daemon_log.lines():
                fields = e.get("fields", {})
                at = rfc3339_to_unix(e["timestamp"])
                if fields.get("message") == "control_received":
                    seen[fields.get("action")] = at
                if fields.get("message") == "state_transition" and fields.get("phase") == "Recording":
                    seen["recording"] = at
                if fields.get("message") == "state_transition" and fields.get("phase") in ("Transcribing",
                                                                                            "Pasting"):
                    seen[fields["phase"]] = at
                if fields.get("message") == "transcription_finished":
                    seen["transcript"] = at
                if fields.get("message") == "session_metrics":
                    seen["capture_mode"] = fields.get("capture_mode")
                if fields.get("message") == "session_finished":
                    if fields.get("status") != "output_attempted":
                        sys.exit(f"dictation ended {fields.get('status')}; see {self.daemon_log_path}")
                    seen["finished"] = True
                    seen["finished_at"] = at
            return seen["finished"] and seen["capture_mode"] is not None
        wait_for(finished, 30, "the dictation to be pasted")
        time.sleep(0.5)  # the clipboard restore and the warm source settle
        cpu_after = cpu_usec(self.cgroup, self.daemon.pid)
        self.daemon_log.lines()
        calls = [c for c in standin_calls(self.calls_log, mark) if c[0] >= t0]
        paste = [c for c in calls if c[2] == "hyprctl" and c[3] == ["dispatch", PASTE_DISPATCH]]
        if not paste:
            sys.exit(f"no paste shortcut in {self.calls_log}")
        t1 = paste[0][0]
        between = [c for c in calls if c[0] < t1 and c[2] != "pw-record"]
        # Each run's own instants: the press and the release as the engine
        # took them up, what each stand-in logged of its own run, and the
        # Soniox stand-in's end mark to "finished".
        busy = [(a, b) for a, b, program in own_intervals(self.times_log) if program != "pw-record"]
        soniox = {}
        for e in self.soniox_log.lines():
            if e.get("event") in ("end_of_audio", "finished"):
                soniox.setdefault(e["conn"], {})[e["event"]] = e["t"] / 1000.0 + self.offset
        busy += [(v["end_of_audio"], v["finished"]) for v in soniox.values()
                 if "end_of_audio" in v and "finished" in v]
        out = {"capture_mode": seen["capture_mode"], "programs": len(between), "latency": (t1 - t0) * 1000.0,
               "cpu": (cpu_after - cpu_before) / 1000.0, "to_finished": (seen["finished_at"] - t1) * 1000.0}
        if "press" in seen and "recording" in seen:
            out["press_part"] = uncovered_ms(seen["press"], seen["recording"], busy)
        if "release" in seen:
            out["release_part"] = uncovered_ms(seen["release"], t1, busy)
        # The same, step by step: where the daemon's own part went.
        ends = [v for v in soniox.values() if "end_of_audio" in v and "finished" in v
                and v["end_of_audio"] >= seen.get("release", t1)]
        marks = [seen.get("release"), seen.get("Transcribing"), ends[0]["end_of_audio"] if ends else None,
                 ends[0]["finished"] if ends else None, seen.get("transcript"), seen.get("Pasting"), t1]
        if all(m is not None for m in marks):
            # The stand-in logs "finished" as it sends it: the daemon may log
            # the transcript a moment before that line.
            for i in range(1, len(marks)):
                marks[i] = max(marks[i], marks[i - 1])
            steps = [uncovered_ms(a, b, busy) for a, b in zip(marks, marks[1:])]
            del steps[2]  # Soniox's own finalising
            out["steps"] = steps
        programs_ms = sum(self.alone(c) for c in between)
        subprocess.run([os.path.join(self.bin_dir, "hyprctl"), "dispatch", 'hl.dsp.submap("reset")'],
                       env=dict(self.env, KIVO_STANDIN_LOG=""), stdout=subprocess.DEVNULL)
        out["client"] = asyncio.run(baseline_once(self.url_base + "/transcribe-websocket", self.pcm))
        out["baseline"] = out["client"] + programs_ms
        return out


STEP_NAMES = ("release->Transcribing", "Transcribing->end mark at Soniox", "Soniox finished->transcript",
              "transcript->Pasting", "Pasting->paste shortcut")


def release_mode(kivos, runs, finalise_ms, tmp, compiled, nofile, serve=False, plain=False, saturate=0):
    children, rigs = [], []
    cgroups = Cgroups()
    build = os.path.dirname(os.path.dirname(os.path.dirname(kivos[-1])))
    systemd = os.path.join(build, "stand-ins", "systemd")
    if serve and not os.access(systemd, os.X_OK):
        sys.exit(f"no user manager stand-in at {systemd} (build the target standin_systemd)")
    try:
        for i, kivo in enumerate(kivos):
            rigs.append(DesktopRig(kivo, finalise_ms, tmp, compiled, nofile, children, serve, plain,
                                   cgroups.unit(f"rig{i}"), cgroups.scopes(), systemd))
        for _ in range(saturate):
            children.append(subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]))
        time.sleep(1.0)  # start-up's own settings reload and warm source
        for rig in rigs:
            rig.settle()

        print(f"{runs} dictations each with a cold recorder, the warm one, and the warm one with the message "
              f"composer off: desktop daemon and stand-ins, "
              f"{HOLD_S} s hold, Soniox stand-in finalising {finalise_ms} ms after the end mark, no correction"
              + (f"; daemons started with a soft limit of {nofile} open files" if nofile else "")
              + ("; wl-copy serves in the background, a stand-in user manager on a bus of each daemon's own"
                 if serve else "")
              + (f"; {saturate} busy loops on the same cores" if saturate else "")
              + ("; private paste off" if plain else ""))
        if len(rigs) > 1:
            print("builds, dictating in turn (each pair in random order): "
                  + ", ".join(f"[{i}] {rig.kivo}" for i, rig in enumerate(rigs)))
        results = {}
        for label, mode, composer in (("cold recorder", "cold", True), ("warm recorder", "warm", True),
                                      ("warm recorder, composer off", "warm", False)):
            for rig in rigs:
                rig.prepare(mode, composer)
            samples = [[] for _ in rigs]
            skipped = [0 for _ in rigs]
            for run in range(runs + 1):  # the first one warms up
                order = list(range(len(rigs)))
                random.shuffle(order)
                for i in order:
                    sample = rigs[i].dictate(mode)
                    if run == 0:
                        continue
                    if sample["capture_mode"] != mode:
                        skipped[i] += 1
                        continue
                    samples[i].append(sample)
            results[label] = (samples, skipped)

        for label, (samples, skipped) in results.items():
            for i, rig_samples in enumerate(samples):
                def of(key):
                    return [s[key] for s in rig_samples if key in s]
                programs = rig_samples[0]["programs"] if rig_samples else 0
                build = f"[{i}] " if len(rigs) > 1 else ""
                print(f"-- {build}{label} ({programs} programs before the paste shortcut"
                      + (f"; {skipped[i]} runs skipped: not the {label.split(',')[0]}" if skipped[i] else "") + ")")
                report("minimal client: end mark->finished", of("client"))
                report("release->paste shortcut (t1-t0)", of("latency"))
                report("paste shortcut->finished", of("to_finished"))
                report("CPU per dictation", of("cpu"))
                report("baseline: client + programs alone", of("baseline"))
                report_difference(of("latency"), of("baseline"))
                report("press->recording, daemon's own", of("press_part"))
                print(f"{'':<34} (per run: the engine's press to the Recording phase, less the stand-ins' "
                      f"own runs; goal: p95 <= 20 ms with the warm recorder)")
                report("release->paste, daemon's own", of("release_part"))
                print(f"{'':<34} (per run: the engine's release to the paste shortcut's start, less the "
                      f"stand-ins' own runs and Soniox's finalising; goal: p95 <= 15 ms)")
                for k, name in enumerate(STEP_NAMES):
                    report(f"  of which {name}", [run[k] for run in of("steps")])
            if len(rigs) > 1:
                print(f"-- {label}: [1] minus [0]")
                for key, name in (("latency", "release->paste shortcut"), ("to_finished", "paste->finished"),
                                  ("cpu", "CPU per dictation"), ("release_part", "release->paste, own"),
                                  ("press_part", "press->recording, own")):
                    a = [s[key] for s in samples[0] if key in s]
                    b = [s[key] for s in samples[1] if key in s]
                    if a and b:
                        print(f"{name:<34} p50 {percentile(b, 50) - percentile(a, 50):+8.2f} ms   "
                              f"p95 {percentile(b, 95) - percentile(a, 95):+8.2f} ms")
    finally:
        stop_children(children)
        cgroups.remove()
        for rig in rigs:
            if os.environ.get("KIVO_BENCH_KEEP"):
                print(f"kept {rig.work}")
            else:
                subprocess.run(["rm", "-rf", rig.work])


def http_exchange(port, body):
    """Connect, POST `body` to the chat stand-in, read the whole reply; ms."""
    head = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Authorization: Bearer bench-cerebras-key\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(head + body)
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(65536)
            if not chunk:
                sys.exit("the chat stand-in closed before its reply head")
            reply += chunk
        head_end = reply.index(b"\r\n\r\n") + 4
        length = 0
        for line in reply[:head_end].decode("latin-1").split("\r\n"):
            if line.lower().startswith("content-length:"):
                length = int(line.split(":", 1)[1])
        while len(reply) - head_end < length:
            chunk = s.recv(65536)
            if not chunk:
                sys.exit("the chat stand-in closed before its reply body")
            reply += chunk
        elapsed = (time.monotonic() - start) * 1000.0
    if not reply.startswith(b"HTTP/1.1 200"):
        sys.exit(f"the chat stand-in refused the minimal client: {reply[:200]!r}")
    return elapsed


class ChatRequests:
    """The chat stand-in's answered requests, read from its log as they come."""

    def __init__(self, tail):
        self.tail = tail
        self.requests = {}
        self.answered = []  # (request event, stand-in's own ms), in order

    def next_answered(self, count, what):
        def poll():
            for e in self.tail.lines():
                if e.get("event") == "violation":
                    sys.exit(f"the chat stand-in logged a violation: {e.get('what')}")
                if e.get("event") == "request":
                    self.requests[e["request"]] = e
                elif e.get("event") == "reply" and e.get("request") in self.requests:
                    request = self.requests[e["request"]]
                    self.answered.append((request, e["t"] - request["t"]))
            return len(self.answered) >= count
        wait_for(poll, 10, what)
        return self.answered[count - 1]


def private_env(work):
    """The environment of a headless daemon with its home in `work`: a Soniox key, no Cerebras key."""
    home = os.path.join(work, "home")
    env = dict(os.environ)
    for name in ("CEREBRAS_API_KEY", "KIVO_CEREBRAS_API_BASE", "KIVO_SONIOX_API_BASE", "SSL_CERT_FILE"):
        env.pop(name, None)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_RUNTIME_DIR=os.path.join(work, "run"), KIVO_KEYS_FILE="/dev/null", SONIOX_API_KEY="bench-key",
               KIVO_LOG="kivo=info")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    return env


def start_standin(children, program, name, script, work):
    directory = os.path.join(work, name)
    os.makedirs(directory)
    with open(os.path.join(directory, f"{name}.json"), "w") as f:
        json.dump(script, f)
    children.append(subprocess.Popen(["/usr/bin/python3", os.path.join(STAND_INS, program), "--dir", directory],
                                     stdout=subprocess.DEVNULL))
    port_file = os.path.join(directory, f"{name}.port")
    wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(), 10, f"the {name} stand-in")
    with open(port_file) as f:
        port = int(f.read().strip())
    return port, LogTail(os.path.join(directory, f"{name}.log"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kivo", default=os.path.join(ROOT, "build-release", "src", "main", "kivo"))
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--mode", choices=["replay", "correction", "release"], default="replay")
    parser.add_argument("--tmp", default=None,
                        help="where the private home goes (e.g. /dev/shm: the history's disk flushes cost nothing)")
    parser.add_argument("--finalise", type=int, default=100, help="release mode: Soniox finalising delay, ms")
    parser.add_argument("--hyprctl", default=None,
                        help="release mode: the compiled hyprctl stand-in (bench/hyprctl_standin.c) instead of "
                             "the shell one")
    parser.add_argument("--wl-copy", default=None,
                        help="release mode: the compiled wl-copy stand-in (bench/wl_copy_standin.c) instead of "
                             "the shell one")
    parser.add_argument("--against", default=None,
                        help="release mode: another kivo (a build of an earlier commit, say) dictated in turn "
                             "with --kivo in the same run; its figures come first, then the difference")
    parser.add_argument("--nofile", type=int, default=None,
                        help="release mode: the soft limit of open files the daemons start with (a user "
                             "service's is 1024)")
    parser.add_argument("--serve", action="store_true",
                        help="release mode: wl-copy forks a server as the real one does, and a stand-in of the "
                             "user's service manager answers on a session bus of each daemon's own")
    parser.add_argument("--cpus", default=None, help="the cores the benchmark and what it starts run on (4,5)")
    parser.add_argument("--saturate", type=int, default=0,
                        help="release mode: busy loops kept running on those cores meanwhile")
    parser.add_argument("--plain-paste", action="store_true", help="release mode: private paste off")
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    correction = args.mode == "correction"
    kivo = os.path.abspath(args.kivo)
    if not os.access(kivo, os.X_OK):
        sys.exit(f"no kivo executable at {kivo}")
    if args.mode == "release":
        kivos = [kivo]
        if args.against:
            against = os.path.abspath(args.against)
            if not os.access(against, os.X_OK):
                sys.exit(f"no kivo executable at {against}")
            kivos = [against, kivo]
        release_mode(kivos, args.runs, args.finalise, args.tmp, {"hyprctl": args.hyprctl, "wl-copy": args.wl_copy},
                     args.nofile, args.serve, args.plain_paste, args.saturate)
        return

    work = tempfile.mkdtemp(prefix="kivo-bench-replay-", dir=args.tmp)
    env = private_env(work)
    wav = os.path.join(work, "hello.wav")
    pcm = write_wav(wav, 1)

    children = []
    try:
        soniox_port, standin_log = start_standin(children, "soniox_server.py", "soniox",
                                                 UNSURE_SCRIPT if correction else SCRIPT, work)
        url_base = f"ws://127.0.0.1:{soniox_port}"
        env["KIVO_SONIOX_STREAM_BASE"] = url_base
        if correction:
            chat_port, chat_log = start_standin(children, "chat_server.py", "chat", CHAT_SCRIPT, work)
            chat = ChatRequests(chat_log)
            env.update(CEREBRAS_API_KEY="bench-cerebras-key", KIVO_CEREBRAS_API_BASE=f"http://127.0.0.1:{chat_port}")

        baseline = []
        if not correction:
            # The minimal client.
            baseline = [asyncio.run(baseline_once(url_base + "/transcribe-websocket", pcm))
                        for _ in range(args.runs)]
            standin_log.lines()
            print(f"{args.runs} replays of a 1 s WAV, headless daemon, Soniox stand-in finishing at once")
            report("minimal client: end mark->finished", baseline)

        # The daemon.
        daemon_log_path = os.path.join(work, "daemon.log")
        with open(daemon_log_path, "wb") as log_file:
            daemon = subprocess.Popen(os.environ.get("KIVO_BENCH_WRAP", "").split() + [kivo, "daemon", "--headless", "--port", str(free_port())], env=env,
                                      stdout=subprocess.DEVNULL, stderr=log_file)
        children.append(daemon)
        daemon_log = LogTail(daemon_log_path)
        wait_for(lambda: any(e.get("fields", {}).get("message") == "daemon_started" for e in daemon_log.lines()),
                 15, "the daemon")
        offset = time.time() - time.monotonic()

        daemon_ms, stop_to_ready, standin_ms, client_ms = [], [], [], []
        for run in range(args.runs):
            reply = subprocess.run([kivo, "replay", wav], env=env, capture_output=True, text=True, timeout=30)
            if reply.returncode != 0:
                sys.exit(f"kivo replay failed: {reply.stderr.strip() or reply.stdout.strip()}")

            seen = {"held_at": None, "metrics": None, "decided_at": None}

            def held():
                for e in daemon_log.lines():
                    fields = e.get("fields", {})
                    message = fields.get("message")
                    if message == "session_metrics":
                        seen["metrics"] = fields
                    if correction and message == "correction_confidence_decision":
                        if fields.get("skipped"):
                            sys.exit(f"replay {run + 1}: the daemon skipped the correction ({fields.get('reason')})")
                        seen["decided_at"] = rfc3339_to_unix(e["timestamp"]) - offset
                    if message == "correction_fallback":
                        sys.exit(f"replay {run + 1}: correction fell back: {fields.get('error')}")
                    if message == "state_transition":
                        if fields.get("phase") == "Held":
                            seen["held_at"] = rfc3339_to_unix(e["timestamp"]) - offset
                        elif fields.get("phase") in ("Error", "Idle") and seen["held_at"] is None:
                            sys.exit(f"replay {run + 1} ended in {fields.get('phase')}; see {daemon_log_path}")
                return seen["held_at"] is not None and seen["metrics"] is not None
            wait_for(held, 30, f"replay {run + 1} to be held")
            if seen["metrics"].get("stop_to_ready_ms") is not None:
                stop_to_ready.append(float(seen["metrics"]["stop_to_ready_ms"]))
            if not correction:
                ends = [e for e in standin_log.lines() if e.get("event") == "end_of_audio"]
                if not ends:
                    sys.exit("the stand-in logged no end-of-audio mark")
                daemon_ms.append(seen["held_at"] * 1000.0 - ends[-1]["t"])
                continue

            if seen["decided_at"] is None:
                sys.exit(f"replay {run + 1}: no correction_confidence_decision event")
            request, own = chat.next_answered(len(standin_ms) * 2 + 1, "the stand-in's reply to the daemon")
            standin_ms.append(own)
            daemon_ms.append((seen["held_at"] - seen["decided_at"]) * 1000.0 - own)
            # The minimal client, right after, with the daemon's own body.
            elapsed = http_exchange(chat_port, request["body"].encode())
            _, own = chat.next_answered(len(standin_ms) * 2, "the stand-in's reply to the minimal client")
            client_ms.append(elapsed - own)

        if correction:
            print(f"{args.runs} replays of a 1 s WAV, headless daemon, a correction answered at once by the chat stand-in")
            report("minimal client: connect->reply", client_ms)
            report("daemon: CorrectionDecided->held", daemon_ms)
            print(f"{'daemon minus minimal client':<34} p50 {percentile(daemon_ms, 50) - percentile(client_ms, 50):8.2f} ms"
                  f"   p95 {percentile(daemon_ms, 95) - percentile(client_ms, 95):8.2f} ms")
            print(f"{'(goal: daemon p95 < 5 ms)':<34} p95 {percentile(daemon_ms, 95):8.2f} ms")
            report("chat stand-in's own time", standin_ms)
        else:
            report("daemon: end mark->held", daemon_ms)
            print(f"{'daemon part (difference)':<34} p50 {percentile(daemon_ms, 50) - percentile(baseline, 50):8.2f} ms"
                  f"   p95 {percentile(daemon_ms, 95) - percentile(baseline, 95):8.2f} ms   (goal: p95 < 15 ms)")
        report("stop_to_ready_ms", stop_to_ready)
    finally:
        stop_children(children)
        if os.environ.get("KIVO_BENCH_KEEP"):
            print(f"kept {work}")
        else:
            subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
