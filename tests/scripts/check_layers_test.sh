#!/usr/bin/env bash
# scripts/check-layers on small fixture trees: each wrong include or dependency is reported
# with its file, a sound tree passes, and so does the real tree.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
check="$repo/scripts/check-layers"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0

# A tree of three layers: low, mid (lib-mid and lib-side) and high. lib-mid depends on
# lib-low privately; lib-high on lib-mid publicly, and lib-mid's public headers need nothing.
fixture() {
  local root="$tmp/$1"
  mkdir -p "$root/libs"
  printf 'low: lib-low\nmid: lib-mid lib-side\nhigh: lib-high\n' >"$root/libs/layers.txt"
  lib "$root" lib-low low ""
  lib "$root" lib-side side ""
  lib "$root" lib-mid mid "PRIVATE_DEPS lib-low"
  lib "$root" lib-high high "PUBLIC_DEPS lib-mid"
  echo '#include "low/low.hpp"' >>"$root/libs/lib-mid/src/mid.cpp"
  echo '#include "mid/mid.hpp"' >>"$root/libs/lib-high/include/high/high.hpp"
  echo "$root"
}

lib() {  # root name include-dir deps
  local d="$1/libs/$2"
  mkdir -p "$d/include/$3" "$d/src" "$d/tests"
  echo "kestovan_add_library($2 $4)" >"$d/CMakeLists.txt"
  echo '#pragma once' >"$d/include/$3/$3.hpp"
  echo "#include \"$3/$3.hpp\"" >"$d/src/$3.cpp"
}

# expect <case> <expected exit> <text the output must hold> <root>
expect() {
  local out rc=0
  out="$("$check" --root "$4" 2>&1)" || rc=$?
  if [ "$rc" -ne "$2" ] || ! grep -qF -- "$3" <<<"$out"; then
    echo "FAIL $1: exit $rc (wanted $2), output:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

root="$(fixture sound)"
expect "sound tree passes" 0 "4 libraries follow their layers" "$root"

root="$(fixture upward)"
echo '#include "high/high.hpp"' >>"$root/libs/lib-low/src/low.cpp"
expect "include of a higher library" 1 "libs/lib-low/src/low.cpp: includes high/high.hpp of lib-high, a library above lib-low" "$root"

root="$(fixture undeclared)"
echo '#include "side/side.hpp"' >>"$root/libs/lib-mid/src/mid.cpp"
expect "include of a library not depended on" 1 "libs/lib-mid/src/mid.cpp: includes side/side.hpp of lib-side, which lib-mid does not depend on" "$root"

root="$(fixture private-through)"
echo '#include "low/low.hpp"' >>"$root/libs/lib-high/src/high.cpp"
expect "private dependency of a dependency" 1 "includes low/low.hpp of lib-low, which lib-high does not depend on" "$root"

root="$(fixture public-header)"
echo '#include "low/low.hpp"' >>"$root/libs/lib-mid/include/mid/mid.hpp"
expect "public header needs a private dependency" 1 "make it a PUBLIC_DEPS of lib-mid" "$root"

root="$(fixture test-include)"
echo '#include "high/high.hpp"' >"$root/libs/lib-mid/tests/mid_test.cpp"
expect "test of a lower library" 1 "libs/lib-mid/tests/mid_test.cpp: includes high/high.hpp of lib-high, a library above lib-mid" "$root"

root="$(fixture upward-dependency)"
echo "kestovan_add_library(lib-side PRIVATE_DEPS lib-high)" >"$root/libs/lib-side/CMakeLists.txt"
expect "dependency on a higher library" 1 "lib-side depends on lib-high, a library above it" "$root"

root="$(fixture unplaced)"
lib "$root" lib-new new ""
expect "library without a layer" 1 "library lib-new has no layer" "$root"

expect "the tree itself" 0 "follow their layers" "$repo"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "check-layers: every case behaves"
