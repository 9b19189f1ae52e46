# SPDX-License-Identifier: MIT
# Run by CPack on its staging directory before it builds the package: strips the programs as
# dh_strip does, debug symbols and the compiler's .comment and .note sections out.
foreach(program IN LISTS CPACK_QUILLON_STRIP_PROGRAMS)
  # At any depth: below a folder per component when CPack makes a package of each.
  file(GLOB_RECURSE found "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${program}")
  list(FILTER found INCLUDE REGEX "/${CPACK_QUILLON_BINDIR}/${program}$")
  if(NOT found)
    message(FATAL_ERROR "${program} is not in the package's staging directory")
  endif()
  foreach(file IN LISTS found)
    execute_process(COMMAND ${CPACK_QUILLON_STRIP} --remove-section=.comment
                            --remove-section=.note --strip-unneeded ${file}
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endforeach()
# The shared library as the programs; the static archive loses its debug information only, as
# dh_strip leaves a static library's symbols, and keeps no time stamps.
file(GLOB_RECURSE libraries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/libquillon-obfuscator.so.*.*")
list(FILTER libraries INCLUDE REGEX "/${CPACK_QUILLON_LIBDIR}/[^/]+$")
foreach(file IN LISTS libraries)
  if(NOT IS_SYMLINK "${file}")
    execute_process(COMMAND ${CPACK_QUILLON_STRIP} --remove-section=.comment
                            --remove-section=.note --strip-unneeded ${file}
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
file(GLOB_RECURSE archives "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/libquillon-obfuscator.a")
list(FILTER archives INCLUDE REGEX "/${CPACK_QUILLON_LIBDIR}/[^/]+$")
foreach(file IN LISTS archives)
  execute_process(COMMAND ${CPACK_QUILLON_STRIP} --strip-debug --remove-section=.comment
                          --remove-section=.note --enable-deterministic-archives ${file}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
