#!/usr/bin/env bash
# The newcomer's first command: installs the dependencies, builds everything and runs the
# agent in the foreground against the project's own fake management server (on loopback),
# from a temporary install tree. Ctrl-C stops both.
#
# Nothing outside the temporary tree is touched. As root (sudo included) the agent runs in
# a private mount namespace with fresh /var/tmp, /dev/shm and /run: its pid file and
# cold-start flag have fixed paths there, and an empty /run hides the machine's service
# manager and bus.
#
# SETUP_BUILD_DIR names the build directory (default "build"); with SETUP_SKIP_BUILD=1 it is
# used as it stands, without installing or building anything.
set -euo pipefail
cd "$(dirname "$0")/.."
self=$PWD/scripts/setup.sh
build=${SETUP_BUILD_DIR:-build}

if [ -z "${MORVEX_SETUP_NS:-}" ] && [ -z "${SETUP_SKIP_BUILD:-}" ]; then
  bash scripts/deps.sh
  bash scripts/build.sh "$build"
fi
if [ "$(id -u)" = 0 ] && [ -z "${MORVEX_SETUP_NS:-}" ]; then
  command -v unshare >/dev/null ||
    { echo "unshare (util-linux) is needed to keep the agent off the machine's own files" >&2; exit 1; }
  exec unshare --mount --propagation private env MORVEX_SETUP_NS=1 bash "$self" "$@"
fi
if [ -n "${MORVEX_SETUP_NS:-}" ]; then
  mount -t tmpfs -o mode=1777 tmpfs /var/tmp
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm
  mount -t tmpfs -o mode=0755 tmpfs /run
fi

work=$(mktemp -d)
"$build"/testing/fakeagentenv/fake_management_server --dir "$work" --env-file "$work/env" &
fake=$!
trap 'kill "$fake" 2>/dev/null; rm -rf "$work"' EXIT
while [ ! -s "$work/env" ]; do
  kill -0 "$fake" 2>/dev/null || { echo "the fake management server did not start" >&2; exit 1; }
  sleep 0.1
done
# MORVEX_PELLON_SERVER_HOST, MORVEX_PELLON_CERT_PATH, MORVEX_PELLON_METADATA_ADDRESS
# shellcheck disable=SC1091
. "$work/env"
# The cloud's own domains are not asked: regional look-ups stay on loopback too.
export MORVEX_PELLON_INTRANET_DOMAIN_SUFFIX=.axt.localhost:1
export MORVEX_PELLON_PUBLIC_DOMAIN_SUFFIX_DASH=-axt.localhost:1
export MORVEX_PELLON_PUBLIC_DOMAIN_SUFFIX_DOT=.axt.localhost:1

install="$work/P/1.0.0.0"
mkdir -p "$install/log" "$work/tmp"
cp "$build"/agent/morvex-service "$install/"
echo "agent log: $install/log/morvex_pellon_main.log"
tail -n +1 -F "$install/log/morvex_pellon_main.log" 2>/dev/null &
tailer=$!
trap 'kill "$fake" "$tailer" 2>/dev/null; rm -rf "$work"' EXIT
status=0
TMPDIR="$work/tmp" "$install/morvex-service" "$@" || status=$?
exit "$status"
