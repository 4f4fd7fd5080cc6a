// SPDX-License-Identifier: MIT
// The items of an apply; see commands/apply/items.h.
#include "commands/apply/items.h"

#include "live/dump.h"
#include "kinds/encap.h"
#include "kinds/nexthop_object.h"
#include "kinds/rule.h"
#include "kinds/route/compare.h"
#include "kinds/route/lifetime.h"
#include "kinds/route/canonical.h"
#include "kinds/route/payload.h"
#include "kinds/route/rewrite.h"
#include "kinds/route/words.h"
#include "text/escape.h"
#include "text/json.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstring>
#include <linux/fib_rules.h>
#include <linux/icmpv6.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <span>
#include <sys/socket.h>
#include <unordered_set>

namespace apply_items {

bool (*every_route_apart)() = nullptr;

namespace {

using apply_plan::item;
using apply_plan::kind;

// The metric the kernel stores for an IPv6 route added with metric 0.
constexpr uint32_t IPV6_DEFAULT_METRIC = 1024;

// What the plan needs of a route, read from one attribute index.
struct route_fields {
    rtmsg header{};
    uint32_t table = 0;
    uint32_t metric = 0;
    uint32_t nhid = 0;
    unsigned char dst[16] = {};
    unsigned char src[16] = {};  // IPv6: the source prefix (`from`)
    bool needs_gateway = false;
    bool plain = false;  // a request would carry it byte for byte (see kinds/route/rewrite.h)
    bool ecmp = false;   // IPv6: a gateway route that joins its place's multipath route
};

rtnl::attribute_index index_of_route(std::span<const unsigned char> payload)
{
    return rtnl::index_attributes(rtnl::payload_attributes(payload.data(), payload.size(), sizeof(rtmsg)));
}

// The fields of a route whose attributes `ix` indexes.
route_fields fields_of(std::span<const unsigned char> payload, const rtnl::attribute_index& ix)
{
    route_fields f;
    if (payload.size() < sizeof(rtmsg))
        return f;
    std::memcpy(&f.header, payload.data(), sizeof f.header);
    f.table = f.header.rtm_table;
    rtnl::read_u32(ix, RTA_TABLE, &f.table);
    rtnl::read_u32(ix, RTA_PRIORITY, &f.metric);
    rtnl::read_u32(ix, RTA_NH_ID, &f.nhid);
    rtnl::read_address(ix, RTA_DST, f.header.rtm_family, f.dst);
    const bool multipath = ix.has(RTA_MULTIPATH);
    if (f.header.rtm_family == AF_INET6) {
        rtnl::read_address(ix, RTA_SRC, AF_INET6, f.src);
        // The kernel stores a metric of 0 as 1024.
        if (f.metric == 0)
            f.metric = IPV6_DEFAULT_METRIC;
        f.ecmp = f.header.rtm_type == RTN_UNICAST && f.nhid == 0 && (ix.has(RTA_GATEWAY) || multipath);
    }
    f.needs_gateway = ix.has(RTA_GATEWAY) || ix.has(RTA_VIA) || ix.has(RTA_NH_ID) ||
                      (multipath && route_payload::needs_gateway(payload));
    // An encap the kernel would dump otherwise (without the fields it
    // fills in) goes as the rewrite shapes it, so that it equals the dump.
    uint16_t encap_type = 0;
    rtnl::read_u16(ix, RTA_ENCAP_TYPE, &encap_type);
    const rtnl::attribute encap = ix.get(RTA_ENCAP);
    f.plain = !multipath && !ix.has(RTA_NH_ID) && !ix.malformed &&
              (f.header.rtm_flags & route_payload::KERNEL_ONLY_FLAGS) == 0 &&
              (encap.data == nullptr || lwt_encap::kernel_shaped(encap_type, encap.data, encap.len));
    return f;
}

route_fields fields_of(std::span<const unsigned char> payload)
{
    return fields_of(payload, index_of_route(payload));
}

// The kernel's key of a route: table, prefix length, tos, metric,
// destination, and for IPv6 the source prefix's length and address.
std::string place_key(const route_fields& f)
{
    const bool inet6 = f.header.rtm_family == AF_INET6;
    const size_t address = inet6 ? 16 : 4;
    std::string key(10 + address + (inet6 ? 1 + address : 0), '\0');
    std::memcpy(key.data(), &f.table, 4);
    key[4] = static_cast<char>(f.header.rtm_dst_len);
    key[5] = static_cast<char>(f.header.rtm_tos);
    std::memcpy(key.data() + 6, &f.metric, 4);
    std::memcpy(key.data() + 10, f.dst, address);
    if (inet6) {
        key[10 + address] = static_cast<char>(f.header.rtm_src_len);
        std::memcpy(key.data() + 11 + address, f.src, address);
    }
    return key;
}

// The preference the kernel holds for `pref` asked in a request.
uint8_t held_pref(uint8_t pref)
{
    return pref == ICMPV6_ROUTER_PREF_LOW || pref == ICMPV6_ROUTER_PREF_HIGH ? pref : ICMPV6_ROUTER_PREF_MEDIUM;
}

// An IPv6 route's request as it is compared: without RTA_CACHEINFO (the
// kernel's counters and the ticks left, which run down, and which it
// ignores in a request); with RTA_PREF last, as the kernel dumps every
// route, medium where the file's route has none (what the kernel then
// holds); and for a route that expires with RTA_EXPIRES after it, its
// value 0 until requests() puts in the seconds left.
void as_inet6_request(std::string& content, bool expires)
{
    if (content.size() < sizeof(rtmsg))
        return;
    std::string out(content, 0, sizeof(rtmsg));
    size_t at = sizeof(rtmsg);
    bool has_pref = false;
    while (at + sizeof(rtattr) <= content.size()) {
        rtattr a{};
        std::memcpy(&a, content.data() + at, sizeof a);
        if (a.rta_len < sizeof(rtattr) || a.rta_len > content.size() - at)
            break;  // malformed from here: copied as it is, for the kernel to judge
        const size_t step = std::min<size_t>(RTA_ALIGN(a.rta_len), content.size() - at);
        const unsigned type = a.rta_type & static_cast<unsigned>(NLA_TYPE_MASK);
        has_pref = has_pref || type == RTA_PREF;
        if (type != RTA_CACHEINFO)
            out.append(content, at, step);
        // The kernel holds any preference but low and high as medium.
        if (type == RTA_PREF && a.rta_len > sizeof(rtattr))
            out[out.size() - step + sizeof(rtattr)] =
                static_cast<char>(held_pref(static_cast<uint8_t>(out[out.size() - step + sizeof(rtattr)])));
        at += step;
    }
    if (at != content.size()) {
        out.append(content, at, std::string::npos);
    } else {
        // The kernel pads the last attribute it dumps as every other.
        out.resize(RTA_ALIGN(out.size()), '\0');
        if (!has_pref) {
            const rtattr a{static_cast<unsigned short>(RTA_LENGTH(1)), RTA_PREF};
            out.append(reinterpret_cast<const char*>(&a), sizeof a);
            out.push_back(static_cast<char>(ICMPV6_ROUTER_PREF_MEDIUM));
            out.resize(RTA_ALIGN(out.size()), '\0');
        }
    }
    if (expires) {
        out.resize(RTA_ALIGN(out.size()), '\0');
        const rtattr a{static_cast<unsigned short>(RTA_LENGTH(4)), RTA_EXPIRES};
        out.append(reinterpret_cast<const char*>(&a), sizeof a);
        out.append(4, '\0');
    }
    content = std::move(out);
}

// The seconds an IPv6 route has left at `now` (see item::expires): by the
// deadline its file says, else by the ticks its payload was dumped with.
int32_t seconds_left(const side& s, std::span<const unsigned char> payload, size_t record, uint64_t now)
{
    const route_lifetime::left l = route_lifetime::of(payload, snapshot_file::deadline_of(s.deadlines6, record), now);
    if (!l.expires)
        return 0;
    return l.expired ? -1 : static_cast<int32_t>(std::min<uint32_t>(l.seconds, INT32_MAX));
}

// What a delete request made of `request` (a route's request payload) is
// matched by: the kernel deletes the first route of the place whose type,
// scope, protocol and source equal the request's, whose nexthops begin
// with the request's and whose metrics hold the request's. `ix` indexes
// the request's attributes.
void delete_identity(item& it, byte_store& store, std::string& facts, std::vector<uint64_t>& metrics,
                     const rtnl::attribute_index& ix)
{
    const std::string_view request = it.content;
    if (request.size() < sizeof(rtmsg) || request[0] == '\x01')
        return;
    rtmsg header{};
    std::memcpy(&header, request.data(), sizeof header);
    // Laid out as apply_plan::route_facts() lays them out, without a copy
    // of each part.
    facts.clear();
    const auto number = [&facts](auto n) { facts.append(reinterpret_cast<const char*>(&n), sizeof n); };
    const auto raw = [&facts](const rtnl::attribute& a) {
        if (a.data != nullptr)
            facts.append(reinterpret_cast<const char*>(a.data), a.len);
    };
    const rtnl::attribute prefsrc = ix.get(RTA_PREFSRC);
    number(static_cast<uint16_t>(3 + (prefsrc.data != nullptr ? prefsrc.len : 0)));
    facts += static_cast<char>(header.rtm_type);
    facts += static_cast<char>(header.rtm_scope);
    facts += static_cast<char>(header.rtm_protocol);
    raw(prefsrc);
    metrics.clear();
    if (const rtnl::attribute mx = ix.get(RTA_METRICS); mx.data != nullptr) {
        rtnl::attribute_walker walk({mx.data, mx.len});
        rtnl::attribute a;
        while (walk.next(a)) {
            uint32_t value = 0;
            std::memcpy(&value, a.data, std::min<size_t>(a.len, sizeof value));
            metrics.push_back(static_cast<uint64_t>(a.type) << 32 | value);
        }
        std::sort(metrics.begin(), metrics.end());
    }
    number(static_cast<uint16_t>(metrics.size()));
    for (const uint64_t m : metrics)
        number(m);
    // Each nexthop: its length, then device, gateway length, gateway, realm.
    const auto hop = [&](uint32_t oif, const rtnl::attribute& gateway, const rtnl::attribute& flow) {
        const size_t gateway_len = gateway.data != nullptr ? gateway.len : 0;
        const size_t flow_len = flow.data != nullptr ? flow.len : 0;
        number(static_cast<uint16_t>(sizeof oif + 1 + gateway_len + flow_len));
        number(oif);
        facts += static_cast<char>(gateway_len);
        raw(gateway);
        raw(flow);
    };
    if (const rtnl::attribute mp = ix.get(RTA_MULTIPATH); mp.data != nullptr) {
        it.multipath = true;
        route_payload::for_each_nexthop(
            mp.data, mp.len, [&](const rtnexthop& nh, const unsigned char* data, size_t len) {
                const rtnl::attribute_index inner = rtnl::index_attributes({data, len});
                hop(static_cast<uint32_t>(nh.rtnh_ifindex), inner.get(RTA_GATEWAY), inner.get(RTA_FLOW));
            });
    } else if (ix.has(RTA_OIF) || ix.has(RTA_GATEWAY)) {
        uint32_t oif = 0;
        rtnl::read_u32(ix, RTA_OIF, &oif);
        hop(oif, ix.get(RTA_GATEWAY), ix.get(RTA_FLOW));
    }
    it.facts = store.keep(facts);
}

// A route to a link, as mark_stale looks them up: table << 40 | length <<
// 32 | network.
uint64_t link_place(uint32_t table, unsigned length, uint32_t host_order)
{
    const uint64_t network = length == 0 ? 0U : host_order & ~((uint64_t{1} << (32 - length)) - 1);
    return uint64_t{table} << 40 | uint64_t{length} << 32 | network;
}

uint32_t address_at(const char* at)
{
    uint32_t a = 0;
    std::memcpy(&a, at, 4);
    return ntohl(a);
}

// Whether a route of this type and scope, without a gateway, is a route to
// a link that makes gateways reachable.
bool reaches_a_link(uint8_t type, uint8_t scope)
{
    return (type == RTN_UNICAST || type == RTN_LOCAL) && scope >= RT_SCOPE_LINK;
}

// Marks the IPv4 routes through a gateway that no route to a link (in the
// route's table, main or local) covers now: the kernel keeps such a route,
// but checks the gateway of a new one and would refuse to make it again.
// `all_links`, when not null, holds every route to a link of the host
// (sorted link_place()s), also those the side has no item of.
void mark_stale(side& s, const std::vector<uint64_t>* all_links = nullptr)
{
    constexpr size_t TABLE = 0, LENGTH = 4, ADDRESS = 10;
    std::unordered_set<uint64_t> links;
    for (const item& it : s.items) {
        if (all_links != nullptr || it.what != kind::route || it.family != AF_INET || it.needs_gateway)
            continue;
        const std::string_view selector = apply_plan::selector_of(it);
        if (selector.size() >= 2 &&
            reaches_a_link(static_cast<uint8_t>(selector[0]), static_cast<uint8_t>(selector[1])) &&
            it.key.size() >= ADDRESS + 4) {
            uint32_t table = 0;
            std::memcpy(&table, it.key.data() + TABLE, 4);
            links.insert(link_place(table, static_cast<uint8_t>(it.key[LENGTH]), address_at(it.key.data() + ADDRESS)));
        }
    }
    const auto covers = [&](uint64_t place) {
        return all_links != nullptr ? std::binary_search(all_links->begin(), all_links->end(), place)
                                    : links.contains(place);
    };
    for (item& it : s.items) {
        if (it.what != kind::route || it.family != AF_INET || it.multipath || it.nhid != 0 ||
            it.content.size() < sizeof(rtmsg))
            continue;
        const std::string_view hops = apply_plan::hops_of(it);
        if (apply_plan::hop_count(hops) != 1)
            continue;
        const std::string_view hop = apply_plan::first_hop(hops);
        if (hop.size() < 5 || static_cast<uint8_t>(hop[4]) != 4)
            continue;  // no IPv4 gateway
        rtmsg header{};
        std::memcpy(&header, it.content.data(), sizeof header);
        if ((header.rtm_flags & RTNH_F_ONLINK) != 0)
            continue;
        const uint32_t gateway = address_at(hop.data() + 5);
        bool covered = false;
        for (const uint32_t table : {it.table, uint32_t{RT_TABLE_MAIN}, uint32_t{RT_TABLE_LOCAL}})
            for (unsigned length = 0; length <= 32 && !covered; ++length)
                covered = covers(link_place(table, length, gateway));
        it.stale = !covered;
    }
}

// The names a record saved, as the wording looks them up.
interfaces::names record_names(const snapshot_file::route_records& records, size_t i)
{
    if (!records.has_interface_lists)
        return [](uint32_t) { return std::string_view(); };
    return interfaces::names_of(records.interfaces(i));
}

const snapshot_file::route_records& records_of(const side& s, size_t i)
{
    const item& it = s.items[i];
    if (it.what == kind::object)
        return s.nexthops;
    if (it.what == kind::rule)
        return it.family == AF_INET6 ? s.rules6 : s.rules;
    return it.family == AF_INET ? s.routes : s.v6_routes;
}

std::span<const unsigned char> payload_of(const side& s, size_t i)
{
    return records_of(s, i).payload(s.record[i]);
}

void add_item(side& s, const item& it, size_t record, std::string unusable)
{
    if (!unusable.empty())
        s.unusable.emplace_back(s.items.size(), std::move(unusable));
    s.items.push_back(it);
    s.record.push_back(static_cast<uint32_t>(record));
}

std::string_view as_chars(std::span<const unsigned char> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// FNV-1a, 64 bits.
constexpr uint64_t FNV_START = 14695981039346656037ULL;

uint64_t fnv(std::string_view bytes, uint64_t h = FNV_START)
{
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

// A place key's hash for the file's index: its words mixed, the high bits
// as good as the low ones.
uint64_t key_hash(std::string_view key)
{
    uint64_t h = key.size() * 0x9E3779B97F4A7C15ULL;
    for (size_t at = 0; at < key.size(); at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, key.data() + at, std::min<size_t>(8, key.size() - at));
        h = (h ^ word) * 0xFF51AFD7ED558CCDULL;
        h ^= h >> 33;
    }
    h *= 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 33);
}

// A route's request on this host (see make_items): its record's own bytes
// when they are one, else its rewritten copy in `request`. `missing` names
// a saved interface this host lacks.
std::string_view request_of(const route_fields& f, std::span<const unsigned char> payload,
                            std::span<const route_rewrite::saved_interface> names, bool by_name,
                            const interfaces::indexes& index_of, route_rewrite::payload& request, std::string& missing)
{
    // Most routes go back as they are: no flag to clear, no expanded
    // nexthop object, every interface at the index it was saved with.
    bool plain = f.plain;
    for (const route_rewrite::saved_interface& itf : names)
        plain = plain && (!by_name || index_of(itf.name) == itf.index);
    missing.clear();
    if (plain)
        return as_chars(payload);
    request.clear();
    missing = route_rewrite::rewrite(payload, names, by_name, index_of, request).missing;
    return as_chars(request);
}

// The names a record saved, as the rewrite takes them.
void saved_names(const snapshot_file::route_records& routes, size_t i,
                 std::vector<route_rewrite::saved_interface>& names)
{
    names.clear();
    if (routes.has_interface_lists)
        for (const snapshot_file::interface_name itf : routes.interfaces(i))
            names.push_back({itf.index, itf.name});
}

void route_items(side& s, const snapshot_file::route_records& routes, const interfaces::indexes& index_of,
                 const std::vector<bool>* only)
{
    std::vector<route_rewrite::saved_interface> names;
    route_rewrite::payload request;
    std::string missing, facts;
    std::vector<uint64_t> metrics;
    const bool by_name = s.by_name && routes.has_interface_lists;
    const uint64_t now = route_lifetime::now();
    for (size_t i = 0; i < routes.size(); ++i) {
        if (only != nullptr && !(*only)[i])
            continue;
        const std::span<const unsigned char> payload = routes.payload(i);
        const rtnl::attribute_index index = index_of_route(payload);
        const route_fields f = fields_of(payload, index);
        const std::string key = place_key(f);
        saved_names(routes, i, names);
        item it;
        std::string unusable;
        const std::string_view content = request_of(f, payload, names, by_name, index_of, request, missing);
        if (!missing.empty())
            unusable = "no interface " + missing;
        // A plain route's content is its record's own bytes.
        it.content = content.data() == static_cast<const void*>(payload.data()) ? content : s.store.keep(content);
        it.what = kind::route;
        it.family = f.header.rtm_family;
        it.protocol = f.header.rtm_protocol;
        it.table = f.table;
        it.nhid = f.nhid;
        it.needs_gateway = f.needs_gateway;
        it.key = s.store.keep(key);
        if (it.family == AF_INET6) {
            it.ecmp = f.ecmp;
            it.expires = seconds_left(s, payload, i, now);
            std::string request6(it.content);
            as_inet6_request(request6, it.expires != 0);
            it.content = s.store.keep(request6);
            const uint8_t type = f.header.rtm_type;
            it.kernels_own =
                it.protocol == RTPROT_KERNEL && (type == RTN_LOCAL || type == RTN_ANYCAST || type == RTN_MULTICAST ||
                                                 kernel_made::made_for_its_link(payload));
        }
        // A plain route's request is its record, indexed above.
        const bool own_bytes =
            it.content.data() == static_cast<const void*>(payload.data()) && it.content.size() == payload.size();
        if (own_bytes)
            delete_identity(it, s.store, facts, metrics, index);
        else
            delete_identity(
                it, s.store, facts, metrics,
                index_of_route({reinterpret_cast<const unsigned char*>(it.content.data()), it.content.size()}));
        add_item(s, it, i, std::move(unusable));
    }
}

// An item whose request cannot be made compares by its bytes, marked so
// that it never equals a request.
std::string unsendable_content(std::span<const unsigned char> payload)
{
    return "\x01" + std::string(as_chars(payload));
}

// The items of a kind's records: each decoded with its record's names and
// given the request that makes it again (or its bytes, where none can be
// made); `fill` sets what the plan needs of the kind, from the item and that
// request.
template <typename Item, typename Fill>
void kind_items(side& s, const kinds::shape<Item>& k, const snapshot_file::route_records& records,
                const interfaces::indexes& index_of, Fill fill)
{
    for (size_t i = 0; i < records.size(); ++i) {
        const std::span<const unsigned char> payload = records.payload(i);
        const kinds::decoded<Item> d = k.decode(payload.data(), payload.size(), record_names(records, i));
        const kinds::request r = d.error.empty() ? k.creation_request(d.value, index_of) : kinds::request{d.error, {}};
        item it;
        fill(it, d.value,
             s.store.keep(r.error.empty() ? std::string(as_chars(r.payload)) : unsendable_content(payload)));
        add_item(s, it, i, r.error);
    }
}

void object_items(side& s, const interfaces::indexes& index_of)
{
    byte_store& store = s.store;
    kind_items(s, nexthop_object::shape, s.nexthops, index_of,
               [&](item& it, const nexthop_object::object& o, std::string_view request) {
                   it.what = kind::object;
                   it.family = o.family;
                   it.protocol = o.protocol;
                   it.nhid = o.id;
                   it.key = store.keep({reinterpret_cast<const char*>(&o.id), sizeof o.id});
                   std::vector<uint32_t> members;
                   for (const nexthop_object::member& m : o.group)
                       members.push_back(m.id);
                   it.text = store.keep(nexthop_object::text(o));
                   const std::string shape = o.is_group ? "group " + std::to_string(o.group_type) + " " +
                                                              std::to_string(o.resilient ? o.buckets : 0)
                                             : o.fdb ? "fdb"
                                                     : "single";
                   it.facts = store.keep(apply_plan::object_facts(members, shape));
                   it.content = request;
               });
}

void rule_items(side& s, const snapshot_file::route_records& records, const kinds::shape<policy_rule::rule>& k)
{
    byte_store& store = s.store;
    kind_items(s, k, records, {}, [&](item& it, const policy_rule::rule& r, std::string_view request) {
        it.what = kind::rule;
        it.family = r.family;
        it.protocol = r.protocol;
        it.table = r.action == FR_ACT_TO_TBL ? r.table : 0;
        it.priority = r.priority;
        it.blocks = r.action == FR_ACT_BLACKHOLE || r.action == FR_ACT_UNREACHABLE || r.action == FR_ACT_PROHIBIT;
        it.text = store.keep(kinds::item_text(k, r));
        it.key = request;
    });
}

// The records of a dump of objects, each naming its NHA_OIF.
snapshot_file::route_records object_records(const live_dump::result& dump, const interfaces::name_table& links)
{
    snapshot_file::route_records out;
    out.family = AF_UNSPEC;
    const interfaces::names names = links.lookup();
    for (const std::vector<unsigned char>& payload : dump.payloads) {
        const nexthop_object::decoded d = nexthop_object::decode(payload.data(), payload.size(), names);
        const snapshot_file::interface_name oif[1] = {{d.value.oif, links.find(d.value.oif)}};
        out.append(payload, std::span(oif, d.value.oif != 0 && !oif[0].name.empty() ? 1 : 0));
    }
    return out;
}

snapshot_file::route_records rule_records(const live_dump::result& dump, uint16_t family)
{
    snapshot_file::route_records out;
    out.family = family;
    for (const std::vector<unsigned char>& payload : dump.payloads)
        out.append(payload, {});
    return out;
}

void log_line(const std::string& line)
{
    std::fprintf(stderr, "route_snapshot: %s\n", text_escape::escape_control(line).c_str());
}

// The in-scope records of one kind, kept in their order, with the routes
// out of scope that share a place with them (`places`, by the hashes of
// their keys, so that a rollback puts the place back in its order; a route
// of another place whose key's hash is the same is kept too, and left
// alone by the rollback, its place holding nothing in scope).
// The hashes of the keys of the live routes in scope, sorted: the places
// whose other routes the undo file keeps too.
std::vector<uint64_t> in_scope_places(const side& live, const apply_plan::plan& p)
{
    std::vector<uint64_t> places;
    for (size_t i = 0; i < live.items.size(); ++i)
        if (p.live_in_scope[i] && live.items[i].what == kind::route)
            places.push_back(fnv(live.items[i].key));
    std::sort(places.begin(), places.end());
    return places;
}

// Whether live item i goes to the undo file: it is in scope, or it is an
// IPv4 route that shares a place with one (`places`, in_scope_places).
bool goes_to_undo(const side& live, const apply_plan::plan& p, size_t i, const std::vector<uint64_t>& places)
{
    const item& it = live.items[i];
    return p.live_in_scope[i] || (it.what == kind::route && it.family == AF_INET &&
                                  std::binary_search(places.begin(), places.end(), fnv(it.key)));
}

snapshot_file::route_records kept(const side& s, const apply_plan::plan& p, const snapshot_file::route_records& from,
                                  uint16_t family, const std::vector<uint64_t>& places)
{
    snapshot_file::route_records out;
    out.family = family;
    std::vector<snapshot_file::interface_name> names;
    for (size_t i = 0; i < s.items.size(); ++i) {
        if (!goes_to_undo(s, p, i, places) || &records_of(s, i) != &from)
            continue;
        names.clear();
        for (const snapshot_file::interface_name itf : from.interfaces(s.record[i]))
            names.push_back(itf);
        out.append(from.payload(s.record[i]), names);
    }
    return out;
}

// The request of an IPv6 route where it is not its content, kept in
// `storage`, else null. An add carries the seconds left of a route that
// expires. A delete of a route without a gateway names the gateway ::, so
// that it takes such a route alone: without RTA_GATEWAY the kernel deletes
// the first route of the place on the device, gateway route or not.
const std::vector<unsigned char>* inet6_request(const item& it, bool removing,
                                                std::vector<std::vector<unsigned char>>& storage)
{
    const std::string_view bytes = it.content;
    if (bytes.size() < sizeof(rtmsg) || bytes[0] == '\x01')
        return nullptr;
    if (!removing) {
        if (it.expires == 0 || bytes.size() < sizeof(rtmsg) + RTA_LENGTH(4))
            return nullptr;
        std::vector<unsigned char>& sent = storage.emplace_back(bytes.begin(), bytes.end());
        const auto seconds = static_cast<uint32_t>(std::max(it.expires, int32_t{1}));
        std::memcpy(sent.data() + sent.size() - 4, &seconds, 4);
        return &sent;
    }
    const std::string_view hop = apply_plan::first_hop(apply_plan::hops_of(it));
    const bool without_gateway = hop.empty() || (hop.size() > 4 && hop[4] == 0);
    if (it.nhid != 0 || it.multipath || !without_gateway)
        return nullptr;
    std::vector<unsigned char>& sent = storage.emplace_back(bytes.begin(), bytes.end());
    sent.resize(RTA_ALIGN(sent.size()), 0);
    const rtattr a{static_cast<unsigned short>(RTA_LENGTH(16)), RTA_GATEWAY};
    const auto* header = reinterpret_cast<const unsigned char*>(&a);
    sent.insert(sent.end(), header, header + sizeof a);
    sent.insert(sent.end(), 16, 0);
    return &sent;
}

}  // namespace

namespace {

// Records read in growing chunks hold up to twice their bytes: the items
// that refer to them come after, so the spare room goes first. Giving it
// back copies the records, for a moment twice over: records that hold
// little spare room (a file read into a buffer of its size) keep it.
void fit(side& s)
{
    const auto shrink = [](auto& v) {
        if (v.capacity() - v.size() > v.size() / 8)
            v.shrink_to_fit();
    };
    for (snapshot_file::route_records* r : {&s.routes, &s.v6_routes, &s.nexthops, &s.rules, &s.rules6}) {
        shrink(r->bytes);
        shrink(r->places);
    }
}

// Gives each record whose last attribute lacks its padding (a file made by
// hand may hold one) that padding, as the kernel pads every attribute it
// dumps; a record cannot grow in place, so the records are copied, but only
// when one needs it.
void pad_records(snapshot_file::route_records& routes)
{
    const auto unpadded = [&](size_t i) {
        const size_t n = routes.payload(i).size();
        return n % 4 != 0 && RTA_ALIGN(n) <= snapshot_file::MAX_PAYLOAD;
    };
    size_t i = 0;
    while (i < routes.size() && !unpadded(i))
        ++i;
    if (i == routes.size() || !routes.has_interface_lists)
        return;
    snapshot_file::route_records out;
    out.family = routes.family;
    std::vector<unsigned char> payload;
    std::vector<snapshot_file::interface_name> names;
    for (i = 0; i < routes.size(); ++i) {
        const std::span<const unsigned char> p = routes.payload(i);
        payload.assign(p.begin(), p.end());
        if (unpadded(i))
            payload.resize(RTA_ALIGN(payload.size()), 0);
        names.assign(routes.interfaces(i).begin(), routes.interfaces(i).end());
        out.append(payload, names);
    }
    routes = std::move(out);
}

}  // namespace

side from_file(snapshot_file::decoded&& file)
{
    side s;
    s.by_name = file.version >= 2;
    s.sections = {file.has_routes, file.has_nexthops, file.has_rules, file.has_routes6, file.has_rules6};
    s.routes = std::move(file.routes);
    s.nexthops = std::move(file.nexthops);
    s.rules = std::move(file.rules);
    s.v6_routes = std::move(file.routes6);
    s.rules6 = std::move(file.rules6);
    s.deadlines6 = std::move(file.deadlines6);
    // In the kernel's attribute order, as it will dump the routes.
    pad_records(s.routes);
    pad_records(s.v6_routes);
    route_canonical::canonicalize(s.routes);
    route_canonical::canonicalize(s.v6_routes);
    fit(s);
    return s;
}

namespace {

// The kernel makes again only the routes of an address the host lacks;
// every other item of protocol kernel, rules included, it never makes again.
void mark_kernel_items(side& s, const kernel_made::host_addresses& held)
{
    for (apply_plan::item& it : s.items) {
        if (it.protocol != RTPROT_KERNEL)
            continue;
        if (it.what != kind::route) {
            it.kernel_never_remakes = true;
            continue;
        }
        // The kernel's IPv6 routes come with their links and addresses;
        // one missing is left to it.
        if (it.family == AF_INET6)
            continue;
        const route_payload::route_info r =
            route_payload::decode(reinterpret_cast<const unsigned char*>(it.content.data()), it.content.size());
        it.kernel_never_remakes = !kernel_made::comes_back_with_its_address(r, r.oif, held);
    }
}

}  // namespace

void make_items(side& s, const interfaces::indexes& index_of, const kernel_made::host_addresses* held,
                const std::vector<bool>* only)
{
    s.items.clear();
    s.record.clear();
    s.unusable.clear();
    s.store.clear();
    const size_t routes =
        only == nullptr ? s.routes.size() : static_cast<size_t>(std::count(only->begin(), only->end(), true));
    const size_t count = routes + s.v6_routes.size() + s.nexthops.size() + s.rules.size() + s.rules6.size();
    s.items.reserve(count);
    s.record.reserve(count);
    object_items(s, index_of);
    route_items(s, s.routes, index_of, only);
    route_items(s, s.v6_routes, index_of, nullptr);
    rule_items(s, s.rules, policy_rule::shape);
    rule_items(s, s.rules6, policy_rule::shape6);
    if (held != nullptr)
        mark_kernel_items(s, *held);
}

namespace {

void append_text_of(std::string& out, const side& s, size_t i, bool as_sent)
{
    if (!s.items[i].text.empty()) {
        out += s.items[i].text;
        return;
    }
    const std::span<const unsigned char> payload = payload_of(s, i);
    route_payload::route_info route = route_payload::decode(payload.data(), payload.size());
    route_payload::keep_own_part(route);
    if (as_sent) {
        // The request carries no flag only the kernel sets (see
        // route_rewrite): the line says the route as the kernel will hold it.
        route.flags &= ~route_payload::KERNEL_ONLY_FLAGS;
        for (route_payload::nexthop& nh : route.nexthops)
            nh.flags = static_cast<uint8_t>(nh.flags & ~route_payload::KERNEL_ONLY_FLAGS);
        // An IPv6 route without a preference, or with one the kernel does
        // not know, is held as medium (see as_inet6_request).
        if (route.family == AF_INET6) {
            route.pref = route.has_pref ? held_pref(route.pref) : ICMPV6_ROUTER_PREF_MEDIUM;
            route.has_pref = true;
        }
    }
    route_words::append_route(out, route, record_names(records_of(s, i), s.record[i]), false);
}

// Why a delete stands last, "" when it does not.
std::string_view delete_note(const side& live, size_t i)
{
    return live.items[i].stale ? "its gateway is no longer reachable: it could not be made again, so it is deleted last"
                               : "";
}

}  // namespace

std::string text_of(const side& s, size_t i, bool as_sent)
{
    std::string out;
    append_text_of(out, s, i, as_sent);
    return out;
}

void name_refused(side& live, const apply_plan::plan& p)
{
    const auto name = [&](size_t i) {
        if (live.items[i].text.empty())
            live.items[i].text = live.store.keep(text_of(live, i, false));
    };
    for (const apply_plan::refusal& r : p.refusals) {
        name(r.object);
        for (const size_t u : r.users)
            name(u);
    }
}

std::string_view side::why_unusable(size_t i) const
{
    const auto at = std::lower_bound(unusable.begin(), unusable.end(), i,
                                     [](const std::pair<size_t, std::string>& u, size_t k) { return u.first < k; });
    return at != unusable.end() && at->first == i ? std::string_view(at->second) : std::string_view();
}

std::string_view byte_store::keep(std::string_view bytes)
{
    constexpr size_t FIRST_BLOCK = size_t{1} << 12, LAST_BLOCK = size_t{1} << 22;
    if (bytes.empty())
        return {};
    if (blocks_.empty() || size_ - used_ < bytes.size()) {
        // Each block twice the last, up to 4 MiB; a piece larger than that
        // gets one of its own size.
        const size_t next = blocks_.empty() ? FIRST_BLOCK : std::min(size_ * 2, LAST_BLOCK);
        size_ = std::max(next, bytes.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size_));
        used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {at, bytes.size()};
}

void byte_store::clear()
{
    blocks_.clear();
    used_ = size_ = 0;
}

step_parts parts_of(const apply_plan::step& s, const side& file, const side& live)
{
    const kind what = s.what;
    const std::string_view kind_name = what == kind::route ? "route" : what == kind::rule ? "rule" : "nexthop";
    switch (s.op) {
    case apply_plan::operation::add:
    case apply_plan::operation::prepend:
    case apply_plan::operation::append: return {"add", kind_name, text_of(file, s.file, true), "", ""};
    case apply_plan::operation::remove:
        return {"delete", kind_name, text_of(live, s.live, false), "", std::string(delete_note(live, s.live))};
    case apply_plan::operation::replace: break;
    }
    // What changes, as it is now -> as it will be.
    const std::span<const unsigned char> then = payload_of(file, s.file);
    const std::span<const unsigned char> now = payload_of(live, s.live);
    std::string change;
    if (what == kind::route) {
        change = route_diff::difference_text(route_payload::decode(now.data(), now.size()),
                                             record_names(records_of(live, s.live), live.record[s.live]),
                                             route_payload::decode(then.data(), then.size()),
                                             record_names(records_of(file, s.file), file.record[s.file]));
    } else {
        change = differences_text(nexthop_object::compare(
            nexthop_object::decode(now.data(), now.size(), record_names(live.nexthops, live.record[s.live])).value,
            nexthop_object::decode(then.data(), then.size(), record_names(file.nexthops, file.record[s.file])).value));
    }
    return {"replace", kind_name, text_of(file, s.file, true), change, ""};
}

void append_step_text(std::string& out, const apply_plan::step& s, const side& file, const side& live)
{
    // An add or a delete names its item and at most why it stands where it
    // does; a replace says what changes too (parts_of).
    switch (s.op) {
    case apply_plan::operation::add:
    case apply_plan::operation::prepend:
    case apply_plan::operation::append:
        out += "+ ";
        append_text_of(out, file, s.file, true);
        return;
    case apply_plan::operation::remove: {
        out += "- ";
        append_text_of(out, live, s.live, false);
        if (const std::string_view note = delete_note(live, s.live); !note.empty())
            out.append(" (").append(note).append(")");
        return;
    }
    case apply_plan::operation::replace: out += step_text(s, file, live); return;
    }
}

std::string step_text(const apply_plan::step& s, const side& file, const side& live)
{
    const step_parts parts = parts_of(s, file, live);
    const char mark = parts.action == "add" ? '+' : parts.action == "delete" ? '-' : '~';
    const std::string& aside = parts.change.empty() ? parts.note : parts.change;
    return std::string(1, mark) + " " + parts.item + (aside.empty() ? "" : " (" + aside + ")");
}

std::string plan_json(const apply_plan::plan& p, const side& file, const side& live)
{
    rapidjson::StringBuffer buffer;
    json_output::writer w(buffer);
    w.StartArray();
    for (const apply_plan::step& s : p.steps) {
        const step_parts parts = parts_of(s, file, live);
        w.StartObject();
        json_output::key(w, "action");
        json_output::put(w, parts.action);
        json_output::key(w, "kind");
        json_output::put(w, parts.kind);
        // A route's or rule's family, as ip names it (an object's belongs to
        // no family of the tables).
        const apply_plan::item& it = s.op == apply_plan::operation::remove ? live.items[s.live] : file.items[s.file];
        if (it.what != kind::object) {
            json_output::key(w, "family");
            json_output::put(w, it.family == AF_INET ? "inet" : "inet6");
        }
        json_output::put_name(w, "item", parts.item);
        if (!parts.change.empty())
            json_output::put_name(w, "change", parts.change);
        if (!parts.note.empty())
            json_output::put_name(w, "note", parts.note);
        w.EndObject();
    }
    w.EndArray();
    return {buffer.GetString(), buffer.GetSize()};
}

std::string plan_text(const apply_plan::plan& p, const side& file, const side& live)
{
    std::string out;
    for (const apply_plan::step& s : p.steps)
        out += step_text(s, file, live) + "\n";
    return out;
}

std::vector<rtnl::request> requests(const apply_plan::plan& p, const side& file, const side& live,
                                    std::vector<std::vector<unsigned char>>& storage)
{
    using apply_plan::operation;
    std::vector<rtnl::request> out;
    out.reserve(p.steps.size());
    for (const apply_plan::step& s : p.steps) {
        const bool removing = s.op == operation::remove;
        const item& it = removing ? live.items[s.live] : file.items[s.file];
        rtnl::request r;
        const std::string_view bytes = it.what == kind::rule ? it.key : it.content;
        if (it.what == kind::route) {
            r.type = removing ? RTM_DELROUTE : RTM_NEWROUTE;
            if (removing && it.nhid != 0 && bytes.size() >= sizeof(rtmsg) &&
                static_cast<uint8_t>(bytes[offsetof(rtmsg, rtm_type)]) == RTN_BLACKHOLE) {
                // The kernel reports a route through a blackhole object as
                // a blackhole whatever type it holds: the delete names none.
                std::vector<unsigned char>& del = storage.emplace_back(bytes.begin(), bytes.end());
                del[offsetof(rtmsg, rtm_type)] = RTN_UNSPEC;
                r.payload = del.data();
                r.len = static_cast<uint32_t>(del.size());
            } else if (it.family == AF_INET6) {
                const std::vector<unsigned char>* sent = inet6_request(it, removing, storage);
                if (sent != nullptr) {
                    r.payload = sent->data();
                    r.len = static_cast<uint32_t>(sent->size());
                }
            }
        } else if (it.what == kind::rule) {
            r.type = removing ? RTM_DELRULE : RTM_NEWRULE;
        } else {
            r.type = removing ? RTM_DELNEXTHOP : RTM_NEWNEXTHOP;
            if (removing) {
                // nhmsg, then NHA_ID: the kernel deletes an object by id alone.
                std::vector<unsigned char>& del = storage.emplace_back(sizeof(nhmsg) + RTA_LENGTH(4), 0);
                const rtattr id{static_cast<unsigned short>(RTA_LENGTH(4)), NHA_ID};
                std::memcpy(del.data() + sizeof(nhmsg), &id, sizeof id);
                std::memcpy(del.data() + sizeof(nhmsg) + sizeof id, &it.nhid, 4);
                r.payload = del.data();
                r.len = static_cast<uint32_t>(del.size());
            }
        }
        r.flags = s.op == operation::add       ? NLM_F_CREATE | NLM_F_EXCL
                  : s.op == operation::prepend ? NLM_F_CREATE
                  : s.op == operation::append  ? NLM_F_CREATE | NLM_F_APPEND
                  : s.op == operation::replace ? NLM_F_CREATE | NLM_F_REPLACE
                                               : 0;
        if (r.payload == nullptr) {
            r.payload = bytes.data();
            r.len = static_cast<uint32_t>(bytes.size());
        }
        out.push_back(r);
    }
    return out;
}

namespace {

// What read_live reads besides the IPv4 routes: the IPv6 routes when they
// or objects are managed, the addresses, the objects and the rules; with
// `links`, the interfaces too.
std::string read_the_rest(host& h, side& live, const apply_plan::sections& managed, bool links)
{
    if ((managed.routes6 || managed.objects) && !live_routes::read_routes(h.session, AF_INET6, live.v6_routes))
        return "cannot read the IPv6 routing table: " + h.session.error;
    if (links) {
        if (!live_routes::read_links(h.session, h.links))
            return "cannot read the interfaces: " + h.session.error;
        h.index_by_name = interfaces::index_table(h.links);
    }
    const live_dump::result addresses = live_dump::addresses(AF_INET);
    if (!addresses.error.empty())
        return "cannot read the addresses: " + addresses.error;
    h.addresses = kernel_made::addresses_of(addresses.payloads);
    if (managed.objects) {
        const live_dump::result objects = live_dump::nexthops();
        if (!objects.error.empty())
            return "cannot read the nexthop objects: " + objects.error;
        live.nexthops = object_records(objects, h.links);
    }
    if (managed.rules) {
        const live_dump::result rules = live_dump::rules(AF_INET);
        if (!rules.error.empty())
            return "cannot read the rules: " + rules.error;
        live.rules = rule_records(rules, AF_INET);
    }
    if (managed.rules6) {
        const live_dump::result rules = live_dump::rules(AF_INET6);
        if (!rules.error.empty())
            return "cannot read the IPv6 rules: " + rules.error;
        live.rules6 = rule_records(rules, AF_INET6);
    }
    return "";
}

// The bits of an entry of side::by_place that hold the record: enough for
// every record of the file.
unsigned record_bits(size_t records)
{
    unsigned bits = 1;
    while (bits < 63 && (uint64_t{1} << bits) < records)
        ++bits;
    return bits;
}

// The comparison of one read_compared: the live IPv4 routes of the place
// that is coming in, and what the places before it came to.
struct comparison {
    comparison(side& live_side, const side& file_side, const apply_scope::scope& in, const apply_plan::sections& m,
               const interfaces::indexes& index, bool undo, uint64_t record_mask)
        : live(live_side), file(file_side), scope(in), managed(m), index_of(index), for_undo(undo), mask(record_mask)
    {}

