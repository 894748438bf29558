#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need. Without
# arguments only missing packages are fetched; with --all the package lists are updated
# and every package is installed (what CI does on a clean machine). Runs apt-get as root,
# or through sudo.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev openssl
  libsystemd-dev
  libpcre2-dev
  libgtest-dev libgmock-dev
  iproute2 util-linux
  python3
  libp11-kit-dev softhsm2
  clang libclang-rt-14-dev
  pcscd vsmartcard-vpcd libpcsclite-dev
)

missing=()
if [ "${1:-}" = "--all" ]; then
  missing=("${packages[@]}")
else
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
fi
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
