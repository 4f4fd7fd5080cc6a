// SPDX-License-Identifier: MIT
// Attribute walking over saved payloads; the layout is drawn in route_payload.h.
#include "route_payload.h"

#include <algorithm>

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/rtnetlink.h>
#include <memory>
#include <net/if.h>
#include <unordered_map>

namespace route_payload {

namespace {

// One well-formed attribute after another; stops at the first that is not,
// and then says so in `broken`.
struct attr_walk {
    // Points into the caller's payload and is not owned; it moves together with `left`, so the two
    // always describe the unread rest.
    const unsigned char* at;
    size_t left;
    bool broken = false;

    // The outputs are set only when it returns true. `data` points into the payload, and
    // `data_len` counts neither the header nor the padding.
    bool next(uint16_t& type, const unsigned char*& data, size_t& data_len)
    {
        // Running out at exactly 0 bytes is a normal end; one to three stray bytes cannot hold a
        // header and mark the walk as broken.
        if (left < sizeof(rtattr)) {
            broken = broken || left != 0;
            return false;
        }
        rtattr head;
        // Copied out because a saved payload need not be aligned for an rtattr.
        std::memcpy(&head, at, sizeof head);
        // rta_len includes the 4-byte header. A smaller value would make the subtraction below
        // wrap around, and a length of 0 would keep the walk on the same spot forever.
        if (head.rta_len < sizeof(rtattr) || head.rta_len > left) {
            broken = true;
            return false;
        }
        type = head.rta_type;
        data = at + sizeof(rtattr);
        data_len = head.rta_len - sizeof(rtattr);
        // Attributes start on 4-byte boundaries, but the last one may lack its padding. A length
        // of 5 steps 8 bytes when there are that many; with only 5 left, the step is cut to 5 and
        // the walk ends cleanly.
        const size_t step = RTA_ALIGN(head.rta_len);
        at += step < left ? step : left;
        left -= step < left ? step : left;
        return true;
    }
};

attr_walk route_attributes(const unsigned char* payload, size_t len)
{
    // A payload too short for the header gives an empty walk, not a broken one.
    if (len < sizeof(rtmsg))
        return {payload, 0};
    return {payload + sizeof(rtmsg), len - sizeof(rtmsg)};
}

// Calls `each(head, attributes)` for every well-formed nexthop; false when a
// malformed one ended the walk.
template <typename F>
bool for_each_nexthop(const unsigned char* data, size_t len, F each)
{
    while (len >= sizeof(rtnexthop)) {
        rtnexthop nh;
        std::memcpy(&nh, data, sizeof nh);
        // The same guard as in attr_walk::next: the length includes the nexthop's own header and
        // must fit in what is left.
        if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > len)
            return false;
        // The walk gets only this nexthop's bytes, so a bad attribute inside cannot run on into
        // the next nexthop.
        each(nh, attr_walk{data + sizeof(rtnexthop), nh.rtnh_len - sizeof(rtnexthop)});
        const size_t step = RTNH_ALIGN(nh.rtnh_len);
        // The last nexthop may come without its padding, so stepping past the end is a normal
        // finish.
        if (step >= len)
            return true;
        data += step;
        len -= step;
    }
    // An empty list is well formed; a rest too short for a header is not.
    return len == 0;
}

// Reads the first four bytes in host order, and gives 0 for shorter data instead of reading past
// it.
uint32_t u32(const unsigned char* data, size_t len)
{
    uint32_t value = 0;
    if (len >= 4)
        std::memcpy(&value, data, 4);
    return value;
}

address ipv4_attribute(const unsigned char* data, size_t len)
{
    address a;
    // Data too short for an address leaves it as constructed, with no family set here.
    if (len >= 4) {
        a.family = AF_INET;
        std::memcpy(a.bytes, data, 4);
    }
    return a;
}

// struct rtvia: a 2-byte family, then the address.
address via_attribute(const unsigned char* data, size_t len)
{
    address a;
    if (len < 2)
        return a;
    uint16_t family;
    std::memcpy(&family, data, 2);
    // An unknown family needs 0 bytes, and the test for that drops it; without it the length check
    // would let any such family through. Bytes beyond the 4 or 16 needed are ignored.
    const size_t need = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
    if (need != 0 && len - 2 >= need) {
        a.family = static_cast<uint8_t>(family);
        std::memcpy(a.bytes, data + 2, need);
    }
    return a;
}

// RTA_METRICS holds a nested list of attributes whose types are RTAX_ numbers. Metrics are
// appended in payload order, and those read before a malformed one are kept.
void decode_metrics(const unsigned char* data, size_t len, route_info& route)
{
    attr_walk walk{data, len};
    uint16_t type;
    const unsigned char* value;
    size_t value_len;
    while (walk.next(type, value, value_len)) {
        route_metric m;
        m.type = type;
        // The congestion control name is the one textual metric. strnlen stops at the terminator
        // or at the end of the attribute, whichever comes first, so a missing terminator does no
        // harm.
        if (type == RTAX_CC_ALGO)
            m.text.assign(reinterpret_cast<const char*>(value),
                          strnlen(reinterpret_cast<const char*>(value), value_len));
        else
            m.value = u32(value, value_len);
        route.metrics.push_back(std::move(m));
    }
    // Combined with the earlier value, so that a clean list here cannot hide damage found
    // elsewhere in the route.
    route.well_formed = route.well_formed && !walk.broken;
}

nexthop decode_nexthop(const rtnexthop& head, attr_walk walk, bool& well_formed)
{
    nexthop nh;
    nh.ifindex = static_cast<uint32_t>(head.rtnh_ifindex);
    nh.flags = head.rtnh_flags;
    // The kernel stores the weight less one: 0 hops is weight 1, and 255 is weight 256.
    nh.weight = head.rtnh_hops + 1u;
    uint16_t type;
    const unsigned char* data;
    size_t data_len;
    while (walk.next(type, data, data_len)) {
        if (type == RTA_GATEWAY)
            nh.gateway = ipv4_attribute(data, data_len);
        else if (type == RTA_VIA)
            nh.via = via_attribute(data, data_len);
        else if (type == RTA_FLOW)
            nh.realms = u32(data, data_len);
    }
    well_formed = well_formed && !walk.broken;
    return nh;
}

// "number name" lines as ip reads them: '#' starts a comment line, the number
// is decimal or 0x-hex, and the first line of another shape ends the file.
template <typename F>
void read_names_file(const std::string& path, F put)
{
    // A file that cannot be opened yields no lines, so the names set before remain.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        const char* p = line.c_str() + start;
        char* end = nullptr;
        // The prefix is recognised by hand since strtoul with base 0 would take a leading zero for
        // octal: "010" means ten here, and "0x10" sixteen.
        const bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
        const unsigned long id = std::strtoul(hex ? p + 2 : p, &end, hex ? 16 : 10);
        // Either there were no digits, or something other than a blank follows them, as in "12a
        // main" or a number alone on its line.
        if (end == (hex ? p + 2 : p) || (*end != ' ' && *end != '\t'))
            return;
        const char* name = end + std::strspn(end, " \t");
        // A '#' ends the name even without a blank before it: "100 blue#old" gives "blue", while
        // "100 #blue" has no name and ends the file.
        const size_t name_len = std::strcspn(name, " \t#");
        if (name_len == 0)
            return;
        // Where long has 64 bits the number can exceed a table id; such a line is skipped and
        // reading goes on.
        if (id <= 0xffffffffUL)
            put(static_cast<uint32_t>(id), std::string(name, name_len));
    }
}

