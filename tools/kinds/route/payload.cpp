// SPDX-License-Identifier: MIT
// A route payload read through the netlink layer's one walker and its typed
// readers; the layout is drawn in kinds/route/payload.h.
#include "kinds/route/payload.h"

#include "kinds/attribute_checks.h"
#include "kinds/encap.h"
#include "netlink/netlink.h"
#include "text/format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <sys/socket.h>

namespace route_payload {

namespace {

// The route attributes the kernel reads as nested; a flag bit on any other
// is one the kernel masks off and the tool must not take at face value.
constexpr uint64_t ROUTE_NESTED = uint64_t{1} << RTA_MULTIPATH | uint64_t{1} << RTA_METRICS | uint64_t{1} << RTA_ENCAP;
// The same mask for the attributes inside one rtnexthop, where only RTA_ENCAP is read as nested.
constexpr uint64_t NEXTHOP_NESTED = uint64_t{1} << RTA_ENCAP;

// Indexed by attribute number, so the order must follow the RTA_ constants with no gaps;
// RTA_NH_ID, the last, is number 30. attribute_name spells a number past the end as digits.
constexpr std::string_view RTA_NAMES[] = {
    "RTA_UNSPEC",     "RTA_DST",     "RTA_SRC",       "RTA_IIF",       "RTA_OIF",  "RTA_GATEWAY",       "RTA_PRIORITY",
    "RTA_PREFSRC",    "RTA_METRICS", "RTA_MULTIPATH", "RTA_PROTOINFO", "RTA_FLOW", "RTA_CACHEINFO",     "RTA_SESSION",
    "RTA_MP_ALGO",    "RTA_TABLE",   "RTA_MARK",      "RTA_MFC_STATS", "RTA_VIA",  "RTA_NEWDST",        "RTA_PREF",
    "RTA_ENCAP_TYPE", "RTA_ENCAP",   "RTA_EXPIRES",   "RTA_PAD",       "RTA_UID",  "RTA_TTL_PROPAGATE", "RTA_IP_PROTO",
    "RTA_SPORT",      "RTA_DPORT",   "RTA_NH_ID",
};

// Indexed by metric number in the same way, from RTAX_UNSPEC at 0 to RTAX_FASTOPEN_NO_COOKIE at
// 17.
constexpr std::string_view RTAX_NAMES[] = {
    "RTAX_UNSPEC",   "RTAX_LOCK",    "RTAX_MTU",      "RTAX_WINDOW",     "RTAX_RTT",      "RTAX_RTTVAR",
    "RTAX_SSTHRESH", "RTAX_CWND",    "RTAX_ADVMSS",   "RTAX_REORDERING", "RTAX_HOPLIMIT", "RTAX_INITCWND",
    "RTAX_FEATURES", "RTAX_RTO_MIN", "RTAX_INITRWND", "RTAX_QUICKACK",   "RTAX_CC_ALGO",  "RTAX_FASTOPEN_NO_COOKIE",
};

using text_format::format;

std::string metric_attribute_name(uint16_t type)
{
    return type < std::size(RTAX_NAMES) ? std::string(RTAX_NAMES[type]) : "metric " + std::to_string(type);
}

size_t address_size(unsigned family)
{
    // 0 stands for a family whose addresses are not read here; callers must test for it before
    // they take it as a length.
    return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

// An address of `family` in one attribute: absent when it is too short.
address address_attribute(const rtnl::attribute& attr, uint8_t family)
{
    address a;
    const size_t size = address_size(family);
    // A longer attribute is accepted and only its first `size` bytes are used. The family is set
    // together with the bytes, so an address that was not read keeps the family it was built with.
    if (size != 0 && attr.len >= size) {
        std::memcpy(a.bytes, attr.data, size);
        a.family = family;
    }
    return a;
}

// A u32 attribute's value into *out: false, *out untouched, when too short.
bool u32_attribute(const rtnl::attribute& attr, uint32_t* out)
{
    if (attr.len < sizeof *out)
        return false;
    std::memcpy(out, attr.data, sizeof *out);
    return true;
}

// struct rtvia: a 2-byte family, then the address.
address via_attribute(const rtnl::attribute& attr)
{
    address a;
    // This must come before the `attr.len - 2` below, which relies on there being at least two
    // bytes.
    if (attr.data == nullptr || attr.len < 2)
        return a;
    uint16_t family;
    std::memcpy(&family, attr.data, 2);
    const size_t need = address_size(family);
    // An IPv4 via needs 6 bytes in all and an IPv6 one 18. A family that passes is AF_INET or
    // AF_INET6, so the cast to uint8_t loses nothing.
    if (need != 0 && attr.len - 2 >= need) {
        a.family = static_cast<uint8_t>(family);
        std::memcpy(a.bytes, attr.data + 2, need);
    }
    return a;
}

// Appends the metrics in the order they stand, repeats included, unlike the attributes of the
// route itself, of which the first of a type is taken.
void decode_metrics(rtnl::attribute_run run, route_info& route)
{
    rtnl::attribute_walker walk(run);
    rtnl::attribute a;
    while (walk.next(a)) {
        route_metric m;
        m.type = a.type;
        // The congestion control algorithm is the one metric read as text. strnlen stops at a.len,
        // so a name without a closing NUL does not read past the attribute.
        if (a.type == RTAX_CC_ALGO)
            m.text.assign(reinterpret_cast<const char*>(a.data), strnlen(reinterpret_cast<const char*>(a.data), a.len));
        else
            rtnl::read_u32(a, &m.value);
        route.metrics.push_back(std::move(m));
    }
    // Joined with the earlier value, so that a sound metrics run does not hide a fault already
    // found in the route's own attributes.
    route.well_formed = route.well_formed && !walk.malformed;
}

// RTA_ENCAP_TYPE and RTA_ENCAP's bytes (the first of each, absent when
// their data is null); false without RTA_ENCAP.
bool read_encap(const rtnl::attribute& encap, const rtnl::attribute& encap_type, uint16_t& type,
                std::vector<unsigned char>& data)
{
    // Both outputs are left untouched here. With RTA_ENCAP but a missing or short RTA_ENCAP_TYPE,
    // the data is still taken and `type` keeps the caller's value.
    if (encap.data == nullptr)
        return false;
    if (encap_type.len >= sizeof type)
        std::memcpy(&type, encap_type.data, sizeof type);
    data.assign(encap.data, encap.data + encap.len);
    return true;
}

// Each attribute of a run that is the first of its type (below 64), in
// one walk, handed to `each`; false when the walk met a malformed one.
// A payload is decoded for every route of a listing, and most have few
// attributes: one walk costs less than an index and a lookup per type.
template <typename F>
bool for_each_first(rtnl::attribute_run run, F each)
{
    uint64_t seen = 0;
    rtnl::attribute_walker walk(run);
    rtnl::attribute a;
    while (walk.next(a)) {
        // A type of 64 or more has no bit in `seen`; its bit is 0, so the test below passes and
        // `each` gets it every time it occurs. The range test also keeps the shift below the width
        // of the integer.
        const uint64_t bit = a.type < 64 ? uint64_t{1} << a.type : 0;
        if ((seen & bit) != 0)
            continue;
        seen |= bit;
        // Called while the walk goes on, so the attributes before a malformed one have been handed
        // over even when the result is false.
        each(a);
    }
    return !walk.malformed;
}

// One rtnexthop and its attributes; false when they are malformed.
bool decode_nexthop(const rtnexthop& head, rtnl::attribute_run run, uint8_t family, nexthop& nh)
{
    nh.ifindex = static_cast<uint32_t>(head.rtnh_ifindex);
    nh.flags = head.rtnh_flags;
    // The kernel holds the weight less one in rtnh_hops: 0 is a weight of 1, and 255 a weight of
    // 256.
    nh.weight = head.rtnh_hops + 1u;
    // RTA_ENCAP and its type can come in either order, so both are set aside and read together
    // once the walk is done.
    rtnl::attribute encap, encap_type;
    const bool whole = for_each_first(run, [&](const rtnl::attribute& a) {
        switch (a.type) {
        case RTA_GATEWAY: nh.gateway = address_attribute(a, family); break;
        case RTA_VIA: nh.via = via_attribute(a); break;
        case RTA_FLOW: u32_attribute(a, &nh.realms); break;
        case RTA_ENCAP: encap = a; break;
        case RTA_ENCAP_TYPE: encap_type = a; break;
        default: break;
        }
    });
    nh.has_encap = read_encap(encap, encap_type, nh.encap_type, nh.encap);
    return whole;
}

// What the kernel would read differently in one run of attributes, `whose`
// naming where the run is ("" for the route's own, " of nexthop 2", " of
// RTA_METRICS") and `name` naming its types.
template <typename Name>
std::string run_fault(rtnl::attribute_run run, const rtnl::attribute_index& ix, const char* whose, Name name)
{
    // A run that breaks off is reported before flag bits and repeats, and one fault is named at a
    // time.
    if (ix.malformed) {
        rtnl::attribute_walker walk(run);
        rtnl::attribute a;
        // Run only to learn where it stops: walk.at is then the offset of the bytes that could not
        // be taken as an attribute.
        while (walk.next(a)) {}
        const size_t left = run.len - walk.at;
        // Too few bytes for an attribute header, so there is no type to name.
        if (left < sizeof(rtattr))
            return format("%zu stray bytes end the attributes%s", left, whose);
        // An RTA_DST of length 20 with 12 bytes left in the route's own run gives "RTA_DST runs
        // outside the payload (length 20, 12 bytes left)".
        rtattr head;
        std::memcpy(&head, run.data + walk.at, sizeof head);
        return format("%s%s runs outside %s (length %u, %zu bytes left)",
                      name(rtnl::attribute_type(head.rta_type)).c_str(), whose, *whose == '\0' ? "the payload" : "it",
                      head.rta_len, left);
    }
    // An RTA_OIF (type 4) sent with NLA_F_NESTED has the raw type 0x8004, and is reported with the
    // flag bits 0x8000.
    if (ix.flagged != 0)
        return format("%s%s carries the flag bits 0x%04x (type 0x%04x)", name(ix.flagged).c_str(), whose,
                      ix.flagged_raw & ~NLA_TYPE_MASK, ix.flagged_raw);
    if (ix.repeated != 0)
        return format("%s%s appears twice", name(ix.repeated).c_str(), whose);
    return "";
}

// An attribute the tool reads that is shorter than what the kernel reads.
std::string size_fault(const rtnl::attribute_index& ix, const char* whose, uint8_t family)
{
    using attribute_faults::sized;
    // For a family other than IPv4 and IPv6 this is 0, which asks no length of the address
    // attributes in the table below.
    const size_t addr = address_size(family);
    const sized fixed[] = {{RTA_DST, addr},   {RTA_SRC, addr}, {RTA_GATEWAY, addr}, {RTA_PREFSRC, addr}, {RTA_OIF, 4},
                           {RTA_PRIORITY, 4}, {RTA_TABLE, 4},  {RTA_FLOW, 4},       {RTA_NH_ID, 4},      {RTA_PREF, 1}};
    if (std::string why =
            attribute_faults::size_fault(ix, fixed, attribute_name, attribute_faults::size_rule::at_least, whose);
        !why.empty())
        return why;
    // RTA_VIA names its own family, which can differ from the route's, so it has no row in the
    // table and is judged by trying to read it. A family that address_size does not know fails
    // here too.
    if (const rtnl::attribute via = ix.get(RTA_VIA); via.data != nullptr && !via_attribute(via).present())
        return format("RTA_VIA%s has %zu bytes, too few for its address family", whose, via.len);
    return "";
}

std::string nested_fault(rtnl::attribute_run run, const char* whose)
{
    rtnl::attribute_walker walk(run);
    rtnl::attribute a;
    // Only the bounds of the nested attributes matter here, not their types or values, so the loop
    // has no body.
    while (walk.next(a)) {}
    return walk.malformed ? format("an attribute of %s runs outside it", whose) : "";
}

// RTA_ENCAP's data as the kernel reads it for its RTA_ENCAP_TYPE, or
// attributes that run outside it; "" without an encap.
std::string encap_fault(const rtnl::attribute_index& ix, const char* whose)
{
    rtnl::attribute_run encap;
    if (!rtnl::read_nested(ix, RTA_ENCAP, &encap))
        return "";
    // The bounds are checked before the content, so that data cut short is named as that and not
    // by what lwt_encap::check makes of it.
    if (std::string why = nested_fault(encap, (std::string("RTA_ENCAP") + whose).c_str()); !why.empty())
        return why;
    uint16_t type = 0;
    rtnl::read_u16(ix, RTA_ENCAP_TYPE, &type);
    const std::string why = lwt_encap::check(type, encap.data, encap.len);
    // The place is added at the end, such as " of nexthop 2"; for the route's own encap it is
    // empty.
    return why.empty() ? why : why + whose;
}

// The common case in one walk, without an index: flat attributes only, each
// once, no flag bit, each fixed-size one of its size or longer. False sends
// the payload through the full check, which names what it finds.
// The kernel drops a metric of type 0 and keeps a hop limit above 255 as
// 255 and an mtu above 65520 as 65520: such a metric is named, as it would
// otherwise be printed one way and held another.
std::string metric_value_fault(rtnl::attribute_run metrics)
{
    constexpr uint32_t MOST_HOPS = 255;
    constexpr uint32_t MOST_MTU = 65535 - 15;
    rtnl::attribute_walker walk(metrics);
    rtnl::attribute a;
    while (walk.next(a)) {
        if (a.type == 0)
            return "a metric of type 0 in RTA_METRICS, which the kernel drops";
        // Other metrics have no limit checked here, and a value shorter than 4 bytes is passed
        // over because the copy below reads 4.
        if ((a.type != RTAX_HOPLIMIT && a.type != RTAX_MTU) || a.len < 4)
            continue;
        uint32_t value = 0;
        std::memcpy(&value, a.data, 4);
        const uint32_t most = a.type == RTAX_HOPLIMIT ? MOST_HOPS : MOST_MTU;
        // A hop limit of 300 gives "RTAX_HOPLIMIT 300 in RTA_METRICS, which the kernel keeps as
        // 255"; one of 255 passes.
        if (value > most)
            return format("%s %u in RTA_METRICS, which the kernel keeps as %u", metric_attribute_name(a.type).c_str(),
                          value, most);
    }
    return "";
}

// True lets check answer at once. False does not mean a fault: a sound route with RTA_METRICS,
// RTA_MULTIPATH, RTA_ENCAP or RTA_VIA gets it too, and goes through the index. A size rule added
// to size_fault's table has to be added to the switch here as well, or this shortcut would skip
// it.
bool plainly_sound(rtnl::attribute_run run, uint8_t family)
{
    const size_t addr = address_size(family);
    uint64_t seen = 0;
    rtnl::attribute_walker walk(run);
    rtnl::attribute a;
    while (walk.next(a)) {
        // raw_type differs from type when flag bits are set. The test against 64 must stand before
        // the shifts, which are undefined for a larger count.
        if (a.type != a.raw_type || a.type >= 64 || (ROUTE_NESTED & (uint64_t{1} << a.type)) != 0 ||
            (seen & (uint64_t{1} << a.type)) != 0)
            return false;
        seen |= uint64_t{1} << a.type;
        switch (a.type) {
        case RTA_DST:
        case RTA_SRC:
        case RTA_GATEWAY:
        case RTA_PREFSRC:
            // Without a known family the length of an address cannot be judged, so the full check
            // decides.
            if (addr == 0 || a.len < addr)
                return false;
            break;
        case RTA_OIF:
        case RTA_PRIORITY:
        case RTA_TABLE:
        case RTA_FLOW:
        case RTA_NH_ID:
            if (a.len < 4)
                return false;
            break;
        case RTA_PREF:
            if (a.len < 1)
                return false;
            break;
        // Its length depends on the family it carries, which size_fault reads.
        case RTA_VIA: return false;
        default: break;
        }
    }
    return !walk.malformed;
}

}  // namespace

std::string attribute_name(uint16_t type)
{
    return type < std::size(RTA_NAMES) ? std::string(RTA_NAMES[type]) : "attribute " + std::to_string(type);
}

void decode(const unsigned char* payload, size_t len, route_info& route)
{
    // The two vectors are taken out before the reset and put back emptied, so a caller that
    // decodes many payloads into one route_info keeps their capacity. Everything else returns to
    // its default, so nothing of the previous route remains.
    std::vector<nexthop> nexthops = std::move(route.nexthops);
    std::vector<route_metric> metrics = std::move(route.metrics);
    nexthops.clear();
    metrics.clear();
    route = route_info{};
    route.nexthops = std::move(nexthops);
    route.metrics = std::move(metrics);
    // Too short for the header: the route stays as reset, with no field read from the payload.
    if (len < sizeof(rtmsg))
        return;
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
    // rtm_table has 8 bits; RTA_TABLE, when present and long enough, replaces it below with the
    // full 32-bit number.
    route.table = header.rtm_table;

    // These are kept for after the walk. The encap needs two attributes in either order, and the
    // metrics and nexthops update route.well_formed, which the walk's own result would overwrite
    // if they were decoded inside it.
    rtnl::attribute encap, encap_type, metrics_run, multipath;
    route.well_formed =
        for_each_first(rtnl::payload_attributes(payload, len, sizeof(rtmsg)), [&](const rtnl::attribute& a) {
            switch (a.type) {
            case RTA_DST: route.dst = address_attribute(a, route.family); break;
            case RTA_SRC: route.src = address_attribute(a, route.family); break;
            case RTA_GATEWAY: route.gateway = address_attribute(a, route.family); break;
            case RTA_PREFSRC: route.prefsrc = address_attribute(a, route.family); break;
            case RTA_VIA: route.via = via_attribute(a); break;
            case RTA_OIF: u32_attribute(a, &route.oif); break;
            case RTA_TABLE: u32_attribute(a, &route.table); break;
            case RTA_FLOW: u32_attribute(a, &route.realms); break;
            // An RTA_PRIORITY too short to read leaves has_metric false, so a metric of 0 that was
            // sent can be told from none.
            case RTA_PRIORITY: route.has_metric = u32_attribute(a, &route.metric); break;
            case RTA_NH_ID: route.has_nhid = u32_attribute(a, &route.nhid); break;
            case RTA_ENCAP: encap = a; break;
            case RTA_ENCAP_TYPE: encap_type = a; break;
            case RTA_PREF:
                if (a.len >= 1) {
                    route.has_pref = true;
                    route.pref = a.data[0];
                }
                break;
            case RTA_CACHEINFO:
                // A route that expires: the ticks left.
                if (a.len >= sizeof(rta_cacheinfo)) {
                    rta_cacheinfo ci;
                    std::memcpy(&ci, a.data, sizeof ci);
                    // The raw tick count, which can be below 0 for an overdue route; it is not
                    // turned into seconds here.
                    route.expires = ci.rta_expires;
                }
                break;
            case RTA_METRICS: metrics_run = a; break;
            case RTA_MULTIPATH: multipath = a; break;
            default: break;
            }
        });
    route.has_encap = read_encap(encap, encap_type, route.encap_type, route.encap);
    if (metrics_run.data != nullptr)
        decode_metrics({metrics_run.data, metrics_run.len}, route);
    if (multipath.data != nullptr) {
        const bool whole = for_each_nexthop(
            multipath.data, multipath.len, [&](const rtnexthop& head, const unsigned char* data, size_t data_len) {
                nexthop& nh = route.nexthops.emplace_back();
                // decode_nexthop stands on the left of && so that it runs for every nexthop handed
                // over, also after one was found malformed. The order reversed would leave later
                // nexthops with no fields filled in.
                route.well_formed = decode_nexthop(head, {data, data_len}, route.family, nh) && route.well_formed;
            });
        // The nexthops read before a break in the list stay in the route; only well_formed tells
        // that the list is not complete.
        route.well_formed = route.well_formed && whole;
    }
}

// Mixes the key in 64-bit steps, an exclusive or and then a multiplication, so the order of the
// steps matters. The addresses go in as native integers, so the result depends on the machine's
// byte order.
uint32_t hash(const place_key& k)
{
    uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    mix(k.table);
    mix(k.metric);
    // Four one-byte fields share one step without overlapping: an IPv4 /24 with tos 0 and no
    // source prefix gives 2 << 16 | 24 << 8, which is 0x21800.
    mix(uint64_t{k.src_len} << 24 | uint64_t{k.family} << 16 | uint64_t{k.dst_len} << 8 | k.tos);
    uint64_t a, b;
    std::memcpy(&a, k.dst, 8);
    std::memcpy(&b, k.dst + 8, 8);
    mix(a);
    mix(b);
    // Most keys have no source prefix and save two steps here. Keys that differ only in `src`
    // while src_len is 0 hash alike, so equal hashes do not prove equal keys.
    if (k.src_len != 0) {
        std::memcpy(&a, k.src, 8);
        std::memcpy(&b, k.src + 8, 8);
        mix(a);
        mix(b);
    }
    // Folds the high half into the low one, so that the bits the cast drops still count.
    return static_cast<uint32_t>(h ^ (h >> 32));
}

place_key place_of(std::span<const unsigned char> payload)
{
    place_key k;
    // A payload without a whole header gives the key as place_key starts out.
    if (payload.size() < sizeof(rtmsg))
        return k;
    rtmsg r;
    std::memcpy(&r, payload.data(), sizeof r);
    k.family = r.rtm_family;
    k.dst_len = r.rtm_dst_len;
    k.tos = r.rtm_tos;
    k.src_len = r.rtm_src_len;
    k.table = r.rtm_table;
    // One walk, the first of each type kept, as the index keeps it: a key
    // is read for every route of a table, and most have few attributes.
    const size_t dst_size = address_size(k.family);
    // Each is set only once a value has been copied, so an attribute too short to read does not
    // take the place of a later one that is long enough.
    bool table = false, metric = false, dst = false, src = false;
    rtnl::attribute_walker walk(rtnl::payload_attributes(payload.data(), payload.size(), sizeof(rtmsg)));
    rtnl::attribute a;
    while (walk.next(a)) {
        if (a.type == RTA_TABLE && !table && a.len >= 4) {
            std::memcpy(&k.table, a.data, 4);
            table = true;
        } else if (a.type == RTA_PRIORITY && !metric && a.len >= 4) {
            std::memcpy(&k.metric, a.data, 4);
            metric = true;
        } else if (a.type == RTA_DST && !dst && dst_size != 0 && a.len >= dst_size) {
            // An IPv4 address fills 4 bytes. The others keep their starting value, and hash reads
            // all 16, so they must be the same in each key.
            std::memcpy(k.dst, a.data, dst_size);
            dst = true;
        } else if (a.type == RTA_SRC && !src && dst_size != 0 && a.len >= dst_size) {
            std::memcpy(k.src, a.data, dst_size);
            src = true;
        }
    }
    return k;
}

// For a single payload. It builds new vectors on each call, where the overload above can reuse
// those of its caller.
route_info decode(const unsigned char* payload, size_t len)
{
    route_info route;
    decode(payload, len, route);
    return route;
}

// Goes from the outside in and returns the first fault, or "" for none: header, the route's own
// attributes, metrics, encap, then each nexthop. The later steps read through the index, so they
// come after run_fault has ruled out a broken, flagged or repeated attribute.
std::string check(const unsigned char* payload, size_t len)
{
    if (len < sizeof(rtmsg))
        return format("the payload has %zu bytes, less than an rtmsg", len);
    // rtm_family is the first byte of an rtmsg.
    const uint8_t family = payload[0];
    const rtnl::attribute_run run = rtnl::payload_attributes(payload, len, sizeof(rtmsg));
    if (plainly_sound(run, family))
        return "";
    const rtnl::attribute_index ix = rtnl::index_attributes(run, ROUTE_NESTED);
    // Asked before run_fault, which would otherwise name flag bits first or use its general
    // wording for a repeat. A malformed run still goes to run_fault.
    if (ix.repeated == RTA_MULTIPATH && !ix.malformed)
        return "a second RTA_MULTIPATH";
    if (std::string why = run_fault(run, ix, "", attribute_name); !why.empty())
        return why;
    if (std::string why = size_fault(ix, "", family); !why.empty())
        return why;
    if (rtnl::attribute_run metrics; rtnl::read_nested(ix, RTA_METRICS, &metrics)) {
        const rtnl::attribute_index m = rtnl::index_attributes(metrics);
        if (std::string why = run_fault(metrics, m, " of RTA_METRICS", metric_attribute_name); !why.empty())
            return why;
        // Comes after run_fault on the same run, so the values are compared only once each metric
        // is known to be whole and to occur once.
        if (std::string why = metric_value_fault(metrics); !why.empty())
            return why;
    }
    if (std::string why = encap_fault(ix, ""); !why.empty())
        return why;
    rtnl::attribute_run multipath;
    if (!rtnl::read_nested(ix, RTA_MULTIPATH, &multipath))
        return "";
    std::string why;
    size_t n = 0;
    const bool whole = for_each_nexthop(
        multipath.data, multipath.len, [&](const rtnexthop&, const unsigned char* data, size_t data_len) {
            // Counts each nexthop handed over, even once a fault is known. The callback returns
            // nothing and cannot end the walk, so the test of `why` skips the rest and keeps the
            // first fault.
            ++n;
            if (!why.empty())
                return;
            const rtnl::attribute_run nh_run{data, data_len};
            const rtnl::attribute_index nh = rtnl::index_attributes(nh_run, NEXTHOP_NESTED);
            rtnl::attribute_run encap;
            const bool has_encap = rtnl::read_nested(nh, RTA_ENCAP, &encap);
            if (!nh.malformed && nh.repeated == 0 && nh.flagged == 0 && !has_encap &&
                size_fault(nh, "", family).empty())
                return;  // the common case, without the text of where it is
            // Built only for a nexthop that has an encap or a fault. The faults are then looked
            // for again, this time with the place in the text.
            const std::string whose = " of nexthop " + std::to_string(n);
            why = run_fault(nh_run, nh, whose.c_str(), attribute_name);
            if (why.empty())
                why = size_fault(nh, whose.c_str(), family);
            if (why.empty() && has_encap)
                why = encap_fault(nh, whose.c_str());
        });
    // A fault inside an earlier nexthop is reported before a break in the list itself.
    if (!why.empty())
        return why;
    // n counts the nexthops that were whole, so the one that broke is the next: after two good
    // ones the message names nexthop 3.
    if (!whole)
        return format("nexthop %zu of RTA_MULTIPATH runs outside it", n + 1);
    return "";
}

// A header too short gives false, and a malformed run is judged by the attributes before the
// break.
bool needs_gateway(std::span<const unsigned char> payload)
{
    if (payload.size() < sizeof(rtmsg))
        return false;
    const auto gateway = [](uint16_t type) { return type == RTA_GATEWAY || type == RTA_VIA; };
    bool needs = false;
    rtnl::attribute_walker walk(rtnl::payload_attributes(payload.data(), payload.size(), sizeof(rtmsg)));
    rtnl::attribute a;
    while (walk.next(a) && !needs) {
        // A nexthop id counts as well: the payload holds only the id, and the object it names may
        // have a gateway.
        if (gateway(a.type) || a.type == RTA_NH_ID)
            needs = true;
        else if (a.type == RTA_MULTIPATH)
            for_each_nexthop(a.data, a.len, [&](const rtnexthop&, const unsigned char* data, size_t len) {
                rtnl::attribute_walker nh({data, len});
                rtnl::attribute b;
                // Once one nexthop has a gateway, the test of `needs` ends this loop and lets the
                // remaining nexthops pass without reading more than one attribute of each.
                while (nh.next(b) && !needs)
                    needs = gateway(b.type);
            });
    }
    return needs;
}

// Leaves a route with a nexthop id only what it says for itself. Gateway, via, device, nexthops
// and encap come from the nexthop object, so they are cleared, while the destination, table,
// metric and metrics stay. A route without an id is not touched.
void keep_own_part(route_info& route)
{
    if (!route.has_nhid)
        return;
    route.gateway = {};
    route.via = {};
    route.oif = 0;
    route.nexthops.clear();
    route.has_encap = false;
    route.encap_type = 0;
    route.encap.clear();
    // RTNH_F_ONLINK speaks of the gateway, which was cleared above; the route's other flags are
    // kept.
    route.flags &= ~static_cast<uint32_t>(RTNH_F_ONLINK);
}

}  // namespace route_payload
