#!/usr/bin/env bash
# Many tasks at once: starts morvex-service (from a temporary install tree) against the fake
# management server, whose start-up task list holds N one-line shell tasks without start
# reports; the agent runs them concurrently under its default hard limit. Reports the wall
# time from the start-up fetch to the last finish report, the agent's own CPU time per task
# in that time (its children's not counted), its peak resident memory, and beside them N concurrent
# "sh -c" runs of the same scripts.
#
#   bash scripts/bench_tasks.sh [BUILD_DIR] [N]
#
# BUILD_DIR defaults to "build", N to 200. AGENT_BIN names another agent binary. As root
# the run happens in a private mount namespace with fresh /var/tmp and /dev/shm.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
count=${2:-200}
# shellcheck source=scripts/bench_agent_env.sh
. scripts/bench_agent_env.sh
bench_agent_env "$@"
now_ms() { date +%s%3N; }
bench_start_fake --tasks "$count"
bench_start_agent
finished() { grep -c "^task report: /tarsk/api/v1/task/finish" "$work/fake.log" || true; }
for _ in $(seq 600); do grep -q "reason=startup" "$work/fake.log" && break; sleep 0.01; done
start=$(now_ms)
start_ticks=$(awk '{print $14 + $15}' "/proc/$agent_pid/stat")
for _ in $(seq 12000); do [ "$(finished)" -ge "$count" ] && break; sleep 0.01; done
end=$(now_ms)
[ "$(finished)" -ge "$count" ] || { echo "only $(finished) of $count tasks finished" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
cpu_ticks=$(($(awk '{print $14 + $15}' "/proc/$agent_pid/stat") - start_ticks))
hwm_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$agent_pid/status")

sh_start=$(now_ms)
start_ticks=$(awk '{print $14 + $15}' "/proc/$agent_pid/stat")
for k in $(seq "$count"); do sh -c "echo task $k" >/dev/null & done
wait_pids=$(jobs -p | grep -v -x -e "$fake_pid" -e "$agent_pid" || true)
for p in $wait_pids; do wait "$p" 2>/dev/null || true; done
sh_end=$(now_ms)

awk -v n="$count" -v wall="$((end - start))" -v cpu="$cpu_ticks" -v hz="$ticks" \
    -v hwm="$hwm_kib" -v sh="$((sh_end - sh_start))" 'BEGIN {
  printf "tasks:                      %d (one line each, SendStart off)\n", n
  printf "wall time, fetch to last:   %d ms\n", wall
  printf "agent CPU (own, no child):  %.2f s in all, %.2f ms per task (%d-tick resolution)\n", \
         cpu / hz, cpu / hz * 1000 / n, hz
  printf "agent peak resident memory: %d KiB (%.2f MiB)\n", hwm, hwm / 1024
  printf "%d concurrent sh runs:     %d ms wall\n", n, sh
}'
