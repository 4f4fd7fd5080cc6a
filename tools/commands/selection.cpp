// SPDX-License-Identifier: MIT
// The selection of --table and --proto; see commands/selection.h.
#include "commands/selection.h"

#include "kinds/interfaces.h"
#include "kinds/names.h"
#include "netlink/netlink.h"

#include <algorithm>
#include <cstddef>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

namespace state_filter {

namespace {

// "table 100", "tables 100, main"; "protocol bird", "protocols bird, static".
template <typename Number, typename Name>
std::string listed(const char* one, const char* many, const std::vector<Number>& numbers, Name name)
{
    // Exactly one number picks the singular word, so an empty list gives the plural word with
    // nothing after it.
    std::string text = numbers.size() == 1 ? one : many;
    for (size_t i = 0; i < numbers.size(); ++i)
        text += (i == 0 ? " " : ", ") + name(numbers[i]);
    return text;
}

std::string tables_text(const scope& s)
{
    return listed("table", "tables", s.tables, route_names::table_name);
}

std::string protocols_text(const scope& s)
{
    return listed("protocol", "protocols", s.protocols, route_names::protocol_name);
}

}  // namespace

scope of_file(const snapshot_file::decoded& file)
{
    scope s;
    s.tables = file.selected.tables;
    s.protocols = file.selected.protocols;
    // A file that names no protocols was saved without limiting them, so both flags go on together
    // and the scope owns kernel routes too. With any protocol listed both stay off and only the
    // list counts.
    s.all_protocols = s.include_kernel = s.protocols.empty();
    return s;
}

snapshot_file::selection to_file(const scope& s)
{
    snapshot_file::selection out;
    out.tables = s.tables;
    // An empty protocol list reads back in of_file() as every protocol, so it is written only for
    // a scope with both flags set. Any other scope is spelled out by asking owns_protocol() about
    // each 8-bit value.
    if (!(s.all_protocols && s.include_kernel))
        for (unsigned p = 0; p < 256; ++p)
            if (s.owns_protocol(static_cast<uint8_t>(p)))
                out.protocols.push_back(static_cast<uint8_t>(p));
    return out;
}

// An empty return means success, and only then is `out` written; on a refusal the caller's `out`
// keeps its old value.
std::string within_file(const scope& asked, const snapshot_file::decoded& file, const std::string& path, scope& out)
{
    if (!file.has_selection) {
        out = asked;
        return "";
    }
    const scope held = of_file(file);
    if (const std::optional<scope> shared = apply_scope::both(asked, held)) {
        out = *shared;
        return "";
    }
    // Which of the two they share none of.
    scope tables_only = held;
    // Lifting the protocol limit from a copy of the file's scope leaves tables as the only
    // possible conflict. If `asked` still shares nothing with it, the tables are to blame;
    // otherwise the protocols are.
    tables_only.protocols.clear();
    tables_only.all_protocols = tables_only.include_kernel = true;
    if (!apply_scope::both(asked, tables_only))
        return path + " holds only " + tables_text(held) + " (saved with --table) and " + tables_text(asked) +
               (asked.tables.size() == 1 ? " was" : " were") + " asked for";
    if (!asked.protocols.empty())
        return path + " holds only " + protocols_text(held) + " (saved with --proto) and " + protocols_text(asked) +
               (asked.protocols.size() == 1 ? " was" : " were") + " asked for";
    // Here the tables overlap and the command line named no protocol, so its default set misses
    // what the file holds. The message spells out the options to give: held protocols bird and
    // static become " --proto bird --proto static".
    std::string give;
    for (const uint8_t p : held.protocols)
        give += " --proto " + route_names::protocol_name(p);
    return path + " holds only " + protocols_text(held) + " (saved with --proto) and apply takes " +
           (asked.all_protocols ? "every protocol but kernel" : "protocols unspec, boot and static") + "; give" + give +
           " to take " + (held.protocols.size() == 1 ? "it" : "them");
}

route_marks marks_of(std::span<const unsigned char> payload)
{
    route_marks m;
    // A payload too short for the fixed header gives all-zero marks, which the callers then test
    // against the scope like any others.
    if (payload.size() < sizeof(rtmsg))
        return m;
    m.table = payload[offsetof(rtmsg, rtm_table)];
    m.protocol = payload[offsetof(rtmsg, rtm_protocol)];
    const rtnl::attribute_index ix =
        rtnl::index_attributes(rtnl::payload_attributes(payload.data(), payload.size(), sizeof(rtmsg)));
    // Read after the header byte so that the attribute wins: rtm_table has 8 bits, and a table
    // such as 1000 fits only in RTA_TABLE.
    rtnl::read_u32(ix, RTA_TABLE, &m.table);
    rtnl::read_u32(ix, RTA_NH_ID, &m.nhid);
    return m;
}

bool takes(const scope& s, const route_marks& route)
{
    return s.owns_protocol(route.protocol) && s.owns_table(route.table);
}

bool takes_route(const scope& s, std::span<const unsigned char> payload, std::unordered_set<uint32_t>& used)
{
    const route_marks m = marks_of(payload);
    if (!takes(s, m))
        return false;
    // Id 0 stands for no object, so it never enters `used`. A route refused above adds nothing,
    // which keeps its objects out of the selection.
    if (m.nhid != 0)
        used.insert(m.nhid);
    return true;
}

bool takes(const scope& s, const policy_rule::rule& rule)
{
    if (!s.owns_protocol(rule.protocol))
        return false;
    // Without tables the action does not matter, so a goto or blackhole rule of an owned protocol
    // is taken.
    if (s.tables.empty())
        return true;
    return rule.action == FR_ACT_TO_TBL && s.owns_table(rule.table);
}

bool takes(const scope& s, const nexthop_object::object& object, const std::unordered_set<uint32_t>& used)
{
    return s.owns_protocol(object.protocol) && (s.tables.empty() || used.contains(object.id));
}

// With `used` {10} and a group 10 of members 1 and 2, `used` becomes {10, 1, 2}. Call it before
// filtering objects by `used`, or the members of a kept group are dropped.
void add_members(const std::vector<nexthop_object::object>& objects, std::unordered_set<uint32_t>& used)
{
    for (const nexthop_object::object& o : objects)
        if (o.is_group && used.contains(o.id))
            for (const nexthop_object::member& m : o.group)
                used.insert(m.id);
}

namespace {

// narrow_routes; the indexes of the routes kept, in order.
std::vector<uint32_t> kept_routes(const scope& s, snapshot_file::route_records& records,
                                  std::unordered_set<uint32_t>& used)
{
    std::vector<uint32_t> kept;
    std::vector<uint64_t> places;
    for (size_t i = 0; i < records.size(); ++i) {
        const route_marks m = marks_of(records.payload(i));
        if (!takes(s, m))
            continue;
        // Indexes are pushed in ascending order, in step with `places`: the route at kept[k] is
        // route k of the narrowed section. The deadline search in narrow_routes() relies on both.
        kept.push_back(static_cast<uint32_t>(i));
        places.push_back(records.places[i]);
        if (m.nhid != 0)
            used.insert(m.nhid);
    }
    // Replaced only after the loop, since until then the old indexes are still being read.
    records.places = std::move(places);
    return kept;
}

}  // namespace

void narrow_routes(const scope& s, snapshot_file::route_records& records, std::unordered_set<uint32_t>& used)
{
    (void)kept_routes(s, records, used);
}

void narrow_routes(const scope& s, snapshot_file::decoded& file, std::unordered_set<uint32_t>& used)
{
    // Both families add to the same set, because an object counts as used when a route of either
    // one refers to it.
    narrow_routes(s, file.routes, used);
    const std::vector<uint32_t> kept = kept_routes(s, file.routes6, used);
    // The deadlines follow their routes to their new indexes.
    std::vector<snapshot_file::deadline> deadlines;
    // A deadline names its route by the old index. With `kept` {0, 2, 5}, a deadline for route 5
    // is found at position 2 and now names route 2; one for route 3 lands on 5, does not match and
    // is dropped with its route.
    for (const snapshot_file::deadline& d : file.deadlines6)
        if (const auto at = std::lower_bound(kept.begin(), kept.end(), d.route); at != kept.end() && *at == d.route)
            deadlines.push_back({static_cast<uint32_t>(at - kept.begin()), d.at});
    file.deadlines6 = std::move(deadlines);
}

namespace {

template <typename State>
void narrow_state(const scope& s, State& state, std::unordered_set<uint32_t>& used)
{
    // Members go in before the erase, which tests each object against the finished set.
    add_members(state.nexthops, used);
    std::erase_if(state.nexthops, [&](const nexthop_object::object& o) { return !takes(s, o, used); });
    const auto out = [&s](const policy_rule::rule& r) { return !takes(s, r); };
    std::erase_if(state.rules, out);
    std::erase_if(state.rules6, out);
}

}  // namespace

// `used` is taken by value, so the members added here do not reach the caller's set.
void narrow(const scope& s, state_sections::saved_state& state, std::unordered_set<uint32_t> used)
{
    narrow_state(s, state, used);
}

void narrow(const scope& s, state_sections::live_state& state, std::unordered_set<uint32_t> used)
{
    narrow_state(s, state, used);
}

snapshot_file::route_records kept_records(const scope& s, const snapshot_file::route_records& records, bool rules,
                                          std::unordered_set<uint32_t> used)
{
    snapshot_file::route_records out;
    out.family = records.family;
    std::vector<nexthop_object::object> objects;
    // Objects are all decoded before any is judged, because a group may stand after its members in
    // the section. objects[i] stays in step with record i for the second loop. Rules need no such
    // pass, as `used` plays no part in taking them.
    if (!rules) {
        for (size_t i = 0; i < records.size(); ++i) {
            const std::span<const unsigned char> p = records.payload(i);
            objects.push_back(
                nexthop_object::decode(p.data(), p.size(), interfaces::names_of(records.interfaces(i))).value);
        }
        add_members(objects, used);
    }
    std::vector<snapshot_file::interface_name> names;
    for (size_t i = 0; i < records.size(); ++i) {
        const std::span<const unsigned char> p = records.payload(i);
        const bool taken = rules ? takes(s, policy_rule::decode(p.data(), p.size()).value) : takes(s, objects[i], used);
        if (!taken)
            continue;
        // Refilled for each record, so no interface name of an earlier one carries over.
        names.assign(records.interfaces(i).begin(), records.interfaces(i).end());
        out.append(p, names);
    }
    return out;
}

}  // namespace state_filter
