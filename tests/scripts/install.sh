#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and builds two small
# programs against it, one through pkg-config and one through
# find_package(Almanac), then runs both.
set -euo pipefail
cc=${CC:-cc}
source "$(dirname "$0")/../support/install_tree.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
install_tree "$tmp"

[ -f "$prefix/include/almanac/ldap.h" ] && [ -f "$prefix/include/almanac/lber.h" ] || {
  echo "headers not under include/almanac"; exit 1; }
[ -n "$libdir" ] && [ -f "$libdir/libalmanac.a" ] || { echo "libraries missing"; find "$prefix"; exit 1; }

cat > "$tmp/probe.c" <<'C'
#include <ldap.h>
#include <string.h>
int main(void) {
  LDAPAPIInfo info;
  LDAP *ld;
  int ok;
  memset(&info, 0, sizeof info);
  info.ldapai_info_version = LDAP_API_INFO_VERSION;
  if (ldap_get_option(NULL, LDAP_OPT_API_INFO, &info) != 0) return 1;
  ok = strcmp(info.ldapai_vendor_name, "Almanac") == 0 && ldap_version(NULL) == 300;
  ldap_memfree(info.ldapai_vendor_name);
  ldap_charray_free(info.ldapai_extensions);
  ld = ldap_init("127.0.0.1", 0);
  if (ld == NULL) return 2;
  ldap_unbind(ld);
  return ok ? 0 : 3;
}
C

flags=$(pkg-config --cflags --libs almanac)
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "${extra[@]}" "$tmp/probe.c" $flags -o "$tmp/probe_pc"
LD_LIBRARY_PATH="$libdir" "$tmp/probe_pc"
echo "pkg-config build runs"

mkdir -p "$tmp/consumer"
cp "$tmp/probe.c" "$tmp/consumer/probe.c"
cat > "$tmp/consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(almanac_consumer C)
find_package(Almanac REQUIRED)
add_executable(probe probe.c)
target_link_libraries(probe PRIVATE Almanac::almanac)
CM
gen=()
command -v ninja > /dev/null && gen=(-G Ninja)
cmake -S "$tmp/consumer" -B "$tmp/consumer/build" "${gen[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="${extra[*]}" > "$tmp/consumer.log" || { cat "$tmp/consumer.log"; exit 1; }
cmake --build "$tmp/consumer/build" > "$tmp/consumer-build.log" || { cat "$tmp/consumer-build.log"; exit 1; }
LD_LIBRARY_PATH="$libdir" "$tmp/consumer/build/probe"
echo "find_package build runs"
