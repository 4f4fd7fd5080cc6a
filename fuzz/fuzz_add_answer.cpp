// SPDX-License-Identifier: MIT
// The route-add answer reader, do_route_add_ack_request, over arbitrary
// answers through the scripted socket (fake_netlink.h); the whole input is the
// datagram script. The result is SOCKET_REQUEST_FAILED, ACK_INTERRUPTED, or
// minus the error field of an error message that the kernel sent, and the
// answer buffers are released.
#include "fake_netlink.h"
#include "fuzz_target.h"
#include "rode_routing_table_utils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

[[noreturn]] void broken(const char* what, int value)
{
    std::fprintf(stderr, "do_route_add_ack_request: %s (%d)\n", what, value);
    std::abort();
}

// Whether `result` is minus the error field of the kernel error message that
// the reader took last.
bool is_kernel_verdict(int result)
{
    bool from_kernel = false;
    const std::vector<uint8_t>* answer = fake_netlink::last_taken(&from_kernel);
    if (answer == nullptr || !from_kernel || answer->size() < NLMSG_LENGTH(sizeof(int)))
        return false;
    nlmsghdr header;
    std::memcpy(&header, answer->data(), sizeof header);
    int error;
    std::memcpy(&error, answer->data() + NLMSG_HDRLEN, sizeof error);
    return header.nlmsg_type == NLMSG_ERROR && result == static_cast<int>(0u - static_cast<unsigned>(error));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fake_netlink::load(data, size);
    const int sock = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    const int result = do_route_add_ack_request(sock);
    close(sock);
    fake_netlink::check_all_closed();

    if (result != SOCKET_REQUEST_FAILED && result != ACK_INTERRUPTED && !is_kernel_verdict(result))
        broken("a result that is neither a status nor the kernel's verdict", result);
    fake_netlink::release();
    return 0;
}
