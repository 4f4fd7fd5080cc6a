// SPDX-License-Identifier: MIT
// Matching a tool's output in tests without std::regex, which gcc 12 warns
// inside of (maybe-uninitialized in libstdc++'s regex) under the sanitizers.
#ifndef RODE_TEST_TEXT_MATCH_H
#define RODE_TEST_TEXT_MATCH_H

#include <regex.h>

#include <string>
#include <string_view>

namespace rode_test {

// Whether the whole of `text` matches the POSIX extended expression `pattern`.
inline bool matches_whole(const std::string& text, const char* pattern)
{
    regex_t compiled;
    if (regcomp(&compiled, (std::string("^(") + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    const bool matched = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&compiled);
    return matched;
}

// `text` without the " (index N)" that names an interface's index, which a
// re-created link changes.
inline std::string without_index_marks(std::string text)
{
    static constexpr std::string_view mark = " (index ";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        size_t end = at + mark.size();
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        if (end > at + mark.size() && end < text.size() && text[end] == ')')
            text.erase(at, end + 1 - at);
        else
            at = end;
    }
    return text;
}

}  // namespace rode_test

#endif