// The file, then every *.conf of the folder in name order, as ip does.
template <typename F>
void read_names(const std::string& file, const std::string& folder, F put)
{
    // Read first, so that a name in the folder replaces one from the main file for the same
    // number.
    read_names_file(file, put);
    if (folder.empty())
        return;
    dirent** entries = nullptr;
    // On failure scandir returns -1 and `entries` stays null: the loop does not run, and freeing
    // null is allowed.
    const int n = scandir(folder.c_str(), &entries, nullptr, alphasort);
    for (int i = 0; i < n; ++i) {
        const std::string_view name = entries[i]->d_name;
        // The length test drops a file called just ".conf". `name` refers to the entry's own
        // memory, so the entry is freed only after this use.
        if (name.size() > 5 && name.ends_with(".conf") && name[0] != '.')
            read_names_file(folder + "/" + std::string(name), put);
        std::free(entries[i]);
    }
    std::free(entries);
}

struct name_tables {
    // Table ids have 32 bits and need a map; the other numbers fit in a byte and index the arrays
    // below, where an empty string means there is no name.
    std::unordered_map<uint32_t, std::string> tables{{0, "unspec"}, {253, "default"}, {254, "main"}, {255, "local"}};
    std::array<std::string, 256> protocols{}, scopes{}, dsfields{};

