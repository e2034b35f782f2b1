# Installation (cmake --install) and the Debian packages (cpack -G DEB): velcord,
# and velcord-gui where the desktop app is built. Paths are relative to the
# prefix; the packages are configured with CMAKE_INSTALL_PREFIX=/usr so that
# the unit names /usr/bin/velcord.
include(GNUInstallDirs)

set(VELCORD_PACKAGE_MAINTAINER "velcord maintainers (placeholder) <maintainers@velcord.invalid>"
    CACHE STRING "Maintainer field of the Debian packages, as NAME <ADDRESS>")
set(velcord_pkg ${CMAKE_CURRENT_LIST_DIR})
set(velcord_gen ${CMAKE_BINARY_DIR}/packaging)
# Everything below without a component of its own belongs to the velcord package.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME velcord)

install(TARGETS velcord RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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
string(TIMESTAMP velcord_day "%Y-%m-%d" UTC)
# The changelog is kept by hand, one entry per version; its newest entry
# must be this version's, so that a raised version cannot ship an old text.
file(STRINGS ${velcord_pkg}/changelog.in velcord_changelog_top LIMIT_COUNT 1)
if(NOT velcord_changelog_top MATCHES "^velcord \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/linux/changelog.in: the newest entry is not ${PROJECT_VERSION}: "
                      "${velcord_changelog_top}")
endif()
configure_file(${velcord_pkg}/changelog.in ${velcord_gen}/changelog @ONLY)
add_custom_command(
  OUTPUT ${velcord_gen}/changelog.gz
  COMMAND gzip -9nkf ${velcord_gen}/changelog
  DEPENDS ${velcord_gen}/changelog
  VERBATIM)
add_custom_target(velcord_docs ALL DEPENDS ${velcord_gen}/velcord.1.gz ${velcord_gen}/changelog.gz)
install(FILES ${velcord_gen}/velcord.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${velcord_pkg}/copyright ${velcord_gen}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The desktop app has an install component and a package of its own
# (cmake --install --component gui; install.sh installs it when it was
# built), so that the velcord package does not pull WebKitGTK onto headless
# servers. Its icon is drawn once, as SVG; the PNG sizes are made from it.
set(velcord_packages velcord)
if(TARGET velcord-gui)
  set(velcord_gui_src ${velcord_pkg}/gui)
  set(velcord_app_id invalid.velcord.gui)
  install(TARGETS velcord-gui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gui
          EXCLUDE_FROM_ALL)
  configure_file(${velcord_gui_src}/velcord-gui.1.in ${velcord_gen}/velcord-gui.1 @ONLY)
  configure_file(${velcord_gui_src}/${velcord_app_id}.metainfo.xml.in
                 ${velcord_gen}/${velcord_app_id}.metainfo.xml @ONLY)
  set(velcord_gui_docs ${velcord_gen}/velcord-gui.1.gz)
  add_custom_command(
    OUTPUT ${velcord_gen}/velcord-gui.1.gz
    COMMAND gzip -9nkf ${velcord_gen}/velcord-gui.1
    DEPENDS ${velcord_gen}/velcord-gui.1
    VERBATIM)
  set(velcord_hicolor ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
  install(FILES ${velcord_gui_src}/velcord.svg DESTINATION ${velcord_hicolor}/scalable/apps
          COMPONENT gui EXCLUDE_FROM_ALL)
  find_program(VELCORD_RSVG_CONVERT rsvg-convert)
  if(VELCORD_RSVG_CONVERT)
    foreach(size 16 22 24 32 48 64 128 256)
      set(png ${velcord_gen}/icons/${size}/velcord.png)
      add_custom_command(
        OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${velcord_gen}/icons/${size}
        COMMAND ${VELCORD_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${velcord_gui_src}/velcord.svg
        DEPENDS ${velcord_gui_src}/velcord.svg
        VERBATIM)
      list(APPEND velcord_gui_docs ${png})
      install(FILES ${png} DESTINATION ${velcord_hicolor}/${size}x${size}/apps COMPONENT gui
              EXCLUDE_FROM_ALL)
    endforeach()
    list(APPEND velcord_packages gui)
  else()
    message(STATUS "velcord-gui package not made: its icons need rsvg-convert (librsvg2-bin)")
  endif()
  add_custom_target(velcord_gui_docs DEPENDS ${velcord_gui_docs})
  add_dependencies(velcord_docs velcord_gui_docs)
  install(FILES ${velcord_gui_src}/${velcord_app_id}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT gui EXCLUDE_FROM_ALL)
  install(FILES ${velcord_gen}/${velcord_app_id}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT gui EXCLUDE_FROM_ALL)
  install(FILES ${velcord_gen}/velcord-gui.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT gui EXCLUDE_FROM_ALL)
  install(FILES ${velcord_pkg}/copyright ${velcord_gen}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velcord-gui COMPONENT gui EXCLUDE_FROM_ALL)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velcord)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELCORD_PACKAGE_MAINTAINER})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${velcord_packages})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Each package's description starts with its own summary line; with
# CPACK_PACKAGE_DESCRIPTION_SUMMARY set, CPack would put that line on both.
# One string each, not a list: the texts have semicolons of their own.
set(CPACK_DEBIAN_VELCORD_PACKAGE_NAME velcord)
set(CPACK_DEBIAN_VELCORD_PACKAGE_SECTION net)
string(CONCAT CPACK_DEBIAN_VELCORD_DESCRIPTION
       "share USB devices between machines over an encrypted tunnel\n"
       "velcord shares USB devices between machines. Every machine runs a\n"
       "node; the node with a USB device shares it and a paired node attaches\n"
       "it, so that the device works there as if plugged in locally. Device\n"
       "traffic is USB/IP inside mutually authenticated TLS 1.3. The node\n"
       "drives the kernel's usbip-host and vhci-hcd drivers and runs as the\n"
       "systemd service velcord.")
# ncursesw is loaded by `velcord tui` when it starts, so the library scan
# cannot see it.
set(CPACK_DEBIAN_VELCORD_PACKAGE_DEPENDS "adduser, libncursesw6 (>= 6)")
set(CPACK_DEBIAN_VELCORD_PACKAGE_SUGGESTS "usbip, velcord-gui")
set(CPACK_DEBIAN_VELCORD_PACKAGE_CONTROL_EXTRA ${velcord_pkg}/postinst ${velcord_pkg}/prerm
                                               ${velcord_pkg}/postrm)
set(CPACK_DEBIAN_GUI_PACKAGE_NAME velcord-gui)
set(CPACK_DEBIAN_GUI_PACKAGE_SECTION net)
set(CPACK_DEBIAN_GUI_PACKAGE_SOURCE velcord)
string(CONCAT CPACK_DEBIAN_GUI_DESCRIPTION
       "desktop app for velcord, which shares USB devices between machines\n"
       "velcord-gui shows the velcord node's page in a window (GTK 3 and\n"
       "WebKitGTK 4.1): this machine's devices, the peers and their devices,\n"
       "the attachments and pairing. It talks to the local node over its\n"
       "control socket, so its user needs the velcord group, not root.")
# The library scan adds GTK and WebKitGTK.
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "velcord (= ${PROJECT_VERSION})")
include(CPack)
