// SPDX-License-Identifier: MIT
// Policy rules; the layout is drawn in kinds/rule.h.
#include "kinds/rule.h"

#include "kinds/attribute_builder.h"
#include "kinds/attribute_checks.h"
#include "netlink/netlink.h"
#include "kinds/names.h"
#include "text/escape.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <linux/fib_rules.h>
#include <netdb.h>

namespace policy_rule {

namespace {

// Attributes newer than the headers this is built against.
constexpr uint16_t FRA_DSCP_TYPE = 25;            // u8, the DSCP selector
// Numbers 26 and 27 have a name and a checked size here, but known() leaves them out. A rule with
// a flow label therefore decodes with it under `unknown`, and creation_request refuses to rebuild
// that rule.
constexpr uint16_t FRA_FLOWLABEL_TYPE = 26;       // be32, IPv6 only
constexpr uint16_t FRA_FLOWLABEL_MASK_TYPE = 27;  // be32, IPv6 only
constexpr uint16_t FRA_SPORT_MASK_TYPE = 28;      // u16
constexpr uint16_t FRA_DPORT_MASK_TYPE = 29;      // u16
constexpr uint16_t FRA_DSCP_MASK_TYPE = 30;       // u8

// A nat rule's action: RTN_NAT, which `ip rule add nat` still sends.
constexpr uint8_t ACTION_NAT = RTN_NAT;
// The rule flags only the kernel sets.
constexpr uint32_t RULE_FLAGS = FIB_RULE_INVERT;
// Stands for "no suppressor" in both suppress fields. It is -1 when read as signed, so the
// printers, compare and creation_request must test for it before they use the value.
constexpr uint32_t NO_SUPPRESSION = 0xffffffff;

// Indexed by attribute number, so each entry's position matters, the unused ones included: entry
// 25 is "FRA_DSCP", matching FRA_DSCP_TYPE. Dropping an entry would shift each name after it.
constexpr const char* attribute_names[] = {
    "FRA_UNSPEC",
    "FRA_DST",
    "FRA_SRC",
    "FRA_IIFNAME",
    "FRA_GOTO",
    "FRA_UNUSED2",
    "FRA_PRIORITY",
    "FRA_UNUSED3",
    "FRA_UNUSED4",
    "FRA_UNUSED5",
    "FRA_FWMARK",
    "FRA_FLOW",
    "FRA_TUN_ID",
    "FRA_SUPPRESS_IFGROUP",
    "FRA_SUPPRESS_PREFIXLEN",
    "FRA_TABLE",
    "FRA_FWMASK",
    "FRA_OIFNAME",
    "FRA_PAD",
    "FRA_L3MDEV",
    "FRA_UID_RANGE",
    "FRA_PROTOCOL",
    "FRA_IP_PROTO",
    "FRA_SPORT_RANGE",
    "FRA_DPORT_RANGE",
    "FRA_DSCP",
    "FRA_FLOWLABEL",
    "FRA_FLOWLABEL_MASK",
    "FRA_SPORT_MASK",
    "FRA_DPORT_MASK",
    "FRA_DSCP_MASK",
};

std::string name_of(uint16_t type)
{
    // A number past the table still gets a usable text: type 31 gives "attribute 31".
    return type < std::size(attribute_names) ? attribute_names[type] : "attribute " + std::to_string(type);
}

using attribute_faults::sized;
// index_fault holds each of these to its exact size before decode reads a value, which is what
// lets decode and read_ports copy whole structs without a length test of their own. Addresses and
// interface names are absent because their length depends on the family or the text; read_address
// and read_name check those.
constexpr sized fixed_sizes[] = {
    {FRA_GOTO, 4},
    {FRA_PRIORITY, 4},
    {FRA_FWMARK, 4},
    {FRA_FLOW, 4},
    {FRA_TUN_ID, 8},
    {FRA_SUPPRESS_IFGROUP, 4},
    {FRA_SUPPRESS_PREFIXLEN, 4},
    {FRA_TABLE, 4},
    {FRA_FWMASK, 4},
    {FRA_L3MDEV, 1},
    {FRA_UID_RANGE, 8},
    {FRA_PROTOCOL, 1},
    {FRA_IP_PROTO, 1},
    {FRA_SPORT_RANGE, 4},
    {FRA_DPORT_RANGE, 4},
    {FRA_DSCP_TYPE, 1},
    {FRA_FLOWLABEL_TYPE, 4},
    {FRA_FLOWLABEL_MASK_TYPE, 4},
    {FRA_SPORT_MASK_TYPE, 2},
    {FRA_DPORT_MASK_TYPE, 2},
    {FRA_DSCP_MASK_TYPE, 1},
};

// The types this tool reads; FRA_PAD only aligns what follows it.
constexpr bool known(uint16_t type)
{
    // In numbers: 1 to 4, 6, 10 to 17, 18 (the pad) and 19 to 30 without 26 and 27. The unused
    // numbers 5 and 7 to 9, and whatever is above 30, count as unknown.
    return (type >= FRA_DST && type <= FRA_GOTO) || type == FRA_PRIORITY ||
           (type >= FRA_FWMARK && type <= FRA_OIFNAME) ||
           (type >= FRA_L3MDEV && type <= FRA_DSCP_MASK_TYPE && type != FRA_FLOWLABEL_TYPE &&
            type != FRA_FLOWLABEL_MASK_TYPE) ||
           type == FRA_PAD;
}

std::string index_fault(const rtnl::attribute_index& ix)
{
    // The index itself is checked first, and the sizes only if it is well formed, so the first
    // fault found is the one reported.
    std::string fault = attribute_faults::index_fault(ix, name_of, "an attribute of the rule is malformed");
    return fault.empty() ? attribute_faults::size_fault(ix, fixed_sizes, name_of, attribute_faults::size_rule::exact)
                         : fault;
}

// An interface name as the kernel copies it: up to the first NUL, at most
// 15 bytes. Anything after the terminator would be shown but never used.
std::string read_name(const rtnl::attribute& a, std::string& out)
{
    const auto* text = reinterpret_cast<const char*>(a.data);
    const size_t len = strnlen(text, a.len);
    // The terminator is optional. "eth0" in 4 bytes and "eth0" with its NUL in 5 bytes both pass,
    // as 4 + 1 is not below either length; a sixth byte after the NUL makes 5 < 6 and is a fault.
    if (len + 1 < a.len)
        return "its interface name has bytes after its terminator";
    // The rejected name goes into a message, so it is escaped first: its bytes come from the
    // payload and may hold control characters.
    if (!rtnl::valid_interface_name(text, len))
        return "its interface name \"" + text_escape::escape_control({text, len}) +
               "\" is not one the kernel could hold";
    out.assign(text, len);
    return {};
}

// An absent attribute is no fault: the result is "" and `has` keeps its value. So an empty result
// means "nothing wrong", and the caller learns from `has` whether `out` was filled. `out` needs
// room for 16 bytes.
std::string read_address(const rtnl::attribute_index& ix, uint16_t type, uint8_t family, bool& has, unsigned char* out)
{
    const rtnl::attribute a = ix.get(type);
    if (a.data == nullptr)
        return {};
    // A family other than IPv4 or IPv6 gets 0 here, which turns an address attribute of whatever
    // length into a fault. A rule of such a family without addresses passes.
    const size_t need = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
    if (need == 0 || a.len != need)
        return name_of(type) + " has " + std::to_string(a.len) + " bytes, which is no address of family " +
               std::to_string(family);
    std::memcpy(out, a.data, need);
    has = true;
    return {};
}

// Fills a port selector from its two attributes. They are independent: a mask without a range sets
// has_mask and leaves `present` alone, and the printers then show nothing while creation_request
// still sends the mask. The range's size was checked by index_fault, so this must run after it.
void read_ports(const rtnl::attribute_index& ix, uint16_t range_type, uint16_t mask_type, port_match& out)
{
    const rtnl::attribute a = ix.get(range_type);
    if (a.data != nullptr) {
        fib_rule_port_range range;
        std::memcpy(&range, a.data, sizeof range);
        out.present = true;
        out.start = range.start;
        out.end = range.end;
    }
    out.has_mask = rtnl::read_u16(ix, mask_type, &out.mask);
}

std::string address_text(uint8_t family, const unsigned char* bytes)
{
    // Starts as an empty string so that a family inet_ntop refuses gives "" and not uninitialised
    // bytes.
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, bytes, text, sizeof text);
    return text;
}

unsigned host_len(uint8_t family)
{
    // Families other than IPv6 count as 32 bits, as IPv4 does.
    return family == AF_INET6 ? 128 : 32;
}

// "10.0.0.0/8", "10.1.2.3" (a host), "all", "0/8" (a length without an
// address), as ip prints a rule's from and to.
std::string prefix_text(uint8_t family, bool has, const unsigned char* bytes, uint8_t len, bool is_src)
{
    if (has)
        return len != host_len(family) ? address_text(family, bytes) + "/" + std::to_string(len)
                                       : address_text(family, bytes);
    if (len != 0)
        return "0/" + std::to_string(len);
    // A rule's source is printed even when it matches everything, as "from all". For the
    // destination the empty text makes append_word drop the word "to" as well.
    return is_src ? "all" : "";
}

std::string hex_text(uint32_t value)
{
    // The longest result, "0xffffffff", takes 11 bytes with its terminator. Zero comes out as
    // plain "0", since the # form adds no prefix to it.
    char text[16];
    std::snprintf(text, sizeof text, "%#x", value);
    return text;
}

// "VALUE", or "VALUE/0xMASK" where a mask other than `all` is given.
std::string masked(std::string value, bool has_mask, uint32_t mask, uint32_t all)
{
    // A mask equal to `all` compares every bit, the same as a plain value, so it adds nothing:
    // 0x10 with 0xff gives "0x10/0xff", with 0xffffffff just "0x10" for a mark.
    if (has_mask && mask != all)
        value += "/" + hex_text(mask);
    return value;
}

std::string fwmark_text(const rule& r)
{
    // Either attribute is enough to print the selector. The slash depends on has_fwmask, so the
    // full mask that decode fills in for a mark given alone does not show.
    if (!r.has_fwmark && !r.has_fwmask)
        return {};
    return masked(hex_text(r.fwmark), r.has_fwmask, r.fwmask, 0xffffffff);
}

std::string ports_text(const port_match& p)
{
    if (!p.present)
        return {};
    std::string text = std::to_string(p.start);
    // A range of one port prints as that port: 80 to 80 is "80", 80 to 90 is "80-90", and a mask
    // other than 0xffff follows a slash.
    if (p.end != p.start)
        text += "-" + std::to_string(p.end);
    return masked(std::move(text), p.has_mask, p.mask, 0xffff);
}

std::string ip_proto_text(uint8_t proto)
{
    // The name comes from the system's protocol database, so the text can differ between hosts.
    // The entry returned lives in static storage that a later call may overwrite; the name is
    // copied into the result at once. A number without an entry, say 200, gives "ipproto-200".
    if (const protoent* pe = getprotobynumber(proto); pe != nullptr && pe->p_name != nullptr)
        return pe->p_name;
    return "ipproto-" + std::to_string(proto);
}

std::string dscp_text(const rule& r)
{
    // 0x3f is the full mask, as a DSCP has six bits.
    return r.has_dscp ? masked(std::to_string(r.dscp), r.has_dscp_mask, r.dscp_mask, 0x3f) : std::string();
}

std::string realms_text(const rule& r)
{
    if (!r.has_flow)
        return {};
    // One 32-bit value holds both realms, the source in the upper half and the destination in the
    // lower: 0x00030004 gives "3/4", and 0x00000007, with no source realm, gives "7".
    const uint32_t from = r.flow >> 16, to = r.flow & 0xffff;
    return from != 0 ? std::to_string(from) + "/" + std::to_string(to) : std::to_string(to);
}

std::string action_text(const rule& r)
{
    // A table lookup gives "" because lookup_text already words it. Blackhole, unreachable and
    // prohibit have the same numbers as the route types of those names, so type_name serves for
    // them. Goto and nop must be caught before that: their numbers, 2 and 3, are the route types
    // local and broadcast.
    switch (r.action) {
    case FR_ACT_TO_TBL: return {};
    case FR_ACT_GOTO: return r.has_goto ? "goto " + std::to_string(r.goto_target) : "goto none";
    case FR_ACT_NOP: return "nop";
    case ACTION_NAT: return "masquerade";
    default: return route_names::type_name(r.action);
    }
}

// The lookup and what goes with it; ip prints them only for a rule with a table.
std::string lookup_text(const rule& r)
{
    // The suppressors go with the lookup, so without a table they are not printed either, even
    // when set.
    if (r.table == 0)
        return {};
    std::string text = "lookup " + route_names::table_name(r.table);
    if (r.suppress_prefixlen != NO_SUPPRESSION)
        text += " suppress_prefixlength " + std::to_string(static_cast<int32_t>(r.suppress_prefixlen));
    if (r.suppress_ifgroup != NO_SUPPRESSION)
        text += " suppress_ifgroup " + std::to_string(r.suppress_ifgroup);
    return text;
}

// One "TYPE:HEX" per attribute, space separated: type 31 with the bytes 0a 0b gives "31:0a0b".
std::string unknown_text(const std::vector<unknown_attribute>& unknown)
{
    std::string text;
    for (const unknown_attribute& u : unknown) {
        if (!text.empty())
            text += ' ';
        text += std::to_string(u.type) + ':' +
                json_output::hex({reinterpret_cast<const char*>(u.data.data()), u.data.size()});
    }
    return text;
}

// Joins one selector to the line and keeps the spacing right. An empty value drops its word too,
// which is why words can pass the text helpers' results without testing them. An empty `word`
// appends the value alone, for parts such as the lookup that carry their own keyword.
void append_word(std::string& out, const char* word, const std::string& value)
{
    if (value.empty())
        return;
    if (!out.empty())
        out += ' ';
    out += word;
    if (*word != '\0')
        out += ' ';
    out += value;
}

void put_string(json_output::writer& out, const char* key, const std::string& value)
{
    json_output::key(out, key);
    json_output::put(out, value);
}

// A flag in the JSON is a key with a null value: its presence is the meaning, and a flag that is
// not set has no key.
void put_null(json_output::writer& out, const char* key)
{
    json_output::key(out, key);
    out.Null();
}

void put_uint(json_output::writer& out, const char* key, uint64_t value)
{
    json_output::key(out, key);
    out.Uint64(value);
}

void put_prefix_json(json_output::writer& out, const rule& r, bool is_src)
{
    const bool has = is_src ? r.has_src : r.has_dst;
    const uint8_t len = is_src ? r.src_len : r.dst_len;
    const char* key = is_src ? "src" : "dst";
    const char* len_key = is_src ? "srclen" : "dstlen";
    // Makes the same choices as prefix_text, with the length under its own key. A destination with
    // neither address nor length gets no key at all, where the source gets "all".
    if (has) {
        put_string(out, key, address_text(r.family, is_src ? r.src : r.dst));
        if (len != host_len(r.family))
            put_uint(out, len_key, len);
    } else if (len != 0) {
        put_string(out, key, "0");
        put_uint(out, len_key, len);
    } else if (is_src) {
        put_string(out, key, "all");
    }
}

void put_ports_json(json_output::writer& out, const port_match& p, const char* one, const char* start, const char* end,
                    const char* mask)
{
    if (!p.present)
        return;
    // A single port goes under one key, a range under two, so a reader must look for either form:
    // 80 gives `one`, 80 to 90 gives `start` and `end`.
    if (p.start == p.end) {
        put_uint(out, one, p.start);
    } else {
        put_uint(out, start, p.start);
        put_uint(out, end, p.end);
    }
    if (p.has_mask && p.mask != 0xffff)
        put_string(out, mask, hex_text(p.mask));
}

}  // namespace

