# Shell fixture: source it (bash) to try the stand-ins by hand or from a
# script. It makes a temporary HOME with the XDG directories inside, puts the
# stand-ins first on PATH and points their log and state there.
#
#   . tests/stand-ins/env.sh [build dir]
#   hyprctl dispatch 'hl.dsp.submap("kivo_recording")'; hyprctl submap
#   cat "$KIVO_STANDIN_LOG"
#   standin_cleanup
#
# pw-record comes from <build dir>/stand-ins when given and built, else it is
# compiled into the temporary tree with cc.

standin_env_home=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
standin_env_root=$(mktemp -d "${TMPDIR:-/tmp}/kivo-standins.XXXXXX")
standin_env_saved=$(declare -p PATH HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_RUNTIME_DIR \
  HYPRLAND_INSTANCE_SIGNATURE WAYLAND_DISPLAY KIVO_STANDIN_LOG KIVO_STANDIN_DIR KIVO_STANDIN_HOME 2>/dev/null || true)

mkdir -p "$standin_env_root"/{bin,state,home,config,data,state-home,runtime}
chmod 700 "$standin_env_root/runtime"
for p in hyprctl wl-copy wl-paste omarchy pactl gio grim omarchy-theme-color quickshell; do
  ln -s "$standin_env_home/$p" "$standin_env_root/bin/$p"
done
if [ -n "${1:-}" ] && [ -x "$1/stand-ins/pw-record" ]; then
  ln -s "$(cd "$1" && pwd)/stand-ins/pw-record" "$standin_env_root/bin/pw-record"
else
  cc -O2 -o "$standin_env_root/bin/pw-record" "$standin_env_home/pw-record.c"
fi

export PATH="$standin_env_root/bin:$PATH"
export HOME="$standin_env_root/home"
export XDG_CONFIG_HOME="$standin_env_root/config" XDG_DATA_HOME="$standin_env_root/data"
export XDG_STATE_HOME="$standin_env_root/state-home" XDG_RUNTIME_DIR="$standin_env_root/runtime"
export KIVO_STANDIN_DIR="$standin_env_root/state" KIVO_STANDIN_LOG="$standin_env_root/state/calls.log"
export KIVO_STANDIN_HOME="$standin_env_home"
unset HYPRLAND_INSTANCE_SIGNATURE WAYLAND_DISPLAY

standin_cleanup() {
  unset PATH HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_RUNTIME_DIR \
    HYPRLAND_INSTANCE_SIGNATURE WAYLAND_DISPLAY KIVO_STANDIN_LOG KIVO_STANDIN_DIR KIVO_STANDIN_HOME
  eval "${standin_env_saved//declare -/declare -g -}"
  rm -rf "$standin_env_root"
  unset standin_env_root standin_env_home standin_env_saved
  unset -f standin_cleanup
}
