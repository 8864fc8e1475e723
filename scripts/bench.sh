#!/usr/bin/env bash
# Side-by-side performance suite: Almanac against the distribution's
# OpenLDAP client library on the same private slapd, in the same run.
#
#   scripts/bench.sh                 # 10,000 and 100,000 entries, 7 alternating rounds
#   ROUNDS=9 SIZES=100000 scripts/bench.sh
#   CALLGRIND=0 scripts/bench.sh     # skip the instruction counts
#   TLS=1 SIZES=100000 scripts/bench.sh  # the searches over ldaps, and the
#                                        # cost of a new connection with and
#                                        # without a TLS handshake
#
# Installs what it needs (scripts/deps.sh, and libldap-dev, linked only into
# the peer binary), builds bench_peer / bench_floor (Almanac) and
# peer_openldap (the peer) from the same source, starts one slapd per size
# with generated people, runs every case with A and B alternately for ROUNDS
# rounds (one process per run, so peak memory is the run's own), and prints
# medians, the ratio Almanac/peer and the raw-socket floor. With CALLGRIND=1
# (the default) it also counts instructions per entry of both walks at
# 10,000 entries under valgrind, which repeat to within 0.01% where times
# vary 20-35% on a loaded machine.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
ROUNDS="${ROUNDS:-7}"
SIZES="${SIZES:-10000 100000}"
CALLGRIND="${CALLGRIND:-1}"
TLS="${TLS:-0}"
JOBS="${JOBS:-2}"
build="${BUILD_DIR:-$root/build/bench}"
peer_build="${PEER_BUILD_DIR:-$root/build/bench-peer}"
out="${OUT_DIR:-$build/results}"
[ "${TLS:-0}" = 1 ] && out="${OUT_DIR:-$build/results-tls}"

"$root/scripts/deps.sh"
if ! dpkg-query -W -f='${Status}' libldap-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends libldap-dev
fi

# A fresh build directory needs only the library and the benchmarks; an
# existing one keeps its own settings.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" >/dev/null
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DALMANAC_BUILD_TESTS=OFF -DALMANAC_BUILD_TOOLS=OFF >/dev/null
fi
cmake --build "$build" --target bench_peer bench_floor -j"$JOBS"
cmake -S "$root/bench/peer" -B "$peer_build" -G Ninja >/dev/null
cmake --build "$peer_build" -j"$JOBS"

A="$build/bench/bench_peer"
B="$peer_build/peer_openldap"
FLOOR="$build/bench/bench_floor"
mkdir -p "$out"

# shellcheck source=scripts/bench_server.sh
. "$root/scripts/bench_server.sh"
mode=""; [ "$TLS" = 1 ] && mode=tls

cases=("whole" "stream" "base 10000" "compare 10000" "modify 10000" "async 64" "async 1"
       "async 1000" "sasl" "scram 100")

if [ "$TLS" = 1 ]; then
  # Over ldaps: the searches, and new connections (plain and TLS, so the
  # difference is the handshake). No floor and no callgrind here.
  # newconn: a program that connects per request (new handle, anonymous
  # bind, root DSE search, unbind); newconnoff: the same with Almanac's
  # session resumption off; plainnewconn: in the clear.
  cases=("whole" "stream" "connect 200" "plainconnect 200" "newconn 1000" "newconnoff 1000"
         "plainnewconn 1000")
  CALLGRIND=0
