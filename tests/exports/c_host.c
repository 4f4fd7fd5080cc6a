/* SPDX-License-Identifier: MIT */
/* A host written in C11: it includes the public header under strict C
 * (-std=c11 -pedantic -Werror), fixes the record sizes at compile time, and
 * calls every exported function and touches every exported object through
 * the C calling convention. Nothing here touches routes: each call either
 * works on the library's own table or is refused before it reaches the
 * kernel. Exits 0 when every check holds. */
#include "rode_routing_table_utils.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

_Static_assert(sizeof(route_entry) == 96, "route_entry is 96 bytes");
_Static_assert(offsetof(route_entry, dest_ip) == 0, "dest_ip first");
_Static_assert(offsetof(route_entry, netmask_ip) == 16, "netmask_ip second");
_Static_assert(offsetof(route_entry, gw_ip) == 32, "gw_ip third");
_Static_assert(offsetof(route_entry, itf_name) == 48, "itf_name fourth");
_Static_assert(offsetof(route_entry, src_ip) == 64, "src_ip fifth");
_Static_assert(offsetof(route_entry, payload_len) == 80, "payload_len after the texts");
_Static_assert(offsetof(route_entry, payload) == 88, "payload last");
_Static_assert(sizeof output_routes == 2048 * 96, "2048 records");
_Static_assert(sizeof message == 256, "a 256-byte line buffer");
_Static_assert(sizeof(ERROR) == sizeof(int), "ERROR is an int");
_Static_assert(FAILED_TO_CREATE_SOCKET == -1 && SOCKET_BIND_FAILED == -2 && SOCKET_REQUEST_FAILED == -3 &&
                   DUMP_INTERRUPTED == -4 && ACK_INTERRUPTED == -5 && RESULT_TOO_LARGE == -6 &&
                   CONCURRENT_ACCESS_DENIED == -7,
               "status codes");

static int failures = 0;
static int lines = 0;
static const char* last_prefix = NULL;

#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition);                                    \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

static void count_line(const char* prefix, const char* text)
{
    (void)text;
    last_prefix = prefix;
    ++lines;
}

int main(void)
{
    int count = 0;
    log_message_callback callback = count_line;

    /* A read refused while a table is held stores the callback. */
    routing_table_read_lock_acquired = 1;
    CHECK(get_routing_table_routes(&count, callback) == NULL);
    CHECK(count == CONCURRENT_ACCESS_DENIED);
    CHECK(lines == 1 && last_prefix != NULL && strcmp(last_prefix, "Ravizod") == 0);
    free_routes_table();
    CHECK(routing_table_read_lock_acquired == 0);

    log_message_with_prefix("from a C host");
    CHECK(lines == 2);

    /* One route message, built by hand: 10.1.0.0/16. */
    union {
        struct nlmsghdr header;
        unsigned char bytes[64];
    } m;
    memset(&m, 0, sizeof m);
    struct rtmsg* route = (struct rtmsg*)NLMSG_DATA(&m.header);
    route->rtm_family = AF_INET;
    route->rtm_dst_len = 16;
    route->rtm_type = RTN_UNICAST;
    struct rtattr* dst = RTM_RTA(route);
    dst->rta_type = RTA_DST;
    dst->rta_len = RTA_LENGTH(4);
    memcpy(RTA_DATA(dst), (const unsigned char[4]){10, 1, 0, 0}, 4);
    m.header.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg)) + RTA_LENGTH(4);

    struct rtattr* tb[RTA_MAX + 1];
    parse_rtattr(tb, RTA_MAX, RTM_RTA(route), (int)RTA_LENGTH(4));
    CHECK(tb[RTA_DST] == dst && tb[RTA_GATEWAY] == NULL);

    CHECK(process_route_and_add_to_output(&m.header) == 1);
    CHECK(output_routes_count == 1);
    CHECK(strcmp(output_routes[0].dest_ip, "10.1.0.0") == 0);
    CHECK(strcmp(output_routes[0].netmask_ip, "255.255.0.0") == 0);
    CHECK(output_routes[0].payload_len == sizeof(struct rtmsg) + RTA_LENGTH(4));
    CHECK(output_routes[0].payload != NULL &&
          memcmp(output_routes[0].payload, route, output_routes[0].payload_len) == 0);
    free_routes_table();
    CHECK(output_routes_count == 0 && output_routes[0].payload == NULL);

    /* The building blocks on a descriptor that is no socket. */
    errno = 0;
    CHECK(do_route_dump_request(-1) < 0 && errno == EBADF);
    errno = 0;
    CHECK(do_route_add_request(-1, NULL, 1) == -1 && errno == EINVAL);
    struct sockaddr_nl sender;
    struct iovec iov = {NULL, 0};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &sender;
    msg.msg_namelen = sizeof sender;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    CHECK(rtnl_receive(-1, &msg, 0) == -EBADF);
    CHECK(do_route_add_ack_request(-1) == SOCKET_REQUEST_FAILED);

    /* An add refused before anything is sent; its last line stays in message. */
    const int before = lines;
    CHECK(add_route(NULL, 1, callback) == SOCKET_REQUEST_FAILED);
    CHECK(lines == before + 2);
    CHECK(strncmp(message, "Failed to perform request. sockfd: ", 35) == 0);

    if (failures != 0)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures == 0 ? 0 : 1;
}
