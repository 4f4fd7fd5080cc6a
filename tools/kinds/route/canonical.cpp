// SPDX-License-Identifier: MIT
// The kernel's attribute order of a route; see kinds/route/canonical.h.
#include "kinds/route/canonical.h"

#include "netlink/netlink.h"

#include <algorithm>
#include <cstring>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <vector>

namespace route_canonical {

namespace {

// Where the kernel dumps a type: its rank, 0 first; types it does not dump
// come after every one it does.
constexpr uint8_t UNDUMPED = 0xFF;

// IPv4 (fib_dump_info): the table, destination and metric, the metrics,
// the preferred source, the nexthop object, then the nexthop (gateway or
// via, device, encap) or RTA_MULTIPATH, and the realms.
uint8_t inet_rank(uint16_t type)
{
    switch (type) {
    case RTA_TABLE: return 0;
    case RTA_DST: return 1;
    case RTA_PRIORITY: return 2;
    case RTA_METRICS: return 3;
    case RTA_PREFSRC: return 4;
    case RTA_NH_ID: return 5;
    case RTA_GATEWAY:
    case RTA_VIA:
    case RTA_MULTIPATH: return 6;
    case RTA_OIF: return 7;
    case RTA_ENCAP: return 8;
    case RTA_ENCAP_TYPE: return 9;
    case RTA_FLOW: return 10;
    default: return UNDUMPED;
    }
}

// IPv6 (rt6_fill_node): the table, destination and source prefix, the
// preferred source, the metrics, the metric, the nexthop object, the
// nexthop or RTA_MULTIPATH, then the cache info and the preference.
uint8_t inet6_rank(uint16_t type)
{
    switch (type) {
    case RTA_TABLE: return 0;
    case RTA_DST: return 1;
    case RTA_SRC: return 2;
    case RTA_PREFSRC: return 3;
    case RTA_METRICS: return 4;
    case RTA_PRIORITY: return 5;
    case RTA_NH_ID: return 6;
    case RTA_GATEWAY:
    case RTA_VIA:
    case RTA_MULTIPATH: return 7;
    case RTA_OIF: return 8;
    case RTA_ENCAP: return 9;
    case RTA_ENCAP_TYPE: return 10;
    case RTA_CACHEINFO: return 11;
    case RTA_PREF: return 12;
    default: return UNDUMPED;
    }
}

// One nexthop of RTA_MULTIPATH: its gateway, its encap, its realms (IPv4).
uint8_t nexthop_rank(uint16_t type)
{
    switch (type) {
    case RTA_GATEWAY:
    case RTA_VIA: return 0;
    case RTA_ENCAP: return 1;
    case RTA_ENCAP_TYPE: return 2;
    case RTA_FLOW: return 3;
    default: return UNDUMPED;
    }
}

// The metrics go in the order of their types.
uint8_t metric_rank(uint16_t type)
{
    return static_cast<uint8_t>(std::min<uint16_t>(type, UNDUMPED));
}

struct piece {
    uint8_t rank = 0;
    uint16_t type = 0;
    size_t at = 0;    // offset within the run
    size_t len = 0;   // rta_len
    size_t step = 0;  // the attribute with its padding
};

// The lists are kept from call to call, so that a file of a million routes
// does not allocate them a million times: one for the route's own
// attributes, one for a nested run (nexthops and metrics nest no further).
thread_local std::vector<piece> own_pieces, nested_pieces;
thread_local std::vector<unsigned char> ordered;

// The attributes of bytes[0, len), or false when the run cannot be read
// whole, each with its padding (the last one's included).
template <typename Rank>
bool pieces_of(const unsigned char* bytes, size_t len, Rank rank, std::vector<piece>& out)
{
    out.clear();
    for (size_t at = 0; at < len;) {
        if (len - at < sizeof(rtattr))
            return false;
        rtattr head;
        std::memcpy(&head, bytes + at, sizeof head);
        const size_t step = RTA_ALIGN(static_cast<size_t>(head.rta_len));
        if (head.rta_len < sizeof head || step > len - at)
            return false;
        const uint16_t type = rtnl::attribute_type(head.rta_type);
        out.push_back({rank(type), type, at, head.rta_len, step});
        at += step;
    }
    return true;
}

// Puts the run bytes[0, len) in rank order, in place, the attributes of a
// rank in the order they came; nested runs first, through `inner`. True
// when a byte moved.
template <typename Rank, typename Inner>
bool order_run(unsigned char* bytes, size_t len, Rank rank, Inner inner, std::vector<piece>& pieces)
{
    if (!pieces_of(bytes, len, rank, pieces))
        return false;
    bool moved = false;
    for (const piece& p : pieces)
        moved = inner(p.type, bytes + p.at + sizeof(rtattr), p.len - sizeof(rtattr)) || moved;
    const auto by_rank = [](const piece& a, const piece& b) { return a.rank < b.rank; };
    if (std::is_sorted(pieces.begin(), pieces.end(), by_rank))
        return moved;
    std::stable_sort(pieces.begin(), pieces.end(), by_rank);
    ordered.clear();
    for (const piece& p : pieces)
        ordered.insert(ordered.end(), bytes + p.at, bytes + p.at + p.step);
    std::memcpy(bytes, ordered.data(), len);
    return true;
}

bool no_inner(uint16_t /*type*/, unsigned char* /*data*/, size_t /*len*/)
{
    return false;
}

// Each nexthop of RTA_MULTIPATH's data; nexthops that cannot be read whole
// end the walk.
bool order_nexthops(unsigned char* data, size_t len)
{
    bool moved = false;
    for (size_t at = 0; len - at >= sizeof(rtnexthop);) {
        rtnexthop nh;
        std::memcpy(&nh, data + at, sizeof nh);
        if (nh.rtnh_len < sizeof nh || nh.rtnh_len > len - at)
            break;
        moved =
            order_run(data + at + sizeof nh, nh.rtnh_len - sizeof nh, nexthop_rank, no_inner, nested_pieces) || moved;
        at += std::min<size_t>(RTNH_ALIGN(nh.rtnh_len), len - at);
    }
    return moved;
}

}  // namespace

bool canonicalize(std::span<unsigned char> payload)
{
    if (payload.size() < sizeof(rtmsg))
        return false;
    rtmsg header;
    std::memcpy(&header, payload.data(), sizeof header);
    if (header.rtm_family != AF_INET && header.rtm_family != AF_INET6)
        return false;
    const auto inner = [](uint16_t type, unsigned char* data, size_t len) {
        if (type == RTA_METRICS)
            return order_run(data, len, metric_rank, no_inner, nested_pieces);
        if (type == RTA_MULTIPATH)
            return order_nexthops(data, len);
        return false;
    };
    const size_t head = NLMSG_ALIGN(sizeof(rtmsg));
    if (payload.size() < head)
        return false;
    unsigned char* run = payload.data() + head;
    const size_t len = payload.size() - head;
    return header.rtm_family == AF_INET ? order_run(run, len, inet_rank, inner, own_pieces)
                                        : order_run(run, len, inet6_rank, inner, own_pieces);
}

void canonicalize(snapshot_file::route_records& routes)
{
    for (size_t i = 0; i < routes.size(); ++i) {
        const std::span<const unsigned char> p = routes.payload(i);
        canonicalize(std::span<unsigned char>(routes.bytes.data() + (p.data() - routes.bytes.data()), p.size()));
    }
}

}  // namespace route_canonical
