// SPDX-License-Identifier: MIT
// Matching a saved table with the live one, place by place; see kinds/route/compare.h.
#include "kinds/route/compare.h"

#include "kinds/route/kernel_made.h"
#include "kinds/route/lifetime.h"

#include "text/json.h"
#include "kinds/encap.h"
#include "netlink/netlink.h"
#include "kinds/names.h"
#include "text/escape.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <linux/rtnetlink.h>
#include <unordered_map>
#include <utility>

namespace route_diff {

namespace {

using route_payload::route_info;

constexpr uint32_t NONE = UINT32_MAX;

using route_payload::place_key;

uint32_t hash_of(const place_key& k)
{
    return route_payload::hash(k);
}

place_key key_of(std::span<const unsigned char> payload)
{
    return route_payload::place_of(payload);
}

// The contents of a route that a difference is reported in, each as the
// text it is reported with.
constexpr std::array<const char*, 14> FIELDS = {"type",   "gateway", "device",   "source",  "protocol",
                                                "scope",  "nhid",    "nexthops", "metrics", "flags",
                                                "realms", "encap",   "pref",     "expires"};
using contents = std::array<std::string, FIELDS.size()>;

std::string flags_text(uint32_t flags)
{
    std::string text;
    route_words::append_flag_words(text, flags & ~route_payload::KERNEL_ONLY_FLAGS);
    return text.empty() ? text : text.substr(1);
}

contents contents_of(const route_info& i, const interfaces::names& names)
{
    contents c;
    c[0] = route_names::type_name(i.type);
    c[3] = route_words::address_text(i.prefsrc);
    c[4] = route_names::protocol_name(i.protocol);
    c[5] = route_names::scope_name(i.scope);
    c[8] = route_words::metrics_text(i);
    // The onlink flag of a route through an object is the object's.
    c[9] = flags_text(i.has_nhid ? i.flags & ~static_cast<uint32_t>(RTNH_F_ONLINK) : i.flags);
    // The values without their leading word: "realms 7 -> 3/4", "encap ip id 5 ... -> ip id 6 ...".
    route_words::append_realms(c[10], i.realms);
    c[10].erase(0, c[10].find(' ') + 1);
    if (i.has_nhid) {
        // A route through a nexthop object is its own attributes and the
        // object's id: the gateway, device, nexthops and encap the kernel
        // dumps on it are the object's, and compare as the object.
        c[6] = std::to_string(i.nhid);
        return c;
    }
    route_words::append_gateway(c[1], i.gateway, i.via);
    if (i.oif != 0)
        route_words::append_interface(c[2], names, i.oif, false);
    // One nexthop a line (no interface name holds a line break), so that a
    // difference can name the nexthop it is in.
    for (route_payload::nexthop nh : i.nexthops) {
        nh.flags = static_cast<uint8_t>(nh.flags & ~route_payload::KERNEL_ONLY_FLAGS);
        if (!c[7].empty())
            c[7] += '\n';
        route_words::append_nexthop(c[7], nh, names, false);
    }
    if (i.has_encap)
        c[11] = lwt_encap::words(i.encap_type, i.encap.data(), i.encap.size());
    if (i.has_pref)
        c[12] = route_words::pref_name(i.pref);
    // Whether the route expires, not the seconds left, which run down.
    if (i.expires != 0)
        c[13] = "yes";
    return c;
}

constexpr size_t NEXTHOPS = 7;

std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        out.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

// Two lists of as many nexthops differ nexthop by nexthop: "nexthop 2 via
// 10.0.0.3 dev v0 weight 1 -> encap ip ... via 10.0.0.3 dev v0 weight 1";
// lists of other lengths differ as wholes, "nexthops A B -> A".
void nexthop_differences(const std::string& a, const std::string& b, std::vector<field_difference>& out)
{
    const std::vector<std::string_view> mine = lines_of(a), theirs = lines_of(b);
    if (mine.size() != theirs.size() || mine.empty()) {
        std::string file = a, live = b;
        std::replace(file.begin(), file.end(), '\n', ' ');
        std::replace(live.begin(), live.end(), '\n', ' ');
        out.push_back({FIELDS[NEXTHOPS], std::move(file), std::move(live)});
        return;
    }
    constexpr std::string_view word = "nexthop ";
    const auto rest = [&](std::string_view nh) {
        return std::string(nh.substr(nh.starts_with(word) ? word.size() : 0));
    };
    for (size_t n = 0; n < mine.size(); ++n)
        if (mine[n] != theirs[n])
            out.push_back({"nexthop " + std::to_string(n + 1), rest(mine[n]), rest(theirs[n])});
}

std::vector<field_difference> differing(const contents& a, const contents& b)
{
    std::vector<field_difference> out;
    for (size_t k = 0; k < FIELDS.size(); ++k) {
        if (a[k] == b[k])
            continue;
        if (k == NEXTHOPS)
            nexthop_differences(a[k], b[k], out);
        else
            out.push_back({FIELDS[k], a[k], b[k]});
    }
    return out;
}

// Payloads kept in one buffer.
struct held_payloads {
    std::vector<unsigned char> bytes;
    std::vector<std::pair<size_t, size_t>> at;  // offset, length

