# cmake -DWEB_DIR=<bundle directory> -DOUT=<source file> -P web_assets.cmake
# Writes the embedded file table of the daemon from the five files of the
# browser bundle. The source is replaced only when its text changed, so an
# unchanged bundle recompiles nothing.
cmake_minimum_required(VERSION 3.25)

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
set(order)
foreach(pattern "^index\\.html$" "^favicon\\.svg$" "^assets/[^/]+\\.js$" "^assets/[^/]+\\.css$" "^assets/[^/]+\\.png$")
  set(found)
  foreach(f IN LISTS files)
    if(f MATCHES "${pattern}")
      list(APPEND found "${f}")
    endif()
  endforeach()
  list(LENGTH found n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "web bundle in ${WEB_DIR}: expected one file matching ${pattern}, found ${n}: ${found}")
  endif()
  list(APPEND order "${found}")
endforeach()
list(LENGTH files total)
if(NOT total EQUAL 5)
  message(FATAL_ERROR "web bundle in ${WEB_DIR}: expected five files, found ${total}: ${files}")
endif()

# (The media types hold semicolons, which a CMake list would split.)
set(type0 "text/html; charset=utf-8")
set(type1 "image/svg+xml")
set(type2 "text/javascript; charset=utf-8")
set(type3 "text/css; charset=utf-8")
set(type4 "image/png")
set(data "")
set(rows "")
set(index 0)
foreach(f IN LISTS order)
  set(type "${type${index}}")
  file(READ "${WEB_DIR}/${f}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # Every byte as \xNN, 64 bytes a line: the literal is exact whatever the file
  # holds (NUL, quotes, trigraph-like runs), and the next byte's backslash ends
  # each escape.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND data "// ${f}\nconstexpr char file${index}[] =\n    \"${escaped}\";\n\n")
  string(APPEND rows "    {\"${f}\", {std::string_view(file${index}, ${size}), \"${type}\"}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from the browser bundle by cmake/web_assets.cmake; do not edit.
#include \"daemon/assets/table.hpp\"

namespace kivo::daemon::assets::detail {

namespace {

${data}constexpr std::array<Entry, 5> kTable = {{
${rows}}};

}  // namespace

std::span<const Entry> table() { return kTable; }

}  // namespace kivo::daemon::assets::detail
")

set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}.tmp" "${text}")
  file(RENAME "${OUT}.tmp" "${OUT}")
endif()
