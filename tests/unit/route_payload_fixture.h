// SPDX-License-Identifier: MIT
// What the unit tests of the route payload, its words, show and diff share:
// a builder's rtmsg changed in place, an interface lookup over a fixed list,
// and a route that holds every kind of attribute the tool reads.
#ifndef RODE_ROUTE_PAYLOAD_FIXTURE_H
#define RODE_ROUTE_PAYLOAD_FIXTURE_H

#include "kinds/route/payload.h"
#include "route_payload_builder.h"
#include "kinds/route/words.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace route_payload_fixture {

using rode_test::payload_builder;
using route_payload::decode;

// The builder's rtmsg, changed by `change`.
template <typename F>
payload_builder& header(payload_builder& b, F change)
{
    rtmsg r;
    std::memcpy(&r, b.bytes.data(), sizeof r);
    change(r);
    std::memcpy(b.bytes.data(), &r, sizeof r);
    return b;
}

inline interfaces::names names_of(std::vector<std::pair<uint32_t, std::string>> known)
{
    return [known](uint32_t index) {
        for (const auto& [i, name] : known)
            if (i == index)
                return std::string_view(name);
        return std::string_view();
    };
}

// A route of every kind of attribute the tool reads at once.
inline payload_builder everything()
{
    payload_builder b(24);
    header(b, [](rtmsg& r) {
        r.rtm_tos = 0x10;
        r.rtm_protocol = RTPROT_STATIC;
        r.rtm_scope = RT_SCOPE_LINK;
        r.rtm_table = RT_TABLE_COMPAT;
        r.rtm_flags = RTNH_F_ONLINK | RTNH_F_LINKDOWN;
    });
    const unsigned char via[18] = {AF_INET6, 0, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    payload_builder metrics(0);
    metrics.bytes.clear();
    metrics.u32(RTAX_LOCK, 1u << RTAX_MTU).u32(RTAX_MTU, 1400).attr(RTAX_CC_ALGO, "cubic", 6).u32(RTAX_RTT, 80);
    b.address(RTA_DST, "10.1.0.0")
        .u32(RTA_TABLE, 100)
        .u32(RTA_PRIORITY, 5)
        .u32(RTA_NH_ID, 7)
        .address(RTA_GATEWAY, "10.0.0.2")
        .attr(RTA_VIA, via, sizeof via)
        .u32(RTA_OIF, 3)
        .address(RTA_PREFSRC, "10.0.0.1")
        .u32(RTA_FLOW, 9)
        .attr(RTA_METRICS, metrics.bytes.data(), metrics.bytes.size())
        .multipath({{"10.0.0.3", 9, 0}, {"", 3, RTNH_F_DEAD}});
    return b;
}

}  // namespace route_payload_fixture

#endif