    uint32_t add(std::span<const unsigned char> p)
    {
        at.emplace_back(bytes.size(), p.size());
        bytes.insert(bytes.end(), p.begin(), p.end());
        return static_cast<uint32_t>(at.size() - 1);
    }
    std::span<const unsigned char> get(uint32_t i) const { return {bytes.data() + at[i].first, at[i].second}; }
    void clear()
    {
        bytes.clear();
        at.clear();
    }
};

void put(json_output::writer& out, std::string_view key, std::string_view value)
{
    json_output::key(out, key);
    json_output::put(out, value);
}

}  // namespace

// A change found while the live routes came, made whole at the end.
struct pending {
    uint32_t file = 0;        // the file route it is reported at
    char kind = '~';          // '~' a pair that differs, 'o' a place's order
    uint32_t live_first = 0;  // in `held`
    uint32_t live_count = 0;
    uint32_t files_first = 0;  // 'o': in `order_files`
    uint32_t files_count = 0;
};

struct comparison::state {
    const snapshot_file::route_records& file;
    bool by_name;

    // The places of FILE: an open table of the first route of each, and
    // each route's successor in its place.
    struct slot {
        uint32_t first = NONE, last = NONE, hash = 0;
    };
    std::vector<slot> slots;
    std::vector<uint32_t> next;
    std::vector<uint8_t> seen;  // per file route: 1 once a live route of its place took it
    size_t cursor = 0;          // the file route the next live place is expected at

    std::vector<pending> changes;
    std::vector<uint32_t> order_files;
    held_payloads held;   // the live routes that changes name
    held_payloads added;  // the live routes FILE lacks, in live order
    held_payloads place;  // the live routes of the place being gathered
    place_key place_key_now;
    interfaces::names live_names;

    state(const snapshot_file::route_records& f, bool names) : file(f), by_name(names) {}

    uint32_t find_place(const place_key& k, uint32_t h) const
    {
        if (slots.empty())
            return NONE;
        const size_t mask = slots.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const slot& s = slots[i];
            if (s.first == NONE)
                return NONE;
            if (s.hash == h && key_of(file.payload(s.first)) == k)
                return static_cast<uint32_t>(i);
        }
    }

    void index_file()
    {
        const size_t n = file.size();
        size_t size = 16;
        while (size < 2 * n)
            size *= 2;
        slots.assign(size, slot{});
        next.assign(n, NONE);
        const size_t mask = size - 1;
        for (size_t r = 0; r < n; ++r) {
            const place_key k = key_of(file.payload(r));
            const uint32_t h = hash_of(k);
            for (size_t i = h & mask;; i = (i + 1) & mask) {
                slot& s = slots[i];
                if (s.first == NONE) {
                    s = {static_cast<uint32_t>(r), static_cast<uint32_t>(r), h};
                    break;
                }
                if (s.hash == h && key_of(file.payload(s.first)) == k) {
                    next[s.last] = static_cast<uint32_t>(r);
                    s.last = static_cast<uint32_t>(r);
                    break;
                }
            }
        }
    }

    interfaces::names file_names(const interfaces::name_table& names) const
    {
        if (!by_name)
            return {};
        return [&names](uint32_t index) { return names.find(index); };
    }
    interfaces::names live_side_names() const { return by_name ? live_names : interfaces::names(); }

    // True when a live route is byte for byte the saved one and each
    // interface it names has its saved name (or, without names, its index).
    bool same_bytes_and_names(uint32_t r, std::span<const unsigned char> live) const
    {
        const std::span<const unsigned char> mine = file.payload(r);
        if (mine.size() != live.size() || std::memcmp(mine.data(), live.data(), live.size()) != 0)
            return false;
        if (!by_name)
            return true;
        const snapshot_file::interface_list names = file.interfaces(r);
        return std::all_of(names.begin(), names.end(), [this](const snapshot_file::interface_name itf) {
            return live_names && live_names(itf.index) == itf.name;
        });
    }

