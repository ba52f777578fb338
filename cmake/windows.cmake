# The Windows build, cross-compiled with cmake/mingw-w64.cmake: the whole
# program (tavrin.exe with the Win32/WebView2 backend and its resources), the
# agent stand-in, the installer, and the tests, which CTest runs under Wine
# (label `windows`).

# fmt, nlohmann/json and CLI11 as header-only libraries, from Debian's
# headers; only those folders, not the rest of the build machine's include
# folder.
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
foreach(_dir fmt nlohmann CLI)
  if(NOT EXISTS /usr/include/${_dir})
    message(FATAL_ERROR "/usr/include/${_dir} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${_dir} ${_host_headers}/${_dir} SYMBOLIC)
endforeach()
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt INTERFACE ${_host_headers})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${_host_headers})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 INTERFACE ${_host_headers})

# c-ares, nghttp2, libcurl (Schannel) and libbacktrace, static, as
# scripts/mingw-deps builds them from Debian's source packages.
set(TAVRIN_MINGW_DEPS "" CACHE PATH "the folder that scripts/mingw-deps prints")
if(NOT EXISTS "${TAVRIN_MINGW_DEPS}/.complete")
  message(FATAL_ERROR "TAVRIN_MINGW_DEPS ('${TAVRIN_MINGW_DEPS}') holds no finished build of the "
    "Windows libraries: run scripts/mingw-deps and configure with -DTAVRIN_MINGW_DEPS=<the folder it prints>")
endif()
# _tavrin_mingw_import(<target> <archive> [DEFINES ...] [LIBS ...])
function(_tavrin_mingw_import target archive)
  cmake_parse_arguments(I "" "" "DEFINES;LIBS" ${ARGN})
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${TAVRIN_MINGW_DEPS}/lib/${archive}
    INTERFACE_INCLUDE_DIRECTORIES ${TAVRIN_MINGW_DEPS}/include
    INTERFACE_COMPILE_DEFINITIONS "${I_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${I_LIBS}")
endfunction()
_tavrin_mingw_import(c-ares::cares libcares.a DEFINES CARES_STATICLIB LIBS ws2_32 advapi32 iphlpapi)
_tavrin_mingw_import(nghttp2::nghttp2 libnghttp2.a DEFINES NGHTTP2_STATICLIB)
_tavrin_mingw_import(CURL::libcurl libcurl.a DEFINES CURL_STATICLIB
  LIBS c-ares::cares nghttp2::nghttp2 ws2_32 crypt32 bcrypt advapi32 winmm)
_tavrin_mingw_import(tavrin::backtrace libbacktrace.a)

# windres, for the resource script.
enable_language(RC)

# The crash guard's traces need line tables and function names only, not the
# whole DWARF: -g1 keeps them and makes tavrin.exe 29 MB instead of 88.
foreach(_lang C CXX)
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${_lang}_FLAGS_RELWITHDEBINFO
    "${CMAKE_${_lang}_FLAGS_RELWITHDEBINFO}")
endforeach()

# Windows 7 and later, as the manifest declares.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)