// Reads the fixed header, checks all the attributes, then fills the rule field by field and stops
// at the first fault. After a fault the value is only partly filled, so callers must look at
// `error` before using it.
decoded decode(const unsigned char* payload, size_t len)
{
    decoded out;
    rule& r = out.value;
    // Must come before the copy below, which reads a whole header whatever `len` says.
    if (len < sizeof(fib_rule_hdr)) {
        out.error = "the payload has " + std::to_string(len) + " bytes, less than a fib_rule_hdr";
        return out;
    }
    fib_rule_hdr header;
    // Copied out instead of cast, as the payload need not be aligned for the struct.
    std::memcpy(&header, payload, sizeof header);
    r.family = header.family;
    r.dst_len = header.dst_len;
    r.src_len = header.src_len;
    r.tos = header.tos;
    r.table = header.table;
    r.action = header.action;
    r.flags = header.flags;

    const rtnl::attribute_run run = rtnl::payload_attributes(payload, len, sizeof(fib_rule_hdr));
    const rtnl::attribute_index ix = rtnl::index_attributes(run);
    // The gate for everything below: the reads that follow rely on the sizes checked here.
    if (out.error = index_fault(ix); !out.error.empty())
        return out;
    // Unknown attributes are kept, not refused, so that the rule can still be shown and compared;
    // creation_request is where they become an error.
    r.unknown = kinds::unknown_attributes(run, known);

    // Needs r.family from the header, which decides how long an address must be.
    if (out.error = read_address(ix, FRA_SRC, r.family, r.has_src, r.src); !out.error.empty())
        return out;
    if (out.error = read_address(ix, FRA_DST, r.family, r.has_dst, r.dst); !out.error.empty())
        return out;
    if (const rtnl::attribute a = ix.get(FRA_IIFNAME); a.data != nullptr) {
        if (out.error = read_name(a, r.iif); !out.error.empty())
            return out;
        r.has_iif = true;
    }
    if (const rtnl::attribute a = ix.get(FRA_OIFNAME); a.data != nullptr) {
        if (out.error = read_name(a, r.oif); !out.error.empty())
            return out;
        r.has_oif = true;
    }
    rtnl::read_u32(ix, FRA_PRIORITY, &r.priority);
    // Runs after the header's table was stored, so the attribute takes precedence. The header has
    // 8 bits for it; a table such as 1000 fits only here.
    rtnl::read_u32(ix, FRA_TABLE, &r.table);
    r.has_fwmark = rtnl::read_u32(ix, FRA_FWMARK, &r.fwmark);
    r.has_fwmask = rtnl::read_u32(ix, FRA_FWMASK, &r.fwmask);
    // Fills the mask but leaves has_fwmask unset. compare, which looks at the values, then finds
    // no difference between mark 5 alone and mark 5 with the mask 0xffffffff, while
    // creation_request sends no mask attribute that the payload did not have.
    if (!r.has_fwmask && r.fwmark != 0)
        r.fwmask = 0xffffffff;  // the kernel's mask for a mark given alone
    r.has_goto = rtnl::read_u32(ix, FRA_GOTO, &r.goto_target);
    r.has_flow = rtnl::read_u32(ix, FRA_FLOW, &r.flow);
    // The tunnel id is big-endian in the payload and in host order in the rule; creation_request
    // turns it back.
    if (uint64_t id = 0; rtnl::read_u64(ix, FRA_TUN_ID, &id)) {
        r.has_tun_id = true;
        r.tun_id = be64toh(id);
    }
    rtnl::read_u32(ix, FRA_SUPPRESS_PREFIXLEN, &r.suppress_prefixlen);
    rtnl::read_u32(ix, FRA_SUPPRESS_IFGROUP, &r.suppress_ifgroup);
    r.has_l3mdev = rtnl::read_u8(ix, FRA_L3MDEV, &r.l3mdev);
    if (const rtnl::attribute a = ix.get(FRA_UID_RANGE); a.data != nullptr) {
        fib_rule_uid_range range;
        std::memcpy(&range, a.data, sizeof range);
        r.has_uid_range = true;
        r.uid_start = range.start;
        r.uid_end = range.end;
    }
    r.has_protocol = rtnl::read_u8(ix, FRA_PROTOCOL, &r.protocol);
    r.has_ip_proto = rtnl::read_u8(ix, FRA_IP_PROTO, &r.ip_proto);
    read_ports(ix, FRA_SPORT_RANGE, FRA_SPORT_MASK_TYPE, r.sport);
    read_ports(ix, FRA_DPORT_RANGE, FRA_DPORT_MASK_TYPE, r.dport);
    r.has_dscp = rtnl::read_u8(ix, FRA_DSCP_TYPE, &r.dscp);
    r.has_dscp_mask = rtnl::read_u8(ix, FRA_DSCP_MASK_TYPE, &r.dscp_mask);
    return out;
}