    // The dump's order is the file's when the file was saved from this
    // table: while the live places follow FILE's one for one, each is
    // checked against the routes at the cursor, in sequence, and the index
    // of FILE's places is built only at the first place that does not.
    bool follows_cursor()
    {
        const size_t n = place.at.size();
        if (cursor + n > file.size())
            return false;
        for (size_t k = 0; k < n; ++k)
            if (!(key_of(file.payload(cursor + k)) == place_key_now) ||
                !same_bytes_and_names(static_cast<uint32_t>(cursor + k), place.get(static_cast<uint32_t>(k))))
                return false;
        // The place must end where the live one does.
        if (cursor + n < file.size() && key_of(file.payload(cursor + n)) == place_key_now)
            return false;
        for (size_t k = 0; k < n; ++k)
            seen[cursor + k] = 1;
        cursor += n;
        return true;
    }

    // Pairs the gathered live routes of one place with FILE's.
    void settle_place()
    {
        if (place.at.empty())
            return;
        if (slots.empty()) {
            if (follows_cursor()) {
                place.clear();
                return;
            }
            index_file();
        }
        const uint32_t s = find_place(place_key_now, hash_of(place_key_now));
        // The common case: a place of one route on each side, byte for byte
        // the same, decoded by no one.
        if (s != NONE && place.at.size() == 1 && next[slots[s].first] == NONE && seen[slots[s].first] == 0 &&
            same_bytes_and_names(slots[s].first, place.get(0))) {
            seen[slots[s].first] = 1;
            place.clear();
            return;
        }
        std::vector<uint32_t> saved;
        if (s != NONE)
            for (uint32_t r = slots[s].first; r != NONE; r = next[r])
                if (seen[r] == 0)
                    saved.push_back(r);
        const size_t m = saved.size(), n = place.at.size();

        std::vector<contents> theirs(n);
        route_info info;
        for (size_t l = 0; l < n; ++l) {
            const std::span<const unsigned char> p = place.get(static_cast<uint32_t>(l));
            route_payload::decode(p.data(), p.size(), info);
            theirs[l] = contents_of(info, live_side_names());
        }
        std::vector<contents> ours(m);
        interfaces::name_table names;
        for (size_t f = 0; f < m; ++f) {
            const std::span<const unsigned char> p = file.payload(saved[f]);
            route_payload::decode(p.data(), p.size(), info);
            names.load(file.interfaces(saved[f]));
            ours[f] = contents_of(info, file_names(names));
        }

        // Equal routes pair off first, each file route with the first free
        // live one; a place of many routes goes through a table.
        std::vector<uint32_t> partner(m, NONE);
        std::vector<uint8_t> used(n, 0);
        if (m * n <= 4096) {
            for (size_t f = 0; f < m; ++f)
                for (size_t l = 0; l < n; ++l)
                    if (used[l] == 0 && ours[f] == theirs[l]) {
                        partner[f] = static_cast<uint32_t>(l);
                        used[l] = 1;
                        break;
                    }
        } else {
            std::unordered_multimap<std::string, uint32_t> free_live;
            const auto joined = [](const contents& c) {
                std::string text;
                for (const std::string& v : c)
                    text.append(v).push_back('\x1f');
                return text;
            };
            for (size_t l = n; l-- > 0;)
                free_live.emplace(joined(theirs[l]), static_cast<uint32_t>(l));
            for (size_t f = 0; f < m; ++f) {
                const auto [first, last] = free_live.equal_range(joined(ours[f]));
                auto best = last;
                for (auto it = first; it != last; ++it)
                    if (best == last || it->second < best->second)
                        best = it;
                if (best != last) {
                    partner[f] = best->second;
                    used[best->second] = 1;
                    free_live.erase(best);
                }
            }
        }
        // The rest pair in order: the same place, other contents.
        size_t l = 0;
        for (size_t f = 0; f < m; ++f) {
            if (partner[f] != NONE)
                continue;
            while (l < n && used[l] != 0)
                ++l;
            if (l == n)
                break;
            used[l] = 1;
            partner[f] = static_cast<uint32_t>(l);
            changes.push_back({saved[f], '~', held.add(place.get(static_cast<uint32_t>(l))), 1, 0, 0});
        }
        // A place is an ordered list: the kernel forwards by its first
        // route. Paired routes that stand in another order are a change of
        // the place's order, whatever else changed in it.
        bool in_order = true;
        uint32_t previous = 0;
        bool any = false;
        for (size_t f = 0; f < m; ++f) {
            if (partner[f] == NONE)
                continue;
            seen[saved[f]] = 1;
            if (any && partner[f] < previous)
                in_order = false;
            previous = partner[f];
            any = true;
        }
        for (size_t k = 0; k < n; ++k)
            if (used[k] == 0)
                added.add(place.get(static_cast<uint32_t>(k)));
        if (!in_order && !kernel_made::one_per_link(place_key_now)) {
            pending p{saved[0],
                      'o',
                      static_cast<uint32_t>(held.at.size()),
                      static_cast<uint32_t>(n),
                      static_cast<uint32_t>(order_files.size()),
                      static_cast<uint32_t>(m)};
            for (size_t k = 0; k < n; ++k)
                held.add(place.get(static_cast<uint32_t>(k)));
            order_files.insert(order_files.end(), saved.begin(), saved.end());
            changes.push_back(p);
        }
        place.clear();
    }
};

