// SPDX-License-Identifier: MIT
// Matching a saved table with the live one; see route_diff.h.
#include "route_diff.h"

#include "json_output.h"

#include <cstring>
#include <linux/rtnetlink.h>
#include <map>
#include <tuple>

namespace route_diff {

namespace {

using route_payload::route_info;

using route_key = std::tuple<uint32_t, uint32_t, uint8_t, uint8_t, uint32_t>;

// Covers the same five fields that key_text prints, so two routes match exactly when their key
// texts describe the same route. The destination is copied as raw bytes; the resulting integer
// depends on the machine's byte order, which does no harm because keys are only tested for
// equality and grouped.
route_key key_of(const route_info& r)
{
    uint32_t dst = 0;
    std::memcpy(&dst, r.dst.bytes, 4);
    return {r.table, dst, r.prefix_len, r.tos, r.metric};
}

// The contents of a route that a difference can be reported in, each as
// the text it is reported with. Interfaces are names when compared by name,
// "if<index>" otherwise.
struct field {
    // Not owned: contents_of passes string literals only.
    const char* what;
    std::string value;

    // Leaves `what` out, which works because contents_of adds the same labels in the same order
    // for every route.
    friend bool operator==(const field& a, const field& b) { return a.value == b.value; }
};
using contents = std::vector<field>;

// The returned function keeps a reference to `r`, so the route must outlive it. By index the
// result is an empty function, which callers have to test before calling. An index the route has
// no name for gives "", which later turns into "if<index>".
route_payload::name_resolver names_of(const named_route& r, bool by_name)
{
    if (!by_name)
        return {};
    return [&r](uint32_t ifindex) {
        for (const auto& [index, name] : r.interfaces)
            if (index == ifindex)
                return name;
        return std::string();
    };
}

std::string gateway_text(const route_payload::address& gateway, const route_payload::address& via)
{
    // A plain gateway wins over a via; the via carries its family in front, as in "inet6 fe80::1",
    // so the same text cannot stand for two families.
    if (gateway.present())
        return route_payload::address_text(gateway);
    if (via.present())
        return route_payload::family_name(via.family) + " " + route_payload::address_text(via);
    return "";
}

std::string flags_text(uint32_t flags)
{
    std::string text;
    // Masking before naming means that two routes differing only in kernel-set flags get equal
    // text and pair off as equal.
    for (const std::string_view name : route_payload::flag_names(flags & ~route_payload::KERNEL_ONLY_FLAGS)) {
        if (!text.empty())
            text += ' ';
        text += name;
    }
    return text;
}

// Adds a fixed number of fields in a fixed order, because compare walks two results side by side
// by position. An absent value is added as "" rather than skipped, which keeps the positions
// aligned and lets "absent" differ from a value.
contents contents_of(const named_route& r, bool by_name)
{
    const route_info& i = r.info;
    const route_payload::name_resolver names = names_of(r, by_name);
    // With no name known, interface 7 reads "if7". When only one side knows the name, that counts
    // as a difference in the device.
    const auto device = [&](uint32_t ifindex) {
        const std::string name = names ? names(ifindex) : std::string();
        return name.empty() ? "if" + std::to_string(ifindex) : name;
    };
    // All nexthops become one text, so their order matters, and a change of one weight reports the
    // whole list on both sides.
    std::string nexthops;
    for (const route_payload::nexthop& nh : i.nexthops) {
        nexthops += nexthops.empty() ? "nexthop" : " nexthop";
        if (const std::string gateway = gateway_text(nh.gateway, nh.via); !gateway.empty())
            nexthops += " via " + gateway;
        nexthops += " dev " + device(nh.ifindex) + " weight " + std::to_string(nh.weight);
        if (const std::string flags = flags_text(nh.flags); !flags.empty())
            nexthops += " " + flags;
        if (nh.realms != 0)
            nexthops += " realms " + std::to_string(nh.realms);
    }
    contents c;
    const auto add = [&](const char* what, std::string value) { c.push_back({what, std::move(value)}); };
    add("gateway", gateway_text(i.gateway, i.via));
    add("device", i.oif != 0 ? device(i.oif) : "");
    add("source", route_payload::address_text(i.prefsrc));
    add("protocol", route_payload::protocol_name(i.protocol));
    add("scope", route_payload::scope_name(i.scope));
    add("type", route_payload::type_name(i.type));
    // Presence is taken from has_nhid and not from the number, so an id of 0 would still differ
    // from no id.
    add("nhid", i.has_nhid ? std::to_string(i.nhid) : "");
    add("nexthops", nexthops);
    add("metrics", route_payload::metrics_text(i));
    add("flags", flags_text(i.flags));
    add("realms", i.realms != 0 ? std::to_string(i.realms) : "");
    // The decoder keeps only whether an encapsulation is there, so its presence is all that is
    // compared.
    add("encap", i.has_encap ? "encap" : "");
    return c;
}

// Names stay raw here (the `false`), since text() escapes the finished line; escaping twice would
// be wasted work.
change whole_route(char kind, const named_route& r, bool by_name)
{
    return {kind, r.info, route_payload::describe(r.info, names_of(r, by_name), false), {}};
}

void put(json_output::writer& out, std::string_view key, std::string_view value)
{
    json_output::key(out, key);
    json_output::put(out, value);
}

std::string or_none(const std::string& value)
{
    return value.empty() ? "(none)" : value;
}

}  // namespace

std::string key_text(const route_info& r)
{
    std::string text = route_payload::destination_text(r);
    if (r.tos != 0)
        text += " tos " + route_payload::tos_name(r.tos);
    if (r.table != RT_TABLE_MAIN)
        text += " table " + route_payload::table_name(r.table);
    if (r.metric != 0)
        text += " metric " + std::to_string(r.metric);
    return text;
}

std::vector<change> compare(const std::vector<named_route>& file, const std::vector<named_route>& live, bool by_name)
{
    // A multimap keeps entries with equal keys in insertion order, so the candidates under one key
    // come out in live order, which the second pass relies on.
    std::multimap<route_key, size_t> live_by_key;
    for (size_t i = 0; i < live.size(); ++i)
        live_by_key.emplace(key_of(live[i].info), i);
    std::vector<contents> live_contents(live.size());
    for (size_t i = 0; i < live.size(); ++i)
        live_contents[i] = contents_of(live[i], by_name);
    // Marks live routes already paired, so that each is used at most once; whatever stays unmarked
    // at the end is reported as '+'.
    std::vector<bool> live_used(live.size(), false);

    // Equal routes pair off first, whatever their order under the key.
    std::vector<contents> file_contents(file.size());
    std::vector<bool> file_matched(file.size(), false);
    // This pass must finish before any '~' is decided. Take A and B in the file and B and C live,
    // all under one key: here B pairs with B, and A is then reported as changed to C. In a single
    // pass A would take the live B, and two changes would come out instead of one.
    for (size_t f = 0; f < file.size(); ++f) {
        file_contents[f] = contents_of(file[f], by_name);
        const auto [first, last] = live_by_key.equal_range(key_of(file[f].info));
        for (auto it = first; it != last && !file_matched[f]; ++it)
            if (!live_used[it->second] && live_contents[it->second] == file_contents[f])
                file_matched[f] = live_used[it->second] = true;
    }

    std::vector<change> changes;
    for (size_t f = 0; f < file.size(); ++f) {
        if (file_matched[f])
            continue;
        const auto [first, last] = live_by_key.equal_range(key_of(file[f].info));
        auto other = first;
        // Skips live routes that are already paired; the first free one under the key becomes the
        // counterpart.
        while (other != last && live_used[other->second])
            ++other;
        if (other == last) {
            changes.push_back(whole_route('-', file[f], by_name));
            continue;
        }
        live_used[other->second] = true;
        change c{'~', file[f].info, key_text(file[f].info), {}};
        const contents& ours = file_contents[f];
        const contents& theirs = live_contents[other->second];
        // At least one field differs here: had this live route been equal, it would have been free
        // in the first pass too, and the file's route would have taken it then.
        for (size_t k = 0; k < ours.size(); ++k)
            if (ours[k].value != theirs[k].value)
                c.differences.push_back({ours[k].what, ours[k].value, theirs[k].value});
        changes.push_back(std::move(c));
    }
    for (size_t l = 0; l < live.size(); ++l)
        if (!live_used[l])
            changes.push_back(whole_route('+', live[l], by_name));
    return changes;
}

std::string text(const std::vector<change>& changes)
{
    std::string out;
    for (const change& c : changes) {
        std::string line = std::string(1, c.kind) + " " + c.route;
        for (size_t i = 0; i < c.differences.size(); ++i) {
            const difference& d = c.differences[i];
            // The first difference follows ": ", later ones ", ".
            line += (i == 0 ? ": " : ", ") + d.what + " " + or_none(d.file) + " -> " + or_none(d.live);
        }
        // Escaped before the line end is added, so a control character inside a name cannot split
        // the line while the real newline stays intact.
        out += route_payload::escape_control(line);
        out += '\n';
    }
    return out;
}

// The brackets, commas and newlines of the array are written by hand around a fresh writer for
// each object, which gives one compact object a line in a shared buffer.
std::string json(const std::vector<change>& changes)
{
    rapidjson::StringBuffer buffer;
    buffer.Put('[');
    for (size_t i = 0; i < changes.size(); ++i) {
        const change& c = changes[i];
        // The first object follows "[\n", later ones ",\n".
        buffer.Put(i == 0 ? '\n' : ',');
        if (i != 0)
            buffer.Put('\n');
        json_output::writer out(buffer);
        out.StartObject();
        put(out, "change", std::string(1, c.kind));
        put(out, "dst", route_payload::destination_text(c.key_route));
        put(out, "table", route_payload::table_name(c.key_route.table));
        put(out, "tos", route_payload::tos_name(c.key_route.tos));
        json_output::key(out, "metric");
        out.Uint(c.key_route.metric);
        put(out, "route", c.route);
        if (c.kind == '~') {
            json_output::key(out, "differences");
            out.StartArray();
            for (const difference& d : c.differences) {
                out.StartObject();
                put(out, "what", d.what);
                put(out, "file", d.file);
                put(out, "live", d.live);
                out.EndObject();
            }
            out.EndArray();
        }
        out.EndObject();
    }
    // With no changes this newline is left out and the result is "[]\n".
    if (!changes.empty())
        buffer.Put('\n');
    buffer.Put(']');
    buffer.Put('\n');
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace route_diff
