# SPDX-License-Identifier: MIT
# route_snapshot apply's kernel tests run the built tool, and for the moment
# between the changes and their verification a second build of it with the
# test hook ROUTE_SNAPSHOT_TEST_PAUSE (route_snapshot/apply_pause.cpp), which
# the installed tool does not have, and for a quiet watch a short metrics
# refresh (ROUTE_SNAPSHOT_TEST_METRICS_REFRESH, route_snapshot/watch_refresh.cpp).
if(TARGET kernel_tests AND TARGET route_snapshot)
  add_executable(route_snapshot_hooked ${PROJECT_SOURCE_DIR}/tools/cli/main.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/route_snapshot/apply_pause.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/route_snapshot/watch_refresh.cpp)
  target_link_libraries(route_snapshot_hooked PRIVATE route_snapshot_parts)
  target_compile_definitions(route_snapshot_hooked PRIVATE ROUTE_SNAPSHOT_VERSION="${PROJECT_VERSION}")
  target_compile_definitions(kernel_tests PRIVATE ROUTE_SNAPSHOT_HOOKED_PATH="$<TARGET_FILE:route_snapshot_hooked>")
  add_dependencies(kernel_tests route_snapshot_hooked)
elseif(TARGET kernel_tests)
  target_compile_definitions(kernel_tests PRIVATE ROUTE_SNAPSHOT_HOOKED_PATH="")
endif()