// Builds the line in ip's word order, so the order of the calls is the order of the output.
// Interface names go in raw here; text escapes the finished line.
std::string words(const rule& r)
{
    std::string out;
    // Assigned rather than appended because it is the first word; append_word then sees a
    // non-empty string and adds the space before "from".
    if ((r.flags & FIB_RULE_INVERT) != 0)
        out = "not";
    append_word(out, "from", prefix_text(r.family, r.has_src, r.src, r.src_len, true));
    append_word(out, "to", prefix_text(r.family, r.has_dst, r.dst, r.dst_len, false));
    if (r.tos != 0)
        append_word(out, "tos", route_names::tos_name(r.tos));
    append_word(out, "dscp", dscp_text(r));
    append_word(out, "fwmark", fwmark_text(r));
    if (r.has_iif) {
        append_word(out, "iif", r.iif);
        // The kernel sets this flag while no interface of that name exists. It is state, not part
        // of the rule: compare ignores it and creation_request does not send it.
        if ((r.flags & FIB_RULE_IIF_DETACHED) != 0)
            out += " [detached]";
    }
    if (r.has_oif) {
        append_word(out, "oif", r.oif);
        if ((r.flags & FIB_RULE_OIF_DETACHED) != 0)
            out += " [detached]";
    }
    if (r.l3mdev != 0)
        append_word(out, "", "lookup [l3mdev-table]");
    if (r.has_uid_range)
        append_word(out, "uidrange", std::to_string(r.uid_start) + "-" + std::to_string(r.uid_end));
    if (r.has_ip_proto)
        append_word(out, "ipproto", ip_proto_text(r.ip_proto));
    append_word(out, "sport", ports_text(r.sport));
    append_word(out, "dport", ports_text(r.dport));
    if (r.has_tun_id)
        append_word(out, "tun_id", std::to_string(r.tun_id));
    append_word(out, "", lookup_text(r));
    append_word(out, "realms", realms_text(r));
    append_word(out, "", action_text(r));
    if (r.action == FR_ACT_GOTO && (r.flags & FIB_RULE_UNRESOLVED) != 0)
        out += " [unresolved]";
    // Unlike put_json, which writes the protocol whenever its attribute is present, the line
    // leaves out the unspecified and kernel ones.
    if (r.protocol != RTPROT_UNSPEC && r.protocol != RTPROT_KERNEL)
        append_word(out, "proto", route_names::protocol_name(r.protocol));
    if (!r.unknown.empty())
        append_word(out, "unknown", unknown_text(r.unknown));
    return out;
}

