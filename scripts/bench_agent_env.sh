# Sourced by the agent benchmarks (bench_footprint.sh, bench_tasks.sh): the agent in a
# temporary install tree against the fake management server, on loopback.
#
#   bench_agent_env "$@"                     once, first: as root re-runs the calling script in
#                                            a private mount namespace with fresh /var/tmp,
#                                            /dev/shm and /usr/local/share (the inventory's
#                                            content hashes); sets work, agent_bin and fake_bin
#   bench_start_fake [fake server args...]   starts the server; its output goes to $work/fake.log
#   bench_start_agent                        starts the agent; sets agent_pid
# An exit trap stops both and removes $work. BUILD_DIR is the first argument of the caller
# ("build" by default); AGENT_BIN names another agent binary.

bench_agent_env() {
  local build=${1:-build}
  agent_bin=${AGENT_BIN:-$build/agent/morvex-service}
  fake_bin=$build/testing/fakeagentenv/fake_management_server
  for f in "$agent_bin" "$fake_bin"; do
    [ -x "$f" ] || { echo "missing $f: build it first (bash scripts/build.sh $build)" >&2; exit 1; }
  done
  if [ "$(id -u)" = 0 ] && [ -z "${BENCH_AGENT_NS:-}" ] && command -v unshare >/dev/null; then
    exec unshare --mount --propagation private env BENCH_AGENT_NS=1 bash "$0" "$@"
  fi
  if [ -n "${BENCH_AGENT_NS:-}" ]; then
    mount -t tmpfs -o mode=1777 tmpfs /var/tmp
    mount -t tmpfs -o mode=1777 tmpfs /dev/shm
    mount -t tmpfs -o mode=1777 tmpfs /usr/local/share
  fi
  work=$(mktemp -d)
  fake_pid=""
  agent_pid=""
  trap bench_cleanup EXIT
}

bench_cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [ -n "$fake_pid" ] && kill -TERM "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null
  rm -rf "$work"
}

bench_start_fake() {
  "$fake_bin" --dir "$work" --env-file "$work/env" "$@" >"$work/fake.log" 2>&1 &
  fake_pid=$!
  for _ in $(seq 300); do [ -s "$work/env" ] && break; sleep 0.1; done
  [ -s "$work/env" ] ||
    { echo "the fake management server did not start" >&2; cat "$work/fake.log" >&2; exit 1; }
  # shellcheck disable=SC1091
  . "$work/env"
}

bench_start_agent() {
  mkdir -p "$work/P/1.0.0.0" "$work/tmp"
  cp "$agent_bin" "$work/P/1.0.0.0/morvex-service"
  (cd "$work" && TMPDIR="$work/tmp" exec "$work/P/1.0.0.0/morvex-service" </dev/null >"$work/console" 2>&1) &
  agent_pid=$!
}