fi

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for n in $SIZES; do
  start_bench_server "$A" "$out/serve-$n.txt" "$n" $mode
  raw="$out/runs-$n.txt"
  : >"$raw"
  echo "== $n people ($COUNT entries) at $URL, $ROUNDS rounds"
  hostport="${URL#ldap://}"
  for r in $(seq 1 "$ROUNDS"); do
    for c in "${cases[@]}"; do
      set -- $c
      # Alternate which library goes first from one round to the next.
      order="almanac peer"; [ $((r % 2)) -eq 0 ] && order="peer almanac"
      for name in $order; do
        bin="$A"; [ "$name" = peer ] && bin="$B"
        if [ "$TLS" = 1 ] && [ "$1" = plainconnect ]; then
          line="$("$bin" run connect "$URL" "$BASE" "$n" "${2:-}" | sed 's/case=connect/case=plainconnect/' || true)"
        elif [ "$TLS" = 1 ] && [ "$1" = plainnewconn ]; then
          line="$("$bin" run newconn "$URL" "$BASE" "$n" "${2:-}" | sed 's/case=newconn/case=plainnewconn/' || true)"
        elif [ "$TLS" = 1 ] && [ "$1" = newconnoff ]; then
          line="$(BENCH_TLS_SESSION_CACHE=0 LDAPTLS_CACERT="$CA_FILE" "$bin" run newconn "$LDAPS_URL" "$BASE" "$n" "${2:-}" | sed 's/case=newconn/case=newconnoff/' || true)"
        elif [ "$TLS" = 1 ]; then
          line="$(LDAPTLS_CACERT="$CA_FILE" "$bin" run "$1" "$LDAPS_URL" "$BASE" "$n" "${2:-}" || true)"
        else
          line="$("$bin" run "$1" "$URL" "$BASE" "$n" "${2:-}" || true)"
        fi
        echo "size=$n lib=$name arg=${2:--} round=$r $line" >>"$raw"
      done
    done
    if [ "$TLS" != 1 ]; then
      line="$("$FLOOR" "${hostport%:*}" "${hostport##*:}" "$BASE" || true)"
      echo "size=$n lib=floor arg=- round=$r $line" >>"$raw"
      for op in base compare; do
        line="$("$FLOOR" "${hostport%:*}" "${hostport##*:}" "$BASE" "$op" 10000 "$n" || true)"
        echo "size=$n lib=floor arg=- round=$r $line" >>"$raw"
      done
    fi
    echo "   round $r done (load $(cut -d' ' -f1 /proc/loadavg))"
  done
  if [ "$CALLGRIND" = 1 ] && [ "$n" -le 10000 ] && command -v valgrind >/dev/null; then
    for c in whole stream; do
      for who in almanac peer; do
        bin="$A"; [ "$who" = peer ] && bin="$B"
        f="$out/callgrind-$who-$c-$n.out"
        valgrind --tool=callgrind --callgrind-out-file="$f" --collect-atstart=no \
          --toggle-collect='*search_whole*' --toggle-collect='*search_stream*' \
          "$bin" run "$c" "$URL" "$BASE" "$n" >/dev/null 2>&1 || true
        ir="$(grep -m1 '^summary:' "$f" | awk '{print $2}')"
        echo "size=$n lib=$who arg=- round=0 case=ir-$c ok=1 ir=$ir entries=$COUNT" >>"$raw"
      done
    done
  fi
  stop_bench_server
done

python3 - "$out" $SIZES <<'EOF'
import statistics, sys, glob, os
out = sys.argv[1]
rows = {}
for n in sys.argv[2:]:
    for line in open(os.path.join(out, f"runs-{n}.txt")):
        kv = dict(p.split("=", 1) for p in line.split() if "=" in p)
        if kv.get("ok") != "1":
            print("FAILED RUN:", line.strip()); continue
        key = (int(kv["size"]), kv["case"], kv["arg"])
        rows.setdefault(key, {}).setdefault(kv["lib"], []).append(kv)
def med(runs, k):
    vals = [float(r[k]) for r in runs if k in r]
    return statistics.median(vals) if vals else float("nan")
print()
print(f"{'N':>7} {'case':<8} {'arg':>5} | {'metric':<12} {'almanac':>10} {'peer':>10} {'ratio':>6} {'floor':>8}")
for (n, case, arg) in sorted(rows):
    libs = rows[(n, case, arg)]
    if case.startswith("floor") or case.startswith("ir-"): continue
    a, p = libs.get("almanac", []), libs.get("peer", [])
    floor_case = {"whole": "floor", "stream": "floor", "base": "floor-base",
                  "compare": "floor-compare"}.get(case)
    f = rows.get((n, floor_case, "-"), {}).get("floor", []) if floor_case else []
    metrics = [("wall s", "wall"), ("cpu s", "cpu"), ("rss MiB", "rss_mib")]
    for label, k in metrics:
        av, pv = med(a, k), med(p, k)
        fv = med(f, k) if f else float("nan")
        print(f"{n:>7} {case:<8} {arg:>5} | {label:<12} {av:>10.3f} {pv:>10.3f} {av/pv if pv else 0:>6.2f} {fv:>8.3f}")
    ops = med(a, "ops")
    if ops and ops > 0:
        aw, pw, ac, pc = med(a, "wall"), med(p, "wall"), med(a, "cpu"), med(p, "cpu")
        print(f"{n:>7} {case:<8} {arg:>5} | {'ops/s':<12} {ops/aw:>10.0f} {ops/pw:>10.0f} {(ops/aw)/(ops/pw):>6.2f}")
        fc = med(f, "cpu") / ops * 1e6 if f else float("nan")
        print(f"{n:>7} {case:<8} {arg:>5} | {'cpu us/op':<12} {ac/ops*1e6:>10.1f} {pc/ops*1e6:>10.1f} {ac/pc:>6.2f} {fc:>8.1f}")
    else:
        e = med(a, "entries")
        ac, pc = med(a, "cpu"), med(p, "cpu")
        print(f"{n:>7} {case:<8} {arg:>5} | {'cpu us/entry':<12} {ac/e*1e6:>10.2f} {pc/e*1e6:>10.2f} {ac/pc:>6.2f}")
for (n, case, arg) in sorted(rows):
    if not case.startswith("ir-"): continue
    libs = rows[(n, case, arg)]
    a, p = libs.get("almanac", [{}])[0], libs.get("peer", [{}])[0]
    ai = float(a.get("ir", "nan")) / float(a.get("entries", 1))
    pi = float(p.get("ir", "nan")) / float(p.get("entries", 1))
    print(f"{n:>7} {case:<8} {'-':>5} | {'instr/entry':<12} {ai:>10.0f} {pi:>10.0f} {ai/pi:>6.2f}")
EOF