    side& live;
    const side& file;
    const apply_scope::scope& scope;
    const apply_plan::sections& managed;
    const interfaces::indexes& index_of;
    bool for_undo;
    uint64_t mask;  // of side::by_place: the record's bits

    std::vector<bool> visited;    // per file record: a live place of its key came
    std::vector<bool> kept;       // per file record: its place differs
    std::vector<uint64_t> links;  // link_place() of each route to a link
    bool pieces = false;          // a place of the file came in pieces
    bool apart = every_route_apart != nullptr && every_route_apart();

    // The routes of the place coming in: their payloads' bytes one after
    // another, and their names (which point into the interface table).
    struct pending {
        size_t at = 0, len = 0;
        size_t names_at = 0, names = 0;
        route_fields fields;
    };
    std::vector<pending> run;
    std::vector<unsigned char> run_bytes;
    std::vector<snapshot_file::interface_name> run_names;
    std::string run_key;

    // Buffers, reused.
    std::vector<uint32_t> file_routes;
    std::vector<route_fields> file_fields;
    std::vector<route_rewrite::saved_interface> names;
    route_rewrite::payload live_request, file_request;
    std::string missing;

    void start()
    {
        live.routes = snapshot_file::route_records{};
        live.undo_routes = snapshot_file::route_records{};
        live.has_undo_routes = for_undo;
        live.undo_judged.clear();
        pieces = false;
        visited.assign(file.routes.size(), false);
        kept.assign(file.routes.size(), false);
        links.clear();
        clear_run();
    }

