#!/usr/bin/env bash
# scripts/check-includes on a small tree: a declared neighbour passes, an
# undeclared one fails and is named, a header of a non-module is ignored.
set -euo pipefail
check="$1/scripts/check-includes"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/src/{a,b,c}
echo 'kivo_module(a DEPS kivo_core kivo_b)' >"$tree/src/a/CMakeLists.txt"
echo 'kivo_module(b DEPS kivo_core)' >"$tree/src/b/CMakeLists.txt"
echo 'kivo_module(c DEPS kivo_core)' >"$tree/src/c/CMakeLists.txt"
printf '#include "a/own.hpp"\n#include "b/x.hpp"\n#include "generated/v.hpp"\n#include <vector>\n' >"$tree/src/a/a.hpp"
"$check" "$tree"

printf '#include "b/x.hpp"\n  #  include "c/y.hpp"\n' >"$tree/src/a/a.cpp"
if out="$("$check" "$tree" 2>&1)"; then
  echo "an undeclared include passed" >&2
  exit 1
fi
[ "$out" = "src/a/a.cpp:2: module a includes c without declaring kivo_c" ] || { echo "unexpected report: $out" >&2; exit 1; }
