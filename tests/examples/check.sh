#!/usr/bin/env bash
# Builds every program of examples/ against the installed library, as a
# user would (C99, -Wall -Wextra -Werror, pkg-config), and runs each
# against the server examples_servers started (its EXAMPLES_* variables),
# checking that what each one prints is what it did. It also checks that
# the manual pages and example files docs/guide.md names exist.
set -euo pipefail
src=${ALMANAC_SOURCE_DIR:?}
cc=${CC:-cc}
: "${EXAMPLES_URL:?run me through examples_servers}"
source "$src/tests/support/install_tree.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
install_tree "$tmp"
flags=$(pkg-config --cflags --libs almanac)

failures=0
fail() {
  echo "FAIL: $*"
  echo "--- output of $name:"
  cat "$out"
  echo "---"
  failures=$((failures + 1))
}

# run NAME STATUS ARGS...: runs the example, expecting exit status STATUS;
# its output (standard output and error) is in $out for the checks below.
run() {
  name=$1
  local want=$2
  shift 2
  out="$tmp/$name.$((++runs)).out"
  echo "== $name $*"
  local status=0
  LD_LIBRARY_PATH="$libdir" timeout 60 "$tmp/bin/$name" "$@" > "$out" 2>&1 || status=$?
  cat "$out"
  [ "$status" = "$want" ] || fail "$name exited with $status, not $want"
}
runs=0

# has TEXT...: each text appears in the last run's output.
has() {
  local t
  for t in "$@"; do grep -qF -- "$t" "$out" || fail "$name did not print '$t'"; done
}

# before A B: A is printed on an earlier line than B.
before() {
  local a b
  a=$(grep -nF -- "$1" "$out" | head -n1 | cut -d: -f1)
  b=$(grep -nF -- "$2" "$out" | head -n1 | cut -d: -f1)
  [ -n "$a" ] && [ -n "$b" ] && [ "$a" -lt "$b" ] || fail "$name did not print '$1' before '$2'"
}

