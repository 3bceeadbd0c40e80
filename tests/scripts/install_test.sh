#!/usr/bin/env bash
# The per-user install: `cmake --install` into a fresh prefix, by a user with
# a fresh home, puts kivo, kivo-full and kivo-exec in bin/ (and removes the
# kivo-spare an earlier version put there), the user units kivo and
# kivo-tray in share/systemd/user/ naming the installed program, and the core
# bindings file and the minimal shortcut wrapper in the Hyprland configuration
# directory; a second install keeps the user's wrapper. systemd accepts both
# units; the daemon started as the unit starts it answers `kivo status` with
# the wrapper's default chords. Skips (77) when kivo is not built.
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
fail() { echo "$*" >&2; exit 1; }

# A home of its own, before installing: the install writes into it.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export XDG_STATE_HOME="$work/home/state" XDG_RUNTIME_DIR="$work/home/run" KIVO_KEYS_FILE=/dev/null
unset WAYLAND_DISPLAY HYPRLAND_INSTANCE_SIGNATURE
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
prefix="$work/prefix"
mkdir -p "$prefix/bin" && printf '#!/bin/sh\n' >"$prefix/bin/kivo-spare" && chmod 755 "$prefix/bin/kivo-spare"
cmake --install "$build" --prefix "$prefix" >/dev/null

for program in kivo kivo-full kivo-exec; do
  [ -x "$prefix/bin/$program" ] || fail "$program was not installed"
done
[ ! -e "$prefix/bin/kivo-spare" ] || fail "the kivo-spare of an earlier install is still there"
units="$prefix/share/systemd/user"
for pair in "kivo:daemon" "kivo-tray:tray"; do
  unit="$units/${pair%%:*}.service"
  [ -f "$unit" ] || fail "$unit was not installed"
  grep -qxF "ExecStart=\"$prefix/bin/kivo\" ${pair#*:}" "$unit" || { cat "$unit" >&2; fail "wrong ExecStart in $unit"; }
  grep -qx "Restart=on-failure" "$unit" || fail "no restart on failure in $unit"
  grep -qx "WantedBy=graphical-session.target" "$unit" || fail "$unit is not part of the graphical session"
done

hypr="$XDG_CONFIG_HOME/hypr"
core="$hypr/kivo-bindings-core.lua"
wrapper="$hypr/kivo-bindings.lua"
grep -qF "local kivo = [==[$prefix/bin/kivo]==]" "$core" || fail "the core bindings file does not name the installed kivo"
grep -q "@KIVO_PROGRAM@" "$core" && fail "the core bindings file was not filled in"
[ "$(stat -c %a "$wrapper")" = 600 ] || fail "the wrapper is not private"
[ "$(wc -l <"$wrapper")" = 1 ] || fail "the new wrapper holds more than the include line"

# Installing again replaces the core file and keeps the user's wrapper.
printf -- '-- mine\n%s' "$(cat "$wrapper")" >"$wrapper.new" && mv "$wrapper.new" "$wrapper"
echo "-- edited" >"$core"
cmake --install "$build" --prefix "$prefix" >/dev/null
head -1 "$wrapper" | grep -qx -- "-- mine" || fail "a second install replaced the user's wrapper"
grep -q "hl.bind" "$core" || fail "a second install kept an old core file"

if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze --user verify "$units/kivo.service" "$units/kivo-tray.service"
fi

# The daemon as the unit runs it (on a free port: others may run here); the
# installed client then reaches it and shows the installed wrapper's chords.
command="$(sed -n 's/^ExecStart="\([^"]*\)" /\1 /p' "$units/kivo.service")"
$command --headless --port 0 2>"$work/daemon.err" &
daemon=$!
for _ in $(seq 500); do
  if status="$("$prefix/bin/kivo" status 2>/dev/null)"; then break; fi
  sleep 0.02
done
case "${status:-}" in
  *'"phase":"idle"'*) ;;
  *) cat "$work/daemon.err" >&2; fail "kivo status did not answer: ${status:-}" ;;
esac
case "$status" in
  *'"dictation_shortcut":"CTRL + ALT + SHIFT + SUPER + E"'*'"execution_shortcut":"CTRL + ALT + SHIFT + SUPER + R"'* |\
  *'"execution_shortcut":"CTRL + ALT + SHIFT + SUPER + R"'*'"dictation_shortcut":"CTRL + ALT + SHIFT + SUPER + E"'*) ;;
  *) fail "kivo status does not show the installed wrapper's chords: $status" ;;
esac
