# Run by "cmake --install" and by CPack (install(SCRIPT) in
# cmake/install.cmake, which sets the ORDERBOARD_* variables used here):
# writes the systemd unit for the prefix of this install, naming the
# installed server and settings by their full paths, and installs it with
# the environment file (cmake/system_places.cmake says where).
include(${ORDERBOARD_SOURCE_DIR}/cmake/system_places.cmake)
orderboard_system_places("${CMAKE_INSTALL_PREFIX}" "${ORDERBOARD_SYSTEM_UNIT_DIR}" sysconf unit_dir)

string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
set(ORDERBOARD_BINDIR ${prefix}/${ORDERBOARD_INSTALL_BINDIR})
set(ORDERBOARD_SYSCONFDIR ${sysconf})
set(unit ${ORDERBOARD_BINARY_DIR}/packaging/unit-for-install/orderboard.service)
configure_file(${ORDERBOARD_SOURCE_DIR}/packaging/orderboard.service.in ${unit} @ONLY)

# file(INSTALL) puts DESTDIR in front and lists the files in the manifest.
file(INSTALL ${unit} DESTINATION ${unit_dir} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL ${ORDERBOARD_SOURCE_DIR}/packaging/server.env DESTINATION ${sysconf}/orderboard
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
