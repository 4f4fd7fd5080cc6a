// SPDX-License-Identifier: MIT
// Whole dumps: the priming exchange that makes every dump chunk 32 KiB, the
// request, and the receive loop that hands each message to the caller.
//
//   datagram: nlmsghdr | body ... | nlmsghdr | body ... | NLMSG_DONE (error field)
#include "netlink.h"
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

namespace rtnl {
namespace {

// The kernel builds each dump chunk with room for the largest receive that
// the socket has made so far, up to 32 KiB, and with about 3.7 KiB before
// the first. A message that does not fit an empty chunk ends the dump there.
// So one receive of 32 KiB comes first (the answer to an acknowledged
// no-op), and every chunk of a dump after it is 32 KiB.
constexpr size_t CHUNK_SIZE = 32768;
// Receives in which the no-op's acknowledgement must come. The socket is
// connected and was emptied after the connect, so nothing else should come
// first; the bound only keeps the exchange finite if something does.
constexpr int MAX_PRIMING_RECEIVES = 16;

// Owns one malloc'd block.
struct block {
    char* data = nullptr;
    block() = default;
    explicit block(size_t size) : data(static_cast<char*>(std::malloc(size))) {}
    ~block()
    {
        const int saved = errno;
        std::free(data);
        errno = saved;
    }
    block(const block&) = delete;
    block& operator=(const block&) = delete;
};

// The errno that an error message or a failed end of dump names, or 0 when
// its error field names none.
int named_error(int field)
{
    return field < 0 && field != INT_MIN ? -field : 0;
}

// One receive into a chunk buffer. Returns the byte count with the sender in
// *sender, or -errno (-EMSGSIZE: the datagram did not fit).
int receive_chunk(int fd, char* buffer, uint32_t* sender)
{
    bool truncated = false;
    const int len = receive_datagram(fd, buffer, CHUNK_SIZE, sender, &truncated);
    return len >= 0 && truncated ? -EMSGSIZE : len;
}

int send_whole(int fd, const void* data, size_t len)
{
    for (;;) {
        if (send(fd, data, len, 0) >= 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

}  // namespace

int make_dump_chunks_large(int fd, uint32_t seq)
{
    nlmsghdr noop{};
    noop.nlmsg_len = sizeof noop;
    noop.nlmsg_type = NLMSG_NOOP;
    noop.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    noop.nlmsg_seq = seq;
    if (send_whole(fd, &noop, sizeof noop) < 0)
        return -1;

    const block answer(CHUNK_SIZE);
    if (answer.data == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    for (int i = 0; i < MAX_PRIMING_RECEIVES; ++i) {
        uint32_t sender = 0;
        const int len = receive_chunk(fd, answer.data, &sender);
        if (len == -EMSGSIZE)
            continue;  // not the acknowledgement, which is small
        if (len < 0) {
            errno = -len;
            return -1;
        }
        const auto* h = reinterpret_cast<const nlmsghdr*>(answer.data);
        if (sender != 0 || static_cast<size_t>(len) < NLMSG_LENGTH(sizeof(int)) ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(int)) || h->nlmsg_type != NLMSG_ERROR || h->nlmsg_seq != seq)
            continue;
        const int error = error_field(h);
        if (error == 0)
            return 0;
        if (const int named = named_error(error))
            errno = named;
        return -1;
    }
    errno = ENOMSG;  // no acknowledgement within the bound
    return -1;
}

dump_request make_dump_request(uint16_t type, uint8_t family)
{
    // The family header of each request; any other type gets the one-byte
    // rtgenmsg that every dump of the kernel accepts.
    size_t body = sizeof(rtgenmsg);
    if (type == RTM_GETROUTE)
        body = sizeof(rtmsg);
    else if (type == RTM_GETNEXTHOP)
        body = 8;  // nhmsg
    else if (type == RTM_GETRULE)
        body = 12;  // fib_rule_hdr
    dump_request r{};
    r.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body));
    r.header.nlmsg_type = type;
    r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    r.body[0] = family;  // the first byte of each of these headers
    return r;
}

dump_result dump(int fd, nlmsghdr* request, size_t request_len, const dump_options& options, message_fn each,
                 void* context)
{
    dump_result r;
    const uint32_t seq = options.seq != 0 ? options.seq : take_sequence_numbers(1);

    // The chunk buffer before anything is sent: a dump that cannot take its
    // answer is not started.
    block chunk;
    if (options.mode == receive_mode::chunk) {
        chunk.data = static_cast<char*>(std::malloc(CHUNK_SIZE));
        if (chunk.data == nullptr) {
            r.status = dump_status::request_failed;
            r.error = ENOMEM;
            return r;
        }
    }

    request->nlmsg_seq = seq;
    request->nlmsg_flags = static_cast<uint16_t>(request->nlmsg_flags | NLM_F_REQUEST | NLM_F_DUMP);
    if ((options.prime && make_dump_chunks_large(fd, seq) < 0) || send_whole(fd, request, request_len) < 0) {
        r.status = dump_status::request_failed;
        r.error = errno;
        return r;
    }

    for (;;) {
        if (options.max_receives > 0 && r.receives >= options.max_receives) {
            r.status = dump_status::too_many_receives;
            return r;
        }
        ++r.receives;

        block exact;
        const char* data = chunk.data;
        uint32_t sender = 0;
        const int len = options.mode == receive_mode::exact ? receive_exact(fd, &exact.data, &sender)
                                                            : receive_chunk(fd, chunk.data, &sender);
        if (len < 0) {
            if (options.skip_failed_receives)
                continue;  // it used up one of the receives
            r.status = dump_status::receive_failed;
            r.error = -len;
            return r;
        }
        if (options.mode == receive_mode::exact)
            data = exact.data;

        // Only the kernel (port id 0) may end, fail or fill a dump: whatever
        // another process sends to this socket is passed over.
        if (sender != 0)
            continue;

        message_walker messages(data, static_cast<size_t>(len));
        const nlmsghdr* h = nullptr;
        while (messages.next(h)) {
            // The table changed while the kernel was dumping it.
            if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
                r.status = dump_status::interrupted;
                return r;
            }
            // An error message, or an end of dump that carries an error (the
            // kernel's way to end a dump that failed part-way), fails it. An
            // end of dump without one ends it; whatever follows is ignored.
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) {
                const int error = error_field(h);
                if (h->nlmsg_type == NLMSG_DONE && error >= 0) {
                    r.status = dump_status::done;
                    return r;
                }
                r.status = dump_status::kernel_error;
                r.error = named_error(error);
                return r;
            }
            if (options.max_messages > 0 && r.messages >= options.max_messages) {
                r.status = dump_status::too_many_messages;
                return r;
            }
            ++r.messages;
            if (each(h, context) != 0) {
                r.status = dump_status::stopped;
                return r;
            }
        }
    }
}

}  // namespace rtnl
