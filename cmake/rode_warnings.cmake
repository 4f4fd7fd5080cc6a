# SPDX-License-Identifier: MIT
# The project's one warning set, for every C and C++ target it defines: this
# file is included before any target, and add_compile_options reaches every
# target of this folder and the folders below it, so a new target gets the set
# without a call of its own. RODE_WERROR turns the warnings into errors (CI
# builds with it under gcc and clang).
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

add_compile_options(
  -Wall -Wextra -Wpedantic
  -Wshadow
  -Wconversion -Wsign-conversion
  -Wformat=2
  -Wimplicit-fallthrough
  -Wmissing-declarations
  -Wundef)
if(RODE_WERROR)
  add_compile_options(-Werror)
endif()
