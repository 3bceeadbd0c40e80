# Writes the files a per-user install puts outside the prefix's bin/, each
# naming the installed program by its absolute path. Run as a script
# (cmake -P) by the install rules and by the bindings test:
#   KIVO_PROGRAM   the installed kivo
#   KIVO_DIST      the source tree's dist/
#   KIVO_UNIT_DIR  where the user units go
#   KIVO_HYPR_DIR  the Hyprland configuration directory
# The core bindings file is replaced on every install; the user's shortcut
# wrapper is written only when there is none (it holds the user's chords).
# Also read by install scripts, which run under CMake's oldest policies, where
# "@NAME@" in an argument is a variable reference.
cmake_policy(VERSION 3.20)

foreach(var KIVO_PROGRAM KIVO_DIST KIVO_UNIT_DIR KIVO_HYPR_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "kivo_user_files.cmake: ${var} is not set")
  endif()
endforeach()

# The installed program as the command of a unit's ExecStart=, by systemd's
# rules: in double quotes, with "%" doubled (a specifier otherwise). systemd
# takes no program path that holds a quote, a backslash or a line break or
# tab, so such a path is handed to /usr/bin/env, which runs it; as an
# argument it is also escaped C-style and has "$" doubled (a variable
# otherwise), which the program path itself must not.
function(kivo_systemd_command path out)
  string(REPLACE "%" "%%" text "${path}")
  if(NOT path MATCHES "[\"'\\\\\n\t\r]")
    set(${out} "\"${text}\"" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "$" "$$" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  set(${out} "/usr/bin/env \"${text}\"" PARENT_SCOPE)
endfunction()
kivo_systemd_command("${KIVO_PROGRAM}" KIVO_UNIT_COMMAND)

function(kivo_configure template target)
  file(READ "${template}" text)
  string(REPLACE "@KIVO_UNIT_COMMAND@" "${KIVO_UNIT_COMMAND}" text "${text}")
  string(REPLACE "@KIVO_PROGRAM@" "${KIVO_PROGRAM}" text "${text}")
  message(STATUS "Installing: ${target}")
  get_filename_component(dir "${target}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${target}" "${text}")
endfunction()

kivo_configure("${KIVO_DIST}/kivo.service.in" "${KIVO_UNIT_DIR}/kivo.service")
kivo_configure("${KIVO_DIST}/kivo-tray.service.in" "${KIVO_UNIT_DIR}/kivo-tray.service")
kivo_configure("${KIVO_DIST}/hypr/kivo-bindings-core.lua.in" "${KIVO_HYPR_DIR}/kivo-bindings-core.lua")

# The wrapper with only the line that includes the core file: the default
# chords. Private, as Kivo writes it.
set(wrapper "${KIVO_HYPR_DIR}/kivo-bindings.lua")
if(EXISTS "${wrapper}" OR IS_SYMLINK "${wrapper}")
  message(STATUS "Up-to-date: ${wrapper} (your shortcuts; left as they are)")
else()
  message(STATUS "Installing: ${wrapper}")
  file(WRITE "${wrapper}"
       [=[dofile((os.getenv("XDG_CONFIG_HOME") or (os.getenv("HOME") .. "/.config")) .. "/hypr/kivo-bindings-core.lua")]=]
       "\n")
  file(CHMOD "${wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
