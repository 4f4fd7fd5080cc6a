// SPDX-License-Identifier: MIT
// The table read: one IPv4 route dump request, then datagram after datagram
// until the end-of-dump message, within fixed bounds of routes and receives.
#include "internal.h"
#include "netlink_walk.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

namespace {

// The kernel builds each dump chunk with room for the largest receive that
// the socket has made so far, up to 32 KiB, and with about 3.7 KiB before
// the first. A route message that does not fit an empty chunk ends the dump
// there, and the exact-size receives of the read never offer more than one
// chunk. So the read first makes one receive of 32 KiB (the answer to an
// acknowledged no-op), and every chunk of its dump is 32 KiB: a route of
// about 2,000 next hops is read whole, which is the most the kernel can dump.
constexpr size_t PRIMING_RECEIVE_SIZE = 32768;
// Receives in which the no-op's acknowledgement must come. The socket is
// connected and was emptied after the connect, so nothing else should come
// first; the bound only keeps the read finite if something does.
constexpr int MAX_PRIMING_RECEIVES = 16;

// Owns the socket and the interface-name memo of one read: both are released
// on every return.
struct read_session {
    int sock = -1;
    read_session() = default;
    ~read_session()
    {
        end_interface_name_memo();
        if (sock >= 0)
            close_socket(sock);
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

// The error field that follows the header of NLMSG_ERROR and NLMSG_DONE, or
// 0 when the message is too short to carry one.
int error_field(const nlmsghdr* h)
{
    int error = 0;
    if (h->nlmsg_len >= NLMSG_LENGTH(sizeof error))
        std::memcpy(&error, NLMSG_DATA(h), sizeof error);
    return error;
}

// Names the kernel's reason in errno, for the line that reports it.
void set_errno_from(int error)
{
    if (error < 0 && error != INT_MIN)
        errno = -error;
}

// Sends an acknowledged no-op and receives into 32 KiB until the kernel's
// acknowledgement of that request comes (sender 0, NLMSG_ERROR, its sequence
// number), passing over anything else. Returns 0, or -1 with errno set.
int make_dump_chunks_large(int sock, uint32_t seq)
{
    nlmsghdr noop{};
    noop.nlmsg_len = sizeof noop;
    noop.nlmsg_type = NLMSG_NOOP;
    noop.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    noop.nlmsg_seq = seq;
    if (send(sock, &noop, sizeof noop, 0) < 0)
        return -1;

    datagram answer;
    answer.buf = static_cast<char*>(std::malloc(PRIMING_RECEIVE_SIZE));
    if (answer.buf == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    sockaddr_nl sender;
    iovec iov;
    msghdr msg;
    prepare_receive(msg, iov, sender);
    for (int i = 0; i < MAX_PRIMING_RECEIVES; ++i) {
        iov = {answer.buf, PRIMING_RECEIVE_SIZE};
        const int len = rtnl_receive(sock, &msg, 0);
        if (len < 0) {
            errno = -len;
            return -1;
        }
        const auto* h = reinterpret_cast<const nlmsghdr*>(answer.buf);
        if (sender.nl_pid != 0 || static_cast<size_t>(len) < NLMSG_LENGTH(sizeof(int)) ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(int)) || h->nlmsg_type != NLMSG_ERROR || h->nlmsg_seq != seq)
            continue;
        const int error = error_field(h);
        if (error == 0)
            return 0;
        set_errno_from(error);
        return -1;
    }
    errno = ENOMSG;  // no acknowledgement within the bound
    return -1;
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
    begin_interface_name_memo(sock);

    if (make_dump_chunks_large(sock, static_cast<uint32_t>(std::time(nullptr))) < 0 ||
        do_route_dump_request(sock) < 0) {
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

            // An error message, or an end of dump that carries an error (the
            // kernel's way to end a dump that failed part-way), fails the
            // read. An end of dump without one ends it; whatever follows is
            // ignored.
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) {
                const int error = error_field(h);
                if (h->nlmsg_type == NLMSG_DONE && error >= 0) {
                    done = true;
                    break;
                }
                set_errno_from(error);
                log_formatted("Netlink reported error. sockfd: %d.\nError: %s", sock, std::strerror(errno));
                return fail(count, SOCKET_REQUEST_FAILED);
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

    end_interface_name_memo();
    close_socket(session.sock);
    session.sock = -1;
    log_message_with_prefix("Closing socket. getting system routing table completed successfully.");
    *count = output_routes_count;
    return output_routes;
}
