// SPDX-License-Identifier: MIT
// The text and JSON listings of show; see commands/show.h.
#include "commands/show.h"

#include "commands/selection.h"
#include "commands/show_fit.h"

#include "text/json.h"
#include "kinds/encap.h"
#include "kinds/names.h"
#include "kinds/state_sections.h"
#include "live/routes.h"
#include "text/buffer.h"
#include "text/escape.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <iterator>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <string_view>
#include <unordered_set>

namespace route_show {

namespace {

using route_names::append_number;
using route_payload::route_info;

constexpr size_t COLUMNS = 8;
constexpr std::array<std::string_view, COLUMNS> HEADINGS = {"DESTINATION", "GATEWAY", "INTERFACE", "SOURCE",
                                                            "TABLE",       "PROTO",   "METRIC",    "DETAILS"};
// The last column has no width: nothing follows it.
constexpr std::array<size_t, COLUMNS - 1> WIDTHS = {18, 15, 15, 15, 10, 10, 10};

}  // namespace

// The columns a code point takes on a terminal: 0 for a combining mark, 2
// for the wide (East Asian and emoji) ranges, 1 for the rest.
size_t code_point_width(uint32_t c)
{
    struct range {
        uint32_t first, last;
    };
    static constexpr range zero[] = {{0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x0610, 0x061a},
                                     {0x064b, 0x065f}, {0x0e31, 0x0e31}, {0x0e34, 0x0e3a}, {0x1ab0, 0x1aff},
                                     {0x1dc0, 0x1dff}, {0x200b, 0x200f}, {0x20d0, 0x20ff}, {0xfe00, 0xfe0f},
                                     {0xfe20, 0xfe2f}, {0xfeff, 0xfeff}};
    static constexpr range wide[] = {{0x1100, 0x115f},   {0x2e80, 0x303e},   {0x3041, 0x33ff},  {0x3400, 0x4dbf},
                                     {0x4e00, 0x9fff},   {0xa000, 0xa4cf},   {0xac00, 0xd7a3},  {0xf900, 0xfaff},
                                     {0xfe30, 0xfe4f},   {0xff00, 0xff60},   {0xffe0, 0xffe6},  {0x1f300, 0x1f64f},
                                     {0x1f900, 0x1f9ff}, {0x20000, 0x2fffd}, {0x30000, 0x3fffd}};
    const auto in = [c](const range& r) { return c >= r.first && c <= r.last; };
    if (std::any_of(std::begin(zero), std::end(zero), in))
        return 0;
    return std::any_of(std::begin(wide), std::end(wide), in) ? 2 : 1;
}

// The columns `text` takes on a UTF-8 terminal. The text is escaped
// already (an escaped byte stands as its escape, four ASCII columns); a
// byte outside a well-formed sequence shows as one replacement character.
size_t display_width(std::string_view text)
{
    // Most cells are ASCII, one column a byte.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return text.size();
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++width;
            ++i;
            continue;
        }
        const size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
        const std::string_view sequence = text.substr(i, len);
        if (len == 0 || sequence.size() < len || json_output::valid_utf8(sequence) != sequence) {
            ++width;
            ++i;
            continue;
        }
        uint32_t c = b & (0x7fu >> len);
        for (size_t k = 1; k < len; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3fu);
        width += code_point_width(c);
        i += len;
    }
    return width;
}

namespace {

// Pads the cell that began at `start` to its column's width, counted in
// the columns it takes on a terminal, and adds the two spaces between
// columns.
void close_cell(std::string& out, size_t start, size_t column)
{
    const size_t len = display_width(std::string_view(out).substr(start));
    out.append((len < WIDTHS[column] ? WIDTHS[column] - len : 0) + 2, ' ');
}

}  // namespace

void append_details(std::string& out, const route_info& r)
{
    const size_t start = out.size();
    if (r.type != RTN_UNICAST) {
        out += ' ';
        route_names::append_type(out, r.type);
    }
    if (r.src_len != 0 || r.src.present()) {
        out += " from ";
        route_words::append_source(out, r);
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
        out += ' ';
        route_words::append_realms(out, r.realms);
    }
    if (!r.metrics.empty()) {
        out += ' ';
        text_escape::append_escaped(out, route_words::metrics_text(r));
    }
    if (r.has_encap) {
        out += ' ';
        route_words::append_encap(out, r.encap_type, r.encap);
    }
    if (r.expires != 0) {
        out += " expires ";
        append_number(out, static_cast<uint64_t>(std::max(route_words::expires_seconds(r), 0)));
        out += "sec";
    }
    // Medium is what a route has unless told otherwise.
    if (r.has_pref && r.pref != 0) {
        out += " pref ";
        out += route_words::pref_name(r.pref);
    }
    if (out.size() > start)
        out.erase(start, 1);  // the first word's space
}

