# The desktop framework's suites in the Windows build (included by
# cmake/windows.cmake), label windows, under Wine.

# The core on the fake desktop.
tavrin_windows_test(loomview_unit_tests
  SOURCES tests/loomview/assets_test.cpp tests/loomview/logger_test.cpp
          tests/loomview/bridge_test.cpp tests/loomview/fake_desktop.cpp
  LIBS loomview_core)
loomview_embed_assets(loomview_unit_tests fixture_files ${PROJECT_SOURCE_DIR}/tests/loomview/fixture
  "dist")
# Under Wine the source folder is on drive Z:.
target_compile_definitions(loomview_unit_tests PRIVATE
  TAVRIN_TEST_SOURCE_DIR="Z:${PROJECT_SOURCE_DIR}/tests/loomview")

# The GUI suite: the probe application (gui_probe.cpp, as on Linux), a
# stand-in for the WebView2 runtime's library where none is installed (Wine),
# and the suite, run on a virtual display with Wine's desktop and
# notification area (tests/loomview/win32/wine-desktop.sh).
set(_probe_icon ${CMAKE_BINARY_DIR}/packaging/windows/tavrin.ico)
set(PROBE_MANIFEST ${PROJECT_SOURCE_DIR}/tests/loomview/win32/probe.exe.manifest)
set(TAVRIN_ICON ${_probe_icon})
configure_file(${PROJECT_SOURCE_DIR}/tests/loomview/win32/probe.rc.in
  ${CMAKE_BINARY_DIR}/tests/loomview/probe.rc @ONLY)
add_library(loomview_probe_resources OBJECT ${CMAKE_BINARY_DIR}/tests/loomview/probe.rc)
set_source_files_properties(${CMAKE_BINARY_DIR}/tests/loomview/probe.rc PROPERTIES
  OBJECT_DEPENDS "${_probe_icon};${PROBE_MANIFEST}")
add_dependencies(loomview_probe_resources tavrin_windows_resources)

add_executable(gui_probe tests/loomview/gui_probe.cpp)
tavrin_warnings(gui_probe)
target_link_libraries(gui_probe PRIVATE loomview loomview_probe_resources)
loomview_embed_assets(gui_probe probe_page ${PROJECT_SOURCE_DIR}/tests/loomview/page "dist")
loomview_embed_assets(gui_probe probe_icons ${PROJECT_SOURCE_DIR}/tests/loomview/icons "")

# <folder>/EBWebView/x64/EmbeddedBrowserWebView.dll, as a runtime lays it out.
set(_fake_runtime ${CMAKE_BINARY_DIR}/fake-webview2)
add_library(fake_webview2 SHARED tests/loomview/win32/fake_webview2.cpp)
tavrin_warnings(fake_webview2)
target_include_directories(fake_webview2 PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(fake_webview2 PRIVATE tavrin_core ole32)
target_link_options(fake_webview2 PRIVATE -static)
set_target_properties(fake_webview2 PROPERTIES PREFIX "" OUTPUT_NAME EmbeddedBrowserWebView
  RUNTIME_OUTPUT_DIRECTORY ${_fake_runtime}/EBWebView/x64)

tavrin_windows_test(loomview_win32_tests
  SOURCES tests/loomview/win32/runtime_lookup_test.cpp tests/loomview/win32/theme_test.cpp
  LIBS loomview advapi32)
add_dependencies(loomview_win32_tests fake_webview2)
target_compile_definitions(loomview_win32_tests PRIVATE FAKE_WEBVIEW2="Z:${_fake_runtime}")

set(_desktop_state ${CMAKE_BINARY_DIR}/wine-desktop)
set(_desktop ${PROJECT_SOURCE_DIR}/tests/loomview/win32/wine-desktop.sh ${_desktop_state})
add_executable(loomview_win32_gui_tests tests/loomview/win32/gui_win32_test.cpp)
tavrin_warnings(loomview_win32_gui_tests)
target_link_libraries(loomview_win32_gui_tests PRIVATE tavrin_test_main loomview
  loomview_probe_resources user32 gdi32 advapi32)
add_dependencies(loomview_win32_gui_tests gui_probe fake_webview2)
target_compile_definitions(loomview_win32_gui_tests PRIVATE
  GUI_PROBE="Z:$<TARGET_FILE:gui_probe>" FAKE_WEBVIEW2="Z:${_fake_runtime}")
set_target_properties(loomview_win32_gui_tests PROPERTIES CROSSCOMPILING_EMULATOR "${_desktop}")
# One display and one desktop for all: the cases take turns.
gtest_discover_tests(loomview_win32_gui_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS windows TIMEOUT 120 RESOURCE_LOCK wine-desktop FIXTURES_REQUIRED wine-desktop)
add_test(NAME wine_desktop_end COMMAND ${_desktop} --stop)
set_tests_properties(wine_desktop_end PROPERTIES FIXTURES_CLEANUP wine-desktop
  LABELS windows TIMEOUT 60)
