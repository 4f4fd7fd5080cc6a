// SPDX-License-Identifier: MIT
// The text and JSON listings of show; see route_show.h.
#include "route_show.h"

#include "json_output.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <numeric>
#include <linux/rtnetlink.h>
#include <vector>

namespace route_show {

namespace {

using route_payload::address_text;
using route_payload::escape_control;
using route_payload::route_info;

constexpr size_t COLUMNS = 8;
constexpr std::array<std::string_view, COLUMNS> HEADINGS = {"DESTINATION", "GATEWAY", "INTERFACE", "SOURCE",
                                                            "TABLE",       "PROTO",   "METRIC",    "DETAILS"};

route_info decode_entry(const route_entry& e)
{
    if (e.payload == nullptr)
        return {};
    return route_payload::decode(reinterpret_cast<const unsigned char*>(e.payload), e.payload_len);
}

void append_number(std::string& out, uint32_t value)
{
    char digits[10];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, static_cast<size_t>(end - digits));
}

void append_destination(std::string& out, const route_info& r)
{
    if (r.prefix_len == 0 &&
        (!r.dst.present() || (r.dst.bytes[0] | r.dst.bytes[1] | r.dst.bytes[2] | r.dst.bytes[3]) == 0)) {
        out += "default";
        return;
    }
    if (r.dst.present())
        route_payload::append_address(out, r.dst);
    else
        out += "0.0.0.0";
    out += '/';
    append_number(out, r.prefix_len);
}

void append_gateway(std::string& out, const route_payload::address& gateway, const route_payload::address& via)
{
    if (gateway.present()) {
        route_payload::append_address(out, gateway);
    } else if (via.present()) {
        out += route_payload::family_name(via.family);
        out += ' ';
        route_payload::append_address(out, via);
    }
}

std::string interface_name(const route_payload::name_resolver& names, uint32_t ifindex)
{
    std::string name = names ? names(ifindex) : std::string();
    return name.empty() ? "if" + std::to_string(ifindex) : escape_control(name);
}

// ip gives a route without a gateway the scope link, and one with a gateway
// the scope global, unless told otherwise: only the other scopes are shown.
bool usual_scope(const route_info& r)
{
    const bool gateway = r.gateway.present() || r.via.present() || r.has_nhid ||
                         std::any_of(r.nexthops.begin(), r.nexthops.end(), [](const route_payload::nexthop& nh) {
                             return nh.gateway.present() || nh.via.present();
                         });
    return r.scope == (gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
}

// The DETAILS cell, appended to `out`.
void append_details(std::string& out, const route_info& r)
{
    const size_t start = out.size();
    if (r.tos != 0)
        out.append(" tos ").append(route_payload::tos_name(r.tos));
    if (r.has_nhid) {
        out += " nhid ";
        append_number(out, r.nhid);
    }
    if (!usual_scope(r))
        out.append(" scope ").append(route_payload::scope_name(r.scope));
    route_payload::append_flag_words(out, r.flags);
    if (r.realms != 0) {
        out += " realms ";
        append_number(out, r.realms);
    }
    if (!r.metrics.empty())
        out.append(" ").append(route_payload::metrics_text(r));
    if (r.has_encap)
        out += " encap";
    if (out.size() > start)
        out.erase(start, 1);  // the first word's space
}

std::string nexthop_line(const route_payload::nexthop& nh, const route_payload::name_resolver& names)
{
    std::string line = "  nexthop";
    if (nh.gateway.present() || nh.via.present()) {
        line += " via ";
        append_gateway(line, nh.gateway, nh.via);
    }
    line += " dev " + interface_name(names, nh.ifindex);
    line += " weight " + std::to_string(nh.weight);
    route_payload::append_flag_words(line, nh.flags);
    if (nh.realms != 0)
        line += " realms " + std::to_string(nh.realms);
    return line;
}

void put_flags(json_output::writer& out, uint32_t flags)
{
    out.StartArray();
    for (const route_payload::flag_name& f : route_payload::FLAG_NAMES)
        if ((flags & f.bit) != 0)
            out.String(f.name.data(), static_cast<rapidjson::SizeType>(f.name.size()));
    out.EndArray();
}

void put_via(json_output::writer& out, const route_payload::address& via)
{
    json_output::key(out, "via");
    out.StartObject();
    json_output::key(out, "family");
    json_output::put(out, route_payload::family_name(via.family));
    json_output::key(out, "host");
    json_output::put(out, address_text(via));
    out.EndObject();
}

void put_string(json_output::writer& out, std::string_view name, std::string_view value)
{
    json_output::key(out, name);
    json_output::put(out, value);
}

void put_uint(json_output::writer& out, std::string_view name, uint32_t value)
{
    json_output::key(out, name);
    out.Uint(value);
}

void put_record(json_output::writer& out, const route_entry& e, const route_payload::name_resolver& names)
{
    const route_info r = decode_entry(e);
    out.StartObject();
    put_string(out, "dest_ip", field_text(e.dest_ip));
    put_string(out, "netmask_ip", field_text(e.netmask_ip));
    put_string(out, "gw_ip", field_text(e.gw_ip));
    put_string(out, "itf_name", field_text(e.itf_name));
    put_string(out, "src_ip", field_text(e.src_ip));
    put_uint(out, "payload_len", e.payload_len);
    put_uint(out, "prefix_len", r.prefix_len);
    put_string(out, "table", route_payload::table_name(r.table));
    put_string(out, "protocol", route_payload::protocol_name(r.protocol));
    put_string(out, "scope", route_payload::scope_name(r.scope));
    put_string(out, "type", route_payload::type_name(r.type));
    put_uint(out, "metric", r.metric);
    put_string(out, "tos", route_payload::tos_name(r.tos));
    json_output::key(out, "flags");
    put_flags(out, r.flags);
    if (r.has_nhid)
        put_uint(out, "nhid", r.nhid);
    if (r.via.present())
        put_via(out, r.via);
    if (!r.nexthops.empty()) {
        json_output::key(out, "nexthops");
        out.StartArray();
        for (const route_payload::nexthop& nh : r.nexthops) {
            out.StartObject();
            put_string(out, "gw_ip", nh.gateway.present() ? address_text(nh.gateway) : "0.0.0.0");
            put_string(out, "itf_name", names ? names(nh.ifindex) : std::string());
            put_uint(out, "weight", nh.weight);
            json_output::key(out, "flags");
            put_flags(out, nh.flags);
            if (nh.via.present())
                put_via(out, nh.via);
            out.EndObject();
        }
        out.EndArray();
    }
    out.EndObject();
}

}  // namespace

std::string_view field_text(const char (&field)[16])
{
    return std::string_view(field, strnlen(field, sizeof field));
}

std::string text_listing(const route_entry* routes, int count, const route_payload::name_resolver& names)
{
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    // Every cell's text, one after another in `arena`; ends[k] is where
    // cell k (row k / COLUMNS, column k % COLUMNS) ends.
    std::string arena;
    arena.reserve(n * 96 + 128);
    std::vector<size_t> ends;
    ends.reserve((n + 1) * COLUMNS);
    const auto close_cell = [&] { ends.push_back(arena.size()); };
    for (const std::string_view heading : HEADINGS) {
        arena += heading;
        close_cell();
    }
    // Nexthop lines, each after the row it belongs to.
    std::vector<std::pair<size_t, std::string>> nexthop_lines;

    for (size_t i = 0; i < n; ++i) {
        const route_entry& e = routes[i];
        const route_info r = decode_entry(e);
        if (e.payload == nullptr)
            arena += field_text(e.dest_ip);
        else
            append_destination(arena, r);
        close_cell();
        append_gateway(arena, r.gateway, r.via);
        close_cell();
        if (const std::string_view dev = field_text(e.itf_name); !dev.empty())
            route_payload::append_escaped(arena, dev);
        else if (r.oif != 0)
            arena += interface_name(names, r.oif);
        close_cell();
        arena += field_text(e.src_ip);
        close_cell();
        arena += route_payload::table_name(r.table);
        close_cell();
        arena += route_payload::protocol_name(r.protocol);
        close_cell();
        append_number(arena, r.metric);
        close_cell();
        append_details(arena, r);
        close_cell();
        for (const route_payload::nexthop& nh : r.nexthops)
            nexthop_lines.emplace_back(i + 1, nexthop_line(nh, names));
    }

    std::array<size_t, COLUMNS> width{};
    for (size_t k = 0, begin = 0; k < ends.size(); begin = ends[k++])
        width[k % COLUMNS] = std::max(width[k % COLUMNS], ends[k] - begin);
    std::string out;
    out.reserve(arena.size() + (n + 1) * (2 * COLUMNS + 1) +
                (n + 1) * std::accumulate(width.begin(), width.end(), 0ul));
    auto next_nexthop = nexthop_lines.begin();
    for (size_t row = 0, begin = 0; row <= n; ++row) {
        const size_t line_start = out.size();
        for (size_t c = 0; c < COLUMNS; ++c) {
            const size_t end = ends[row * COLUMNS + c];
            out.append(arena, begin, end - begin);
            if (c + 1 < COLUMNS)
                out.append(width[c] - (end - begin) + 2, ' ');
            begin = end;
        }
        const size_t last = out.find_last_not_of(' ');
        out.resize(last == std::string::npos || last < line_start ? line_start : last + 1);
        out += '\n';
        for (; next_nexthop != nexthop_lines.end() && next_nexthop->first == row; ++next_nexthop) {
            out += next_nexthop->second;
            out += '\n';
        }
    }
    return out;
}

std::string json_listing(const route_entry* routes, int count, const route_payload::name_resolver& names)
{
    rapidjson::StringBuffer buffer;
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    buffer.Reserve(n * 400 + 8);
    buffer.Put('[');
    for (size_t i = 0; i < n; ++i) {
        buffer.Put(i == 0 ? '\n' : ',');
        if (i != 0)
            buffer.Put('\n');
        // One writer a record: the array around the records is written by
        // hand, so that each record sits on a line of its own.
        json_output::writer out(buffer);
        put_record(out, routes[i], names);
    }
    if (n != 0)
        buffer.Put('\n');
    buffer.Put(']');
    buffer.Put('\n');
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace route_show
