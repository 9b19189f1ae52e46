# Debian package of the installation (scripts/package): `cpack -G DEB` in a build tree.

set(QUILLON_PACKAGE_MAINTAINER "quillon-obfuscator maintainers <maintainers@quillon-obfuscator.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillon-obfuscator)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUILLON_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local obfuscation proxy for a WireGuard client")
set(CPACK_PACKAGE_DESCRIPTION
    "quillon-obfuscator binds a UDP port on 127.0.0.1, takes the datagrams that the local
WireGuard client sends there, disguises them and relays them to a VPN server; the
server's answers are turned back into plain WireGuard datagrams for the client.
Methods: lwo (Lightweight Obfuscation, versions v1 and v2), which keeps the traffic
UDP, and udp-over-tcp, which carries the datagrams over one TCP connection.
Ships a systemd unit template, quillon-obfuscator@.service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLON_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: computed by dpkg-shlibdeps from the libraries the program is linked with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireguard-tools")

include(CPack)
