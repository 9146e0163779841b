#!/usr/bin/env bash
# Installs every Debian package that building, running and testing quillvane
# needs. Idempotent: packages already present are not touched, and apt is not
# asked anything when nothing is missing. Works as root and through sudo.
set -euo pipefail

# Build and library packages, and what the proxy reads at run time
# (/etc/mime.types for the content types of FTP files).
BUILD_PACKAGES=(
  g++ cmake ninja-build ccache pkg-config
  libpcre2-dev libtinyxml2-dev libssl-dev zlib1g-dev
  libldap2-dev libkrb5-dev libgssapi-krb5-2 libntlm0-dev libpam0g-dev libcrypt-dev
  libboost-context-dev libhyperscan-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  media-types
)

# Test clients, peers and tools the test suite drives (systemd for
# `systemd-analyze verify` of the shipped unit, never booted; logrotate for
# the shipped snippet).
TEST_PACKAGES=(
  python3 python3-pytest curl gzip passwd procps openssl libpam-modules strace
  clang-14 libfuzzer-14-dev
  nginx libnginx-mod-http-echo dante-server squid apache2-utils libfaketime
  python3-prometheus-client chromium tidy
  vsftpd python3-pyftpdlib
  clamav-daemon c-icap libc-icap-mod-virus-scan
  dnsmasq-base
  slapd ldap-utils
  krb5-kdc krb5-user krb5-admin-server
  systemd logrotate
  dnsmasq-base
)

# The other proxies and the load generator of scripts/bench.sh; CI does not
# need them.
BENCH_PACKAGES=(
  wrk nginx squid tinyproxy privoxy procps krb5-kdc krb5-admin-server krb5-user
)

# The browser tests drive chromium through playwright-core from npm, kept
# beside them (tests/e2e/web/browser/node_modules, not in git).
install_playwright() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/web/browser"
  [[ -d $dir/node_modules/playwright-core ]] && return 0
  (cd "$dir" && npm install --no-audit --no-fund --silent)
}

with_tests=0
want=("${BUILD_PACKAGES[@]}")
for option in "$@"; do
  case "$option" in
    --with-tests) want+=("${TEST_PACKAGES[@]}"); with_tests=1 ;;
    --with-bench) want+=("${BENCH_PACKAGES[@]}") ;;
    *) echo "usage: $0 [--with-tests] [--with-bench]" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  if ((with_tests)); then install_playwright; fi
  exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  SUDO=(sudo)
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The tests run slapd from a configuration of their own: the package must not
# build a database of its own or ask for one.
if [[ " ${missing[*]} " == *" slapd "* ]]; then
  echo "slapd slapd/no_configuration boolean true" | "${SUDO[@]}" debconf-set-selections
fi
"${SUDO[@]}" apt-get update -q -o DPkg::Lock::Timeout=600 >/dev/null
"${SUDO[@]}" apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
if ((with_tests)); then install_playwright; fi
