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

# The package holds what the build has built: making it never starts a build of
# everything (a missing program fails the packaging instead).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME slatework)
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tablet as a pen display for the Linux desktop")
set(CPACK_PACKAGE_DESCRIPTION "Streams a display of this desktop to the Slatework tablet app over USB and
injects the pen, touch and keyboard input that comes back: server daemon, display helper,
tray agent, command-line agent, log grabber and the device test peers.")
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
# Programs run by name: xdg-open installs updates and opens links; the
# device transports are there when a tablet is plugged in.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "usbmuxd, adb")
set(CPACK_STRIP_FILES OFF)
# The udev rule for /dev/uinput applies at once, not at the next boot.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
