#!/usr/bin/env bash
# Keeps the package dependencies one-way. Each top-level directory is a layer:
#
#   base/                                   plumbing, depends on nothing of ours
#   common/                                 base
#   cli/ service/ interprocess/ sdk/        base, common
#   agent/ pluginmanager/ update/           base, common and the layer above
#   daemon/ package_installer/              base only
#   testing/                                test support: anything up to cli/, service/ ...
#
# A package uses its own directory and lower layers only: never a higher layer, nor a
# sibling of its own layer. Only tests, benchmarks and their support files (names ending
# in _test, _benchmark or _bench, and test_support/test_fixture headers) and testing/
# itself use testing/. Both the #include "dir/..." lines of the C++ sources and the
# project targets named in the CMake files (morvex_library, morvex_test, morvex_benchmark,
# add_executable, target_link_libraries) are checked.
#
# Usage: check_layers.sh [ROOT]   (default: the checkout this script is in)
# Prints each violation as FILE:LINE: message and exits 1 when there is any.
set -uo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2

# The rank of each top-level directory; a package may use strictly lower ranks. daemon and
# package_installer are special-cased below (base only).
layers='base=0 common=1 cli=2 service=2 interprocess=2 sdk=2 testing=3
agent=4 pluginmanager=4 update=4 daemon=4 package_installer=4'

list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- "$@"
  else
    local args=() p
    for p in "$@"; do args+=(-o -name "$p"); done
    find . -path './build*' -prune -o -path ./.git -prune -o -type f \( "${args[@]:1}" \) \
      -print | sed 's|^\./||'
  fi
}

mapfile -t sources < <(list_files '*.h' '*.hpp' '*.cc' '*.cpp' | sort -u)
mapfile -t cmakes < <(list_files '*CMakeLists.txt' | sort -u)
existing_sources=()
for f in "${sources[@]}"; do [[ -f "$f" ]] && existing_sources+=("$f"); done
existing_cmakes=()
for f in "${cmakes[@]}"; do [[ -f "$f" ]] && existing_cmakes+=("$f"); done

# The awk program: rules shared by both checks, then one pass over the inputs.
#   allowed(from, to, test): whether directory `from` may use directory `to`.
common_awk='
function setup(   n, parts, i, kv) {
  n = split(LAYERS, parts, /[ \n]+/)
  for (i = 1; i <= n; i++) {
    if (parts[i] == "") continue
    split(parts[i], kv, "=")
    rank[kv[1]] = kv[2] + 0
  }
}
function allowed(from, to, test) {
  if (!(from in rank) || !(to in rank)) return 1
  if (from == to) return 1
  if (to == "testing") return test || from == "testing"
  if (from == "daemon" || from == "package_installer") return to == "base"
  return rank[to] < rank[from]
}
function top_of_path(p,   i) {
  i = index(p, "/")
  return i ? substr(p, 1, i - 1) : ""
}
function is_test_file(p,   name) {
  name = p
  sub(/.*\//, "", name)
  return name ~ /_(test|benchmark|bench)\.(h|hpp|cc|cpp)$/ || name ~ /test_(support|fixture)/
}
# The top-level directory of a project target name (common_util -> common), or "".
function top_of_target(t,   best, d) {
  best = ""
  for (d in rank)
    if ((t == d || index(t, d "_") == 1) && length(d) > length(best)) best = d
  return best
}
function report(where, msg) {
  printf "%s: %s\n", where, msg
  bad = 1
}
'

bad=0

# Includes.
if ((${#existing_sources[@]})); then
  printf '%s\0' "${existing_sources[@]}" |
    xargs -0 grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' /dev/null |
    awk -v LAYERS="$layers" "$common_awk"'
      BEGIN { setup() }
      {
        # FILE:LINE:#include "dir/x.h"
        file = $0; sub(/:.*/, "", file)
        rest = substr($0, length(file) + 2)
        line = rest; sub(/:.*/, "", line)
        inc = rest; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
        from = top_of_path(file); to = top_of_path(inc)
        if (from == "" || to == "" || !(from in rank) || !(to in rank)) next
        if (!allowed(from, to, is_test_file(file)))
          report(file ":" line, from "/ must not include " inc)
      }
      END { exit bad }' || bad=1
fi

# Targets. Each CMake file is read whole (comments removed) and its calls taken apart.
if ((${#existing_cmakes[@]})); then
  awk -v LAYERS="$layers" "$common_awk"'
    BEGIN { setup() }
    FNR == 1 { if (prev != "") scan(prev, text); prev = FILENAME; text = ""; nl = 0 }
    {
      l = $0
      sub(/#.*/, "", l)
      text = text " " l " @" FNR "@"
    }
    END {
      if (prev != "") scan(prev, text)
      for (i = 1; i <= ncalls; i++) check(i)
      exit bad
    }
    # Records every call of interest: its file, line, kind, target and named targets.
    function scan(file, s,   re, call, head, body, n, words, i, w, lineno, kind, name, j) {
      re = "(morvex_library|morvex_test|morvex_benchmark|add_executable|target_link_libraries)[ \t]*\\([^)]*\\)"
      while (match(s, re)) {
        call = substr(s, RSTART, RLENGTH)
        before = substr(s, 1, RSTART - 1)
        s = substr(s, RSTART + RLENGTH)
        lineno = 0
        if (match(before, /@[0-9]+@[^@]*$/)) lineno = substr(before, RSTART + 1) + 0
        head = call; sub(/[ \t]*\(.*/, "", head)
        body = call; sub(/^[^(]*\(/, "", body); sub(/\)$/, "", body)
        gsub(/@[0-9]+@/, " ", body)
        n = split(body, words, /[ \t]+/)
        j = 0
        name = ""
        ncalls++
        for (i = 1; i <= n; i++) {
          w = words[i]
          if (w == "") continue
          if (name == "") { name = w; continue }
          cw[ncalls, ++j] = w
        }
        cn[ncalls] = j
        cfile[ncalls] = file
        cline[ncalls] = lineno + 1
        cname[ncalls] = name
        ckind[ncalls] = head
        if (head == "morvex_library") lib[name] = 1
        else if (head == "morvex_test" || head == "morvex_benchmark") testtarget[name] = 1
      }
    }
    function check(i,   from, test, j, w, to) {
      from = top_of_path(cfile[i])
      if (!(from in rank)) return
      test = (cname[i] in testtarget)
      for (j = 1; j <= cn[i]; j++) {
        w = cw[i, j]
        if (!(w in lib)) continue
        to = top_of_target(w)
        if (to == "") continue
        if (!allowed(from, to, test))
          report(cfile[i] ":" cline[i], cname[i] " (" from "/) must not link " w)
      }
    }' "${existing_cmakes[@]}" || bad=1
fi

if ((bad)); then
  echo "layer check: a package uses a higher layer (see scripts/check_layers.sh)" >&2
  exit 1
fi
echo "layer check: ${#existing_sources[@]} sources and ${#existing_cmakes[@]} CMake files keep the layers"
