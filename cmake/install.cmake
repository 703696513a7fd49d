# Installation and the Debian package. The build directory keeps the short
# names (build/server, ...); installed, every program carries the project's
# name, as one command among many in bin/ must.
#
#   cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)
include(GNUInstallDirs)

foreach(program server updater display accounts report)
  install(PROGRAMS $<TARGET_FILE:${program}> DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME orderboard-${program})
endforeach()

install(FILES man/orderboard-server.1 man/orderboard-updater.1 man/orderboard-display.1
              man/orderboard-accounts.1 man/orderboard-report.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES man/orderboard-credentials.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

# The unit names the installed program and the configuration folder by
# their full paths.
set(ORDERBOARD_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(ORDERBOARD_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
configure_file(packaging/orderboard.service.in ${CMAKE_BINARY_DIR}/orderboard.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/orderboard.service
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
install(FILES packaging/server.env DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/orderboard)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME orderboard)
set(CPACK_PACKAGE_VENDOR "orderboard")
set(CPACK_PACKAGE_CONTACT "orderboard maintainers <orderboard@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "order board for kitchens: server, updater, display")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
# The environment file is the administrator's: an upgrade keeps changes.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles
     "${CMAKE_INSTALL_FULL_SYSCONFDIR}/orderboard/server.env\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/conffiles ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
