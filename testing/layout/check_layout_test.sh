#!/usr/bin/env bash
# Plants each form of a wrong-way include in a scratch tree of two packages
# and two module folders, and expects the layout check to refuse it; the same
# tree without a plant, and a test file that reaches up, must pass.
set -uo pipefail
check=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

reset_tree() {
  rm -rf "$scratch/internal"
  mkdir -p "$scratch/internal/low" "$scratch/internal/high" \
    "$scratch/internal/module/core" "$scratch/internal/module/lifecycle"
  echo '#pragma once' >"$scratch/internal/high/api.h"
  echo '#pragma once' >"$scratch/internal/module/lifecycle/boot.h"
  echo '#include "internal/low/a.h"' >"$scratch/internal/high/api.cpp"
  echo '#include "internal/module/core/state.h"' >"$scratch/internal/module/lifecycle/boot.cpp"
}

run_check() {
  cmake -DROOT="$scratch" -DPACKAGES=low,high,module -DLAYERS=core,lifecycle -P "$check" >"$scratch/out" 2>&1
}

expect() {
  local want=$1 file=$2 line=$3
  reset_tree
  [ -n "$file" ] && printf '%s\n' "$line" >"$scratch/$file"
  if run_check; then got=pass; else got=fail; fi
  if [ "$got" != "$want" ]; then
    echo "FAIL: $file with '$line': the check would $got, want $want" >&2
    sed 's/^/  /' "$scratch/out" >&2
    failures=$((failures + 1))
  fi
}

expect pass "" ""
expect pass internal/low/a_test.cpp '#include "internal/high/api.h"'
expect pass internal/low/a_test_more.cpp '#include "internal/high/api.h"'
expect pass internal/low/a.cpp '#include <vector>'
expect fail internal/low/a.cpp '#include "internal/high/api.h"'
expect fail internal/low/a.cpp '#include <internal/high/api.h>'
expect fail internal/low/a.cpp '# include "internal/high/api.h"'
expect fail internal/low/a.h '  #  include   <internal/high/api.h>'
expect fail internal/low/a.cpp '#include "../high/api.h"'
expect fail internal/low/testing.cpp '#include "internal/high/api.h"'
expect fail internal/low/test_helpers.h '#include "internal/high/api.h"'
expect fail internal/module/core/state.cpp '#include "internal/module/lifecycle/boot.h"'
expect fail internal/module/core/state.cpp '#include <internal/module/lifecycle/boot.h>'
expect fail internal/module/core/state.cpp '#include "../lifecycle/boot.h"'
expect fail internal/module/core/state.cpp '#include "internal/module/bogus/x.h"'

if [ "$failures" -gt 0 ]; then
  echo "$failures case(s) failed" >&2
  exit 1
fi
echo "layout check: every planted include judged as expected"
