# The Debian package: everything `cmake --install` installs, under /usr.
# Build it from an existing build with scripts/package.sh.

# Programs the user starts by name get a link in bin/ to their place beside
# the others, where they still find one another.
set(KOVA_USER_PROGRAMS kova_agent kova_agent_cli)
if(NOT KOVA_INSTALL_DIR STREQUAL "." AND NOT KOVA_INSTALL_DIR STREQUAL "bin")
  foreach(program IN LISTS KOVA_USER_PROGRAMS)
    if(NOT TARGET ${program})
      continue()
    endif()
    file(RELATIVE_PATH target /prefix/bin /prefix/${KOVA_INSTALL_DIR}/${program})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bin-links)
    file(CREATE_LINK ${target} ${CMAKE_BINARY_DIR}/bin-links/${program} SYMBOLIC)
    install(FILES ${CMAKE_BINARY_DIR}/bin-links/${program} DESTINATION bin)
  endforeach()
endif()

# What Debian asks of every package: the copyright and the changelog in the
# package's documentation folder, and a manual page for each program in bin/.
# Compressed here, at configure time, so that a plain `cmake --install` has
# them too (gzip -n: the same bytes on every build).
include(GNUInstallDirs)
set(KOVA_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(kova_compressed ${CMAKE_BINARY_DIR}/compressed-docs)
file(MAKE_DIRECTORY ${kova_compressed})
foreach(source IN ITEMS ${KOVA_DEBIAN_DIR}/changelog ${PROJECT_SOURCE_DIR}/doc/man/kova_agent.1
                        ${PROJECT_SOURCE_DIR}/doc/man/kova_agent_cli.1)
  get_filename_component(name ${source} NAME)
  if(name STREQUAL "changelog")
    set(name changelog.Debian)
  endif()
  execute_process(COMMAND gzip -9 -n -c ${source} OUTPUT_FILE ${kova_compressed}/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endforeach()
install(FILES ${KOVA_DEBIAN_DIR}/copyright ${kova_compressed}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/slatework)
install(FILES ${kova_compressed}/kova_agent.1.gz ${kova_compressed}/kova_agent_cli.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package holds what the build has built: making it never starts a build of
# everything (a missing program fails the packaging instead).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME slatework)
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Packaged apart from the sources' version: a Debian revision, as its
# changelog.Debian says.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tablet as a pen display for the Linux desktop")
set(CPACK_PACKAGE_DESCRIPTION "Streams a display of this desktop to the Slatework tablet app
over USB and injects the pen, touch and keyboard input that comes back:
server daemon, display helper, tray agent, command-line agent and log grabber.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed as into /usr (DESTDIR set), so files written at install time name
# their final paths (the menu entry's Exec line).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Slatework developers <slatework@corvane.invalid>" CACHE STRING "Package maintainer")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies come from the binaries themselves (dpkg-shlibdeps);
# the private core library is found beside them through $ORIGIN.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the binaries do not name: xdg-open installs updates and opens links;
# Qt loads its SVG plugins (every icon is SVG) and, in a Wayland session, its
# Wayland platform plugin at run time (the X11 one comes with libqt6gui6).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, libqt6svg6, qt6-wayland")
# The device transports are there when a tablet is plugged in; GNOME shows
# tray icons only with the AppIndicator extension.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "usbmuxd, adb, gnome-shell-extension-appindicator")
set(CPACK_STRIP_FILES ON)
# postinst applies the udev rule for /dev/uinput at once, not at the next
# boot; prerm ends the running servers before their files go.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KOVA_DEBIAN_DIR}/postinst ${KOVA_DEBIAN_DIR}/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
