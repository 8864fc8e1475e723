#!/usr/bin/env bash
# Side-by-side Kerberos benchmark: Almanac against the distribution's
# OpenLDAP client library, each a GSSAPI bind on a new handle and a subtree
# search through the bind's confidentiality layer, ROUNDS_PER_RUN times per
# process, RUNS processes each, alternating which goes first.
#
#   scripts/bench-gssapi.sh                  # 1,000 entries, 20 rounds, 7 runs
#   SIZE=10000 ROUNDS_PER_RUN=5 RUNS=9 scripts/bench-gssapi.sh
#
# Builds bench_gssapi_peer in BUILD_DIR (default build/release) and
# peer_openldap_gssapi in build/bench-peer; run it inside `slot` on a
# shared machine. Prints each run's line and the medians of client CPU.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
SIZE="${SIZE:-1000}"
ROUNDS_PER_RUN="${ROUNDS_PER_RUN:-20}"
RUNS="${RUNS:-7}"
JOBS="${JOBS:-2}"
build="${BUILD_DIR:-$root/build/release}"
peer_build="${PEER_BUILD_DIR:-$root/build/bench-peer}"

cmake --build "$build" --target bench_gssapi_peer -j"$JOBS" >/dev/null
cmake -S "$root/bench/peer" -B "$peer_build" -G Ninja >/dev/null
cmake --build "$peer_build" --target peer_openldap_gssapi -j"$JOBS" >/dev/null
A="$build/bench/bench_gssapi_peer"
B="$peer_build/peer_openldap_gssapi"

fifo="$(mktemp -u)"
mkfifo "$fifo"
"$A" serve "$SIZE" <"$fifo" >"$fifo.out" &
server_pid=$!
exec 3>"$fifo"
trap 'exec 3>&-; wait "$server_pid" 2>/dev/null || true; rm -f "$fifo" "$fifo.out"' EXIT
for _ in $(seq 1 300); do
  [ -s "$fifo.out" ] && break
  sleep 0.1
done
read -r url base count config ccache <"$fifo.out"
echo "server $url, $count entries; $ROUNDS_PER_RUN rounds per run, $RUNS runs each"
export KRB5_CONFIG="$config" KRB5CCNAME="$ccache" LDAPNOINIT=1

a_cpu=()
b_cpu=()
for i in $(seq 1 "$RUNS"); do
  if [ $((i % 2)) -eq 1 ]; then order="A B"; else order="B A"; fi
  for who in $order; do
    bin="$A"
    [ "$who" = B ] && bin="$B"
    line="$("$bin" run "$url" "$base" "$ROUNDS_PER_RUN")"
    echo "$who $line"
    cpu="$(sed -n 's/.* cpu=\([0-9.]*\).*/\1/p' <<<"$line")"
    if [ "$who" = A ]; then a_cpu+=("$cpu"); else b_cpu+=("$cpu"); fi
  done
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ma="$(median "${a_cpu[@]}")"
mb="$(median "${b_cpu[@]}")"
awk -v a="$ma" -v b="$mb" -v r="$ROUNDS_PER_RUN" 'BEGIN {
  printf "median client CPU per round: Almanac %.2f ms, peer %.2f ms, ratio %.2f\n",
         a * 1000 / r, b * 1000 / r, a / b }'
