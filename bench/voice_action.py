#!/usr/bin/python3
"""How long the daemon takes to act on a planned voice action, and on an undo.

Runs a desktop daemon (not headless) in a private temporary home with the
hyprctl, wl-copy, wl-paste and pw-record stand-ins on PATH, the extension
stand-in as the tool "zentctl" (its manifest in tools.d), the Soniox stand-in
saying "file a task to call Ana" and the chat stand-in answering the
correction with the same words and the planning with one zentctl call. Each
voice action is `kivo execute-start`, 0.4 s, `kivo stop`. N actions with
history on, then N with history off. For each action:

  t0 = the chat stand-in's planning reply (its log, CLOCK_MONOTONIC)
  t1 = the zentctl run (the stand-ins' log, wall clock brought onto
       CLOCK_MONOTONIC by one offset taken at the start)

With history on, each action is followed by `kivo execution-undo <id>`:

  t0 = the start of `kivo execution-undo`
  t1 = the zentctl undo run

Beside it, in the same run: that zentctl run alone (the same input, run again
right after), plus one Repository::save_session of the action's record in a
fresh data directory (bench_voice_action_save) when history is on, plus a
`kivo status` round trip for the undo (the command line's own start). The
daemon's part is the difference.

usage: bench/voice_action.py --kivo PATH --save PATH [--runs N] [--tmp DIR]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay  # noqa: E402  (its log readers, stand-in helpers and figures)

STAND_INS = replay.STAND_INS
SPOKEN = "file a task to call Ana"
FILED = '{"ok":true,"feedback":{"title":"Filed","undo":{"id":7},"open":{"k":1}}}'
MANIFEST = {"name": "zentctl", "description": "File a task", "argv": ["zentctl"], "stdin_json": True,
            "parameters": {"type": "object", "additionalProperties": False,
                           "properties": {"title": {"type": "string"}}}}


def completion(message, finish="stop"):
    return {"id": "chatcmpl-bench", "object": "chat.completion", "model": "stand-in",
            "choices": [{"index": 0, "message": dict(role="assistant", **message), "finish_reason": finish}]}


CORRECTED = completion({"content": SPOKEN})
PLANNED = completion({"content": "Filing the task.",
                      "tool_calls": [{"id": "call_1", "type": "function",
                                      "function": {"name": "zentctl",
                                                   "arguments": json.dumps({"title": "Call Ana"})}}]},
                     "tool_calls")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kivo", required=True)
    parser.add_argument("--save", required=True, help="the bench_voice_action_save program")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--tmp", default=None)
    args = parser.parse_args()
    kivo = os.path.abspath(args.kivo)
    work, home, bin_dir, state = replay.desktop_home(kivo, "kivo-bench-voice-action-", args.tmp)
    os.symlink(os.path.join(STAND_INS, "extension"), os.path.join(bin_dir, "zentctl"))
    for name, text in (("hyprctl.clients.out", '[\n{"address": "0x1a", "class": "foot", "title": "~", "pid": 42}\n]\n'),
                       ("hyprctl.active", "0x1a\n"), ("zentctl.out", FILED), ("zentctl.undo.out", '{"ok":true}')):
        with open(os.path.join(state, name), "w") as f:
            f.write(text)
    tools = os.path.join(home, "config", "kivo", "tools.d")
    os.makedirs(tools)
    with open(os.path.join(tools, "zentctl.json"), "w") as f:
        json.dump(MANIFEST, f)
    calls_log = os.path.join(state, "calls.log")

    env = dict(os.environ)
    for name in ("KIVO_CEREBRAS_API_BASE", "KIVO_SONIOX_API_BASE", "SSL_CERT_FILE", "HYPRLAND_INSTANCE_SIGNATURE",
                 "WAYLAND_DISPLAY", "WAYLAND_SOCKET"):
        env.pop(name, None)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_STATE_HOME=os.path.join(home, "state"), XDG_RUNTIME_DIR=os.path.join(work, "run"),
               KIVO_KEYS_FILE="/dev/null", SONIOX_API_KEY="bench-key", CEREBRAS_API_KEY="bench-cerebras-key",
               KIVO_LOG="kivo=info", PATH=bin_dir + ":/usr/bin:/bin", KIVO_STANDIN_LOG=calls_log,
               KIVO_STANDIN_DIR=state, KIVO_STANDIN_HOME=STAND_INS)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    quiet = dict(env, KIVO_STANDIN_LOG="")
    # One clock: the stand-ins log the wall clock, the chat stand-in CLOCK_MONOTONIC.
    offset = time.time() - time.monotonic()

    def kivo_run(*words):
        reply = subprocess.run([kivo, *words], env=env, capture_output=True, text=True, timeout=30)
        if reply.returncode != 0:
            sys.exit(f"kivo {' '.join(words)} failed: {reply.stderr.strip() or reply.stdout.strip()}")
        return reply.stdout

    def alone(call):
        _, input_file, program, argv = call
        with open(os.path.join(state, input_file), "rb") as f:
            data = f.read()
        start = time.monotonic()
        subprocess.run([os.path.join(bin_dir, program), *argv], env=quiet, input=data, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=10)
        return (time.monotonic() - start) * 1000.0

    def saves(record, count):
        path = os.path.join(work, "record.json")
        with open(path, "w") as f:
            json.dump(record, f)
        data = tempfile.mkdtemp(prefix="saves-", dir=work)
        out = subprocess.run([args.save, path, data, str(count)], capture_output=True, text=True, check=True)
        return [float(line) for line in out.stdout.split()]

    children = []
    try:
        soniox_port, _ = replay.start_standin(children, "soniox_server.py", "soniox", {
            "after_end": [{"send": {"tokens": [{"text": SPOKEN, "is_final": True}]}}]}, work)
        env["KIVO_SONIOX_STREAM_BASE"] = f"ws://127.0.0.1:{soniox_port}"
        # Two requests per action: the correction, then the planning.
        chat_port, chat_log = replay.start_standin(children, "chat_server.py", "chat", {
            "POST /v1/chat/completions": [{"json": r} for _ in range(2 * args.runs + 4) for r in (CORRECTED, PLANNED)]
        }, work)
        env["KIVO_CEREBRAS_API_BASE"] = f"http://127.0.0.1:{chat_port}"
        chat = replay.ChatRequests(chat_log)

        daemon_log_path = os.path.join(work, "daemon.log")
        with open(daemon_log_path, "wb") as log_file:
            daemon = subprocess.Popen([kivo, "daemon", "--port", str(replay.free_port())], env=env,
                                      stdout=subprocess.DEVNULL, stderr=log_file)
        children.append(daemon)
        daemon_log = replay.LogTail(daemon_log_path)
        replay.wait_for(lambda: any(e.get("fields", {}).get("message") == "daemon_started"
                                    for e in daemon_log.lines()), 15, "the daemon")
        time.sleep(1.0)
        daemon_log.lines()

        def phase_reached(name):
            def poll():
                for e in daemon_log.lines():
                    fields = e.get("fields", {})
                    if fields.get("message") == "state_transition":
                        if fields.get("phase") == "Error":
                            sys.exit(f"the voice action failed; see {daemon_log_path}")
                        if fields.get("phase") == name:
                            return True
                return False
            replay.wait_for(poll, 30, f"the phase {name}")

        actions = 0
        results = {}
        print(f"{args.runs} voice actions with history on (each then undone) and {args.runs} with it off: "
              f"desktop daemon, stand-ins, one extension call")
        for history in (True, False):
            if not history:
                replay.change_setting(home, daemon_log, "history_enabled", False)
            act, act_alone, undo, undo_alone, record = [], [], [], [], None
            for run in range(args.runs + 1):  # the first one warms up
                mark = replay.count_lines(calls_log)
                kivo_run("execute-start")
                time.sleep(0.4)
                kivo_run("stop")
                phase_reached("ExecutionDone")
                actions += 1
                _, _ = chat.next_answered(2 * actions, "the planning reply")
                planning_request, _ = chat.answered[2 * actions - 1]
                reply = [e for e in chat_log_events(work) if e.get("event") == "reply"
                         and e.get("request") == planning_request["request"]]
                t0 = reply[0]["t"] / 1000.0
                runs = [c for c in replay.standin_calls(calls_log, mark) if c[2] == "zentctl"]
                if not runs:
                    sys.exit(f"zentctl never ran; see {calls_log}")
                t1 = runs[0][0] - offset
                status = json.loads(kivo_run("status"))
                if history:
                    record = next(r for r in json.loads(kivo_run("export-history")) if r["id"] == status["session_id"])
                if run:
                    act.append((t1 - t0) * 1000.0)
                    act_alone.append(alone(runs[0]))
                if not history:
                    continue
                mark = replay.count_lines(calls_log)
                t0 = time.monotonic()
                kivo_run("execution-undo", status["session_id"])
                phase_reached("ExecutionDone")
                undone = [c for c in replay.standin_calls(calls_log, mark) if c[2] == "zentctl"]
                if not undone:
                    sys.exit(f"the undo never reached zentctl; see {calls_log}")
                if run:
                    undo.append((undone[0][0] - offset - t0) * 1000.0)
                    started = time.monotonic()
                    kivo_run("status")
                    undo_alone.append(alone(undone[0]) + (time.monotonic() - started) * 1000.0)
            save_ms = saves(record, args.runs) if history else [0.0] * args.runs
            label = "history on" if history else "history off"
            results[label] = (act, [a + s for a, s in zip(act_alone, save_ms)])
            if history:
                results["undo, history on"] = (undo, [a + s for a, s in zip(undo_alone, save_ms)])
                replay.report("one save_session of the record", save_ms)

        for label, (latency, baseline) in results.items():
            print(f"-- {label}")
            replay.report("t1-t0", latency)
            replay.report("baseline", baseline)
            replay.report_difference(latency, baseline)
    finally:
        replay.stop_children(children)
        if not os.environ.get("KIVO_BENCH_KEEP"):
            subprocess.run(["rm", "-rf", work])


def chat_log_events(work):
    with open(os.path.join(work, "chat", "chat.log")) as f:
        return [json.loads(line) for line in f if line.strip()]


if __name__ == "__main__":
    main()
