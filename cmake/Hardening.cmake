# SPDX-License-Identifier: MIT
# Debian's hardening flags, as dpkg-buildflags gives them with every hardening feature on:
# stack protector, _FORTIFY_SOURCE, format-string checks, and full RELRO with immediate binding.
# The build type keeps choosing optimisation and debug information. Executables are
# position-independent (Debian's compilers default to it; asked for explicitly here), except in
# static builds.
option(QUILLON_HARDENING "Compile and link with Debian's hardening flags (dpkg-buildflags)" OFF)
set(QUILLON_DEB_HOST_ARCH "" CACHE STRING
    "Debian architecture to ask dpkg-buildflags about (empty: this machine's)")

if(QUILLON_HARDENING)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  set(buildflags_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
  if(QUILLON_DEB_HOST_ARCH)
    list(APPEND buildflags_env DEB_HOST_ARCH=${QUILLON_DEB_HOST_ARCH})
  endif()

  function(quillon_buildflags kind out)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${buildflags_env} ${DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(O|g|ffile-prefix-map=)")
    set(${out} ${flags} PARENT_SCOPE)
  endfunction()

  quillon_buildflags(CPPFLAGS cppflags)
  quillon_buildflags(CXXFLAGS cxxflags)
  quillon_buildflags(LDFLAGS ldflags)
  # Added by dpkg-buildflags from dpkg 1.22 on (Debian 13), where the architecture has them:
  # stack clash protection, and control-flow protection (Intel CET on amd64, branch protection
  # on arm64).
  include(CheckCXXCompilerFlag)
  foreach(flag -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
    string(MAKE_C_IDENTIFIER "QUILLON_HAS${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag} AND NOT flag IN_LIST cxxflags)
      list(APPEND cxxflags ${flag})
    endif()
  endforeach()
  # _FORTIFY_SOURCE needs an optimising build; glibc warns otherwise.
  list(TRANSFORM cppflags REPLACE "^(-D_FORTIFY_SOURCE=.*)$" "$<$<NOT:$<CONFIG:Debug>>:\\1>")
  add_compile_options(${cppflags} ${cxxflags})
  add_link_options(${ldflags})
  message(STATUS "Hardening flags: ${cppflags} ${cxxflags} ${ldflags}")

  if(NOT QUILLON_STATIC)
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  endif()
endif()
