#!/usr/bin/env bash
# The per-user install: `cmake --install` into a fresh prefix puts kivo and
# kivo-full in bin/ and the user unit kivo in share/systemd/user/, naming the
# installed program; systemd accepts the unit; the daemon started as the unit
# starts it answers `kivo status`. Skips (77) when kivo is not built.
set -euo pipefail
build="$1"
[ -x "$build/src/main/kivo" ] || { echo "kivo is not built in $build" >&2; exit 77; }
work="$(mktemp -d)"
daemon=
cleanup() {
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

for program in kivo kivo-full; do
  [ -x "$prefix/bin/$program" ] || { echo "$program was not installed" >&2; exit 1; }
done
unit="$prefix/share/systemd/user/kivo.service"
[ -f "$unit" ] || { echo "the unit was not installed" >&2; exit 1; }
grep -qx "ExecStart=$prefix/bin/kivo daemon" "$unit" || { echo "wrong ExecStart:" >&2; cat "$unit" >&2; exit 1; }
grep -qx "Restart=on-failure" "$unit" || { echo "no restart on failure" >&2; exit 1; }

# A home of its own, for systemd's check and for the daemon.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export XDG_STATE_HOME="$work/home/state" XDG_RUNTIME_DIR="$work/home/run" KIVO_KEYS_FILE=/dev/null
unset WAYLAND_DISPLAY HYPRLAND_INSTANCE_SIGNATURE
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze --user verify "$unit"
fi

# The daemon as the unit runs it (on a free port: others may run here); the
# installed client then reaches it.
command="$(sed -n 's/^ExecStart=//p' "$unit")"
$command --headless --port 0 2>"$work/daemon.err" &
daemon=$!
for _ in $(seq 500); do
  if status="$("$prefix/bin/kivo" status 2>/dev/null)"; then break; fi
  sleep 0.02
done
case "${status:-}" in
  *'"phase":"idle"'*) ;;
  *) echo "kivo status did not answer: ${status:-}" >&2; cat "$work/daemon.err" >&2; exit 1 ;;
esac
