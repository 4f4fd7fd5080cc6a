// SPDX-License-Identifier: MIT
// The plan of an apply; see commands/apply/plan.h.
#include "commands/apply/plan.h"

#include "kinds/names.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace apply_plan {

namespace {

// How many users of an object a refusal names before it counts the rest.
constexpr size_t NAMED_USERS = 5;

// Whether the file holds a section of the item's kind and family.
bool managed_kind(const item& it, const sections& managed)
{
    const bool inet6 = it.family == AF_INET6;
    switch (it.what) {
    case kind::route: return inet6 ? managed.routes6 : managed.routes;
    case kind::rule: return inet6 ? managed.rules6 : managed.rules;
    case kind::object: return managed.objects;
    }
    return false;
}

// Why an item is out of scope (the reason and its value), nothing when it
// is in scope.
std::optional<std::pair<reason, uint32_t>> left_for(const item& it, const apply_scope::scope& scope,
                                                    const sections& managed, bool from_file)
{
    const bool taken =
        it.what == kind::object || (it.family == AF_INET && managed.inet) || (it.family == AF_INET6 && managed.inet6);
    if (!taken || (it.what == kind::route && it.family != AF_INET && it.family != AF_INET6))
        return std::make_pair(reason::family, uint32_t{it.family});
    if (!managed_kind(it, managed))
        return std::make_pair(reason::no_section, it.what == kind::object ? 0U : uint32_t{it.family});
    if (it.kernels_own)
        return std::make_pair(reason::kernels_own, 0U);
    if (!scope.owns_protocol(it.protocol))
        return std::make_pair(reason::protocol, uint32_t{it.protocol});
    if (it.expires != 0 && !scope.owns_protocol(RTPROT_RA))
        return std::make_pair(reason::expiring, 0U);
    if (from_file && it.expires < 0)
        return std::make_pair(reason::expired, 0U);
    if (scope.narrowed() && it.what == kind::rule && it.table == 0)
        return std::make_pair(reason::no_table, 0U);
    if (it.what != kind::object && !scope.owns_table(it.table))
        return std::make_pair(reason::table, it.table);
    return std::nullopt;
}

struct scoping {
    const apply_scope::scope& scope;
    const sections& managed;
    std::map<std::tuple<kind, reason, uint32_t>, size_t> seen;  // -> index in plan::left
    plan& out;
    // Per entry of plan::left, each side's items (key and content), so that
    // an item on both sides counts once.
    std::vector<std::multiset<std::string>> file_items, live_items;

    void leave(const item& it, reason why, uint32_t value, bool from_file)
    {
        const auto [at, fresh] = seen.emplace(std::make_tuple(it.what, why, value), out.left.size());
        if (fresh) {
            out.left.push_back({it.what, why, value, 0, 0, 0});
            file_items.emplace_back();
            live_items.emplace_back();
        }
        left_out& entry = out.left[at->second];
        ++(from_file ? entry.file : entry.live);
        (from_file ? file_items : live_items)[at->second].insert(identity(it));
    }

    static std::string identity(const item& it)
    {
        std::string id(it.key);
        id += '\0';
        id += it.content;
        return id;
    }

    // The items on both sides of each entry.
    void count_both()
    {
        for (size_t e = 0; e < out.left.size(); ++e) {
            std::multiset<std::string> live = live_items[e];
            for (const std::string& f : file_items[e])
                if (const auto at = live.find(f); at != live.end()) {
                    live.erase(at);
                    ++out.left[e].both;
                }
        }
    }

    bool section_of(const item& it) const { return managed_kind(it, managed); }

    // In scope, or counted with the reason it is not. Objects under --table
    // are judged later, by their use.
    bool owns(const item& it, bool from_file)
    {
        const std::optional<std::pair<reason, uint32_t>> why = left_for(it, scope, managed, from_file);
        if (why)
            leave(it, why->first, why->second, from_file);
        return !why;
    }
};

void mark_scope(scoping& s, const std::vector<item>& items, std::vector<bool>& in_scope, bool from_file)
{
    in_scope.assign(items.size(), false);
    for (size_t i = 0; i < items.size(); ++i)
        in_scope[i] = s.owns(items[i], from_file);
}

// The file's items of protocol kernel that the kernel does not make again
// (the default rules after a flush, a route no address makes) come into
// scope when the host holds nothing under their key: they are added, and
// nothing of protocol kernel is deleted or replaced for them.
void take_missing_kernel_items(scoping& s, const std::vector<item>& file, const std::vector<item>& live)
{
    if (s.scope.owns_protocol(apply_scope::PROTOCOL_KERNEL))
        return;
    std::set<std::pair<kind, std::string_view>> held;
    for (const item& it : live)
        held.emplace(it.what, it.key);
    for (size_t f = 0; f < file.size(); ++f) {
        const item& it = file[f];
        if (s.out.file_in_scope[f] || !it.kernel_never_remakes || it.protocol != apply_scope::PROTOCOL_KERNEL ||
            !s.section_of(it) || (it.what != kind::object && !s.scope.owns_table(it.table)) ||
            held.contains({it.what, it.key}))
            continue;
        s.out.file_in_scope[f] = true;
        const auto at = s.seen.find(std::make_tuple(it.what, reason::protocol, uint32_t{apply_scope::PROTOCOL_KERNEL}));
        if (at != s.seen.end()) {
            --s.out.left[at->second].file;
            std::multiset<std::string>& items = s.file_items[at->second];
            if (const auto one = items.find(scoping::identity(it)); one != items.end())
                items.erase(one);
        }
    }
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
                for (const uint32_t m : members_of(it))
                    used.insert(m);
    };
    members(file);
    members(live);
    return used;
}

