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
# With `warm` too, the daemon is a desktop one (not headless) with the warm
# recorder on: a private PipeWire (its own session bus, pipewire, wireplumber
# and pipewire-pulse, no devices, a null sink's monitor as the default
# source) records through PipeWire's real pw-record, and the hyprctl and
# clipboard stand-ins stand in for the desktop. The recorder's own CPU time
# is printed apart.
#
# Usage: bench/idle_daemon.sh [path/to/kivo] [seconds] [tray] [warm]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kivo="${1:-$root/build-release/src/main/kivo}"
seconds="${2:-60}"
with_tray="" warm=""
for word in "${@:3}"; do
    case "$word" in
        tray) with_tray=tray ;;
        warm) warm=warm ;;
        *) echo "unknown option $word (tray, warm)" >&2; exit 2 ;;
    esac
done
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
waitfor() { for _ in $(seq 250); do eval "$1" >/dev/null 2>&1 && return 0; sleep 0.02; done; echo "timeout: $1" >&2; exit 1; }
bus="unix:path=$work/run/bus"
if [ -n "$warm" ]; then
    dbus-daemon --session --nofork --nopidfile --address="$bus" 2>/dev/null &
    pids+=("$!")
    waitfor "test -S $work/run/bus"
    mkdir -p "$work/pw/wireplumber/main.lua.d" "$work/pw/wireplumber/bluetooth.lua.d" "$work/pw/pipewire/pipewire.conf.d"
    echo 'alsa_monitor.enabled=false v4l2_monitor.enabled=false libcamera_monitor.enabled=false' \
        >"$work/pw/wireplumber/main.lua.d/51-bench.lua"
    echo 'bluez_monitor.enabled=false' >"$work/pw/wireplumber/bluetooth.lua.d/51-bench.lua"
    echo 'context.properties = { default.clock.rate = 16000 default.clock.allowed-rates = [ 16000 ] }' \
        >"$work/pw/pipewire/pipewire.conf.d/16k.conf"
    pw_env=(env -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR -u PULSE_RUNTIME_PATH -u DISPLAY -u WAYLAND_DISPLAY
            HOME="$work" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/pw" XDG_STATE_HOME="$work/pw-state"
            DBUS_SESSION_BUS_ADDRESS="$bus" PULSE_SERVER="unix:$work/run/pulse/native")
    for program in pipewire wireplumber pipewire-pulse; do
        "${pw_env[@]}" "$program" >/dev/null 2>&1 &
        pids+=("$!")
        [ "$program" = pipewire ] && waitfor "test -S $work/run/pipewire-0"
    done
    waitfor "${pw_env[*]} pactl info"
    waitfor "${pw_env[*]} pw-metadata -n default 0 default.audio.sink | grep -q value"
    "${pw_env[@]}" pactl load-module module-null-sink sink_name=kivo_spk channels=1 channel_map=mono rate=16000 >/dev/null
    "${pw_env[@]}" pactl load-module module-remap-source master=kivo_spk.monitor source_name=kivo_mic channels=1 \
        channel_map=mono >/dev/null
    "${pw_env[@]}" pactl set-default-source kivo_mic
    mkdir -p "$work/bin" "$work/standin-state"
    for p in hyprctl wl-copy wl-paste; do ln -s "$root/tests/stand-ins/$p" "$work/bin/$p"; done
    HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
        XDG_STATE_HOME="$work/state" DBUS_SESSION_BUS_ADDRESS="$bus" KIVO_KEYS_FILE=/dev/null \
        PATH="$root/tests/audio/real-pw-record:$work/bin:$PATH" KIVO_STANDIN_DIR="$work/standin-state" \
        KIVO_STANDIN_HOME="$root/tests/stand-ins" "$kivo" daemon --port 0 2>"$work/daemon.err" &
else
    HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
        KIVO_KEYS_FILE=/dev/null "$kivo" daemon --headless --port 0 2>"$work/daemon.err" &
fi
daemon=$!
pids+=("$daemon")
sleep "$((seconds + 10))" &
baseline=$!
pids+=("$baseline")
for _ in $(seq 100); do [ -f "$work/run/kivo/port" ] && break; sleep 0.05; done
[ -f "$work/run/kivo/port" ] || { cat "$work/daemon.err" >&2; exit 1; }
if [ "$with_tray" = tray ]; then
    if [ -z "$warm" ]; then
        dbus-daemon --session --nofork --nopidfile --address="$bus" 2>/dev/null &
        pids+=("$!")
        waitfor "test -S $work/run/bus"
    fi
    HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
        DBUS_SESSION_BUS_ADDRESS="$bus" KIVO_KEYS_FILE=/dev/null "$kivo" tray 2>"$work/tray.err" &
    tray=$!
    pids+=("$tray")
fi
sleep 2  # start-up's own work (the first settings reload) is not idle time
recorder=""
if [ -n "$warm" ]; then
    waitfor "pgrep -P $daemon -x pw-record"
    recorder=$(pgrep -P "$daemon" -x pw-record | head -1)
fi

# User and system time, with that of the children it waited for.
ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; }
own_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
d0=$(ticks "$daemon")
b0=$(ticks "$baseline")
[ -z "${tray:-}" ] || { t0=$(ticks "$tray"); to0=$(own_ticks "$tray"); }
[ -z "$recorder" ] || r0=$(ticks "$recorder")
sleep "$seconds"
d1=$(ticks "$daemon")
b1=$(ticks "$baseline")
[ -z "${tray:-}" ] || { t1=$(ticks "$tray"); to1=$(own_ticks "$tray"); }
[ -z "$recorder" ] || r1=$(ticks "$recorder")
hz=$(getconf CLK_TCK)
percent() { awk -v t="$1" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f%%", 100 * t / hz / s }'; }
printf '%-24s %12s %8s %12s\n' "over ${seconds} s" "CPU ms" "CPU" "RSS kB"
printf '%-24s %12d %8s %12d\n' "kivo daemon" "$(((d1 - d0) * 1000 / hz))" "$(percent $((d1 - d0)))" "$(rss "$daemon")"
if [ -n "${tray:-}" ]; then
    printf '%-24s %12d %8s %12d\n' "kivo tray and its runs" "$(((t1 - t0) * 1000 / hz))" "$(percent $((t1 - t0)))" \
        "$(rss "$tray")"
    printf '%-24s %12d %8s\n' "  of which the tray alone" "$(((to1 - to0) * 1000 / hz))" "$(percent $((to1 - to0)))"
    both=$((d1 - d0 + t1 - t0))
    printf '%-24s %12d %8s\n' "daemon and tray" "$((both * 1000 / hz))" "$(percent "$both")"
fi
if [ -n "$recorder" ]; then
    printf '%-24s %12d %8s %12d\n' "pw-record (warm)" "$(((r1 - r0) * 1000 / hz))" "$(percent $((r1 - r0)))" \
        "$(rss "$recorder")"
fi
printf '%-24s %12d %8s %12d\n' "sleep" "$(((b1 - b0) * 1000 / hz))" "$(percent $((b1 - b0)))" "$(rss "$baseline")"
