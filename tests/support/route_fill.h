// SPDX-License-Identifier: MIT
// A table filled fast, for the tests and benchmarks that need many routes in
// a namespace: COUNT /24 routes 10.0.0.0/24, 10.0.1.0/24, ... (or COUNT /64
// routes 2001:db8::/64, 2001:db8:0:1::/64, ...) via one gateway on one
// interface, in the main table with protocol static, sent over raw netlink in
// pipelined batches (the rtnetlink layer's send_batch). Header only: its users
// link the rtnetlink layer themselves.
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

namespace fill_detail {

// Sends the `count` requests of `size` bytes each that `payloads` holds, one
// after the other, and counts the answers.
inline fill_result send_all(std::vector<unsigned char>& payloads, size_t count, size_t size)
{
    fill_result out;
    std::vector<rtnl::request> requests(count);
    for (size_t i = 0; i < count; ++i)
        requests[i] = {RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, payloads.data() + i * size,
                       static_cast<uint32_t>(size)};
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

// Writes the rtmsg of a static unicast route of the main table, then one
// attribute per type and value (`types[k]`, `sizes[k]` bytes at `values[k]`).
inline void put_request(unsigned char* p, uint8_t family, uint8_t dst_len, const unsigned short* types,
                        const void* const* values, const size_t* sizes, size_t attributes)
{
    rtmsg r{};
    r.rtm_family = family;
    r.rtm_dst_len = dst_len;
    r.rtm_table = RT_TABLE_MAIN;
    r.rtm_protocol = RTPROT_STATIC;
    r.rtm_scope = RT_SCOPE_UNIVERSE;
    r.rtm_type = RTN_UNICAST;
    std::memcpy(p, &r, sizeof r);
    p += sizeof r;
    for (size_t k = 0; k < attributes; ++k) {
        const rtattr a{static_cast<unsigned short>(RTA_LENGTH(sizes[k])), types[k]};
        std::memcpy(p, &a, sizeof a);
        std::memcpy(p + sizeof a, values[k], sizes[k]);
        p += RTA_SPACE(sizes[k]);
    }
}

}  // namespace fill_detail

// Adds `count` routes (at most 2^24) via `gateway` on interface `oif`. The
// payloads live in one run of memory until the last answer, then are freed.
inline fill_result add_gateway_routes(uint32_t count, uint32_t oif, in_addr gateway)
{
    // Each request: rtmsg, RTA_DST, RTA_GATEWAY, RTA_OIF.
    constexpr size_t SIZE = sizeof(rtmsg) + 3 * RTA_SPACE(4);
    std::vector<unsigned char> payloads(size_t{count} * SIZE);
    constexpr unsigned short types[3] = {RTA_DST, RTA_GATEWAY, RTA_OIF};
    constexpr size_t sizes[3] = {4, 4, 4};
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t dst = htonl(0x0A000000u + (i << 8));
        const void* const values[3] = {&dst, &gateway.s_addr, &oif};
        fill_detail::put_request(payloads.data() + size_t{i} * SIZE, AF_INET, 24, types, values, sizes, 3);
    }
    return fill_detail::send_all(payloads, count, SIZE);
}

// Adds `count` IPv6 routes 2001:db8:H:L::/64 (H and L the high and low 16
// bits of the route's number) via `gateway` on interface `oif`.
inline fill_result add_gateway_routes6(uint32_t count, uint32_t oif, const in6_addr& gateway)
{
    // Each request: rtmsg, RTA_DST, RTA_GATEWAY, RTA_OIF.
    constexpr size_t SIZE = sizeof(rtmsg) + 2 * RTA_SPACE(16) + RTA_SPACE(4);
    std::vector<unsigned char> payloads(size_t{count} * SIZE);
    constexpr unsigned short types[3] = {RTA_DST, RTA_GATEWAY, RTA_OIF};
    constexpr size_t sizes[3] = {16, 16, 4};
    for (uint32_t i = 0; i < count; ++i) {
        unsigned char dst[16] = {0x20, 0x01, 0x0d, 0xb8};
        dst[4] = static_cast<unsigned char>(i >> 24);
        dst[5] = static_cast<unsigned char>(i >> 16);
        dst[6] = static_cast<unsigned char>(i >> 8);
        dst[7] = static_cast<unsigned char>(i);
        const void* const values[3] = {dst, &gateway, &oif};
        fill_detail::put_request(payloads.data() + size_t{i} * SIZE, AF_INET6, 64, types, values, sizes, 3);
    }
    return fill_detail::send_all(payloads, count, SIZE);
}

}  // namespace rode_test

#endif
