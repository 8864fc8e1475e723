#!/usr/bin/env bash
# The Almanac demo: installs what is missing, builds the release build,
# starts a private slapd on loopback with the sample directory
# (examples/data/sample.ldif), searches it with almanac-search, prints the
# results and stops the server again.
#
# Usage: scripts/demo.sh [--no-deps] [--no-build]
# The server lives in a fresh temporary directory and is stopped by its own
# PID when the script exits, whatever the reason; no system service is
# touched.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

do_deps=1
do_build=1
for arg in "$@"; do
  case "$arg" in
    --no-deps) do_deps=0 ;;
    --no-build) do_build=0 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "demo: unknown argument: $arg" >&2; exit 2 ;;
  esac
done

step() { printf '\n==> %s\n' "$*"; }

if [ $do_deps -eq 1 ]; then
  step "Installing missing packages (scripts/deps.sh)"
  bash scripts/deps.sh
fi

if [ $do_build -eq 1 ]; then
  step "Building (build/release)"
  cmake -S . -B build/release -G Ninja
  cmake --build build/release
fi

tool="$root/build/release/tools/almanac-search"
if [ ! -x "$tool" ]; then
  echo "demo: $tool is missing: the almanac-search tool has not been built" >&2
  echo "demo: (it is built from tools/almanac-search.cc; build with: cmake --build build/release)" >&2
  exit 1
fi

# slapd and its tools live in /usr/sbin, which ordinary users' PATH may lack.
export PATH="$PATH:/usr/sbin:/sbin"
for p in slapd slapadd slappasswd ldapsearch; do
  command -v "$p" >/dev/null || { echo "demo: $p is not installed (run scripts/deps.sh)" >&2; exit 1; }
done

step "Starting a private slapd on loopback"
work="$(mktemp -d "${TMPDIR:-/tmp}/almanac-demo-XXXXXX")"
slapd_pid=""
cleanup() {
  set +e
  trap '' PIPE
  local stopped=""
  if [ -n "$slapd_pid" ] && [ "$(cat "/proc/$slapd_pid/comm" 2>/dev/null)" = "slapd" ]; then
    kill -TERM "$slapd_pid" 2>/dev/null
    for _ in $(seq 100); do
      kill -0 "$slapd_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$slapd_pid" 2>/dev/null; then kill -KILL "$slapd_pid" 2>/dev/null; fi
    stopped=1
  fi
  rm -rf "$work"
  [ -n "$stopped" ] && echo "demo: slapd (PID $slapd_pid) stopped" >&2
}
trap cleanup EXIT
# A closed output pipe (demo.sh | head) must still stop the server.
trap 'exit 130' INT TERM HUP PIPE

suffix="dc=example,dc=com"
admin="cn=admin,$suffix"

# The administrator password: a fresh random one for each run unless
# ALMANAC_DEMO_PASSWORD names one. It is stored hashed in the configuration
# and handed to the tools through a private file, never on a command line.
umask 077
if [ -n "${ALMANAC_DEMO_PASSWORD:-}" ]; then
  printf '%s' "$ALMANAC_DEMO_PASSWORD" > "$work/admin.pw"
else
  head -c 18 /dev/urandom | base64 | tr -d '\n/+=' > "$work/admin.pw"
fi
hash="$(slappasswd -T "$work/admin.pw" -h '{SSHA}')"

mkdir "$work/db"
cat > "$work/slapd.conf" <<EOF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
pidfile $work/slapd.pid
argsfile $work/slapd.args
modulepath /usr/lib/ldap
moduleload back_mdb
sizelimit unlimited

database mdb
suffix "$suffix"
rootdn "$admin"
rootpw $hash
directory $work/db
dbnosync
index objectClass eq
index uid,cn,sn,mail eq
access to attrs=userPassword by self write by anonymous auth by * none
access to * by * read
EOF

slapadd -f "$work/slapd.conf" -q -l examples/data/sample.ldif

