// SPDX-License-Identifier: MIT
// A memory stream to hand to code that writes lines to a FILE*, and the text
// it wrote.
#ifndef RODE_TEST_CAPTURED_OUTPUT_H
#define RODE_TEST_CAPTURED_OUTPUT_H

#include <cstdio>
#include <cstdlib>
#include <string>

namespace rode_test {

struct captured_output {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* stream = open_memstream(&text, &size);

    captured_output() = default;
    captured_output(const captured_output&) = delete;
    captured_output& operator=(const captured_output&) = delete;
    ~captured_output()
    {
        if (stream != nullptr)
            std::fclose(stream);
        std::free(text);
    }

    // Everything written so far; the stream stays open.
    std::string so_far()
    {
        if (stream != nullptr)
            std::fflush(stream);
        return std::string(text, size);
    }

    // Everything written so far; the stream is closed after it.
    std::string lines()
    {
        if (stream != nullptr) {
            std::fclose(stream);
            stream = nullptr;
        }
        return std::string(text, size);
    }
};

}  // namespace rode_test

#endif
