// SPDX-License-Identifier: MIT
// The logging channel: the stored callback, the shared line buffer and the one
// function through which every line leaves the library.
#include "internal.h"

#include <cstdarg>
#include <cstdio>

constinit log_message_callback log_message = nullptr;
constinit const char* const LOG_MESSAGE_PREFIX = "Ravizod";
constinit char message[MESSAGE_SIZE] = {};

extern "C" void log_message_with_prefix(const char* line)
{
    if (log_message == nullptr)
        return;
    callback_starting(RODE_THIS_FRAME());
    // The callback gets the very pointer it was given: a line in the buffer
    // form points into `message`.
    log_message(LOG_MESSAGE_PREFIX, line);
    callback_returned();
}

void log_formatted(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    log_message_with_prefix(message);
}
