// SPDX-License-Identifier: MIT
// The wording of a route; see kinds/route/words.h.
#include "kinds/route/words.h"

#include "kinds/encap.h"
#include "kinds/names.h"
#include "text/buffer.h"
#include "text/escape.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace route_words {

namespace {

using route_names::append_number;

// Indexed by RTAX_* number, so the order is fixed: entry 2 is RTAX_MTU and entry 16 RTAX_CC_ALGO.
// Entries 0 and 1 (RTAX_UNSPEC and RTAX_LOCK) have no word, so users must test for null as well as
// for the table's end.
constexpr const char* metric_names[] = {
    nullptr,    nullptr,   "mtu",      "window",     "rtt",      "rttvar",
    "ssthresh", "cwnd",    "advmss",   "reordering", "hoplimit", "initcwnd",
    "features", "rto_min", "initrwnd", "quickack",   "congctl",  "fastopen_no_cookie",
};

// ip's time metrics: rtt in 1/8 ms, rttvar in 1/4 ms, rto_min in ms.
std::string milliseconds(uint32_t value)
{
    char text[32];
    // 999 gives "999ms" and 1500 gives "1.5s". %g keeps six significant digits, so 1234567 comes
    // out as "1234.57s".
    if (value >= 1000)
        std::snprintf(text, sizeof text, "%gs", value / 1e3);
    else
        std::snprintf(text, sizeof text, "%ums", value);
    return text;
}

// Tests all 16 bytes whatever the family, so an IPv4 address counts as zero only if the twelve
// bytes after its own four are zero too.
bool is_zero(const address& a)
{
    return std::all_of(std::begin(a.bytes), std::end(a.bytes), [](unsigned char b) { return b == 0; });
}

}  // namespace

// Each word brings its own leading space, so a caller adds no separator and zero flags add
// nothing. Words come in the order of FLAG_NAMES, and a bit that is not in that table leaves no
// trace in the text.
void append_flag_words(std::string& out, uint32_t flags)
{
    for (const flag_name& f : FLAG_NAMES)
        if ((flags & f.bit) != 0) {
            out += ' ';
            out += f.name;
        }
}

// A type past the table or with a null entry becomes its number, so type 18 reads "metric18" and a
// newer kernel's metric still shows.
std::string metric_name(uint16_t type)
{
    return type < std::size(metric_names) && metric_names[type] != nullptr ? metric_names[type]
                                                                           : "metric" + std::to_string(type);
}

// Brings the two scaled metrics to whole milliseconds and leaves the others alone: a stored rtt of
// 80 is 10, a stored rttvar of 80 is 20. The division drops fractions, so an rtt of 12 becomes 1.
uint32_t metric_number(const route_metric& m)
{
    return m.type == RTAX_RTT ? m.value / 8 : m.type == RTAX_RTTVAR ? m.value / 4 : m.value;
}

