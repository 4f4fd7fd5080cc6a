// SPDX-License-Identifier: MIT
// The route table: its records, their count, the reading flag, and the
// release of all three.
#include "internal.h"

#include <cstdlib>

constinit route_entry output_routes[MAX_ROUTES] = {};
constinit int output_routes_count = 0;
constinit int routing_table_read_lock_acquired = 0;

extern "C" void free_routes_table(void)
{
    // From a callback of a running read, the table it is filling stays whole.
    if (refused_inside_callback(RODE_THIS_FRAME()))
        return;
    for (int i = 0; i < output_routes_count; ++i) {
        std::free(output_routes[i].payload);
        output_routes[i].payload = nullptr;
    }
    output_routes_count = 0;
    routing_table_read_lock_acquired = 0;
}
