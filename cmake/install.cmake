# Installation and the Debian package. The build directory keeps the short
# names (build/server, ...); installed, every program carries the project's
# name, as one command among many in bin/ must.
#
#   cmake --install build --prefix DIR     everything under DIR
#   cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)
#
# Every destination is relative to the prefix given at install time, so
# that an install into DIR writes nothing outside it. The one exception is
# the system's own prefix (/usr, as the package has it), whose settings go
# to /etc and whose unit to systemd's folder, as Debian places them
# (cmake/install_system_files.cmake decides that when it runs).
include(GNUInstallDirs)

set(ORDERBOARD_PACKAGE_CONTACT "orderboard maintainers <maintainers@orderboard.example>"
    CACHE STRING "Maintainer of the Debian package: NAME <ADDRESS>")

# systemd's folder for units of packages (/lib/systemd/system on Debian 12).
find_package(PkgConfig REQUIRED)
pkg_get_variable(ORDERBOARD_SYSTEM_UNIT_DIR systemd systemdsystemunitdir)
if(NOT ORDERBOARD_SYSTEM_UNIT_DIR)
  set(ORDERBOARD_SYSTEM_UNIT_DIR /lib/systemd/system)
endif()

set(ORDERBOARD_PROGRAMS server updater display accounts report)
foreach(program ${ORDERBOARD_PROGRAMS})
  install(PROGRAMS $<TARGET_FILE:${program}> DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME orderboard-${program})
endforeach()
# Renamed programs are not targets to install(TARGETS), whose stripping
# --strip and the package ask for: they are stripped here the same way.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program ${ORDERBOARD_PROGRAMS})
      execute_process(COMMAND \"${CMAKE_STRIP}\"
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orderboard-\${program}\"
        RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"strip failed: orderboard-\${program}\")
      endif()
    endforeach()
  endif()")

# The man pages, compressed as man(1) reads them and Debian ships them
# (gzip -n: no name or time inside, the same bytes at every build).
find_program(ORDERBOARD_GZIP gzip REQUIRED)
set(ORDERBOARD_MAN_PAGES man/orderboard-server.1 man/orderboard-updater.1
    man/orderboard-display.1 man/orderboard-accounts.1 man/orderboard-report.1
    man/orderboard-credentials.5 man/orderboard-routes.5 man/orderboard-printers.5)
set(compressed_pages)
foreach(page ${ORDERBOARD_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  set(gz ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND ${ORDERBOARD_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/${page} > ${gz}
                     DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${page}
                     COMMENT "Compressing ${name}" VERBATIM)
  list(APPEND compressed_pages ${gz})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${compressed_pages})

# The package's own documents: what Debian asks of every package.
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
                   COMMAND ${ORDERBOARD_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
                           > ${changelog_gz}
                   DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${changelog_gz})
install(FILES README.md packaging/copyright ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit and the settings: their places depend on the prefix of the
# install, so they are written when it runs.
install(CODE "
  set(ORDERBOARD_SOURCE_DIR \"${CMAKE_CURRENT_SOURCE_DIR}\")
  set(ORDERBOARD_BINARY_DIR \"${CMAKE_BINARY_DIR}\")
  set(ORDERBOARD_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(ORDERBOARD_SYSTEM_UNIT_DIR \"${ORDERBOARD_SYSTEM_UNIT_DIR}\")")
install(SCRIPT cmake/install_system_files.cmake)

set(CPACK_PACKAGE_NAME orderboard)
set(CPACK_PACKAGE_VENDOR "orderboard")
set(CPACK_PACKAGE_CONTACT "${ORDERBOARD_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "order board for kitchens: server, updater, display")
set(CPACK_PACKAGE_DESCRIPTION
    "orderboard keeps a restaurant's open orders and shows them on kitchen and
counter screens. The server keeps the orders (in memory or SQLite) and
serves them over a framed TCP protocol to updaters and displays, over HTTP
to the kitchen, counter and statistics pages, and optionally mirrors them
into NATS JetStream. The package holds the server with its systemd unit,
the terminal updater and display, the accounts tool and the speed report.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
# The environment file is the administrator's: an upgrade keeps changes.
include(cmake/system_places.cmake)
orderboard_system_places("${CPACK_PACKAGING_INSTALL_PREFIX}" "${ORDERBOARD_SYSTEM_UNIT_DIR}"
                         package_sysconf package_unit_dir)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${package_sysconf}/orderboard/server.env\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/conffiles ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
