/* SPDX-License-Identifier: MIT */
/* rode_routing_table_utils: snapshot the kernel's IPv4 routing table over
 * rtnetlink, and put back any route that was read, exactly as it was.
 *
 * Conventions
 * - Status: the library's own failures are the negative codes of ERROR.
 *   Success is a non-null table with a count of 0 or more
 *   (get_routing_table_routes) or a non-negative result (add_route: 0 when the
 *   kernel acknowledged, a positive errno when it refused).
 * - Logging: each entry call (get_routing_table_routes, add_route) stores its
 *   callback first, before any check; every later line goes to the callback
 *   stored last. A line is handed over as (prefix "Ravizod", text); the text
 *   may point into the shared `message` buffer, valid until the next line.
 *   A null callback is never called. The callback must return and must not
 *   call the library: a call of get_routing_table_routes, add_route,
 *   free_routes_table or process_route_and_add_to_output from inside the
 *   callback of a running entry call changes nothing and logs one line
 *   (refused with CONCURRENT_ACCESS_DENIED, SOCKET_REQUEST_FAILED, nothing
 *   and -EBUSY). A callback left by longjmp or by an exception leaves the
 *   entry call's socket open until the next of those calls closes it.
 * - Ownership: the table `output_routes`, its count and every record's
 *   payload belong to the library. A host reads them in place and copies what
 *   it keeps. A payload is a span of exactly payload_len bytes, aligned as
 *   malloc aligns a block and shared with no other record, valid until
 *   free_routes_table(); it is not a block the host could free. After every read that was not refused with
 *   CONCURRENT_ACCESS_DENIED, successful or not, the host calls
 *   free_routes_table(); until then every new read is refused.
 * - Limits: 2048 routes per table, 201 receives per read, 256 bytes per log
 *   line, 16 bytes per text field. IPv4 unicast routes only; no IPv6.
 *   The route limit counts route messages, not records: once 2048 records
 *   are stored, the next route message of any kind fails the read with
 *   RESULT_TOO_LARGE, even a local-table entry that the read would pass
 *   over. So a host with exactly 2048 unicast routes and one address (whose
 *   local and broadcast entries follow them) gets RESULT_TOO_LARGE.
 *   A route is read whole if its message fits one 32 KiB dump chunk: about
 *   2,000 next hops. The kernel cannot dump a larger route at all, so no
 *   reader can see it.
 * - Sockets: each entry call opens one close-on-exec socket, connected to
 *   the kernel so that no other process can send to it, and closes it
 *   before it returns.
 * - Threads: all state is process-wide and unguarded. Call the library from
 *   one thread at a time.
 */
#ifndef RODE_ROUTING_TABLE_UTILS_H
#define RODE_ROUTING_TABLE_UTILS_H

#include <stdint.h>
#include <sys/socket.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#if defined(RODE_BUILDING_LIBRARY)
#define RODE_EXPORT __attribute__((visibility("default")))
#else
#define RODE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's own failure statuses. All negative. */
enum ERROR {
    FAILED_TO_CREATE_SOCKET = -1, /* the routing netlink socket cannot be created */
    SOCKET_BIND_FAILED = -2,      /* the socket cannot be bound or connected */
    SOCKET_REQUEST_FAILED = -3,   /* a request cannot be sent or is refused before sending,
                                     its answer not received, or the kernel answered or
                                     ended a dump with an error */
    DUMP_INTERRUPTED = -4,        /* the table changed during the dump: read again */
    ACK_INTERRUPTED = -5,         /* the answer to a route add is not an acknowledgement */
    RESULT_TOO_LARGE = -6,        /* more than 2048 routes, or more than 201 receives */
    CONCURRENT_ACCESS_DENIED = -7 /* a previous table has not been freed yet */
};
typedef enum ERROR ERROR;

/* The host's log function: (prefix, text), both NUL-terminated. */
typedef void (*log_message_callback)(const char* prefix, const char* message);

/* One IPv4 unicast route. 96 bytes; field order and widths are fixed. Every
 * text field is NUL-padded to its 16 bytes. */
