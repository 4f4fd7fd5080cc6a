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

// Copies the four bytes as they lie in memory, so the value is an opaque key and its order is not
// that of the dotted addresses. The fill in addresses_of and the lookup in holds both go through
// here, which keeps sorting and searching in agreement.
uint32_t as_number(const unsigned char* bytes)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

bool host_addresses::holds(uint32_t index, const route_payload::address& address) const
{
    if (index == 0)
        return false;
    if (address.family == AF_INET6) {
        // The defaulted comparison goes by index, bytes, then prefix length, so a key with length
        // 0 sorts at or before every entry of the same address. lower_bound thus lands on that
        // address whatever its length, and the check after it leaves the length out.
        inet6 key{index, {}, 0};
        std::memcpy(key.bytes.data(), address.bytes, key.bytes.size());
        const auto at = std::lower_bound(held6.begin(), held6.end(), key);
        return at != held6.end() && at->index == index && at->bytes == key.bytes;
    }
    if (address.family != AF_INET)
        return false;
    return std::binary_search(held.begin(), held.end(), std::pair{index, as_number(address.bytes)});
}

// Tests the addresses of one interface one by one, since a prefix match cannot be found by a
// single binary search. Index 0, or a family other than IPv6, holds nothing.
bool host_addresses::holds_prefix(uint32_t index, const route_payload::address& first, uint8_t prefix_len) const
{
    if (index == 0 || first.family != AF_INET6)
        return false;
    const auto in_prefix = [&first, prefix_len](const inet6& a) {
        if (prefix_len != 0 && a.prefix_len != prefix_len)
            return false;
        for (size_t bit = 0; bit < 128; ++bit) {
            const auto mask = static_cast<unsigned char>(0x80 >> (bit % 8));
            const bool mine = (first.bytes[bit / 8] & mask) != 0;
            // Within the held address's prefix the bits must agree; past it `first` must be all
            // zeros. With 2001:db8:3::5/64 held, 2001:db8:3:: matches, while 2001:db8:3::1 fails
            // at its last bit.
            if (bit < a.prefix_len ? mine != ((a.bytes[bit / 8] & mask) != 0) : mine)
                return false;
        }
        return true;
    };
    // The smallest possible key of this index starts the scan, and the first entry of another
    // index ends it; this relies on held6 being sorted.
    const auto from = std::lower_bound(held6.begin(), held6.end(), inet6{index, {}, 0});
    return std::any_of(from, std::find_if(from, held6.end(), [index](const inet6& a) { return a.index != index; }),
                       in_prefix);
}

host_addresses addresses_of(const std::vector<std::vector<unsigned char>>& payloads)
{
    host_addresses out;
    for (const std::vector<unsigned char>& p : payloads) {
        if (p.size() < sizeof(ifaddrmsg))
            continue;
        ifaddrmsg header{};
        std::memcpy(&header, p.data(), sizeof header);
        if (header.ifa_family != AF_INET && header.ifa_family != AF_INET6)
            continue;
        const size_t size = header.ifa_family == AF_INET ? 4 : 16;
        const unsigned char* local = nullptr;
        const unsigned char* address = nullptr;
        rtnl::attribute_walker walk(rtnl::payload_attributes(p.data(), p.size(), sizeof(ifaddrmsg)));
        rtnl::attribute a;
        while (walk.next(a)) {
            // An attribute of another length is passed over, so the copies below can read 4 or 16
            // bytes without running past its end.
            if (a.len != size)
                continue;
            if (a.type == IFA_LOCAL && local == nullptr)
                local = a.data;
            else if (a.type == IFA_ADDRESS && address == nullptr)
                address = a.data;
        }
        // IFA_LOCAL is preferred because on a point-to-point IPv4 interface IFA_ADDRESS is the
        // peer's address, not the host's.
        if (local == nullptr)
            local = address;
        if (local == nullptr)
            continue;
        if (header.ifa_family == AF_INET) {
            out.held.emplace_back(header.ifa_index, as_number(local));
            continue;
        }
        host_addresses::inet6 held{header.ifa_index, {}, header.ifa_prefixlen};
        std::memcpy(held.bytes.data(), local, held.bytes.size());
        out.held6.push_back(held);
    }
    // The lookups in host_addresses search by halves and need both lists in order.
    std::sort(out.held.begin(), out.held.end());
    std::sort(out.held6.begin(), out.held6.end());
    return out;
}