    void clear_run()
    {
        run.clear();
        run_bytes.clear();
        run_names.clear();
    }

    // The file's records of the place `key`, in file order, with their
    // fields. A record whose bytes are those of the live route in its
    // position has that route's fields.
    void find_file_routes(const std::string& key, uint64_t hash)
    {
        file_routes.clear();
        file_fields.clear();
        const uint64_t high = hash & ~mask;
        const size_t bucket = hash >> (64 - file.bucket_bits);
        const auto end = file.by_place.begin() + file.by_bucket[bucket + 1];
        for (auto at = std::lower_bound(file.by_place.begin() + file.by_bucket[bucket], end, high);
             at != end && (*at & ~mask) == high; ++at) {
            const auto r = static_cast<uint32_t>(*at & mask);
            const std::span<const unsigned char> saved = file.routes.payload(r);
            const size_t next = file_routes.size();
            const bool as_live = next < run.size() && std::equal(saved.begin(), saved.end(), payload(run[next]).begin(),
                                                                 payload(run[next]).end());
            const route_fields f = as_live ? run[next].fields : fields_of(saved);
            if (as_live || place_key(f) == key) {
                file_routes.push_back(r);
                file_fields.push_back(f);
            }
        }
    }

    std::span<const unsigned char> payload(const pending& r) const { return {run_bytes.data() + r.at, r.len}; }
    std::span<const snapshot_file::interface_name> names_of(const pending& r) const
    {
        return {run_names.data() + r.names_at, r.names};
    }

