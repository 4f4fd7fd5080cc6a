// SPDX-License-Identifier: MIT
// Preloaded into route_snapshot by its kernel tests: the first reads of the
// table fail with a chosen status, and every read and release is written to a
// trace file, so that the tests see how the tool retries and releases.
//   RODE_SHIM_READ_STATUS    the status of a failing read (-4, -2, ...)
//   RODE_SHIM_READ_FAILURES  how many reads fail before real reads follow
//   RODE_SHIM_TRACE          the file that gets "read" and "free", one a line
#include "rode_routing_table_utils.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace {

int env_int(const char* name)
{
    const char* text = std::getenv(name);
    return text != nullptr ? std::atoi(text) : 0;
}

void trace(const char* event)
{
    if (const char* path = std::getenv("RODE_SHIM_TRACE")) {
        if (std::FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", event);
            std::fclose(f);
        }
    }
}

template <typename F>
F next_definition(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int failed_reads = 0;

}  // namespace

extern "C" route_entry* get_routing_table_routes(int* count, log_message_callback lm_callback)
{
    trace("read");
    if (failed_reads < env_int("RODE_SHIM_READ_FAILURES")) {
        ++failed_reads;
        // A failed read holds the table as the library's own does: only
        // free_routes_table lets the next read in.
        if (routing_table_read_lock_acquired != 0) {
            *count = CONCURRENT_ACCESS_DENIED;
            return nullptr;
        }
        routing_table_read_lock_acquired = 1;
        *count = env_int("RODE_SHIM_READ_STATUS");
        return nullptr;
    }
    using read_fn = route_entry* (*)(int*, log_message_callback);
    return next_definition<read_fn>("get_routing_table_routes")(count, lm_callback);
}

extern "C" void free_routes_table(void)
{
    trace("free");
    next_definition<void (*)()>("free_routes_table")();
}
