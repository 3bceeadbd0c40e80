#!/usr/bin/env bash
# scripts/check-includes on a small tree: a declared neighbour passes, an
# undeclared one fails and is named, a header of a non-module is ignored; a
# module's own detail:: and a library's pass, another module's fails.
set -euo pipefail
check="$1/scripts/check-includes"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/src/{a,b,c}
echo 'kivo_module(a DEPS kivo_core kivo_b)' >"$tree/src/a/CMakeLists.txt"
echo 'kivo_module(b DEPS kivo_core)' >"$tree/src/b/CMakeLists.txt"
echo 'kivo_module(c DEPS kivo_core)' >"$tree/src/c/CMakeLists.txt"
printf '#include "a/own.hpp"\n#include "b/x.hpp"\n#include "generated/v.hpp"\n#include <vector>\n' >"$tree/src/a/a.hpp"
printf 'int x = detail::own() + nlohmann::detail::value_t(0) + kivo::other::detail::n;\n' >"$tree/src/a/own.cpp"
"$check" "$tree"

printf 'int y = b::detail::hidden();\n' >"$tree/src/a/reach.cpp"
if out="$("$check" "$tree" 2>&1)"; then
  echo "a reach into another module's detail:: passed" >&2
  exit 1
fi
[ "$out" = "src/a/reach.cpp:1: module a uses b::detail::, which is b's own" ] || { echo "unexpected report: $out" >&2; exit 1; }
rm "$tree/src/a/reach.cpp"

printf '#include "b/x.hpp"\n  #  include "c/y.hpp"\n' >"$tree/src/a/a.cpp"
if out="$("$check" "$tree" 2>&1)"; then
  echo "an undeclared include passed" >&2
  exit 1
fi
[ "$out" = "src/a/a.cpp:2: module a includes c without declaring kivo_c" ] || { echo "unexpected report: $out" >&2; exit 1; }
rm "$tree/src/a/a.cpp"

# Inside src/daemon: the parts read the shared App, and the process includes
# the parts, but nothing goes round in a cycle.
mkdir -p "$tree"/src/daemon/{engine/pipeline,http}
echo 'kivo_module(daemon DEPS kivo_core)' >"$tree/src/daemon/CMakeLists.txt"
printf '#include "daemon/engine/inbox.hpp"\n' >"$tree/src/daemon/app.hpp"
printf '#include "daemon/engine/pipeline/result.hpp"\n' >"$tree/src/daemon/engine/inbox.hpp"
: >"$tree/src/daemon/engine/pipeline/result.hpp"
printf '#include "daemon/app.hpp"\n' >"$tree/src/daemon/engine/engine.hpp"
printf '#include "daemon/app.hpp"\n#include "daemon/engine/engine.hpp"\n' >"$tree/src/daemon/http/http.hpp"
printf '#include "daemon/engine/engine.hpp"\n#include "daemon/http/http.hpp"\n' >"$tree/src/daemon/run.cpp"
"$check" "$tree"

# Each case: a file written (and put back afterwards), the first line of the
# report it must cause.
while IFS='|' read -r file text report; do
  cp -a "$tree/src" "$tree/kept"
  printf "$text" >"$tree/src/$file"
  if out="$("$check" "$tree" 2>&1)"; then
    echo "$file: a cycle passed" >&2
    exit 1
  fi
  [ "$(head -n1 <<<"$out")" = "$report" ] || { echo "$file: unexpected report: $out" >&2; exit 1; }
  rm -rf "$tree/src"
  mv "$tree/kept" "$tree/src"
done <<'CASES'
daemon/engine/pipeline/run.cpp|#include "daemon/reload.hpp"\n|src/daemon: its parts include each other in a cycle: (process), engine, http
daemon/engine/route.cpp|#include "daemon/http/http.hpp"\n|src/daemon: its parts include each other in a cycle: engine, http
daemon/engine/pipeline/result.hpp|#include "daemon/engine/inbox.hpp"\n|src/daemon: headers include each other in a cycle: daemon/engine/inbox.hpp, daemon/engine/pipeline/result.hpp
CASES
