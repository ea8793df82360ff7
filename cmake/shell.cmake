# The GTK/WebKitGTK shell and the window program.

# The shell's decisions that need no display (event routing, address policy,
# answer envelopes, the injected bridge): no GTK, so their tests need none,
# and they are built even without the window program (KELNO_BUILD_SHELL=OFF).
set(KELNO_SHELL_LOGIC_SOURCES
  ${CMAKE_SOURCE_DIR}/src/shell/listeners.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/policy.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/bridge_script.cpp)
add_library(kelno_shell_logic STATIC ${KELNO_SHELL_LOGIC_SOURCES})
target_link_libraries(kelno_shell_logic PUBLIC kelno_core)
set(KELNO_TEST_LIBS_shell kelno_shell_logic)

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
# the driver, Xvfb or Node is missing).
add_test(NAME e2e COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/run-e2e.sh ${CMAKE_BINARY_DIR})
set_tests_properties(e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 RUN_SERIAL TRUE)
