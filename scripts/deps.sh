#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent and
# non-interactive; run as root (or through sudo) on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git file
  libexpected-dev libfmt-dev libcurl4-openssl-dev libssl-dev
  libboost-dev libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  nlohmann-json3-dev libsqlite3-dev libzip-dev zipcmp zipmerge ziptool zlib1g-dev
  libre2-dev uuid-dev libhowardhinnant-date-dev tzdata libsystemd-dev
  dbus-daemon libunwind-dev libeasyloggingpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  clang-format openssl util-linux procps
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
