# shellcheck shell=bash
# Sourced by scripts/bench.sh and scripts/small_ops_bench.sh: the private
# slapd that "bench_peer serve N [tls]" runs for them. The server stops (and
# removes its slapd) when its standard input, this shell's descriptor 3,
# closes.
#
#   start_bench_server BINARY OUT_FILE N [tls]
#       starts it, waits until it writes its line into OUT_FILE and reads
#       that line into URL BASE COUNT LDAPS_URL CA_FILE; ends the script
#       when slapd does not start.
#   stop_bench_server
#       stops it (also done on exit).

server_pid=""
stop_bench_server() {
  if [ -n "$server_pid" ]; then
    exec 3>&- || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap stop_bench_server EXIT

start_bench_server() {
  local bin="$1" file="$2"
  shift 2
  local fifo
  fifo="$(dirname "$file")/serve.$$"
  rm -f "$fifo" && mkfifo "$fifo"
  "$bin" serve "$@" <"$fifo" >"$file" &
  server_pid=$!
  exec 3>"$fifo"
  rm -f "$fifo"
  for _ in $(seq 1 600); do
    [ -s "$file" ] && break
    kill -0 "$server_pid" 2>/dev/null || { echo "slapd did not start" >&2; exit 1; }
    sleep 0.5
  done
  # shellcheck disable=SC2034  # read by the scripts that source this
  read -r URL BASE COUNT LDAPS_URL CA_FILE <"$file"
}
