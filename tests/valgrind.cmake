# SPDX-License-Identifier: MIT
# valgrind memcheck over the kernel tests: no memory error and no definite or
# indirect leak in the library as the tests drive it against the live kernel.
# The soak and the tests of a million routes are left out for their length
# (the soak's descriptor and heap checks run in the plain and sanitizer runs;
# the million-route tests drive route_snapshot, a child that valgrind does not
# follow, while the test itself only fills the kernel's table), and so are the
# random applies (ApplyRandom drives route_snapshot and ip alone: close to a
# minute each under valgrind, and none of it in the library). Not in a
# sanitizer build: valgrind cannot run a binary built with AddressSanitizer.
# The tests are cut into shards (googletest's GTEST_TOTAL_SHARDS and
# GTEST_SHARD_INDEX), one ctest test each, so that ctest -j runs them side by
# side: valgrind runs a program on one core.
#   ctest --test-dir build -L valgrind --output-on-failure
if(TARGET kernel_tests AND NOT RODE_ENABLE_SANITIZERS)
  find_program(VALGRIND_PROGRAM valgrind)
  if(VALGRIND_PROGRAM)
    set(valgrind_shards 8)
    math(EXPR last_shard "${valgrind_shards} - 1")
    foreach(shard RANGE ${last_shard})
      add_test(NAME valgrind_kernel_tests_${shard}
               COMMAND ${VALGRIND_PROGRAM} --tool=memcheck --error-exitcode=1 --leak-check=full
                       --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect
                       $<TARGET_FILE:kernel_tests> --gtest_filter=-ReliabilitySoak.*:*Million*:ApplyRandom.*)
      set_tests_properties(valgrind_kernel_tests_${shard} PROPERTIES
        LABELS valgrind TIMEOUT 900
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${valgrind_shards};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    message(STATUS "valgrind not found: the memcheck run of the kernel tests is not registered")
  endif()
endif()
