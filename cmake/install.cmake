# Installation: headers, the library with its SONAME links, a CMake package
# (also usable from the build tree) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(QVFS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvfs_globals)

install(TARGETS qvfs_globals EXPORT qvfs_globalsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/qvfs_globals DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(FILES ${PROJECT_BINARY_DIR}/include/qvfs_globals/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvfs_globals COMPONENT Development)

install(EXPORT qvfs_globalsTargets
  NAMESPACE qvfs_globals::
  DESTINATION ${QVFS_CMAKE_DIR}
  COMPONENT Development)
export(EXPORT qvfs_globalsTargets
  NAMESPACE qvfs_globals::
  FILE ${PROJECT_BINARY_DIR}/qvfs_globalsTargets.cmake)

configure_package_config_file(cmake/qvfs_globalsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qvfs_globalsConfig.cmake
  INSTALL_DESTINATION ${QVFS_CMAKE_DIR})
# The SONAME changes with the major version, so only the same major matches.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qvfs_globalsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/qvfs_globalsConfig.cmake
  ${PROJECT_BINARY_DIR}/qvfs_globalsConfigVersion.cmake
  DESTINATION ${QVFS_CMAKE_DIR}
  COMPONENT Development)

# The pkg-config file finds the prefix from its own place (${pcfiledir}), so
# that it stays right whatever prefix `cmake --install --prefix` is given.
# A distribution's package, whose prefix is fixed, names it instead
# (QVFS_GLOBALS_PC_PREFIX=/usr): pkg-config then recognises the system's
# include and library directories and prints no -I or -L flags for them.
set(QVFS_GLOBALS_PC_PREFIX "" CACHE PATH
  "Fixed prefix for the pkg-config file; empty: relative to the file's own place")
if(QVFS_GLOBALS_PC_PREFIX)
  set(QVFS_PC_PREFIX "${QVFS_GLOBALS_PC_PREFIX}")
  set(QVFS_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
elseif(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QVFS_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QVFS_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH QVFS_PC_UP "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" QVFS_PC_UP "${QVFS_PC_UP}")
  set(QVFS_PC_PREFIX "\${pcfiledir}/${QVFS_PC_UP}")
  set(QVFS_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QVFS_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(QVFS_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/qvfs_globals.pc.in ${PROJECT_BINARY_DIR}/qvfs_globals.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qvfs_globals.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)