// One metric as "NAME [lock] VALUE", such as "mtu lock 1400". `locked` is the value of the route's
// RTAX_LOCK metric. That metric itself gives an empty string, which metrics_text takes as the sign
// to skip it. put_metrics writes the same words by another path, so a change to the wording
// belongs in both.
std::string metric_text(const route_metric& m, uint32_t locked)
{
    if (m.type == RTAX_LOCK)
        return "";
    std::string text = metric_name(m.type);
    // Bit n of the mask stands for metric n: 0x4 locks type 2, the mtu. Types from 32 up have no
    // bit in the mask, and shifting a 32-bit value that far would be undefined.
    if (m.type < 32 && (locked & (1u << m.type)) != 0)
        text += " lock";
    text += ' ';
    switch (m.type) {
    case RTAX_CC_ALGO: text += m.text; break;
    case RTAX_RTT:
    case RTAX_RTTVAR: text += milliseconds(metric_number(m)); break;
    case RTAX_RTO_MIN: text += milliseconds(m.value); break;
    case RTAX_FEATURES:
        if ((m.value & RTAX_FEATURE_ECN) != 0)
            text += "ecn";
        // Feature bits without a word are kept as one hex number, so none is lost: 0x7 reads "ecn
        // 0x6". The longest text, a space, "0x" and eight digits, fits in the 16 bytes with its
        // terminator.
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
    // The mask is collected in a pass of its own because RTAX_LOCK may stand after the metrics it
    // locks. If it is repeated, the last one counts.
    uint32_t locked = 0;
    for (const route_metric& m : route.metrics)
        if (m.type == RTAX_LOCK)
            locked = m.value;
    std::string text;
    for (const route_metric& m : route.metrics) {
        const std::string one = metric_text(m, locked);
        if (one.empty())
            continue;
        // Separators go only between texts that were written, so a skipped RTAX_LOCK leaves no
        // double or leading space.
        if (!text.empty())
            text += ' ';
        text += one;
    }
    return text;
}

namespace {

// Addresses by hand, as inet_ntop writes them: it goes through sprintf,
// which is most of the cost of a long listing.

// Each byte's decimal digits followed by a dot, and how many digits.
struct byte_text {
    // Three digits at most and the dot fill the four bytes exactly. There is no terminator, so
    // `digits` is the only measure of the length.
    std::array<char, 4> text{};
    size_t digits = 0;
};
// Built at compile time: 7 is stored as "7." with one digit, 105 as "105." with three.
constexpr std::array<byte_text, 256> BYTE_TEXTS = [] {
    std::array<byte_text, 256> texts{};
    for (unsigned value = 0; value < 256; ++value) {
        byte_text& t = texts[value];
        if (value >= 100)
            t.text[t.digits++] = static_cast<char>('0' + value / 100);
        // The test is on the whole value and the digit is taken modulo 10, so the zero in the
        // middle of 105 is written while 7 gets no leading zero.
        if (value >= 10)
            t.text[t.digits++] = static_cast<char>('0' + value / 10 % 10);
        t.text[t.digits++] = static_cast<char>('0' + value % 10);
        t.text[t.digits] = '.';
    }
    return texts;
}();

// Dotted decimal of the four bytes at `bytes` into `text`, which has room
// for three bytes past the address's end; returns the end.
char* put_dotted(char* text, const unsigned char* bytes)
{
    for (size_t i = 0; i < 4; ++i) {
        const byte_text& t = BYTE_TEXTS[bytes[i]];
        // Copies four bytes every time, which is cheaper than a copy of varying length. After a
        // one-digit last byte this writes three bytes past the end, hence the room asked for
        // above.
        std::memcpy(text, t.text.data(), t.text.size());
        // Steps over the dot after the first three bytes but not after the fourth, so the returned
        // end leaves the last dot outside the address.
        text += t.digits + (i < 3 ? 1 : 0);
    }
    return text;
}

// An IPv6 address as inet_ntop writes it: groups in lowercase hex without
// leading zeros, the first longest run of two or more zero groups as "::",
// and the last four bytes dotted after "::" or "::ffff:" (::1.2.3.4,
// ::ffff:1.2.3.4).
char* put_inet6(char* text, const unsigned char* bytes)
{
    constexpr size_t GROUPS = 8;
    unsigned groups[GROUPS];
    // The bytes are in network order, so the first of each pair is the high half: 0xfe, 0x80 makes
    // 0xfe80.
    for (size_t i = 0; i < GROUPS; ++i)
        groups[i] = unsigned{bytes[2 * i]} << 8 | bytes[2 * i + 1];
    // `best` equal to GROUPS means that there is no run to shorten; every later test of `best`
    // relies on that.
    size_t best = GROUPS, best_len = 0;
    for (size_t i = 0; i < GROUPS;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < GROUPS && groups[end] == 0)
            ++end;
        // The strict comparison keeps the first of two equally long runs: 1:0:0:2:0:0:3:4 becomes
        // 1::2:0:0:3:4.
        if (end - i > best_len) {
            best = i;
            best_len = end - i;
        }
        i = end;
    }
    // A single zero group is written as "0", not as "::".
    if (best_len < 2)
        best = GROUPS;
    constexpr char HEX[] = "0123456789abcdef";
    for (size_t i = 0; i < GROUPS; ++i) {
        // The run writes one colon, at its first group. The second colon of "::" is the separator
        // before the group that follows, or, when the run reaches the end, the one added after the
        // loop. So fe80::1 takes its second colon from group 7, and the all-zero address takes it
        // from the last step.
        if (best != GROUPS && i >= best && i < best + best_len) {
            if (i == best)
                *text++ = ':';
            continue;
        }
        if (i != 0)
            *text++ = ':';
        // Reached at group 6 only when that group lies outside the run, so ::1, whose run is seven
        // groups long, stays in hex. The separator is already written, and the last four bytes
        // replace groups 6 and 7.
        if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && groups[5] == 0xffff)))
            return put_dotted(text, bytes + 12);
        const unsigned g = groups[i];
        // Starts at the highest nonzero hex digit: 0x1f starts at shift 4 and gives "1f". Zero
        // starts at shift 0 and still gives its one "0".
        for (int shift = g >= 0x1000 ? 12 : g >= 0x100 ? 8 : g >= 0x10 ? 4 : 0; shift >= 0; shift -= 4)
            *text++ = HEX[(g >> shift) & 0xf];
    }
    // A run that reaches the last group has no following separator to complete its "::".
    if (best != GROUPS && best + best_len == GROUPS)
        *text++ = ':';
    return text;
}

}  // namespace