    name_tables()
    {
        // The position is the protocol number, and nullptr marks a number without a built-in name:
        // "static" is 4, "gated" 8, "keepalived" 18. Inserting an entry in the middle would rename
        // all that follow.
        const char* const builtin_protocols[] = {
            "unspec", "redirect", "kernel", "boot",     "static", nullptr, nullptr, nullptr, "gated",      "ra",
            "mrt",    "zebra",    "bird",   "dnrouted", "xorp",   "ntk",   "dhcp",  nullptr, "keepalived",
        };
        for (size_t i = 0; i < std::size(builtin_protocols); ++i)
            if (builtin_protocols[i] != nullptr)
                protocols[i] = builtin_protocols[i];
        protocols[RTPROT_BABEL] = "babel";
        protocols[RTPROT_OPENR] = "openr";
        protocols[RTPROT_BGP] = "bgp";
        protocols[RTPROT_ISIS] = "isis";
        protocols[RTPROT_OSPF] = "ospf";
        protocols[RTPROT_RIP] = "rip";
        protocols[RTPROT_EIGRP] = "eigrp";
        scopes[RT_SCOPE_UNIVERSE] = "global";
        scopes[RT_SCOPE_SITE] = "site";
        scopes[RT_SCOPE_LINK] = "link";
        scopes[RT_SCOPE_HOST] = "host";
        scopes[RT_SCOPE_NOWHERE] = "nowhere";

        // The files come after the built-in names, so an entry there can replace one of them.
        const std::string dir = "/etc/iproute2/";
        read_names(dir + "rt_tables", dir + "rt_tables.d",
                   [&](uint32_t id, std::string name) { tables[id] = std::move(name); });
        const auto into = [](std::array<std::string, 256>& names) {
            return [&names](uint32_t id, std::string name) {
                // Keeps a larger number in a file, say 300, from writing past the 256 entries.
                if (id < names.size())
                    names[id] = std::move(name);
            };
        };
        read_names(dir + "rt_protos", dir + "rt_protos.d", into(protocols));
        // The empty folder tells read_names to read the file alone.
        read_names(dir + "rt_scopes", "", into(scopes));
        read_names(dir + "rt_dsfield", "", into(dsfields));
    }
};

const name_tables& names()
{
    // A local static is built on the first call, and the language guarantees that this happens
    // once even when threads race for it. Later edits of the files go unnoticed while the process
    // runs.
    static const name_tables loaded;
    return loaded;
}

std::string hex_byte(uint8_t value)
{
    // Room for "0x", two digits and the terminator.
    char text[5];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// Indexed by RTAX_ number. The second nullptr is RTAX_LOCK, which metric_text handles apart; a
// number past the end is written as "metric<number>".
constexpr const char* metric_names[] = {
    nullptr,    nullptr,   "mtu",      "window",     "rtt",      "rttvar",
    "ssthresh", "cwnd",    "advmss",   "reordering", "hoplimit", "initcwnd",
    "features", "rto_min", "initrwnd", "quickack",   "congctl",  "fastopen_no_cookie",
};

// ip's time metrics: rtt in 1/8 ms, rttvar in 1/4 ms, rto_min in ms.
std::string milliseconds(uint32_t value)
{
    char text[32];
    // 1500 gives "1.5s" and 200 gives "200ms".
    if (value >= 1000)
        std::snprintf(text, sizeof text, "%gs", value / 1e3);
    else
        std::snprintf(text, sizeof text, "%ums", value);
    return text;
}

std::string interface_text(const name_resolver& resolve, uint32_t ifindex, bool escape)
{
    // An empty resolver has to be tested for, as calling an empty std::function throws.
    std::string name = resolve ? resolve(ifindex) : std::string();
    if (name.empty())
        return "if" + std::to_string(ifindex);
    return escape ? escape_control(name) : name;
}

// Each part starts with a blank, so callers append the result as it is and get nothing at all for
// a route without a gateway.
std::string gateway_words(const address& gateway, const address& via)
{
    std::string text;
    if (gateway.present())
        text += " via " + address_text(gateway);
    if (via.present())
        text += " via " + family_name(via.family) + " " + address_text(via);
    return text;
}

std::string flag_words(uint32_t flags)
{
    std::string text;
    append_flag_words(text, flags);
    return text;
}

}  // namespace