namespace {

// JSON by hand: the keys are the tool's own, and a value is copied between
// quotes when every byte is printable ASCII that needs no escape; any other
// text goes through RapidJSON's Writer (escapes, U+FFFD for bad UTF-8).
void append_string(std::string& out, std::string_view text)
{
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7f && b != '"' && b != '\\';
    });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    rapidjson::StringBuffer buffer;
    json_output::writer w(buffer);
    json_output::put(w, text);
    out.append(buffer.GetString(), buffer.GetSize());
}

void append_key(std::string& out, std::string_view key)
{
    out += '"';
    out += key;
    out += "\":";
}

void put_string(std::string& out, std::string_view key, std::string_view value)
{
    append_key(out, key);
    append_string(out, value);
    out += ',';
}

void put_uint(std::string& out, std::string_view key, uint64_t value)
{
    append_key(out, key);
    append_number(out, value);
    out += ',';
}

// A value built by one of the append functions, as a string.
template <typename F>
void put_made(std::string& out, std::string_view key, F make)
{
    append_key(out, key);
    const size_t start = out.size();
    out += '"';
    make(out);
    const std::string_view made(out.data() + start + 1, out.size() - start - 1);
    if (std::all_of(made.begin(), made.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b >= 0x20 && b < 0x7f && b != '"' && b != '\\';
        })) {
        out += "\",";
        return;
    }
    const std::string text(made);
    out.resize(start);
    append_string(out, text);
    out += ',';
}

void put_flags(std::string& out, uint32_t flags)
{
    append_key(out, "flags");
    out += '[';
    bool first = true;
    for (const route_words::flag_name& f : route_words::FLAG_NAMES)
        if ((flags & f.bit) != 0) {
            if (!first)
                out += ',';
            first = false;
            append_string(out, f.name);
        }
    out += "],";
}

void put_via(std::string& out, const route_payload::address& via)
{
    append_key(out, "via");
    out += "{\"family\":";
    append_string(out, route_words::family_name(via.family));
    out += ",\"host\":";
    append_string(out, route_words::address_text(via));
    out += "},";
}

void put_address(std::string& out, std::string_view key, const route_payload::address& a, const char* absent)
{
    append_key(out, key);
    out += '"';
    if (a.present())
        route_words::append_address(out, a);
    else
        out += absent;
    out += "\",";
}

// The object's last comma becomes its closing brace.
void close_object(std::string& out, char close)
{
    if (!out.empty() && out.back() == ',')
        out.back() = close;
    else
        out += close;
}

// A name of any bytes (an interface's, a congestion control's): the string
// made valid UTF-8, and beside it `key`_hex with the raw bytes where that
// changed it, so that different names never give equal objects.
void put_name(std::string& out, std::string_view key, std::string_view raw)
{
    put_string(out, key, raw);
    if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) ||
        json_output::valid_utf8(raw) == raw)
        return;
    append_key(out, std::string(key) + "_hex");
    append_string(out, json_output::hex(raw));
    out += ',';
}

// RTA_FLOW as ip -j gives it: "flow": {"from": realm, "to": realm}, "from"
// only where a source realm is set.
void put_flow(std::string& out, uint32_t realms)
{
    if (realms == 0)
        return;
    append_key(out, "flow");
    out += '{';
    if (realms >> 16 != 0)
        put_made(out, "from", [&](std::string& o) { route_names::append_realm(o, realms >> 16); });
    put_made(out, "to", [&](std::string& o) { route_names::append_realm(o, realms & 0xffff); });
    close_object(out, '}');
    out += ',';
}

