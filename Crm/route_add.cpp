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

extern "C" int do_route_add_ack_request(int sock)
{
    for (;;) {
        heap_block answer;
        uint32_t sender = 0;
        const int len = rtnl::receive_exact(sock, &answer.data, &sender);
        if (len < 0) {
            log_formatted("Failed to perform request. sockfd: %d.\nError: %s", sock, std::strerror(errno));
            return SOCKET_REQUEST_FAILED;
        }

        // A forged acknowledgement from another process would report a route
        // that was never installed: wait for the kernel's own answer.
        if (sender != 0)
            continue;

        const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data);
        if (static_cast<size_t>(len) < NLMSG_LENGTH(sizeof(int)) || header->nlmsg_type != NLMSG_ERROR)
            return ACK_INTERRUPTED;

        // Read whatever nlmsg_len claims: the datagram holds the field.
        int error;
        std::memcpy(&error, NLMSG_DATA(header), sizeof error);
        // Negated without overflow: INT_MIN stays INT_MIN.
        const int result = static_cast<int>(0u - static_cast<unsigned>(error));
        log_formatted("Route add status: %s.", std::strerror(result));
        return result;
    }
}

extern "C" int add_route(char* nlmsg_payload, uint32_t nlmsg_payload_len, log_message_callback lm_callback)
{
    log_message = lm_callback;
    log_formatted("Start adding a route");

    const int sock = open_route_socket();
    if (sock < 0)
        return sock;

    if (do_route_add_request(sock, nlmsg_payload, nlmsg_payload_len) < 0) {
        log_formatted("Failed to perform request. sockfd: %d.\nError: %s", sock, std::strerror(errno));
        rtnl::close_socket(sock);
        return SOCKET_REQUEST_FAILED;
    }

    const int result = do_route_add_ack_request(sock);
    rtnl::close_socket(sock);
    return result;
}