route_info decode(const unsigned char* payload, size_t len)
{
    route_info route;
    // Returns before well_formed is set to true below.
    if (len < sizeof(rtmsg))
        return route;
    rtmsg header;
    std::memcpy(&header, payload, sizeof header);
    route.well_formed = true;
    route.family = header.rtm_family;
    route.prefix_len = header.rtm_dst_len;
    route.src_len = header.rtm_src_len;
    route.tos = header.rtm_tos;
    route.protocol = header.rtm_protocol;
    route.scope = header.rtm_scope;
    route.type = header.rtm_type;
    route.flags = header.rtm_flags;
    // The header has one byte for the table, too small for an id such as 1000. This is the
    // starting value, which RTA_TABLE replaces in the loop when the attribute is there.
    route.table = header.rtm_table;

    attr_walk walk = route_attributes(payload, len);
    uint16_t type;
    const unsigned char* data;
    size_t data_len;
    // If a single-valued attribute is repeated, the last one counts; metrics and nexthops
    // accumulate.
    while (walk.next(type, data, data_len)) {
        switch (type) {
        case RTA_DST: route.dst = ipv4_attribute(data, data_len); break;
        case RTA_GATEWAY: route.gateway = ipv4_attribute(data, data_len); break;
        case RTA_VIA: route.via = via_attribute(data, data_len); break;
        case RTA_PREFSRC: route.prefsrc = ipv4_attribute(data, data_len); break;
        case RTA_OIF: route.oif = u32(data, data_len); break;
        case RTA_TABLE: route.table = u32(data, data_len); break;
        case RTA_FLOW: route.realms = u32(data, data_len); break;
        case RTA_ENCAP: route.has_encap = true; break;
        case RTA_PRIORITY:
            route.metric = u32(data, data_len);
            // Recorded separately, so that describe can tell an explicit metric of 0 from none.
            route.has_metric = true;
            break;
        case RTA_NH_ID:
            route.nhid = u32(data, data_len);
            route.has_nhid = true;
            break;
        case RTA_METRICS: decode_metrics(data, data_len, route); break;
        case RTA_MULTIPATH:
            // Nexthops read before a malformed one stay in the route. Damage inside a nexthop's
            // attributes clears well_formed through the reference, damage in the list itself
            // through the return value.
            if (!for_each_nexthop(data, data_len, [&](const rtnexthop& head, attr_walk nh) {
                    route.nexthops.push_back(decode_nexthop(head, nh, route.well_formed));
                }))
                route.well_formed = false;
            break;
        // Attributes not decoded here are skipped and do not make the route malformed.
        default: break;
        }
    }
    route.well_formed = route.well_formed && !walk.broken;
    return route;
}

std::string table_name(uint32_t table)
{
    const auto& tables = names().tables;
    if (const auto found = tables.find(table); found != tables.end())
        return found->second;
    return std::to_string(table);
}

std::string protocol_name(uint8_t protocol)
{
    // The array has 256 entries, so every uint8_t is a valid index; an empty entry means the
    // number itself is printed.
    const std::string& name = names().protocols[protocol];
    return name.empty() ? std::to_string(protocol) : name;
}

std::string scope_name(uint8_t scope)
{
    const std::string& name = names().scopes[scope];
    return name.empty() ? std::to_string(scope) : name;
}

std::string type_name(uint8_t type)
{
    // Indexed by RTN_ number; no file extends these names.
    constexpr const char* types[] = {"none",      "unicast",     "local",    "broadcast", "anycast", "multicast",
                                     "blackhole", "unreachable", "prohibit", "throw",     "nat",     "xresolve"};
    return type < std::size(types) ? types[type] : std::to_string(type);
}

std::string tos_name(uint8_t tos)
{
    const std::string& name = names().dsfields[tos];
    return name.empty() ? hex_byte(tos) : name;
}

// Names come in the order of FLAG_NAMES, whatever the order of the bits; a bit not listed there
// adds nothing.
std::vector<std::string_view> flag_names(uint32_t flags)
{
    std::vector<std::string_view> out;
    for (const flag_name& f : FLAG_NAMES)
        if ((flags & f.bit) != 0)
            out.push_back(f.name);
    return out;
}

