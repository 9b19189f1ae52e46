# SPDX-License-Identifier: MIT
# Run by CPack on its staging directory before it builds the packages: strips the programs and
# the shared library as dh_strip does, debug symbols and the compiler's .comment and .note
# sections out; the static library loses its debug information only (dh_strip keeps a static
# library's symbols) and its time stamps.

# The files named NAME in the folder DIR (relative to the prefix), at any depth of the staging
# directory: CPack stages each component in a folder of its own.
function(staged out dir name)
  file(GLOB_RECURSE found "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${name}")
  list(FILTER found INCLUDE REGEX "/${dir}/[^/]+$")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(strip_files)
  cmake_parse_arguments(ARG "" "" "FILES;OPTIONS" ${ARGN})
  foreach(file IN LISTS ARG_FILES)
    if(NOT IS_SYMLINK "${file}")
      execute_process(COMMAND ${CPACK_QUILLON_STRIP} --remove-section=.comment
                              --remove-section=.note ${ARG_OPTIONS} ${file}
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()
endfunction()

foreach(program IN LISTS CPACK_QUILLON_STRIP_PROGRAMS)
  staged(found "${CPACK_QUILLON_BINDIR}" ${program})
  if(NOT found)
    message(FATAL_ERROR "${program} is not in the package's staging directory")
  endif()
  strip_files(FILES ${found} OPTIONS --strip-unneeded)
endforeach()
staged(libraries "${CPACK_QUILLON_LIBDIR}" "libquillon-obfuscator.so.*.*")
strip_files(FILES ${libraries} OPTIONS --strip-unneeded)
staged(archives "${CPACK_QUILLON_LIBDIR}" libquillon-obfuscator.a)
strip_files(FILES ${archives} OPTIONS --strip-debug --enable-deterministic-archives)