    // The place that came in is compared with the file's.
    void end_place()
    {
        if (run.empty())
            return;
        find_file_routes(run_key, key_hash(run_key));
        bool same = file_routes.size() == run.size();
        const bool file_by_name = file.by_name && file.routes.has_interface_lists;
        for (size_t i = 0; i < run.size(); ++i) {
            const route_fields& f = run[i].fields;
            item probe;
            probe.family = f.header.rtm_family;
            probe.protocol = f.header.rtm_protocol;
            probe.table = f.table;
            if (!f.needs_gateway && reaches_a_link(f.header.rtm_type, f.header.rtm_scope))
                links.push_back(
                    link_place(f.table, f.header.rtm_dst_len, address_at(reinterpret_cast<const char*>(f.dst))));
            same = same && f.nhid == 0 && apply_plan::owns(probe, scope, managed, false);
            if (!same)
                continue;
            names.clear();
            for (const snapshot_file::interface_name itf : names_of(run[i]))
                names.push_back({itf.index, itf.name});
            const std::string_view now = request_of(f, payload(run[i]), names, true, index_of, live_request, missing);
            const std::span<const unsigned char> saved = file.routes.payload(file_routes[i]);
            saved_names(file.routes, file_routes[i], names);
            const std::string_view then =
                request_of(file_fields[i], saved, names, file_by_name, index_of, file_request, missing);
            same = missing.empty() && now == then;
        }
        for (const uint32_t r : file_routes) {
            // A place whose routes came before, apart from these.
            pieces = pieces || visited[r];
            visited[r] = true;
            kept[r] = kept[r] || !same;
        }
        for (const pending& r : run) {
            if (!same)
                live.routes.append(payload(r), names_of(r));
            if (for_undo) {
                live.undo_routes.append(payload(r), names_of(r));
                live.undo_judged.push_back(!same);
            }
        }
        clear_run();
    }

