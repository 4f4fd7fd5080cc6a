# SPDX-License-Identifier: MIT
# The project's one warning set, given to each C and C++ target of its own
# rather than to whole folders, so that what is compiled for a foreign target
# (an imported package, a consumer of the installed files) is never touched.
# RODE_WERROR turns the warnings into errors (CI builds with it under gcc and
# clang, in Release too).
#
#   -Wall -Wextra -Wpedantic    the common set, and ISO C/C++ only
#   -Wshadow                    a name that hides another
#   -Wconversion                implicit conversions that can change a value,
#   -Wsign-conversion           signedness included (netlink lengths are
#                               unsigned, the C interface's counts are int)
#   -Wformat=2                  format strings that are not literals, and
#                               format/argument mismatches
#   -Wimplicit-fallthrough      a case that runs into the next unmarked
#   -Wmissing-declarations      a non-static function without a prior
#                               declaration (should be in a header or local)
#   -Wundef                     #if on an undefined macro
option(RODE_WERROR "Turn the project's compiler warnings into errors" OFF)

set(RODE_WARNING_OPTIONS
  -Wall -Wextra -Wpedantic
  -Wshadow
  -Wconversion -Wsign-conversion
  -Wformat=2
  -Wimplicit-fallthrough
  -Wmissing-declarations
  -Wundef)
if(RODE_WERROR)
  list(APPEND RODE_WARNING_OPTIONS -Werror)
endif()

# gcc 12 at -O3 reports writes out of bounds inside std::vector's and
# std::string's inlined copies that cannot happen (-Warray-bounds,
# -Wstringop-overflow, -Wstringop-overread; fixed in gcc 13). The tests,
# fuzz replays and benchmarks build their messages in vectors all the time,
# so in a Release build there these three are left out; the library and the
# tool keep them, and the sanitizer builds check the same code at run time.
# -Wrestrict is left out of every target of a gcc 12 Release build: it
# reports overlapping copies in std::string's operator+ (gcc bug 105329),
# which any concatenation of strings can meet.
set(RODE_TEST_WARNING_EXCEPTIONS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(RODE_TEST_WARNING_EXCEPTIONS
    "$<$<AND:$<CONFIG:Release>,$<COMPILE_LANGUAGE:CXX>>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread>")
  list(APPEND RODE_WARNING_OPTIONS "$<$<AND:$<CONFIG:Release>,$<COMPILE_LANGUAGE:CXX>>:-Wno-restrict>")
endif()

# The warning set for one target.
function(rode_target_warnings target)
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:C,CXX>:${RODE_WARNING_OPTIONS}>")
  get_target_property(folder ${target} SOURCE_DIR)
  if(folder MATCHES "^${PROJECT_SOURCE_DIR}/(tests|fuzz|bench)(/|$)")
    target_compile_options(${target} PRIVATE ${RODE_TEST_WARNING_EXCEPTIONS})
  endif()
endfunction()

# The warning set for every target that compiles C or C++ and is defined in
# folder `dir` or below it: called once, at the end of the top-level
# CMakeLists.txt, so that a new target anywhere gets the set without a call
# of its own.
function(rode_warnings_for_targets dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      rode_target_warnings(${target})
    endif()
  endforeach()
  get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    rode_warnings_for_targets(${folder})
  endforeach()
endfunction()
