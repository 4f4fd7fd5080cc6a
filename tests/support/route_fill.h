// SPDX-License-Identifier: MIT
// A table filled fast, for the tests and benchmarks that need many routes in
// a namespace: COUNT /24 routes 10.0.0.0/24, 10.0.1.0/24, ... via one gateway
// on one interface, in the main table with protocol static, sent over raw
// netlink in pipelined batches (the rtnetlink layer's send_batch). Header
// only: its users link the rtnetlink layer themselves.
#ifndef RODE_TEST_ROUTE_FILL_H
#define RODE_TEST_ROUTE_FILL_H

#include "netlink/netlink.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace rode_test {

struct fill_result {
    int open_error = 0;     // errno of opening the socket, 0 when it opened
    int send_error = 0;     // send_batch's own error
    size_t answered = 0;    // requests the kernel answered
    size_t refused = 0;     // of those, answers with an error
    int first_refusal = 0;  // the first such error
};

// Adds `count` routes (at most 2^24) via `gateway` on interface `oif`. The
// payloads live in one run of memory until the last answer, then are freed.
inline fill_result add_gateway_routes(uint32_t count, uint32_t oif, in_addr gateway)
{
    fill_result out;
    // Each request: rtmsg, RTA_DST, RTA_GATEWAY, RTA_OIF.
    constexpr size_t SIZE = sizeof(rtmsg) + 3 * RTA_SPACE(4);
    std::vector<unsigned char> payloads(size_t{count} * SIZE);
    std::vector<rtnl::request> requests(count);
    for (uint32_t i = 0; i < count; ++i) {
        unsigned char* p = payloads.data() + size_t{i} * SIZE;
        rtmsg r{};
        r.rtm_family = AF_INET;
        r.rtm_dst_len = 24;
        r.rtm_table = RT_TABLE_MAIN;
        r.rtm_protocol = RTPROT_STATIC;
        r.rtm_scope = RT_SCOPE_UNIVERSE;
        r.rtm_type = RTN_UNICAST;
        std::memcpy(p, &r, sizeof r);
        const uint32_t values[3] = {htonl(0x0A000000u + (i << 8)), gateway.s_addr, oif};
        const unsigned short types[3] = {RTA_DST, RTA_GATEWAY, RTA_OIF};
        for (size_t k = 0; k < 3; ++k) {
            const rtattr a{static_cast<unsigned short>(RTA_LENGTH(4)), types[k]};
            std::memcpy(p + sizeof r + k * RTA_SPACE(4), &a, sizeof a);
            std::memcpy(p + sizeof r + k * RTA_SPACE(4) + sizeof a, &values[k], 4);
        }
        requests[i] = {RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, p, static_cast<uint32_t>(SIZE)};
    }
    rtnl::open_failure failure;
    const rtnl::socket_owner sock(rtnl::open_socket(&failure));
    if (sock.fd < 0) {
        out.open_error = failure.error;
        return out;
    }
    const rtnl::batch_result sent = rtnl::send_batch(sock.fd, requests.data(), requests.size(), rtnl::batch_options{},
                                                     [&out](size_t, const rtnl::ack& a) {
                                                         if (a.error != 0 && out.refused++ == 0)
                                                             out.first_refusal = a.error;
                                                     });
    out.send_error = sent.error;
    out.answered = sent.answered;
    return out;
}

}  // namespace rode_test

#endif