# Test programs run through Wine, in a session of their own kept in the build.
set(TAVRIN_WINE_STATE ${CMAKE_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${TAVRIN_WINE_STATE})

# Under Wine a Linux path is a Windows one on drive Z:; without the drive it
# would only resolve while the current folder is on Z: too.
if(TAVRIN_CA_BUNDLE MATCHES "^/")
  set(TAVRIN_CA_BUNDLE "Z:${TAVRIN_CA_BUNDLE}")
endif()
# The same order as on Linux: the framework (with its Win32/WebView2 backend)
# defines the asset embedding that the shell in src/ uses for the web UI.
add_subdirectory(loomview)
add_subdirectory(frontend)
add_subdirectory(src)
target_link_libraries(tavrin PRIVATE tavrin_windows_resources)
add_subdirectory(ctl)
add_subdirectory(tools)
add_subdirectory(packaging/windows)
include(packaging/windows/installer.cmake)
# The benchmarks that run under Wine (scripts/bench).
if(TAVRIN_BUILD_BENCH)
  include(bench/windows.cmake)
endif()

if(NOT TAVRIN_BUILD_TESTS)
  return()
endif()

# GoogleTest from the sources Debian's googletest package installs.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

# The folder of the loopback peers that CTest starts for the Windows suites
# (below), a Linux path as Wine's drive Z: shows it.
set(_peers_dir ${CMAKE_BINARY_DIR}/peers)
add_library(tavrin_test_main STATIC tests/test_main.cpp tests/support/child_process_win32.cpp
  tests/support/child_process_output.cpp tests/support/temp_dir.cpp
  tests/support/env_win32.cpp tests/support/sockets_win32.cpp tests/support/http_receiver.cpp
  tests/support/dev_service.cpp tests/support/dev_service_win32.cpp
  tests/support/process_stats_win32.cpp)
target_include_directories(tavrin_test_main PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(tavrin_test_main PUBLIC TAVRIN_PEERS_DIR="Z:${_peers_dir}")
target_link_libraries(tavrin_test_main PUBLIC GTest::gtest GTest::gmock tavrin_core ws2_32)
tavrin_warnings(tavrin_test_main)

# tavrin_windows_test(<name> [LOCK <resource>] SOURCES ... LIBS ...
#                     [PROPERTIES ...]): one suite, each test case its own CTest
# entry, run under Wine. Suites that share a LOCK (the loopback peers, say)
# never run at the same time.
function(tavrin_windows_test name)
  cmake_parse_arguments(T "" "LOCK" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  set(_lock)
  if(T_LOCK)
    set(_lock RESOURCE_LOCK ${T_LOCK})
  endif()
  add_executable(${name} ${T_SOURCES})
  tavrin_warnings(${name})
  target_link_libraries(${name} PRIVATE tavrin_test_main ${T_LIBS})
  # The first discovery boots the Wine prefix: up to half a minute.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS windows TIMEOUT 120 FIXTURES_REQUIRED wine ${_lock} ${T_PROPERTIES})
endfunction()

# The HTTP suites' nginx and dnsmasq and the stand-in service on loopback: a
# test program under Wine cannot start Linux programs, so CTest starts them
# with the Wine session (one fixture for every Windows test) and stops them, by
# PID, at its end.
get_filename_component(_pki_dir "${TAVRIN_CA_BUNDLE}" DIRECTORY)
string(REGEX REPLACE "^Z:" "" _pki_dir "${_pki_dir}")
add_test(NAME loopback_peers_start
  COMMAND ${PROJECT_SOURCE_DIR}/tests/http/windows_peers.sh start ${_peers_dir} ${_pki_dir})
set_tests_properties(loopback_peers_start PROPERTIES FIXTURES_SETUP wine
  LABELS windows TIMEOUT 60)
add_test(NAME loopback_peers_stop
  COMMAND ${PROJECT_SOURCE_DIR}/tests/http/windows_peers.sh stop ${_peers_dir})
set_tests_properties(loopback_peers_stop PROPERTIES FIXTURES_CLEANUP wine
  LABELS windows TIMEOUT 60)

# Core's suites, all of them. Their latches are a mutex and a condition
# (tests/support/latch.h): std::latch's wait in this compiler's library (GCC
# 12, no futex) reads the count before taking its lock and can miss the last
# count_down.
tavrin_windows_test(tavrin_core_tests
  SOURCES tests/core/context_test.cpp tests/core/error_test.cpp tests/core/file_test.cpp
          tests/core/gofmt_test.cpp tests/core/json_stream_test.cpp tests/core/once_test.cpp
          tests/core/redact_test.cpp tests/core/task_group_test.cpp
  LIBS tavrin_core)
tavrin_windows_test(tavrin_dns_tests
  SOURCES tests/dns/ares_driver_test.cpp
  LIBS tavrin_dns)
tavrin_windows_test(tavrin_log_tests
  SOURCES tests/log/format_test.cpp tests/log/logger_test.cpp tests/log/log_test.cpp
          tests/log/rotating_writer_test.cpp tests/log/rotating_writer_win32_test.cpp
  LIBS tavrin_log)
# The suites that point the user's application data elsewhere take turns.
tavrin_windows_test(tavrin_config_tests LOCK user-app-data
  SOURCES tests/config/config_test.cpp tests/dir/dir_test.cpp tests/dir/user_dirs_windows_test.cpp
  LIBS tavrin_config tavrin_dir advapi32)
tavrin_windows_test(tavrin_http_tests LOCK loopback-peers
  SOURCES tests/http/http_test.cpp tests/http/peers_win32.cpp
  LIBS tavrin_http)
tavrin_windows_test(tavrin_remote_config_tests LOCK loopback-peers
  SOURCES tests/config/remote_config_test.cpp tests/http/peers_win32.cpp
  LIBS tavrin_remote_config)
# Sentry's own parser is JavaScript, which a test under Wine cannot start: the
# suite leaves its envelopes behind and Node.js reads them after it.
set(_envelopes ${CMAKE_BINARY_DIR}/envelopes)
tavrin_windows_test(tavrin_telemetry_tests LOCK sentry-dsn-port
  SOURCES tests/telemetry/telemetry_test.cpp tests/telemetry/transport_test.cpp
          tests/telemetry/sentry_parser_win32.cpp
  LIBS tavrin_telemetry
  PROPERTIES FIXTURES_SETUP envelopes)
string(REGEX REPLACE "^/" "Z:/" _envelopes_wine "${_envelopes}")
target_compile_definitions(tavrin_telemetry_tests PRIVATE TAVRIN_ENVELOPE_DIR="${_envelopes_wine}")
add_test(NAME sentry_parser_reads_windows_envelopes
  COMMAND /usr/bin/env node ${PROJECT_SOURCE_DIR}/tests/node/check_envelopes.mjs ${_envelopes})
set_tests_properties(sentry_parser_reads_windows_envelopes PROPERTIES
  FIXTURES_REQUIRED envelopes LABELS windows TIMEOUT 60)
# The store in a folder named in Persian letters, and its writer terminated
# at random moments.
add_executable(store_writer tests/localstorage/store_writer.cpp)
tavrin_warnings(store_writer)
target_link_libraries(store_writer PRIVATE tavrin_localstorage shell32)
tavrin_windows_test(tavrin_localstorage_tests
  SOURCES tests/localstorage/local_storage_test.cpp
  LIBS tavrin_localstorage)
target_compile_definitions(tavrin_localstorage_tests PRIVATE
  STORE_WRITER_BINARY="$<TARGET_FILE:store_writer>")
add_dependencies(tavrin_localstorage_tests store_writer)
tavrin_windows_test(tavrin_ctl_tests
  SOURCES tests/ctl/winio_test.cpp tests/ctl/winio_win32_test.cpp tests/ctl/winio_platform_win32.cpp
          tests/ctl/ctl_test.cpp tests/ctl/dial_win32_test.cpp tests/ctl/agent_end.cpp
          tests/ctl/agent_end_win32.cpp tests/ctl/pipe_server_win32.cpp
  LIBS ctl)
# devagent.exe driven by the control client over real named pipes. One test
# serves the agent's own pipe name, held under the protection suite's lock.
tavrin_windows_test(tavrin_tools_tests LOCK loopback-peers
  SOURCES tests/tools/devagent_test.cpp tests/tools/devagent_win32.cpp
  LIBS ctl)
target_compile_definitions(tavrin_tools_tests PRIVATE DEVAGENT_NAME="$<TARGET_FILE_NAME:devagent>")
add_dependencies(tavrin_tools_tests devagent)
tavrin_windows_test(tavrin_async_tests
  SOURCES tests/async/go_with_recover_test.cpp
  LIBS tavrin_async)
tavrin_windows_test(tavrin_service_tests
  SOURCES tests/service/types_test.cpp tests/service/tavrin_service_test.cpp
          tests/service/stress_test.cpp tests/service/link_updater_test.cpp
          tests/service/front_service_test.cpp tests/service/telemetry_wiring_test.cpp
          tests/service/user_settings_test.cpp
  LIBS tavrin_service)
# The Logs page's back end on real files; the Downloads folder is pointed
# elsewhere through the registry, as the application data's is.
tavrin_windows_test(tavrin_logpage_tests LOCK user-app-data
  SOURCES tests/logpage/logs_page_test.cpp tests/logpage/downloads_windows_test.cpp
  LIBS tavrin_logpage tavrin_service)
tavrin_windows_test(tavrin_slog_tests
  SOURCES tests/client/slog_handler_test.cpp
  LIBS tavrin_slog)
# The sign-in entry against Wine's Task Scheduler and registry.
tavrin_windows_test(tavrin_autostart_tests
  SOURCES tests/autostart/autostart_test.cpp tests/autostart/autostart_windows_test.cpp
  LIBS tavrin_autostart ole32 oleaut32 advapi32)
tavrin_windows_test(tavrin_client_tests
  SOURCES tests/client/tray_test.cpp
  LIBS tavrin_client)
# Protection end to end: the runner over a real named pipe to devagent.exe,
# the link updater against the stand-in service. The agent's pipe name is
# fixed like the peers' ports: one lock holds both (the devagent suite takes it
# too).
tavrin_windows_test(tavrin_protection_tests LOCK loopback-peers
  SOURCES tests/service/protection_test.cpp
  LIBS tavrin_service)
target_compile_definitions(tavrin_protection_tests PRIVATE DEVAGENT_BINARY="Z:$<TARGET_FILE:devagent>")
add_dependencies(tavrin_protection_tests devagent)
# Ctrl+C to the console and the quit request run the quit as the tray's entry
# does. The quit request's name is the session's, fixed like a port: the
# suites whose programs listen for it (this one, tavrin.exe's) and the ones
# that send it take turns under the lock they already share.
add_executable(quit_probe tests/client/quit_probe.cpp src/client/quit_signals_win32.cpp)
tavrin_warnings(quit_probe)
target_include_directories(quit_probe PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quit_probe PRIVATE advapi32)
tavrin_windows_test(tavrin_quit_tests LOCK user-app-data
  SOURCES tests/client/quit_signals_win32_test.cpp)
target_include_directories(tavrin_quit_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(tavrin_quit_tests PRIVATE QUIT_PROBE="Z:$<TARGET_FILE:quit_probe>")
add_dependencies(tavrin_quit_tests quit_probe)
# tavrin.exe itself.
tavrin_windows_test(tavrin_cmd_tests LOCK user-app-data
  SOURCES tests/cmd/cli_win32_test.cpp
  LIBS loomview advapi32)
target_compile_definitions(tavrin_cmd_tests PRIVATE TAVRIN_EXE="$<TARGET_FILE:tavrin>")
add_dependencies(tavrin_cmd_tests tavrin)
include(tests/loomview/windows.cmake)
# tavrin.exe started from a terminal (console_parent.cpp), kept running with
# the stand-in WebView2 runtime: its window, and a console that keeps its code
# page, need a display, so the suite runs on the GUI suite's Wine desktop,
# taking turns with it.
add_executable(console_parent tests/cmd/console_parent.cpp)
tavrin_warnings(console_parent)
target_link_options(console_parent PRIVATE -municode)
add_executable(tavrin_terminal_tests tests/cmd/terminal_win32_test.cpp)
tavrin_warnings(tavrin_terminal_tests)
target_link_libraries(tavrin_terminal_tests PRIVATE tavrin_test_main advapi32)
target_include_directories(tavrin_terminal_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(tavrin_terminal_tests PRIVATE TAVRIN_EXE="$<TARGET_FILE:tavrin>"
  CONSOLE_PARENT="$<TARGET_FILE:console_parent>" FAKE_WEBVIEW2="Z:${_fake_runtime}")
add_dependencies(tavrin_terminal_tests tavrin console_parent fake_webview2)
set_target_properties(tavrin_terminal_tests PROPERTIES CROSSCOMPILING_EMULATOR "${_desktop}")
gtest_discover_tests(tavrin_terminal_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS windows TIMEOUT 120 RESOURCE_LOCK wine-desktop FIXTURES_REQUIRED wine-desktop)
tavrin_windows_test(tavrin_windows_resources_tests
  SOURCES tests/packaging/windows_resources_test.cpp
  LIBS tavrin_windows_resources version gdi32 user32)
target_compile_definitions(tavrin_windows_resources_tests PRIVATE
  TAVRIN_VERSION="${TAVRIN_VERSION}" TAVRIN_MANIFEST_VERSION="${PROJECT_VERSION}.0")

# Ends the session's Wine processes once the last Windows test has run.
add_test(NAME wine_session_end COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --stop)
set_tests_properties(wine_session_end PROPERTIES FIXTURES_CLEANUP wine LABELS windows TIMEOUT 60)
