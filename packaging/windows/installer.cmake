# The Windows installer, <build>/tavrin-setup-<version>.exe, made by Debian's
# makensis from installer.nsi around the program tavrin.exe, and its test under
# Wine (tests/packaging/installer_test.sh). Decided once every target is
# known: a build without the program makes no installer.
find_program(TAVRIN_MAKENSIS makensis)
set(_tavrin_installer_nsi ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi)
set(_tavrin_installer ${CMAKE_BINARY_DIR}/tavrin-setup-${PROJECT_VERSION}.exe)
set(_tavrin_installer_defines -DICON=${CMAKE_BINARY_DIR}/packaging/windows/tavrin.ico
  -DFOLDER_CHECK=$<TARGET_FILE:tavrin_folder_check> -DPRODUCT_VERSION=${TAVRIN_VERSION})

function(_tavrin_windows_installer)
  if(NOT TARGET tavrin)
    message(STATUS "Windows installer: this build has no tavrin.exe yet, so no installer")
    return()
  endif()
  if(NOT TAVRIN_MAKENSIS)
    message(FATAL_ERROR "makensis is missing: run scripts/setup")
  endif()
  set(nsi ${_tavrin_installer_nsi})
  set(out ${_tavrin_installer})
  set(defines ${_tavrin_installer_defines})
  add_custom_command(OUTPUT ${out}
    COMMAND ${TAVRIN_MAKENSIS} -V2 -DPROGRAM=$<TARGET_FILE:tavrin> ${defines}
            -DVERSION=${PROJECT_VERSION} -DOUTFILE=${out} ${nsi}
    DEPENDS tavrin tavrin_folder_check ${nsi}
    COMMENT "Making the installer tavrin-setup-${PROJECT_VERSION}.exe"
    VERBATIM)
  add_custom_target(tavrin_installer ALL DEPENDS ${out})
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tavrin_windows_installer)

# tavrin_windows_installer_test(): the installer's test, which tests/ registers
# after every suite, so that CTest starts it last as it always has. The test
# makes an "older" installer of its own from the same script, and runs the
# installed program with the stand-in WebView2 runtime.
function(tavrin_windows_installer_test)
  if(NOT TARGET tavrin)
    return()
  endif()
  list(JOIN _tavrin_installer_defines " " defines_text)
  add_test(NAME windows_installer
    COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/installer_test.sh ${_tavrin_installer}
            ${CMAKE_BINARY_DIR}/wine-installer ${CMAKE_BINARY_DIR}/tests/packaging/artifacts
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  # The programs it installs fetch the remote document from the loopback
  # peers' nginx, whose log the HTTP suites count: under their lock.
  set_tests_properties(windows_installer PROPERTIES LABELS windows TIMEOUT 600
    RESOURCE_LOCK loopback-peers
    ENVIRONMENT "MAKENSIS=${TAVRIN_MAKENSIS};NSI=${_tavrin_installer_nsi};PROGRAM=$<TARGET_FILE:tavrin>;NSIS_DEFINES=${defines_text};FAKE_WEBVIEW2=${CMAKE_BINARY_DIR}/fake-webview2;DEVAGENT=$<TARGET_FILE:devagent>")
endfunction()
