# Installation (cmake --install) and the Debian package (cpack -G DEB).
# Paths are relative to the prefix; the package is configured with
# CMAKE_INSTALL_PREFIX=/usr so that the unit names /usr/bin/velcord.
include(GNUInstallDirs)

set(VELCORD_PACKAGE_MAINTAINER "velcord maintainers <maintainers@velcord.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(velcord_pkg ${CMAKE_CURRENT_LIST_DIR})
set(velcord_gen ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS velcord RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The desktop app has an install component of its own (cmake --install
# --component gui; install.sh installs it when it was built) and stays out of
# the package, which would otherwise pull WebKitGTK onto headless servers.
if(TARGET velcord-gui)
  install(TARGETS velcord-gui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gui
          EXCLUDE_FROM_ALL)
endif()

set(VELCORD_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/velcord)
configure_file(${velcord_pkg}/velcord.service.in ${velcord_gen}/velcord.service @ONLY)
install(FILES ${velcord_gen}/velcord.service DESTINATION lib/systemd/system)
install(FILES ${velcord_pkg}/modules-load.conf DESTINATION lib/modules-load.d
        RENAME velcord.conf)
install(FILES ${velcord_pkg}/velcord.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME velcord)

# The manual page comes from the usage text of the program just built.
add_custom_command(
  OUTPUT ${velcord_gen}/velcord.1.gz
  COMMAND ${velcord_pkg}/mkman.sh $<TARGET_FILE:velcord> ${PROJECT_VERSION} > ${velcord_gen}/velcord.1
  COMMAND gzip -9nf ${velcord_gen}/velcord.1
  DEPENDS velcord ${velcord_pkg}/mkman.sh
  VERBATIM)
# Dated by the last commit, so that the file only changes with the sources.
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                OUTPUT_VARIABLE velcord_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(velcord_epoch MATCHES "^[0-9]+$" AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${velcord_epoch})
endif()
string(TIMESTAMP velcord_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(CONFIGURE OUTPUT ${velcord_gen}/changelog
     CONTENT "velcord (${PROJECT_VERSION}) unstable; urgency=medium\n\n  * Release ${PROJECT_VERSION}.\n\n -- ${VELCORD_PACKAGE_MAINTAINER}  ${velcord_date}\n")
add_custom_command(
  OUTPUT ${velcord_gen}/changelog.gz
  COMMAND gzip -9nkf ${velcord_gen}/changelog
  DEPENDS ${velcord_gen}/changelog
  VERBATIM)
add_custom_target(velcord_docs ALL DEPENDS ${velcord_gen}/velcord.1.gz ${velcord_gen}/changelog.gz)
install(FILES ${velcord_gen}/velcord.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${velcord_pkg}/copyright ${velcord_gen}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velcord)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELCORD_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "share USB devices between machines over an encrypted tunnel")
# One string, not a list: the text has a semicolon of its own.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "velcord shares USB devices between machines. Every machine runs a node; the node\n"
       "with a USB device shares it and a paired node attaches it, so that the device\n"
       "works there as if plugged in locally. Device traffic is USB/IP inside mutually\n"
       "authenticated TLS 1.3. The node drives the kernel's usbip-host and vhci-hcd\n"
       "drivers and runs as the systemd service velcord.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ncursesw is loaded by `velcord tui` when it starts, so the library scan
# cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libncursesw6 (>= 6)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "usbip")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${velcord_pkg}/postinst ${velcord_pkg}/prerm ${velcord_pkg}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
