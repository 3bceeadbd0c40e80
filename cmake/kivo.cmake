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

# kivo_module(<name> [PRECOMPILED] [DEPS <targets>...])
# Builds every .cpp of the calling directory and its sub-directories into the
# static library kivo_<name>. Headers are included as "<module>/<path>.hpp"
# from src/. PRECOMPILED: the module's files use the shared precompiled
# header (for modules whose files nearly all include the Asio runtime and
# JSON; scripts/build-cost shows which pay).
function(kivo_module name)
  cmake_parse_arguments(ARG "PRECOMPILED" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(kivo_${name} STATIC ${srcs})
  target_include_directories(kivo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(kivo_${name} PUBLIC ${ARG_DEPS})
  if(ARG_PRECOMPILED AND KIVO_PCH)
    target_precompile_headers(kivo_${name} REUSE_FROM kivo_pch)
  endif()
endfunction()

# kivo_tests(<name> [RUNS_KIVO] [DEPS <targets>...])
# Builds every .cpp of the calling directory, and every *_test.cpp below it,
# into one GoogleTest binary and registers its tests. Other programs in
# sub-directories (drivers, launchers) are the calling list's own targets.
# RUNS_KIVO: the tests run the built kivo executable, so building them builds it
# first; the other test binaries wait only for their own modules.
function(kivo_tests name)
  cmake_parse_arguments(ARG "RUNS_KIVO" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(APPEND srcs ${nested})
  list(REMOVE_DUPLICATES srcs)
  add_executable(${name} ${srcs})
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
