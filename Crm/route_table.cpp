// The route table: its records and their release, the attribute index, and
// the conversion of one route message into one record.
//
//   nlmsghdr (16) | rtmsg (12) | rtattr | data ... | rtattr | data ...
//                 '--------- payload kept in the record ---------'
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>

constinit route_entry output_routes[MAX_ROUTES] = {};
constinit int output_routes_count = 0;
constinit int routing_table_read_lock_acquired = 0;

namespace {

// Interface names seen during the current table read. A table of a few
// thousand routes names a handful of links; resolving each index once saves
// the socket round trip that every if_indextoname call costs.
constexpr int MEMO_CAPACITY = 64;

struct interface_name {
    unsigned index;
    char name[TEXT_SIZE];
};

constinit interface_name memo[MEMO_CAPACITY] = {};
constinit int memo_count = 0;
constinit bool memo_active = false;

// Writes the name of interface `index` into `out` (16 bytes, zero-filled
// beforehand), or leaves it empty when the index names no interface.
void resolve_interface_name(unsigned index, char* out)
{
    if (memo_active) {
        for (int i = 0; i < memo_count; ++i) {
            if (memo[i].index == index) {
                std::memcpy(out, memo[i].name, TEXT_SIZE);
                return;
            }
        }
    }

    char name[IF_NAMESIZE] = {};
    if (if_indextoname(index, name) == nullptr)
        name[0] = '\0';
    name[IF_NAMESIZE - 1] = '\0';
    std::strncpy(out, name, TEXT_SIZE);

    if (memo_active && memo_count < MEMO_CAPACITY) {
        memo[memo_count].index = index;
        std::memcpy(memo[memo_count].name, out, TEXT_SIZE);
        ++memo_count;
    }
}

// The attribute's first four data bytes, or null when it is absent or its
// data is shorter than an IPv4 address (or an interface index).
const unsigned char* four_byte_data(const rtattr* rta)
{
    if (rta == nullptr || RTA_PAYLOAD(rta) < 4)
        return nullptr;
    return static_cast<const unsigned char*>(RTA_DATA(rta));
}

// The mask of `prefix_len` leading one bits, in host order. Lengths above 32
// (never sent by the kernel for IPv4) give all ones.
constexpr uint32_t prefix_mask(unsigned prefix_len)
{
    if (prefix_len == 0)
        return 0;
    if (prefix_len >= 32)
        return 0xffffffffu;
    return 0xffffffffu << (32 - prefix_len);
}

}  // namespace

void begin_interface_name_memo()
{
    memo_count = 0;
    memo_active = true;
}

void end_interface_name_memo()
{
    memo_active = false;
    memo_count = 0;
}

void format_ipv4(const unsigned char* bytes, char* out)
{
    char* p = out;
    for (int i = 0; i < 4; ++i) {
        unsigned v = bytes[i];
        if (v >= 100) {
            *p++ = static_cast<char>('0' + v / 100);
            v %= 100;
            *p++ = static_cast<char>('0' + v / 10);
            v %= 10;
        } else if (v >= 10) {
            *p++ = static_cast<char>('0' + v / 10);
            v %= 10;
        }
        *p++ = static_cast<char>('0' + v);
        *p++ = '.';
    }
    p[-1] = '\0';
}

extern "C" void parse_rtattr(rtattr** tb, int max, rtattr* rta, int len)
{
    if (max >= 0)
        std::memset(tb, 0, sizeof(rtattr*) * (static_cast<size_t>(max) + 1));

    while (RTA_OK(rta, len)) {
        // The whole 16-bit type is compared: a type with a flag bit set is
        // larger than any index entry and so passed over.
        if (rta->rta_type <= max)
            tb[rta->rta_type] = rta;
        rta = RTA_NEXT(rta, len);
    }
}

extern "C" int process_route_and_add_to_output(nlmsghdr* nl_header_answer)
{
    constexpr long long route_header_end = NLMSG_LENGTH(sizeof(rtmsg));  // 28
    const long long attributes_len = static_cast<long long>(nl_header_answer->nlmsg_len) - route_header_end;
    if (attributes_len < 0)
        return 1;

    auto* route = static_cast<rtmsg*>(NLMSG_DATA(nl_header_answer));
    rtattr* tb[RTA_MAX + 1];
    parse_rtattr(tb, RTA_MAX, RTM_RTA(route), static_cast<int>(attributes_len));

    if (route->rtm_family != AF_INET || route->rtm_type != RTN_UNICAST)
        return 1;

    // The default route has no destination and no gateway: both read
    // "0.0.0.0"; a missing interface or preferred source stays empty.
    char dest[TEXT_SIZE] = "0.0.0.0";
    char gateway[TEXT_SIZE] = "0.0.0.0";
    char interface[TEXT_SIZE] = {};
    char source[TEXT_SIZE] = {};
    char mask[TEXT_SIZE] = {};

    if (const unsigned char* a = four_byte_data(tb[RTA_DST]))
        format_ipv4(a, dest);
    if (const unsigned char* a = four_byte_data(tb[RTA_GATEWAY]))
        format_ipv4(a, gateway);
    if (const unsigned char* a = four_byte_data(tb[RTA_OIF])) {
        int index;
        std::memcpy(&index, a, sizeof index);
        resolve_interface_name(static_cast<unsigned>(index), interface);
    }
    if (const unsigned char* a = four_byte_data(tb[RTA_PREFSRC]))
        format_ipv4(a, source);

    const uint32_t m = prefix_mask(route->rtm_dst_len);
    const unsigned char mask_bytes[4] = {
        static_cast<unsigned char>(m >> 24), static_cast<unsigned char>(m >> 16),
        static_cast<unsigned char>(m >> 8), static_cast<unsigned char>(m)};
    format_ipv4(mask_bytes, mask);

    if (output_routes_count >= MAX_ROUTES) {
        log_formatted("More than %d system routes are not supported.", MAX_ROUTES);
        return RESULT_TOO_LARGE;
    }

    const uint32_t payload_len = nl_header_answer->nlmsg_len - NLMSG_HDRLEN;
    char* payload = static_cast<char*>(std::malloc(payload_len));
    if (payload == nullptr)
        return -ENOMEM;
    std::memcpy(payload, NLMSG_DATA(nl_header_answer), payload_len);

    route_entry& entry = output_routes[output_routes_count];
    entry.payload_len = payload_len;
    entry.payload = payload;
    std::memcpy(entry.dest_ip, dest, TEXT_SIZE);
    std::memcpy(entry.netmask_ip, mask, TEXT_SIZE);
    std::memcpy(entry.gw_ip, gateway, TEXT_SIZE);
    std::memcpy(entry.itf_name, interface, TEXT_SIZE);
    std::memcpy(entry.src_ip, source, TEXT_SIZE);
    ++output_routes_count;
    return 1;
}

extern "C" void free_routes_table(void)
{
    for (int i = 0; i < output_routes_count; ++i) {
        std::free(output_routes[i].payload);
        output_routes[i].payload = nullptr;
    }
    output_routes_count = 0;
    routing_table_read_lock_acquired = 0;
}