// Writes at `text` and returns the end. The caller must provide INET6_ADDRSTRLEN bytes, which also
// covers the bytes put_dotted writes past the end, and must go by the returned pointer, since the
// IPv4 and IPv6 paths write no terminator. An absent address writes nothing and returns `text`
// itself.
char* write_address(char* text, const address& a)
{
    if (!a.present())
        return text;
    if (a.family == AF_INET)
        return put_dotted(text, a.bytes);
    if (a.family == AF_INET6)
        return put_inet6(text, a.bytes);
    // Any other family goes to inet_ntop, which refuses one it does not know; the address then
    // reads "?".
    const char* const written = inet_ntop(a.family, a.bytes, text, INET6_ADDRSTRLEN);
    if (written == nullptr) {
        *text = '?';
        return text + 1;
    }
    return text + std::strlen(text);
}

void append_address(std::string& out, const address& a)
{
    char text[INET6_ADDRSTRLEN];
    out.append(text, write_address(text, a));
}

std::string address_text(const address& a)
{
    std::string text;
    append_address(text, a);
    return text;
}

// A family other than IPv4 and IPv6 is given as its number.
std::string family_name(uint8_t family)
{
    return family == AF_INET ? "inet" : family == AF_INET6 ? "inet6" : std::to_string(family);
}

namespace {

// "ADDRESS/LENGTH", the family's zero address where the payload has none.
void append_prefix(std::string& out, uint8_t family, const address& a, uint8_t len)
{
    if (a.present())
        append_address(out, a);
    else
        out += family == AF_INET6 ? "::" : "0.0.0.0";
    out += '/';
    append_number(out, len);
}

}  // namespace

void append_destination(std::string& out, const route_info& route)
{
    // A zero length alone is not enough: a payload with length 0 but a nonzero address is written
    // out as ADDRESS/0, so that the odd address stays visible.
    if (route.prefix_len == 0 && (!route.dst.present() || is_zero(route.dst)))
        out += "default";
    else
        append_prefix(out, route.family, route.dst, route.prefix_len);
}

std::string destination_text(const route_info& route)
{
    std::string text;
    append_destination(text, route);
    return text;
}

