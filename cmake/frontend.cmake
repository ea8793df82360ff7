# The React frontend: built by Vite, then compiled into the program as a
# brotli-compressed table (library kelno_assets). `npm run build` by hand
# writes dist/ at the repository root; the build writes the same output into
# its own folder, so several build folders never rebuild one dist/ under each
# other. npm runs only when its inputs change: `npm ci` when
# node_modules is missing or the lockfile changed, `vite build` when a
# frontend source changed; once node_modules exists the build needs no network.

find_program(KELNO_NPM npm REQUIRED)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

set(KELNO_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(KELNO_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
set(KELNO_ASSET_TABLE ${CMAKE_BINARY_DIR}/generated/asset_table.cpp)
# npm writes this file last in every install, so it marks a finished one.
set(KELNO_NODE_MODULES_MARK ${KELNO_FRONTEND_DIR}/node_modules/.package-lock.json)
# Brotli quality of the embedded files (0..11); the window is always 22 bits.
set(KELNO_ASSET_QUALITY 11 CACHE STRING "Brotli quality of the embedded frontend files")

add_custom_command(
  OUTPUT ${KELNO_NODE_MODULES_MARK}
  COMMAND ${KELNO_NPM} ci --no-audit --no-fund --prefer-offline
  DEPENDS ${KELNO_FRONTEND_DIR}/package.json ${KELNO_FRONTEND_DIR}/package-lock.json
  WORKING_DIRECTORY ${KELNO_FRONTEND_DIR}
  COMMENT "Installing the frontend packages (npm ci)"
  VERBATIM)

file(GLOB_RECURSE KELNO_FRONTEND_SOURCES CONFIGURE_DEPENDS
  ${KELNO_FRONTEND_DIR}/src/*
  ${KELNO_FRONTEND_DIR}/public/*)
list(FILTER KELNO_FRONTEND_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")

# Vite rewrites index.html on every build, so it stands for the whole folder.
add_custom_command(
  OUTPUT ${KELNO_DIST_DIR}/index.html
  COMMAND ${KELNO_NPM} run build --silent -- --outDir ${KELNO_DIST_DIR}
  DEPENDS
    ${KELNO_FRONTEND_SOURCES}
    ${KELNO_FRONTEND_DIR}/index.html
    ${KELNO_FRONTEND_DIR}/vite.config.ts
    ${KELNO_FRONTEND_DIR}/tsconfig.json
    ${KELNO_FRONTEND_DIR}/package.json
    ${KELNO_NODE_MODULES_MARK}
  WORKING_DIRECTORY ${KELNO_FRONTEND_DIR}
  COMMENT "Building the frontend (vite build)"
  VERBATIM)

add_custom_target(kelno_frontend_dist DEPENDS ${KELNO_DIST_DIR}/index.html)

# The build-time table generator.
add_executable(embed_assets
  ${CMAKE_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp
  ${CMAKE_SOURCE_DIR}/src/assets/html_scripts.cpp)
target_include_directories(embed_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

add_custom_command(
  OUTPUT ${KELNO_ASSET_TABLE}
  COMMAND embed_assets ${KELNO_DIST_DIR} ${KELNO_ASSET_TABLE} --quality ${KELNO_ASSET_QUALITY}
  DEPENDS embed_assets ${KELNO_DIST_DIR}/index.html
  COMMENT "Embedding the built frontend"
  VERBATIM)

# Targets of their own, so npm and the generator run alongside the core's
# compilation (and npm does not wait for the generator to be compiled).
add_custom_target(kelno_frontend DEPENDS ${KELNO_ASSET_TABLE})
add_dependencies(kelno_frontend kelno_frontend_dist)

file(GLOB KELNO_ASSETS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/assets/*.cpp)
add_library(kelno_assets STATIC ${KELNO_ASSETS_SOURCES} ${KELNO_ASSET_TABLE})
target_link_libraries(kelno_assets
  PUBLIC kelno_core
  PRIVATE PkgConfig::BROTLIDEC OpenSSL::Crypto)
add_dependencies(kelno_assets kelno_frontend)

set(KELNO_TEST_LIBS_assets kelno_assets)

# The assets tests compare the table with the built folder, and the frontend's
# own unit tests run under CTest. Both need targets and enable_testing() from
# the end of the top-level list file.
function(kelno_frontend_tests)
  if(TARGET assets_tests)
    target_compile_definitions(assets_tests PRIVATE KELNO_DIST_DIR="${KELNO_DIST_DIR}")
  endif()
  add_test(NAME frontend_unit COMMAND ${KELNO_TEST_PRIORITY} ${KELNO_NPM} test WORKING_DIRECTORY ${KELNO_FRONTEND_DIR})
  # Among the longest, and spread over several workers: started early even
  # where ctest has no timings of an earlier run yet (a fresh clone).
  set_tests_properties(frontend_unit PROPERTIES COST 1500)
endfunction()
cmake_language(DEFER CALL kelno_frontend_tests)