# A free port: bind port 0 on 127.0.0.1 and read it back when python3 is
# there, else a random high port; a port taken meanwhile is retried.
pick_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' \
    2>/dev/null || echo $(( 20000 + RANDOM % 30000 ))
}

ready=0
for attempt in 1 2 3 4 5; do
  port="$(pick_port)"
  url="ldap://127.0.0.1:$port"
  slapd -d none -f "$work/slapd.conf" -h "$url/" </dev/null >"$work/slapd.log" 2>&1 &
  slapd_pid=$!
  for _ in $(seq 100); do
    if ldapsearch -x -H "$url" -b "" -s base -LLL 1.1 >/dev/null 2>&1; then ready=1; break; fi
    kill -0 "$slapd_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ $ready -eq 1 ] && break
  grep -q "Address already in use" "$work/slapd.log" || break
  echo "demo: port $port is taken, trying another (attempt $attempt)"
done
if [ $ready -ne 1 ]; then
  echo "demo: slapd did not start; its log:" >&2
  tail -n 20 "$work/slapd.log" >&2
  exit 1
fi
echo "slapd (PID $slapd_pid) is listening on $url"

run() {
  local shown="almanac-search" a
  for a in "$@"; do
    if [[ "$a" =~ ^[A-Za-z0-9_./:=,@+-]+$ ]]; then shown+=" $a"; else shown+=" '$a'"; fi
  done
  printf '\n$ %s\n' "$shown"
  local rc=0
  "$tool" "$@" || rc=$?
  [ $rc -eq 0 ] || echo "(exit status $rc)"
}

step "Everyone in ou=people, anonymously (userPassword stays hidden)"
run -H "$url" -b "ou=people,$suffix" -s one "(objectClass=inetOrgPerson)"

step "One person with every attribute, bound as the administrator"
run -H "$url" -D "$admin" -y "$work/admin.pw" -b "$suffix" -s sub "(uid=ada)"

step "Selected attributes across the whole tree"
run -H "$url" -b "$suffix" -s sub "(|(objectClass=groupOfNames)(objectClass=device))" cn member description

step "Attribute names only (-A)"
run -H "$url" -b "$suffix" -s sub -A "(uid=zoe)"

step "A size limit of 2 (the server stops after two entries)"
run -H "$url" -b "ou=people,$suffix" -s one -z 2 "(objectClass=person)" cn

step "A base that does not exist (the server's error, with the matched DN)"
run -H "$url" -b "ou=nowhere,$suffix" -s sub "(objectClass=*)"

step "The sample people as an HTML page, one of them hostile"
# A person whose values are script and markup: the page shows them as text.
hostile_ldif="dn: uid=mallory,ou=people,$suffix
objectClass: inetOrgPerson
uid: mallory
cn: <script>document.title='pwned'</script>
sn: Mallory
description: \"><img src=x onerror=alert(1)>
"
printf '%s\n' "$hostile_ldif" | ldapadd -x -H "$url" -D "$admin" -y "$work/admin.pw" >/dev/null
html_tool="$root/build/release/tools/almanac-html"
page="$root/build/release/demo-people.html"
if [ -x "$html_tool" ]; then
  printf '\n$ almanac-html -H 127.0.0.1:%s -b ou=people,%s -s one > %s\n' "$port" "$suffix" "$page"
  "$html_tool" -H "127.0.0.1:$port" -b "ou=people,$suffix" -s one > "$page"
  echo "wrote $page ($(wc -c < "$page") bytes)"
  if command -v chromium >/dev/null; then
    dom="$(timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
      --user-data-dir="$work/chromium" --dump-dom "file://$page" 2>/dev/null || true)"
    if printf '%s' "$dom" | grep -q '<script\|<img'; then
      echo "the browser found markup from a value in the page"
    else
      echo "headless Chromium shows the hostile values as text:"
      printf '%s\n' "$dom" | grep -o '&lt;script&gt;[^<]*' | head -n 1
    fi
  fi
else
  echo "demo: $html_tool is missing; skipped"
fi

step "Done"
