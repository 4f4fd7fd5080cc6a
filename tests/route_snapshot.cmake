# route_snapshot's tests. The unit tests compile the tool's file format and
# restore order in; the kernel tests run the built binary, whose path they get
# as ROUTE_SNAPSHOT_PATH (empty when the tool is not built: they then skip).
set(route_snapshot_tools ${CMAKE_CURRENT_LIST_DIR}/../tools)

if(TARGET unit_tests)
  target_sources(unit_tests PRIVATE
    ${route_snapshot_tools}/snapshot_file.cpp
    ${route_snapshot_tools}/route_payload.cpp
    ${route_snapshot_tools}/route_restore.cpp)
  target_include_directories(unit_tests PRIVATE ${route_snapshot_tools})
endif()

if(TARGET kernel_tests)
  if(TARGET route_snapshot)
    target_compile_definitions(kernel_tests PRIVATE ROUTE_SNAPSHOT_PATH="$<TARGET_FILE:route_snapshot>")
    add_dependencies(kernel_tests route_snapshot)
  else()
    target_compile_definitions(kernel_tests PRIVATE ROUTE_SNAPSHOT_PATH="")
  endif()
endif()
