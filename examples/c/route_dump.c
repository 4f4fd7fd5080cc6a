/* SPDX-License-Identifier: MIT */
/* Prints every IPv4 unicast route the library reads, one per line:
 * destination, mask, gateway, interface, preferred source ("-" when empty). */
#include <rode_routing_table_utils.h>
#include <stdio.h>

static void print_log_line(const char* prefix, const char* text)
{
    fprintf(stderr, "%s: %s\n", prefix, text);
}

static const char* or_dash(const char* text)
{
    return text[0] != '\0' ? text : "-";
}

int main(void)
{
    int count = 0;
    const route_entry* routes = get_routing_table_routes(&count, print_log_line);
    if (routes == NULL) {
        fprintf(stderr, "reading the routing table failed with status %d\n", count);
        /* Every read that got past the reading flag must be released. */
        if (count != CONCURRENT_ACCESS_DENIED)
            free_routes_table();
        return 1;
    }
    /* The records belong to the library: read them in place, copy what you keep. */
    for (int i = 0; i < count; ++i)
        printf("%s %s %s %s %s\n", routes[i].dest_ip, routes[i].netmask_ip, routes[i].gw_ip,
               or_dash(routes[i].itf_name), or_dash(routes[i].src_ip));
    free_routes_table();
    return 0;
}
