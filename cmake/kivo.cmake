# kivo_module(<name> [DEPS <targets>...])
# Builds every .cpp of the calling directory and its sub-directories into the
# static library kivo_<name>. Headers are included as "<module>/<path>.hpp"
# from src/.
function(kivo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(kivo_${name} STATIC ${srcs})
  target_include_directories(kivo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(kivo_${name} PUBLIC ${ARG_DEPS})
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
  if(ARG_RUNS_KIVO)
    add_dependencies(${name} kivo)
  endif()
  # Labelled with the binary's name: `ctest -L daemon_tests` runs one module's tests.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name})
endfunction()
