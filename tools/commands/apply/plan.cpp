// SPDX-License-Identifier: MIT
// The plan of an apply; see commands/apply/plan.h.
#include "commands/apply/plan.h"

#include "kinds/names.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <sys/socket.h>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace apply_plan {

namespace {

// How many users of an object a refusal names before it counts the rest.
constexpr size_t NAMED_USERS = 5;

struct scoping {
    const apply_scope::scope& scope;
    const sections& managed;
    std::map<std::tuple<kind, reason, uint32_t>, size_t> seen;  // -> index in plan::left
    plan& out;

    void leave(const item& it, reason why, uint32_t value, bool from_file)
    {
        const auto [at, fresh] = seen.emplace(std::make_tuple(it.what, why, value), out.left.size());
        if (fresh)
            out.left.push_back({it.what, why, value, 0, 0});
        left_out& entry = out.left[at->second];
        ++(from_file ? entry.file : entry.live);
    }

    bool section_of(kind what) const
    {
        return what == kind::route ? managed.routes : what == kind::object ? managed.objects : managed.rules;
    }

    // In scope, or counted with the reason it is not. Objects under --table
    // are judged later, by their use.
    bool owns(const item& it, bool from_file)
    {
        if (it.what == kind::route && it.family != AF_INET) {
            leave(it, reason::family, it.family, from_file);
            return false;
        }
        if (!section_of(it.what)) {
            leave(it, reason::no_section, 0, from_file);
            return false;
        }
        if (!scope.owns_protocol(it.protocol)) {
            leave(it, reason::protocol, it.protocol, from_file);
            return false;
        }
        if (scope.narrowed() && it.what == kind::rule && it.table == 0) {
            leave(it, reason::no_table, 0, from_file);
            return false;
        }
        if (it.what != kind::object && !scope.owns_table(it.table)) {
            leave(it, reason::table, it.table, from_file);
            return false;
        }
        return true;
    }
};

void mark_scope(scoping& s, const std::vector<item>& items, std::vector<bool>& in_scope, bool from_file)
{
    in_scope.assign(items.size(), false);
    for (size_t i = 0; i < items.size(); ++i)
        in_scope[i] = s.owns(items[i], from_file);
}

// With --table, the objects in scope are those that in-scope routes use,
// with the members of those that are groups.
std::unordered_set<uint32_t> used_objects(const std::vector<item>& file, const std::vector<bool>& file_in,
                                          const std::vector<item>& live, const std::vector<bool>& live_in)
{
    std::unordered_set<uint32_t> used;
    const auto routes = [&](const std::vector<item>& items, const std::vector<bool>& in) {
        for (size_t i = 0; i < items.size(); ++i)
            if (in[i] && items[i].what == kind::route && items[i].nhid != 0)
                used.insert(items[i].nhid);
    };
    routes(file, file_in);
    routes(live, live_in);
    const auto members = [&](const std::vector<item>& items) {
        for (const item& it : items)
            if (it.what == kind::object && used.contains(it.nhid))
                used.insert(it.members.begin(), it.members.end());
    };
    members(file);
    members(live);
    return used;
}

// ---------------------------------------------------------------- routes

struct place {
    std::span<const size_t> file;  // in-scope file routes, in file order
    std::span<const size_t> live;  // in-scope live routes, in the kernel's order
    bool mixed = false;            // the live place also holds routes out of scope
};

struct route_steps {
    std::vector<step> make_first;  // places whose routes need no gateway
    std::vector<step> make_then;
    std::vector<step> remove_gateway;  // the deletes, gateway routes first
    std::vector<step> remove_direct;
};

bool same_lists(std::span<const size_t> f, std::span<const size_t> l, const std::vector<item>& file,
                const std::vector<item>& live)
{
    return f.size() == l.size() && std::equal(f.begin(), f.end(), l.begin(),
                                              [&](size_t a, size_t b) { return file[a].content == live[b].content; });
}

void plan_place(const place& p, const std::vector<item>& file, const std::vector<item>& live, route_steps& out)
{
    if (same_lists(p.file, p.live, file, live))
        return;
    const bool direct = std::none_of(p.file.begin(), p.file.end(), [&](size_t f) { return file[f].needs_gateway; });
    std::vector<step>& make = direct ? out.make_first : out.make_then;
    const auto remove_later = [&](size_t l) {
        (live[l].needs_gateway ? out.remove_gateway : out.remove_direct)
            .push_back({operation::remove, kind::route, SIZE_MAX, l});
    };
    if (p.file.empty()) {
        for (const size_t l : p.live)
            remove_later(l);
        return;
    }

    // The live list as it stands while the place is rebuilt: live indexes,
    // or SIZE_MAX for the route the file's first one replaced.
    std::vector<size_t> current(p.live.begin(), p.live.end());
    const auto content_of = [&](size_t l, size_t position) -> const std::string& {
        return l == SIZE_MAX ? file[p.file[position]].content : live[l].content;
    };
    if (!p.mixed && !current.empty() && live[current[0]].content != file[p.file[0]].content) {
        // The route in use changes. Where the file's first route stands
        // further back, the routes before it go and it moves up, else the
        // first is replaced in place: either way the place never empties.
        const auto behind = std::find_if(current.begin() + 1, current.end(),
                                         [&](size_t l) { return live[l].content == file[p.file[0]].content; });
        if (behind != current.end()) {
            for (auto it = current.begin(); it != behind; ++it)
                make.push_back({operation::remove, kind::route, SIZE_MAX, *it});
            current.erase(current.begin(), behind);
        } else {
            make.push_back({operation::replace, kind::route, p.file[0], current[0]});
            current[0] = SIZE_MAX;
        }
    }
    size_t same = 0;
    while (same < current.size() && same < p.file.size() &&
           content_of(current[same], same) == file[p.file[same]].content)
        ++same;

    // What stands behind the common start goes, and the file's rest is
    // appended behind it. A route that only moves must go before it can
    // come back; otherwise the new routes come first and the old ones go
    // with the other deletes.
    std::unordered_set<std::string_view> staying;
    for (size_t i = same; i < current.size(); ++i)
        staying.insert(content_of(current[i], i));
    const bool moves = std::any_of(p.file.begin() + static_cast<std::ptrdiff_t>(same), p.file.end(),
                                   [&](size_t f) { return staying.contains(file[f].content); });
    for (size_t i = same; i < current.size() && moves; ++i)
        make.push_back({operation::remove, kind::route, SIZE_MAX, current[i]});
    for (size_t i = same; i < p.file.size(); ++i) {
        const bool first = i == 0 && (moves || current.empty()) && !p.mixed;
        make.push_back({first ? operation::add : operation::append, kind::route, p.file[i], SIZE_MAX});
    }
    for (size_t i = same; i < current.size() && !moves; ++i)
        remove_later(current[i]);
}

route_steps plan_routes(const std::vector<item>& file, const std::vector<item>& live, const plan& p)
{
    // Each route's place, then each place's routes side by side in two
    // arrays (file's, live's), in their order: no allocation per place.
    constexpr size_t NONE = SIZE_MAX;
    std::unordered_map<std::string_view, size_t> by_key;
    by_key.reserve(file.size() + live.size());
    std::vector<size_t> file_place(file.size(), NONE), live_place(live.size(), NONE);
    std::vector<bool> mixed;
    const auto place_of = [&](const item& it) {
        const auto [at, fresh] = by_key.emplace(it.key, mixed.size());
        if (fresh)
            mixed.push_back(false);
        return at->second;
    };
    for (size_t f = 0; f < file.size(); ++f)
        if (p.file_in_scope[f] && file[f].what == kind::route)
            file_place[f] = place_of(file[f]);
    for (size_t l = 0; l < live.size(); ++l) {
        if (live[l].what != kind::route || live[l].family != AF_INET)
            continue;
        // An out-of-scope route in a place means that the place's first
        // route may be one the plan must not replace.
        const size_t at = place_of(live[l]);
        if (p.live_in_scope[l])
            live_place[l] = at;
        else
            mixed[at] = true;
    }
    const auto group = [&](const std::vector<size_t>& place_of_item, std::vector<size_t>& begin,
                           std::vector<size_t>& order) {
        begin.assign(mixed.size() + 1, 0);
        for (const size_t at : place_of_item)
            if (at != NONE)
                ++begin[at + 1];
        for (size_t i = 1; i < begin.size(); ++i)
            begin[i] += begin[i - 1];
        order.resize(begin.back());
        std::vector<size_t> next(begin.begin(), begin.end() - 1);
        for (size_t i = 0; i < place_of_item.size(); ++i)
            if (place_of_item[i] != NONE)
                order[next[place_of_item[i]]++] = i;
    };
    std::vector<size_t> file_begin, file_order, live_begin, live_order;
    group(file_place, file_begin, file_order);
    group(live_place, live_begin, live_order);

    route_steps out;
    const std::span<const size_t> files(file_order), lives(live_order);
    for (size_t at = 0; at < mixed.size(); ++at)
        plan_place({files.subspan(file_begin[at], file_begin[at + 1] - file_begin[at]),
                    lives.subspan(live_begin[at], live_begin[at + 1] - live_begin[at]), mixed[at]},
                   file, live, out);
    return out;
}

// ---------------------------------------------------------------- objects

// The out-of-scope live items that deleting or replacing object `id`
// changes: routes using it or a group holding it, and such groups.
std::vector<size_t> outside_users(uint32_t id, const std::vector<item>& live, const std::vector<bool>& live_in)
{
    std::unordered_set<uint32_t> ids{id};
    std::vector<size_t> users;
    for (size_t l = 0; l < live.size(); ++l) {
        const item& it = live[l];
        if (it.what == kind::object && std::find(it.members.begin(), it.members.end(), id) != it.members.end()) {
            ids.insert(it.nhid);
            if (!live_in[l])
                users.push_back(l);
        }
    }
    for (size_t l = 0; l < live.size(); ++l)
        if (live[l].what == kind::route && !live_in[l] && live[l].nhid != 0 && ids.contains(live[l].nhid))
            users.push_back(l);
    return users;
}

void plan_objects(const std::vector<item>& file, const std::vector<item>& live, plan& p, std::vector<step>& make,
                  std::vector<step>& remove)
{
    std::unordered_map<std::string_view, size_t> live_by_id;
    for (size_t l = 0; l < live.size(); ++l)
        if (p.live_in_scope[l] && live[l].what == kind::object)
            live_by_id.emplace(live[l].key, l);
    std::unordered_set<std::string_view> in_file;
    std::vector<step> singles, groups;
    for (size_t f = 0; f < file.size(); ++f) {
        if (!p.file_in_scope[f] || file[f].what != kind::object)
            continue;
        in_file.insert(file[f].key);
        std::vector<step>& into = file[f].members.empty() ? singles : groups;
        const auto at = live_by_id.find(file[f].key);
        if (at == live_by_id.end()) {
            into.push_back({operation::add, kind::object, f, SIZE_MAX});
        } else if (live[at->second].content != file[f].content) {
            if (const std::vector<size_t> users = outside_users(file[f].nhid, live, p.live_in_scope); !users.empty())
                p.refusals.push_back({true, at->second, users});
            else
                into.push_back({operation::replace, kind::object, f, at->second});
        }
    }
    make.insert(make.end(), singles.begin(), singles.end());
    make.insert(make.end(), groups.begin(), groups.end());

    std::vector<step> gone_groups, gone_singles;
    for (size_t l = 0; l < live.size(); ++l) {
        if (!p.live_in_scope[l] || live[l].what != kind::object || in_file.contains(live[l].key))
            continue;
        if (const std::vector<size_t> users = outside_users(live[l].nhid, live, p.live_in_scope); !users.empty())
            p.refusals.push_back({false, l, users});
        else
            (live[l].members.empty() ? gone_singles : gone_groups)
                .push_back({operation::remove, kind::object, SIZE_MAX, l});
    }
    remove.insert(remove.end(), gone_groups.begin(), gone_groups.end());
    remove.insert(remove.end(), gone_singles.begin(), gone_singles.end());
}

// ---------------------------------------------------------------- rules

void plan_rules(const std::vector<item>& file, const std::vector<item>& live, const plan& p, std::vector<step>& add,
                std::vector<step>& remove)
{
    // Identical rules may stand side by side: as many of each as the file has.
    std::unordered_map<std::string_view, std::vector<size_t>> live_by_key;
    for (size_t l = 0; l < live.size(); ++l)
        if (p.live_in_scope[l] && live[l].what == kind::rule)
            live_by_key[live[l].key].push_back(l);
    std::unordered_map<std::string_view, size_t> wanted;
    for (size_t f = 0; f < file.size(); ++f) {
        if (!p.file_in_scope[f] || file[f].what != kind::rule)
            continue;
        const size_t n = ++wanted[file[f].key];
        const auto at = live_by_key.find(file[f].key);
        if (at == live_by_key.end() || at->second.size() < n)
            add.push_back({operation::add, kind::rule, f, SIZE_MAX});
    }
    for (size_t l = 0; l < live.size(); ++l) {
        if (!p.live_in_scope[l] || live[l].what != kind::rule)
            continue;
        const auto at = wanted.find(live[l].key);
        if (at == wanted.end() || at->second == 0)
            remove.push_back({operation::remove, kind::rule, SIZE_MAX, l});
        else
            --at->second;
    }
}

void append_all(std::vector<step>& to, const std::vector<step>& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

const char* kind_words(kind what)
{
    return what == kind::route ? "routes" : what == kind::object ? "nexthop objects" : "rules";
}

const char* section_name(kind what)
{
    return what == kind::route ? "routes" : what == kind::object ? "nexthops" : "rules";
}

}  // namespace

plan make(const std::vector<item>& file, const std::vector<item>& live, const apply_scope::scope& scope,
          const sections& managed)
{
    plan p;
    scoping s{scope, managed, {}, p};
    mark_scope(s, file, p.file_in_scope, true);
    mark_scope(s, live, p.live_in_scope, false);
    if (scope.narrowed()) {
        const std::unordered_set<uint32_t> used = used_objects(file, p.file_in_scope, live, p.live_in_scope);
        const auto narrow = [&](const std::vector<item>& items, std::vector<bool>& in, bool from_file) {
            for (size_t i = 0; i < items.size(); ++i)
                if (in[i] && items[i].what == kind::object && !used.contains(items[i].nhid)) {
                    in[i] = false;
                    s.leave(items[i], reason::unused_object, 0, from_file);
                }
        };
        narrow(file, p.file_in_scope, true);
        narrow(live, p.live_in_scope, false);
    }

    std::vector<step> objects_make, objects_remove, rules_add, rules_remove;
    plan_objects(file, live, p, objects_make, objects_remove);
    const route_steps routes = plan_routes(file, live, p);
    plan_rules(file, live, p, rules_add, rules_remove);

    append_all(p.steps, objects_make);
    append_all(p.steps, routes.make_first);
    append_all(p.steps, routes.make_then);
    append_all(p.steps, rules_add);
    append_all(p.steps, rules_remove);
    append_all(p.steps, routes.remove_gateway);
    append_all(p.steps, routes.remove_direct);
    append_all(p.steps, objects_remove);
    return p;
}

std::string refusal_text(const refusal& r, const std::vector<item>& live)
{
    std::string text = std::string(r.replacing ? "replacing" : "deleting") + " nexthop object " +
                       std::to_string(live[r.object].nhid) + " would also change what is out of scope: ";
    for (size_t i = 0; i < r.users.size() && i < NAMED_USERS; ++i)
        text += (i == 0 ? "" : ", ") + live[r.users[i]].text;
    if (r.users.size() > NAMED_USERS)
        text += " and " + std::to_string(r.users.size() - NAMED_USERS) + " more";
    return text;
}

std::string left_out_text(const plan& p)
{
    std::string out;
    for (const left_out& l : p.left) {
        out += "left alone: " + std::to_string(l.live + l.file) + " " + kind_words(l.what) + " ";
        switch (l.why) {
        case reason::protocol:
            out += "of protocol " + route_names::protocol_name(static_cast<uint8_t>(l.value));
            out += l.value == apply_scope::PROTOCOL_KERNEL ? " (--include-kernel takes them)" : " (not in scope)";
            break;
        case reason::table: out += "of table " + route_names::table_name(l.value) + " (not in --table)"; break;
        case reason::family:
            out +=
                "of family " + std::string(l.value == AF_INET6 ? "inet6" : std::to_string(l.value)) + " (not managed)";
            break;
        case reason::no_section: out += std::string("(the file holds no ") + section_name(l.what) + " section)"; break;
        case reason::unused_object: out += "that no route of --table uses"; break;
        case reason::no_table: out += "whose action looks up no table (not in --table)"; break;
        }
        out += " (live " + std::to_string(l.live) + ", file " + std::to_string(l.file) + ")\n";
    }
    return out;
}

}  // namespace apply_plan