// RTA_METRICS as ip -j gives it, an array of one object keyed by each
// metric's ip name ("congestion" for the congestion control, "ecn" for
// that feature, "features" for any other feature bits), the first of
// a repeated metric kept; ip gives no key for the locks, which come as
// "locked_metrics", an array of the names locked.
void put_metrics(std::string& out, const route_info& r)
{
    uint32_t locked = 0;
    uint64_t seen = 0;
    bool any = false;
    for (const route_payload::route_metric& m : r.metrics)
        if (m.type == RTAX_LOCK)
            locked = m.value;
        else
            any = true;
    if (any) {
        append_key(out, "metrics");
        out += "[{";
        for (const route_payload::route_metric& m : r.metrics) {
            const uint64_t bit = m.type < 64 ? uint64_t{1} << m.type : 0;
            if (m.type == RTAX_LOCK || (seen & bit) != 0)
                continue;
            seen |= bit;
            if (m.type == RTAX_CC_ALGO) {
                put_name(out, "congestion", m.text);
            } else if (m.type == RTAX_FEATURES && (m.value & RTAX_FEATURE_ECN) != 0) {
                // As ip -j has it: the ECN bit as the key "ecn" of no value.
                append_key(out, "ecn");
                out += "null,";
                if (const uint32_t rest = m.value & ~uint32_t{RTAX_FEATURE_ECN}; rest != 0)
                    put_uint(out, "features", rest);
            } else
                put_uint(out, route_words::metric_name(m.type), route_words::metric_number(m));
        }
        close_object(out, '}');
        out += "],";
    }
    if (locked == 0)
        return;
    append_key(out, "locked_metrics");
    out += '[';
    for (uint16_t type = RTAX_LOCK + 1; type < 32; ++type)
        if ((locked & (1u << type)) != 0) {
            append_string(out, route_words::metric_name(type));
            out += ',';
        }
    close_object(out, ']');
    out += ',';
}

// "encap" (the type, as ip -j names it) and "encap_args", the encap's own
// fields in an object of their own: ip -j writes them flat, where the
// tunnel's "dst" would overwrite the route's.
void put_encap(std::string& out, uint16_t type, const std::vector<unsigned char>& data)
{
    thread_local rapidjson::StringBuffer buffer;
    buffer.Clear();
    json_output::writer w(buffer);
    w.StartObject();
    lwt_encap::put_json(w, type, data.data(), data.size());
    w.EndObject();
    out.append(buffer.GetString() + 1, buffer.GetSize() - 2);  // without the braces
    out += ',';
}

using text_buffer::line_buffer;

// An address written straight into the buffer.
void put_address(line_buffer& o, const route_payload::address& a)
{
    o.commit(route_words::write_address(o.room(INET6_ADDRSTRLEN), a));
}

// A cell of the text listing, `columns` wide on a terminal, padded to its
// column's width and followed by the two spaces between columns.
void put_cell(line_buffer& o, std::string_view text, size_t columns, size_t column)
{
    o.put(text);
    o.put_repeated(' ', (columns < WIDTHS[column] ? WIDTHS[column] - columns : 0) + 2);
}

// The text of a value that repeats from route to route, and the columns it
// takes on a terminal.
struct remembered {
    text_buffer::remembered memo;
    size_t columns = 0;

    template <typename Key, typename F>
    std::string_view get(Key key, F make)
    {
        const std::string_view text = memo.get(key, make);
        if (memo.remade)
            columns = display_width(text);
        return text;
    }
};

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

