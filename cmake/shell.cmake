# The GTK/WebKitGTK shell and the window program.

# The shell's decisions that need no display (event routing, address policy,
# answer envelopes, the injected bridge): no GTK, so their tests need none,
# and they are built even without the window program (KELNO_BUILD_SHELL=OFF).
set(KELNO_SHELL_LOGIC_SOURCES
  ${CMAKE_SOURCE_DIR}/src/shell/listeners.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/policy.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/bridge_script.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/design_background.cpp)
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
# the driver, Xvfb or Node is missing). Its run has a display, data folder and
# ports of its own, but its waits are timed against a page that must keep up,
# so it runs alone; being the longest test, it starts first (COST).
add_test(NAME e2e COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/run-e2e.sh ${CMAKE_BINARY_DIR})
set_tests_properties(e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 COST 1000 RUN_SERIAL TRUE)

# The least WebKitGTK program showing a trivial page: what `make bench-start`
# measures the window program's start and memory against.
add_executable(minimal_webview EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/benchmarks/minimal_webview.cpp)
target_link_libraries(minimal_webview PRIVATE PkgConfig::WEBKIT2GTK PkgConfig::GTK3)
