# SPDX-License-Identifier: MIT
# route_snapshot's tests. The unit tests link the tool's parts (file format,
# payload decoding, restore, show, diff); the kernel tests run the built
# binary, whose path they get as ROUTE_SNAPSHOT_PATH (empty when the tool is
# not built: they then skip), and preload a shim into it that fails its socket
# calls or interrupts its dumps on demand.
if(TARGET unit_tests)
  target_link_libraries(unit_tests PRIVATE route_snapshot_parts)
endif()

if(TARGET kernel_tests)
  # The tests write snapshot files of their own make, such as version 1 files.
  target_link_libraries(kernel_tests PRIVATE route_snapshot_parts)
  target_compile_definitions(kernel_tests PRIVATE RODE_PROJECT_VERSION="${PROJECT_VERSION}")
  if(TARGET route_snapshot)
    # Preloaded into the tool to make its socket calls fail, or its dumps
    # come interrupted, on demand.
    add_library(route_snapshot_read_fault MODULE ${CMAKE_CURRENT_LIST_DIR}/route_snapshot/read_fault_shim.cpp)
    target_link_libraries(route_snapshot_read_fault PRIVATE ${CMAKE_DL_LIBS})
    target_compile_definitions(kernel_tests PRIVATE
      ROUTE_SNAPSHOT_PATH="$<TARGET_FILE:route_snapshot>"
      ROUTE_SNAPSHOT_READ_FAULT_SHIM="$<TARGET_FILE:route_snapshot_read_fault>")
    add_dependencies(kernel_tests route_snapshot route_snapshot_read_fault)
  else()
    target_compile_definitions(kernel_tests PRIVATE ROUTE_SNAPSHOT_PATH="" ROUTE_SNAPSHOT_READ_FAULT_SHIM="")
  endif()
endif()