void append_text(std::string& out, const route_info& r, const interfaces::names& names)
{
    // The cells of tables, protocols and interfaces, made once while they
    // repeat from route to route.
    thread_local remembered table, protocol, interface;
    const size_t line_start = out.size();
    {
        line_buffer o(out);
        char text[INET6_ADDRSTRLEN + 8];
        const auto cell = [&](const char* end, size_t column) {
            const std::string_view t(text, static_cast<size_t>(end - text));
            put_cell(o, t, t.size(), column);
        };
        if (r.prefix_len == 0 && (!r.dst.present() || std::all_of(std::begin(r.dst.bytes), std::end(r.dst.bytes),
                                                                  [](unsigned char b) { return b == 0; }))) {
            put_cell(o, "default", 7, 0);
        } else {
            char* end = r.dst.present()
                            ? route_words::write_address(text, r.dst)
                            : std::copy_n(r.family == AF_INET6 ? "::" : "0.0.0.0", r.family == AF_INET6 ? 2 : 7, text);
            *end++ = '/';
            cell(std::to_chars(end, text + sizeof text, r.prefix_len).ptr, 0);
        }
        if (r.gateway.present() || !r.via.present()) {
            cell(route_words::write_address(text, r.gateway), 1);
        } else {
            std::string via;
            route_words::append_gateway(via, r.gateway, r.via);
            put_cell(o, via, display_width(via), 1);
        }
        if (r.oif == 0) {
            put_cell(o, "", 0, 2);
        } else if (const std::string_view name = names ? names(r.oif) : std::string_view(); !name.empty()) {
            const std::string_view escaped =
                interface.get(name, [&](std::string& t) { text_escape::append_escaped(t, name); });
            put_cell(o, escaped, interface.columns, 2);
        } else {
            std::string unnamed;
            route_words::append_interface(unnamed, names, r.oif, true);
            put_cell(o, unnamed, unnamed.size(), 2);
        }
        cell(route_words::write_address(text, r.prefsrc), 3);
        // Each text made (and its width known) before the cell is put.
        const std::string_view table_text =
            table.get(r.table, [&](std::string& t) { route_names::append_table(t, r.table); });
        put_cell(o, table_text, table.columns, 4);
        const std::string_view protocol_text =
            protocol.get(r.protocol, [&](std::string& t) { route_names::append_protocol(t, r.protocol); });
        put_cell(o, protocol_text, protocol.columns, 5);
        cell(std::to_chars(text, text + sizeof text, r.metric).ptr, 6);
    }
    append_details(out, r);
    const size_t last = out.find_last_not_of(' ');
    out.resize(last == std::string::npos || last < line_start ? line_start : last + 1);
    out += '\n';
    for (const route_payload::nexthop& nh : r.nexthops) {
        out += "  ";
        route_words::append_nexthop(out, nh, names, true);
        out += '\n';
    }
}