typedef struct route_entry {
    char dest_ip[16];    /* destination, dotted decimal; "0.0.0.0" for the default route */
    char netmask_ip[16]; /* the prefix length as a dotted-decimal mask */
    char gw_ip[16];      /* gateway; "0.0.0.0" when there is none */
    char itf_name[16];   /* output interface; empty when none or unnamed */
    char src_ip[16];     /* preferred source; empty when there is none */
    uint32_t payload_len;
    char* payload; /* rtmsg and attributes exactly as received; owned by the library */
} route_entry;

/* ---- Exported state ---- */

/* The route table, its number of filled records, and the reading flag (1 from
 * the start of a read until free_routes_table). */
RODE_EXPORT extern route_entry output_routes[2048];
RODE_EXPORT extern int output_routes_count;
RODE_EXPORT extern int routing_table_read_lock_acquired;

/* The buffer in which formatted log lines are built; holds the last one. */
RODE_EXPORT extern char message[256];

/* ---- Table read ---- */

/* Reads every IPv4 unicast route of every routing table into output_routes.
 * Returns output_routes and stores the record count in *count, or returns
 * NULL and stores a negative ERROR in *count.
 * REQUIRES: count points to a writable int. */
RODE_EXPORT route_entry* get_routing_table_routes(int* count, log_message_callback lm_callback);

/* Releases every payload, empties the table and clears the reading flag.
 * Harmless on an empty table. */
RODE_EXPORT void free_routes_table(void);

/* ---- Route installation ---- */

/* Asks the kernel to create the route described by a record's payload (rtmsg
 * and attributes), failing if it exists. Returns 0 when acknowledged, the
 * kernel's positive errno when refused (EEXIST, EPERM, ...), or a negative
 * ERROR. Never touches the table or the reading flag. */
RODE_EXPORT int add_route(char* nlmsg_payload, uint32_t nlmsg_payload_len, log_message_callback lm_callback);

/* ---- Building blocks ---- */

/* Sends the 28-byte IPv4 route dump request on a bound socket. Returns the
 * bytes sent, or a negative value with errno set. */
RODE_EXPORT int do_route_dump_request(int sock);

/* Indexes a run of attributes by type into tb[0..max]; entries without an
 * attribute are NULL. Stops at the first malformed attribute. */
RODE_EXPORT void parse_rtattr(struct rtattr** tb, int max, struct rtattr* rta, int len);

/* Converts one route message into the next record when it is an IPv4 unicast
 * route. Returns 1 when stored or passed over, RESULT_TOO_LARGE when the
 * table is full, -ENOMEM when the payload copy cannot be allocated.
 * REQUIRES: nlmsg_len bytes are readable from nl_header_answer. */
RODE_EXPORT int process_route_and_add_to_output(struct nlmsghdr* nl_header_answer);

/* Builds the add request around the payload and sends it to the kernel.
 * Returns the bytes sent, or -1 with errno set: EINVAL for a NULL payload or
 * one shorter than an rtmsg (12 bytes), EMSGSIZE for a request longer than
 * the socket can send (its SO_SNDBUF less 32 bytes), both before anything is
 * allocated or sent. */
RODE_EXPORT int do_route_add_request(int sock, char* nlmsg_payload, uint32_t nlmsg_payload_len);

/* Waits for the kernel's answer to an add request. Returns 0, the kernel's
 * positive errno, SOCKET_REQUEST_FAILED or ACK_INTERRUPTED. */
RODE_EXPORT int do_route_add_ack_request(int sock);

/* One recvmsg, repeated while interrupted (EINTR) or would-block (EAGAIN);
 * on EAGAIN it first sleeps in poll until the socket is readable. Returns the
 * datagram's byte count, -ENODATA for a zero-length datagram, or -errno. */
RODE_EXPORT int rtnl_receive(int fd, struct msghdr* msg, int flags);

/* Hands a line to the stored callback with the prefix "Ravizod". */
RODE_EXPORT void log_message_with_prefix(const char* message);

#ifdef __cplusplus
}
#endif

#endif /* RODE_ROUTING_TABLE_UTILS_H */
