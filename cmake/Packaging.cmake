# SPDX-License-Identifier: MIT
# Debian packages of the installation (scripts/package): `cpack -G DEB` in a build tree makes
# three, one per installation component: quillon-obfuscator (the default installation: the
# programs and what comes with them), libquillon-obfuscator0 (component `library`: the shared
# library) and libquillon-obfuscator-dev (component `library-dev`: what building against it
# takes). The Debian files are in dist/debian/: the changelog, whose latest entry gives the
# packages' version, the copyright file's frame, the maintainer scripts and the lintian
# overrides.

set(QUILLON_PACKAGE_MAINTAINER "quillon-obfuscator maintainers <maintainers@quillon-obfuscator.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(debian_dir ${PROJECT_SOURCE_DIR}/dist/debian)
set(debian_out ${PROJECT_BINARY_DIR}/debian)
get_property(programs GLOBAL PROPERTY QUILLON_PROGRAMS)

# The package's version: the latest changelog entry, whose upstream part must be the project's
# version (a new version needs its changelog entry).
file(STRINGS ${debian_dir}/changelog latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^${PROJECT_NAME} \\(([^)]+)-([^)-]+)\\) ")
  message(FATAL_ERROR "dist/debian/changelog: no version in its first line: ${latest}")
endif()
set(deb_upstream_version ${CMAKE_MATCH_1})
set(deb_revision ${CMAKE_MATCH_2})
if(NOT deb_upstream_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "dist/debian/changelog: the latest entry is for ${deb_upstream_version}, "
                      "the project is ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}-1")
endif()

# /usr/share/doc/PACKAGE/copyright, machine-readable, with the licence of LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no \"Copyright (c) ...\" line followed by the licence's text")
endif()
set(QUILLON_COPYRIGHT ${CMAKE_MATCH_1})
# Continuation lines start with a space; an empty line is " .".
string(REPLACE "\n\n" "\n.\n" QUILLON_LICENSE_TEXT "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " QUILLON_LICENSE_TEXT " ${QUILLON_LICENSE_TEXT}")
configure_file(${debian_dir}/copyright.in ${debian_out}/copyright @ONLY)

add_custom_command(
  OUTPUT ${debian_out}/changelog.Debian.gz
  COMMAND ${GZIP_EXECUTABLE} -9nc ${debian_dir}/changelog > ${debian_out}/changelog.Debian.gz
  DEPENDS ${debian_dir}/changelog
  VERBATIM)
add_custom_target(quillon_debian_changelog ALL DEPENDS ${debian_out}/changelog.Debian.gz)
install(FILES ${debian_out}/copyright ${debian_out}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${debian_dir}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${PROJECT_NAME})