// Writes a blank before each word, so the result can follow other text directly, and nothing is
// written when no listed flag is set.
void append_flag_words(std::string& out, uint32_t flags)
{
    for (const flag_name& f : FLAG_NAMES)
        if ((flags & f.bit) != 0) {
            out += ' ';
            out += f.name;
        }
}

// `locked` is the value of the RTAX_LOCK metric, a mask with one bit per metric number. That
// metric itself gives "", as it shows only through the word "lock" on the others.
std::string metric_text(const route_metric& m, uint32_t locked)
{
    if (m.type == RTAX_LOCK)
        return "";
    std::string text = m.type < std::size(metric_names) && metric_names[m.type] != nullptr
                           ? metric_names[m.type]
                           : "metric" + std::to_string(m.type);
    // Shifting a 32-bit value by 32 or more is undefined, hence the range check. For mtu, number
    // 2, the bit is 4: a mask of 4 and a value of 1400 read "mtu lock 1400".
    if (m.type < 32 && (locked & (1u << m.type)) != 0)
        text += " lock";
    text += ' ';
    switch (m.type) {
    case RTAX_CC_ALGO: text += escape_control(m.text); break;
    // The division brings the unit to whole milliseconds and drops the remainder: 804 is shown as
    // "100ms".
    case RTAX_RTT: text += milliseconds(m.value / 8); break;
    case RTAX_RTTVAR: text += milliseconds(m.value / 4); break;
    case RTAX_RTO_MIN: text += milliseconds(m.value); break;
    case RTAX_FEATURES:
        if ((m.value & RTAX_FEATURE_ECN) != 0)
            text += "ecn";
        // Bits without a name are kept in hex, so they still show up as a difference: with ECN as
        // bit 1, a value of 3 reads "ecn 0x2".
        if ((m.value & ~uint32_t{RTAX_FEATURE_ECN}) != 0) {
            char rest[16];
            std::snprintf(rest, sizeof rest, "%s0x%x", (m.value & RTAX_FEATURE_ECN) != 0 ? " " : "",
                          m.value & ~uint32_t{RTAX_FEATURE_ECN});
            text += rest;
        }
        break;
    default: text += std::to_string(m.value); break;
    }
    return text;
}

std::string metrics_text(const route_info& route)
{
    uint32_t locked = 0;
    // The lock mask may stand anywhere in the list, so it is collected before any metric is
    // written.
    for (const route_metric& m : route.metrics)
        if (m.type == RTAX_LOCK)
            locked = m.value;
    std::string text;
    for (const route_metric& m : route.metrics) {
        const std::string one = metric_text(m, locked);
        // Skipping the empty text of the lock metric avoids a double blank.
        if (one.empty())
            continue;
        if (!text.empty())
            text += ' ';
        text += one;
    }
    return text;
}

void append_address(std::string& out, const address& a)
{
    if (!a.present())
        return;
    if (a.family == AF_INET) {
        // Dotted decimal by hand: inet_ntop goes through sprintf, which is
        // most of the cost of a long listing.
        char text[16];
        size_t len = 0;
        for (size_t i = 0; i < 4; ++i) {
            const unsigned value = a.bytes[i];
            if (value >= 100)
                text[len++] = static_cast<char>('0' + value / 100);
            // Tests the whole value and not the tens digit, so the zero inside 105 is kept while 5
            // gets no leading zero.
            if (value >= 10)
                text[len++] = static_cast<char>('0' + value / 10 % 10);
            text[len++] = static_cast<char>('0' + value % 10);
            if (i < 3)
                text[len++] = '.';
        }
        out.append(text, len);
        return;
    }
    char text[INET6_ADDRSTRLEN];
    // inet_ntop returns null for a family it does not support, which is then shown as "?".
    out += inet_ntop(a.family, a.bytes, text, sizeof text) != nullptr ? text : "?";
}

std::string address_text(const address& a)
{
    std::string text;
    append_address(text, a);
    return text;
}

std::string family_name(uint8_t family)
{
    return family == AF_INET ? "inet" : family == AF_INET6 ? "inet6" : std::to_string(family);
}

std::string destination_text(const route_info& route)
{
    // Both the length and the address must be zero: a nonzero address with length 0 is written
    // out, so that odd data stays visible.
    if (route.prefix_len == 0 && (!route.dst.present() || u32(route.dst.bytes, 4) == 0))
        return "default";
    const std::string dst = route.dst.present() ? address_text(route.dst) : "0.0.0.0";
    return dst + "/" + std::to_string(route.prefix_len);
}

