#!/usr/bin/env bash
# Installs what building and testing Almanac needs on a Debian machine.
# Safe to run repeatedly; needs root (or sudo) only when something is missing.
# "scripts/deps.sh windows" also installs the Windows cross build's tools:
# mingw-w64 (posix threads), Wine and GoogleTest's sources.
set -euo pipefail

need=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libgtest-dev libgmock-dev
      libbenchmark-dev slapd ldap-utils openssl valgrind libssl-dev chromium
      libsasl2-dev libsasl2-modules libsasl2-modules-db sasl2-bin scdoc groff-base man-db
      libldap-dev)
if [ "${1:-}" = windows ]; then
  need+=(g++-mingw-w64-x86-64-posix wine64 googletest)
fi
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "installing: ${missing[*]}"
# slapd must not configure or start a system instance: tests run their own.
echo "slapd slapd/no_configuration boolean true" | $SUDO debconf-set-selections
made_policy=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  made_policy=1
fi
$SUDO apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
[ $made_policy -eq 1 ] && $SUDO rm -f /usr/sbin/policy-rc.d
exit 0