# The library's packages: each has its copyright file and changelog in its own documentation
# folder, and its lintian overrides, as Debian asks of every binary package; the development
# package has the library's document there too.
set(QUILLON_LIBRARY_PACKAGE lib${PROJECT_NAME}${QUILLON_LIBRARY_SOVERSION})
set(QUILLON_LIBRARY_DEV_PACKAGE lib${PROJECT_NAME}-dev)
foreach(component IN ITEMS library library-dev)
  if(component STREQUAL "library")
    set(package ${QUILLON_LIBRARY_PACKAGE})
  else()
    set(package ${QUILLON_LIBRARY_DEV_PACKAGE})
  endif()
  set(documents ${debian_out}/copyright ${debian_out}/changelog.Debian.gz)
  if(component STREQUAL "library-dev")
    list(APPEND documents ${PROJECT_SOURCE_DIR}/docs/library.md)
  endif()
  install(FILES ${documents} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  file(READ ${debian_dir}/lintian-overrides overrides)
  string(REGEX REPLACE "(^|\n)${PROJECT_NAME}: ([^\n]*) \\[usr/share/doc/${PROJECT_NAME}/"
                       "\\1${package}: \\2 [usr/share/doc/${package}/" overrides "${overrides}")
  file(WRITE ${debian_out}/${package}.lintian-overrides "${overrides}")
  install(FILES ${debian_out}/${package}.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
# The shared library's package activates libc's ldconfig trigger instead of calling ldconfig
# from maintainer scripts, as lintian asks; CPack writes such scripts itself, so the package is
# remade without them once CPack has built it (DebianLibraryTrigger.cmake).
set(CPACK_QUILLON_LIBRARY_PACKAGE ${QUILLON_LIBRARY_PACKAGE})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianLibraryTrigger.cmake)

# Maintainer scripts, for the unit template of every program: PROGRAM@*.service names all its
# instances.
set(QUILLON_INSTANCE_PATTERNS "")
foreach(program IN LISTS programs)
  string(APPEND QUILLON_INSTANCE_PATTERNS " '${program}@*.service'")
endforeach()
string(STRIP "${QUILLON_INSTANCE_PATTERNS}" QUILLON_INSTANCE_PATTERNS)
set(maintainer_scripts "")
foreach(script postinst prerm postrm)
  configure_file(${debian_dir}/${script}.in ${debian_out}/${script} @ONLY)
  list(APPEND maintainer_scripts ${debian_out}/${script})
endforeach()

# The programs that scripts/release builds and ships, by name and by built file.
list(JOIN programs "\n" programs_text)
file(WRITE ${PROJECT_BINARY_DIR}/programs.txt "${programs_text}\n")
list(TRANSFORM programs REPLACE "^(.+)$" "$<TARGET_FILE:\\1>" OUTPUT_VARIABLE program_files)
list(JOIN program_files "\n" program_files_text)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/program-files.txt CONTENT "${program_files_text}\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUILLON_PACKAGE_MAINTAINER}")
# Each package's description starts with its own summary line (below): no summary shared by all.
set(programs_summary "obfuscation proxy for WireGuard, client and server sides")
# Lines under 80 columns, as Debian's policy asks of the extended description.
set(CPACK_PACKAGE_DESCRIPTION
    "quillon-obfuscator binds a UDP port on 127.0.0.1, takes the datagrams that
the local WireGuard client sends there, disguises them and relays them to a
VPN server; the server's answers are turned back into plain WireGuard
datagrams for the client.

quillon-obfuscator-server is the other end: it stands in front of a WireGuard
server, serves any number of such clients and hands WireGuard their traffic
as plain datagrams, one session socket per client.

Methods: lwo (Lightweight Obfuscation, versions v1 and v2), which keeps the
traffic UDP, and udp-over-tcp, which carries the datagrams over TCP.

Ships the systemd unit templates quillon-obfuscator@.service and
quillon-obfuscator-server@.service, and bash completion.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped after installation, as dh_strip does (below); not by CPack, whose strip keeps the
# .comment section.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianStrip.cmake)
set(CPACK_QUILLON_STRIP_PROGRAMS "${programs}")
set(CPACK_QUILLON_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
set(CPACK_QUILLON_STRIP "${CMAKE_STRIP}")
set(CPACK_QUILLON_BINDIR "${CMAKE_INSTALL_BINDIR}")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${deb_upstream_version})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${deb_revision})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLON_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: computed by dpkg-shlibdeps from the libraries the programs are linked with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${PROJECT_NAME})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# One package per component. The programs' files belong to the default component.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified library library-dev)
set(programs_component UNSPECIFIED)
set(CPACK_DEBIAN_${programs_component}_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_DEBIAN_${programs_component}_PACKAGE_SUGGESTS "wireguard-tools")
set(CPACK_DEBIAN_${programs_component}_PACKAGE_CONTROL_EXTRA ${maintainer_scripts})
set(CPACK_DEBIAN_${programs_component}_DESCRIPTION
    "${programs_summary}\n${CPACK_PACKAGE_DESCRIPTION}")

# libquillon-obfuscator0: the SONAME's number in the name; a shlibs file that asks for this
# version or later, since the library only ever grows.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${QUILLON_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# (Set for every package: only the library's holds a shared object with a SONAME.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
    "WireGuard traffic obfuscation inside an application (library)
libquillon-obfuscator runs the obfuscators of quillon-obfuscator (lwo v1 and
v2, udp-over-tcp) inside the calling process, behind a C interface: a VPN app
points its WireGuard peer at the obfuscator's local port, excludes the
obfuscator's sockets from its own tunnel through a callback, and reads its
log records and traffic counters.

This package holds the shared library.")

set(CPACK_DEBIAN_LIBRARY-DEV_PACKAGE_NAME ${QUILLON_LIBRARY_DEV_PACKAGE})
set(CPACK_DEBIAN_LIBRARY-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBRARY-DEV_PACKAGE_SHLIBDEPS OFF)
# The static archive carries fmt: a program that links it needs no fmt of its own.
set(CPACK_DEBIAN_LIBRARY-DEV_PACKAGE_DEPENDS
    "${QUILLON_LIBRARY_PACKAGE} (= ${deb_upstream_version}-${deb_revision})")
set(CPACK_DEBIAN_LIBRARY-DEV_DESCRIPTION
    "WireGuard traffic obfuscation inside an application (development files)
libquillon-obfuscator runs the obfuscators of quillon-obfuscator (lwo v1 and
v2, udp-over-tcp) inside the calling process, behind a C interface: a VPN app
points its WireGuard peer at the obfuscator's local port, excludes the
obfuscator's sockets from its own tunnel through a callback, and reads its
log records and traffic counters.

This package holds the header quillon/obfuscator.h, the static library and
the files that pkg-config and CMake's find_package read.")

include(CPack)