std::string text(const rule& r)
{
    // The tab is added outside the escaping, so it reaches the output as a tab while control
    // characters in an interface name do not.
    return std::to_string(r.priority) + ":\t" + text_escape::escape_control(words(r));
}

// The same selectors as words, but structured. Optional parts have no key when absent, and the
// order of the calls fixes the order of the keys.
void put_json(json_output::writer& out, const rule& r)
{
    out.StartObject();
    json_output::key(out, "kind");
    json_output::put(out, "rule");
    put_string(out, "family", r.family == AF_INET6 ? "inet6" : "inet");
    put_uint(out, "priority", r.priority);
    if ((r.flags & FIB_RULE_INVERT) != 0)
        put_null(out, "not");
    put_prefix_json(out, r, true);
    put_prefix_json(out, r, false);
    if (r.tos != 0)
        put_string(out, "tos", route_names::tos_name(r.tos));
    if (r.has_dscp) {
        put_uint(out, "dscp", r.dscp);
        // The full masks are left out here as in the text form: 0x3f for a DSCP, 0xffffffff for a
        // mark, 0xffff for ports.
        if (r.has_dscp_mask && r.dscp_mask != 0x3f)
            put_string(out, "dscp_mask", hex_text(r.dscp_mask));
    }
    if (r.has_fwmark || r.has_fwmask) {
        put_string(out, "fwmark", hex_text(r.fwmark));
        if (r.has_fwmask && r.fwmask != 0xffffffff)
            put_string(out, "fwmask", hex_text(r.fwmask));
    }
    if (r.has_iif) {
        json_output::put_name(out, "iif", r.iif);
        if ((r.flags & FIB_RULE_IIF_DETACHED) != 0)
            put_null(out, "iif_detached");
    }
    if (r.has_oif) {
        json_output::put_name(out, "oif", r.oif);
        if ((r.flags & FIB_RULE_OIF_DETACHED) != 0)
            put_null(out, "oif_detached");
    }
    if (r.l3mdev != 0)
        put_null(out, "l3mdev");
    if (r.has_uid_range) {
        put_uint(out, "uid_start", r.uid_start);
        put_uint(out, "uid_end", r.uid_end);
    }
    if (r.has_ip_proto)
        put_string(out, "ipproto", ip_proto_text(r.ip_proto));
    put_ports_json(out, r.sport, "sport", "sport_start", "sport_end", "sport_mask");
    put_ports_json(out, r.dport, "dport", "dport_start", "dport_end", "dport_mask");
    if (r.has_tun_id)
        put_uint(out, "tun_id", r.tun_id);
    if (r.table != 0) {
        put_string(out, "table", route_names::table_name(r.table));
        if (r.suppress_prefixlen != NO_SUPPRESSION) {
            json_output::key(out, "suppress_prefixlen");
            // Written as a signed number, to agree with the text of lookup_text.
            out.Int(static_cast<int32_t>(r.suppress_prefixlen));
        }
        if (r.suppress_ifgroup != NO_SUPPRESSION)
            put_string(out, "suppress_ifgroup", std::to_string(r.suppress_ifgroup));
    }
    if (r.has_flow) {
        if ((r.flow >> 16) != 0)
            put_string(out, "flow_from", std::to_string(r.flow >> 16));
        put_string(out, "flow_to", std::to_string(r.flow & 0xffff));
    }
    switch (r.action) {
    case FR_ACT_TO_TBL: break;
    case ACTION_NAT: put_null(out, "masquerade"); break;
    case FR_ACT_GOTO:
        if (r.has_goto)
            put_uint(out, "goto", r.goto_target);
        else
            put_string(out, "goto", "none");
        if ((r.flags & FIB_RULE_UNRESOLVED) != 0)
            put_null(out, "unresolved");
        break;
    case FR_ACT_NOP: put_null(out, "nop"); break;
    default: put_string(out, "action", route_names::type_name(r.action)); break;
    }
    if (r.has_protocol)
        put_string(out, "protocol", route_names::protocol_name(r.protocol));
    kinds::put_unknown(out, r.unknown);
    out.EndObject();
}