void append_json(std::string& out, const route_info& r, size_t payload_len, const interfaces::names& names,
                 std::string_view nh_info)
{
    const char* const any = r.family == AF_INET6 ? "::" : "0.0.0.0";
    // The texts of a table's numbers and of one interface, kept from the
    // route before: most routes of a table share them.
    thread_local remembered family, table, protocol, scope, type, tos, dev, itf_name;
    {
        line_buffer o(out);
        o.put(R"({"kind":"route",)");
        o.put(
            family.get(r.family, [&](std::string& t) { put_string(t, "family", route_words::family_name(r.family)); }));
        // ip -j's keys; the record's own below them stay for one release.
        const unsigned host_length = r.family == AF_INET6 ? 128 : 32;
        o.put(R"("dst":")");
        if (r.prefix_len == host_length && r.dst.present()) {
            put_address(o, r.dst);
        } else if (r.prefix_len == 0 && (!r.dst.present() || std::all_of(std::begin(r.dst.bytes), std::end(r.dst.bytes),
                                                                         [](unsigned char b) { return b == 0; }))) {
            o.put("default");
        } else {
            if (r.dst.present())
                put_address(o, r.dst);
            else
                o.put(any);
            o.put("/");
            o.put_number(r.prefix_len);
        }
        o.put(R"(",)");
        if (r.gateway.present()) {
            o.put(R"("gateway":")");
            put_address(o, r.gateway);
            o.put(R"(",)");
        }
        const auto name_of = [](remembered& memo, std::string_view key, std::string_view raw) {
            return memo.get(raw, [&](std::string& t) { put_name(t, key, raw); });
        };
        const std::string_view name = r.oif != 0 && names ? names(r.oif) : std::string_view();
        if (r.oif != 0 && names)
            o.put(name_of(dev, "dev", name));
        if (r.prefsrc.present()) {
            o.put(R"("prefsrc":")");
            put_address(o, r.prefsrc);
            o.put(R"(",)");
        }
        o.put(R"("dest_ip":")");
        if (r.dst.present())
            put_address(o, r.dst);
        else
            o.put(any);
        // The prefix length as a mask of the route's family: "255.255.255.0",
        // "ffff:ffff:ffff:ffff::".
        route_payload::address mask;
        mask.family = r.family == AF_INET6 ? AF_INET6 : AF_INET;
        const size_t bits = std::min<size_t>(r.prefix_len, mask.family == AF_INET6 ? 128 : 32);
        std::fill_n(mask.bytes, bits / 8, 0xff);
        if (bits % 8 != 0)
            mask.bytes[bits / 8] = static_cast<unsigned char>(0xff00u >> (bits % 8));
        o.put(R"(","netmask_ip":")");
        put_address(o, mask);
        o.put(R"(","gw_ip":")");
        if (r.gateway.present())
            put_address(o, r.gateway);
        else
            o.put(any);
        o.put(R"(",)");
        o.put(name_of(itf_name, "itf_name", name));
        o.put(R"("src_ip":")");
        put_address(o, r.prefsrc);
        o.put(R"(","payload_len":)");
        o.put_number(payload_len);
        o.put(R"(,"prefix_len":)");
        o.put_number(r.prefix_len);
        o.put(",");
        o.put(table.get(r.table, [&](std::string& t) {
            put_made(t, "table", [&](std::string& x) { route_names::append_table(x, r.table); });
        }));
        o.put(protocol.get(r.protocol, [&](std::string& t) {
            put_made(t, "protocol", [&](std::string& x) { route_names::append_protocol(x, r.protocol); });
        }));
        o.put(scope.get(r.scope, [&](std::string& t) {
            put_made(t, "scope", [&](std::string& x) { route_names::append_scope(x, r.scope); });
        }));
        o.put(type.get(r.type, [&](std::string& t) {
            put_made(t, "type", [&](std::string& x) { route_names::append_type(x, r.type); });
        }));
        o.put(R"("metric":)");
        o.put_number(r.metric);
        o.put(",");
        o.put(tos.get(r.tos, [&](std::string& t) {
            put_made(t, "tos", [&](std::string& x) { route_names::append_tos(x, r.tos); });
        }));
        if (r.flags == 0)
            o.put(R"("flags":[],)");
    }
    if (r.flags != 0)
        put_flags(out, r.flags);
    if (r.src_len != 0 || r.src.present())
        put_made(out, "from", [&](std::string& o) { route_words::append_source(o, r); });
    if (r.has_pref)
        put_string(out, "pref", route_words::pref_name(r.pref));
    if (r.expires != 0) {
        append_key(out, "expires");
        out += std::to_string(route_words::expires_seconds(r));
        out += ',';
    }
    if (r.has_nhid)
        put_uint(out, "nhid", r.nhid);
    if (r.has_nhid && !nh_info.empty()) {
        append_key(out, "nh_info");
        out += nh_info;
        out += ',';
    }
    if (r.via.present())
        put_via(out, r.via);
    put_flow(out, r.realms);
    put_metrics(out, r);
    if (r.has_encap)
        put_encap(out, r.encap_type, r.encap);
    if (!r.nexthops.empty()) {
        append_key(out, "nexthops");
        out += '[';
        for (const route_payload::nexthop& nh : r.nexthops) {
            out += '{';
            if (nh.gateway.present())
                put_address(out, "gateway", nh.gateway, "");
            if (names)
                put_name(out, "dev", names(nh.ifindex));
            put_address(out, "gw_ip", nh.gateway, any);
            put_name(out, "itf_name", names ? names(nh.ifindex) : std::string_view());
            put_uint(out, "weight", nh.weight);
            put_flags(out, nh.flags);
            if (nh.via.present())
                put_via(out, nh.via);
            put_flow(out, nh.realms);
            if (nh.has_encap)
                put_encap(out, nh.encap_type, nh.encap);
            close_object(out, '}');
            out += ',';
        }
        close_object(out, ']');
        out += ',';
    }
    close_object(out, '}');
}

