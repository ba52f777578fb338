# Code that differs per system lives in two halves beside one header:
# NAME.h, NAME_posix.cpp (the Linux build) and NAME_win32.cpp (the Windows
# build). This is the one place that picks the half.
if(WIN32)
  set(TAVRIN_PLATFORM_SUFFIX win32)
else()
  set(TAVRIN_PLATFORM_SUFFIX posix)
endif()

# tavrin_platform_sources(<target> <name>...): adds <name>_posix.cpp or
# <name>_win32.cpp to <target>'s private sources; <name> is relative to the
# calling folder, or absolute.
function(tavrin_platform_sources target)
  foreach(_name ${ARGN})
    target_sources(${target} PRIVATE ${_name}_${TAVRIN_PLATFORM_SUFFIX}.cpp)
  endforeach()
endfunction()

# tavrin_system_sources(<target> [POSIX <file>...] [WIN32 <file>...]): where a
# whole set of files belongs to one system (a desktop backend, helpers only
# Windows needs) rather than the two halves of one NAME, the set this build's
# system takes.
function(tavrin_system_sources target)
  cmake_parse_arguments(S "" "" "POSIX;WIN32" ${ARGN})
  if(WIN32)
    target_sources(${target} PRIVATE ${S_WIN32})
  else()
    target_sources(${target} PRIVATE ${S_POSIX})
  endif()
endfunction()
