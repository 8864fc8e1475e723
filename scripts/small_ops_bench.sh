#!/usr/bin/env bash
# Small operations and new connections side by side with the distribution's
# client library: client CPU (medians of alternating rounds) and system
# calls per operation (strace -c), on one private slapd.
#
#   scripts/small_ops_bench.sh               # 5 rounds
#   ROUNDS=7 scripts/small_ops_bench.sh
#   A=/path/to/bench_peer scripts/small_ops_bench.sh   # another Almanac build
#   A0=/path/to/old/bench_peer scripts/small_ops_bench.sh  # before and after
#                                            # in the same rounds
#   STRACE=0 scripts/small_ops_bench.sh      # CPU only
#
# Cases (bench/peer_bench.cc):
#   base 10000, compare 10000     on one connection, in the clear
#   newconn 1000                  new handle + anonymous bind + root DSE
#                                 search + unbind, over ldaps (resumption on;
#                                 Debian's slapd never resumes, see
#                                 bench/README.md)
#   newconnoff 1000               the same with resumption off
#   plainnewconn 1000             the same in the clear
#   rnewconn 1000, rnewconnoff 1000
#                                 newconn against a TLS server that resumes
#                                 sessions (bench_peer serve-resume), with
#                                 Almanac's resumption on and off
#   scram 50                      SCRAM-SHA-256 binds, each on a new handle
# CASES="base 10000,newconn 1000" picks cases.
# System calls per operation are (calls of N operations - calls of one
# operation) / (N - 1), so start-up does not count. Expects bench_peer and
# peer_openldap to be built (scripts/bench.sh builds both).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
ROUNDS="${ROUNDS:-5}"
STRACE="${STRACE:-1}"
A="${A:-$root/build/release/bench/bench_peer}"
B="${B:-$root/build/bench-peer/peer_openldap}"
# A0: an earlier Almanac build, run in the same rounds ("before").
A0="${A0:-}"
# The binary that runs the servers (serve, serve-resume).
SERVER="${SERVER:-$A}"
SIZE="${SIZE:-10000}"
out="${OUT_DIR:-$(mktemp -d /tmp/small-ops.XXXXXX)}"
mkdir -p "$out"

# shellcheck source=scripts/bench_server.sh
. "$root/scripts/bench_server.sh"
start_bench_server "$SERVER" "$out/serve.txt" "$SIZE" tls

# A TLS server that resumes sessions (bench_peer serve-resume), started
# for one run at a time: it keeps a thread per connection until it stops.
resume_pid=""
start_resume_server() {
  local f="$out/resume.$$"
  rm -f "$f" "$out/resume.txt" && mkfifo "$f"
  "$SERVER" serve-resume "$out/pki" <"$f" >"$out/resume.txt" &
  resume_pid=$!
  exec 4>"$f"
  rm -f "$f"
  for _ in $(seq 1 600); do
    [ -s "$out/resume.txt" ] && break
    sleep 0.1
  done
  read -r RESUME_URL RESUME_CA <"$out/resume.txt"
}
stop_resume_server() {
  exec 4>&- || true
  wait "$resume_pid" 2>/dev/null || true
}

# run BINARY CASE ARG [WRAPPER...]: one run, one line of figures.
run() {
  local bin="$1" c="$2" arg="$3"
  shift 3
  case "$c" in
    rnewconn|rnewconnoff)
      start_resume_server
      local cache=1; [ "$c" = rnewconnoff ] && cache=0
      BENCH_TLS_SESSION_CACHE=$cache LDAPTLS_CACERT="$RESUME_CA" "$@" "$bin" run \
        newconn "$RESUME_URL" "$BASE" "$SIZE" "$arg"
      stop_resume_server ;;
    base|compare) "$@" "$bin" run "$c" "$URL" "$BASE" "$SIZE" "$arg" ;;
    scram) "$@" "$bin" run scram "$URL" "$BASE" "$SIZE" "$arg" ;;
    plainnewconn) "$@" "$bin" run newconn "$URL" "$BASE" "$SIZE" "$arg" ;;
    newconn) LDAPTLS_CACERT="$CA_FILE" "$@" "$bin" run newconn "$LDAPS_URL" "$BASE" "$SIZE" "$arg" ;;
    newconnoff)
      BENCH_TLS_SESSION_CACHE=0 LDAPTLS_CACERT="$CA_FILE" "$@" "$bin" run newconn "$LDAPS_URL" "$BASE" \
        "$SIZE" "$arg" ;;
  esac
}

cases=("base 10000" "compare 10000" "newconn 1000" "newconnoff 1000" "plainnewconn 1000"
       "rnewconn 1000" "rnewconnoff 1000" "scram 50")
