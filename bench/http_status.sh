#!/usr/bin/env bash
# The web server's cost per status poll: GET /api/status from a minimal C
# client against `kivo daemon --headless`, on 1 and 8 kept connections and on
# a new connection per request, beside the same client against a minimal C
# loopback server that answers the daemon's own status bytes, measured in the
# same run. Prints p50/p95 and requests per second of both, the difference,
# and the daemon's resident memory before and after.
# Goal: the daemon within 1 ms of the baseline at p95 on kept connections,
# within 1.5 ms on new ones.
#
# Usage: bench/http_status.sh [path/to/kivo] [requests]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kivo="${1:-$root/build-release/src/main/kivo}"
requests="${2:-5000}"
[ -x "$kivo" ] || { echo "no kivo executable at $kivo (build one: scripts/run --version)" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

cc="${CC:-cc}"
"$cc" -O2 -pthread -o "$work/client" "$root/bench/http_status_client.c"
"$cc" -O2 -pthread -o "$work/server" "$root/bench/http_fixed_server.c"

mkdir -p -m 700 "$work/run"
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
    KIVO_KEYS_FILE=/dev/null "$kivo" daemon --headless --port 0 2>"$work/daemon.err" &
daemon=$!
pids+=("$daemon")
for _ in $(seq 200); do [ -f "$work/run/kivo/port" ] && break; sleep 0.05; done
[ -f "$work/run/kivo/port" ] || { cat "$work/daemon.err" >&2; exit 1; }
port="$(cat "$work/run/kivo/port")"

# The baseline answers exactly the daemon's bytes.
"$work/client" "$port" probe >"$work/answer"
"$work/server" "$work/answer" >"$work/server.port" &
pids+=("$!")
for _ in $(seq 100); do [ -s "$work/server.port" ] && break; sleep 0.01; done
baseline_port="$(cat "$work/server.port")"

rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
# Warm both up (allocator, page cache, the daemon's first-connection paths).
"$work/client" "$port" 500 8 >/dev/null
"$work/client" "$baseline_port" 500 8 >/dev/null
rss_before="$(rss "$daemon")"

echo "GET /api/status benchmark ($requests requests per row; answer $(wc -c <"$work/answer") bytes; load $(cut -d' ' -f1-3 /proc/loadavg))"
printf "  %-18s %-9s %9s %9s %10s\n" "connections" "server" "p50 us" "p95 us" "req/s"
for mode in 1 8 new; do
    read -r dp50 dp95 drate < <("$work/client" "$port" "$requests" "$mode")
    read -r bp50 bp95 brate < <("$work/client" "$baseline_port" "$requests" "$mode")
    label="$mode kept"
    [ "$mode" = new ] && label="new per request"
    goal=1000
    [ "$mode" = new ] && goal=1500
    printf "  %-18s %-9s %9s %9s %10s\n" "$label" "kivo" "$dp50" "$dp95" "$drate"
    printf "  %-18s %-9s %9s %9s %10s\n" "" "baseline" "$bp50" "$bp95" "$brate"
    awk -v d50="$dp50" -v d95="$dp95" -v b50="$bp50" -v b95="$bp95" -v goal="$goal" \
        'BEGIN { printf "  %-18s %-9s %9.0f %9.0f   (goal: p95 within %d us)\n", "", "difference", d50 - b50, d95 - b95, goal }'
done
rss_after="$(rss "$daemon")"
echo "  daemon resident memory: ${rss_before} KiB before, ${rss_after} KiB after"
