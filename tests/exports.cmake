# SPDX-License-Identifier: MIT
# The library as a host sees it: the dynamic symbol table and NEEDED entries
# of the built file, and a C11 host compiled strictly against the public
# header that calls every export.

add_executable(exports_c_host ${CMAKE_CURRENT_SOURCE_DIR}/exports/c_host.c)
set_target_properties(exports_c_host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
# The header must compile cleanly whatever RODE_WERROR says.
target_compile_options(exports_c_host PRIVATE -Werror)
target_link_libraries(exports_c_host PRIVATE rode_routing_table_utils)
# Under clang's sanitizers the executable carries their runtime, and the
# library's C++ code needs its C++ part, which clang links for a C++ link
# alone.
if(RODE_ENABLE_SANITIZERS AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set_target_properties(exports_c_host PROPERTIES LINKER_LANGUAGE CXX)
endif()
add_test(NAME exports.c_host COMMAND exports_c_host)

# The sanitizer runtimes are NEEDED entries of a sanitizer build.
if(RODE_ENABLE_SANITIZERS)
  set(rode_check_needed OFF)
else()
  set(rode_check_needed ON)
endif()
if(RODE_ENABLE_SANITIZERS AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(rode_sizes_padded ON)  # ASan's redzones after each object
else()
  set(rode_sizes_padded OFF)
endif()
add_test(NAME exports.dynamic_symbols
         COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:rode_routing_table_utils> -DNM=${CMAKE_NM}
                 -DREADELF=${CMAKE_READELF} -DCHECK_NEEDED=${rode_check_needed} -DSIZES_PADDED=${rode_sizes_padded}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/exports/check_library.cmake)
set_tests_properties(exports.c_host exports.dynamic_symbols PROPERTIES LABELS exports)