void append_source(std::string& out, const route_info& route)
{
    // Either sign of a source prefix is enough. A length without an address shows the family's
    // zero address, and an address with length 0 is still shown. With neither, nothing is
    // appended.
    if (route.src_len != 0 || route.src.present())
        append_prefix(out, route.family, route.src, route.src_len);
}

std::string source_text(const route_info& route)
{
    std::string text;
    append_source(text, route);
    return text;
}

// Value 2 has no word and is given as its number. append_route has the same mapping in its own
// switch, so the two must agree.
std::string pref_name(uint8_t pref)
{
    // ICMPV6_ROUTER_PREF_*: the two bits of a router advertisement's preference.
    switch (pref) {
    case 0: return "medium";
    case 1: return "high";
    case 3: return "low";
    default: return std::to_string(pref);
    }
}

int32_t expires_seconds(const route_info& route)
{
    // The cast keeps the division signed. With the unsigned constant as it is, an overdue route's
    // -250 ticks would turn into a huge positive number; signed, it gives -2. Fractions are cut
    // toward zero, so 50 ticks give 0.
    return route.expires / static_cast<int32_t>(route_payload::CLOCK_TICKS);
}

// Writes one gateway at most, the route's own family first. Only `via` is preceded by its family's
// name, as in "inet6 fe80::1", since that family may differ from the route's.
void append_gateway(std::string& out, const address& gateway, const address& via)
{
    if (gateway.present()) {
        append_address(out, gateway);
    } else if (via.present()) {
        out += family_name(via.family);
        out += ' ';
        append_address(out, via);
    }
}

// `names` may be an empty function, which is tested before the call. Without a name the index
// stands in, as "if7" for index 7. That fallback needs no escaping.
void append_interface(std::string& out, const interfaces::names& names, uint32_t ifindex, bool escape)
{
    const std::string_view name = names ? names(ifindex) : std::string_view();
    if (name.empty()) {
        out += "if";
        append_number(out, ifindex);
    } else if (escape) {
        text_escape::append_escaped(out, name);
    } else {
        out += name;
    }
}

// The source realm is in the high half: 0x00030004 is "realms 3/4" and 0x00000004 is "realm 4",
// for realms shown by number. Zero means no realms and appends nothing.
void append_realms(std::string& out, uint32_t realms)
{
    if (realms == 0)
        return;
    const uint32_t from = realms >> 16;
    out += from != 0 ? "realms " : "realm ";
    if (from != 0) {
        route_names::append_realm(out, from);
        out += '/';
    }
    route_names::append_realm(out, realms & 0xffff);
}

void append_encap(std::string& out, uint16_t type, const std::vector<unsigned char>& data)
{
    out += "encap ";
    out += lwt_encap::words(type, data.data(), data.size());
}

// The string form of put_nexthop, with the same words in the same order; a change to one is needed
// in the other. Device and weight are always written, even for index 0 and weight 1.
void append_nexthop(std::string& out, const nexthop& nh, const interfaces::names& names, bool escape)
{
    out += "nexthop";
    if (nh.has_encap) {
        out += ' ';
        append_encap(out, nh.encap_type, nh.encap);
    }
    if (nh.gateway.present() || nh.via.present()) {
        out += " via ";
        append_gateway(out, nh.gateway, nh.via);
    }
    out += " dev ";
    append_interface(out, names, nh.ifindex, escape);
    out += " weight ";
    append_number(out, nh.weight);
    append_flag_words(out, nh.flags);
    if (nh.realms != 0) {
        out += ' ';
        append_realms(out, nh.realms);
    }
}

