// SPDX-License-Identifier: MIT
// What the kernel makes again by itself; see kinds/route/kernel_made.h.
#include "kinds/route/kernel_made.h"

#include "kinds/route/words.h"
#include "netlink/netlink.h"

#include <algorithm>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

namespace kernel_made {

namespace {

uint32_t as_number(const unsigned char* bytes)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

bool host_addresses::holds(uint32_t index, const route_payload::address& address) const
{
    if (address.family != AF_INET || index == 0)
        return false;
    return std::binary_search(held.begin(), held.end(), std::pair{index, as_number(address.bytes)});
}

host_addresses addresses_of(const std::vector<std::vector<unsigned char>>& payloads)
{
    host_addresses out;
    for (const std::vector<unsigned char>& p : payloads) {
        if (p.size() < sizeof(ifaddrmsg))
            continue;
        ifaddrmsg header{};
        std::memcpy(&header, p.data(), sizeof header);
        if (header.ifa_family != AF_INET)
            continue;
        const unsigned char* local = nullptr;
        const unsigned char* address = nullptr;
        rtnl::attribute_walker walk(rtnl::payload_attributes(p.data(), p.size(), sizeof(ifaddrmsg)));
        rtnl::attribute a;
        while (walk.next(a)) {
            if (a.len != 4)
                continue;
            if (a.type == IFA_LOCAL && local == nullptr)
                local = a.data;
            else if (a.type == IFA_ADDRESS && address == nullptr)
                address = a.data;
        }
        if (local == nullptr)
            local = address;
        if (local != nullptr)
            out.held.emplace_back(header.ifa_index, as_number(local));
    }
    std::sort(out.held.begin(), out.held.end());
    return out;
}

bool of_an_address(const route_payload::route_info& r)
{
    if (r.protocol != RTPROT_KERNEL || r.oif == 0 || !r.prefsrc.present() || r.gateway.present() || r.via.present() ||
        r.has_nhid || !r.nexthops.empty())
        return false;
    return r.type == RTN_LOCAL || r.type == RTN_BROADCAST || (r.type == RTN_UNICAST && r.scope == RT_SCOPE_LINK);
}

const route_payload::address& address_of(const route_payload::route_info& r)
{
    // A local route of one address is that address's; the others (a
    // connected route, a broadcast route, the loopback's 127.0.0.0/8) carry
    // the address that made them as their source.
    return r.type == RTN_LOCAL && r.prefix_len == 32 && r.dst.present() ? r.dst : r.prefsrc;
}

bool comes_back_with_its_address(const route_payload::route_info& route, uint32_t index, const host_addresses& host)
{
    return of_an_address(route) && !host.holds(index, address_of(route));
}

std::string reason(const route_payload::route_info& route, std::string_view interface)
{
    std::string text = "it comes back with " + route_words::address_text(address_of(route));
    if (!interface.empty())
        text += " on " + std::string(interface);
    return text;
}

bool of_a_link_local_address(std::span<const unsigned char> payload)
{
    if (payload.size() < sizeof(rtmsg))
        return false;
    rtmsg r;
    std::memcpy(&r, payload.data(), sizeof r);
    if (r.rtm_family != AF_INET6 || r.rtm_type != RTN_LOCAL || r.rtm_dst_len != 128)
        return false;
    const route_payload::place_key k = route_payload::place_of(payload);
    return k.dst[0] == 0xfe && (k.dst[1] & 0xc0) == 0x80;
}

bool one_per_link(const route_payload::place_key& place)
{
    if (place.family != AF_INET6 || place.src_len != 0 || place.metric != 256)
        return false;
    const bool link_local = place.dst_len == 64 && place.table == RT_TABLE_MAIN && place.dst[0] == 0xfe &&
                            place.dst[1] == 0x80 &&
                            std::all_of(place.dst + 2, place.dst + 16, [](unsigned char b) { return b == 0; });
    const bool multicast = place.dst_len == 8 && place.table == RT_TABLE_LOCAL && place.dst[0] == 0xff &&
                           std::all_of(place.dst + 1, place.dst + 16, [](unsigned char b) { return b == 0; });
    return link_local || multicast;
}

bool made_for_its_link(std::span<const unsigned char> payload)
{
    if (payload.size() < sizeof(rtmsg))
        return false;
    rtmsg r;
    std::memcpy(&r, payload.data(), sizeof r);
    return r.rtm_protocol == RTPROT_KERNEL && one_per_link(route_payload::place_of(payload));
}

}  // namespace kernel_made
