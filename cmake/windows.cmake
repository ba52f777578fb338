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

# Test programs run through Wine, in a session of their own kept in the build
# (tests/CMakeLists.txt).
set(TAVRIN_WINE_STATE ${CMAKE_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${TAVRIN_WINE_STATE})

# Under Wine a Linux path is a Windows one on drive Z:; without the drive it
# would only resolve while the current folder is on Z: too.
if(TAVRIN_CA_BUNDLE MATCHES "^/")
  set(TAVRIN_CA_BUNDLE "Z:${TAVRIN_CA_BUNDLE}")
endif()
# The same order as on Linux: the shared base, then the framework (with its
# Win32/WebView2 backend), which defines the asset embedding that the shell in
# src/ uses for the web UI.
add_subdirectory(core)
add_subdirectory(loomview)
add_subdirectory(frontend)
add_subdirectory(src)
target_link_libraries(tavrin PRIVATE tavrin_windows_resources)
add_subdirectory(ctl)
add_subdirectory(tools)
add_subdirectory(packaging/windows)
include(packaging/windows/installer.cmake)
# The benchmarks, listed with the Linux build's in bench/; the ones this
# build has run under Wine (scripts/bench).
if(TAVRIN_BUILD_BENCH)
  add_subdirectory(bench)
endif()

# The suites, listed with the Linux build's in tests/, run under Wine.
if(TAVRIN_BUILD_TESTS)
  add_subdirectory(tests)
endif()
