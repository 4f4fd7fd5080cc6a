// SPDX-License-Identifier: MIT
// The text and JSON listings of show; see route_show.h.
#include "route_show.h"

#include "json_output.h"
#include "route_names.h"

#include <array>
#include <linux/rtnetlink.h>
#include <string_view>

namespace route_show {

namespace {

using route_names::append_number;
using route_payload::route_info;

// append_heading and append_text both number their cells from 0 to 6 against these arrays, so
// adding or moving a column means changing the arrays and both functions.
constexpr size_t COLUMNS = 8;
constexpr std::array<std::string_view, COLUMNS> HEADINGS = {"DESTINATION", "GATEWAY", "INTERFACE", "SOURCE",
                                                            "TABLE",       "PROTO",   "METRIC",    "DETAILS"};
// The last column has no width: nothing follows it.
constexpr std::array<size_t, COLUMNS - 1> WIDTHS = {18, 15, 15, 15, 10, 10, 10};

// Pads the cell that began at `start` to its column's width and adds the
// two spaces between columns.
void close_cell(std::string& out, size_t start, size_t column)
{
    const size_t len = out.size() - start;
    out.append((len < WIDTHS[column] ? WIDTHS[column] - len : 0) + 2, ' ');
}

// The DETAILS cell, appended to `out`.
void append_details(std::string& out, const route_info& r)
{
    // Every part below brings its own leading space, so any of them can come first. A unicast
    // route of usual scope with nexthop id 7 and realms 3 builds " nhid 7 realms 3", and the erase
    // at the end drops the first space.
    const size_t start = out.size();
    if (r.type != RTN_UNICAST) {
        out += ' ';
        route_names::append_type(out, r.type);
    }
    if (r.tos != 0) {
        out += " tos ";
        route_names::append_tos(out, r.tos);
    }
    if (r.has_nhid) {
        out += " nhid ";
        append_number(out, r.nhid);
    }
    if (!route_words::usual_scope(r)) {
        out += " scope ";
        route_names::append_scope(out, r.scope);
    }
    route_words::append_flag_words(out, r.flags);
    if (r.realms != 0) {
        out += " realms ";
        append_number(out, r.realms);
    }
    if (!r.metrics.empty()) {
        out += ' ';
        // Escaped because a congestion control metric carries a name taken from the payload, and
        // this text goes to a terminal.
        route_payload::append_escaped(out, route_words::metrics_text(r));
    }
    if (r.has_encap)
        out += " encap";
    if (out.size() > start)
        out.erase(start, 1);  // the first word's space
}

// Writes an array even when no named bit is set, so the key written before it always has a value.
// Bits outside FLAG_NAMES are dropped.
void put_flags(json_output::writer& out, uint32_t flags)
{
    out.StartArray();
    for (const route_words::flag_name& f : route_words::FLAG_NAMES)
        if ((flags & f.bit) != 0)
            out.String(f.name.data(), static_cast<rapidjson::SizeType>(f.name.size()));
    out.EndArray();
}

// Writes both key and value, so an object must be open in `out`. The family is given because a via
// gateway need not share the route's family.
void put_via(json_output::writer& out, const route_payload::address& via)
{
    json_output::key(out, "via");
    out.StartObject();
    json_output::key(out, "family");
    json_output::put(out, route_words::family_name(via.family));
    json_output::key(out, "host");
    json_output::put(out, route_words::address_text(via));
    out.EndObject();
}

void put_string(json_output::writer& out, std::string_view name, std::string_view value)
{
    json_output::key(out, name);
    json_output::put(out, value);
}

// Takes 64 bits so that the size_t payload length and the 32-bit fields both fit unchanged.
void put_uint(json_output::writer& out, std::string_view name, uint64_t value)
{
    json_output::key(out, name);
    out.Uint64(value);
}

// The library's dotted text of an address: "0.0.0.0" (or "") when absent.
std::string dotted(const route_payload::address& a, const char* absent)
{
    return a.present() ? route_words::address_text(a) : absent;
}

std::string netmask(uint8_t prefix_len)
{
    const uint32_t mask = prefix_len == 0 ? 0 : prefix_len >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix_len)) - 1);
    route_payload::address a;
    a.family = 2;  // AF_INET
    // Shifts of 24, 16, 8 and 0 store the highest byte first, whatever the host's byte order.
    for (size_t i = 0; i < 4; ++i)
        a.bytes[i] = static_cast<unsigned char>(mask >> (24 - 8 * i));
    return route_words::address_text(a);
}

}  // namespace

