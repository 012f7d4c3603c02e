#!/usr/bin/env bash
# Footprint of the idle agent: starts morvex-service (from a temporary install tree) against
# the fake management server, waits for "Started successfully", lets it idle, then reports
# its resident memory, thread count and CPU time. Targets: under 12 MiB resident, under 1 s
# of CPU per idle hour (a heart-beat a minute included).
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
# shellcheck source=scripts/bench_agent_env.sh
. scripts/bench_agent_env.sh
bench_agent_env "$@"
bench_start_fake
bench_start_agent
log=$work/P/1.0.0.0/log/morvex_pellon_main.log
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
