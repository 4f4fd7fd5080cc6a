# SPDX-License-Identifier: MIT
# route_snapshot among many hosts (label `many_hosts`): the metrics through
# promtool, the alerting rules through promtool test rules, the systemd units (systemd-analyze verify and security, their
# programs run by hand, the save service through systemd-run where systemd
# runs) and the rode.routing Ansible collection (built, documented, sanity
# checked, and playbooks against localhost). Each works in a scratch folder
# of its own under many-hosts-tests/ in the build folder, in a private
# network namespace where it reads or changes routes
# (tests/packaging/in_netns.sh; 77 means skipped). The tools come from
# scripts/install-deps --dev: one that is missing fails the test. The kernel
# test of the metrics' counts and drift is tests/kernel/route_metrics_test.cpp;
# the shim that makes its reads fail is built here.
find_program(RODE_BASH bash REQUIRED)
set(rode_mh_scripts ${CMAKE_CURRENT_SOURCE_DIR}/many_hosts)
set(rode_mh_scratch ${CMAKE_BINARY_DIR}/many-hosts-tests)
set(rode_mh_in_netns ${CMAKE_CURRENT_SOURCE_DIR}/packaging/in_netns.sh --with-routes)
set(rode_mh_units ${PROJECT_SOURCE_DIR}/contrib/systemd)
set(rode_mh_collection ${PROJECT_SOURCE_DIR}/contrib/ansible/rode/routing)

function(rode_many_hosts_test name)
  add_test(NAME many_hosts.${name} COMMAND ${RODE_BASH} ${ARGN})
  set_tests_properties(many_hosts.${name} PROPERTIES LABELS many_hosts SKIP_RETURN_CODE 77 TIMEOUT 300)
endfunction()

# A program the tests need: its path, or a command that names the package
# that brings it and fails.
function(rode_many_hosts_program var program package)
  find_program(RODE_${var} ${program} PATHS /usr/sbin /sbin)
  if(RODE_${var})
    set(${var} ${RODE_${var}} PARENT_SCOPE)
  else()
    set(${var} ${program}-is-missing-install-${package}-with-scripts/install-deps--dev PARENT_SCOPE)
  endif()
endfunction()
rode_many_hosts_program(promtool promtool prometheus)
rode_many_hosts_program(systemd_analyze systemd-analyze systemd)
rode_many_hosts_program(systemd_run systemd-run systemd)

rode_many_hosts_test(systemd_units ${rode_mh_scripts}/systemd_units.sh
  ${systemd_analyze} ${rode_mh_units} ${PROJECT_SOURCE_DIR}/man ${rode_mh_scratch}/systemd_units)

# The alerting rules: checked, and their unit tests (each alert fires after
# its "for", and a healthy host raises none).
add_test(NAME many_hosts.alert_rules COMMAND ${promtool} test rules route_snapshot.rules.test.yml
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/contrib/prometheus)
set_tests_properties(many_hosts.alert_rules PROPERTIES LABELS many_hosts TIMEOUT 300)
add_test(NAME many_hosts.alert_rules_check COMMAND ${promtool} check rules route_snapshot.rules.yml
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/contrib/prometheus)
set_tests_properties(many_hosts.alert_rules_check PROPERTIES LABELS many_hosts TIMEOUT 300)

rode_many_hosts_test(ansible_collection ${rode_mh_scripts}/ansible_collection.sh
  ${rode_mh_collection} ${rode_mh_scratch}/ansible_collection)
set_tests_properties(many_hosts.ansible_collection PROPERTIES FIXTURES_SETUP rode_ansible_collection)

if(NOT TARGET route_snapshot)
  if(TARGET kernel_tests)
    target_compile_definitions(kernel_tests PRIVATE ROUTE_SNAPSHOT_NETLINK_FAULT_SHIM="")
  endif()
  return()
endif()

# Preloaded into the tool: every netlink socket is refused.
add_library(route_snapshot_netlink_fault MODULE ${rode_mh_scripts}/netlink_socket_fault.cpp)
target_link_libraries(route_snapshot_netlink_fault PRIVATE ${CMAKE_DL_LIBS})
if(TARGET kernel_tests)
  target_compile_definitions(kernel_tests PRIVATE
    ROUTE_SNAPSHOT_NETLINK_FAULT_SHIM="$<TARGET_FILE:route_snapshot_netlink_fault>")
  add_dependencies(kernel_tests route_snapshot_netlink_fault)
endif()

rode_many_hosts_test(promtool ${rode_mh_in_netns} ${RODE_BASH} ${rode_mh_scripts}/promtool_check.sh
  ${promtool} $<TARGET_FILE:route_snapshot> $<TARGET_FILE:route_snapshot_netlink_fault>
  ${rode_mh_scratch}/promtool)

# Each shell's completion, run by that shell (zsh and fish come from
# scripts/install-deps --dev).
set(rode_mh_completions bash/route_snapshot zsh/_route_snapshot fish/route_snapshot.fish)
foreach(completion IN LISTS rode_mh_completions)
  string(REGEX REPLACE "/.*" "" shell ${completion})
  rode_many_hosts_test(${shell}_completion ${rode_mh_scripts}/completion.sh ${shell}
    ${PROJECT_SOURCE_DIR}/contrib/completion/${completion} $<TARGET_FILE:route_snapshot>
    ${rode_mh_scratch}/${shell}_completion)
endforeach()

rode_many_hosts_test(unit_programs ${rode_mh_in_netns} ${RODE_BASH} ${rode_mh_scripts}/unit_programs.sh
  $<TARGET_FILE:route_snapshot> ${rode_mh_units}/libexec ${rode_mh_scratch}/unit_programs)

rode_many_hosts_test(systemd_run ${rode_mh_scripts}/systemd_run.sh
  ${systemd_run} $<TARGET_FILE:route_snapshot> ${rode_mh_units})

foreach(playbook IN ITEMS saved applied confirmed)
  rode_many_hosts_test(ansible_${playbook} ${rode_mh_in_netns} ${RODE_BASH} ${rode_mh_scripts}/ansible_playbook.sh
    ${rode_mh_scripts}/${playbook}.yml $<TARGET_FILE:route_snapshot> ${rode_mh_scratch}/ansible_collection
    ${rode_mh_scratch}/ansible_${playbook})
  set_tests_properties(many_hosts.ansible_${playbook} PROPERTIES FIXTURES_REQUIRED rode_ansible_collection)
endforeach()
