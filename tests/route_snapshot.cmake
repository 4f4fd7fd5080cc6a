# SPDX-License-Identifier: MIT
# route_snapshot's tests. The unit tests compile the tool's file format and
# restore order in; the kernel tests run the built binary, whose path they get
# as ROUTE_SNAPSHOT_PATH (empty when the tool is not built: they then skip),
# and preload a shim into it that fails its table reads on demand.
set(route_snapshot_tools ${CMAKE_CURRENT_LIST_DIR}/../tools)

if(TARGET unit_tests)
  target_sources(unit_tests PRIVATE
    ${route_snapshot_tools}/snapshot_file.cpp
    ${route_snapshot_tools}/route_payload.cpp
    ${route_snapshot_tools}/route_restore.cpp
    ${route_snapshot_tools}/route_rewrite.cpp
    ${route_snapshot_tools}/route_show.cpp
    ${route_snapshot_tools}/route_diff.cpp
    ${route_snapshot_tools}/json_output.cpp)
  target_include_directories(unit_tests PRIVATE ${route_snapshot_tools})
  find_package(RapidJSON 1.1 REQUIRED CONFIG)
  target_include_directories(unit_tests SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIRS})
endif()

if(TARGET kernel_tests)
  # The tests write snapshot files of their own make, such as version 1 files.
  target_sources(kernel_tests PRIVATE ${route_snapshot_tools}/snapshot_file.cpp ${route_snapshot_tools}/route_payload.cpp)
  target_include_directories(kernel_tests PRIVATE ${route_snapshot_tools})
  if(TARGET route_snapshot)
    # Preloaded into the tool to make its table reads fail on demand.
    add_library(route_snapshot_read_fault MODULE ${CMAKE_CURRENT_LIST_DIR}/route_snapshot/read_fault_shim.cpp)
    target_link_libraries(route_snapshot_read_fault PRIVATE rode_routing_table_utils ${CMAKE_DL_LIBS})
    target_compile_definitions(kernel_tests PRIVATE
      ROUTE_SNAPSHOT_PATH="$<TARGET_FILE:route_snapshot>"
      ROUTE_SNAPSHOT_READ_FAULT_SHIM="$<TARGET_FILE:route_snapshot_read_fault>")
    add_dependencies(kernel_tests route_snapshot route_snapshot_read_fault)
  else()
    target_compile_definitions(kernel_tests PRIVATE ROUTE_SNAPSHOT_PATH="" ROUTE_SNAPSHOT_READ_FAULT_SHIM="")
  endif()
endif()
