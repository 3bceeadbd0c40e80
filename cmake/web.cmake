# kivo_web_bundle(<target>)
# Bundles the browser interface (web/build.mjs with esbuild) into
# <build>/web/bundle and compiles the generated file table into <target>.
# The bundle reruns only when a source it read changed (Ninja reads the depfile
# build.mjs writes); the table source is rewritten only when its text changed.
find_program(KIVO_NODE node)
if(NOT KIVO_NODE)
  message(FATAL_ERROR "node is missing: run scripts/setup to install what Kivo's build needs")
endif()
set(KIVO_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
if(NOT EXISTS ${KIVO_WEB_DIR}/node_modules/esbuild)
  message(FATAL_ERROR "web/node_modules is missing: run scripts/setup to install the browser interface's packages")
endif()

function(kivo_web_bundle target)
  set(out ${PROJECT_BINARY_DIR}/web)
  set(table ${PROJECT_BINARY_DIR}/generated/daemon/assets/table.cpp)
  add_custom_command(
    OUTPUT ${out}/bundle.stamp
    BYPRODUCTS ${table}
    COMMAND ${KIVO_NODE} ${KIVO_WEB_DIR}/build.mjs ${out}/bundle ${out}/bundle.d
    COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${out}/bundle -DOUT=${table} -P ${PROJECT_SOURCE_DIR}/cmake/web_assets.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${out}/bundle.stamp
    DEPENDS ${KIVO_WEB_DIR}/build.mjs ${KIVO_WEB_DIR}/package-lock.json ${PROJECT_SOURCE_DIR}/cmake/web_assets.cmake
    DEPFILE ${out}/bundle.d
    WORKING_DIRECTORY ${KIVO_WEB_DIR}
    COMMENT "Bundling the browser interface"
    VERBATIM)
  target_sources(${target} PRIVATE ${table} ${out}/bundle.stamp)
endfunction()
