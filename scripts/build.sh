#!/usr/bin/env bash
# Configures and builds one configuration. Usage: build.sh [BUILD_DIR] [extra cmake args...]
# The configure step runs every time (it is quick), so new package directories and source
# files are picked up; the extra cmake arguments are kept in the build directory's cache.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja "$@"
cmake --build "$dir"
