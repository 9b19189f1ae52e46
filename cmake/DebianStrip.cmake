# SPDX-License-Identifier: MIT
# Run by CPack on its staging directory before it builds the package: strips the programs as
# dh_strip does, debug symbols and the compiler's .comment and .note sections out.
foreach(program IN LISTS CPACK_QUILLON_STRIP_PROGRAMS)
  file(GLOB_RECURSE found "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/${CPACK_QUILLON_BINDIR}/${program}")
  if(NOT found)
    message(FATAL_ERROR "${program} is not in the package's staging directory")
  endif()
  foreach(file IN LISTS found)
    execute_process(COMMAND ${CPACK_QUILLON_STRIP} --remove-section=.comment
                            --remove-section=.note --strip-unneeded ${file}
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endforeach()
