# Shared by the desktop stand-ins; sourced, not run. See README.md.
#
# KIVO_STANDIN_LOG  file that receives one line per call (unset: no log)
# KIVO_STANDIN_DIR  fixture and state directory (default: the log's directory)
#
# Latency benchmarks count stand-in runs, so the common path forks nothing:
# only builtins until a fixture asks for more.

# The caller's PATH, for a stand-in that runs another stand-in (hyprctl pasting
# what wl-paste gives); its own tools come from the system.
standin_caller_path=$PATH
PATH=/usr/local/bin:/usr/bin:/bin
LC_ALL=C
standin_name=${0##*/}
standin_dir=${KIVO_STANDIN_DIR:-}
if [ -z "$standin_dir" ] && [ -n "${KIVO_STANDIN_LOG:-}" ]; then
  standin_dir=${KIVO_STANDIN_LOG%/*}
fi

# standin_escape TEXT: sets REPLY to TEXT as a log field (no subshell).
standin_escape() {
  REPLY=$1
  REPLY=${REPLY//\\/\\\\}
  REPLY=${REPLY//$'\t'/\\t}
  REPLY=${REPLY//$'\n'/\\n}
  REPLY=${REPLY//$'\r'/\\r}
}

# standin_log [--input FILE] ARGS...: one line per call, fields separated by
# tabs: the time, "=" and HYPRLAND_INSTANCE_SIGNATURE (empty when unset), the
# file holding the call's standard input (empty when not read), the program's
# name, then each argument. A tab, line feed, carriage return or backslash
# inside a field is written \t, \n, \r or \\. The time is the wall clock in
# seconds with microseconds: bash has no monotonic clock without forking, and
# every stand-in uses the same clock, so differences between lines hold.
#
# With KIVO_STANDIN_TIMES set too, the call's start and end times and the
# program's name go there as it exits, so that a benchmark can take the
# stand-ins' own time out of each run.
standin_log() {
  [ -n "${KIVO_STANDIN_LOG:-}" ] || return 0
  local input=
  if [ "${1:-}" = --input ]; then input=$2; shift 2; fi
  standin_started=$EPOCHREALTIME
  if [ -n "${KIVO_STANDIN_TIMES:-}" ]; then
    trap 'printf "%s\t%s\t%s\n" "$standin_started" "$EPOCHREALTIME" "$standin_name" >>"$KIVO_STANDIN_TIMES"' EXIT
  fi
  local line=$standin_started$'\t' a
  if [ -n "${HYPRLAND_INSTANCE_SIGNATURE+set}" ]; then
    standin_escape "$HYPRLAND_INSTANCE_SIGNATURE"
    line+="=$REPLY"
  fi
  standin_escape "$input"
  line+=$'\t'$REPLY$'\t'$standin_name
  for a in "$@"; do
    standin_escape "$a"
    line+=$'\t'$REPLY
  done
  # One write per line keeps concurrent callers from interleaving.
  printf '%s\n' "$line" >>"$KIVO_STANDIN_LOG"
}

# standin_save_input: copies standard input to a new file in the state
# directory and sets REPLY to its name (relative to the state directory; empty
# without one).
standin_save_input() {
  REPLY="input.$standin_name.${EPOCHREALTIME/./}.$$"
  if [ -n "$standin_dir" ]; then
    cat >"$standin_dir/$REPLY"
  else
    cat >/dev/null
    REPLY=
  fi
}

# standin_has KEY: true when any fixture of KEY exists.
standin_has() {
  local f="$standin_dir/$1" e
  for e in delay until apply err out hold status spawn; do
    [ -e "$f.$e" ] && return 0
  done
  return 1
}

# standin_sleep SECONDS: sleeps without a process per call (a read that times
# out on a pipe nobody writes to); polling loops stay cheap on a busy machine.
standin_sleep() {
  [ -n "${standin_sleep_fd:-}" ] || exec {standin_sleep_fd}<> <(:)
  read -r -t "$1" -u "$standin_sleep_fd" _
  return 0
}

# standin_prelude KEY: the fixtures that come before an answer.
#   KEY.delay   seconds to sleep first (a slow or hanging program)
#   KEY.until   path of a file to wait for (at most 30 s), then go on
standin_prelude() {
  local f="$standin_dir/$1" t i
  if [ -f "$f.delay" ]; then
    read -r t <"$f.delay"
    standin_sleep "$t"
  fi
  if [ -f "$f.until" ]; then
    read -r t <"$f.until"
    for ((i = 0; i < 3000; i++)); do
      [ -e "$t" ] && break
      standin_sleep 0.01
    done
  fi
  return 0
}

# standin_reply KEY [DEFAULT_OUT]: plays the fixtures of KEY and exits:
#   KEY.delay, KEY.until  as in standin_prelude
#   KEY.apply/  files copied into the state directory (a launch changes the desktop)
#               then the function standin_effect KEY runs when the caller defines one
#   KEY.spawn   a bash script started in the background after that effect, once
#               (renamed KEY.spawned; its output goes to KEY.spawn.log)
#   KEY.err     printed on standard error
#   KEY.out     printed on standard output (else DEFAULT_OUT, if given),
#               through the function standin_filter_out when the caller defines one
#   KEY.hold    seconds to stay running afterwards, or a path: until that file exists
#   KEY.status  exit status (default 0)
standin_reply() {
  local key=$1 f
  [ -n "$standin_dir" ] || { [ $# -ge 2 ] && printf '%s\n' "$2"; exit 0; }
  f=$standin_dir/$key
  standin_prelude "$key"
  if [ -d "$f.apply" ]; then
    # Each file takes its new content at once (copied beside it, then renamed
    # over it), as the desktop's own state changes: a caller reading it at this
    # very moment (the client list right after a launch) sees the old or the
    # new list, never a truncated one. Directories are copied.
    local entry name
    for entry in "$f.apply"/* "$f.apply"/.[!.]*; do
      [ -e "$entry" ] || continue
      name=${entry##*/}
      if [ -d "$entry" ]; then
        cp -R "$entry" "$standin_dir/"
      else
        cp "$entry" "$standin_dir/.$name.$$.apply" && mv -f "$standin_dir/.$name.$$.apply" "$standin_dir/$name"
      fi
    done
  fi
  # A caller's own effect on the state (a dispatch changing the desktop).
  if declare -F standin_effect >/dev/null; then standin_effect "$key"; fi
  # Something else happening on the desktop at this very call (the user
  # cancelling while a paste runs): started once, detached from the caller.
  if [ -f "$f.spawn" ] && mv "$f.spawn" "$f.spawned" 2>/dev/null; then
    PATH=$standin_caller_path /bin/bash "$f.spawned" </dev/null >>"$f.spawn.log" 2>&1 &
  fi
  [ -f "$f.err" ] && cat "$f.err" >&2
  if [ -f "$f.out" ]; then
    if declare -F standin_filter_out >/dev/null; then standin_filter_out <"$f.out"; else cat "$f.out"; fi
  elif [ $# -ge 2 ]; then
    printf '%s\n' "$2"
  fi
  local n i
  if [ -f "$f.hold" ]; then
    read -r n <"$f.hold"
    if [[ $n == /* ]]; then
      # Until that file exists (at most 30 s): something the test waits for.
      for ((i = 0; i < 3000; i++)); do
        [ -e "$n" ] && break
        standin_sleep 0.01
      done
    else
      standin_sleep "$n"
    fi
  fi
  if [ -f "$f.status" ]; then
    read -r n <"$f.status"
    exit "$n"
  fi
  exit 0
}

# standin_refused KEY: true when the fixtures of KEY make the call fail or
# answer with text of their own (the program then changes nothing).
standin_refused() {
  local f="$standin_dir/$1" n=0
  [ -f "$f.out" ] && return 0
  [ -f "$f.status" ] && read -r n <"$f.status"
  [ "${n:-0}" != 0 ]
}

# standin_fail STATUS MESSAGE: what a real program does with a usage error.
standin_fail() {
  printf '%s: %s\n' "$standin_name" "$2" >&2
  exit "$1"
}