[ -n "${CASES:-}" ] && IFS=, read -r -a cases <<<"$CASES"
raw="$out/runs.txt"
# ROUNDS=0 keeps the timed runs of an earlier call in the same OUT_DIR
# (to add the system call counts alone).
[ "$ROUNDS" -gt 0 ] && : >"$raw"
touch "$raw"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); almanac: $A"
for r in $(seq 1 "$ROUNDS"); do
  for c in "${cases[@]}"; do
    set -- $c
    order="almanac peer"; [ $((r % 2)) -eq 0 ] && order="peer almanac"
    if [ -n "$A0" ]; then
      order="before almanac peer"
      [ $((r % 3)) -eq 1 ] && order="almanac peer before"
      [ $((r % 3)) -eq 2 ] && order="peer before almanac"
    fi
    for name in $order; do
      bin="$A"; [ "$name" = peer ] && bin="$B"; [ "$name" = before ] && bin="$A0"
      line="$(run "$bin" "$1" "$2" 2>/dev/null || true)"
      echo "lib=$name case=$1 arg=$2 round=$r $line" | sed 's/ case=[a-z]* ok=/ ok=/' >>"$raw"
    done
  done
  echo "   round $r done (load $(cut -d' ' -f1 /proc/loadavg))"
done

if [ "$STRACE" = 1 ]; then
  for c in "${cases[@]}"; do
    set -- $c
    for name in almanac peer ${A0:+before}; do
      bin="$A"; [ "$name" = peer ] && bin="$B"; [ "$name" = before ] && bin="$A0"
      for n in 1 "$2"; do
        run "$bin" "$1" "$n" strace -c -f -o "$out/strace-$name-$1-$n.txt" >/dev/null 2>&1 || true
      done
    done
  done
fi

python3 - "$out" "$STRACE" "${cases[@]}" <<'EOF'
import os, re, statistics, sys
out, strace, cases = sys.argv[1], sys.argv[2] == "1", [c.split() for c in sys.argv[3:]]
runs = {}
for line in open(os.path.join(out, "runs.txt")):
    kv = dict(p.split("=", 1) for p in line.split() if "=" in p)
    if kv.get("ok") != "1":
        print("FAILED RUN:", line.strip()); continue
    runs.setdefault((kv["case"], kv["lib"]), []).append(float(kv["cpu"]))
def calls(path):
    table = {}
    if not os.path.exists(path): return table
    for line in open(path):
        f = line.split()
        if len(f) >= 5 and re.match(r"^[0-9.]+$", f[0]) and f[-1] != "total":
            # % time, seconds, usecs/call, calls, [errors], syscall
            table[f[-1]] = int(f[3])
    return table
print()
print(f"{'case':<13} {'ops':>6} | {'cpu us/op almanac, peer':>22} {'ratio':>6} | {'syscalls/op':>18}  breakdown (almanac | peer)")
for name, n in cases:
    n = int(n)
    a, p = runs.get((name, "almanac"), []), runs.get((name, "peer"), [])
    b = runs.get((name, "before"), [])
    if not a or not p: continue
    am, pm = statistics.median(a) / n * 1e6, statistics.median(p) / n * 1e6
    text = f"{name:<13} {n:>6} | {am:>10.1f} {pm:>11.1f} {am/pm:>6.2f} |"
    if b:
        bm = statistics.median(b) / n * 1e6
        text = f"{name:<13} {n:>6} | {am:>10.1f} {pm:>11.1f} {am/pm:>6.2f} | before {bm:>8.1f} {bm/pm:>5.2f} |"
    if strace:
        per = {}
        for lib in ("almanac", "peer", "before"):
            big = calls(os.path.join(out, f"strace-{lib}-{name}-{n}.txt"))
            one = calls(os.path.join(out, f"strace-{lib}-{name}-1.txt"))
            per[lib] = {k: (big.get(k, 0) - one.get(k, 0)) / (n - 1) for k in set(big) | set(one)}
        ta, tp = sum(per["almanac"].values()), sum(per["peer"].values())
        def top(d):
            return " ".join(f"{k}={v:.2f}" for k, v in sorted(d.items(), key=lambda kv: -kv[1]) if v >= 0.05)
        text += f" {ta:>8.2f} {tp:>8.2f}  {top(per['almanac'])} | {top(per['peer'])}"
        if per["before"]:
            text += f"\n{'':>21}before: {sum(per['before'].values()):.2f}  {top(per['before'])}"
    print(text)
EOF
echo "raw figures: $out"
