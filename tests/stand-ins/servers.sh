# The stand-in provider servers from the shell (benchmark scripts, checks by
# hand); sourced, not run. Goes with env.sh, which makes the temporary HOME
# and puts the desktop stand-ins on PATH; it works without it too.
#
#   standin_server soniox|chat [--tls HOST]
#       Starts that server on an ephemeral 127.0.0.1 port and points its
#       provider at it: KIVO_SONIOX_STREAM_BASE (soniox), or
#       KIVO_CEREBRAS_API_BASE, KIVO_SONIOX_API_BASE and KIVO_FEEDBACK_API_BASE
#       (chat). With --tls it
#       serves a certificate for HOST from a throwaway authority, which
#       SSL_CERT_FILE then names. Sets STANDIN_SONIOX_DIR / STANDIN_CHAT_DIR
#       (script and log) and STANDIN_SONIOX_PORT / STANDIN_CHAT_PORT.
#   standin_servers_stop
#       Stops the servers started here (only those) and removes their files.
#       Installed as the EXIT trap when the shell has none; otherwise call it
#       from yours (before env.sh's standin_cleanup).

standin_servers_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
standin_servers_root=""
standin_servers_pids=()

standin_server() {
  local name=$1 tls_host="" dir pid port scheme host i
  if [ "${2:-}" = --tls ]; then tls_host=$3; fi
  if [ -z "$standin_servers_root" ]; then
    standin_servers_root=$(mktemp -d "${TMPDIR:-/tmp}/kivo-servers.XXXXXX")
    if [ -z "$(trap -p EXIT)" ]; then trap standin_servers_stop EXIT; fi
  fi
  dir="$standin_servers_root/$name"
  mkdir -p "$dir"
  local args=(--dir "$dir")
  if [ -n "$tls_host" ]; then
    "$standin_servers_here/make-certs" "$dir/tls" "$tls_host" || return 1
    args+=(--tls-cert "$dir/tls/server.pem" --tls-key "$dir/tls/server.key")
  fi
  /usr/bin/python3 "$standin_servers_here/${name}_server.py" "${args[@]}" >"$dir/stdout" 2>"$dir/stderr" &
  pid=$!
  standin_servers_pids+=("$pid")
  for ((i = 0; i < 3000; i++)); do
    [ -f "$dir/$name.port" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$dir/stderr" >&2; return 1; }
    sleep 0.01
  done
  [ -f "$dir/$name.port" ] || { echo "stand-in $name did not start" >&2; return 1; }
  port=$(<"$dir/$name.port")
  if [ -n "$tls_host" ]; then host=localhost; else host=127.0.0.1; fi
  case $name in
    soniox)
      if [ -n "$tls_host" ]; then scheme=wss; else scheme=ws; fi
      export KIVO_SONIOX_STREAM_BASE="$scheme://$host:$port" STANDIN_SONIOX_DIR="$dir" STANDIN_SONIOX_PORT="$port"
      ;;
    chat)
      if [ -n "$tls_host" ]; then scheme=https; else scheme=http; fi
      export KIVO_CEREBRAS_API_BASE="$scheme://$host:$port" KIVO_SONIOX_API_BASE="$scheme://$host:$port"
      export KIVO_FEEDBACK_API_BASE="$scheme://$host:$port"
      export STANDIN_CHAT_DIR="$dir" STANDIN_CHAT_PORT="$port"
      ;;
  esac
  if [ -n "$tls_host" ]; then export SSL_CERT_FILE="$dir/tls/ca.pem"; fi
}

standin_servers_stop() {
  local pid
  # Safe under set -e: a stopped server's wait status is not a failure.
  for pid in "${standin_servers_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  standin_servers_pids=()
  if [ -n "$standin_servers_root" ]; then rm -rf "$standin_servers_root"; fi
  standin_servers_root=""
}
