// SPDX-License-Identifier: MIT
// The table read: one IPv4 route dump request, then datagram after datagram
// until the end-of-dump message, within fixed bounds of routes and receives.
#include "internal.h"
#include "netlink_walk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

namespace {

// Owns the socket and the interface-name memo of one read: both are released
// on every return.
struct read_session {
    int sock = -1;
    read_session() { begin_interface_name_memo(); }
    ~read_session()
    {
        if (sock >= 0)
            close_socket(sock);
        end_interface_name_memo();
    }
    read_session(const read_session&) = delete;
    read_session& operator=(const read_session&) = delete;
};

// Owns one received datagram.
struct datagram {
    char* buf = nullptr;
    ~datagram() { std::free(buf); }
};

route_entry* fail(int* count, int status)
{
    *count = status;
    return nullptr;
}

}  // namespace

extern "C" int do_route_dump_request(int sock)
{
    struct {
        nlmsghdr header;
        rtmsg route;
    } nl_request{};
    static_assert(sizeof nl_request == 28);

    nl_request.header.nlmsg_len = sizeof nl_request;
    nl_request.header.nlmsg_type = RTM_GETROUTE;
    nl_request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nl_request.header.nlmsg_seq = static_cast<uint32_t>(std::time(nullptr));
    nl_request.header.nlmsg_pid = 0;
    nl_request.route.rtm_family = AF_INET;  // table 0: routes of every table
    return static_cast<int>(send(sock, &nl_request, sizeof nl_request, 0));
}

extern "C" route_entry* get_routing_table_routes(int* count, log_message_callback lm_callback)
{
    log_message = lm_callback;

    if (routing_table_read_lock_acquired != 0) {
        log_message_with_prefix("Concurrent reading of routing table is not supported");
        return fail(count, CONCURRENT_ACCESS_DENIED);
    }
    routing_table_read_lock_acquired = 1;
    log_message_with_prefix("Start getting routing table");

    read_session session;
    const int sock = open_route_socket();
    if (sock < 0)
        return fail(count, sock);
    session.sock = sock;

    if (do_route_dump_request(sock) < 0) {
        log_formatted("Failed to perform request. sockfd: %d.\nError: %s", sock, std::strerror(errno));
        return fail(count, SOCKET_REQUEST_FAILED);
    }

    sockaddr_nl sender;
    iovec iov;
    msghdr msg;
    prepare_receive(msg, iov, sender);

    bool done = false;
    int pages_read = 0;
    while (!done) {
        if (pages_read > MAX_PAGES) {
            log_formatted("More than %d pages in Netlink response are not supported.", MAX_PAGES);
            return fail(count, RESULT_TOO_LARGE);
        }
        ++pages_read;

        // A failed receive only uses up one of the receives.
        datagram dg;
        const int status = rtnl_recvmsg(sock, &msg, &dg.buf);
        if (status < 0)
            continue;

        // Only the kernel (port id 0) may end, fail or fill a read: whatever
        // another process sends to this socket is passed over.
        if (sender.nl_pid != 0)
            continue;

        auto* h = reinterpret_cast<nlmsghdr*>(dg.buf);
        int msglen = status;
        for (; netlink_walk::message_ok(h, msglen); h = netlink_walk::next_message(h, msglen)) {
            // The table changed while the kernel was dumping it.
            if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
                log_formatted("Dump was interrupted. sockfd: %d.\nError: %s", sock, std::strerror(errno));
                return fail(count, DUMP_INTERRUPTED);
            }

            if (h->nlmsg_type == NLMSG_ERROR) {
                // Name the kernel's reason in the line.
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
                    int error;
                    std::memcpy(&error, NLMSG_DATA(h), sizeof error);
                    if (error < 0 && error != INT32_MIN)
                        errno = -error;
                }
                log_formatted("Netlink reported error. sockfd: %d.\nError: %s", sock, std::strerror(errno));
                return fail(count, SOCKET_REQUEST_FAILED);
            }

            // Only the type counts: the dump's own error code in the payload
            // is not read, and whatever follows is ignored.
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }

            if (output_routes_count >= MAX_ROUTES) {
                log_formatted("More than %d system routes are not supported.", MAX_ROUTES);
                return fail(count, RESULT_TOO_LARGE);
            }
            const int route_processing_status = process_route_and_add_to_output(h);
            if (route_processing_status < 0) {
                log_formatted("Could not add route with status code: %d.", route_processing_status);
                return fail(count, route_processing_status);
            }
        }
    }

    close_socket(session.sock);
    session.sock = -1;
    log_message_with_prefix("Closing socket. getting system routing table completed successfully.");
    *count = output_routes_count;
    return output_routes;
}
