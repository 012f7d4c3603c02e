#!/usr/bin/env bash
# Kick to final report: starts morvex-service (from a temporary install tree) against the
# fake management server, which kicks it N times over the notification web socket, one kick
# after the other's task has finished; each kick's fetch gets one short shell task ("echo").
# Reports the median, fastest and slowest time from the kick to that task's finish report.
#
#   bash scripts/bench_kick.sh [BUILD_DIR] [N]
#
# BUILD_DIR defaults to "build", N to 50. AGENT_BIN names another agent binary. As root
# the run happens in a private mount namespace with fresh /var/tmp and /dev/shm.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${2:-50}
# shellcheck source=scripts/bench_agent_env.sh
. scripts/bench_agent_env.sh
bench_agent_env "$@"
bench_start_fake --kicks "$count"
bench_start_agent
done_kicks() { grep -c "^kick to final report: " "$work/fake.log" || true; }
for _ in $(seq 12000); do [ "$(done_kicks)" -ge "$count" ] && break; sleep 0.01; done
[ "$(done_kicks)" -ge "$count" ] || { echo "only $(done_kicks) of $count kicks ended" >&2; exit 1; }
if grep -q "^kick to final report: [0-9]* none" "$work/fake.log"; then
  echo "a kick's task sent no finish report within 30 s" >&2
  exit 1
fi
grep "^kick to final report: " "$work/fake.log" | awk '{print $6}' | sort -g | awk '
  { v[NR] = $1 }
  END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "kicks:                        %d (task: one echo, SendStart off)\n", NR
    printf "kick to final report, median: %.1f ms\n", m
    printf "fastest / slowest:            %.1f / %.1f ms\n", v[1], v[NR]
  }'