std::vector<field_difference> differences(const route_info& saved, const interfaces::names& saved_names,
                                          const route_info& live, const interfaces::names& live_names)
{
    return differing(contents_of(saved, saved_names), contents_of(live, live_names));
}

std::string difference_text(const route_info& saved, const interfaces::names& saved_names, const route_info& live,
                            const interfaces::names& live_names)
{
    return differences_text(differences(saved, saved_names, live, live_names));
}

std::string key_text(const route_info& r)
{
    std::string text = route_words::destination_text(r);
    if (r.src_len != 0 || r.src.present())
        text += " from " + route_words::source_text(r);
    if (r.tos != 0)
        text += " tos " + route_names::tos_name(r.tos);
    if (r.table != RT_TABLE_MAIN)
        text += " table " + route_names::table_name(r.table);
    if (r.metric != 0)
        text += " metric " + std::to_string(r.metric);
    return text;
}

comparison::comparison(const snapshot_file::route_records& file, bool by_name, interfaces::names live_names)
    : s_(std::make_unique<state>(file, by_name))
{
    s_->live_names = std::move(live_names);
    s_->seen.assign(file.size(), 0);
}

comparison::~comparison() = default;

void comparison::add_live(std::span<const unsigned char> payload)
{
    state& s = *s_;
    const place_key k = key_of(payload);
    if (!s.place.at.empty() && !(k == s.place_key_now))
        s.settle_place();
    if (s.place.at.empty())
        s.place_key_now = k;
    s.place.add(payload);
}

size_t comparison::finish_with(void (*emit)(const change&, void*), void* context)
{
    state& s = *s_;
    s.settle_place();
    std::stable_sort(s.changes.begin(), s.changes.end(),
                     [](const pending& a, const pending& b) { return a.file < b.file; });
    size_t count = 0;
    route_info info, other;
    interfaces::name_table names;
    const auto describe_file = [&](uint32_t r) {
        const std::span<const unsigned char> p = s.file.payload(r);
        route_payload::decode(p.data(), p.size(), info);
        route_payload::keep_own_part(info);
        names.load(s.file.interfaces(r));
        return route_words::describe(info, s.file_names(names), false);
    };
    const auto describe_held = [&](const held_payloads& from, uint32_t i) {
        const std::span<const unsigned char> p = from.get(i);
        route_payload::decode(p.data(), p.size(), other);
        route_payload::keep_own_part(other);
        return route_words::describe(other, s.live_side_names(), false);
    };
    auto next_change = s.changes.begin();
    for (uint32_t r = 0; r < s.file.size(); ++r) {
        if (s.seen[r] == 0) {
            change c{'-', {}, describe_file(r), {}};
            c.key_route = info;
            emit(c, context);
            ++count;
        }
        for (; next_change != s.changes.end() && next_change->file == r; ++next_change) {
            const pending& p = *next_change;
            change c{'~', {}, "", {}};
            if (p.kind == '~') {
                const std::span<const unsigned char> mine = s.file.payload(r);
                route_payload::decode(mine.data(), mine.size(), info);
                names.load(s.file.interfaces(r));
                const std::span<const unsigned char> live = s.held.get(p.live_first);
                route_payload::decode(live.data(), live.size(), other);
                c.differences = differences(info, s.file_names(names), other, s.live_side_names());
            } else {
                field_difference d{"order", "", ""};
                for (uint32_t k = 0; k < p.files_count; ++k)
                    d.file += (k == 0 ? "" : "; ") + describe_file(s.order_files[p.files_first + k]);
                for (uint32_t k = 0; k < p.live_count; ++k)
                    d.live += (k == 0 ? "" : "; ") + describe_held(s.held, p.live_first + k);
                c.differences.push_back(std::move(d));
                const std::span<const unsigned char> mine = s.file.payload(r);
                route_payload::decode(mine.data(), mine.size(), info);
            }
            c.key_route = info;
            c.route = key_text(info);
            emit(c, context);
            ++count;
        }
    }
    for (uint32_t i = 0; i < s.added.at.size(); ++i) {
        change c{'+', {}, describe_held(s.added, i), {}};
        c.key_route = other;
        emit(c, context);
        ++count;
    }
    return count;
}