namespace {

// An IPv6 address's prefix route, as the kernel makes it: a unicast route
// of its prefix in main, metric 256, that does not expire (a router's
// prefix is its own); fe80::/64 comes with the link.
bool of_a_prefix(const route_payload::route_info& r)
{
    constexpr uint32_t ADDRESS_PREFIX_METRIC = 256;
    return r.family == AF_INET6 && r.protocol == RTPROT_KERNEL && r.type == RTN_UNICAST && r.table == RT_TABLE_MAIN &&
           r.metric == ADDRESS_PREFIX_METRIC && r.dst.present() && r.prefix_len > 0 && r.prefix_len < 128 &&
           r.src_len == 0 && r.expires == 0 && !(r.dst.bytes[0] == 0xfe && r.dst.bytes[1] == 0x80);
}

}  // namespace

// IPv6 is decided before the source check, because its routes are tied to an address by their
// destination. An IPv4 route without a source is refused, as address_of may have only that to
// return.
bool of_an_address(const route_payload::route_info& r)
{
    if (r.protocol != RTPROT_KERNEL || r.oif == 0 || r.gateway.present() || r.via.present() || r.has_nhid ||
        !r.nexthops.empty())
        return false;
    if (r.family == AF_INET6)
        return ((r.type == RTN_LOCAL || r.type == RTN_ANYCAST) && r.prefix_len == 128 && r.dst.present() &&
                r.metric == 0) ||
               of_a_prefix(r);
    if (!r.prefsrc.present())
        return false;
    return r.type == RTN_LOCAL || r.type == RTN_BROADCAST || (r.type == RTN_UNICAST && r.scope == RT_SCOPE_LINK);
}

const route_payload::address& address_of(const route_payload::route_info& r)
{
    // A local route of one address is that address's; the others (a
    // connected route, a broadcast route, the loopback's 127.0.0.0/8) carry
    // the address that made them as their source. An IPv6 route of an
    // address has no source: its destination is the address, or the prefix.
    if (r.family == AF_INET6)
        return r.dst;
    return r.type == RTN_LOCAL && r.prefix_len == 32 && r.dst.present() ? r.dst : r.prefsrc;
}

// With index 0 neither lookup finds anything, so a route of an address whose interface is absent
// counts as one that will come back.
bool comes_back_with_its_address(const route_payload::route_info& route, uint32_t index, const host_addresses& host)
{
    if (!of_an_address(route))
        return false;
    // An anycast route is a /128 and does not tell the length of the prefix behind it, so a held
    // prefix of any length will do.
    if (route.family == AF_INET6 && route.type == RTN_ANYCAST)
        return !host.holds_prefix(index, route.dst);
    if (of_a_prefix(route))
        return !host.holds_prefix(index, route.dst, route.prefix_len);
    return !host.holds(index, address_of(route));
}

// Expects a route that of_an_address accepts. A prefix route also gets its length, as in
// "2001:db8:3::/64"; an anycast route does not, since its own length is 128.
std::string reason(const route_payload::route_info& route, std::string_view interface)
{
    const bool prefix = route.family == AF_INET6 && (route.type == RTN_ANYCAST || of_a_prefix(route));
    std::string text = prefix ? "it comes back with an address of the prefix " : "it comes back with ";
    text += route_words::address_text(address_of(route));
    if (of_a_prefix(route))
        text += "/" + std::to_string(route.prefix_len);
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
    // The mask tests the ten bits of fe80::/10: second byte 0xbf gives 0x80 and passes, 0xc0 stays
    // 0xc0 and fails.
    return k.dst[0] == 0xfe && (k.dst[1] & 0xc0) == 0x80;
}

bool one_per_link(const route_payload::place_key& place)
{
    if (place.family != AF_INET6 || place.src_len != 0 || place.metric != 256)
        return false;
    // The remaining bytes must be zero too, so fe80:0:0:1::/64 is not such a place.
    const bool link_local = place.dst_len == 64 && place.table == RT_TABLE_MAIN && place.dst[0] == 0xfe &&
                            place.dst[1] == 0x80 &&
                            std::all_of(place.dst + 2, place.dst + 16, [](unsigned char b) { return b == 0; });
    const bool multicast = place.dst_len == 8 && place.table == RT_TABLE_LOCAL && place.dst[0] == 0xff &&
                           std::all_of(place.dst + 1, place.dst + 16, [](unsigned char b) { return b == 0; });
    return link_local || multicast;
}

// The protocol is read from the header because one_per_link judges the place alone, where a route
// added by someone else can also sit.
bool made_for_its_link(std::span<const unsigned char> payload)
{
    if (payload.size() < sizeof(rtmsg))
        return false;
    rtmsg r;
    std::memcpy(&r, payload.data(), sizeof r);
    return r.rtm_protocol == RTPROT_KERNEL && one_per_link(route_payload::place_of(payload));
}

}  // namespace kernel_made
