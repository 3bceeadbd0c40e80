# Shared by the desktop stand-ins; sourced, not run.
#
# KIVO_STANDIN_LOG  file that receives one line per call (unset: no log)
# KIVO_STANDIN_DIR  fixture and state directory (default: the log's directory)
#
# Log line: the program's name, then each argument, separated by tabs; a tab,
# line feed or backslash inside an argument is written as \t, \n or \\.

PATH=/usr/local/bin:/usr/bin:/bin
standin_name=$(basename "$0")
standin_dir=${KIVO_STANDIN_DIR:-}
if [ -z "$standin_dir" ] && [ -n "${KIVO_STANDIN_LOG:-}" ]; then
  standin_dir=$(dirname "$KIVO_STANDIN_LOG")
fi

standin_log() {
  [ -n "${KIVO_STANDIN_LOG:-}" ] || return 0
  local line=$standin_name a
  for a in "$@"; do
    a=${a//\\/\\\\}
    a=${a//$'\t'/\\t}
    a=${a//$'\n'/\\n}
    line+=$'\t'"$a"
  done
  # One write per line keeps concurrent callers from interleaving.
  printf '%s\n' "$line" >>"$KIVO_STANDIN_LOG"
}

# standin_fixture KEY: path of the fixture file KEY in the state directory.
standin_fixture() { printf '%s/%s' "$standin_dir" "$1"; }

# standin_reply KEY [DEFAULT_OUT]: plays the fixtures of KEY:
#   KEY.delay   seconds to sleep first (a time-out test's slow program)
#   KEY.apply/  files copied into the state directory (a launch changes the desktop)
#   KEY.err     printed on standard error
#   KEY.out     printed on standard output (else DEFAULT_OUT, if given),
#               through the function standin_filter_out when the caller defines one
#   KEY.hold    seconds to stay running afterwards
#   KEY.status  exit status (default 0)
standin_reply() {
  local key=$1 f
  [ -n "$standin_dir" ] || { [ $# -ge 2 ] && printf '%s\n' "$2"; exit 0; }
  f=$(standin_fixture "$key")
  [ -f "$f.delay" ] && sleep "$(cat "$f.delay")"
  if [ -d "$f.apply" ]; then
    cp -R "$f.apply/." "$standin_dir/"
  fi
  [ -f "$f.err" ] && cat "$f.err" >&2
  if [ -f "$f.out" ]; then
    if declare -F standin_filter_out >/dev/null; then standin_filter_out <"$f.out"; else cat "$f.out"; fi
  elif [ $# -ge 2 ]; then
    printf '%s\n' "$2"
  fi
  [ -f "$f.hold" ] && sleep "$(cat "$f.hold")"
  if [ -f "$f.status" ]; then exit "$(cat "$f.status")"; fi
  exit 0
}
