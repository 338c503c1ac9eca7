# Install rules and the Debian packages.
#
# "cmake --install" puts the two programs, their manual pages, the shell
# completion, the README and the licence under the prefix; nothing of the
# build tree or the tests. "cpack" (see scripts/package) turns the same rules
# into two .deb files: plozcli (the client) and ploz-standin (the stand-in).

include(GNUInstallDirs)

set(PLOZ_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
set(PLOZ_MAINTAINER "plozcli maintainers <plozcli@merovell.example>")

# Manual pages go in compressed, as Debian installs them; man reads both.
set(_ploz_dist_files)
foreach(page plozcli.1 ploz-standin.8)
  set(in ${CMAKE_SOURCE_DIR}/doc/man/${page})
  set(out ${PLOZ_DIST_DIR}/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PLOZ_DIST_DIR}
    COMMAND sh -c "gzip -9nc < \"$1\" > \"$2\"" sh ${in} ${out}
    DEPENDS ${in} VERBATIM)
  list(APPEND _ploz_dist_files ${out})
endforeach()

# Debian wants a changelog and a copyright file in each package's doc
# directory. They are not part of a plain install.
string(TIMESTAMP PLOZ_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(pkg plozcli ploz-standin)
  set(PLOZ_PACKAGE ${pkg})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${PLOZ_DIST_DIR}/${pkg}/changelog @ONLY)
  add_custom_command(OUTPUT ${PLOZ_DIST_DIR}/${pkg}/changelog.gz
    COMMAND sh -c "gzip -9nc < \"$1\" > \"$2\"" sh ${PLOZ_DIST_DIR}/${pkg}/changelog
            ${PLOZ_DIST_DIR}/${pkg}/changelog.gz
    DEPENDS ${PLOZ_DIST_DIR}/${pkg}/changelog VERBATIM)
  list(APPEND _ploz_dist_files ${PLOZ_DIST_DIR}/${pkg}/changelog.gz)
endforeach()
add_custom_target(ploz_dist ALL DEPENDS ${_ploz_dist_files})

install(TARGETS plozcli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(FILES ${PLOZ_DIST_DIR}/plozcli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT client)
install(FILES ${CMAKE_SOURCE_DIR}/completion/plozcli.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME plozcli
  COMPONENT client)
install(FILES ${CMAKE_SOURCE_DIR}/completion/_plozcli
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT client)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT client)

install(TARGETS ploz-standin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT standin)
install(FILES ${PLOZ_DIST_DIR}/ploz-standin.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
  COMPONENT standin)
# Installed, not enabled: the operator chooses the addresses first.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/ploz-standin.service
  DESTINATION lib/systemd/system COMPONENT standin)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${PLOZ_DIST_DIR}/plozcli/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT client EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${PLOZ_DIST_DIR}/ploz-standin/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ploz-standin COMPONENT standin EXCLUDE_FROM_ALL)

# --- Debian packages --------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plozcli)
set(CPACK_PACKAGE_VENDOR "plozcli")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PLOZ_MAINTAINER})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://www.merovell.example/")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL client standin)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PLOZ_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE plozcli)
# Library dependencies come from dpkg-shlibdeps, not from a list kept by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME plozcli)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS ploz-standin)
# plozcli opens libcurl at its first request instead of linking it (an idle
# agent then maps none of it), so dpkg-shlibdeps cannot see it: named here.
# libcurl4 is the OpenSSL build, which the client's certificate callback
# needs; 7.85 brought the protocol lists it sets.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
  "command-line network speed-test client for the Merovell service
plozcli measures the download and upload speed of a network link against the
Merovell speed-test service: it picks the nearest test server by latency,
runs multi-stream download and upload tests, probes the latency under load
alongside, and posts the result or writes it as JSON or CSV.")
set(CPACK_DEBIAN_STANDIN_PACKAGE_NAME ploz-standin)
set(CPACK_DEBIAN_STANDIN_PACKAGE_SECTION net)
set(CPACK_COMPONENT_STANDIN_DESCRIPTION
  "stand-in of the Merovell speed-test service
ploz-standin serves the measurement API, the test servers, the results
endpoint with a results page, and the control server of the Merovell
speed-test service, on loopback for trying plozcli and testing it without
reaching the real service, or on a host's own addresses as a service of
one's own (with a hardened systemd unit, not enabled by default).")

include(CPack)
