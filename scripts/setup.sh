#!/usr/bin/env bash
# The newcomer's first command: installs the dependencies, builds everything and runs
# the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build
exec build/agent/morvex-service "$@"
