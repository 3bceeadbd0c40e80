#!/usr/bin/env bash
# The user units name the installed program by systemd's rules whatever its
# path holds: installed as `cmake --install` installs them, for programs under
# prefixes with a space, "%", "$", quotes and a backslash, each unit's
# ExecStart= read as systemd reads it runs that program with the unit's
# subcommand, and systemd-analyze, where there is one, accepts both units.
set -euo pipefail
src="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# The words of a unit's ExecStart=, each ended by a NUL, as systemd reads
# them: split at blanks outside double quotes, C escapes inside them, "%%"
# for "%" and, in every word but the program's, "$$" for "$".
exec_start() {
  python3 - "$1" <<'EOF'
import sys
line = next(l for l in open(sys.argv[1], encoding="utf-8") if l.startswith("ExecStart="))
text = line[len("ExecStart="):].rstrip("\n")
escapes = {"\\": "\\", '"': '"', "'": "'", "n": "\n", "t": "\t", "r": "\r"}
words, word, quoted, started, i = [], "", False, False, 0
while i < len(text):
    c = text[i]
    if quoted and c == "\\":
        i += 1
        word += escapes[text[i]]
    elif c == '"':
        quoted, started = not quoted, True
    elif c == " " and not quoted:
        if started:
            words.append(word)
        word, started = "", False
    else:
        word, started = word + c, True
    i += 1
if quoted:
    sys.exit("unbalanced quotes: " + text)
if started:
    words.append(word)
words = [w.replace("%%", "%") for w in words]
words = words[:1] + [w.replace("$$", "$") for w in words[1:]]
sys.stdout.write("".join(w + "\0" for w in words))
EOF
}

n=0
for prefix in "$work/with space 100%" "$work/dollar \$HOME" "$work/Kivo's \"quoted\" \\ prefix"; do
  n=$((n + 1))
  program="$prefix/bin/kivo"
  mkdir -p "$prefix/bin"
  # Records how it was run.
  printf '#!/bin/sh\nprintf "%%s\\n" "$0" "$@" >"$KIVO_UNITS_RAN"\n' >"$program"
  chmod +x "$program"
  cmake -DKIVO_PROGRAM="$program" -DKIVO_DIST="$src/dist" -DKIVO_UNIT_DIR="$work/units$n" \
    -DKIVO_HYPR_DIR="$work/hypr$n" -P "$src/cmake/kivo_user_files.cmake" >/dev/null
  for pair in "kivo:daemon" "kivo-tray:tray"; do
    unit="$work/units$n/${pair%%:*}.service"
    mapfile -d '' words < <(exec_start "$unit")
    # The program itself where systemd takes its path as a program's.
    case "$program" in
      *[\'\"\\]*) [ "${words[0]}" = /usr/bin/env ] || fail "$unit runs ${words[0]}" ;;
      *) [ "${words[0]}" = "$program" ] || fail "$unit runs ${words[0]}" ;;
    esac
    KIVO_UNITS_RAN="$work/ran" "${words[@]}"
    [ "$(cat "$work/ran")" = "$program"$'\n'"${pair#*:}" ] || { grep ExecStart "$unit" >&2; fail "$unit ran: $(cat "$work/ran")"; }
  done
  if command -v systemd-analyze >/dev/null 2>&1; then
    systemd-analyze --user verify "$work/units$n/kivo.service" "$work/units$n/kivo-tray.service" ||
      fail "systemd-analyze refuses the units for $program"
  fi
done
