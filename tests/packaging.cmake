# SPDX-License-Identifier: MIT
# Packaging checks (label `packaging`): the install tree, C consumers built
# against it through pkg-config and find_package, the Python ctypes host, the
# Debian packages, the manual pages, the README's C example and the ABI
# baseline. Each test works in a scratch folder of its own under
# packaging-tests/ in the build folder.
# The consumers and the Python host run in a private network namespace with
# routes of their own (tests/packaging/in_netns.sh; 77 means skipped).
set(rode_pkg_scripts ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(rode_pkg_scratch ${CMAKE_BINARY_DIR}/packaging-tests)
set(rode_pkg_staging ${rode_pkg_scratch}/staging)
set(rode_pkg_in_netns ${rode_pkg_scripts}/in_netns.sh --with-routes)
if(TARGET route_snapshot)
  set(rode_pkg_with_tool 1)
else()
  set(rode_pkg_with_tool 0)
endif()
find_program(RODE_BASH bash REQUIRED)
find_package(Python3 COMPONENTS Interpreter)
find_program(RODE_DPKG_BUILDPACKAGE dpkg-buildpackage)
find_program(RODE_LINTIAN lintian)
find_program(RODE_ABIDIFF abidiff)

function(rode_packaging_test name)
  add_test(NAME packaging.${name} COMMAND ${RODE_BASH} ${ARGN})
  set_tests_properties(packaging.${name} PROPERTIES LABELS packaging SKIP_RETURN_CODE 77)
endfunction()

rode_packaging_test(install ${rode_pkg_scripts}/install_check.sh
  ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} ${rode_pkg_staging} ${CMAKE_INSTALL_LIBDIR} ${CMAKE_INSTALL_INCLUDEDIR}
  ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR} ${rode_pkg_with_tool} "${RODE_PROGRAM_INSTALL_RPATH}")
set_tests_properties(packaging.install PROPERTIES FIXTURES_SETUP rode_pkg_staging)

rode_packaging_test(readme_c_example ${rode_pkg_scripts}/readme_example.sh
  ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/examples/c/route_dump.c ${CMAKE_C_COMPILER}
  ${PROJECT_SOURCE_DIR}/Crm $<TARGET_FILE:rode_routing_table_utils> ${rode_pkg_scratch}/readme)

rode_packaging_test(man_pages ${rode_pkg_scripts}/man_check.sh
  ${PROJECT_SOURCE_DIR}/man ${PROJECT_VERSION} ${CMAKE_C_COMPILER} ${PROJECT_SOURCE_DIR}/Crm
  $<TARGET_FILE:rode_routing_table_utils> ${rode_pkg_scratch}/man_pages
  $<$<TARGET_EXISTS:route_snapshot>:$<TARGET_FILE:route_snapshot>>)

# The Debian packages are built from a copy of the source tree by
# dpkg-buildpackage, whatever this build's own configuration: a sanitizer
# build does not build them again. A second build, from a copy at another
# path, must give the same bytes.
if(RODE_DPKG_BUILDPACKAGE AND NOT RODE_ENABLE_SANITIZERS)
  set(rode_debs ${rode_pkg_scratch}/deb/packages)
  rode_packaging_test(deb_build ${rode_pkg_scripts}/deb_build.sh
    ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${rode_debs})
  set_tests_properties(packaging.deb_build PROPERTIES FIXTURES_SETUP rode_debs)
  rode_packaging_test(deb_reproducible ${rode_pkg_scripts}/deb_build.sh --same-as ${rode_debs}
    ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${rode_pkg_scratch}/deb/again)
  rode_packaging_test(deb_contents ${rode_pkg_scripts}/deb_check.sh
    ${rode_debs} ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR} ${CMAKE_C_COMPILER} ${rode_pkg_scratch}/deb/check)
  set(rode_deb_tests packaging.deb_reproducible packaging.deb_contents)
  if(RODE_LINTIAN)
    # Info and pedantic tags are shown, but only errors and warnings fail.
    rode_packaging_test(deb_lintian -c
      "compgen -G \"$0/*.deb\" >/dev/null || exit 77 && exec \"$1\" --fail-on error,warning --info --pedantic \"$0\"/*.deb"
      ${rode_debs} ${RODE_LINTIAN})
    list(APPEND rode_deb_tests packaging.deb_lintian)
  endif()
  set_tests_properties(${rode_deb_tests} PROPERTIES FIXTURES_REQUIRED rode_debs)
endif()

# A library built with the sanitizers loads only into a program built with
# them: the consumers get the same flags. The Python interpreter is not built
# with them, so the Python host runs in plain builds only.
set(rode_pkg_consumer_flags "")
if(RODE_ENABLE_SANITIZERS)
  set(rode_pkg_consumer_flags "-fsanitize=address,undefined -fno-sanitize-recover=all")
endif()
if(Python3_Interpreter_FOUND)
  foreach(mode IN ITEMS pkg-config find-package)
    string(REPLACE "-" "_" test_name "${mode}_consumer")
    rode_packaging_test(${test_name} ${rode_pkg_in_netns} ${RODE_BASH} ${rode_pkg_scripts}/consumer.sh
      ${mode} ${rode_pkg_staging} ${CMAKE_INSTALL_LIBDIR} ${PROJECT_SOURCE_DIR}
      ${rode_pkg_scratch}/${test_name} ${CMAKE_C_COMPILER} ${CMAKE_COMMAND} ${Python3_EXECUTABLE}
      "${rode_pkg_consumer_flags}")
    set_tests_properties(packaging.${test_name} PROPERTIES FIXTURES_REQUIRED rode_pkg_staging)
  endforeach()
endif()

if(NOT RODE_ENABLE_SANITIZERS AND Python3_Interpreter_FOUND)
  # Without route_snapshot, `ip` alone is the reference.
  set(rode_pkg_show "")
  if(TARGET route_snapshot)
    set(rode_pkg_show $<TARGET_FILE:route_snapshot>)
  endif()
  rode_packaging_test(python_host ${rode_pkg_in_netns} ${RODE_BASH} ${rode_pkg_scripts}/python_host.sh
    ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/examples/python/route_table.py
    $<TARGET_FILE:rode_routing_table_utils> ${rode_pkg_scratch}/python_host ${rode_pkg_show})
endif()

# The baseline holds types, so it needs debug information: builds with -g and
# no sanitizers.
if(RODE_ABIDIFF AND NOT RODE_ENABLE_SANITIZERS AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
  rode_packaging_test(abi ${rode_pkg_scripts}/abi_check.sh
    ${RODE_ABIDIFF} ${PROJECT_SOURCE_DIR}/abi/librode_routing_table_utils.abi
    $<TARGET_FILE:rode_routing_table_utils> ${PROJECT_SOURCE_DIR}/Crm)
endif()
