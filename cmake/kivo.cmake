# kivo_module(<name> [DEPS <targets>...])
# Builds every .cpp of the calling directory into the static library kivo_<name>.
# Headers are included as "<module>/<file>.hpp" from src/.
function(kivo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(kivo_${name} STATIC ${srcs})
  target_include_directories(kivo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(kivo_${name} PUBLIC ${ARG_DEPS})
endfunction()

# kivo_tests(<name> [DEPS <targets>...])
# Builds every .cpp of the calling directory into one GoogleTest binary and registers its tests.
# Test helpers find the built kivo executable and the stand-ins through these definitions.
function(kivo_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kivo_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
