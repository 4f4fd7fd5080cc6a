// SPDX-License-Identifier: MIT
// The request copy of a saved route; see kinds/route/rewrite.h.
#include "kinds/route/rewrite.h"

#include "netlink/netlink.h"
#include "kinds/encap.h"
#include "kinds/route/payload.h"

#include <algorithm>
#include <cstring>
#include <linux/rtnetlink.h>

namespace route_rewrite {

namespace {

// The rtnh_flags share their bits with the low byte of rtm_flags.
constexpr auto NEXTHOP_KERNEL_ONLY_FLAGS = static_cast<unsigned char>(route_payload::KERNEL_ONLY_FLAGS & 0xFF);

// Calls `each(at)` with the offset of every whole rtnexthop in
// bytes[from, end), as the kernel steps through RTA_MULTIPATH.
template <typename F>
void for_each_nexthop(const unsigned char* bytes, size_t from, size_t end, F each)
{
    for (size_t at = from; end - at >= sizeof(rtnexthop);) {
        rtnexthop nh;
        std::memcpy(&nh, bytes + at, sizeof nh);
        if (nh.rtnh_len < sizeof nh || nh.rtnh_len > end - at)
            return;
        each(at);
        at += std::min<size_t>(RTNH_ALIGN(nh.rtnh_len), end - at);
    }
}

// What the kernel dumps on a route from its nexthop object.
bool expanded_nexthop(uint16_t type)
{
    return type == RTA_GATEWAY || type == RTA_OIF || type == RTA_VIA || type == RTA_MULTIPATH || type == RTA_ENCAP ||
           type == RTA_ENCAP_TYPE;
}

// The offset of attribute `a` within the run that starts at `base`.
size_t offset_of(const rtnl::attribute& a, const unsigned char* base)
{
    return static_cast<size_t>(a.data - base) - sizeof(rtattr);
}

}  // namespace

rewritten rewrite(std::span<const unsigned char> saved, std::span<const saved_interface> names, bool by_name,
                  const interfaces::indexes& index_of, payload& out)
{
    rewritten result;
    const size_t start = out.size();
    if (saved.size() < sizeof(rtmsg)) {
        out.insert(out.end(), saved.begin(), saved.end());
        return result;
    }
    const rtnl::attribute_run run = rtnl::payload_attributes(saved.data(), saved.size(), sizeof(rtmsg));
    uint16_t encap_type = 0;
    {
        rtnl::attribute_walker walk(run);
        rtnl::attribute a;
        while (walk.next(a)) {
            if (a.type == RTA_NH_ID && !result.has_nhid && rtnl::read_u32(a, &result.nhid))
                result.has_nhid = true;
            if (a.type == RTA_ENCAP_TYPE && encap_type == 0 && a.len >= 2)
                std::memcpy(&encap_type, a.data, 2);
        }
    }

    // The header with its flags cleared, then every attribute that stays.
    out.insert(out.end(), saved.begin(), saved.begin() + sizeof(rtmsg));
    rtmsg header;
    std::memcpy(&header, out.data() + start, sizeof header);
    header.rtm_flags &= ~route_payload::KERNEL_ONLY_FLAGS;
    if (result.has_nhid)
        header.rtm_flags &= ~static_cast<unsigned>(RTNH_F_ONLINK);  // the object's, dumped on the route
    std::memcpy(out.data() + start, &header, sizeof header);

    // Where each interface index stands in the copy, to be mapped below; the
    // lists are kept from call to call, so that a restore of a million
    // routes does not allocate them a million times.
    thread_local std::vector<size_t> oif_at, nexthop_at;
    oif_at.clear();
    nexthop_at.clear();
    rtnl::attribute_walker walk(run);
    rtnl::attribute a;
    while (walk.next(a)) {
        if (result.has_nhid && expanded_nexthop(a.type))
            continue;
        const size_t copy_at = out.size();
        if (a.type == RTA_ENCAP && !lwt_encap::kernel_shaped(encap_type, a.data, a.len)) {
            // With the fields the kernel fills in, as it will dump them.
            out.resize(copy_at + sizeof(rtattr));
            lwt_encap::append_kernel_shaped(encap_type, a.data, a.len, out);
            const rtattr nest{static_cast<unsigned short>(out.size() - copy_at), a.raw_type};
            std::memcpy(out.data() + copy_at, &nest, sizeof nest);
            continue;
        }
        out.insert(out.end(), run.data + offset_of(a, run.data), a.data + a.len);
        out.resize(start + RTA_ALIGN(out.size() - start), 0);
        if (a.type == RTA_OIF && a.len >= 4)
            oif_at.push_back(copy_at + sizeof(rtattr));
        else if (a.type == RTA_MULTIPATH)
            for_each_nexthop(out.data(), copy_at + sizeof(rtattr), copy_at + sizeof(rtattr) + a.len,
                             [&](size_t at) { nexthop_at.push_back(at); });
    }
    out.insert(out.end(), run.data + std::min(walk.at, run.len), run.data + run.len);

    // Each saved name looked up once, then each index found by binary
    // search. A copy that names no interface (a nexthop object's route)
    // looks up none.
    thread_local std::vector<std::pair<uint32_t, uint32_t>> current;  // saved index, index now
    current.clear();
    const bool lookup = by_name && !(oif_at.empty() && nexthop_at.empty());
    for (const saved_interface& s : lookup ? names : std::span<const saved_interface>{}) {
        const uint32_t now = index_of(s.name);
        if (now == 0) {
            result.missing = s.name;
            result.interfaces.clear();
            out.resize(start);
            return result;
        }
        result.interfaces.push_back({s.index, now, std::string(s.name)});
        current.emplace_back(s.index, now);
    }
    std::sort(current.begin(), current.end());
    const auto current_of = [&](uint32_t index) {
        const auto found = std::lower_bound(current.begin(), current.end(), std::pair<uint32_t, uint32_t>{index, 0});
        // A record the file check let through names them all.
        return found != current.end() && found->first == index ? found->second : index;
    };
    for (const size_t at : oif_at) {
        uint32_t index;
        std::memcpy(&index, out.data() + at, sizeof index);
        index = current_of(index);
        std::memcpy(out.data() + at, &index, sizeof index);
    }
    for (const size_t at : nexthop_at) {
        rtnexthop nh;
        std::memcpy(&nh, out.data() + at, sizeof nh);
        nh.rtnh_flags &= static_cast<unsigned char>(~NEXTHOP_KERNEL_ONLY_FLAGS);
        if (nh.rtnh_ifindex != 0)
            nh.rtnh_ifindex = static_cast<int>(current_of(static_cast<uint32_t>(nh.rtnh_ifindex)));
        std::memcpy(out.data() + at, &nh, sizeof nh);
    }
    return result;
}

}  // namespace route_rewrite
