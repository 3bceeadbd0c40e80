#!/usr/bin/env bash
# Start-up cost of a socket command: runs `kivo status` N times as fresh
# processes against a running daemon, and in the same run a minimal C client
# doing the same connect-write-read, then prints both medians and their ratio.
# Goal: kivo within 2x of the C client and under 5 ms median.
#
# Usage: bench/cli_status.sh [path/to/kivo] [runs]
# With a daemon running (its kivo.sock answers), that daemon is measured;
# otherwise a stand-in status server is started in a private temporary runtime.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kivo="${1:-$root/build-release/src/main/kivo}"
runs="${2:-500}"
[ -x "$kivo" ] || { echo "no kivo executable at $kivo (build one: scripts/run --version)" >&2; exit 1; }
kivo="$(cd "$(dirname "$kivo")" && pwd)/$(basename "$kivo")"

work="$(mktemp -d)"
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

cc="${CC:-cc}"
"$cc" -O2 -o "$work/client" "$root/bench/cli_status_client.c"
"$cc" -O2 -o "$work/timer" "$root/bench/process_timer.c"

if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -n "${HOME:-}" ] && "$work/client" "$XDG_RUNTIME_DIR/kivo/kivo.sock" >/dev/null 2>&1; then
    target="running daemon"
    socket="$XDG_RUNTIME_DIR/kivo/kivo.sock"
else
    target="stand-in status server"
    "$cc" -O2 -o "$work/server" "$root/tests/stand-ins/kivo-status-server.c"
    export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
    export XDG_RUNTIME_DIR="$work/run"
    mkdir -p -m 700 "$XDG_RUNTIME_DIR/kivo"
    socket="$XDG_RUNTIME_DIR/kivo/kivo.sock"
    "$work/server" "$socket" &
    server_pid=$!
    for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.01; done
fi

# Warm the page cache and the daemon's first-connection paths; check both work.
"$kivo" status >/dev/null
"$work/client" "$socket" >/dev/null
"$work/timer" 20 "$kivo" status >/dev/null
"$work/timer" 20 "$work/client" "$socket" >/dev/null

# Alternating runs, so that a change in machine load weighs on both alike.
{
    read -r kivo_median kivo_p90 kivo_cpu
    read -r c_median c_p90 c_cpu
} < <("$work/timer" "$runs" "$kivo" status --vs "$work/client" "$socket")

awk -v k="$kivo_median" -v kp="$kivo_p90" -v kc="$kivo_cpu" -v c="$c_median" -v cp="$c_p90" -v cc="$c_cpu" \
    -v n="$runs" -v t="$target" -v exe="$kivo" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '
BEGIN {
    printf "kivo status start-up benchmark (%d runs each, against the %s; load %s)\n", n, t, load
    printf "  executable:        %s\n", exe
    printf "                     wall median   wall p90   cpu median\n"
    printf "  kivo status:       %8.0f us %8.0f us  %8.0f us\n", k, kp, kc
    printf "  minimal C client:  %8.0f us %8.0f us  %8.0f us\n", c, cp, cc
    printf "  ratio (medians):   %.2fx wall, %.2fx cpu   (goal: at most 2x; kivo under 5000 us)\n", k / c, kc / cc
}'
