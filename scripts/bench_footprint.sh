#!/usr/bin/env bash
# Footprint of the idle agent: starts morvex-service (from a temporary install tree) against
# the fake management server, waits for "Started successfully", lets it idle, then reports
# its resident memory, thread count and CPU time. Targets: under 12 MiB resident, under 1 s
# of CPU per idle hour.
#
#   bash scripts/bench_footprint.sh [BUILD_DIR] [IDLE_SECONDS]
#
# BUILD_DIR defaults to "build", IDLE_SECONDS to 60. AGENT_BIN names another agent binary.
# As root the run happens in a private mount namespace with fresh /var/tmp and /dev/shm, so
# the agent's pid file and cold-start flag do not touch the machine's own.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
idle=${2:-60}
agent_bin=${AGENT_BIN:-$build/agent/morvex-service}
fake_bin=$build/testing/fakeagentenv/fake_management_server
for f in "$agent_bin" "$fake_bin"; do
  [ -x "$f" ] || { echo "missing $f: build it first (bash scripts/build.sh $build)" >&2; exit 1; }
done

if [ "$(id -u)" = 0 ] && [ -z "${BENCH_FOOTPRINT_NS:-}" ] && command -v unshare >/dev/null; then
  exec unshare --mount --propagation private env BENCH_FOOTPRINT_NS=1 bash "$0" "$@"
fi
if [ -n "${BENCH_FOOTPRINT_NS:-}" ]; then
  mount -t tmpfs -o mode=1777 tmpfs /var/tmp
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm
fi

work=$(mktemp -d)
fake_pid=""
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [ -n "$fake_pid" ] && kill -TERM "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$fake_bin" --dir "$work" --env-file "$work/env" >"$work/fake.log" 2>&1 &
fake_pid=$!
for _ in $(seq 300); do [ -s "$work/env" ] && break; sleep 0.1; done
[ -s "$work/env" ] || { echo "the fake management server did not start" >&2; cat "$work/fake.log" >&2; exit 1; }
# shellcheck disable=SC1091
. "$work/env"

mkdir -p "$work/P/1.0.0.0" "$work/tmp"
cp "$agent_bin" "$work/P/1.0.0.0/morvex-service"
log=$work/P/1.0.0.0/log/morvex_pellon_main.log
(cd "$work" && TMPDIR="$work/tmp" exec "$work/P/1.0.0.0/morvex-service" </dev/null >"$work/console" 2>&1) &
agent_pid=$!
for _ in $(seq 600); do grep -q "Started successfully" "$log" 2>/dev/null && break; sleep 0.1; done
grep -q "Started successfully" "$log" 2>/dev/null ||
  { echo "the agent did not start" >&2; cat "$work/console" "$log" >&2 2>/dev/null; exit 1; }

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
start_ticks=$(cpu_ticks)
echo "agent started (pid $agent_pid); idling ${idle} s ..."
sleep "$idle"
end_ticks=$(cpu_ticks)
rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$agent_pid/status")

awk -v rss="$rss_kib" -v threads="$threads" -v s="$start_ticks" -v e="$end_ticks" \
    -v hz="$ticks" -v idle="$idle" 'BEGIN {
  printf "resident memory:        %d KiB (%.2f MiB; target under 12 MiB)\n", rss, rss / 1024
  printf "threads:                %d\n", threads
  printf "CPU time at start-up:   %.2f s\n", s / hz
  printf "CPU time while idle:    %.2f s in %d s\n", (e - s) / hz, idle
  printf "CPU per idle hour:      %.2f s (target under 1 s; %d-tick resolution)\n", \
         (e - s) / hz * 3600 / idle, hz
}'