void append_escaped(std::string& out, std::string_view text)
{
    for (const char c : text) {
        // char may be signed; without the cast, bytes from 0x80 up would be negative, pass the
        // test for control characters and break UTF-8 names.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            constexpr char digits[] = "0123456789abcdef";
            // A newline, byte 10, becomes the four characters \x0a.
            const char escaped[4] = {'\\', 'x', digits[byte >> 4], digits[byte & 15]};
            out.append(escaped, 4);
        } else {
            out += c;
        }
    }
}

std::string escape_control(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

bool needs_gateway(const unsigned char* payload, size_t len)
{
    const route_info route = decode(payload, len);
    // A nexthop id counts as needing a gateway, since the payload holds only the id and not what
    // the nexthop object contains.
    if (route.gateway.present() || route.via.present() || route.has_nhid)
        return true;
    return std::ranges::any_of(route.nexthops,
                               [](const nexthop& nh) { return nh.gateway.present() || nh.via.present(); });
}

// Asks the system on every call. Index 0 and a failed lookup both give "", which interface_text
// turns into "if<index>".
std::string live_interface_name(uint32_t ifindex)
{
    char name[IF_NAMESIZE];
    if (ifindex != 0 && if_indextoname(ifindex, name) != nullptr)
        return name;
    return "";
}

name_resolver cached_live_interface_names()
{
    // Shared ownership lets the map live as long as any copy of the returned function, and all
    // copies use the same cache.
    auto known = std::make_shared<std::unordered_map<uint32_t, std::string>>();
    return [known](uint32_t ifindex) {
        auto found = known->find(ifindex);
        // An empty answer is kept as well, so a missing interface is asked for once; one that is
        // renamed or appears later keeps its first answer here.
        if (found == known->end())
            found = known->emplace(ifindex, live_interface_name(ifindex)).first;
        return found->second;
    };
}

// Leaves out the parts that have their default: type unicast, tos 0, table main, protocol boot and
// scope global. Unlike the comparison in route_diff, it prints the flags without masking those the
// kernel sets.
std::string describe(const route_info& route, const name_resolver& names, bool escape_names)
{
    std::string text;
    if (route.type != RTN_UNICAST)
        text += type_name(route.type) + " ";
    text += destination_text(route);
    if (route.tos != 0)
        text += " tos " + tos_name(route.tos);
    if (route.has_nhid)
        text += " nhid " + std::to_string(route.nhid);
    // Brings its own leading blank, unlike the parts around it.
    text += gateway_words(route.gateway, route.via);
    if (route.oif != 0)
        text += " dev " + interface_text(names, route.oif, escape_names);
    if (route.table != RT_TABLE_MAIN)
        text += " table " + table_name(route.table);
    if (route.protocol != RTPROT_BOOT)
        text += " proto " + protocol_name(route.protocol);
    if (route.scope != RT_SCOPE_UNIVERSE)
        text += " scope " + scope_name(route.scope);
    if (route.prefsrc.present())
        text += " src " + address_text(route.prefsrc);
    // Goes by presence, so an explicit metric of 0 is printed, whereas route_diff::key_text leaves
    // out every 0.
    if (route.has_metric)
        text += " metric " + std::to_string(route.metric);
    text += flag_words(route.flags);
    if (route.realms != 0)
        text += " realms " + std::to_string(route.realms);
    if (const std::string metrics = metrics_text(route); !metrics.empty())
        text += " " + metrics;
    if (route.has_encap)
        text += " encap";
    // Nexthops come last, because the words after each "nexthop" belong to it and not to the
    // route.
    for (const nexthop& nh : route.nexthops) {
        text += " nexthop";
        text += gateway_words(nh.gateway, nh.via);
        text += " dev " + interface_text(names, nh.ifindex, escape_names);
        text += " weight " + std::to_string(nh.weight);
        text += flag_words(nh.flags);
        if (nh.realms != 0)
            text += " realms " + std::to_string(nh.realms);
    }
    return text;
}

std::string describe(const unsigned char* payload, size_t len)
{
    // Without this check the empty route that decode returns would be described as if it were
    // real.
    if (len < sizeof(rtmsg))
        return "(not a route)";
    // Looks each interface up anew; for many routes, cached_live_interface_names with the other
    // overload saves the repeated calls.
    return describe(decode(payload, len), live_interface_name);
}

}  // namespace route_payload
