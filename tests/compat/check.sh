#!/usr/bin/env bash
# The compatibility stage: the porting programs of tests/compat, written
# against the widely used LDAP C API, are built unchanged against the
# installed Almanac (pkg-config) and against the system's libldap (only
# linked, to compare), run side by side against the servers compat_servers
# started (its COMPAT_* variables), and must print the same, and what each
# case expects: logins, group checks, a password change built with
# ber_printf, TLS with the certificate checked (a certificate from an
# untrusted CA and one naming another host refused by both), a server list
# that starts with a dead host, and ldapi.
set -euo pipefail
src=${ALMANAC_SOURCE_DIR:?}
cc=${CC:-cc}
: "${COMPAT_URL:?run me through compat_servers}"
source "$src/tests/support/install_tree.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
install_tree "$tmp"
flags=$(pkg-config --cflags --libs almanac)
# The other library reads no configuration file or environment variable.
export LDAPNOINIT=1

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Both builds of every program, with the same flags.
mkdir -p "$tmp/almanac" "$tmp/peer"
cflags=(-std=c99 -Wall -Wextra -Werror)
for c in "$src"/tests/compat/*.c; do
  n=$(basename "$c" .c)
  if ! "$cc" "${cflags[@]}" "${extra[@]}" "$c" $flags -o "$tmp/almanac/$n" > "$tmp/$n.almanac.build" 2>&1; then
    fail "$n does not build against Almanac:"
    cat "$tmp/$n.almanac.build"
  fi
  if ! "$cc" "${cflags[@]}" "$c" -lldap -llber -o "$tmp/peer/$n" > "$tmp/$n.peer.build" 2>&1; then
    fail "$n does not build against the system's libldap (scripts/deps.sh installs libldap-dev):"
    cat "$tmp/$n.peer.build"
  fi
done

# same NAME INPUT PROGRAM ARGS...: runs both builds with INPUT on standard
# input; their outputs must be equal. The Almanac output is left in $out.
runs=0
same() {
  name=$1
  local input=$2
  local prog=$3
  shift 3
  runs=$((runs + 1))
  out="$tmp/run$runs.almanac"
  local peer="$tmp/run$runs.peer"
  echo "== $name"
  printf '%s' "$input" | LD_LIBRARY_PATH="$libdir" timeout 60 "$tmp/almanac/$prog" "$@" > "$out" 2>&1 || true
  printf '%s' "$input" | timeout 60 "$tmp/peer/$prog" "$@" > "$peer" 2>&1 || true
  cat "$out"
  if ! diff -u "$peer" "$out" > "$tmp/run$runs.diff"; then
    fail "$name: Almanac and libldap differ (- libldap, + Almanac):"
    cat "$tmp/run$runs.diff"
  fi
}

# has TEXT...: each text appears in the last run's output.
has() {
  local t
  for t in "$@"; do grep -qxF -- "$t" "$out" || fail "$name did not print '$t'"; done
}

base=$COMPAT_BASE
people="ou=people,$base"
logins=$'ada ada-demo-password\nada wrong\nnobody ada-demo-password\nada \na* ada-demo-password\n'

same "authentication helper" "$logins" auth_helper "$COMPAT_URL" "$base"
has OK ERR
[ "$(tr '\n' ' ' < "$out")" = "OK ERR ERR ERR ERR " ] || fail "$name answered $(tr '\n' ' ' < "$out")"

same "authentication helper over a list that starts with a dead host" "$logins" \
  auth_helper "$COMPAT_DEAD_URL $COMPAT_URL" "$base"
[ "$(tr '\n' ' ' < "$out")" = "OK ERR ERR ERR ERR " ] || fail "$name answered $(tr '\n' ' ' < "$out")"

same "group check" $'ada engineering\nzoe engineering\njose engineering\nada nogroup\n' \
  group_check "$COMPAT_URL" "$base" "ou=groups,$base"
[ "$(tr '\n' ' ' < "$out")" = "OK OK ERR ERR " ] || fail "$name answered $(tr '\n' ' ' < "$out")"

same "password change (RFC 3062, ber_printf with N) and back" "" \
  passwd_change "$COMPAT_URL" "uid=ada,$people" ada-demo-password changed-password
has "bind as the user: 0" "password change: 0" "old password binds: no" "new password binds: yes" \
  "change back: 0" "old password binds again: yes"
same "password change with a wrong old password" "" \
  passwd_change "$COMPAT_URL" "uid=ada,$people" not-the-password changed-password
has "bind as the user: 49" "new password binds: no"

if grep -q '^ALMANAC_TLS:BOOL=OFF' "${ALMANAC_BINARY_DIR:?}/CMakeCache.txt"; then
  echo "== TLS cases skipped: the library is built without TLS"
else
  same "TLS with the certificate checked" "" tls_client "$COMPAT_LDAPS_URL" "$COMPAT_CA"
  has "certificate check level: 1" "connected over TLS; root entry read, 1 version value(s)"
  same "TLS: a certificate from an untrusted CA" "" tls_client "$COMPAT_LDAPS_URL" "$COMPAT_ROGUE_CA"
  has "connection refused"
  same "TLS: a certificate that names another host" "" tls_client "$COMPAT_WRONG_HOST_URL" "$COMPAT_CA"
  has "connection refused"
  same "TLS over a list that starts with a dead host" "" \
    tls_client "${COMPAT_DEAD_URL/ldap:/ldaps:} $COMPAT_LDAPS_URL" "$COMPAT_CA"
  has "connected over TLS; root entry read, 1 version value(s)"
fi

same "server list that starts with a dead host" "" failover "$COMPAT_DEAD_URL $COMPAT_URL" "$base"
has "handle made" "search: 0, 3 entries"

same "ldapi" "" ldapi_client "$COMPAT_LDAPI_URL" "$base"
has "search: 0, 4 people" 'who am i: 0, ""'

if [ "$failures" -ne 0 ]; then
  echo "$failures compatibility check(s) failed"
  exit 1
fi
echo "every porting program builds against both libraries and prints the same"