bool inexact(const rule& r)
{
    return r.action == ACTION_NAT;
}

// Compares the two rules by the text of each field, with "" for a field that is not set, and
// returns only the fields whose texts differ, ready to print. Two values that give the same text
// count as equal, so the lambdas below write out masks that the display helpers would omit.
std::vector<field_difference> compare(const rule& file, const rule& live)
{
    std::vector<field_difference> out;
    const auto note = [&](const char* what, std::string a, std::string b) {
        if (a != b)
            out.push_back({what, std::move(a), std::move(b)});
    };
    const auto yes = [](bool b) { return b ? std::string("yes") : std::string(); };
    const auto number_if = [](bool has, uint64_t v) { return has ? std::to_string(v) : std::string(); };
    note("priority", std::to_string(file.priority), std::to_string(live.priority));
    note("family", std::to_string(file.family), std::to_string(live.family));
    // RULE_FLAGS keeps the detached and unresolved bits out of the comparison: they reflect the
    // live system and would show as differences in a rule that has not changed.
    note("not", yes((file.flags & RULE_FLAGS) != 0), yes((live.flags & RULE_FLAGS) != 0));
    note("from", prefix_text(file.family, file.has_src, file.src, file.src_len, true),
         prefix_text(live.family, live.has_src, live.src, live.src_len, true));
    note("to", prefix_text(file.family, file.has_dst, file.dst, file.dst_len, false),
         prefix_text(live.family, live.has_dst, live.dst, live.dst_len, false));
    note("tos", file.tos != 0 ? route_names::tos_name(file.tos) : "",
         live.tos != 0 ? route_names::tos_name(live.tos) : "");
    const auto dscp_of = [](const rule& r) {
        return r.has_dscp ? std::to_string(r.dscp) + "/" + hex_text(r.dscp_mask) : std::string();
    };
    note("dscp", dscp_of(file), dscp_of(live));
    // Goes by the values, not the has_ flags: a mark of 0 with a mask of 0 selects nothing and
    // equals no mark at all. A mark of 0 with a mask of 0xff does count, as "0/0xff".
    const auto mark_of = [](const rule& r) {
        return r.fwmark != 0 || r.fwmask != 0 ? hex_text(r.fwmark) + "/" + hex_text(r.fwmask) : std::string();
    };
    note("fwmark", mark_of(file), mark_of(live));
    note("iif", file.has_iif ? file.iif : "", live.has_iif ? live.iif : "");
    note("oif", file.has_oif ? file.oif : "", live.has_oif ? live.oif : "");
    note("l3mdev", yes(file.l3mdev != 0), yes(live.l3mdev != 0));
    const auto uid_of = [](const rule& r) {
        return r.has_uid_range ? std::to_string(r.uid_start) + "-" + std::to_string(r.uid_end) : std::string();
    };
    note("uidrange", uid_of(file), uid_of(live));
    note("ipproto", file.has_ip_proto ? ip_proto_text(file.ip_proto) : "",
         live.has_ip_proto ? ip_proto_text(live.ip_proto) : "");
    const auto ports_of = [](const port_match& p) {
        return p.present ? std::to_string(p.start) + "-" + std::to_string(p.end) + "/" + hex_text(p.mask)
                         : std::string();
    };
    note("sport", ports_of(file.sport), ports_of(live.sport));
    note("dport", ports_of(file.dport), ports_of(live.dport));
    note("tun_id", number_if(file.has_tun_id, file.tun_id), number_if(live.has_tun_id, live.tun_id));
    note("table", file.table != 0 ? route_names::table_name(file.table) : "",
         live.table != 0 ? route_names::table_name(live.table) : "");
    const auto suppress = [](uint32_t v) {
        return v != NO_SUPPRESSION ? std::to_string(static_cast<int32_t>(v)) : std::string();
    };
    note("suppress_prefixlength", suppress(file.suppress_prefixlen), suppress(live.suppress_prefixlen));
    note("suppress_ifgroup", suppress(file.suppress_ifgroup), suppress(live.suppress_ifgroup));
    note("realms", realms_text(file), realms_text(live));
    note("action", action_text(file), action_text(live));
    note("protocol", route_names::protocol_name(file.protocol), route_names::protocol_name(live.protocol));
    // Compares the attributes themselves, so it adds the entry directly instead of going through
    // `note`, which goes by text.
    if (file.unknown != live.unknown)
        out.push_back({"unknown attributes", unknown_text(file.unknown), unknown_text(live.unknown)});
    return out;
}

