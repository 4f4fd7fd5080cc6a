// SPDX-License-Identifier: MIT
// Route installation: wrap a route payload in an exclusive-create request,
// send it to the kernel and read back the kernel's verdict.
//
//   nlmsghdr (16): RTM_NEWROUTE, REQUEST|ACK|EXCL|CREATE | payload (rtmsg + rtattrs)
#include "internal.h"
#include "netlink/netlink.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Owns one heap block.
struct heap_block {
    char* data = nullptr;
    ~heap_block()
    {
        const int saved = errno;  // callers format their error line from errno afterwards
        std::free(data);
        errno = saved;
    }
};

}  // namespace

extern "C" int do_route_add_request(int sock, char* nlmsg_payload, uint32_t nlmsg_payload_len)
{
    // A route request holds at least its rtmsg: the kernel acknowledges a
    // shorter one without creating anything, which would read as success.
    if (nlmsg_payload == nullptr || nlmsg_payload_len < sizeof(rtmsg)) {
        errno = EINVAL;
        return -1;
    }
    // Netlink refuses a datagram longer than the socket's send buffer less
    // 32 bytes: such a request is refused before its block is allocated and
    // filled. (The send buffer is below 2 GiB, so the 32-bit block size of
    // an accepted request never wraps.)
    int send_buffer = 0;
    socklen_t option_len = sizeof send_buffer;
    if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_buffer, &option_len) < 0)
        return -1;
    if (static_cast<long long>(nlmsg_payload_len) + NLMSG_HDRLEN > static_cast<long long>(send_buffer) - 32) {
        errno = EMSGSIZE;
        return -1;
    }

    const uint32_t block_len = nlmsg_payload_len + NLMSG_HDRLEN;
    heap_block block;
    block.data = static_cast<char*>(std::calloc(1, block_len));
    if (block.data == nullptr) {
        errno = ENOMEM;
        return -1;
    }

    // Sequence 0 and the process id as the port id: the request as hosts
    // have always seen it go out.
    auto* header = reinterpret_cast<nlmsghdr*>(block.data);
    header->nlmsg_len = block_len;  // the payload length is not rounded up
    header->nlmsg_type = RTM_NEWROUTE;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;
    header->nlmsg_seq = 0;
    header->nlmsg_pid = static_cast<uint32_t>(getpid());
    std::memcpy(block.data + NLMSG_HDRLEN, nlmsg_payload, nlmsg_payload_len);
    return static_cast<int>(rtnl::send_to_kernel(sock, block.data, block_len));
}

namespace {

// The kernel's answer to an add request, read and released: what the line
// about it says.
struct add_answer {
    enum { received, receive_failed, not_an_answer } kind = received;
    int result = 0;  // the kernel's error number, negated back (received)
    int error = 0;   // errno of the failed receive
};

add_answer receive_add_answer(int sock)
{
    for (;;) {
        heap_block answer;
        uint32_t sender = 0;
        const int len = rtnl::receive_exact(sock, &answer.data, &sender);
        if (len < 0)
            return {add_answer::receive_failed, 0, errno};

        // A forged acknowledgement from another process would report a route
        // that was never installed: wait for the kernel's own answer.
        if (sender != 0)
            continue;

        const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data);
        if (static_cast<size_t>(len) < NLMSG_LENGTH(sizeof(int)) || header->nlmsg_type != NLMSG_ERROR)
            return {add_answer::not_an_answer, 0, 0};

        // Read whatever nlmsg_len claims: the datagram holds the field.
        int error;
        std::memcpy(&error, NLMSG_DATA(header), sizeof error);
        // Negated without overflow: INT_MIN stays INT_MIN.
        return {add_answer::received, static_cast<int>(0u - static_cast<unsigned>(error)), 0};
    }
}

// Logs the answer's line, if it has one, and returns the call's result.
int report(const add_answer& a, int sock)
{
    switch (a.kind) {
    case add_answer::receive_failed:
        errno = a.error;
        log_formatted("Failed to perform request. sockfd: %d.\nError: %s", sock, std::strerror(errno));
        return SOCKET_REQUEST_FAILED;
    case add_answer::not_an_answer: return ACK_INTERRUPTED;
    case add_answer::received: break;
    }
    log_formatted("Route add status: %s.", std::strerror(a.result));
    return a.result;
}

}  // namespace

extern "C" int do_route_add_ack_request(int sock)
{
    return report(receive_add_answer(sock), sock);
}

extern "C" int add_route(char* nlmsg_payload, uint32_t nlmsg_payload_len, log_message_callback lm_callback)
{
    if (refused_inside_callback(RODE_THIS_FRAME()))
        return SOCKET_REQUEST_FAILED;
    log_message = lm_callback;
    const entry_call running;
    log_formatted("Start adding a route");

    // The lines below are logged with the socket open but no block held: the
    // socket is registered, so that the next call of the library closes it
    // when a callback never returns.
    const int sock = open_route_socket();
    if (sock < 0)
        return sock;
    hold_socket(sock);

    if (do_route_add_request(sock, nlmsg_payload, nlmsg_payload_len) < 0) {
        log_formatted("Failed to perform request. sockfd: %d.\nError: %s", sock, std::strerror(errno));
        release_held_socket();
        return SOCKET_REQUEST_FAILED;
    }

    const int result = report(receive_add_answer(sock), sock);
    release_held_socket();
    return result;
}
