// SPDX-License-Identifier: MIT
// The table read: one IPv4 route dump through the rtnetlink layer, within
// fixed bounds of routes and receives, each route message converted into a
// record as it comes.
#include "internal.h"
#include "netlink/netlink.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

namespace {

// Owns the socket and the interface-name memo of one read: both are released
// on every return (and by the next call of the library when a callback of
// the read never returns).
struct read_session {
    read_session() = default;
    ~read_session() { release_held_socket(); }
    read_session(const read_session&) = delete;
    read_session& operator=(const read_session&) = delete;
};

route_entry* fail(int* count, int status)
{
    *count = status;
    return nullptr;
}

// The 28-byte IPv4 route dump request: table 0, routes of every table.
rtnl::dump_request route_dump_request()
{
    rtnl::dump_request request = rtnl::make_dump_request(RTM_GETROUTE, AF_INET);
    request.header.nlmsg_seq = static_cast<uint32_t>(std::time(nullptr));
    return request;
}

// What stopped the dump from the read's side: the full table or a failed
// conversion, as the status the read returns. Its line is logged once the
// dump is over.
struct conversion {
    int status = 0;
};

int convert(const nlmsghdr* h, conversion& c)
{
    if (output_routes_count >= MAX_ROUTES) {
        c.status = RESULT_TOO_LARGE;
        return 1;
    }
    const int route_processing_status = store_route(h);
    if (route_processing_status < 0) {
        c.status = route_processing_status;
        return 1;
    }
    return 0;
}

}  // namespace

extern "C" int do_route_dump_request(int sock)
{
    const rtnl::dump_request request = route_dump_request();
    static_assert(NLMSG_LENGTH(sizeof(rtmsg)) == 28);
    return static_cast<int>(send(sock, &request, request.header.nlmsg_len, 0));
}

extern "C" route_entry* get_routing_table_routes(int* count, log_message_callback lm_callback)
{
    if (refused_inside_callback(RODE_THIS_FRAME()))
        return fail(count, CONCURRENT_ACCESS_DENIED);
    log_message = lm_callback;

    if (routing_table_read_lock_acquired != 0) {
        log_message_with_prefix("Concurrent reading of routing table is not supported");
        return fail(count, CONCURRENT_ACCESS_DENIED);
    }
    routing_table_read_lock_acquired = 1;
    const entry_call running;
    log_message_with_prefix("Start getting routing table");

    const read_session session;
    const int sock = open_route_socket();
    if (sock < 0)
        return fail(count, sock);
    hold_socket(sock);
    begin_interface_name_memo(sock);

    // First the acknowledged no-op, so that every chunk of the dump is
    // 32 KiB; each datagram then taken whole into a block of exactly its
    // size. At most 201 receives; one that fails only uses up a receive.
    rtnl::dump_request request = route_dump_request();
    rtnl::dump_options options;
    options.mode = rtnl::receive_mode::exact;
    options.max_receives = MAX_PAGES + 1;
    options.prime = true;
    options.skip_failed_receives = true;
    options.seq = request.header.nlmsg_seq;

    conversion c;
    const rtnl::dump_result result = rtnl::dump(sock, &request.header, request.header.nlmsg_len, options,
                                                [&c](const nlmsghdr* h) { return convert(h, c); });
    // The dump's blocks are released by now; its line (or the conversion's)
    // is logged with the socket still open, as it always was.
    switch (result.status) {
    case rtnl::dump_status::done: break;
    case rtnl::dump_status::request_failed:
        errno = result.error;
        log_formatted("Failed to perform request. sockfd: %d.\nError: %s", sock, std::strerror(errno));
        return fail(count, SOCKET_REQUEST_FAILED);
    case rtnl::dump_status::too_many_receives:
        log_formatted("More than %d pages in Netlink response are not supported.", MAX_PAGES);
        return fail(count, RESULT_TOO_LARGE);
    case rtnl::dump_status::interrupted:
        // The table changed while the kernel was dumping it.
        log_formatted("Dump was interrupted. sockfd: %d.\nError: %s", sock, std::strerror(errno));
        return fail(count, DUMP_INTERRUPTED);
    case rtnl::dump_status::kernel_error:
        // An error message, or an end of dump that carries an error (the
        // kernel's way to end a dump that failed part-way). The line names
        // the kernel's reason where its error field gives one.
        if (result.error != 0)
            errno = result.error;
        log_formatted("Netlink reported error. sockfd: %d.\nError: %s", sock, std::strerror(errno));
        return fail(count, SOCKET_REQUEST_FAILED);
    case rtnl::dump_status::stopped:
        if (c.status == RESULT_TOO_LARGE)
            log_formatted("More than %d system routes are not supported.", MAX_ROUTES);
        else
            log_formatted("Could not add route with status code: %d.", c.status);
        return fail(count, c.status);
    case rtnl::dump_status::receive_failed:     // failed receives are skipped
    case rtnl::dump_status::too_many_messages:  // no message bound is set
        return fail(count, SOCKET_REQUEST_FAILED);
    }

    release_held_socket();
    log_message_with_prefix("Closing socket. getting system routing table completed successfully.");
    *count = output_routes_count;
    return output_routes;
}
