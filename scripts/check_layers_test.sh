#!/usr/bin/env bash
# Tests scripts/check_layers.sh on small trees: each case writes a few files into a fresh
# directory and states whether the check must pass or which violation it must print.
set -uo pipefail
check=$(cd "$(dirname "$0")" && pwd)/check_layers.sh
failures=0

# case NAME EXPECT FILE=TEXT...: EXPECT is "ok" or a text the check's output must contain.
case_() {
  local name=$1 expect=$2 dir out rc entry path
  shift 2
  dir=$(mktemp -d)
  for entry in "$@"; do
    path=${entry%%=*}
    mkdir -p "$dir/$(dirname "$path")"
    printf '%b\n' "${entry#*=}" >"$dir/$path"
  done
  out=$(bash "$check" "$dir" 2>&1)
  rc=$?
  if [[ "$expect" == ok ]]; then
    if ((rc != 0)); then
      echo "FAIL $name: expected a pass, got exit $rc:"$'\n'"$out"
      failures=$((failures + 1))
    fi
  elif ((rc == 0)) || [[ "$out" != *"$expect"* ]]; then
    echo "FAIL $name: expected exit 1 with \"$expect\", got exit $rc:"$'\n'"$out"
    failures=$((failures + 1))
  fi
  rm -rf "$dir"
}

# The sources of a well-layered tree, reused by the cases below.
good=(
  'base/a.h=#pragma once'
  'common/b.h=#include "base/a.h"'
  'cli/c.h=#include "common/b.h"\n#include "base/a.h"'
  'agent/d.cpp=#include "cli/c.h"\n#include "agent/d.h"'
  'pluginmanager/main.cpp=#include "common/b.h"'
  'daemon/e.cpp=#include "base/a.h"'
  'common/b_test.cpp=#include "testing/server/fake.h"'
  'common/flag/test_support.h=#include "testing/doubles/doubles.h"'
  'testing/server/fake.h=#include "common/b.h"'
  'base/CMakeLists.txt=morvex_library(base SOURCES a.cpp DEPS fmt::fmt)'
  'common/CMakeLists.txt=morvex_library(common_util\n  SOURCES b.cpp\n  DEPS base)\nmorvex_test(common_util_test SOURCES b_test.cpp DEPS common_util testing_server)'
  'testing/server/CMakeLists.txt=morvex_library(testing_server SOURCES fake.cpp DEPS common_util)'
  'package_installer/CMakeLists.txt=morvex_library(package_installer_db SOURCES db.cpp DEPS base)'
)

case_ "a well-layered tree passes" ok "${good[@]}"
case_ "base includes common" 'base/x.cpp:2: base/ must not include common/b.h' \
  "${good[@]}" 'base/x.cpp=// x\n#include "common/b.h"'
case_ "common includes agent" 'common/y.h:1: common/ must not include agent/d.h' \
  "${good[@]}" 'common/y.h=#include "agent/d.h"'
case_ "a program includes another program" 'pluginmanager/p.cpp:1: pluginmanager/ must not include agent/d.h' \
  "${good[@]}" 'pluginmanager/p.cpp=#include "agent/d.h"'
case_ "siblings of one layer" 'cli/s.cpp:1: cli/ must not include service/w.h' \
  "${good[@]}" 'service/w.h=#pragma once' 'cli/s.cpp=#include "service/w.h"'
case_ "the daemon uses common" 'daemon/f.cpp:1: daemon/ must not include common/b.h' \
  "${good[@]}" 'daemon/f.cpp=#include "common/b.h"'
case_ "the installer uses common" 'package_installer/g.cpp:1: package_installer/ must not include common/b.h' \
  "${good[@]}" 'package_installer/g.cpp=  #  include "common/b.h"'
case_ "product code includes testing" 'common/h.cpp:1: common/ must not include testing/server/fake.h' \
  "${good[@]}" 'common/h.cpp=#include "testing/server/fake.h"'
case_ "testing includes a program" 'testing/t.h:1: testing/ must not include agent/d.h' \
  "${good[@]}" 'testing/t.h=#include "agent/d.h"'
case_ "base links common" 'base/CMakeLists.txt:3: base_x (base/) must not link common_util' \
  "${good[@]}" 'base/CMakeLists.txt=morvex_library(base SOURCES a.cpp)\n\nmorvex_library(base_x\n  SOURCES x.cpp\n  DEPS base\n  PRIVATE_DEPS common_util)'
case_ "a library links testing" 'common/CMakeLists.txt:1: common_z (common/) must not link testing_server' \
  "${good[@]}" 'common/CMakeLists.txt=morvex_library(common_z SOURCES z.cpp DEPS base testing_server)\nmorvex_library(common_util SOURCES b.cpp)'
case_ "target_link_libraries upward" 'common/CMakeLists.txt:3: common_util (common/) must not link agent_x' \
  "${good[@]}" 'agent/CMakeLists.txt=morvex_library(agent_x SOURCES d.cpp)' \
  'common/CMakeLists.txt=morvex_library(common_util SOURCES b.cpp)\n# target_link_libraries(common_util agent_x) in a comment is fine\ntarget_link_libraries(common_util PRIVATE agent_x)'
case_ "the installer links common" 'package_installer/CMakeLists.txt:1: package_installer_db (package_installer/) must not link common_util' \
  "${good[@]}" 'package_installer/CMakeLists.txt=morvex_library(package_installer_db SOURCES db.cpp DEPS base common_util)'

if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "check_layers_test: all cases passed"
