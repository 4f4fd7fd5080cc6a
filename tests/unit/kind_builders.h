// SPDX-License-Identifier: MIT
// Builders of the nhmsg and fib_rule_hdr payloads the unit tests of nexthop
// objects and rules take apart, and the interface names they are read with.
#ifndef RODE_TEST_KIND_BUILDERS_H
#define RODE_TEST_KIND_BUILDERS_H

#include "kinds/attribute_builder.h"

#include <arpa/inet.h>
#include <endian.h>
#include <linux/fib_rules.h>
#include <linux/lwtunnel.h>
#include <linux/nexthop.h>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rode_test {

using bytes = std::vector<unsigned char>;

constexpr uint16_t NHA_OP_FLAGS_TYPE = 14;

// An nhmsg payload under construction.
struct nh_builder : attribute_builder {
    // The literal 0 fills the reserved byte of nhmsg, which sits between the protocol and the
    // flags.
    explicit nh_builder(uint8_t family, uint8_t scope = RT_SCOPE_UNIVERSE, uint8_t protocol = RTPROT_UNSPEC,
                        uint32_t flags = 0)
        : attribute_builder(nhmsg{family, scope, protocol, 0, flags})
    {}
    // Like the other setters it appends and returns the builder for chaining. Nothing is replaced:
    // id(1).id(2) leaves two NHA_ID attributes in the payload, which the refusal tests rely on.
    nh_builder& id(uint32_t v) { return u32(NHA_ID, v); }
    // The type is written as given, flag bits included, and the value always takes 4 bytes,
    // whatever size the attribute should have.
    nh_builder& u32(uint16_t type, uint32_t v)
    {
        put_value(type, v);
        return *this;
    }
    // Writes 4 bytes without looking at the family in the header, so a test can put an IPv4
    // gateway into an AF_INET6 object. The text must be a valid dotted address, since inet_pton
    // fills the address only then.
    nh_builder& gateway4(const char* text)
    {
        in_addr a;
        inet_pton(AF_INET, text, &a);
        put(NHA_GATEWAY, &a, 4);
        return *this;
    }
    nh_builder& gateway6(const char* text)
    {
        in6_addr a;
        inet_pton(AF_INET6, text, &a);
        put(NHA_GATEWAY, &a, 16);
        return *this;
    }
    nh_builder& flag(uint16_t type)
    {
        put_flag(type);
        return *this;
    }
    // Members as {id, weight}; weights above 256 use the byte after the weight.
    nh_builder& group(std::vector<std::pair<uint32_t, uint32_t>> members, uint16_t type = NEXTHOP_GRP_TYPE_MPATH)
    {
        std::vector<nexthop_grp> entries;
        // The wire holds weight - 1, low byte first and then the high byte: weight 1 gives 0 and
        // 0, 256 gives 255 and 0, 257 gives 0 and 1. Weights must lie between 1 and 65536, because
        // 0 would wrap round and come out as 255 and 255.
        for (auto [member, weight] : members)
            entries.push_back(nexthop_grp{member, static_cast<uint8_t>((weight - 1) & 0xff),
                                          static_cast<uint8_t>((weight - 1) >> 8), 0});
        put(NHA_GROUP, entries.data(), entries.size() * sizeof(nexthop_grp));
        put_value<uint16_t>(NHA_GROUP_TYPE, type);
        return *this;
    }
    nh_builder& resilient(uint16_t buckets, uint32_t idle, uint32_t unbalanced, uint64_t time)
    {
        // begin_nest returns the offset of the nest's header, which end_nest needs back to close
        // it; whatever is put in between becomes its content. The explicit template arguments fix
        // each value's width at 2, 4, 4 and 8 bytes.
        const size_t nest = begin_nest(NHA_RES_GROUP);
        put_value<uint16_t>(NHA_RES_GROUP_BUCKETS, buckets);
        put_value<uint32_t>(NHA_RES_GROUP_IDLE_TIMER, idle);
        put_value<uint32_t>(NHA_RES_GROUP_UNBALANCED_TIMER, unbalanced);
        put_value<uint64_t>(NHA_RES_GROUP_UNBALANCED_TIME, time);
        end_nest(nest);
        return *this;
    }
    // An ip tunnel encap as the kernel dumps it: id 5, src 0.0.0.0, dst,
    // ttl 3, tos 0.
    nh_builder& encap_ip(const char* dst)
    {
        put_value<uint16_t>(NHA_ENCAP_TYPE, LWTUNNEL_ENCAP_IP);
        const size_t nest = begin_nest(NHA_ENCAP);
        // The tunnel id travels in network byte order, hence htobe64; the zero source address
        // below reads the same in either order.
        put_value<uint64_t>(LWTUNNEL_IP_ID, htobe64(5));
        in_addr a;
        inet_pton(AF_INET, dst, &a);
        put(LWTUNNEL_IP_DST, &a, 4);
        put_value<uint32_t>(LWTUNNEL_IP_SRC, 0);
        put_value<uint8_t>(LWTUNNEL_IP_TTL, 3);
        put_value<uint8_t>(LWTUNNEL_IP_TOS, 0);
        end_nest(nest);
        return *this;
    }
};

