#!/usr/bin/env bash
# What an idle daemon costs: CPU time (user + system) and resident memory of
# `kivo daemon --headless` over a quiet period, beside a process that only
# sleeps, measured over the same period in the same run. Every dictation
# shortcut press relies on a daemon that runs all day, so its idle cost is
# what a laptop's battery pays.
#
# Usage: bench/idle_daemon.sh [path/to/kivo] [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kivo="${1:-$root/build-release/src/main/kivo}"
seconds="${2:-60}"
[ -x "$kivo" ] || { echo "no kivo executable at $kivo (build one: scripts/run --version)" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/run"
chmod 700 "$work/run"
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
    KIVO_KEYS_FILE=/dev/null "$kivo" daemon --headless --port 0 2>"$work/daemon.err" &
daemon=$!
pids+=("$daemon")
sleep "$((seconds + 10))" &
baseline=$!
pids+=("$baseline")
for _ in $(seq 100); do [ -f "$work/run/kivo/port" ] && break; sleep 0.05; done
[ -f "$work/run/kivo/port" ] || { cat "$work/daemon.err" >&2; exit 1; }
sleep 2  # start-up's own work (the first settings reload) is not idle time

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
d0=$(ticks "$daemon")
b0=$(ticks "$baseline")
sleep "$seconds"
d1=$(ticks "$daemon")
b1=$(ticks "$baseline")
hz=$(getconf CLK_TCK)
printf '%-16s %12s %12s\n' "over ${seconds} s" "CPU ms" "RSS kB"
printf '%-16s %12d %12d\n' "kivo daemon" "$(((d1 - d0) * 1000 / hz))" "$(rss "$daemon")"
printf '%-16s %12d %12d\n' "sleep" "$(((b1 - b0) * 1000 / hz))" "$(rss "$baseline")"