void append_all(std::vector<step>& to, const std::vector<step>& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

// ---------------------------------------------------------------- routes

constexpr size_t NONE = SIZE_MAX;

// A place: every IPv4 route of it on both sides, in order, with whether
// each is in scope.
struct place {
    std::span<const size_t> file;  // the file's routes, in file order
    std::span<const size_t> live;  // the live routes, in the kernel's order
};

struct route_steps {
    std::vector<step> make_first;  // places whose routes need no gateway
    std::vector<step> make_then;
    std::vector<step> make_last;       // places whose route in use stops being a route to a link
    std::vector<step> remove_gateway;  // the deletes, gateway routes first
    std::vector<step> remove_direct;
    std::vector<step> remove_stale;  // deletes that cannot be undone
};

// Whether a delete request made of `request` takes `route`: see
// item::selector.
bool delete_takes(const item& request, const item& route)
{
    if (request.facts.empty())
        return request.content == route.content;  // no identity known: the route itself
    if (selector_of(request) != selector_of(route) || !metrics_include(route, request))
        return false;
    if (request.nhid != 0)
        return route.nhid == request.nhid;
    const std::string_view request_hops = hops_of(request), route_hops = hops_of(route);
    if (route.nhid != 0 || request_hops.empty())
        return request_hops.empty();
    if (!request.multipath)
        return !route_hops.empty() && first_hop(route_hops) == first_hop(request_hops);
    // The route's nexthops are the first of the request's: each is led by
    // its length, so one run begins the other exactly then.
    return request_hops.starts_with(route_hops);
}

// The kernel's list of one place while steps act on it, each route as its
// item; false when the kernel would refuse the step.
struct place_model {
    std::vector<const item*> routes;

    std::vector<const item*>::iterator identical(const item& it)
    {
        return std::find_if(routes.begin(), routes.end(), [&](const item* r) { return r->content == it.content; });
    }

    bool act(operation op, const item& it)
    {
        switch (op) {
        case operation::add:
            if (!routes.empty())
                return false;
            routes.push_back(&it);
            return true;
        case operation::prepend:
        case operation::append:
            if (identical(it) != routes.end())
                return false;
            routes.insert(op == operation::prepend ? routes.begin() : routes.end(), &it);
            return true;
        case operation::replace: {
            const auto same = identical(it);
            if (routes.empty())
                routes.push_back(&it);
            else if (same == routes.end())
                routes[0] = &it;
            return same == routes.end() || same == routes.begin();
        }
        case operation::remove: {
            const auto taken =
                std::find_if(routes.begin(), routes.end(), [&](const item* r) { return delete_takes(it, *r); });
            if (taken == routes.end())
                return false;
            routes.erase(taken);
            return true;
        }
        }
        return false;
    }
};

// The steps of one place, before (`early`) and after (`late`) the other
// changes of its kind.
struct place_steps {
    std::vector<step> early;
    std::vector<step> late;
    bool takes_link = false;  // the route in use, a route to a link, becomes another kind or goes
};

// A route to a link: the kernel accepts gateways within its prefix.
bool to_link(const item* r)
{
    return r != nullptr && !r->needs_gateway && !selector_of(*r).empty() && selector_of(*r)[0] == RTN_UNICAST;
}

// Whether the steps take the live list of the place to `target`.
bool reaches(const place_steps& s, const std::vector<item>& file, const std::vector<item>& live,
             std::span<const size_t> live_list, const std::vector<const item*>& target)
{
    place_model m;
    for (const size_t l : live_list)
        m.routes.push_back(&live[l]);
    for (const std::vector<step>* part : {&s.early, &s.late})
        for (const step& st : *part)
            if (!m.act(st.op, st.op == operation::remove ? live[st.live] : file[st.file]))
                return false;
    return m.routes.size() == target.size() &&
           std::equal(m.routes.begin(), m.routes.end(), target.begin(),
                      [](const item* a, const item* b) { return a->content == b->content; });
}

// How far `want` (from `from`) is a subsequence of the live routes `have`,
// matched greedily: the number of `want` routes matched, and the live
// routes matched marked in `kept`.
size_t match_in_order(std::span<const size_t> want, const std::vector<item>& file, std::span<const size_t> have,
                      const std::vector<item>& live, std::vector<size_t>* kept = nullptr)
{
    size_t w = 0;
    for (size_t h = 0; h < have.size() && w < want.size(); ++h)
        if (live[have[h]].content == file[want[w]].content) {
            if (kept != nullptr)
                kept->push_back(have[h]);
            ++w;
        }
    return w;
}

// The way a stretch of the place in front (`front` true: before its first
// out-of-scope route, or the whole place when it has none) or at its end is
// rebuilt: which live routes stay, whether the first is replaced by the
// file's route `replacing`, and the file's routes put in front of and
// behind those that stay.
struct stretch {
    std::vector<size_t> kept;      // live routes that stay, in order
    size_t replacing = NONE;       // the file route the live first becomes
    std::vector<size_t> prepends;  // file routes, in the order they are sent
    std::vector<size_t> appends;
};

// The stretch before the first out-of-scope route (or the whole place):
// the file's `want` reached from the live `have` by a replace of the
// first, prepends and appends (`may_append`: nothing out of scope stands
// behind), keeping the longest run of `want` that stands in `have` in
// order, with the fewest changes.
stretch rebuild_front(std::span<const size_t> want, std::span<const size_t> have, bool may_append,
                      const std::vector<item>& file, const std::vector<item>& live)
{
    struct choice {
        size_t cost = SIZE_MAX, begin = 0, end = 0;
        bool replace = false;
    } best;
    const size_t n = have.size(), m = want.size();
    const auto wanted = [&](size_t l) {
        return std::any_of(want.begin(), want.end(), [&](size_t f) { return file[f].content == live[l].content; });
    };
    for (size_t i = 0; i <= m; ++i) {
        for (const bool replace : {false, true}) {
            // A replace deletes the live first route: never one the file has.
            if (replace && (i == m || n == 0 || wanted(have[0])))
                continue;
            const size_t skip = replace ? 1 : 0;
            const size_t matched = skip + match_in_order(want.subspan(i + skip), file, have.subspan(skip), live);
            const size_t end = i + matched;
            if (!may_append && end != m)
                continue;
            const size_t cost = (replace ? 1 : 0) + (n - matched) + i + (m - end);
            if (cost < best.cost)
                best = {cost, i, end, replace};
        }
    }
    stretch s;
    if (best.replace) {
        s.kept.push_back(have[0]);
        s.replacing = want[best.begin];
    }
    const size_t skip = best.replace ? 1 : 0;
    match_in_order(want.subspan(best.begin + skip, best.end - best.begin - skip), file, have.subspan(skip), live,
                   &s.kept);
    for (size_t i = best.begin; i-- > 0;)
        s.prepends.push_back(want[i]);
    for (size_t i = best.end; i < m; ++i)
        s.appends.push_back(want[i]);
    return s;
}

// The place's target and the steps that reach it, or false when no steps
// reach it without moving a route out of scope.
// A place of at most one route a side, each in scope, as most are: the
// steps that plan_place comes to for it (an add, a replace, a delete or
// none), without its lists. The kernel takes each: an add to an empty
// place, a replace of its one route by another, a delete of the route
// itself.
bool plan_lone_place(const place& p, const std::vector<item>& file, const std::vector<item>& live,
                     const std::vector<bool>& file_in, const std::vector<bool>& live_in, place_steps& out)
{
    if (p.file.size() > 1 || p.live.size() > 1 || (!p.file.empty() && !file_in[p.file[0]]) ||
        (!p.live.empty() && !live_in[p.live[0]]))
        return false;
    place_steps& s = out;
    if (p.live.empty()) {
        s.early.push_back({operation::add, kind::route, p.file[0], NONE});
    } else if (p.file.empty()) {
        s.late.push_back({operation::remove, kind::route, NONE, p.live[0]});
        s.takes_link = to_link(&live[p.live[0]]);
    } else {
        if (file[p.file[0]].content != live[p.live[0]].content)
            s.early.push_back({operation::replace, kind::route, p.file[0], p.live[0]});
        s.takes_link = to_link(&live[p.live[0]]) && !to_link(&file[p.file[0]]);
    }
    return true;
}

bool plan_place(const place& p, const std::vector<item>& file, const std::vector<item>& live,
                const std::vector<bool>& file_in, const std::vector<bool>& live_in, place_steps& out)
{
    if (plan_lone_place(p, file, live, file_in, live_in, out))
        return true;
    std::vector<size_t> want;  // the file's routes in scope, in order
    for (const size_t f : p.file)
        if (file_in[f])
            want.push_back(f);
    std::vector<size_t> outside;  // positions of the live routes out of scope
    for (size_t i = 0; i < p.live.size(); ++i)
        if (!live_in[p.live[i]])
            outside.push_back(i);
    const auto live_span = [&](size_t begin, size_t end) {
        std::vector<size_t> in;
        for (size_t i = begin; i < end; ++i)
            if (live_in[p.live[i]])
                in.push_back(p.live[i]);
        return in;
    };

    // The target: the file's routes in scope, in its order, with those out
    // of scope where the live host has them. Where the file holds the same
    // routes out of scope, they stand where the file has them; otherwise
    // as many of the file's routes stand in front of them as stood there.
    std::vector<size_t> front, back, middle_kept;
    std::vector<const item*> target;
    const std::vector<size_t> live_front = live_span(0, outside.empty() ? p.live.size() : outside.front());
    const std::vector<size_t> live_back =
        outside.empty() ? std::vector<size_t>{} : live_span(outside.back() + 1, p.live.size());
    if (outside.empty()) {
        front = want;
    } else {
        std::vector<size_t> file_outside;
        for (size_t i = 0; i < p.file.size(); ++i)
            if (!file_in[p.file[i]])
                file_outside.push_back(i);
        const bool same_outside =
            file_outside.size() == outside.size() &&
            std::equal(file_outside.begin(), file_outside.end(), outside.begin(),
                       [&](size_t fi, size_t li) { return file[p.file[fi]].content == live[p.live[li]].content; });
        std::vector<std::vector<size_t>> gaps(outside.size() + 1);  // the file's in-scope routes around them
        if (same_outside) {
            size_t gap = 0;
            for (size_t i = 0; i < p.file.size(); ++i) {
                if (!file_in[p.file[i]])
                    ++gap;
                else
                    gaps[gap].push_back(p.file[i]);
            }
        } else {
            // As many in front as stood in front; the live routes between
            // those out of scope stay as far as the file has them next.
            const size_t in_front = std::min(live_front.size(), want.size());
            gaps[0].assign(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(in_front));
            size_t next = in_front;
            for (size_t g = 1; g < outside.size(); ++g) {
                const std::vector<size_t> have = live_span(outside[g - 1] + 1, outside[g]);
                for (const size_t l : have)
                    if (next < want.size() && live[l].content == file[want[next]].content)
                        gaps[g].push_back(want[next++]);
            }
            gaps.back().assign(want.begin() + static_cast<std::ptrdiff_t>(next), want.end());
        }
        front = gaps.front();
        back = gaps.back();
        for (size_t g = 1; g < outside.size(); ++g) {
            const std::vector<size_t> have = live_span(outside[g - 1] + 1, outside[g]);
            std::vector<size_t> kept;
            if (match_in_order(gaps[g], file, have, live, &kept) != gaps[g].size())
                return false;  // between two routes out of scope nothing can be added
            middle_kept.insert(middle_kept.end(), kept.begin(), kept.end());
        }
    }
    {
        size_t g = 0;
        const auto flush_middle = [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                if (std::find(middle_kept.begin(), middle_kept.end(), p.live[i]) != middle_kept.end())
                    target.push_back(&live[p.live[i]]);
        };
        for (const size_t f : front)
            target.push_back(&file[f]);
        for (; g < outside.size(); ++g) {
            if (g > 0)
                flush_middle(outside[g - 1] + 1, outside[g]);
            target.push_back(&live[p.live[outside[g]]]);
        }
        for (const size_t f : back)
            target.push_back(&file[f]);
    }

    // The steps: the live routes that go (all but the first, front to
    // back, so that each delete takes the route it names), the first
    // replaced or routes put in front of it, routes appended, then the
    // old first route deleted once another stands in its place.
    const stretch head = rebuild_front(front, live_front, outside.empty(), file, live);
    stretch tail;
    if (!outside.empty()) {
        match_in_order(back, file, live_back, live, &tail.kept);
        for (size_t i = tail.kept.size(); i < back.size(); ++i)
            tail.appends.push_back(back[i]);
    }
    const auto stays = [&](size_t l) {
        return std::find(head.kept.begin(), head.kept.end(), l) != head.kept.end() ||
               std::find(tail.kept.begin(), tail.kept.end(), l) != tail.kept.end() ||
               std::find(middle_kept.begin(), middle_kept.end(), l) != middle_kept.end();
    };
    const size_t first = p.live.empty() || !live_in[p.live[0]] ? NONE : p.live[0];
    place_steps s;
    for (const size_t l : p.live)
        if (l != first && live_in[l] && !stays(l))
            s.early.push_back({operation::remove, kind::route, NONE, l});
    if (head.replacing != NONE)
        s.early.push_back({operation::replace, kind::route, head.replacing, first});
    const bool empty_place = p.live.empty();
    for (size_t i = 0; i < head.prepends.size(); ++i)
        s.early.push_back(
            {empty_place && i == 0 ? operation::add : operation::prepend, kind::route, head.prepends[i], NONE});
    for (const std::vector<size_t>* appends : {&head.appends, static_cast<const std::vector<size_t>*>(&tail.appends)})
        for (const size_t f : *appends) {
            const bool alone = empty_place && s.early.empty();
            s.early.push_back({alone ? operation::add : operation::append, kind::route, f, NONE});
        }
    if (first != NONE && !stays(first))
        s.late.push_back({operation::remove, kind::route, NONE, first});
    if (want.empty()) {
        // The place goes: its routes with the other deletes.
        s.late.insert(s.late.begin(), s.early.begin(), s.early.end());
        s.early.clear();
    }
    const bool takes_link =
        !p.live.empty() && to_link(&live[p.live[0]]) && !to_link(target.empty() ? nullptr : target[0]);
    s.takes_link = takes_link;
    if (reaches(s, file, live, p.live, target)) {
        out = std::move(s);
        return true;
    }

    // A delete would take another route (routes that differ only where a
    // delete does not look): every route in scope goes, front to back,
    // save the last of a place with nothing out of scope, which becomes or
    // keeps its place in the file's order; the routes in between out of
    // scope stay as they were.
    s = {};
    std::vector<size_t> going;
    for (const size_t l : p.live)
        if (live_in[l] && std::find(middle_kept.begin(), middle_kept.end(), l) == middle_kept.end())
            going.push_back(l);
    const size_t last = outside.empty() && !going.empty() ? going.back() : NONE;
    for (const size_t l : going)
        if (l != last)
            s.early.push_back({operation::remove, kind::route, NONE, l});
    std::vector<size_t> ahead(front.begin(), front.end()), behind;
    if (last != NONE) {
        const auto at =
            std::find_if(front.begin(), front.end(), [&](size_t f) { return file[f].content == live[last].content; });
        if (at == front.end() && !front.empty()) {
            s.early.push_back({operation::replace, kind::route, front[0], last});
            ahead.clear();
            behind.assign(front.begin() + 1, front.end());
        } else if (at == front.end()) {
            s.late.push_back({operation::remove, kind::route, NONE, last});
            ahead.clear();
        } else {
            ahead.assign(front.begin(), at);
            behind.assign(at + 1, front.end());
        }
    }
    for (size_t i = ahead.size(); i-- > 0;)
        s.early.push_back({operation::prepend, kind::route, ahead[i], NONE});
    behind.insert(behind.end(), back.begin(), back.end());
    for (const size_t f : behind)
        s.early.push_back({operation::append, kind::route, f, NONE});
    if (!reaches(s, file, live, p.live, target))
        return false;
    s.takes_link = takes_link;
    out = std::move(s);
    return true;
}

void plan_routes(const std::vector<item>& file, const std::vector<item>& live, plan& p,
                 const std::unordered_set<uint32_t>& renewed, route_steps& out)
{
    // Each route's place, numbered as first seen (the file's, then the
    // live ones), then each place's routes side by side in one array per
    // side: two numbers a route, whatever the places hold.
    constexpr uint32_t NO_PLACE = UINT32_MAX;
    std::vector<uint32_t> file_place(file.size(), NO_PLACE), live_place(live.size(), NO_PLACE);
    size_t count = 0;
    {
        // Open addressing: each slot holds a place's number, and the key
        // of a place is that of its first route.
        size_t size = 16;
        while (size < 2 * (file.size() + live.size()))
            size *= 2;
        std::vector<uint32_t> slots(size, NO_PLACE);
        std::vector<std::string_view> keys;
        const auto place_of = [&](const item& it) {
            for (size_t at = std::hash<std::string_view>{}(it.key) & (size - 1);; at = (at + 1) & (size - 1)) {
                if (slots[at] == NO_PLACE) {
                    slots[at] = static_cast<uint32_t>(keys.size());
                    keys.push_back(it.key);
                    return slots[at];
                }
                if (keys[slots[at]] == it.key)
                    return slots[at];
            }
        };
        for (size_t f = 0; f < file.size(); ++f)
            if (file[f].what == kind::route && file[f].family == AF_INET)
                file_place[f] = place_of(file[f]);
        for (size_t l = 0; l < live.size(); ++l)
            if (live[l].what == kind::route && live[l].family == AF_INET && !renewed.contains(live[l].nhid))
                live_place[l] = place_of(live[l]);
        count = keys.size();
    }
    std::vector<bool> touched(count, false);  // a route in scope on either side
    const auto lists = [&](const std::vector<uint32_t>& place_of, const std::vector<bool>& in_scope,
                           std::vector<size_t>& begin, std::vector<size_t>& members) {
        begin.assign(count + 1, 0);
        for (const uint32_t at : place_of)
            if (at != NO_PLACE)
                ++begin[at + 1];
        for (size_t at = 0; at < count; ++at)
            begin[at + 1] += begin[at];
        members.resize(begin[count]);
        std::vector<size_t> next(begin.begin(), begin.end() - 1);
        for (size_t i = 0; i < place_of.size(); ++i)
            if (place_of[i] != NO_PLACE) {
                members[next[place_of[i]]++] = i;
                if (in_scope[i])
                    touched[place_of[i]] = true;
            }
    };
    std::vector<size_t> file_begin, file_members, live_begin, live_members;
    lists(file_place, p.file_in_scope, file_begin, file_members);
    lists(live_place, p.live_in_scope, live_begin, live_members);
    const auto place_at = [&](size_t at) {
        return place{std::span(file_members).subspan(file_begin[at], file_begin[at + 1] - file_begin[at]),
                     std::span(live_members).subspan(live_begin[at], live_begin[at + 1] - live_begin[at])};
    };
    for (size_t at = 0; at < count; ++at) {
        if (!touched[at])
            continue;
        const place here = place_at(at);
        place_steps s;
        if (!plan_place(here, file, live, p.file_in_scope, p.live_in_scope, s)) {
            refusal r;
            r.place = true;
            for (const size_t l : here.live)
                (p.live_in_scope[l] && r.object == NONE ? r.object : r.users.emplace_back()) = l;
            if (r.object == NONE)
                r.object = r.users.front();
            p.refusals.push_back(std::move(r));
            continue;
        }
        const bool direct = std::none_of(here.file.begin(), here.file.end(),
                                         [&](size_t f) { return p.file_in_scope[f] && file[f].needs_gateway; });
        // A route to a link that goes or changes kind goes after the routes
        // whose gateways it may still make reachable.
        append_all(s.takes_link ? out.make_last : direct ? out.make_first : out.make_then, s.early);
        for (const step& st : s.late)
            (live[st.live].stale           ? out.remove_stale
             : live[st.live].needs_gateway ? out.remove_gateway
                                           : out.remove_direct)
                .push_back(st);
    }
}

// ---------------------------------------------------------------- IPv6 routes

// Whether an IPv6 delete request made of `request` takes `route`, as the
// kernel looks: the protocol and the object it names; a route through an
// object is taken by any request that names none; else each leg by its
// device and gateway (a request without a gateway names ::, see
// apply_items::requests).
bool delete_takes6(const item& request, const item& route)
{
    if (request.protocol != 0 && request.protocol != route.protocol)
        return false;
    if (request.nhid != 0 || route.nhid != 0)
        return request.nhid == 0 || request.nhid == route.nhid;
    const std::string_view request_hops = hops_of(request), route_hops = hops_of(route);
    if (request_hops.empty() || route_hops.empty())
        return request_hops.empty() && route_hops.empty();
    constexpr size_t OIF = 4;
    const std::string_view asked = first_hop(request_hops);
    const auto gateway = [](std::string_view hop) {
        const size_t length = hop.size() > OIF ? static_cast<uint8_t>(hop[OIF]) : 0;
        const std::string_view g = hop.substr(std::min(hop.size(), OIF + 1), length);
        return g.empty() ? std::string(16, '\0') : std::string(g);
    };
    const bool any_device = asked.substr(0, OIF) == std::string_view("\0\0\0\0", OIF);
    // Each leg of a multipath route is a route of its own to the kernel.
    for (std::string_view legs = route_hops; !legs.empty();) {
        const std::string_view leg = first_hop(legs);
        if ((any_device || leg.substr(0, OIF) == asked.substr(0, OIF)) && gateway(leg) == gateway(asked))
            return true;
        legs.remove_prefix(std::min(legs.size(), 2 + leg.size()));
    }
    return false;
}

// Plays deletes on a place's live list (in the kernel's order, with what
// was appended behind it): true when each takes the very route it names.
// A delete may instead take a route of `also_going`.
bool deletes_take_their_routes(std::vector<const item*> list, const std::vector<const item*>& going,
                               const std::vector<const item*>& also_going = {})
{
    for (const item* d : going) {
        const auto taken = std::find_if(list.begin(), list.end(), [&](const item* r) { return delete_takes6(*d, *r); });
        if (taken == list.end() ||
            (*taken != d && std::find(also_going.begin(), also_going.end(), *taken) == also_going.end()))
            return false;
        list.erase(taken);
    }
    return true;
}

// The steps of one IPv6 place. Entries equal on both sides stay, wherever
// they stand. The file's gateway routes that qualify for ECMP make one
// multipath route: it replaces the live one in scope at once, all its legs
// (make before break), or joins none; it is refused where it would join a
// multipath route out of scope. Of the other entries, the first of the
// place is replaced where it goes, the file's others are appended and the
// live ones that go are deleted after them. Where a delete would take
// another route, every route of the place in scope goes before the file's
// are added; where even that would take a route out of scope, the place is
// refused.
void plan_place6(const place& p, const std::vector<item>& file, const std::vector<item>& live, plan& out_plan,
                 route_steps& out)
{
    const std::vector<bool>& file_in = out_plan.file_in_scope;
    const std::vector<bool>& live_in = out_plan.live_in_scope;
    std::vector<bool> stays(p.live.size(), false);
    std::vector<size_t> fresh;  // the file's routes the host lacks, in file order
    for (const size_t f : p.file) {
        if (!file_in[f])
            continue;
        bool found = false;
        for (size_t i = 0; i < p.live.size() && !found; ++i)
            if (live_in[p.live[i]] && !stays[i] && live[p.live[i]].content == file[f].content)
                found = stays[i] = true;
        if (!found)
            fresh.push_back(f);
    }
    std::vector<size_t> going;  // positions in p.live
    size_t outside_ecmp = NONE, first_other = NONE;
    for (size_t i = 0; i < p.live.size(); ++i) {
        const item& r = live[p.live[i]];
        if (live_in[p.live[i]] && !stays[i])
            going.push_back(i);
        if (r.ecmp && !live_in[p.live[i]] && outside_ecmp == NONE)
            outside_ecmp = p.live[i];
        if (!r.ecmp && first_other == NONE)
            first_other = i;
    }
    const bool joins = std::any_of(fresh.begin(), fresh.end(), [&](size_t f) { return file[f].ecmp; });
    if (joins && outside_ecmp != NONE) {
        refusal r;
        r.place = r.joins = true;
        r.object = outside_ecmp;
        r.users.push_back(outside_ecmp);
        out_plan.refusals.push_back(std::move(r));
        return;
    }

    std::vector<step> make, remove;
    std::vector<bool> replaced(p.live.size(), false);
    const auto replace_one = [&](bool ecmp) {
        const auto f =
            std::find_if(fresh.begin(), fresh.end(), [&](size_t x) { return static_cast<bool>(file[x].ecmp) == ecmp; });
        const auto g = std::find_if(going.begin(), going.end(), [&](size_t i) {
            return static_cast<bool>(live[p.live[i]].ecmp) == ecmp && (ecmp || i == first_other);
        });
        if (f == fresh.end() || g == going.end())
            return;
        make.push_back({operation::replace, kind::route, *f, p.live[*g]});
        replaced[*g] = true;
        fresh.erase(f);
    };
    replace_one(true);
    replace_one(false);
    for (const size_t f : fresh)
        make.push_back({operation::append, kind::route, f, NONE});
    std::vector<const item*> list, deleted, in_scope;
    for (size_t i = 0; i < p.live.size(); ++i) {
        list.push_back(&live[p.live[i]]);
        if (live_in[p.live[i]])
            in_scope.push_back(&live[p.live[i]]);
    }
    for (const step& st : make)
        (st.op == operation::replace ? *std::find(list.begin(), list.end(), &live[st.live]) : list.emplace_back()) =
            &file[st.file];
    for (const size_t i : going)
        if (!replaced[i]) {
            remove.push_back({operation::remove, kind::route, NONE, p.live[i]});
            deleted.push_back(&live[p.live[i]]);
        }
    if (!deletes_take_their_routes(list, deleted)) {
        // Every route in scope goes, then the file's are added.
        make.clear();
        remove.clear();
        list.clear();
        for (const size_t l : p.live)
            list.push_back(&live[l]);
        if (!deletes_take_their_routes(list, in_scope, in_scope)) {
            refusal r;
            r.place = true;
            for (const size_t l : p.live)
                (live_in[l] && r.object == NONE ? r.object : r.users.emplace_back()) = l;
            if (r.object == NONE)
                r.object = r.users.front();
            out_plan.refusals.push_back(std::move(r));
            return;
        }
        for (const item* r : in_scope)
            remove.push_back({operation::remove, kind::route, NONE, static_cast<size_t>(r - live.data())});
        for (const size_t f : p.file)
            if (file_in[f])
                make.push_back({operation::append, kind::route, f, NONE});
        // Break before make: a delete sent after the adds could take one of them.
        append_all(out.make_first, remove);
        append_all(out.make_then, make);
        return;
    }
    for (const step& st : make)
        (file[st.file].needs_gateway ? out.make_then : out.make_first).push_back(st);
    for (const step& st : remove)
        (live[st.live].needs_gateway ? out.remove_gateway : out.remove_direct).push_back(st);
}

void plan_routes6(const std::vector<item>& file, const std::vector<item>& live, plan& p,
                  const std::unordered_set<uint32_t>& renewed, route_steps& out)
{
    struct routes_of_place {
        std::vector<size_t> file, live;
    };
    std::unordered_map<std::string_view, size_t> by_key;
    std::vector<routes_of_place> places;
    std::vector<bool> touched;
    const auto place_of = [&](const item& it) {
        const auto [at, fresh] = by_key.emplace(it.key, places.size());
        if (fresh) {
            places.emplace_back();
            touched.push_back(false);
        }
        return at->second;
    };
    for (size_t f = 0; f < file.size(); ++f)
        if (file[f].what == kind::route && file[f].family == AF_INET6) {
            const size_t at = place_of(file[f]);
            places[at].file.push_back(f);
            touched[at] = touched[at] || p.file_in_scope[f];
        }
    for (size_t l = 0; l < live.size(); ++l)
        if (live[l].what == kind::route && live[l].family == AF_INET6 && !renewed.contains(live[l].nhid)) {
            const size_t at = place_of(live[l]);
            places[at].live.push_back(l);
            touched[at] = touched[at] || p.live_in_scope[l];
        }
    for (size_t at = 0; at < places.size(); ++at)
        if (touched[at])
            plan_place6({places[at].file, places[at].live}, file, live, p, out);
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
        if (it.what != kind::object)
            continue;
        if (const std::vector<uint32_t> members = members_of(it);
            std::find(members.begin(), members.end(), id) != members.end()) {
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

// The objects' steps. An object whose shape changes (a group from a single
// nexthop, another group type) cannot be replaced: it is deleted (`renew`,
// groups first) and added again, and the kernel deletes the routes through
// it with it; their ids go to `renewed`, so that those routes are made again.
void plan_objects(const std::vector<item>& file, const std::vector<item>& live, plan& p, std::vector<step>& renew,
                  std::vector<step>& make, std::vector<step>& remove, std::unordered_set<uint32_t>& renewed)
{
    std::unordered_map<std::string_view, size_t> live_by_id;
    for (size_t l = 0; l < live.size(); ++l)
        if (p.live_in_scope[l] && live[l].what == kind::object)
            live_by_id.emplace(live[l].key, l);
    std::unordered_set<std::string_view> in_file;
    std::vector<step> singles, groups, renew_singles, renew_groups;
    for (size_t f = 0; f < file.size(); ++f) {
        if (!p.file_in_scope[f] || file[f].what != kind::object)
            continue;
        in_file.insert(file[f].key);
        std::vector<step>& into = members_of(file[f]).empty() ? singles : groups;
        const auto at = live_by_id.find(file[f].key);
        if (at == live_by_id.end()) {
            into.push_back({operation::add, kind::object, f, SIZE_MAX});
        } else if (live[at->second].content != file[f].content) {
            if (const std::vector<size_t> users = outside_users(file[f].nhid, live, p.live_in_scope); !users.empty())
                p.refusals.push_back({false, true, at->second, users});
            else if (shape_of(live[at->second]) != shape_of(file[f])) {
                (members_of(live[at->second]).empty() ? renew_singles : renew_groups)
                    .push_back({operation::remove, kind::object, SIZE_MAX, at->second});
                into.push_back({operation::add, kind::object, f, SIZE_MAX});
                renewed.insert(file[f].nhid);
            } else
                into.push_back({operation::replace, kind::object, f, at->second});
        }
    }
    renew.insert(renew.end(), renew_groups.begin(), renew_groups.end());
    renew.insert(renew.end(), renew_singles.begin(), renew_singles.end());
    make.insert(make.end(), singles.begin(), singles.end());
    make.insert(make.end(), groups.begin(), groups.end());

    std::vector<step> gone_groups, gone_singles;
    for (size_t l = 0; l < live.size(); ++l) {
        if (!p.live_in_scope[l] || live[l].what != kind::object || in_file.contains(live[l].key))
            continue;
        if (const std::vector<size_t> users = outside_users(live[l].nhid, live, p.live_in_scope); !users.empty())
            p.refusals.push_back({false, false, l, users});
        else
            (members_of(live[l]).empty() ? gone_singles : gone_groups)
                .push_back({operation::remove, kind::object, SIZE_MAX, l});
    }
    remove.insert(remove.end(), gone_groups.begin(), gone_groups.end());
    remove.insert(remove.end(), gone_singles.begin(), gone_singles.end());
}

// ---------------------------------------------------------------- rules

// The rules of one priority are a list: the kernel puts a new rule last
// among its priority, and a delete takes the first identical rule. The
// rules that stand in front as the file has them stay; the others go and
// the file's rest is added behind them, the adds first (make before
// break). A rule whose action ends lookups goes before the routes
// (`remove_first`), since the kernel checks a new route's gateway through
// the rules.
void plan_rules(const std::vector<item>& file, const std::vector<item>& live, const plan& p, std::vector<step>& add,
                std::vector<step>& remove_first, std::vector<step>& remove)
{
    // (family, priority) -> (file, live): each family has rules of its own
    std::map<std::pair<uint8_t, uint32_t>, std::pair<std::vector<size_t>, std::vector<size_t>>> lists;
    for (size_t f = 0; f < file.size(); ++f)
        if (p.file_in_scope[f] && file[f].what == kind::rule)
            lists[{file[f].family, file[f].priority}].first.push_back(f);
    for (size_t l = 0; l < live.size(); ++l)
        if (p.live_in_scope[l] && live[l].what == kind::rule)
            lists[{live[l].family, live[l].priority}].second.push_back(l);
    for (const auto& [priority, both] : lists) {
        const auto& [want, have] = both;
        std::vector<size_t> kept;
        size_t w = 0;
        for (size_t h = 0; h < have.size() && w < want.size(); ++h)
            if (live[have[h]].key == file[want[w]].key) {
                kept.push_back(have[h]);
                ++w;
            }
        std::vector<step> adds, deletes;
        for (size_t i = w; i < want.size(); ++i)
            adds.push_back({operation::append, kind::rule, want[i], SIZE_MAX});
        for (const size_t l : have)
            if (std::find(kept.begin(), kept.end(), l) == kept.end())
                deletes.push_back({operation::remove, kind::rule, SIZE_MAX, l});
        // Played on the list: a delete that would take a rule that stays
        // (an identical one in front) means the whole list is made again.
        std::vector<const std::string_view*> list;
        for (const size_t l : have)
            list.push_back(&live[l].key);
        for (const step& st : adds)
            list.push_back(&file[st.file].key);
        for (const step& st : deletes) {
            const auto taken = std::find_if(list.begin(), list.end(),
                                            [&](const std::string_view* k) { return *k == live[st.live].key; });
            if (taken != list.end())
                list.erase(taken);
        }
        const bool reached = list.size() == want.size() &&
                             std::equal(list.begin(), list.end(), want.begin(),
                                        [&](const std::string_view* k, size_t f) { return *k == file[f].key; });
        if (!reached) {
            adds.clear();
            deletes.clear();
            for (const size_t f : want)
                adds.push_back({operation::append, kind::rule, f, SIZE_MAX});
            for (const size_t l : have)
                deletes.push_back({operation::remove, kind::rule, SIZE_MAX, l});
        }
        append_all(add, adds);
        for (const step& st : deletes)
            (live[st.live].blocks ? remove_first : remove).push_back(st);
    }
}

std::string kind_words(kind what, size_t count)
{
    const char* one = what == kind::route ? "route" : what == kind::object ? "nexthop object" : "rule";
    return std::to_string(count) + " " + one + (count == 1 ? "" : "s");
}

std::string section_name(kind what, uint32_t family)
{
    return std::string(family == AF_INET6 ? "inet6 " : "") + (what == kind::route    ? "routes"
                                                              : what == kind::object ? "nexthops"
                                                                                     : "rules");
}

}  // namespace

bool owns(const item& it, const apply_scope::scope& scope, const sections& managed, bool from_file)
{
    return !left_for(it, scope, managed, from_file);
}

plan make(const std::vector<item>& file, const std::vector<item>& live, const apply_scope::scope& scope,
          const sections& managed)
{
    plan p;
    scoping s{scope, managed, {}, p, {}, {}};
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

    take_missing_kernel_items(s, file, live);
    s.count_both();

    std::vector<step> objects_renew, objects_make, objects_remove, rules_add, rules_unblock, rules_remove;
    std::unordered_set<uint32_t> renewed;
    plan_objects(file, live, p, objects_renew, objects_make, objects_remove, renewed);
    route_steps routes;
    plan_routes(file, live, p, renewed, routes);
    plan_routes6(file, live, p, renewed, routes);
    plan_rules(file, live, p, rules_add, rules_unblock, rules_remove);

    append_all(p.steps, objects_renew);
    append_all(p.steps, rules_unblock);
    append_all(p.steps, routes.make_first);
    append_all(p.steps, objects_make);
    append_all(p.steps, routes.make_then);
    append_all(p.steps, routes.make_last);
    append_all(p.steps, rules_add);
    append_all(p.steps, rules_remove);
    append_all(p.steps, routes.remove_gateway);
    append_all(p.steps, routes.remove_direct);
    append_all(p.steps, objects_remove);
    append_all(p.steps, routes.remove_stale);
    p.final_steps = routes.remove_stale.size();
    return p;
}

std::string refusal_text(const refusal& r, const std::vector<item>& live)
{
    if (r.joins)
        return "the file's gateway routes of the place of " + std::string(live[r.object].text) +
               " would join that multipath route, which is out of scope (--proto " +
               route_names::protocol_name(live[r.object].protocol) + " takes it in)";
    std::string text = r.place ? "the place of " + std::string(live[r.object].text) +
                                     " cannot take the file's order without moving what is out of scope (--proto " +
                                     route_names::protocol_name(live[r.users.front()].protocol) + " takes it in): "
                               : std::string(r.replacing ? "replacing" : "deleting") + " nexthop object " +
                                     std::to_string(live[r.object].nhid) + " would also change what is out of scope: ";
    for (size_t i = 0; i < r.users.size() && i < NAMED_USERS; ++i)
        text += (i == 0 ? "" : ", ") + std::string(live[r.users[i]].text);
    if (r.users.size() > NAMED_USERS)
        text += " and " + std::to_string(r.users.size() - NAMED_USERS) + " more";
    return text;
}

std::string left_out_text(const plan& p, bool whole_families)
{
    std::string out;
    for (const left_out& l : p.left) {
        const bool whole =
            l.why == reason::no_section || (l.why == reason::family && (l.value == AF_INET || l.value == AF_INET6));
        if (whole && !whole_families)
            continue;
        out += "left alone: " + kind_words(l.what, l.live + l.file - l.both) + " ";
        switch (l.why) {
        case reason::protocol:
            out += "of protocol " + route_names::protocol_name(static_cast<uint8_t>(l.value));
            out += l.value == apply_scope::PROTOCOL_KERNEL ? " (--include-kernel takes them)" : " (not in scope)";
            break;
        case reason::table: out += "of table " + route_names::table_name(l.value) + " (not in --table)"; break;
        case reason::family:
            out += l.value == AF_INET6  ? "of family inet6 (-4 takes IPv4 alone)"
                   : l.value == AF_INET ? "of family inet (-6 takes IPv6 alone)"
                                        : "of family " + std::to_string(l.value) + " (not managed)";
            break;
        case reason::kernels_own: out += "the kernel makes with its links and addresses (never changed)"; break;
        case reason::expiring: out += "that expire (--proto ra or --all-protocols takes them)"; break;
        case reason::expired: out += "whose lifetime has run out"; break;
        case reason::no_section:
            out += std::string("(the file holds no ") + section_name(l.what, l.value) + " section)";
            break;
        case reason::unused_object: out += "that no route of --table uses"; break;
        case reason::no_table: out += "whose action looks up no table (not in --table)"; break;
        }
        out += " (live " + std::to_string(l.live) + ", file " + std::to_string(l.file) + ")\n";
    }
    return out;
}

// ---------------------------------------------------------------- facts

namespace {

// Facts hold lengths and numbers as their bytes, in this host's order.
template <typename Number>
void put_number(std::string& out, Number n)
{
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
}

template <typename Number>
Number number_at(std::string_view bytes, size_t at)
{
    Number n = 0;
    if (at + sizeof n <= bytes.size())
        std::memcpy(&n, bytes.data() + at, sizeof n);
    return n;
}

// A route's facts: selector length (2), selector, metric count (2),
// metrics (8 each), then the nexthops' run.
struct route_layout {
    std::string_view selector;
    std::string_view metrics;
    std::string_view hops;
};

route_layout layout_of(std::string_view facts)
{
    route_layout l;
    const size_t selector = number_at<uint16_t>(facts, 0);
    if (facts.size() < 2 + selector + 2)
        return l;
    l.selector = facts.substr(2, selector);
    const size_t metrics = size_t{number_at<uint16_t>(facts, 2 + selector)} * sizeof(uint64_t);
    l.metrics = facts.substr(4 + selector, metrics);
    l.hops = facts.substr(std::min(facts.size(), 4 + selector + metrics));
    return l;
}

}  // namespace

std::string route_facts(std::string_view selector, std::span<const uint64_t> metrics, std::span<const std::string> hops)
{
    std::string out;
    put_number(out, static_cast<uint16_t>(selector.size()));
    out += selector;
    put_number(out, static_cast<uint16_t>(metrics.size()));
    for (const uint64_t m : metrics)
        put_number(out, m);
    for (const std::string& h : hops) {
        put_number(out, static_cast<uint16_t>(h.size()));
        out += h;
    }
    return out;
}

std::string_view selector_of(const item& route)
{
    return layout_of(route.facts).selector;
}

std::string_view hops_of(const item& route)
{
    return layout_of(route.facts).hops;
}

std::string_view first_hop(std::string_view hops)
{
    const size_t len = number_at<uint16_t>(hops, 0);
    return hops.size() < 2 ? std::string_view() : hops.substr(2, len);
}

size_t hop_count(std::string_view hops)
{
    size_t n = 0;
    for (size_t at = 0; at + 2 <= hops.size(); at += 2 + size_t{number_at<uint16_t>(hops, at)})
        ++n;
    return n;
}

bool metrics_include(const item& route, const item& request)
{
    const std::string_view have = layout_of(route.facts).metrics, want = layout_of(request.facts).metrics;
    // Both sorted: one walk, as std::includes.
    size_t h = 0;
    for (size_t w = 0; w < want.size(); w += sizeof(uint64_t)) {
        const auto wanted = number_at<uint64_t>(want, w);
        while (h < have.size() && number_at<uint64_t>(have, h) < wanted)
            h += sizeof(uint64_t);
        if (h >= have.size() || number_at<uint64_t>(have, h) != wanted)
            return false;
        h += sizeof(uint64_t);
    }
    return true;
}

std::string object_facts(std::span<const uint32_t> members, std::string_view shape)
{
    std::string out;
    put_number(out, static_cast<uint32_t>(members.size()));
    for (const uint32_t m : members)
        put_number(out, m);
    out += shape;
    return out;
}

std::vector<uint32_t> members_of(const item& object)
{
    std::vector<uint32_t> out(std::min<size_t>(number_at<uint32_t>(object.facts, 0), object.facts.size() / 4));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = number_at<uint32_t>(object.facts, 4 + 4 * i);
    return out;
}

std::string_view shape_of(const item& object)
{
    const size_t members = number_at<uint32_t>(object.facts, 0);
    const size_t at = 4 + 4 * members;
    return at <= object.facts.size() ? object.facts.substr(at) : std::string_view();
}

}  // namespace apply_plan
