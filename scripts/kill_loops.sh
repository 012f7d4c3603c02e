#!/bin/bash
# Kills the package installer's update and the plug-in manager's removal with SIGKILL at
# random moments, KILL_LOOP_ITERATIONS times each (default 200), in scratch install trees
# (the installer's in a private mount namespace: run as root), and checks after each kill
# that the next run finds one consistent state. Prints what the kills left.
# Usage: scripts/kill_loops.sh [build directory, default build]
# Both loops run; the status is 1 when either found a half-written state.
set -uo pipefail
build=${1:-build}
export KILL_LOOP_ITERATIONS=${KILL_LOOP_ITERATIONS:-200}
status=0
"$build/package_installer/package_installer_e2e_test" --gtest_also_run_disabled_tests \
  --gtest_filter='*.DISABLED_UpdateKillLoop' || status=1
"$build/pluginmanager/pluginmanager_inventory_e2e_test" --gtest_also_run_disabled_tests \
  --gtest_filter='*.DISABLED_RemovalKillLoop' || status=1
exit "$status"
