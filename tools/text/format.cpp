// SPDX-License-Identifier: MIT
// See text/format.h.
#include "text/format.h"

#include <cstdarg>
#include <cstdio>

namespace text_format {

// Measures the text with one vsnprintf pass and writes it with a second, which needs its own copy
// of the arguments; a failed or empty measurement gives an empty string.
std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int len = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    if (len > 0)
        std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

}  // namespace text_format