    void route(std::span<const unsigned char> bytes, std::span<const snapshot_file::interface_name> route_names)
    {
        const route_fields f = fields_of(bytes);
        std::string key = place_key(f);
        if (key != run_key || apart) {
            end_place();
            run_key = std::move(key);
        }
        run.push_back({run_bytes.size(), bytes.size(), run_names.size(), route_names.size(), f});
        run_bytes.insert(run_bytes.end(), bytes.begin(), bytes.end());
        run_names.insert(run_names.end(), route_names.begin(), route_names.end());
    }
};

}  // namespace

std::string read_live(host& h, side& live, const apply_plan::sections& managed, bool verbose)
{
    h.session.log = verbose ? log_line : nullptr;
    if (h.session.fd < 0 && !h.session.open())
        return h.session.error;
    live = side{};
    live.sections = managed;
    if (!live_routes::read_routes(h.session, AF_INET, live.routes))
        return "cannot read the routing table: " + h.session.error;
    if (std::string failed = read_the_rest(h, live, managed, true); !failed.empty())
        return failed;
    fit(live);
    make_items(live, h.index_by_name.lookup(), nullptr);
    mark_stale(live);
    return "";
}

std::string read_compared(host& h, side& live, side& file, const apply_scope::scope& scope,
                          const apply_plan::sections& managed, bool verbose, bool for_undo,
                          std::vector<bool>& file_routes)
{
    h.session.log = verbose ? log_line : nullptr;
    if (h.session.fd < 0 && !h.session.open())
        return h.session.error;
    const unsigned bits = record_bits(file.routes.size());
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    if (file.by_bucket.empty()) {
        file.by_place.clear();
        file.by_place.reserve(file.routes.size());
        for (size_t i = 0; i < file.routes.size(); ++i)
            file.by_place.push_back((key_hash(place_key(fields_of(file.routes.payload(i)))) & ~mask) | i);
        std::sort(file.by_place.begin(), file.by_place.end());
        // About four records a bucket.
        file.bucket_bits = bits > 3 ? bits - 2 : 1;
        file.by_bucket.assign((size_t{1} << file.bucket_bits) + 1, 0);
        for (const uint64_t e : file.by_place)
            ++file.by_bucket[(e >> (64 - file.bucket_bits)) + 1];
        for (size_t b = 1; b < file.by_bucket.size(); ++b)
            file.by_bucket[b] += file.by_bucket[b - 1];
    }
    live = side{};
    live.sections = managed;
    // The interfaces are read right before the routes (again when the dump
    // is read again), and both compare by the same names.
    // Nearly every route names the interface the one before named.
    std::string last_name;
    uint32_t last_index = 0;
    bool known = false;
    const interfaces::indexes index_of = [&](std::string_view name) {
        if (!known || name != last_name) {
            last_index = h.index_by_name.find(name);
            last_name = name;
            known = true;
        }
        return last_index;
    };
    comparison c(live, file, scope, managed, index_of, for_undo, mask);
    std::vector<uint32_t> indexes;
    std::vector<snapshot_file::interface_name> names;
    std::string why;
    size_t count = 0;
    const bool read = live_routes::walk_routes(
        h.session, AF_INET, h.links,
        [&] {
            h.index_by_name = interfaces::index_table(h.links);
            known = false;
            count = 0;
            c.start();
        },
        [&](std::span<const unsigned char> payload) {
            snapshot_file::interface_indexes(payload, indexes);
            names.clear();
            for (const uint32_t index : indexes) {
                const std::string_view name = h.links.find(index);
                if (name.empty()) {
                    why =
                        "route " + std::to_string(count + 1) + " (" +
                        route_words::describe(route_payload::decode(payload.data(), payload.size()), h.links.lookup()) +
                        "): interface index " + std::to_string(index) + " has no name (was it just removed?)";
                    return false;
                }
                names.push_back({index, name});
            }
            c.route(payload, names);
            ++count;
            return true;
        });
    if (!why.empty())
        return "cannot read the routing table: " + why;
    if (!read)
        return "cannot read the routing table: " + h.session.error;
    c.end_place();
    if (c.pieces) {
        // A place came in pieces: compared whole. (A place the file lacks
        // may come in pieces: its routes are kept, wherever they come.)
        file_routes.assign(file.routes.size(), true);
        return read_live(h, live, managed, verbose);
    }
    file_routes.assign(file.routes.size(), true);
    for (size_t r = 0; r < file.routes.size(); ++r)
        file_routes[r] = c.kept[r] || !c.visited[r];
    std::sort(c.links.begin(), c.links.end());
    c.links.erase(std::unique(c.links.begin(), c.links.end()), c.links.end());
    if (std::string failed = read_the_rest(h, live, managed, false); !failed.empty())
        return failed;
    fit(live);
    make_items(live, h.index_by_name.lookup(), nullptr);
    mark_stale(live, &c.links);
    return "";
}

namespace {

// The undo file's snapshot of `live`: its IPv4 routes `routes4` when not
// null, else those of its items that go to the undo file (`places`, from
// in_scope_places).
std::vector<unsigned char> snapshot_of(const side& live, const apply_plan::plan& p, const std::vector<uint64_t>& places,
                                       snapshot_file::route_records* routes4)
{
    // The sections of the kinds and families managed, and only those: a
    // rollback leaves the others alone as the apply did.
    const apply_plan::sections& m = live.sections;
    const snapshot_file::route_records rules = kept(live, p, live.rules, AF_INET, places);
    const snapshot_file::route_records rules6 = kept(live, p, live.rules6, AF_INET6, places);
    const snapshot_file::route_records nexthops = kept(live, p, live.nexthops, AF_UNSPEC, places);
    snapshot_file::route_records routes6 = kept(live, p, live.v6_routes, AF_INET6, places);
    // The deadlines of the IPv6 routes that expire, so that a rollback
    // long after puts them back with the time they have left then.
    const std::vector<snapshot_file::deadline> deadlines6 =
        m.routes6 ? route_lifetime::deadlines_of(routes6, route_lifetime::now())
                  : std::vector<snapshot_file::deadline>{};
    if (!m.routes && m.routes6)
        return snapshot_file::encode(std::move(routes6), nexthops, m.rules ? &rules : nullptr, nullptr,
                                     m.rules6 ? &rules6 : nullptr, deadlines6);
    return snapshot_file::encode(routes4 != nullptr ? std::move(*routes4) : kept(live, p, live.routes, AF_INET, places),
                                 nexthops, m.rules ? &rules : nullptr, m.routes6 ? &routes6 : nullptr,
                                 m.rules6 ? &rules6 : nullptr, deadlines6);
}

}  // namespace

std::vector<unsigned char> in_scope_snapshot(const side& live, const apply_plan::plan& p)
{
    return snapshot_of(live, p, in_scope_places(live, p), nullptr);
}

std::vector<unsigned char> undo_snapshot(side& live, const apply_plan::plan& p)
{
    const std::vector<uint64_t> places = in_scope_places(live, p);
    if (!live.has_undo_routes)
        return snapshot_of(live, p, places, nullptr);
    // The routes of the places that differ are judged as kept() judges
    // them (goes_to_undo). They are the live side's records, in order; the
    // others are dropped in place.
    std::vector<size_t> item_of(live.routes.size(), SIZE_MAX);
    for (size_t i = 0; i < live.items.size(); ++i) {
        const item& it = live.items[i];
        if (it.what == kind::route && it.family == AF_INET && &records_of(live, i) == &live.routes)
            item_of[live.record[i]] = i;
    }
    snapshot_file::route_records& routes = live.undo_routes;
    size_t to = routes.records_begin, count = 0, judged = 0;
    for (size_t r = 0; r < routes.size(); ++r) {
        const size_t begin = routes.places[r] - 4;
        const size_t end = r + 1 < routes.size() ? routes.places[r + 1] - 4 : routes.records_end;
        bool stays = true;
        if (live.undo_judged[r]) {
            const size_t i = judged < item_of.size() ? item_of[judged] : SIZE_MAX;
            ++judged;
            stays = i != SIZE_MAX && goes_to_undo(live, p, i, places);
        }
        if (!stays)
            continue;
        std::memmove(routes.bytes.data() + to, routes.bytes.data() + begin, end - begin);
        routes.places[count++] = to + 4;
        to += end - begin;
    }
    routes.places.resize(count);
    routes.records_end = to;
    routes.bytes.resize(to);
    routes.family = AF_INET;
    return snapshot_of(live, p, places, &routes);
}

}  // namespace apply_items
