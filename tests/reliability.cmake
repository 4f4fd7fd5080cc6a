# SPDX-License-Identifier: MIT
# The long-running kernel tests (soak, churn, bad input) carry the label soak
# besides kernel, and a time limit, so that a call that never returns fails
# the run instead of hanging it:
#   ctest --test-dir build -L soak --output-on-failure
# gtest_discover_tests adds the tests when ctest starts; this file runs after
# its list and sets their properties.
if(TARGET kernel_tests)
  set(rode_reliability_properties ${CMAKE_CURRENT_BINARY_DIR}/reliability_properties.cmake)
  file(WRITE ${rode_reliability_properties} [=[
foreach(test IN ITEMS
        ReliabilitySoak.ThousandsOfReadsAndAddsLeaveDescriptorsAndHeapAsTheyWere
        ReliabilityChurn.ReadsDuringRouteChangesAreWholeOrInterrupted
        ReliabilityBadInput.MutatedPayloadsGetAVerdictOrAStatusAndLeakNothing)
  set_tests_properties(${test} PROPERTIES LABELS "kernel;soak" TIMEOUT 900)
endforeach()
]=])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${rode_reliability_properties})
endif()
