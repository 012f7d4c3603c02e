#!/usr/bin/env bash
# Runs the whole test suite: installs the dependencies, checks the formatting and the package
# layers, then builds and tests each configuration in its own build directory:
#   native  build/       amd64, every test
#   i386    build-i386/  the 32-bit product build: every program and the unit tests (the
#                        end-to-end tests are not built), run as i386 binaries
#   asan    build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer, every test; any
#                        report fails the test
#   fuzz    build-fuzz/  the libFuzzer targets, built with clang under AddressSanitizer +
#                        UndefinedBehaviorSanitizer; built, not run (run them by hand)
#
# Usage: test.sh [format|native|i386|asan|fuzz ...]   (default: all of them, in that order)
# Each stage's time is printed as it ends and again in a summary at the end. Every selected
# stage runs even when an earlier one failed; the exit status is non-zero if any failed.
# shellcheck disable=SC2317  # the check functions are called through stage()
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD

stages=("$@")
((${#stages[@]})) || stages=(format native i386 asan fuzz)
for s in "${stages[@]}"; do
  case "$s" in
    format | native | i386 | asan | fuzz) ;;
    *)
      echo "usage: $0 [format|native|i386|asan|fuzz ...]" >&2
      exit 2
      ;;
  esac
done

jobs=$(nproc)
# ccache keys on paths relative to the checkout, so another clone of the tree hits the
# same cache; CI clones into a fresh folder each run.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
[[ "${CI:-}" != true ]] || export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

summary=()
failed=0
total_passed=0
total_failed=0

# stage NAME COMMAND...: runs one timed stage and records its result.
stage() {
  local name=$1 start end rc
  shift
  echo
  echo "==> $name"
  start=$(date +%s)
  "$@"
  rc=$?
  end=$(date +%s)
  local took=$((end - start))
  local result=ok
  ((rc == 0)) || {
    result="FAILED (exit $rc)"
    failed=1
  }
  printf '==> %s: %s in %dm%02ds\n' "$name" "$result" $((took / 60)) $((took % 60))
  summary+=("$(printf '%-14s %6ds  %s' "$name" "$took" "$result")")
  return "$rc"
}

# run_ctest BUILD_DIR [ctest args...]: runs the tests and adds ctest's counts to the totals.
run_ctest() {
  local dir=$1 log rc line
  shift
  log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  # "100% tests passed, 0 tests failed out of 42"
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [[ "$line" =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$((total_failed + BASH_REMATCH[1]))
    total_passed=$((total_passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  elif ((rc != 0)); then
    total_failed=$((total_failed + 1))
  fi
  rm -f "$log"
  return "$rc"
}

check_format() {
  local files
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
      '*.h' '*.hpp' '*.cc' '*.cpp' | sort -u)
  else
    mapfile -t files < <(find . -path './build*' -prune -o -path ./.git -prune -o \
      -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cc' -o -name '*.cpp' \) -print | sort)
  fi
  local existing=()
  for f in "${files[@]}"; do [[ -f "$f" ]] && existing+=("$f"); done
  echo "clang-format: checking ${#existing[@]} files"
  ((${#existing[@]})) || return 0
  printf '%s\0' "${existing[@]}" | xargs -0 -n 50 -P "$jobs" clang-format --dry-run -Werror
}

# Package dependencies run one way (scripts/check_layers.sh); the check's own cases first.
check_layers() {
  bash scripts/check_layers_test.sh && bash scripts/check_layers.sh
}

# Every executable of the i386 build, programs and tests alike, must be 32-bit x86.
check_i386_binaries() {
  local bad=0 f info programs=()
  while IFS= read -r -d '' f; do
    info=$(file -b "$f")
    [[ "$info" == ELF* ]] || continue
    if [[ "$info" != "ELF 32-bit LSB"*"Intel 80386"* ]]; then
      echo "not an i386 binary: $f: $info" >&2
      bad=1
    fi
  done < <(find build-i386 -path '*/CMakeFiles' -prune -o -type f -perm -u+x -print0)
  for p in morvex-service vyq-plugin-manager morvex_pellon_update pellon_daemon morvex_installer; do
    while IFS= read -r f; do programs+=("$f"); done < <(find build-i386 -type f -name "$p")
  done
  for f in "${programs[@]}"; do echo "$f: $(file -b "$f")"; done
  ((${#programs[@]})) || {
    echo "no program was built" >&2
    bad=1
  }
  # And the 32-bit agent runs here.
  local agent=build-i386/agent/morvex-service version
  if [[ -x "$agent" ]]; then
    if version=$(timeout 60 "$agent" --version </dev/null 2>&1); then
      echo "$agent --version: $version"
    else
      echo "$agent --version failed: $version" >&2
      bad=1
    fi
  fi
  return "$bad"
}

# The fuzz targets, with clang under the sanitizers; only they and what they link are built.
build_fuzzers() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja \
    -DMORVEX_BUILD_FUZZERS=ON -DMORVEX_BUILD_TESTS=OFF -DMORVEX_BUILD_BENCHMARKS=OFF \
    -DSANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" &&
    cmake --build build-fuzz --target morvex_fuzzers
}

deps_for=all
if [[ " ${stages[*]} " != *" i386 "* ]]; then deps_for=native; fi
stage deps bash scripts/deps.sh "$deps_for"
if ((failed)); then
  echo "installing the dependencies failed" >&2
  exit 1
fi

for s in "${stages[@]}"; do
  case "$s" in
    format)
      stage format check_format
      stage layers check_layers
      ;;
    native)
      stage "native build" bash scripts/build.sh build &&
        stage "native test" run_ctest build
      ;;
    i386)
      # Only what the stage runs: the programs and the unit tests.
      stage "i386 build" bash scripts/build.sh build-i386 \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686.cmake" \
        -DMORVEX_BUILD_BENCHMARKS=OFF -DMORVEX_BUILD_E2E_TESTS=OFF &&
        stage "i386 check" check_i386_binaries &&
        stage "i386 test" run_ctest build-i386 -LE e2e
      ;;
    asan)
      # -O1 without NDEBUG: the sanitizers' usual level, and assertions stay on. Every
      # report ends the process (-fno-sanitize-recover=all), so it fails its test.
      # allow_user_segv_handler lets the death tests of our own fatal-signal handler
      # install it in place of the sanitizer's; elsewhere the sanitizer's report stays.
      stage "asan build" bash scripts/build.sh build-asan -DSANITIZE=address,undefined \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
        -DMORVEX_BUILD_BENCHMARKS=OFF &&
        ASAN_OPTIONS=${ASAN_OPTIONS:-allow_user_segv_handler=1:detect_stack_use_after_return=1} \
          UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
          LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0} \
          stage "asan test" run_ctest build-asan
      ;;
    fuzz)
      stage "fuzz build" build_fuzzers
      ;;
  esac
done

echo
echo "==> summary"
printf '%s\n' "${summary[@]}"
ran_tests=0
[[ " ${stages[*]} " == *" native "* || " ${stages[*]} " == *" i386 "* ||
  " ${stages[*]} " == *" asan "* ]] && ran_tests=1
((!ran_tests)) || echo "total: $total_passed passed, $total_failed failed"
exit "$failed"
