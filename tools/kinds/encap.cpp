// SPDX-License-Identifier: MIT
// Lightweight tunnel encap contents; the layout is drawn in kinds/encap.h.
#include "kinds/encap.h"

#include "netlink/netlink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <iterator>
#include <linux/lwtunnel.h>
#include <linux/mpls_iptunnel.h>

namespace lwt_encap {

namespace {

constexpr const char* type_names[] = {"none", "mpls",      "ip",  "ila",   "ip6", "seg6",
                                      "bpf",  "seg6local", "rpl", "ioam6", "xfrm"};

// The tunnel flags as the kernel puts them into LWTUNNEL_IP_FLAGS (big-endian
// TUNNEL_* bits), in ip's order.
struct tunnel_flag {
    uint16_t bit;
    const char* name;
};
constexpr tunnel_flag tunnel_flags[] = {{0x04, "key"}, {0x01, "csum"}, {0x08, "seq"}};

// The fields of the ip and ip6 kinds that ip prints, in its order; the two
// kinds share attribute numbers and differ only in the names of two.
struct ip_field {
    uint16_t type;
    const char* ip_name;
    const char* ip6_name;
};
constexpr ip_field ip_fields[] = {
    {LWTUNNEL_IP_SRC, "src", "src"},
    {LWTUNNEL_IP_DST, "dst", "dst"},
    {LWTUNNEL_IP_TTL, "ttl", "hoplimit"},
    {LWTUNNEL_IP_TOS, "tos", "tc"},
};

bool is_ip_kind(uint16_t type)
{
    return type == LWTUNNEL_ENCAP_IP || type == LWTUNNEL_ENCAP_IP6;
}

// The fields the kernel dumps first, in its order, and the size of each
// (0: an address of the kind's family).
struct filled_field {
    uint16_t type;
    size_t size;
};
constexpr filled_field filled_fields[] = {{LWTUNNEL_IP_ID, 8},  {LWTUNNEL_IP_DST, 0}, {LWTUNNEL_IP_SRC, 0},
                                          {LWTUNNEL_IP_TOS, 1}, {LWTUNNEL_IP_TTL, 1}, {LWTUNNEL_IP_FLAGS, 2}};

size_t filled_size(const filled_field& f, uint16_t type)
{
    return f.size != 0 ? f.size : type == LWTUNNEL_ENCAP_IP ? 4 : 16;
}

bool is_filled(uint16_t attr)
{
    return std::any_of(std::begin(filled_fields), std::end(filled_fields),
                       [attr](const filled_field& f) { return f.type == attr; });
}

rtnl::attribute_index index_of(uint16_t type, const unsigned char* data, size_t len)
{
    const uint64_t nested = is_ip_kind(type) ? uint64_t{1} << LWTUNNEL_IP_OPTS : 0;
    return rtnl::index_attributes({data, len}, nested);
}

std::string hex(const unsigned char* data, size_t len)
{
    return json_output::hex({reinterpret_cast<const char*>(data), len});
}

// An address of the ip and ip6 kinds; one the encap leaves out is the
// kernel's 0 (it fills every field in when it takes the encap).
std::string address_of(const rtnl::attribute_index& ix, uint16_t attr, uint8_t family)
{
    unsigned char bytes[16] = {};
    char text[INET6_ADDRSTRLEN];
    (void)rtnl::read_address(ix, attr, family, bytes);
    if (inet_ntop(family, bytes, text, sizeof text) == nullptr)
        return {};
    return text;
}

// The MPLS label stack: each entry a big-endian u32 whose top 20 bits are the
// label; the stack ends at the entry with the bottom-of-stack bit.
std::string labels(const rtnl::attribute& a)
{
    std::string text;
    for (size_t at = 0; at + 4 <= a.len; at += 4) {
        const uint32_t entry = (uint32_t{a.data[at]} << 24) | (uint32_t{a.data[at + 1]} << 16) |
                               (uint32_t{a.data[at + 2]} << 8) | a.data[at + 3];
        if (!text.empty())
            text += '/';
        text += std::to_string(entry >> 12);
        if ((entry & 0x100) != 0)
            break;
    }
    return text;
}

uint64_t tunnel_id(const rtnl::attribute_index& ix)
{
    uint64_t raw = 0;
    if (!rtnl::read_u64(ix, LWTUNNEL_IP_ID, &raw))
        return 0;
    return be64toh(raw);
}

uint16_t tunnel_flag_bits(const rtnl::attribute_index& ix)
{
    uint16_t raw = 0;
    if (!rtnl::read_u16(ix, LWTUNNEL_IP_FLAGS, &raw))
        return 0;
    return ntohs(raw);
}

// The numbers of one ip field: ttl and hoplimit unsigned, tos and tc as ip
// prints them (signed for tos).
unsigned small_value(const rtnl::attribute_index& ix, uint16_t attr)
{
    uint8_t v = 0;
    rtnl::read_u8(ix, attr, &v);
    return v;
}

}  // namespace

std::string type_name(uint16_t type)
{
    if (type < std::size(type_names))
        return type_names[type];
    return std::to_string(type);
}

bool kernel_shaped(uint16_t type, const unsigned char* data, size_t len)
{
    if (!is_ip_kind(type))
        return true;
    rtnl::attribute_walker walk({data, len});
    rtnl::attribute a;
    for (const filled_field& f : filled_fields)
        if (!walk.next(a) || a.raw_type != f.type || a.len != filled_size(f, type))
            return false;
    return true;
}

void append_kernel_shaped(uint16_t type, const unsigned char* data, size_t len, std::vector<unsigned char>& out)
{
    if (!is_ip_kind(type)) {
        out.insert(out.end(), data, data + len);
        return;
    }
    const rtnl::attribute_index ix = index_of(type, data, len);
    const auto put = [&out](uint16_t attr, const unsigned char* value, size_t size) {
        const rtattr header{static_cast<unsigned short>(RTA_LENGTH(size)), attr};
        const auto* h = reinterpret_cast<const unsigned char*>(&header);
        out.insert(out.end(), h, h + sizeof header);
        if (value != nullptr)
            out.insert(out.end(), value, value + size);
        else
            out.resize(out.size() + size, 0);
        out.resize(out.size() + (RTA_ALIGN(size) - size), 0);
    };
    for (const filled_field& f : filled_fields) {
        const size_t size = filled_size(f, type);
        const rtnl::attribute a = ix.get(f.type);
        // A field shorter than the kernel reads was refused with the file.
        put(f.type, a.data != nullptr && a.len >= size ? a.data : nullptr, size);
    }
    rtnl::attribute_walker walk({data, len});
    rtnl::attribute a;
    while (walk.next(a))
        if (!is_filled(a.type)) {
            const unsigned char* from = a.data - sizeof(rtattr);
            out.insert(out.end(), from, a.data + a.len);
            out.resize(out.size() + (RTA_ALIGN(a.len) - a.len), 0);
        }
}

std::string words(uint16_t type, const unsigned char* data, size_t len)
{
    std::string text = type_name(type);
    const rtnl::attribute_index ix = index_of(type, data, len);
    if (is_ip_kind(type)) {
        // Every field as the kernel holds it: it fills those a request
        // leaves out with 0 and dumps them all.
        const uint8_t family = type == LWTUNNEL_ENCAP_IP ? AF_INET : AF_INET6;
        text += " id " + std::to_string(tunnel_id(ix));
        for (const ip_field& f : ip_fields) {
            text += ' ';
            text += type == LWTUNNEL_ENCAP_IP ? f.ip_name : f.ip6_name;
            text += ' ';
            text += f.type == LWTUNNEL_IP_SRC || f.type == LWTUNNEL_IP_DST ? address_of(ix, f.type, family)
                                                                           : std::to_string(small_value(ix, f.type));
        }
        const uint16_t flags = tunnel_flag_bits(ix);
        for (const tunnel_flag& f : tunnel_flags)
            if ((flags & f.bit) != 0)
                text += std::string(" ") + f.name;
        if (ix.has(LWTUNNEL_IP_OPTS)) {
            const rtnl::attribute opts = ix.get(LWTUNNEL_IP_OPTS);
            text += " opts hex " + hex(opts.data, opts.len);
        }
        return text;
    }
    if (type == LWTUNNEL_ENCAP_MPLS) {
        if (ix.has(MPLS_IPTUNNEL_DST))
            text += ' ' + labels(ix.get(MPLS_IPTUNNEL_DST));
        if (ix.has(MPLS_IPTUNNEL_TTL))
            text += " ttl " + std::to_string(small_value(ix, MPLS_IPTUNNEL_TTL));
        return text;
    }
    return text + " hex " + hex(data, len);
}

void put_json(json_output::writer& out, uint16_t type, const unsigned char* data, size_t len)
{
    json_output::key(out, "encap");
    json_output::put(out, type_name(type));
    json_output::key(out, "encap_args");
    out.StartObject();
    const rtnl::attribute_index ix = index_of(type, data, len);
    if (is_ip_kind(type)) {
        const uint8_t family = type == LWTUNNEL_ENCAP_IP ? AF_INET : AF_INET6;
        json_output::key(out, "id");
        out.Uint64(tunnel_id(ix));
        for (const ip_field& f : ip_fields) {
            json_output::key(out, type == LWTUNNEL_ENCAP_IP ? f.ip_name : f.ip6_name);
            if (f.type == LWTUNNEL_IP_SRC || f.type == LWTUNNEL_IP_DST)
                json_output::put(out, address_of(ix, f.type, family));
            else
                out.Uint(small_value(ix, f.type));
        }
        const uint16_t flags = tunnel_flag_bits(ix);
        for (const tunnel_flag& f : tunnel_flags) {
            if ((flags & f.bit) != 0) {
                json_output::key(out, f.name);
                out.Bool(true);
            }
        }
        if (ix.has(LWTUNNEL_IP_OPTS)) {
            const rtnl::attribute opts = ix.get(LWTUNNEL_IP_OPTS);
            json_output::key(out, "opts_hex");
            json_output::put(out, hex(opts.data, opts.len));
        }
    } else if (type == LWTUNNEL_ENCAP_MPLS) {
        if (ix.has(MPLS_IPTUNNEL_DST)) {
            json_output::key(out, "dst");
            json_output::put(out, labels(ix.get(MPLS_IPTUNNEL_DST)));
        }
        if (ix.has(MPLS_IPTUNNEL_TTL)) {
            json_output::key(out, "ttl");
            out.Uint(small_value(ix, MPLS_IPTUNNEL_TTL));
        }
    } else {
        json_output::key(out, "hex");
        json_output::put(out, hex(data, len));
    }
    out.EndObject();
}

std::string check(uint16_t type, const unsigned char* data, size_t len)
{
    const rtnl::attribute_index ix = index_of(type, data, len);
    if (ix.malformed)
        return "a malformed attribute in its encap";
    if (ix.repeated != 0)
        return "encap attribute " + std::to_string(ix.repeated) + " given twice";
    // The kinds that are not decoded are shown as their bytes; which of their
    // attributes are nested is theirs to say.
    if (ix.flagged != 0 && (is_ip_kind(type) || type == LWTUNNEL_ENCAP_MPLS)) {
        char raw[8];
        std::snprintf(raw, sizeof raw, "0x%04x", ix.flagged_raw);
        return std::string("encap attribute ") + std::to_string(ix.flagged) + " with flag bits (type " + raw + ")";
    }
    return {};
}

}  // namespace lwt_encap