// The pairing itself is done by kinds::match, which reaches this kind's functions through `shape`,
// defined at the end.
matching match(const std::vector<rule>& file, const std::vector<rule>& live)
{
    return kinds::match(shape, file, live);
}

// The reverse of decode: turns a rule into the payload of a request to add it. The has_ flags
// decide on most attributes, so a field that was present with the value 0 is sent as 0 and not
// dropped.
request creation_request(const rule& r)
{
    request out;
    // Leaving an attribute out would create a rule that matches something else, so the whole rule
    // is refused, naming the first unknown one.
    if (!r.unknown.empty()) {
        out.error = "it holds " + name_of(r.unknown.front().type) + ", which this tool does not know";
        return out;
    }
    // Zeroed so that the header's reserved bytes go out as 0.
    fib_rule_hdr header{};
    header.family = r.family;
    header.dst_len = r.dst_len;
    header.src_len = r.src_len;
    header.tos = r.tos;
    // The header has 8 bits for the table. Table 254 goes both here and in FRA_TABLE; table 1000
    // goes here as unspecified and in FRA_TABLE in full, where a plain cast would have named table
    // 232.
    header.table = static_cast<uint8_t>(r.table < 256 ? r.table : RT_TABLE_UNSPEC);
    header.action = r.action;
    header.flags = r.flags & RULE_FLAGS;
    attribute_builder b(header);
    const size_t address_len = r.family == AF_INET6 ? 16 : 4;
    // Sent even when 0, as the kernel picks a priority of its own for a rule that comes without
    // one.
    b.put_value<uint32_t>(FRA_PRIORITY, r.priority);
    if (r.has_src)
        b.put(FRA_SRC, r.src, address_len);
    if (r.has_dst)
        b.put(FRA_DST, r.dst, address_len);
    // The size + 1 sends the terminating NUL along with the name.
    if (r.has_iif)
        b.put(FRA_IIFNAME, r.iif.c_str(), r.iif.size() + 1);
    if (r.has_oif)
        b.put(FRA_OIFNAME, r.oif.c_str(), r.oif.size() + 1);
    if (r.has_fwmark)
        b.put_value<uint32_t>(FRA_FWMARK, r.fwmark);
    if (r.has_fwmask)
        b.put_value<uint32_t>(FRA_FWMASK, r.fwmask);
    if (r.has_goto)
        b.put_value<uint32_t>(FRA_GOTO, r.goto_target);
    if (r.has_flow)
        b.put_value<uint32_t>(FRA_FLOW, r.flow);
    if (r.has_tun_id)
        b.put_value<uint64_t>(FRA_TUN_ID, htobe64(r.tun_id));
    // The all-ones value is sent as no attribute, which is how "no suppressor" is expressed; 0 is
    // a real value and is sent.
    if (r.suppress_prefixlen != NO_SUPPRESSION)
        b.put_value<uint32_t>(FRA_SUPPRESS_PREFIXLEN, r.suppress_prefixlen);
    if (r.suppress_ifgroup != NO_SUPPRESSION)
        b.put_value<uint32_t>(FRA_SUPPRESS_IFGROUP, r.suppress_ifgroup);
    if (r.table != 0)
        b.put_value<uint32_t>(FRA_TABLE, r.table);
    if (r.has_l3mdev)
        b.put_value<uint8_t>(FRA_L3MDEV, r.l3mdev);
    if (r.has_uid_range)
        b.put_value(FRA_UID_RANGE, fib_rule_uid_range{r.uid_start, r.uid_end});
    if (r.has_protocol)
        b.put_value<uint8_t>(FRA_PROTOCOL, r.protocol);
    if (r.has_ip_proto)
        b.put_value<uint8_t>(FRA_IP_PROTO, r.ip_proto);
    if (r.sport.present)
        b.put_value(FRA_SPORT_RANGE, fib_rule_port_range{r.sport.start, r.sport.end});
    if (r.dport.present)
        b.put_value(FRA_DPORT_RANGE, fib_rule_port_range{r.dport.start, r.dport.end});
    // Goes by its own flag, not by the range's, mirroring read_ports.
    if (r.sport.has_mask)
        b.put_value<uint16_t>(FRA_SPORT_MASK_TYPE, r.sport.mask);
    if (r.dport.has_mask)
        b.put_value<uint16_t>(FRA_DPORT_MASK_TYPE, r.dport.mask);
    if (r.has_dscp)
        b.put_value<uint8_t>(FRA_DSCP_TYPE, r.dscp);
    if (r.has_dscp_mask)
        b.put_value<uint8_t>(FRA_DSCP_MASK_TYPE, r.dscp_mask);
    out.payload = std::move(b.bytes);
    return out;
}