void append_heading(std::string& out)
{
    for (size_t c = 0; c + 1 < COLUMNS; ++c) {
        const size_t start = out.size();
        out += HEADINGS[c];
        close_cell(out, start, c);
    }
    out += HEADINGS[COLUMNS - 1];
    out += '\n';
}

void append_text(std::string& out, const route_info& r, const route_words::interface_names& names)
{
    // `out` may already hold earlier rows, so the trimming below needs to know where this one
    // begins.
    const size_t line_start = out.size();
    size_t start = out.size();
    route_words::append_destination(out, r);
    close_cell(out, start, 0);
    start = out.size();
    route_words::append_gateway(out, r.gateway, r.via);
    close_cell(out, start, 1);
    start = out.size();
    // Without an interface the cell stays empty but is still closed, which keeps the later columns
    // in place.
    if (r.oif != 0)
        route_words::append_interface(out, names, r.oif, true);
    close_cell(out, start, 2);
    start = out.size();
    route_words::append_address(out, r.prefsrc);
    close_cell(out, start, 3);
    start = out.size();
    route_names::append_table(out, r.table);
    close_cell(out, start, 4);
    start = out.size();
    route_names::append_protocol(out, r.protocol);
    close_cell(out, start, 5);
    start = out.size();
    append_number(out, r.metric);
    close_cell(out, start, 6);
    append_details(out, r);
    // When DETAILS is empty the padding of the METRIC cell would trail the row. The lower bound
    // keeps the trim from reaching into text that was in `out` before.
    const size_t last = out.find_last_not_of(' ');
    out.resize(last == std::string::npos || last < line_start ? line_start : last + 1);
    out += '\n';
    for (const route_payload::nexthop& nh : r.nexthops) {
        out += "  ";
        route_words::append_nexthop(out, nh, names, true);
        out += '\n';
    }
}

void append_json(std::string& out, const route_info& r, size_t payload_len, const route_words::interface_names& names)
{
    // One buffer for every object: a listing of a million routes allocates once.
    thread_local rapidjson::StringBuffer buffer;
    // The buffer still holds the previous object written on this thread, so it is emptied before
    // the writer starts.
    buffer.Clear();
    json_output::writer w(buffer);
    w.StartObject();
    put_string(w, "dest_ip", dotted(r.dst, "0.0.0.0"));
    put_string(w, "netmask_ip", netmask(r.prefix_len));
    put_string(w, "gw_ip", dotted(r.gateway, "0.0.0.0"));
    // `names` may be an empty function, which must not be called; the key is still written, with
    // an empty string.
    put_string(w, "itf_name", r.oif != 0 && names ? names(r.oif) : std::string_view());
    put_string(w, "src_ip", dotted(r.prefsrc, ""));
    put_uint(w, "payload_len", payload_len);
    put_uint(w, "prefix_len", r.prefix_len);
    put_string(w, "table", route_names::table_name(r.table));
    put_string(w, "protocol", route_names::protocol_name(r.protocol));
    put_string(w, "scope", route_names::scope_name(r.scope));
    put_string(w, "type", route_names::type_name(r.type));
    put_uint(w, "metric", r.metric);
    put_string(w, "tos", route_names::tos_name(r.tos));
    json_output::key(w, "flags");
    put_flags(w, r.flags);
    // From here on keys appear only when the route has the data; all those above are in every
    // object.
    if (r.has_nhid)
        put_uint(w, "nhid", r.nhid);
    // gw_ip shows RTA_GATEWAY alone, so a gateway given by RTA_VIA is found only under this key.
    if (r.via.present())
        put_via(w, r.via);
    if (!r.nexthops.empty()) {
        json_output::key(w, "nexthops");
        w.StartArray();
        for (const route_payload::nexthop& nh : r.nexthops) {
            w.StartObject();
            put_string(w, "gw_ip", dotted(nh.gateway, "0.0.0.0"));
            put_string(w, "itf_name", names ? names(nh.ifindex) : std::string_view());
            put_uint(w, "weight", nh.weight);
            json_output::key(w, "flags");
            put_flags(w, nh.flags);
            if (nh.via.present())
                put_via(w, nh.via);
            w.EndObject();
        }
        w.EndArray();
    }
    w.EndObject();
    // Appends the bare object with no comma or newline, so separating the objects of a list is
    // left to the caller.
    out.append(buffer.GetString(), buffer.GetSize());
}

}  // namespace route_show