// Tells whether the scope is the one a route of this type would get by default, so that a caller
// can treat it as carrying no information.
bool usual_scope(const route_info& r)
{
    // IPv6 has no route scopes: the kernel gives every route global.
    if (r.family == AF_INET6)
        return r.scope == RT_SCOPE_UNIVERSE;
    // As `ip route add` picks a scope when given none.
    switch (r.type) {
    case RTN_LOCAL:
    case RTN_NAT: return r.scope == RT_SCOPE_HOST;
    case RTN_BROADCAST:
    case RTN_MULTICAST:
    case RTN_ANYCAST: return r.scope == RT_SCOPE_LINK;
    case RTN_UNICAST:
    case RTN_UNSPEC: break;
    // The remaining types, such as blackhole and unreachable, default to global scope.
    default: return r.scope == RT_SCOPE_UNIVERSE;
    }
    // A unicast route through a gateway is global and one straight onto a device is link. One
    // nexthop with a gateway is enough, and a nexthop object counts as a gateway because the route
    // itself does not show what the object holds.
    const bool gateway = r.gateway.present() || r.via.present() || r.has_nhid ||
                         std::any_of(r.nexthops.begin(), r.nexthops.end(),
                                     [](const nexthop& nh) { return nh.gateway.present() || nh.via.present(); });
    return r.scope == (gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
}

namespace {

using text_buffer::line_buffer;
using text_buffer::remembered;

// The texts of a route's numbers and of its escaped interface name, kept
// from the route before: most routes of a listing share them. A name is
// compared by its bytes, so a renamed interface is never given its old text.
struct route_memos {
    // One memo for each kind of text. The numbers overlap between kinds, so a shared memo could
    // give a table's text for an equal protocol number.
    remembered type, table, protocol, scope, tos, interface;
};

void put_address(line_buffer& o, const address& a)
{
    // The address is written straight into the line's buffer, with no string in between. The room
    // asked for is the full size write_address requires, not the length of the address.
    o.commit(write_address(o.room(INET6_ADDRSTRLEN), a));
}

// "ADDRESS/LENGTH", the family's zero address where the payload has none.
void put_prefix(line_buffer& o, uint8_t family, const address& a, uint8_t len)
{
    if (a.present())
        put_address(o, a);
    else if (family == AF_INET6)
        o.put("::");
    else
        o.put("0.0.0.0");
    o.put('/');
    o.put_number(len);
}

// Printable ASCII, which escaping keeps as it is: nearly every name.
bool plain(std::string_view text)
{
    // A byte of 0x80 or more fails whether char is signed or not: it is either negative or above
    // 0x7e.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

void put_interface(line_buffer& o, route_memos& memos, const interfaces::names& names, uint32_t ifindex, bool escape)
{
    const std::string_view name = names ? names(ifindex) : std::string_view();
    if (name.empty()) {
        o.put("if");
        o.put_number(ifindex);
    } else if (escape && !plain(name)) {
        // Only names that escaping might change take this path. The memo's key is the name itself,
        // and the text is made from nothing else, so a kept text cannot belong to another name.
        o.put(memos.interface.get(name, [name](std::string& t) { text_escape::append_escaped(t, name); }));
    } else {
        o.put(name);
    }
}

void put_flag_words(line_buffer& o, uint32_t flags)
{
    if (flags == 0)
        return;
    for (const flag_name& f : FLAG_NAMES)
        if ((flags & f.bit) != 0) {
            o.put(' ');
            o.put(f.name);
        }
}

// " onlink realms 3/4": the flag words, then the realms where set.
void put_flags_and_realms(line_buffer& o, uint32_t flags, uint32_t realms)
{
    put_flag_words(o, flags);
    if (realms == 0)
        return;
    // Kept from call to call so that its storage is reused, hence the clear before each use.
    thread_local std::string text;
    text.clear();
    append_realms(text, realms);
    o.put(' ');
    o.put(text);
}

// " via inet6 fe80::1": a gateway of another family.
void put_via(line_buffer& o, const address& via)
{
    o.put(" via ");
    o.put(family_name(via.family));
    o.put(' ');
    put_address(o, via);
}

void put_encap(line_buffer& o, uint16_t type, const std::vector<unsigned char>& data)
{
    o.put("encap ");
    o.put(lwt_encap::words(type, data.data(), data.size()));
}

void put_milliseconds(line_buffer& o, uint32_t value)
{
    // Must word a value as milliseconds() does. Values below 1000 are written directly, which
    // saves making a string.
    if (value >= 1000) {
        o.put(milliseconds(value));
        return;
    }
    o.put_number(value);
    o.put("ms");
}

// "ecn", then any other feature bits in hex, as metric_text words them.
void put_features(line_buffer& o, uint32_t value)
{
    const bool ecn = (value & RTAX_FEATURE_ECN) != 0;
    if (ecn)
        o.put("ecn");
    if (const uint32_t rest = value & ~uint32_t{RTAX_FEATURE_ECN}; rest != 0) {
        if (ecn)
            o.put(' ');
        o.put("0x");
        // A 32-bit value has at most eight hex digits, so to_chars cannot run out of room and its
        // result needs no check.
        char* const at = o.room(8);
        o.commit(std::to_chars(at, at + 8, rest, 16).ptr);
    }
}

// The metrics as metrics_text words them, written one by one: every word
// is printable ASCII but a congestion control's name, so a route without
// one needs no escaping.
void put_metrics(line_buffer& o, const route_info& route, bool escape)
{
    // Both facts are needed before the first word is written: the lock mask may come after the
    // metrics it locks, and an algorithm name anywhere in the list decides which of the two paths
    // is taken.
    uint32_t locked = 0;
    bool named_algorithm = false;
    for (const route_metric& m : route.metrics) {
        if (m.type == RTAX_LOCK)
            locked = m.value;
        named_algorithm = named_algorithm || m.type == RTAX_CC_ALGO;
    }
    // The name is free text from the payload, so the whole metrics text is built first and escaped
    // in one go when `escape` is set.
    if (named_algorithm) {
        const std::string metrics = metrics_text(route);
        if (metrics.empty())
            return;
        o.put(' ');
        if (escape) {
            thread_local std::string escaped;
            escaped.clear();
            text_escape::append_escaped(escaped, metrics);
            o.put(escaped);
        } else {
            o.put(metrics);
        }
        return;
    }
    for (const route_metric& m : route.metrics) {
        if (m.type == RTAX_LOCK)
            continue;
        o.put(' ');
        if (m.type < std::size(metric_names) && metric_names[m.type] != nullptr) {
            o.put(std::string_view(metric_names[m.type]));
        } else {
            o.put("metric");
            o.put_number(m.type);
        }
        // The same guard as in metric_text: types from 32 up have no bit in the mask.
        if (m.type < 32 && (locked & (1u << m.type)) != 0)
            o.put(" lock");
        o.put(' ');
        switch (m.type) {
        case RTAX_RTT:
        case RTAX_RTTVAR: put_milliseconds(o, metric_number(m)); break;
        case RTAX_RTO_MIN: put_milliseconds(o, m.value); break;
        case RTAX_FEATURES: put_features(o, m.value); break;
        default: o.put_number(m.value); break;
        }
    }
}

void put_nexthop(line_buffer& o, route_memos& memos, const nexthop& nh, const interfaces::names& names, bool escape)
{
    o.put("nexthop");
    if (nh.has_encap) {
        o.put(' ');
        put_encap(o, nh.encap_type, nh.encap);
    }
    // One gateway at most, in the order of append_gateway: `via` shows only when the nexthop has
    // no gateway of the route's family.
    if (nh.gateway.present()) {
        o.put(" via ");
        put_address(o, nh.gateway);
    } else if (nh.via.present()) {
        put_via(o, nh.via);
    }
    o.put(" dev ");
    put_interface(o, memos, names, nh.ifindex, escape);
    o.put(" weight ");
    o.put_number(nh.weight);
    put_flags_and_realms(o, nh.flags, nh.realms);
}

}  // namespace

// Appends the route as one line without a newline. What `ip` takes for granted is left out: type
// unicast, table main, protocol boot and scope global. Apart from the leading type, each part
// brings its own leading space, so parts can be skipped freely.
void append_route(std::string& out, const route_info& route, const interfaces::names& names, bool escape_names)
{
    // Kept across calls so that consecutive routes share their texts, and one per thread so that
    // no lock is needed.
    thread_local route_memos memos;
    line_buffer o(out);
    if (route.type != RTN_UNICAST) {
        o.put(memos.type.get(route.type, [&route](std::string& t) { route_names::append_type(t, route.type); }));
        o.put(' ');
    }
    if (route.prefix_len == 0 && (!route.dst.present() || is_zero(route.dst)))
        o.put("default");
    else
        put_prefix(o, route.family, route.dst, route.prefix_len);
    if (route.src_len != 0 || route.src.present()) {
        o.put(" from ");
        put_prefix(o, route.family, route.src, route.src_len);
    }
    if (route.has_encap) {
        o.put(' ');
        put_encap(o, route.encap_type, route.encap);
    }
    if (route.tos != 0) {
        o.put(" tos ");
        o.put(memos.tos.get(route.tos, [&route](std::string& t) { route_names::append_tos(t, route.tos); }));
    }
    if (route.has_nhid) {
        o.put(" nhid ");
        o.put_number(route.nhid);
    }
    // Both, should a route carry both: the words show all the payload holds.
    if (route.gateway.present()) {
        o.put(" via ");
        put_address(o, route.gateway);
    }
    if (route.via.present())
        put_via(o, route.via);
    if (route.oif != 0) {
        o.put(" dev ");
        put_interface(o, memos, names, route.oif, escape_names);
    }
    if (route.table != RT_TABLE_MAIN) {
        o.put(" table ");
        o.put(memos.table.get(route.table, [&route](std::string& t) { route_names::append_table(t, route.table); }));
    }
    if (route.protocol != RTPROT_BOOT) {
        o.put(" proto ");
        o.put(memos.protocol.get(route.protocol,
                                 [&route](std::string& t) { route_names::append_protocol(t, route.protocol); }));
    }
    if (route.scope != RT_SCOPE_UNIVERSE) {
        o.put(" scope ");
        o.put(memos.scope.get(route.scope, [&route](std::string& t) { route_names::append_scope(t, route.scope); }));
    }
    if (route.prefsrc.present()) {
        o.put(" src ");
        put_address(o, route.prefsrc);
    }
    // Tests the flag, not the value, so an explicit metric of 0 is still written.
    if (route.has_metric) {
        o.put(" metric ");
        o.put_number(route.metric);
    }
    put_flags_and_realms(o, route.flags, route.realms);
    // Tests the raw ticks rather than the seconds: a route with 50 ticks left reads "expires 0sec"
    // instead of looking permanent, and an overdue one shows a negative number.
    if (route.expires != 0) {
        o.put(" expires ");
        o.put_number(expires_seconds(route));
        o.put("sec");
    }
    if (!route.metrics.empty())
        put_metrics(o, route, escape_names);
    if (route.has_pref) {
        o.put(" pref ");
        switch (route.pref) {
        case 0: o.put("medium"); break;
        case 1: o.put("high"); break;
        case 3: o.put("low"); break;
        default: o.put_number(route.pref); break;
        }
    }
    // Nexthops come last, in payload order, all on the route's own line.
    for (const nexthop& nh : route.nexthops) {
        o.put(' ');
        put_nexthop(o, memos, nh, names, escape_names);
    }
}

std::string describe(const route_info& route, const interfaces::names& names, bool escape_names)
{
    std::string text;
    append_route(text, route, names, escape_names);
    return text;
}

}  // namespace route_words
