// SPDX-License-Identifier: MIT
// printf-style formatting into a std::string of whatever length it takes,
// for the tool's messages.
#ifndef ROUTE_SNAPSHOT_TEXT_FORMAT_H
#define ROUTE_SNAPSHOT_TEXT_FORMAT_H

#include <string>

namespace text_format {

__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...);

}  // namespace text_format

#endif