void append_text(std::string& out, const change& c)
{
    std::string line = std::string(1, c.kind) + " " + c.route;
    if (!c.differences.empty())
        line += ": " + differences_text(c.differences);
    text_escape::append_escaped(out, line);
    out += '\n';
}

void append_json(std::string& out, const change& c)
{
    thread_local rapidjson::StringBuffer buffer;
    buffer.Clear();
    json_output::writer w(buffer);
    w.StartObject();
    put(w, "change", std::string(1, c.kind));
    put(w, "kind", "route");
    put(w, "family", route_words::family_name(c.key_route.family));
    put(w, "dst", route_words::destination_text(c.key_route));
    if (c.key_route.src_len != 0 || c.key_route.src.present())
        put(w, "from", route_words::source_text(c.key_route));
    put(w, "table", route_names::table_name(c.key_route.table));
    put(w, "tos", route_names::tos_name(c.key_route.tos));
    json_output::key(w, "metric");
    w.Uint(c.key_route.metric);
    json_output::put_name(w, "route", c.route);
    if (c.kind == '~')
        put_differences(w, c.differences);
    w.EndObject();
    out.append(buffer.GetString(), buffer.GetSize());
}

namespace {

// Calls `keep(i, ticks)` for each of FILE's IPv6 routes that diff compares,
// with the ticks it has left now (0 for a route that does not expire);
// counts the others in `left_out`.
template <typename F>
void for_each_compared6(const snapshot_file::decoded& file, size_t& left_out, F&& keep)
{
    const uint64_t now = route_lifetime::now();
    for (size_t i = 0; i < file.routes6.size(); ++i) {
        if (kernel_made::of_a_link_local_address(file.routes6.payload(i))) {
            ++left_out;
            continue;
        }
        keep(i, route_lifetime::ticks_at(route_lifetime::of_saved6(file, i, now), now));
    }
}

}  // namespace

snapshot_file::route_records without_link_local_locals(const snapshot_file::decoded& file, size_t& left_out)
{
    snapshot_file::route_records kept;
    kept.family = AF_INET6;
    std::vector<snapshot_file::interface_name> names;
    std::vector<unsigned char> copy;
    for_each_compared6(file, left_out, [&](size_t i, int32_t ticks) {
        const std::span<const unsigned char> p = file.routes6.payload(i);
        names.assign(file.routes6.interfaces(i).begin(), file.routes6.interfaces(i).end());
        if (ticks == 0) {
            kept.append(p, names);
            return;
        }
        copy.assign(p.begin(), p.end());
        route_lifetime::set_ticks(copy, ticks);
        kept.append(copy, names);
    });
    return kept;
}

snapshot_file::route_records take_compared6(snapshot_file::decoded& file, size_t& left_out)
{
    std::vector<uint64_t> places;
    std::vector<std::pair<size_t, int32_t>> ticks;  // of the routes that expire
    for_each_compared6(file, left_out, [&](size_t i, int32_t t) {
        places.push_back(file.routes6.places[i]);
        if (t != 0)
            ticks.emplace_back(i, t);
    });
    // The records stay where they are in the file's buffer; only the
    // time left is written into them.
    for (const auto& [i, t] : ticks) {
        const std::span<const unsigned char> p = file.routes6.payload(i);
        unsigned char* at = file.routes6.bytes.data() + (p.data() - file.routes6.bytes.data());
        route_lifetime::set_ticks({at, p.size()}, t);
    }
    snapshot_file::route_records kept = std::move(file.routes6);
    kept.places = std::move(places);
    file.routes6 = {};
    file.deadlines6.clear();
    return kept;
}

}  // namespace route_diff
