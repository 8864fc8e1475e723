#!/usr/bin/env bash
# Cross-builds Almanac for 64-bit Windows (mingw-w64) and tests it under
# Wine: the unit suites, the C API tests and the DLL's export table through
# CTest, then the integration program and almanac-search.exe against Linux
# slapd servers that windows_servers (built in the Linux build) starts on
# 127.0.0.1. Usage: scripts/windows-test.sh [LINUX_BUILD_DIR]
# (default build/release, configured already).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
linux=${1:-build/release}

if [ "${ALMANAC_WINDOWS_INSIDE:-}" = 1 ]; then
  # Second half, run by windows_servers with the servers' addresses in the
  # environment.
  wine=/usr/lib/wine/wine64
  echo "-- integration under Wine"
  timeout 900 "$wine" build/windows/bin/integration.exe
  echo "-- almanac-search.exe against almanac-search"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  printf '%s\n' "$ALMANAC_WIN_ADMIN_PASSWORD" > "$tmp/password"
  # Neither side reads a client configuration (ldap.conf, ldaprc, LDAP*).
  export LDAPNOINIT=1
  status=0
  ca="$ALMANAC_WIN_PKI/ca.crt"
  for args in "-b $ALMANAC_WIN_BASE" "-b ou=people,$ALMANAC_WIN_BASE -s one (uid=user00001*) uid cn" \
              "-b ou=remote,$ALMANAC_WIN_BASE -s one (objectClass=person)" \
              "-ZZ -C $ca -b ou=people,$ALMANAC_WIN_BASE -s one (objectClass=*) uid" \
              "-H ldaps://127.0.0.1:$ALMANAC_WIN_A_TLS_PORT -C $ca -b ou=people,$ALMANAC_WIN_BASE -s one (uid=user0000*)"; do
    # shellcheck disable=SC2086  # the arguments are split on purpose
    set -- -H "ldap://127.0.0.1:$ALMANAC_WIN_A_PORT" -D "$ALMANAC_WIN_ADMIN_DN" -y "$tmp/password" $args
    "$linux/tools/almanac-search" "$@" > "$tmp/linux.ldif" 2> "$tmp/linux.err" || echo "linux exit $?" >> "$tmp/linux.ldif"
    timeout 300 "$wine" build/windows/bin/almanac-search.exe "$@" > "$tmp/windows.raw" 2> "$tmp/windows.err" ||
      echo "windows exit $?" >> "$tmp/windows.raw"
    # The Windows C run time writes text output with CR LF line ends.
    tr -d '\r' < "$tmp/windows.raw" | sed 's/^windows exit/linux exit/' > "$tmp/windows.ldif"
    if cmp -s "$tmp/linux.ldif" "$tmp/windows.ldif"; then
      echo "same output ($(grep -c '^dn:' "$tmp/linux.ldif") entries): $args"
    else
      echo "different output for: $args"
      diff "$tmp/linux.ldif" "$tmp/windows.ldif" | head -20
      cat "$tmp/windows.err"
      status=1
    fi
  done
  echo "-- almanac-whoami.exe with SCRAM-SHA-256 over StartTLS"
  out=$(timeout 60 "$wine" build/windows/bin/almanac-whoami.exe -H "ldap://127.0.0.1:$ALMANAC_WIN_A_PORT" \
    -ZZ -C "$ca" -Y SCRAM-SHA-256 -U "$ALMANAC_WIN_SCRAM_USER" -w "$ALMANAC_WIN_SCRAM_PASSWORD" 2>&1 | tr -d '\r') || true
  if [ "$out" = "dn:uid=$ALMANAC_WIN_SCRAM_USER,ou=people,$ALMANAC_WIN_BASE" ] ||
     printf '%s\n' "$out" | grep -qx "dn:uid=$ALMANAC_WIN_SCRAM_USER,ou=people,$ALMANAC_WIN_BASE"; then
    echo "same identity: $(printf '%s\n' "$out" | grep '^dn:')"
  else
    echo "almanac-whoami.exe -Y SCRAM-SHA-256 gave: $out"
    status=1
  fi
  exit $status
fi

scripts/deps.sh windows
jobs=$(nproc)
export WINEDEBUG=-all
WINEPREFIX=$(mktemp -d /tmp/almanac-wine.XXXXXX)
export WINEPREFIX
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT

echo "== Windows build (mingw-w64, tests under Wine)"
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DALMANAC_BUILD_BENCH=OFF
cmake --build build/windows -j "$jobs"
# The first program started makes the fresh Wine prefix.
/usr/lib/wine/wine64 build/windows/bin/unit_platform.exe --gtest_brief=1 > /dev/null 2>&1 || true
(cd build/windows && ctest --output-on-failure -j "$jobs")

echo "-- install layout and zip"
inst=$(mktemp -d)
cmake --install build/windows --prefix "$inst" > /dev/null
for f in bin/almanac.dll bin/almanac-search.exe lib/libalmanac.dll.a lib/libalmanac.a \
         include/almanac/ldap.h include/almanac/lber.h; do
  [ -f "$inst/$f" ] || { echo "not installed: $f"; exit 1; }
done
rm -rf "$inst"
(cd build/windows && cpack -G ZIP > /dev/null)
ls -l build/windows/almanac-*-win64.zip

cmake --build "$linux" -j "$jobs" --target windows_servers almanac-search
ALMANAC_WINDOWS_INSIDE=1 "$linux/tests/windows_servers" "$root/scripts/windows-test.sh" "$linux"
echo "windows tests passed"
