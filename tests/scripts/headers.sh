#!/usr/bin/env bash
# The public headers compile on their own, in either order, as strict C99
# and as C++, without a single warning.
set -euo pipefail
src=${ALMANAC_SOURCE_DIR:?}
cc=${CC:-cc}
cxx=${CXX:-c++}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for order in "ldap.h" "lber.h" "lber.h ldap.h" "ldap.h lber.h"; do
  : > "$tmp/t.c"
  for h in $order; do echo "#include <$h>" >> "$tmp/t.c"; done
  echo 'int main(void) { return LDAP_SUCCESS + (int)sizeof(struct berval); }' >> "$tmp/t.c"
  # lber.h alone has no LDAP_SUCCESS; give it its own body.
  if [ "$order" = "lber.h" ]; then
    printf '#include <lber.h>\nint main(void) { return (int)sizeof(struct berval) - (int)sizeof(struct berval); }\n' > "$tmp/t.c"
  fi
  "$cc" -std=c99 -Wall -Wextra -pedantic -Werror -I"$src/include" -c "$tmp/t.c" -o "$tmp/t.o"
  cp "$tmp/t.c" "$tmp/t.cc"
  "$cxx" -std=c++17 -Wall -Wextra -pedantic -Werror -I"$src/include" -c "$tmp/t.cc" -o "$tmp/t.o"
done
echo "headers compile as C99 and C++"
