#!/usr/bin/env bash
# Footprint of the idle agent: starts morvex-service (from a temporary install tree) against
# the fake management server, waits for "Started successfully", lets it idle, then reports
# its resident memory, thread count and CPU time. Targets: under 12 MiB resident, under 1 s
# of CPU per idle hour (a heart-beat a minute included).
#
#   bash scripts/bench_footprint.sh [BUILD_DIR] [IDLE_SECONDS]
#
# BUILD_DIR defaults to "build", IDLE_SECONDS to 60. AGENT_BIN names another agent binary.
# BENCH_STATE_CONFIG=1 has the fake server hand the agent one state configuration that
# gathers and uploads inventory every minute, its first refresh within 2 s of the start.
# As root the run happens in a private mount namespace with fresh /var/tmp, /dev/shm and
# /usr/local/share, so the agent's pid file, cold-start flag and inventory content hashes do
# not touch the machine's own.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
idle=${2:-60}
# shellcheck source=scripts/bench_agent_env.sh
. scripts/bench_agent_env.sh
bench_agent_env "$@"
if [ -n "${BENCH_STATE_CONFIG:-}" ]; then
  bench_start_fake --state-config
  export MORVEX_PELLON_STATE_MANAGER_START_DELAY_MS=2000
else
  bench_start_fake
fi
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
# Where the resident memory lies: /proc/PID/smaps summed by what each mapping holds
# (a file by its name; anonymous memory as heap, stack or "anonymous", which holds the
# threads' stacks and the malloc arenas of other threads than main).
breakdown=$(awk '
  /^[0-9a-f]+-[0-9a-f]+ / {
    name = (NF >= 6) ? $6 : "[anonymous]"
    sub(/.*\//, "", name)
    next
  }
  /^Rss:/           { rss[name] += $2 }
  /^Private_Dirty:/ { dirty[name] += $2 }
  END {
    for (n in rss) if (rss[n] > 0) printf "  %7d KiB  (private dirty %7d KiB)  %s\n", rss[n], dirty[n], n
  }' "/proc/$agent_pid/smaps" | sort -rn)
anon_maps=$(awk '/^[0-9a-f]+-[0-9a-f]+ / && NF < 6 {n++} END {print n + 0}' "/proc/$agent_pid/smaps")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$agent_pid/status")
# BENCH_SMAPS_OUT=FILE keeps the whole smaps of the idle agent for a closer look.
[ -z "${BENCH_SMAPS_OUT:-}" ] || cp "/proc/$agent_pid/smaps" "$BENCH_SMAPS_OUT"

awk -v rss="$rss_kib" -v threads="$threads" -v s="$start_ticks" -v e="$end_ticks" \
    -v hz="$ticks" -v idle="$idle" 'BEGIN {
  printf "resident memory:        %d KiB (%.2f MiB; target under 12 MiB)\n", rss, rss / 1024
  printf "threads:                %d\n", threads
  printf "CPU time at start-up:   %.2f s\n", s / hz
  printf "CPU time while idle:    %.2f s in %d s\n", (e - s) / hz, idle
  printf "CPU per idle hour:      %.2f s (target under 1 s; %d-tick resolution)\n", \
         (e - s) / hz * 3600 / idle, hz
}'
echo "resident memory by mapping ($anon_maps anonymous mappings):"
echo "$breakdown"
