#!/usr/bin/env bash
# Runs scripts/setup.sh on an existing build until the agent has started, stops it, and
# checks that the machine's own pid file and cold-start flag were left as they were.
# Usage: setup_test.sh BUILD_DIR. Needs root (exit status 77, a skip, otherwise).
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
command -v unshare >/dev/null || { echo "needs unshare"; exit 77; }

watched=(/var/tmp/morvex-service.pid /dev/shm/morvex-pellon-agent-coldstarted)
state() { for f in "${watched[@]}"; do stat -c '%n %i %Y %s' "$f" 2>/dev/null || echo "$f none"; done; }
before=$(state)

out=$(mktemp)
trap 'rm -f "$out"' EXIT
SETUP_SKIP_BUILD=1 SETUP_BUILD_DIR="$build" setsid bash "$root/scripts/setup.sh" >"$out" 2>&1 &
setup=$!
started=""
for _ in $(seq 600); do
  grep -q "Started successfully" "$out" && { started=1; break; }
  kill -0 "$setup" 2>/dev/null || break
  sleep 0.1
done
kill -TERM -- "-$setup" 2>/dev/null || true
wait "$setup" 2>/dev/null || true
[ -n "$started" ] || { echo "the agent did not start:"; cat "$out"; exit 1; }

after=$(state)
if [ "$before" != "$after" ]; then
  echo "setup.sh touched the machine's own files:"
  diff <(echo "$before") <(echo "$after") || true
  exit 1
fi
echo "ok"
