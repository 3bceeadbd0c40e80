# Precompiled headers (KIVO_PCH, on by default). Most of a heavy file's parse
# time goes to the same library headers: the standard library, nlohmann/json,
# the Asio core that the runtime's coroutines use, and GoogleTest in the
# tests. They are compiled once per build directory into two shared headers,
# one for the modules that ask for it (kivo_module's PRECOMPILED) and one for
# every test binary, and force-included into each of their files. A file of a
# module without it is no slower for the others: loading the precompiled
# header costs about a second, which a file that includes little would pay for
# nothing. Code still includes what it uses; a build with -DKIVO_PCH=OFF
# checks that.
set(kivo_pch_headers
  <algorithm> <chrono> <cstdint> <deque> <filesystem> <functional> <future> <list> <map> <memory>
  <mutex> <optional> <set> <span> <string> <string_view> <thread> <unordered_map> <variant> <vector>
  <nlohmann/json.hpp>
  <boost/system/system_error.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/associated_cancellation_slot.hpp>
  <boost/asio/associated_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>)

# kivo_precompiled_headers(): the two targets that own the shared precompiled
# headers. Called once, after every compile option is set, so that they are
# compiled with the options of the files that use them.
function(kivo_precompiled_headers)
  if(NOT KIVO_PCH)
    return()
  endif()
  add_library(kivo_pch OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(kivo_pch PRIVATE nlohmann_json::nlohmann_json Boost::headers)
  target_precompile_headers(kivo_pch PRIVATE ${kivo_pch_headers})
  add_library(kivo_test_pch OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(kivo_test_pch PRIVATE nlohmann_json::nlohmann_json Boost::headers GTest::gtest GTest::gmock)
  target_precompile_headers(kivo_test_pch PRIVATE ${kivo_pch_headers} <gmock/gmock.h> <gtest/gtest.h>)
endfunction()

# Unity builds (KIVO_UNITY). A heavy module's files mostly parse the same
# headers and instantiate the same templates; compiled a folder at a time as
# one translation unit, they pay for that once per batch. On by default in the
# sanitizer builds, which CI builds from nothing; off in the plain build, where
# an edit recompiles only its file (a batch costs three times a small file)
# and where each file is checked to compile alone. The batches include their
# files by their path from the project root, so that a clone elsewhere shares
# the compiler cache.
if(KIVO_SANITIZE)
  set(kivo_unity_default ON)
else()
  set(kivo_unity_default OFF)
endif()
option(KIVO_UNITY "Compile the heavy modules and test binaries a folder at a time" ${kivo_unity_default})
set(KIVO_UNITY_BATCH 8 CACHE STRING "Files per unity batch at the most")

# kivo_unity(<target> <sources>...): <target> is built from batches of
# <sources> (when KIVO_UNITY is on): the files of one folder, at most
# KIVO_UNITY_BATCH to a batch, so that files sharing headers share a batch
# and a file added to one folder reshuffles only that folder's batches.
function(kivo_unity target)
  set(srcs ${ARGN})
  if(NOT KIVO_UNITY OR NOT srcs)
    target_sources(${target} PRIVATE ${srcs})
    return()
  endif()
  # Sorted by folder, then by name.
  set(keys "")
  foreach(src IN LISTS srcs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    get_filename_component(dir ${rel} DIRECTORY)
    list(APPEND keys "${dir}|${rel}")
  endforeach()
  list(SORT keys)
  list(APPEND keys "<end>|")
  set(batch_srcs "")
  set(text "")
  set(in_batch 0)
  set(in_folder 0)
  set(folder "")
  foreach(key IN LISTS keys)
    string(REPLACE "|" ";" parts "${key}")
    list(GET parts 0 dir)
    list(LENGTH parts n)
    set(rel "")
    if(n GREATER 1)
      list(GET parts 1 rel)
    endif()
    if(in_batch GREATER 0 AND (NOT dir STREQUAL folder OR in_batch EQUAL KIVO_UNITY_BATCH))
      # Named after the folder (unity/engine/capture/batch0.cpp), so that
      # scripts/build-cost counts it with the folder's module.
      file(RELATIVE_PATH sub ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${folder})
      set(out ${CMAKE_CURRENT_BINARY_DIR}/unity/${sub}/batch${in_folder}.cpp)
      # Rewritten only when its text changes, so a configure recompiles nothing.
      file(CONFIGURE OUTPUT ${out} CONTENT "${text}" @ONLY)
      list(APPEND batch_srcs ${out})
      math(EXPR in_folder "${in_folder} + 1")
      set(text "")
      set(in_batch 0)
    endif()
    if(NOT dir STREQUAL folder)
      set(in_folder 0)
    endif()
    set(folder ${dir})
    if(rel)
      string(APPEND text "#include \"${rel}\"\n")
      math(EXPR in_batch "${in_batch} + 1")
    endif()
  endforeach()
  target_sources(${target} PRIVATE ${batch_srcs})
  # The batches name their files from the project root; searched last.
  target_include_directories(${target} AFTER PRIVATE ${PROJECT_SOURCE_DIR})
  # g++ takes an included file for a header and warns when a type of its
  # anonymous namespace appears in another's coroutine frame or template.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# kivo_module(<name> [PRECOMPILED] [UNITY] [DEPS <targets>...])
# Builds every .cpp of the calling directory and its sub-directories into the
# static library kivo_<name>. Headers are included as "<module>/<path>.hpp"
# from src/. PRECOMPILED: the module's files use the shared precompiled
# header (for modules whose files nearly all include the Asio runtime and
# JSON; scripts/build-cost shows which pay). UNITY: compiled in batches
# (kivo_unity above).
function(kivo_module name)
  cmake_parse_arguments(ARG "PRECOMPILED;UNITY" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(ARG_UNITY)
    add_library(kivo_${name} STATIC)
    kivo_unity(kivo_${name} ${srcs})
  else()
    add_library(kivo_${name} STATIC ${srcs})
  endif()
  target_include_directories(kivo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(kivo_${name} PUBLIC ${ARG_DEPS})
  if(ARG_PRECOMPILED AND KIVO_PCH)
    target_precompile_headers(kivo_${name} REUSE_FROM kivo_pch)
  endif()
endfunction()

# kivo_tests(<name> [RUNS_KIVO] [UNITY] [DEPS <targets>...])
# Builds every .cpp of the calling directory, and every *_test.cpp below it,
# into one GoogleTest binary and registers its tests. Other programs in
# sub-directories (drivers, launchers) are the calling list's own targets.
# RUNS_KIVO: the tests run the built kivo executable, so building them builds it
# first; the other test binaries wait only for their own modules. UNITY:
# compiled in batches (kivo_unity above).
function(kivo_tests name)
  cmake_parse_arguments(ARG "RUNS_KIVO;UNITY" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(APPEND srcs ${nested})
  list(REMOVE_DUPLICATES srcs)
  if(ARG_UNITY)
    add_executable(${name})
    kivo_unity(${name} ${srcs})
  else()
    add_executable(${name} ${srcs})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kivo_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  if(KIVO_PCH)
    target_precompile_headers(${name} REUSE_FROM kivo_test_pch)
  endif()
  if(ARG_RUNS_KIVO)
    add_dependencies(${name} kivo)
  endif()
  # Labelled with the binary's name: `ctest -L daemon_tests` runs one module's tests.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name})
endfunction()
