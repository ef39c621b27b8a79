# Installing the agent as a per-user service: the binary, the start script
# that keeps a stable pairing token, a systemd user unit and the man page;
# and the Debian package of the same files (cpack -G DEB in the build
# folder).

include(GNUInstallDirs)

set(QV_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(QV_PACKAGING_OUT ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${QV_PACKAGING_OUT})

install(TARGETS quorvin-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit and the start script name absolute paths, which are known only
# when installing: cmake --install may be given another prefix, and the
# package installs below /usr.
install(CODE "
  set(QV_BIN_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(QV_LIBEXEC_DIR \"\${CMAKE_INSTALL_PREFIX}/lib/quorvin-agent\")
  configure_file(\"${QV_PACKAGING_DIR}/start.in\" \"${QV_PACKAGING_OUT}/start\" @ONLY)
  configure_file(\"${QV_PACKAGING_DIR}/quorvin-agent.service.in\"
                 \"${QV_PACKAGING_OUT}/quorvin-agent.service\" @ONLY)
")
install(PROGRAMS ${QV_PACKAGING_OUT}/start DESTINATION lib/quorvin-agent)
install(FILES ${QV_PACKAGING_OUT}/quorvin-agent.service DESTINATION lib/systemd/user)

add_custom_command(
  OUTPUT ${QV_PACKAGING_OUT}/quorvin-agent.1.gz
  COMMAND gzip -9 -n -c ${QV_PACKAGING_DIR}/quorvin-agent.1 > ${QV_PACKAGING_OUT}/quorvin-agent.1.gz
  DEPENDS ${QV_PACKAGING_DIR}/quorvin-agent.1
  VERBATIM)
add_custom_target(quorvin-agent-manpage ALL DEPENDS ${QV_PACKAGING_OUT}/quorvin-agent.1.gz)
install(FILES ${QV_PACKAGING_OUT}/quorvin-agent.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvin-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "local bridge between the Quorvin web application and this computer")
set(CPACK_PACKAGE_CONTACT "quorvin-agent developers <agent@${QV_APP_DOMAIN}>")
# The install step itself runs with the final prefix, so the paths written
# into the unit and the start script are the installed ones.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The C++ runtime, Boost and RE2 are linked in; libcurl is loaded at the
# first proxy call. The commands the agent runs come from the packages
# it recommends. Packed relative relocations need glibc 2.36.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libcurl4, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "procps, iproute2, cron")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lsof, net-tools")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "quorvin-agent serves a JSON/HTTP interface on 127.0.0.1 that lets the Quorvin web
 application proxy HTTP requests, list and stop processes and edit the user's
 crontab. It runs as a systemd user service with a stable pairing token.")
include(CPack)
