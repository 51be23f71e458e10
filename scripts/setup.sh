#!/usr/bin/env bash
# Installs everything the build, the demo and the tests need on a fresh Debian 12 machine. Idempotent: when
# everything is present it only checks and returns.
set -euo pipefail

debian_packages=(
  build-essential cmake ninja-build pkg-config git python3 ca-certificates openssl
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libgtest-dev libgmock-dev googletest
  g++-mingw-w64-x86-64-posix wine64
  clang
  v2ray iproute2
)

missing=()
for package in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The v2ray package starts a system service on install; the tests run their own instances.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet v2ray 2>/dev/null; then
  systemctl stop v2ray >/dev/null 2>&1 || true
fi
echo "setup: all build and test dependencies are present"