namespace {

using command_common::block_output;
using command_common::diagnostics;
using command_common::EXIT_FAILED;
using command_common::families;
using command_common::report_read_failure;

// The live nexthop objects or rules (`what`), listed; with `all`, the
// routes, objects and rules under headings, or one JSON object of the three.
// The rules of the families taken: in text the IPv6 ones under a heading
// of their own when both are listed, in JSON each with its family.
// With a selection, only what it takes: with tables, the objects that the
// routes it takes use (`used`).
int show_state(const std::string& what, bool as_json, const interfaces::names& names, families f,
               const state_filter::scope& selected, const std::unordered_set<uint32_t>& used)
{
    state_sections::live_state live = state_sections::read_live(names, f.inet6);
    if (!live.error.empty()) {
        std::fprintf(stderr, "route_snapshot: %s\n", live.error.c_str());
        return EXIT_FAILED;
    }
    if (!apply_scope::whole(selected))
        state_filter::narrow(selected, live, used);
    std::string out;
    if (what != "rules") {
        out += what == "all" ? (as_json ? ",\n\"nexthops\": " : "\nNexthop objects:\n") : "";
        state_sections::append_nexthops(
            out,
            f.inet == f.inet6 ? live.nexthops
                              : state_sections::objects_of_family(live.nexthops, f.inet ? AF_INET : AF_INET6),
            as_json);
    }
    if (what != "nexthops") {
        out += what == "all" ? (as_json ? ",\n\"rules\": " : "\nRules:\n") : "";
        std::vector<policy_rule::rule> rules = f.inet ? live.rules : std::vector<policy_rule::rule>();
        if (as_json || !f.inet)
            rules.insert(rules.end(), live.rules6.begin(), live.rules6.end());
        state_sections::append_rules(out, rules, as_json);
        if (!as_json && f.inet && f.inet6) {
            out += "\nIPv6 rules:\n";
            state_sections::append_rules(out, live.rules6, false);
        }
    }
    if (what == "all" && as_json)
        out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

}  // namespace

int command(const std::string& what, bool as_json, command_common::families f, const state_filter::scope& selected)
{
    live_routes::session s;
    s.log = diagnostics();
    interfaces::name_table links;
    if (!s.open() || !live_routes::read_links(s, links))
        return report_read_failure(s);
    const interfaces::names names = links.lookup();
    const bool whole = apply_scope::whole(selected);
    // The objects that the routes taken use, where only those are shown.
    std::unordered_set<uint32_t> used;
    const auto taken = [&](std::span<const unsigned char> payload) {
        if (whole)
            return true;
        const state_filter::route_marks m = state_filter::marks_of(payload);
        if (!state_filter::takes(selected, m))
            return false;
        if (m.nhid != 0)
            used.insert(m.nhid);
        return true;
    };
    if (what == "nexthops" || what == "rules") {
        if (what == "nexthops" && !selected.tables.empty()) {
            const auto note = [&](std::span<const unsigned char> payload) {
                (void)taken(payload);
                return true;
            };
            bool interrupted = false;
            if ((f.inet && !live_routes::dump_routes(s, AF_INET, note, &interrupted)) ||
                (f.inet6 && !live_routes::dump_routes(s, AF_INET6, note, &interrupted)))
                return report_read_failure(s);
        }
        return show_state(what, as_json, names, f, selected, used);
    }
    block_output out;
    if (what == "all")
        out.text += as_json ? "{\"routes\": " : "Routes:\n";
    json_output::array_lines listing;
    // On a terminal the columns fit its width; elsewhere they are fixed.
    const size_t columns = as_json ? 0 : terminal_width();
    std::optional<fitted_text> fitted;
    if (columns != 0)
        fitted.emplace(columns, utf8_locale());
    if (as_json)
        json_output::array_lines::open(out.text);
    else if (!fitted)
        route_show::append_heading(out.text);
    route_payload::route_info route;
    bool interrupted = false;
    // The objects' JSON, read at the first route through one.
    std::map<uint32_t, std::string> objects;
    bool objects_read = false;
    std::string objects_failed;
    const auto each = [&](std::span<const unsigned char> payload) {
        if (!taken(payload))
            return true;
        route_payload::decode(payload.data(), payload.size(), route);
        if (as_json) {
            listing.item(out.text);
            if (route.has_nhid && !objects_read) {
                objects_read = true;
                objects_failed = state_sections::object_json(names, objects);
            }
            const auto object = route.has_nhid ? objects.find(route.nhid) : objects.end();
            route_show::append_json(out.text, route, payload.size(), names,
                                    object == objects.end() ? std::string_view() : object->second);
        } else if (fitted) {
            fitted->add(out.text, route, names);
        } else {
            route_show::append_text(out.text, route, names);
        }
        out.maybe_flush();
        return true;
    };
    // IPv4 first, then IPv6, in one listing.
    const bool read = (!f.inet || live_routes::dump_routes(s, AF_INET, each, &interrupted)) &&
                      (!f.inet6 || live_routes::dump_routes(s, AF_INET6, each, &interrupted));
    if (as_json)
        listing.close(out.text);
    if (fitted)
        fitted->finish(out.text);
    if (as_json && what != "all")
        out.text += '\n';
    out.flush();
    if (!read)
        return report_read_failure(s);
    if (!objects_failed.empty()) {
        std::fprintf(stderr, "route_snapshot: %s\n", objects_failed.c_str());
        return EXIT_FAILED;
    }
    return what == "all" ? show_state(what, as_json, names, f, selected, used) : 0;
}

}  // namespace route_show
