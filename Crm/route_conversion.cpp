// SPDX-License-Identifier: MIT
// The conversion of one route message into one record: the filter, the five
// texts and the payload copy.
//
//   nlmsghdr (16) | rtmsg (12) | rtattr | data ... | rtattr | data ...
//                 '--------- payload kept in the record ---------'
#include "internal.h"
#include "netlink/netlink.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr char NO_ADDRESS[TEXT_SIZE] = "0.0.0.0";
constexpr char EMPTY[TEXT_SIZE] = {};

// The four attributes a record is made of, the last of each type as
// parse_rtattr indexes them (whole 16-bit types); each is kept only when its
// data holds four bytes.
struct route_attributes {
    const unsigned char* dst = nullptr;
    const unsigned char* oif = nullptr;
    const unsigned char* gateway = nullptr;
    const unsigned char* prefsrc = nullptr;
};

route_attributes read_attributes(const unsigned char* run, size_t len)
{
    route_attributes r;
    rtnl::attribute_walker walker({run, len});
    rtnl::attribute a;
    while (walker.next(a)) {
        const unsigned char* four = a.len >= 4 ? a.data : nullptr;
        switch (a.raw_type) {
        case RTA_DST: r.dst = four; break;
        case RTA_OIF: r.oif = four; break;
        case RTA_GATEWAY: r.gateway = four; break;
        case RTA_PREFSRC: r.prefsrc = four; break;
        default: break;
        }
    }
    return r;
}

// Writes the dotted-decimal text of the address into a 16-byte field,
// zero-padded, or `absent` when there is no such address.
void write_address(char* field, const unsigned char* address, const char* absent)
{
    if (address != nullptr)
        write_ipv4_text(field, address);
    else
        std::memcpy(field, absent, TEXT_SIZE);
}

}  // namespace

int store_route(const nlmsghdr* h)
{
    constexpr long long route_header_end = NLMSG_LENGTH(sizeof(rtmsg));  // 28
    const long long attributes_len = static_cast<long long>(h->nlmsg_len) - route_header_end;
    if (attributes_len < 0)
        return 1;

    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (route->rtm_family != AF_INET || route->rtm_type != RTN_UNICAST)
        return 1;
    const route_attributes attributes = read_attributes(reinterpret_cast<const unsigned char*>(h) + route_header_end,
                                                        static_cast<size_t>(attributes_len));

    // The interface name is the one text that asks the system (SIOCGIFNAME),
    // so it is resolved here, before the full-table test; the others are
    // written straight into the record once it is certain.
    char interface[TEXT_SIZE] = {};
    if (attributes.oif != nullptr) {
        int index;
        std::memcpy(&index, attributes.oif, sizeof index);
        resolve_interface_name(static_cast<unsigned>(index), interface);
    }

    if (output_routes_count >= MAX_ROUTES) {
        log_formatted("More than %d system routes are not supported.", MAX_ROUTES);
        return RESULT_TOO_LARGE;
    }

    const uint32_t payload_len = h->nlmsg_len - NLMSG_HDRLEN;
    char* payload = new_payload(payload_len);
    if (payload == nullptr)
        return -ENOMEM;
    std::memcpy(payload, NLMSG_DATA(h), payload_len);

    // The default route has no destination and no gateway: both read
    // "0.0.0.0"; a missing interface or preferred source stays empty.
    route_entry& entry = output_routes[output_routes_count];
    entry.payload_len = payload_len;
    entry.payload = payload;
    write_address(entry.dest_ip, attributes.dst, NO_ADDRESS);
    std::memcpy(entry.netmask_ip, mask_text(route->rtm_dst_len), TEXT_SIZE);
    write_address(entry.gw_ip, attributes.gateway, NO_ADDRESS);
    std::memcpy(entry.itf_name, interface, TEXT_SIZE);
    write_address(entry.src_ip, attributes.prefsrc, EMPTY);
    ++output_routes_count;
    return 1;
}

extern "C" int process_route_and_add_to_output(nlmsghdr* nl_header_answer)
{
    if (refused_inside_callback(RODE_THIS_FRAME()))
        return -EBUSY;  // the table of the running read stays as that read makes it
    return store_route(nl_header_answer);
}
