# SPDX-License-Identifier: MIT
# Included by the top-level CMakeLists.txt, outside fuzzing builds.
# Installs under the GNUInstallDirs folders: the library with its SONAME and
# development links, the header, a pkg-config file and a CMake package whose
# imported target is rode_routing_table_utils::rode_routing_table_utils, and
# the manual pages. The Debian packages (debian/) are cut from this same tree.
include(CMakePackageConfigHelpers)
set(RODE_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/rode_routing_table_utils)

install(TARGETS rode_routing_table_utils
  EXPORT rode_routing_table_utilsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT rode_routing_table_utilsTargets
  NAMESPACE rode_routing_table_utils::
  DESTINATION ${RODE_CMAKE_PACKAGE_DIR})
configure_package_config_file(cmake/rode_routing_table_utilsConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/rode_routing_table_utilsConfig.cmake
  INSTALL_DESTINATION ${RODE_CMAKE_PACKAGE_DIR})
# The SONAME carries the major version, so any 1.x satisfies a request for 1.y
# with y <= x.
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/rode_routing_table_utilsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/rode_routing_table_utilsConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/rode_routing_table_utilsConfigVersion.cmake
  DESTINATION ${RODE_CMAKE_PACKAGE_DIR})

# With relative install folders the .pc file finds its prefix from its own
# place (${pcfiledir}), so that it stays right whatever --prefix the install
# is given; absolute folders are written as they are. An install into /usr
# (the Debian packages) is never moved, and there the paths are written whole,
# so that pkg-config prints plain -I and -L paths (or none, for the system's
# own folders) rather than .../pkgconfig/../../../include.
set(RODE_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}"
   OR CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(RODE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(RODE_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(RODE_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH RODE_PC_UP /prefix/${RODE_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" RODE_PC_UP "${RODE_PC_UP}")
  set(RODE_PC_PREFIX "\${pcfiledir}/${RODE_PC_UP}")
  set(RODE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(RODE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/rode_routing_table_utils.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/rode_routing_table_utils.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/rode_routing_table_utils.pc DESTINATION ${RODE_PC_DIR})

# The manual pages are hand-written roff: the source is the installed page.
install(FILES man/rode_routing_table_utils.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
