#!/usr/bin/env bash
# Installs what building and testing Almanac needs on a Debian machine.
# Safe to run repeatedly; needs root (or sudo) only when something is missing.
# "scripts/deps.sh windows" also installs the Windows cross build's tools:
# mingw-w64 (posix threads), Wine and GoogleTest's sources.
#
# Kerberos: the tests run their own KDC (tests/support/krb5_realm.h). The
# client side (kinit, the Cyrus GSSAPI mechanism) and the KDC's libraries
# are installed; the KDC programs themselves (krb5-kdc, krb5-admin-server)
# are only unpacked, under /opt/almanac-krb5kdc, because installing them
# brings krb5-config, which writes /etc/krb5.conf, and a system KDC service
# that the machine does not need. A machine that has them installed keeps
# using those.
set -euo pipefail

need=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libgtest-dev libgmock-dev
      libbenchmark-dev slapd ldap-utils openssl valgrind libssl-dev chromium
      libsasl2-dev libsasl2-modules libsasl2-modules-db libsasl2-modules-gssapi-mit sasl2-bin
      krb5-user libkdb5-10 libkadm5srv-mit12 libgssrpc4 libverto1 libverto-libev1
      scdoc groff-base man-db libldap-dev dnsmasq-base)
if [ "${1:-}" = windows ]; then
  need+=(g++-mingw-w64-x86-64-posix wine64 googletest)
fi
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
kdc_root=/opt/almanac-krb5kdc
need_kdc=0
[ -x /usr/sbin/krb5kdc ] || [ -x "$kdc_root/usr/sbin/krb5kdc" ] || need_kdc=1
[ ${#missing[@]} -eq 0 ] && [ $need_kdc -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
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
else
  $SUDO apt-get update -q
fi

if [ $need_kdc -eq 1 ]; then
  # The same version as the KDC libraries just installed.
  version=$(dpkg-query -W -f='${Version}' libkdb5-10)
  echo "unpacking krb5-kdc and krb5-admin-server $version into $kdc_root"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download -q "krb5-kdc=$version" "krb5-admin-server=$version")
  $SUDO mkdir -p "$kdc_root"
  for deb in "$work"/*.deb; do $SUDO dpkg-deb -x "$deb" "$kdc_root"; done
fi
exit 0