// Names 8 and 9 end in a lone byte above 0x7f, which is not valid UTF-8, and differ only in that
// byte. Once such bytes are replaced for JSON, the two names look the same.
inline const std::map<uint32_t, std::string> saved_names{{7, "v0"}, {8, "lnk\xe8"}, {9, "lnk\xe9"}};

// An unknown index gives an empty view rather than an error. The view of a known one points into
// the constant map, so it stays valid for as long as the program runs.
inline std::string_view name_of(uint32_t index)
{
    const auto it = saved_names.find(index);
    return it == saved_names.end() ? std::string_view() : std::string_view(it->second);
}

// Attributes newer than the headers the tests are built against.
constexpr uint16_t FRA_DSCP_TYPE = 25;
constexpr uint16_t FRA_SPORT_MASK_TYPE = 28;
constexpr uint16_t FRA_DPORT_MASK_TYPE = 29;
constexpr uint16_t FRA_DSCP_MASK_TYPE = 30;
constexpr uint8_t NO_TABLE = RT_TABLE_UNSPEC;

// The header starts zeroed, so its reserved bytes are 0, and the family is IPv4 throughout.
inline fib_rule_hdr header(uint8_t action, uint8_t table = NO_TABLE, uint32_t flags = 0, uint8_t src_len = 0,
                           uint8_t dst_len = 0, uint8_t tos = 0)
{
    fib_rule_hdr h{};
    h.family = AF_INET;
    h.src_len = src_len;
    h.dst_len = dst_len;
    h.tos = tos;
    h.table = table;
    h.action = action;
    h.flags = flags;
    return h;
}

// A rule payload as the kernel dumps one: its priority (left out for 0),
// the table, no suppression (-1) and the protocol always there.
struct rule_builder : attribute_builder {
    // `table` 0: the header's table; `suppress` as FRA_SUPPRESS_PREFIXLEN.
    explicit rule_builder(uint32_t priority, const fib_rule_hdr& h = header(FR_ACT_TO_TBL, RT_TABLE_MAIN),
                          uint8_t protocol = RTPROT_UNSPEC, uint32_t table = 0, uint32_t suppress = 0xffffffff)
        : attribute_builder(h)
    {
        // A nonzero table changes only this attribute and leaves the header's table byte alone,
        // which allows numbers above 255: with table 1000 and the default header, FRA_TABLE says
        // 1000 and the header still says main. Being put first, this attribute starts right after
        // the header, and the overrun case of the shape tests depends on that.
        put_value<uint32_t>(FRA_TABLE, table != 0 ? table : h.table);
        put_value<uint32_t>(FRA_SUPPRESS_PREFIXLEN, suppress);
        put_value<uint8_t>(FRA_PROTOCOL, protocol);
        if (priority != 0)
            put_value<uint32_t>(FRA_PRIORITY, priority);
    }
    rule_builder& u32(uint16_t type, uint32_t v)
    {
        put_value(type, v);
        return *this;
    }
    // The parameter type decides the width written, so choosing u8, u16, u32 or u64 chooses the
    // attribute's size. Picking one that does not fit the attribute is how tests build values of
    // the wrong length.
    rule_builder& u16(uint16_t type, uint16_t v)
    {
        put_value(type, v);
        return *this;
    }
    rule_builder& u64(uint16_t type, uint64_t v)
    {
        put_value(type, v);
        return *this;
    }
    rule_builder& u8(uint16_t type, uint8_t v)
    {
        put_value(type, v);
        return *this;
    }
    rule_builder& address(uint16_t type, const char* text)
    {
        in_addr a;
        inet_pton(AF_INET, text, &a);
        put(type, &a, 4);
        return *this;
    }
    // Copies exactly the bytes of the view and adds no terminator. Pass name_z() for a name that
    // ends in NUL, or a string with an explicit length to put bytes after the NUL.
    rule_builder& name(uint16_t type, std::string_view n)
    {
        put(type, n.data(), n.size());
        return *this;
    }
    rule_builder& range(uint16_t type, uint16_t start, uint16_t end)
    {
        put_value(type, fib_rule_port_range{start, end});
        return *this;
    }
    rule_builder& uids(uint32_t start, uint32_t end)
    {
        put_value(FRA_UID_RANGE, fib_rule_uid_range{start, end});
        return *this;
    }
};

inline fib_rule_hdr lookup(uint8_t table, uint32_t flags = 0)
{
    return header(FR_ACT_TO_TBL, table, flags);
}

// The appended NUL counts towards the string's size, so name() writes it as part of the value.
inline std::string name_z(const char* n)
{
    return std::string(n) + '\0';
}

}  // namespace rode_test

#endif