// Returns indexes into `rules`, lowest priority number first; `rules` itself is not reordered. The
// sort has to be stable because the kernel puts a new rule after those of equal priority, so
// creation order decides which of them is tried first. Priorities 200, 100, 100 give 1, 2, 0.
std::vector<size_t> creation_order(const std::vector<rule>& rules)
{
    std::vector<size_t> order(rules.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return rules[a].priority < rules[b].priority; });
    return order;
}

// The table through which the shared code handles rules. The entries are positional, so they must
// stay in the order of the struct's members. The small lambdas adapt signatures: the interface
// tables go unused because a rule holds interface names, not indexes.
const kinds::shape<rule> shape = {
    "rule",
    "rules",
    "priority",
    "",
    RTM_NEWRULE,
    true,
    [](const unsigned char* payload, size_t len, const interfaces::names&) { return decode(payload, len); },
    [](const unsigned char* payload, size_t len) { return decode(payload, len).error; },
    [](const rule& r) { return std::to_string(r.priority) + ": " + words(r); },
    words,
    text,
    put_json,
    compare,
    [](const rule& r) { return r.priority; },
    [](const rule& r, const interfaces::indexes&) { return creation_request(r); },
    creation_order,
};

// The IPv6 entry shares every function with `shape` and differs only in its wording. It copies
// `shape` during initialisation, which follows the order of definition within a file, so it must
// stay below it.
const kinds::shape<rule> shape6 = [] {
    kinds::shape<rule> k = shape;
    k.noun = "inet6 rule";
    k.plural = "IPv6 rules";
    return k;
}();

}  // namespace policy_rule
