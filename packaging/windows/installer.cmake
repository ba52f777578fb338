# The Windows installer, <build>/tavrin-setup-<version>.exe, made by Debian's
# makensis from installer.nsi around the program tavrin.exe, and its test under
# Wine (tests/packaging/installer_test.sh). Decided once every target is
# known: a build without the program makes no installer.
find_program(TAVRIN_MAKENSIS makensis)

function(_tavrin_windows_installer)
  if(NOT TARGET tavrin)
    message(STATUS "Windows installer: this build has no tavrin.exe yet, so no installer")
    return()
  endif()
  if(NOT TAVRIN_MAKENSIS)
    message(FATAL_ERROR "makensis is missing: run scripts/setup")
  endif()
  set(nsi ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi)
  set(icon ${CMAKE_BINARY_DIR}/packaging/windows/tavrin.ico)
  set(out ${CMAKE_BINARY_DIR}/tavrin-setup-${PROJECT_VERSION}.exe)
  add_custom_command(OUTPUT ${out}
    COMMAND ${TAVRIN_MAKENSIS} -V2 -DPROGRAM=$<TARGET_FILE:tavrin> -DICON=${icon}
            -DVERSION=${PROJECT_VERSION} -DPRODUCT_VERSION=${TAVRIN_VERSION} -DOUTFILE=${out}
            ${nsi}
    DEPENDS tavrin ${nsi}
    COMMENT "Making the installer tavrin-setup-${PROJECT_VERSION}.exe"
    VERBATIM)
  add_custom_target(tavrin_installer ALL DEPENDS ${out})
  if(TAVRIN_BUILD_TESTS)
    add_test(NAME windows_installer
      COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/installer_test.sh ${out}
              ${CMAKE_BINARY_DIR}/wine-installer)
    set_tests_properties(windows_installer PROPERTIES LABELS windows TIMEOUT 300)
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tavrin_windows_installer)
