#!/usr/bin/env bash
# What an idle daemon costs: CPU time (user + system) and resident memory of
# `kivo daemon --headless` over a quiet period, beside a process that only
# sleeps, measured over the same period in the same run. Every dictation
# shortcut press relies on a daemon that runs all day, so its idle cost is
# what a laptop's battery pays.
#
# With `tray` as the third argument, `kivo tray` runs beside the daemon on a
# private session bus and its CPU time counts too, with that of the programs
# it runs and waits for (`kivo recent-dictations` every second), and the
# daemon's answers to them.
#
# Usage: bench/idle_daemon.sh [path/to/kivo] [seconds] [tray]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kivo="${1:-$root/build-release/src/main/kivo}"
seconds="${2:-60}"
with_tray="${3:-}"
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
if [ "$with_tray" = tray ]; then
    bus="unix:path=$work/run/bus"
    dbus-daemon --session --nofork --nopidfile --address="$bus" 2>/dev/null &
    pids+=("$!")
    for _ in $(seq 100); do [ -S "$work/run/bus" ] && break; sleep 0.05; done
    HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
        DBUS_SESSION_BUS_ADDRESS="$bus" KIVO_KEYS_FILE=/dev/null "$kivo" tray 2>"$work/tray.err" &
    tray=$!
    pids+=("$tray")
fi
sleep 2  # start-up's own work (the first settings reload) is not idle time

# User and system time, with that of the children it waited for.
ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; }
rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
d0=$(ticks "$daemon")
b0=$(ticks "$baseline")
[ -z "${tray:-}" ] || t0=$(ticks "$tray")
sleep "$seconds"
d1=$(ticks "$daemon")
b1=$(ticks "$baseline")
[ -z "${tray:-}" ] || t1=$(ticks "$tray")
hz=$(getconf CLK_TCK)
percent() { awk -v t="$1" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f%%", 100 * t / hz / s }'; }
printf '%-24s %12s %8s %12s\n' "over ${seconds} s" "CPU ms" "CPU" "RSS kB"
printf '%-24s %12d %8s %12d\n' "kivo daemon" "$(((d1 - d0) * 1000 / hz))" "$(percent $((d1 - d0)))" "$(rss "$daemon")"
if [ -n "${tray:-}" ]; then
    printf '%-24s %12d %8s %12d\n' "kivo tray and its runs" "$(((t1 - t0) * 1000 / hz))" "$(percent $((t1 - t0)))" \
        "$(rss "$tray")"
    both=$((d1 - d0 + t1 - t0))
    printf '%-24s %12d %8s\n' "daemon and tray" "$((both * 1000 / hz))" "$(percent "$both")"
fi
printf '%-24s %12d %8s %12d\n' "sleep" "$(((b1 - b0) * 1000 / hz))" "$(percent $((b1 - b0)))" "$(rss "$baseline")"
