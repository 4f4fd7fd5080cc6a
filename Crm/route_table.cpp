// SPDX-License-Identifier: MIT
// The route table: its records and their release, the attribute index, and
// the conversion of one route message into one record.
//
//   nlmsghdr (16) | rtmsg (12) | rtattr | data ... | rtattr | data ...
//                 '--------- payload kept in the record ---------'
#include "internal.h"
#include "netlink_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>

constinit route_entry output_routes[MAX_ROUTES] = {};
constinit int output_routes_count = 0;
constinit int routing_table_read_lock_acquired = 0;

namespace {

// Interface names seen during the current table read. A table of a few
// thousand routes names a handful of links, so each index is resolved once,
// and with the read's socket, which is open already: if_indextoname opens and
// closes a socket of its own for every call.
constexpr int MEMO_CAPACITY = 64;

struct interface_name {
    unsigned index;
    char name[TEXT_SIZE];
};

constinit interface_name memo[MEMO_CAPACITY] = {};
constinit int memo_count = 0;
constinit int memo_socket = -1;  // the read's socket while a read runs

// Writes the name of interface `index` into `out` (16 bytes, zero-filled
// beforehand), or leaves it empty when the index names no interface.
void resolve_interface_name(unsigned index, char* out)
{
    const bool memo_active = memo_socket >= 0;
    if (memo_active) {
        for (int i = 0; i < memo_count; ++i) {
            if (memo[i].index == index) {
                std::memcpy(out, memo[i].name, TEXT_SIZE);
                return;
            }
        }
    }

    // The same question that if_indextoname asks, and the same answer: the
    // name, or nothing for an index that names no interface.
    char name[IF_NAMESIZE] = {};
    if (memo_active) {
        ifreq request{};
        request.ifr_ifindex = static_cast<int>(index);
        if (ioctl(memo_socket, SIOCGIFNAME, &request) == 0)
            std::memcpy(name, request.ifr_name, IF_NAMESIZE);
    } else if (if_indextoname(index, name) == nullptr) {
        name[0] = '\0';
    }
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

// The text of one address byte with its dot ("7.", "42.", "255.") and its
// length; the bytes after the dot are zeros.
struct octet_text {
    char text[4];
    unsigned len;
};

constexpr octet_text make_octet_text(unsigned v)
{
    octet_text o{};
    if (v >= 100)
        o.text[o.len++] = static_cast<char>('0' + v / 100);
    if (v >= 10)
        o.text[o.len++] = static_cast<char>('0' + v / 10 % 10);
    o.text[o.len++] = static_cast<char>('0' + v % 10);
    o.text[o.len++] = '.';
    return o;
}

struct octet_texts {
    octet_text of[256];
};

constexpr octet_texts make_octet_texts()
{
    octet_texts t{};
    for (unsigned v = 0; v < 256; ++v)
        t.of[v] = make_octet_text(v);
    return t;
}

constexpr octet_texts OCTETS = make_octet_texts();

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

// The dotted-decimal texts of the 33 masks, zero-padded to 16 bytes, so that
// the conversion copies one instead of writing it.
struct mask_texts {
    char of[33][TEXT_SIZE];
};

constexpr mask_texts make_mask_texts()
{
    mask_texts t{};
    for (unsigned len = 0; len <= 32; ++len) {
        const uint32_t m = prefix_mask(len);
        unsigned at = 0;
        for (int shift = 24; shift >= 0; shift -= 8) {
            const octet_text& o = OCTETS.of[(m >> shift) & 0xffu];
            for (unsigned i = 0; i < o.len; ++i)
                t.of[len][at++] = o.text[i];
        }
        t.of[len][at - 1] = '\0';
    }
    return t;
}

constexpr mask_texts MASKS = make_mask_texts();

constexpr char NO_ADDRESS[TEXT_SIZE] = "0.0.0.0";

}  // namespace

void begin_interface_name_memo(int sock)
{
    memo_count = 0;
    memo_socket = sock;
}

void end_interface_name_memo()
{
    memo_socket = -1;
    memo_count = 0;
}

extern "C" void parse_rtattr(rtattr** tb, int max, rtattr* rta, int len)
{
    if (max >= 0)
        std::fill_n(tb, static_cast<size_t>(max) + 1, nullptr);

    while (netlink_walk::attribute_ok(rta, len)) {
        // The whole 16-bit type is compared: a type with a flag bit set is
        // larger than any index entry and so passed over.
        if (rta->rta_type <= max)
            tb[rta->rta_type] = rta;
        rta = netlink_walk::next_attribute(rta, len);
    }
}

namespace {

// Each byte's text goes down as one 4-byte store (digits, dot and zeros), so
// the whole address takes four stores; at most 16 bytes of `out` are written.
void format_ipv4(const unsigned char* bytes, char* out)
{
    char* p = out;
    for (int i = 0; i < 4; ++i) {
        const octet_text& o = OCTETS.of[bytes[i]];
        std::memcpy(p, o.text, sizeof o.text);
        p += o.len;
    }
    p[-1] = '\0';
}

// Writes the dotted-decimal text of the attribute's address into a 16-byte
// field, zero-padded, or `absent` when there is no such address.
void write_address(char* field, const rtattr* rta, const char* absent)
{
    if (const unsigned char* a = four_byte_data(rta)) {
        std::memset(field, 0, TEXT_SIZE);
        format_ipv4(a, field);
    } else {
        std::memcpy(field, absent, TEXT_SIZE);
    }
}

}  // namespace

extern "C" int process_route_and_add_to_output(nlmsghdr* nl_header_answer)
{
    constexpr long long route_header_end = NLMSG_LENGTH(sizeof(rtmsg));  // 28
    const long long attributes_len = static_cast<long long>(nl_header_answer->nlmsg_len) - route_header_end;
    if (attributes_len < 0)
        return 1;

    auto* route = static_cast<rtmsg*>(NLMSG_DATA(nl_header_answer));
    if (route->rtm_family != AF_INET || route->rtm_type != RTN_UNICAST)
        return 1;
    // Only the four attributes read below are indexed; all have types up to
    // RTA_PREFSRC.
    static_assert(RTA_DST <= RTA_PREFSRC && RTA_OIF <= RTA_PREFSRC && RTA_GATEWAY <= RTA_PREFSRC);
    rtattr* tb[RTA_PREFSRC + 1];
    parse_rtattr(tb, RTA_PREFSRC, RTM_RTA(route), static_cast<int>(attributes_len));

    // The interface name is the one text that asks the system (SIOCGIFNAME),
    // so it is resolved here, before the full-table test;
    // the others are written straight into the record once it is certain.
    char interface[TEXT_SIZE] = {};
    if (const unsigned char* a = four_byte_data(tb[RTA_OIF])) {
        int index;
        std::memcpy(&index, a, sizeof index);
        resolve_interface_name(static_cast<unsigned>(index), interface);
    }

    if (output_routes_count >= MAX_ROUTES) {
        log_formatted("More than %d system routes are not supported.", MAX_ROUTES);
        return RESULT_TOO_LARGE;
    }

    const uint32_t payload_len = nl_header_answer->nlmsg_len - NLMSG_HDRLEN;
    char* payload = static_cast<char*>(std::malloc(payload_len));
    if (payload == nullptr)
        return -ENOMEM;
    std::memcpy(payload, NLMSG_DATA(nl_header_answer), payload_len);

    // The default route has no destination and no gateway: both read
    // "0.0.0.0"; a missing interface or preferred source stays empty.
    static constexpr char empty[TEXT_SIZE] = {};
    route_entry& entry = output_routes[output_routes_count];
    entry.payload_len = payload_len;
    entry.payload = payload;
    write_address(entry.dest_ip, tb[RTA_DST], NO_ADDRESS);
    std::memcpy(entry.netmask_ip, MASKS.of[route->rtm_dst_len < 32 ? route->rtm_dst_len : 32], TEXT_SIZE);
    write_address(entry.gw_ip, tb[RTA_GATEWAY], NO_ADDRESS);
    std::memcpy(entry.itf_name, interface, TEXT_SIZE);
    write_address(entry.src_ip, tb[RTA_PREFSRC], empty);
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
