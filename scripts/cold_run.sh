#!/usr/bin/env bash
# Times the whole CI run as a fresh clone on a machine of a given number of cores with an
# empty compiler cache: clones the checkout's HEAD (committed work only) into a temporary
# directory and runs .ci/run there, pinned to the given CPUs with taskset (nproc then counts
# them, so ctest runs that many jobs, and so does every build) and with a ccache directory
# of its own that starts empty. The stage times are in test.sh's summary at the end; the
# clone and its cache are removed afterwards. Needs about 30 GB of free disk.
#
# Usage: cold_run.sh [-c CPUS] [-k] [STAGE ...]
#   -c CPUS  the CPUs to run on, as taskset -c takes them (default 0-7: 8 cores)
#   -k       keep the clone, its build directories and its cache (the path is printed)
#   STAGE    test.sh's stages to run instead of all of them (.ci/run)
set -euo pipefail

usage() {
  echo "usage: $0 [-c CPUS] [-k] [format|native|i386|asan|fuzz ...]" >&2
  exit 2
}

cpus=0-7
keep=0
while getopts c:k opt; do
  case "$opt" in
    c) cpus=$OPTARG ;;
    k) keep=1 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))

root=$(cd "$(dirname "$0")/.." && pwd)
rev=$(git -C "$root" rev-parse HEAD)
ncpu=$(taskset -c "$cpus" nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-cold.XXXXXX")
# Some tests run programs of the build as another user ("nobody"): they must reach the tree.
chmod 755 "$work"
# shellcheck disable=SC2317  # called through the trap
cleanup() {
  if ((keep)); then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

git clone -q --shared --no-checkout "$root" "$work/src"
git -C "$work/src" checkout -q --detach "$rev"

export CCACHE_DIR=$work/ccache CCACHE_MAXSIZE=0 # no limit: it is removed at the end
mkdir -p "$CCACHE_DIR"
export CMAKE_BUILD_PARALLEL_LEVEL=$ncpu

echo "cold run of $rev on CPUs $cpus ($ncpu jobs), empty cache $CCACHE_DIR"
cd "$work/src"
start=$(date +%s)
rc=0
if (($#)); then
  taskset -c "$cpus" bash scripts/test.sh "$@" || rc=$?
else
  taskset -c "$cpus" bash .ci/run || rc=$?
fi
took=$(($(date +%s) - start))
printf 'cold run: exit %d after %dm%02ds\n' "$rc" $((took / 60)) $((took % 60))
ccache -s | grep -E '^ *(Hits|Misses):' | head -2 || true
exit "$rc"
