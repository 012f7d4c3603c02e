#!/usr/bin/env bash
# Installs every Debian package the build and the tests need: the native (amd64) build and,
# beside it, the 32-bit product build (the i686 cross compiler and the :i386 -dev packages).
# Idempotent and non-interactive; run as root (or through sudo) on Debian 12.
#
# Usage: deps.sh [all|native]   (default all; "native" leaves the i386 packages out)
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

# Native tools only, never taken into the i386 list: clang and its libFuzzer runtime build
# the fuzz targets (test.sh's fuzz stage).
native_only=(clang libclang-rt-14-dev)

# The i386 build uses the cross compiler and pkg-config's i686 wrapper (from pkgconf:i386);
# protoc and the gRPC plug-in stay the amd64 ones. The :i386 -dev packages are derived from
# the list above (every architecture-specific -dev package), so adding a library there is
# enough for both builds.
i386_tools=(g++-i686-linux-gnu pkgconf:i386)

what=${1:-all}
case "$what" in
  all | native) ;;
  *)
    echo "usage: $0 [all|native]" >&2
    exit 2
    ;;
esac

SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=0

native_arch=$(dpkg --print-architecture)

# installed NAME[:ARCH]: whether the package is installed for ARCH (default the native one);
# an architecture-independent package counts for every architecture.
installed() {
  local name=${1%%:*} arch=$native_arch lines
  [[ "$1" == *:* ]] && arch=${1#*:}
  lines=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null || true)
  grep -qxE "($arch|all) install ok installed" <<<"$lines"
}

install_missing() {
  local missing=() p
  for p in "$@"; do
    installed "$p" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if ((!updated)); then
    $SUDO apt-get update -q
    updated=1
  fi
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
}

install_missing "${packages[@]}" "${native_only[@]}"
[[ "$what" == all ]] || exit 0

if ! grep -qx i386 <<<"$(dpkg --print-foreign-architectures)"; then
  $SUDO dpkg --add-architecture i386
  updated=0 # the package lists must be read again to see the i386 packages
fi

i386_packages=("${i386_tools[@]}")
for p in "${packages[@]}"; do
  [[ "$p" == *-dev ]] || continue
  # Architecture-independent (header-only) packages serve both builds as installed.
  [[ "$(dpkg-query -W -f='${Architecture}\n' "$p")" == all ]] && continue
  i386_packages+=("$p:i386")
done
install_missing "${i386_packages[@]}"
