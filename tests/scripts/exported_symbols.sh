#!/usr/bin/env bash
# The shared library exports exactly the functions the public headers
# declare with LDAP_API: nothing internal leaks out, and nothing declared is
# missing. The headers are the list, so it grows with the API. A Windows
# build is checked on almanac.dll's export table.
set -euo pipefail
src=${ALMANAC_SOURCE_DIR:?}
lib=${ALMANAC_BINARY_DIR:?}/src/libalmanac.so
[ -f "${ALMANAC_BINARY_DIR}/bin/almanac.dll" ] && lib=${ALMANAC_BINARY_DIR}/bin/almanac.dll
[ -f "$lib" ] || { echo "missing $lib"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Every name followed by "(" in a declaration that starts with LDAP_API.
# Declarations may span lines, so read each header whole.
python3 - "$src/include/ldap.h" "$src/include/lber.h" > "$tmp/declared" <<'PY'
import re, sys
names = set()
for path in sys.argv[1:]:
    text = open(path).read()
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    text = re.sub(r'^\s*#.*$', ' ', text, flags=re.M)  # the macro definitions themselves
    for decl in re.findall(r'\bLDAP_API\b([^;{]*);', text):
        m = re.search(r'\b([A-Za-z_]\w*)\s*\(', decl)
        if m:
            names.add(m.group(1))
print('\n'.join(sorted(names)))
PY
if [[ "$lib" == *.dll ]]; then
  x86_64-w64-mingw32-objdump -p "$lib" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | tail -n +2 |
    awk '/^[[:space:]]*\[/ {print $NF}' | sort -u > "$tmp/exported"
else
  nm -D --defined-only "$lib" | awk '$2 ~ /^[TWiDBRV]$/ {print $3}' | sed 's/@.*//' | sort -u > "$tmp/exported"
fi

status=0
if ! comm -23 "$tmp/declared" "$tmp/exported" > "$tmp/missing" || [ -s "$tmp/missing" ]; then
  echo "declared in the headers but not exported:"; sed 's/^/  /' "$tmp/missing"; status=1
fi
if ! comm -13 "$tmp/declared" "$tmp/exported" > "$tmp/extra" || [ -s "$tmp/extra" ]; then
  echo "exported but not declared in the headers:"; sed 's/^/  /' "$tmp/extra"; status=1
fi
if grep -Ev '^(ldap_|ber_|der_alloc$)' "$tmp/exported" > "$tmp/foreign"; then
  echo "exported outside the ldap_/ber_/der_alloc namespace:"; sed 's/^/  /' "$tmp/foreign"; status=1
fi
echo "$(wc -l < "$tmp/exported") symbols exported, $(wc -l < "$tmp/declared") declared"
exit $status
