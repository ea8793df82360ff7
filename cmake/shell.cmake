# The GTK/WebKitGTK shell and the window program.

# The shell's decisions that need no display (event routing, address policy,
# answer envelopes, the injected bridge): no GTK, so their tests need none,
# and they are built even without the window program (KELNO_BUILD_SHELL=OFF).
set(KELNO_SHELL_LOGIC_SOURCES
  ${CMAKE_SOURCE_DIR}/src/shell/listeners.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/policy.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/bridge_script.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/design_background.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/page_painting.cpp)
add_library(kelno_shell_logic STATIC ${KELNO_SHELL_LOGIC_SOURCES})
target_link_libraries(kelno_shell_logic PUBLIC kelno_core)
# The shell's tests check its design colours against the designs' style sheets.
add_library(kelno_design_sheets INTERFACE)
target_compile_definitions(kelno_design_sheets
  INTERFACE KELNO_DESIGN_SHEETS_DIR="${CMAKE_SOURCE_DIR}/frontend/src/core/theme/designs")
set(KELNO_TEST_LIBS_shell kelno_shell_logic kelno_design_sheets)

if(NOT KELNO_BUILD_SHELL)
  return()
endif()

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT2GTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# The tray icon: an application indicator (StatusNotifierItem over D-Bus).
pkg_check_modules(AYATANA_APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)

file(GLOB KELNO_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
list(REMOVE_ITEM KELNO_SHELL_SOURCES ${KELNO_SHELL_LOGIC_SOURCES})
add_library(kelno_shell STATIC ${KELNO_SHELL_SOURCES})
target_link_libraries(kelno_shell
  PUBLIC kelno_shell_logic kelno_app
  PRIVATE kelno_assets PkgConfig::WEBKIT2GTK PkgConfig::GTK3 PkgConfig::AYATANA_APPINDICATOR)

add_executable(kelno src/main/kelno_main.cpp)
target_link_libraries(kelno PRIVATE kelno_shell kelno_assets kelno_app)

# The real program driven through WebDriver under Xvfb (skipped, code 77, when
# the driver, Xvfb or Node is missing): one test per file, each with a display,
# data folder and ports of its own, so they run beside each other and beside
# the unit tests; being the longest tests they start first (COST). A file
# mostly waits on the page (animations, time limits, the program's starts) and
# keeps about one processor busy on the whole, but its waits are timed against
# a page that must keep up: no more of them run at once than the "displays" of
# test-resources.json allow (half the processors; ctest reads the file when
# given --resource-spec-file, as `make test` does), and on a machine of two
# processors each runs alone. The processors are those `make` works with
# (KELNO_COMPILE_JOBS, from nproc, which heeds the CPUs the run may use),
# else the machine's.
set(KELNO_HOST_CPUS "${KELNO_COMPILE_JOBS}")
if(NOT KELNO_HOST_CPUS MATCHES "^[1-9][0-9]*$")
  cmake_host_system_information(RESULT KELNO_HOST_CPUS QUERY NUMBER_OF_LOGICAL_CORES)
endif()
math(EXPR KELNO_E2E_DISPLAYS "${KELNO_HOST_CPUS} / 2")
set(KELNO_E2E_PROCESSORS 1)
if(KELNO_HOST_CPUS LESS_EQUAL 2)
  set(KELNO_E2E_DISPLAYS 1)
  set(KELNO_E2E_PROCESSORS 2)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/test-resources.json
  "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"displays\": [{\"id\": \"xvfb\", \"slots\": ${KELNO_E2E_DISPLAYS}}]}]}\n")
file(GLOB KELNO_E2E_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.test.mjs)
foreach(e2e_file ${KELNO_E2E_FILES})
  get_filename_component(e2e_name ${e2e_file} NAME_WE)
  add_test(NAME e2e_${e2e_name}
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/run-e2e.sh ${CMAKE_BINARY_DIR} ${e2e_file})
  # The files of the largest bridge calls take longest of all: they start first.
  set(e2e_cost 1000)
  if(e2e_name MATCHES "^large_")
    set(e2e_cost 2000)
  endif()
  set_tests_properties(e2e_${e2e_name} PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 600 COST ${e2e_cost} LABELS e2e
    PROCESSORS ${KELNO_E2E_PROCESSORS} RESOURCE_GROUPS "displays:1")
endforeach()

# The least WebKitGTK program showing a trivial page: what `make bench-start`
# measures the window program's start and memory against.
add_executable(minimal_webview EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/benchmarks/minimal_webview.cpp)
target_link_libraries(minimal_webview PRIVATE PkgConfig::WEBKIT2GTK PkgConfig::GTK3)
