# SPDX-License-Identifier: MIT
# Checks the built library as the dynamic linker sees it:
# - its dynamic symbol table defines exactly the exported functions (code)
#   and objects (data, with their sizes), each in the version node, and
#   nothing else;
# - its file name (version 1.0.0), its SONAME, and (unless CHECK_NEEDED is off, as under the sanitizers,
#   whose runtimes are linked in) libc as its only NEEDED entry.
# Run: cmake -DLIBRARY=<file> -DNM=<nm> -DREADELF=<readelf> -DCHECK_NEEDED=ON|OFF [-DSIZES_PADDED=ON]
#            -P check_library.cmake
# SIZES_PADDED: clang's AddressSanitizer counts the redzone after each object
# in the object's size, so an object may be larger than its type, never smaller.
cmake_minimum_required(VERSION 3.25)

set(version_node RODE_ROUTING_TABLE_UTILS_1.0)
set(expected_functions
  add_route do_route_add_ack_request do_route_add_request do_route_dump_request free_routes_table
  get_routing_table_routes log_message_with_prefix parse_rtattr process_route_and_add_to_output
  rtnl_receive)
# name=size in bytes
set(expected_objects
  message=256 output_routes=196608 output_routes_count=4 routing_table_read_lock_acquired=4)

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

execute_process(COMMAND ${NM} -D -S --defined-only ${LIBRARY}
                OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(seen "")
foreach(line IN LISTS nm_lines)
  if(line STREQUAL "")
    continue()
  endif()
  # address [size] type name[@[@]version]
  if(NOT line MATCHES "^[0-9a-f]+ (([0-9a-f]+) )?([A-Za-z]) ([^@ ]+)(@@?(.*))?$")
    fail("unreadable nm line: ${line}")
    continue()
  endif()
  set(size "${CMAKE_MATCH_2}")
  set(type "${CMAKE_MATCH_3}")
  set(name "${CMAKE_MATCH_4}")
  set(version "${CMAKE_MATCH_6}")
  if(type STREQUAL "A" AND name STREQUAL version_node)
    continue()
  endif()
  list(APPEND seen ${name})

  if(NOT version STREQUAL version_node)
    fail("${name} is not in ${version_node} (version '${version}')")
  endif()
  list(FIND expected_functions ${name} function_at)
  set(object_size "")
  foreach(object IN LISTS expected_objects)
    if(object MATCHES "^${name}=([0-9]+)$")
      set(object_size ${CMAKE_MATCH_1})
    endif()
  endforeach()

  if(function_at GREATER_EQUAL 0)
    if(NOT type STREQUAL "T")
      fail("${name} should be code (T), is ${type}")
    endif()
  elseif(NOT object_size STREQUAL "")
    if(NOT type MATCHES "^[BD]$")
      fail("${name} should be data (B or D), is ${type}")
    endif()
    math(EXPR actual_size "0x${size}" OUTPUT_FORMAT DECIMAL)
    if(SIZES_PADDED AND actual_size LESS object_size)
      fail("${name} is ${actual_size} bytes, should be at least ${object_size}")
    elseif(NOT SIZES_PADDED AND NOT actual_size EQUAL object_size)
      fail("${name} is ${actual_size} bytes, should be ${object_size}")
    endif()
  else()
    fail("unexpected export: ${line}")
  endif()
endforeach()

set(expected_names ${expected_functions})
foreach(object IN LISTS expected_objects)
  string(REGEX REPLACE "=.*" "" object_name ${object})
  list(APPEND expected_names ${object_name})
endforeach()
foreach(name IN LISTS expected_names)
  list(FIND seen ${name} at)
  if(at LESS 0)
    fail("missing export: ${name}")
  endif()
endforeach()

execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dyn_out RESULT_VARIABLE dyn_rc)
if(NOT dyn_rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" needed_lines "${dyn_out}")
set(needed "")
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${line}")
  list(APPEND needed ${library})
endforeach()
if(CHECK_NEEDED AND NOT needed STREQUAL "libc.so.6")
  fail("NEEDED entries are '${needed}', should be libc.so.6 alone")
endif()
get_filename_component(file_name ${LIBRARY} NAME)
if(NOT file_name STREQUAL "librode_routing_table_utils.so.1.0.0")
  fail("file name is ${file_name}, should be librode_routing_table_utils.so.1.0.0")
endif()
if(NOT dyn_out MATCHES "\\(SONAME\\)[^\n]*\\[librode_routing_table_utils\\.so\\.1\\]")
  fail("SONAME is not librode_routing_table_utils.so.1")
endif()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${LIBRARY}:\n${failures}")
endif()
list(LENGTH seen exported)
message(STATUS "${LIBRARY}: ${exported} exports as listed; NEEDED: ${needed}")
