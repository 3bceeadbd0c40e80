#!/usr/bin/env bash
# The installed core bindings file under the strict stand-in of Hyprland's Lua
# interface: installs the user files the way `cmake --install` does (for a
# program whose path holds a space and a quote) into a fresh config home, then
# runs the table of wrappers in bindings_core_test.lua.
set -euo pipefail
src="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
program="$work/Kivo's programs/bin/kivo"
mkdir -p "$(dirname "$program")"
# Prints how it was called, so the test can run each bind's command.
printf '#!/bin/sh\nprintf "%%s\\n" "$0" "$@"\n' >"$program"
chmod +x "$program"
cmake -DKIVO_PROGRAM="$program" -DKIVO_DIST="$src/dist" -DKIVO_UNIT_DIR="$work/units" \
  -DKIVO_HYPR_DIR="$work/config/hypr" -P "$src/cmake/kivo_user_files.cmake" >/dev/null
# Not exec'd: the shell must outlive Lua so that its trap removes $work.
XDG_CONFIG_HOME="$work/config" lua5.4 "$src/tests/shortcuts/bindings_core_test.lua" \
  "$src/tests/stand-ins/hyprland-lua" "$program"