# Every example must build cleanly; one that does not is reported and
# its runs below fail.
mkdir -p "$tmp/bin"
for c in "$src"/examples/*.c; do
  n=$(basename "$c" .c)
  if ! "$cc" -std=c99 -Wall -Wextra -Werror -pthread "${extra[@]}" "$c" $flags -o "$tmp/bin/$n" \
      > "$tmp/$n.build" 2>&1; then
    echo "FAIL: $n does not build:"
    cat "$tmp/$n.build"
    failures=$((failures + 1))
  fi
done

# The guide names manual pages and links the examples: both must exist.
name=guide
out="$src/docs/guide.md"
for page in $(grep -o '`[a-z_0-9-]*([135])`' "$out" | tr -d '`' | sort -u); do
  section=${page#*(}
  section=${section%)}
  [ -e "$prefix/share/man/man$section/${page%(*}.$section" ] || fail "the guide names $page, which is not installed"
done
for file in $(grep -o '](\.\./examples/[^)#]*' "$out" | sed 's|](\.\./||' | sort -u); do
  [ -e "$src/$file" ] || fail "the guide links $file, which does not exist"
done

url=$EXAMPLES_URL
base=$EXAMPLES_BASE
people="ou=people,$base"

# Synchronous search: the entries, their text values and binary values.
run search 0 "$url" "$people" '(objectClass=inetOrgPerson)' cn mail jpegPhoto
has "dn: uid=ada,$people" "dn: uid=alan,$people" "cn: Ada Lovelace" "mail: ada@example.com" \
  "jpegPhoto: (" "4 entries found"
run search 1 "$url" "ou=nowhere,$base" '(objectClass=*)'
has "search failed: No such object (32)" "the server knows $base"

# Asynchronous search: messages as they come, then the result.
run async_search 0 "$url" "$base" '(objectClass=person)' 5
has "search sent as message" "entry: uid=alan,$people (cn: Alan Turing)" \
  "search done: Success (0); 4 entries, 0 references"
# A server that never answers: the wait runs out and the search is abandoned.
run async_search 3 "$EXAMPLES_SILENT_URL" "$base" '(objectClass=person)' 1
has "no answer within 1 s: abandoning message"

# Updates with the errors on the way, as the administrator.
run update 0 "$url" "$EXAMPLES_ADMIN_DN" "$EXAMPLES_ADMIN_PASSWORD_FILE" "$people"
has "bind: Success (0)" "add: Success (0)" "add again: Already exists (68)" "modify: Success (0)" \
  "compare new mail: Compare true (6)" "delete: Success (0)" \
  "delete again: No such object (32), nearest existing entry $people"
# A wrong password stops it at the bind.
echo "not-the-password" > "$tmp/wrong.pw"
run update 1 "$url" "$EXAMPLES_ADMIN_DN" "$tmp/wrong.pw" "$people"
has "bind: Invalid credentials (49)"

# Paged search: ten entries in pages of three.
run paged_search 0 "$url" "$base" '(objectClass=*)' 3
has "page 1: 3 entries" "page 4: 1 entries" "4 pages, 10 entries" "  uid=zoe,$people"

# Server-side sort, descending by surname.
run sorted_search 0 "$url" "$people" '(sn=*)' '-sn:2.5.13.3'
has "4 entries, sorted by the server: Success (0)"
before "sn: Turing" "sn: Lovelace"
run sorted_search 0 "$url" "$people" '(sn=*)' 'sn:2.5.13.3'
before "sn: Lovelace" "sn: Turing"
# Without an ordering rule slapd cannot sort on sn, and the critical
# control makes it refuse the search.
run sorted_search 1 "$url" "$people" '(sn=*)' 'sn'
has "search failed: Inappropriate matching (18)"

# Memory cache shared by two handles: the second is answered from the
# cache (it sees the description from before the change), and slapd saw
# only two of the three searches.
run shared_cache 0 "$url" "$people" '(uid=ada)' "$EXAMPLES_ADMIN_DN" "$EXAMPLES_ADMIN_PASSWORD_FILE"
has "description of uid=ada,$people changed on the server" \
  "handle 2 was answered from the cache (the old description)" \
  "handle 2 was answered by the server (the new description)"
before "answered from the cache" "cache flushed for uid=ada,$people"
searches=$(grep -c 'SRCH base="ou=people,[^"]*" scope=2 deref=0 filter="(uid=ada)"' "$EXAMPLES_SLAPD_LOG" || true)
[ "$searches" = 2 ] || fail "slapd saw $searches searches from shared_cache, not 2"
# The old description is back.
run search 0 "$url" "$people" '(uid=ada)' description
has "description: Wrote the first published program"

# without FEATURE: whether the library was configured without it.
without() { grep -q "^$1:BOOL=OFF" "${ALMANAC_BINARY_DIR:?}/CMakeCache.txt"; }

# StartTLS with the server's CA; another CA of the same name must fail.
if without ALMANAC_TLS; then echo "== starttls skipped: the library is built without TLS"; else
run starttls 0 "$url" "$EXAMPLES_CA"
has "StartTLS done, connection encrypted" "protocol: TLSv1." "server certificate: CN=localhost" \
  "root entry read over TLS: protocol versions 3"
run starttls 1 "$url" "$EXAMPLES_ROGUE_CA"
has "StartTLS failed: Can't connect to the LDAP server (91): certificate verify failed"
fi

# SASL: SCRAM authenticates only, DIGEST-MD5 also sets up a security layer
# that the following request travels through.
if without ALMANAC_WITH_SASL; then echo "== sasl_bind skipped: the library is built without SASL"; else
for mech in SCRAM-SHA-256 DIGEST-MD5; do
  run sasl_bind 0 "$url" "$mech" "$EXAMPLES_SASL_USER" "$EXAMPLES_SASL_PASSWORD_FILE"
  has "bound with $mech" "the server sees us as dn:uid=$EXAMPLES_SASL_USER,$people"
done
has "security layer strength 128 (encrypted)"
run sasl_bind 1 "$url" SCRAM-SHA-256 "$EXAMPLES_SASL_USER" "$tmp/wrong.pw"
has "SASL bind failed: Invalid credentials (49)"
fi

# Two threads on one handle, each with its own error state.
run threads 0 "$url" "$base" 50
has "thread 1: 50 searches of $base, 50 succeeded, 500 entries; its last result Success (0), its error state Success (0)" \
  "thread 2: 50 searches of cn=nobody-here,$base, 0 succeeded, 0 entries; its last result No such object (32), its error state No such object (32)"

if [ "$failures" -ne 0 ]; then
  echo "$failures example check(s) failed"
  exit 1
fi
echo "every example builds and does what it says"
