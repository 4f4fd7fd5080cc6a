// SPDX-License-Identifier: MIT
// The watch's model; see commands/watch/model.h.
#include "commands/watch/model.h"

#include "kinds/route/compare.h"
#include "kinds/route/words.h"
#include "kinds/state_sections.h"
#include "live/dump.h"
#include "live/retry.h"
#include "netlink/netlink.h"

#include <algorithm>
#include <cstring>
#include <linux/fib_rules.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

namespace watch_model {

namespace {

const unsigned char* data_of(const nlmsghdr* h)
{
    // The payload starts right after the aligned netlink header, so the pointer is good for as
    // long as the message buffer is.
    return static_cast<const unsigned char*>(NLMSG_DATA(h));
}

size_t data_len(const nlmsghdr* h)
{
    // Needs nlmsg_len to be at least NLMSG_HDRLEN, since the subtraction is unsigned: a message of
    // 60 bytes with its 16-byte header gives 44.
    return h->nlmsg_len - NLMSG_HDRLEN;
}

bool same_bytes(std::span<const unsigned char> a, std::span<const unsigned char> b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// True when two payloads are one route as diff sees it.
bool same_route(std::span<const unsigned char> a, std::span<const unsigned char> b, const interfaces::names& names)
{
    // Equal bytes settle it without decoding either payload. Otherwise both are decoded and
    // compared field by field, their interfaces named by the same `names`.
    if (same_bytes(a, b))
        return true;
    const route_payload::route_info x = route_payload::decode(a.data(), a.size());
    const route_payload::route_info y = route_payload::decode(b.data(), b.size());
    return route_diff::differences(x, names, y, names).empty();
}

// A route the model keeps: not a cached clone, of a family watched.
bool kept(const model& m, std::span<const unsigned char> p)
{
    // A payload too short for an rtmsg is refused here, which lets the callers read its family
    // from p[0] and take its place key without a length check of their own.
    if (p.size() < sizeof(rtmsg))
        return false;
    rtmsg rtm;
    std::memcpy(&rtm, p.data(), sizeof rtm);
    return (rtm.rtm_flags & RTM_F_CLONED) == 0 && m.watches(rtm.rtm_family);
}

// The place and family come from the key route, which for a '~' is the old route. The last
// character of the text is dropped without a test, so append_text must have written something.
change from_route_diff(const route_diff::change& c)
{
    change out;
    out.sign = c.kind;
    out.what = item::route;
    out.place = place_of(c.key_route);
    out.family = c.key_route.family;
    route_diff::append_text(out.text, c);
    out.text.pop_back();
    route_diff::append_json(out.json, c);
    return out;
}

change route_change(char sign, const route_payload::route_info& r, const interfaces::names& names)
{
    return from_route_diff({sign, r, route_words::describe(r, names, false), {}});
}

// The family stays at its default here, because a section change does not carry it over;
// rule_changed and compare_sections fill it in for rules.
change from_section(const state_sections::change& c)
{
    change out;
    out.sign = c.kind;
    out.what = state_sections::of_a_rule(c) ? item::rule : item::nexthop;
    out.key = c.key;
    state_sections::append_text(out.text, c);
    if (!out.text.empty() && out.text.back() == '\n')
        out.text.pop_back();
    state_sections::append_json(out.json, c);
    return out;
}

void emit_sections(const state_sections::saved_state& saved, const state_sections::live_state& live,
                   std::vector<change>& out)
{
    for (const state_sections::change& c : state_sections::compare(saved, live))
        out.push_back(from_section(c));
}

// ------------------------------------------------------------------ notifications

void reread_for(effects& e, const nlmsghdr* h)
{
    // `e` has room for one sender: a second call on the same effects replaces the sender of the
    // first.
    e.reread = true;
    e.reread_sender = h->nlmsg_pid;
}

// Reports nothing when the model already holds the route or when the place must be read again.
// With routes A, B at the place, a replace by C leaves C, B and reports '~' from A to C; an append
// leaves A, B, C and a prepend C, A, B, each reported as '+'.
void route_added(model& m, const nlmsghdr* h, std::vector<change>& out, effects& e)
{
    const std::span<const unsigned char> p(data_of(h), data_len(h));
    if (!kept(m, p))
        return;
    const interfaces::names names = m.names();
    const route_payload::place_key k = route_payload::place_of(p);
    const route_places::routes place = m.routes.find(k);
    const route_payload::route_info added = route_payload::decode(p.data(), p.size());
    if ((h->nlmsg_flags & NLM_F_REPLACE) != 0 && !place.empty()) {
        // The kernel replaces the first route of the place.
        const route_payload::route_info old = route_payload::decode(place.front().data(), place.front().size());
        // The differences are worked out before the replace below, while the old payload is still
        // in the model. An empty list means the bytes may have changed but nothing diff shows has,
        // so the model is updated without a report.
        route_diff::change c{'~', old, route_diff::key_text(old), route_diff::differences(old, names, added, names)};
        m.routes.replace(place.begin().id(), p);
        if (!c.differences.empty())
            out.push_back(from_route_diff(c));
        return;
    }
    // Checked before any insertion, so that a notification for a route the model has already read
    // does not add it twice.
    if (std::any_of(place.begin(), place.end(), [&](payload q) { return same_route(q, p, names); }))
        return;
    // An IPv6 place holds one route, whose nexthops an append adds to.
    if (added.family == AF_INET6 && !place.empty()) {
        reread_for(e, h);
        return;
    }
    // An append goes last among the place's routes, a prepend or an add first.
    if ((h->nlmsg_flags & NLM_F_APPEND) != 0)
        m.routes.add_last(k, p);
    else
        m.routes.add_first(k, p);
    out.push_back(route_change('+', added, names));
}

void route_deleted(model& m, const nlmsghdr* h, std::vector<change>& out, effects& e)
{
    const std::span<const unsigned char> p(data_of(h), data_len(h));
    if (!kept(m, p))
        return;
    const interfaces::names names = m.names();
    const route_payload::place_key k = route_payload::place_of(p);
    const route_places::routes place = m.routes.find(k);
    if (place.empty())
        return;
    // An exact match is looked for over the whole place first: the looser comparison could stop at
    // an earlier route that diff sees as equal and take out the wrong one.
    auto found = std::find_if(place.begin(), place.end(), [&](payload q) { return same_bytes(q, p); });
    if (found == place.end())
        found = std::find_if(place.begin(), place.end(), [&](payload q) { return same_route(q, p, names); });
    if (found == place.end()) {
        // One nexthop of an IPv6 route of several.
        if (p[0] == AF_INET6)
            reread_for(e, h);
        // Nothing was removed from the model, so nothing is reported; for IPv6 the reread asked
        // for above brings the place up to date.
        return;
    }
    // `found` refers to the payload inside m.routes, so it has to be decoded before the erase.
    const route_payload::route_info gone = route_payload::decode((*found).data(), (*found).size());
    m.routes.erase(k, found.id());
    out.push_back(route_change('-', gone, names));
}

// Compares two small states that hold just this object: the model's copy as it was and the one
// announced. A new id has an empty left side, a deletion an empty right side, and deleting an id
// the model does not know leaves both empty.
void nexthop_changed(model& m, const nlmsghdr* h, std::vector<change>& out, effects& e)
{
    const nexthop_object::object o = nexthop_object::decode(data_of(h), data_len(h), m.names()).value;
    state_sections::saved_state before;
    before.has_nexthops = true;
    state_sections::live_state after;
    if (const auto it = m.nexthops.find(o.id); it != m.nexthops.end())
        before.nexthops.push_back(it->second);
    if (h->nlmsg_type == RTM_NEWNEXTHOP) {
        after.nexthops.push_back(o);
        m.nexthops[o.id] = o;
    } else {
        m.nexthops.erase(o.id);
        // The routes that used it, and the groups it was in, go or change
        // without a word from the kernel.
        e.redump = true;
    }
    emit_sections(before, after, out);
}

// Brings m.rules up to date and compares states that hold this one rule: on the live side for an
// addition, on the saved side for a deletion.
void rule_changed(model& m, const nlmsghdr* h, std::vector<change>& out)
{
    const policy_rule::rule r = policy_rule::decode(data_of(h), data_len(h)).value;
    if (!m.watches(r.family))
        return;
    state_sections::saved_state before;
    before.has_rules = true;
    state_sections::live_state after;
    if (h->nlmsg_type == RTM_NEWRULE) {
        // The kernel puts an added rule last among those of its priority.
        auto at = m.rules.begin();
        // The order kept is that within a family; families may be interleaved. With priorities 0,
        // 100 and 32766, a new 100 goes after the old 100 and before 32766. A rule lower than all
        // of its family leaves `at` at the front, which is ahead of that family's rules whatever
        // else stands there.
        for (auto i = m.rules.begin(); i != m.rules.end(); ++i)
            if (i->family == r.family && i->priority <= r.priority)
                at = i + 1;
            else if (i->family == r.family && at == m.rules.begin() && i->priority > r.priority)
                break;
        m.rules.insert(at, r);
        after.rules.push_back(r);
    } else {
        const auto it = std::find_if(m.rules.begin(), m.rules.end(), [&](const policy_rule::rule& q) {
            return q.family == r.family && policy_rule::same(q, r);
        });
        // A deletion that matches no rule of the model changes nothing and is not reported.
        if (it == m.rules.end())
            return;
        m.rules.erase(it);
        before.rules.push_back(r);
    }
    emit_sections(before, after, out);
    if (!out.empty())
        out.back().family = r.family;
}

// Gives no change of its own: it keeps the names the other handlers use and asks for a redump when
// routes or objects may have gone with the link. A deletion asks for one even if the link was
// unknown.
void link_changed(model& m, const nlmsghdr* h, effects& e)
{
    uint32_t index = 0;
    live_monitor::link l;
    if (!live_monitor::decode_link(data_of(h), data_len(h), index, l))
        return;
    const auto it = m.links.find(index);
    if (h->nlmsg_type == RTM_DELLINK) {
        if (it != m.links.end())
            m.links.erase(it);
        e.redump = true;
        return;
    }
    if (it != m.links.end()) {
        // Down: its routes and nexthop objects are flushed. A new name: the
        // objects name it.
        if (((it->second.flags & IFF_UP) != 0 && (l.flags & IFF_UP) == 0) ||
            (!l.name.empty() && it->second.name != l.name))
            e.redump = true;
        // A message without a name keeps the known one. This comes after the test for a rename,
        // which must see the name as it was received.
        if (l.name.empty())
            l.name = it->second.name;
    }
    m.links[index] = std::move(l);
}

}  // namespace

size_t place_hash::operator()(const route_payload::place_key& k) const
{
    return route_payload::hash(k);
}

bool model::watches(uint8_t family) const
{
    return std::find(families.begin(), families.end(), family) != families.end();
}

// The function returned looks into `links` at each call, so it follows later changes but must not
// outlive the model. The name it gives is a view of the stored string and ends when that link is
// erased or replaced. An unknown index gives an empty name.
interfaces::names model::names() const
{
    return [this](uint32_t index) -> std::string_view {
        const auto it = links.find(index);
        return it == links.end() ? std::string_view() : std::string_view(it->second.name);
    };
}

route_payload::place_key place_of(const route_payload::route_info& r)
{
    route_payload::place_key k;
    k.table = r.table;
    k.metric = r.metric;
    k.family = r.family;
    k.dst_len = r.prefix_len;
    k.tos = r.tos;
    k.src_len = r.src_len;
    // An address takes 4 bytes for IPv4 and 16 otherwise; an absent address is not copied.
    const size_t size = r.family == AF_INET ? 4 : 16;
    if (r.dst.present())
        std::memcpy(k.dst, r.dst.bytes, size);
    if (r.src.present())
        std::memcpy(k.src, r.src.bytes, size);
    return k;
}

namespace {

// The objects and rules of `families`, their interfaces named by `names`.
std::string read_sections(const std::vector<uint8_t>& families, const interfaces::names& names,
                          std::map<uint32_t, nexthop_object::object>& nexthops, std::vector<policy_rule::rule>& rules)
{
    // Reads with calls of its own, apart from the route session. An error returns at once and
    // leaves in the outputs what was read before it, so the caller must not use them then.
    const live_dump::result objects = live_dump::nexthops();
    if (!objects.error.empty())
        return "cannot read the nexthop objects: " + objects.error;
    for (const auto& p : objects.payloads) {
        nexthop_object::object o = nexthop_object::decode(p.data(), p.size(), names).value;
        const uint32_t id = o.id;
        nexthops.emplace(id, std::move(o));
    }
    for (const uint8_t family : families) {
        const live_dump::result dumped = live_dump::rules(family);
        if (!dumped.error.empty())
            return "cannot read the rules: " + dumped.error;
        for (const auto& p : dumped.payloads)
            rules.push_back(policy_rule::decode(p.data(), p.size()).value);
    }
    return "";
}

// Every route of each family to `each`, read again from the start of the
// family when the dump is interrupted (`start` is told the family first,
// on every attempt).
std::string dump_families(live_routes::session& s, const model& m, const std::function<void(uint8_t)>& start,
                          const std::function<void(std::span<const unsigned char>)>& each)
{
    for (const uint8_t family : m.families) {
        bool read = true;
        // The callback reports whether the dump was cut, and a true result here means it still was
        // after the last attempt. `read` is set anew by each attempt, so it tells about the last
        // one.
        const bool interrupted = live_retry::while_interrupted([&] {
            start(family);
            bool cut = false;
            read = live_routes::dump_routes(
                s, family,
                [&](std::span<const unsigned char> p) {
                    // Filtering here means that neither reader of the dump sees clones or payloads
                    // too short to have a place.
                    if (kept(m, p))
                        each(p);
                    return true;
                },
                &cut);
            return cut;
        });
        if (!read || interrupted)
            return s.error.empty() ? "the dump of the routes was interrupted every time" : s.error;
    }
    return "";
}

// Order counts, as does length: A, B against B, A fails at the first pair, and A, B against A
// alone fails at the end because B is left over.
bool same_place(const route_places::routes& kept_routes, const std::vector<payload>& read,
                const interfaces::names& names)
{
    auto k = kept_routes.begin();
    for (const payload p : read) {
        if (k == kept_routes.end() || !same_route(*k, p, names))
            return false;
        ++k;
    }
    return k == kept_routes.end();
}

}  // namespace

// A session that cannot be opened leaves the model as it was. Any later failure leaves it emptied
// or partly read, so it can be used only after an empty result. The links are read before the
// objects, which are decoded with their names.
std::string read_model(model& m, live_routes::diagnostics log)
{
    live_routes::session s;
    s.log = log;
    if (!s.open())
        return s.error;
    m.routes.clear();
    m.nexthops.clear();
    m.rules.clear();
    if (std::string failed = live_monitor::read_links(s.fd, m.links); !failed.empty())
        return failed;
    uint8_t started = 0;
    if (std::string failed = dump_families(
            s, m,
            [&](uint8_t family) {
                // Read again from the start: what this family's read gave goes.
                if (started == family) {
                    // The routes added by the attempt that was cut go into the index before the
                    // family is erased; the other families' routes stay.
                    m.routes.index_dumped();
                    m.routes.erase_family(family);
                }
                started = family;
            },
            [&](std::span<const unsigned char> p) { m.routes.add_dumped(route_payload::place_of(p), p); });
        !failed.empty())
        return failed;
    m.routes.index_dumped();
    return read_sections(m.families, m.names(), m.nexthops, m.rules);
}

interfaces::names fresh_state::names() const
{
    return [this](uint32_t index) -> std::string_view {
        const auto it = links.find(index);
        return it == links.end() ? std::string_view() : std::string_view(it->second.name);
    };
}

// `held` keeps offsets and lengths instead of pointers because `bytes` moves as it grows. The
// views made here are good until `bytes` changes.
std::vector<payload> fresh_state::routes_of(const place& p) const
{
    std::vector<payload> out;
    out.reserve(p.routes.size());
    for (const uint32_t r : p.routes)
        out.emplace_back(bytes.data() + held[r].first, held[r].second);
    return out;
}

// Reads the live state and keeps, of the routes, only the places that differ from the model, which
// it does not change. Routes are gathered while their place key stays the same, then settled
// against the model: equal ones are dropped from `out`, others are listed in out.places. At the
// end of a family, the model's places that were not met are listed with no routes.
std::string read_against(const model& m, fresh_state& out, live_routes::diagnostics log)
{
    live_routes::session s;
    s.log = log;
    if (!s.open())
        return s.error;
    out = {};
    if (std::string failed = live_monitor::read_links(s.fd, out.links); !failed.empty())
        return failed;
    const interfaces::names names = m.names();
    // Per place of the model, by its first route: 1 once the read held it
    // as the model does, 2 once it held it otherwise.
    std::vector<uint8_t> seen(m.routes.id_count(), 0);
    // The model's routes lie in its buffer in the order of the dump that
    // read them: a place found there needs no look-up.
    size_t cursor = 0;
    uint8_t family_now = 0;
    route_payload::place_key key_now;
    std::vector<payload> gathered;  // the routes of key_now read so far, in `out`
    std::vector<uint32_t> gathered_ids;
    // Returns the route's number in `held`. Growing out.bytes may move it, so the views in
    // `gathered` must not be used after a call.
    const auto hold = [&](payload p) {
        out.held.emplace_back(out.bytes.size(), p.size());
        out.bytes.insert(out.bytes.end(), p.begin(), p.end());
        return static_cast<uint32_t>(out.held.size() - 1);
    };
    // Finds the entry for the key or starts an empty one. The reference is good until another
    // place is added to out.places.
    const auto differing = [&](const route_payload::place_key& k) -> fresh_state::place& {
        const auto [it, added] = out.by_key.try_emplace(k, static_cast<uint32_t>(out.places.size()));
        if (added)
            out.places.push_back({k, {}});
        return out.places[it->second];
    };
    // The routes the model holds already are not kept.
    const auto drop_gathered = [&] {
        // Cutting both buffers at the first gathered route is right only while the gathered routes
        // are the last ones held.
        out.bytes.resize(out.held[gathered_ids.front()].first);
        out.held.resize(gathered_ids.front());
    };
    // The model's place that begins with route `first` holds the gathered
    // routes byte for byte; the cursor then goes past its last.
    const auto held_as_gathered = [&](uint32_t first) {
        // On a mismatch the cursor stays put. The bytes compared include all that the place key is
        // made from, so a match cannot belong to another place.
        const route_places::routes place(&m.routes, first);
        auto q = place.begin();
        uint32_t last = first;
        for (const payload g : gathered) {
            if (q == place.end() || !same_bytes(*q, g))
                return false;
            last = q.id();
            ++q;
        }
        if (q != place.end())
            return false;
        cursor = m.routes.offset_after(last);
        return true;
    };
    // The routes of one place are handed out one after another; a place
    // handed out again later (never seen) is one that differs.
    const auto settle = [&] {
        if (gathered_ids.empty())
            return;
        gathered.clear();
        for (const uint32_t r : gathered_ids)
            gathered.emplace_back(out.bytes.data() + out.held[r].first, out.held[r].second);
        const bool again = !out.by_key.empty() && out.by_key.contains(key_now);
        if (!again) {
            // The cursor is a guess that saves a look-up. If a place was added or removed, or the
            // family is read again, the guess fails and the look-up by key below decides.
            const uint32_t r = m.routes.route_from(cursor);
            if (r != route_places::NONE && m.routes.first_of_place(r) && seen[r] == 0 && held_as_gathered(r)) {
                seen[r] = 1;
                drop_gathered();
                gathered_ids.clear();
                return;
            }
        }
        const uint32_t slot = m.routes.slot_of(key_now);
        const uint32_t first = slot == route_places::NONE ? route_places::NONE : m.routes.at_slot(slot).begin().id();
        // Already listed as differing, so the routes handed out later join those of the first run
        // in the order they came.
        if (again) {
            fresh_state::place& p = differing(key_now);
            p.routes.insert(p.routes.end(), gathered_ids.begin(), gathered_ids.end());
        } else if (first != route_places::NONE && seen[first] == 1) {
            fresh_state::place& p = differing(key_now);
            // The first run matched the model and was dropped, so its routes are copied back from
            // the model ahead of the new ones. If the model holds A, and the read gives A, then
            // other places, then B, the entry becomes A, B.
            for (const payload q : m.routes.at_slot(slot))
                p.routes.push_back(hold(q));
            p.routes.insert(p.routes.end(), gathered_ids.begin(), gathered_ids.end());
            seen[first] = 2;
        } else if (first != route_places::NONE &&
                   (held_as_gathered(first) || same_place(m.routes.at_slot(slot), gathered, names))) {
            seen[first] = 1;
            drop_gathered();
        } else {
            // New or changed: the gathered routes stay in `out`. Marking a place the model has
            // with 2 keeps family_done from listing it as gone.
            differing(key_now).routes = gathered_ids;
            if (first != route_places::NONE)
                seen[first] = 2;
        }
        gathered_ids.clear();
    };
    const auto first_at = [&](size_t slot) { return m.routes.at_slot(static_cast<uint32_t>(slot)).begin().id(); };
    const auto family_at = [&](size_t slot) { return m.routes.at_slot(static_cast<uint32_t>(slot)).front()[0]; };
    const auto family_done = [&] {
        // The last place of a family has no route after it to settle it. Without this call it
        // would still be unseen below and be listed as gone.
        settle();
        // The model's places the read did not hand out are gone.
        for (auto it = m.routes.begin(); it != m.routes.end(); ++it)
            if (seen[first_at(it.slot())] == 0 && family_at(it.slot()) == family_now)
                differing((*it).first);
    };
    std::string failed = dump_families(
        s, m,
        [&](uint8_t family) {
            // Being told the same family twice in a row is the sign of another attempt; a
            // different one ends the family before it. Zero stands for no family yet.
            if (family_now == family) {
                // Read again from the start: what this family's read found goes.
                gathered_ids.clear();
                for (auto it = m.routes.begin(); it != m.routes.end(); ++it)
                    if (family_at(it.slot()) == family)
                        seen[first_at(it.slot())] = 0;
                std::erase_if(out.places, [&](const fresh_state::place& p) { return p.key.family == family; });
                // by_key holds positions in out.places, so it is built again after the erasure. A
                // key left behind would make settle take the place for one already listed and use
                // a position that is no longer its own.
                out.by_key.clear();
                for (uint32_t i = 0; i < out.places.size(); ++i)
                    out.by_key.emplace(out.places[i].key, i);
            } else if (family_now != 0) {
                family_done();
            }
            family_now = family;
        },
        [&](std::span<const unsigned char> p) {
            const route_payload::place_key k = route_payload::place_of(p);
            // Settling comes before the new key is stored, as it uses the old one, and before the
            // new route is held, as drop_gathered cuts the end of the buffer and would take that
            // route with it.
            if (!gathered_ids.empty() && !(k == key_now))
                settle();
            key_now = k;
            gathered_ids.push_back(hold(p));
        });
    if (!failed.empty())
        return failed;
    // No further family starts after the last one, so it is finished here. With no families at all
    // there is nothing to finish.
    if (family_now != 0)
        family_done();
    return read_sections(m.families, out.names(), out.nexthops, out.rules);
}

// Updates the model from one notification and appends what changed to `out`. What the message
// alone cannot tell is left as a request in `e`, which is added to and not reset here; other
// message types are ignored.
void apply(model& m, const nlmsghdr* h, std::vector<change>& out, effects& e)
{
    switch (h->nlmsg_type) {
    case RTM_NEWROUTE: route_added(m, h, out, e); break;
    case RTM_DELROUTE: route_deleted(m, h, out, e); break;
    case RTM_NEWNEXTHOP:
    case RTM_DELNEXTHOP: nexthop_changed(m, h, out, e); break;
    case RTM_NEWRULE:
    case RTM_DELRULE: rule_changed(m, h, out); break;
    case RTM_NEWLINK:
    case RTM_DELLINK: link_changed(m, h, e); break;
    case RTM_DELADDR: e.redump = true; break;
    default: break;
    }
}

void append_record(snapshot_file::route_records& records, std::span<const unsigned char> p,
                   const interfaces::names& names)
{
    // Kept between calls to reuse their storage, so `names` must not call back into this function.
    // `named` holds views, which have to stay good until the append below.
    thread_local std::vector<uint32_t> indexes;
    thread_local std::vector<snapshot_file::interface_name> named;
    snapshot_file::interface_indexes(p, indexes);
    named.clear();
    for (const uint32_t i : indexes)
        if (const std::string_view n = names ? names(i) : std::string_view(); !n.empty())
            named.push_back({i, n});
    records.append(p, named);
}

void compare_place(const snapshot_file::route_records& before, bool by_name, std::span<const payload> after,
                   const interfaces::names& after_names, const std::function<void(change&&)>& emit)
{
    // `before` holds saved records with the interface names stored in them, while the live routes
    // are named through after_names, so the two sides may come from different sets of links.
    route_diff::comparison c(before, by_name, after_names);
    for (const payload p : after)
        c.add_live(p);
    c.finish([&](const route_diff::change& d) { emit(from_route_diff(d)); });
}

// The payloads are views into the model's buffer and are good until its routes change.
std::vector<payload> routes_at(const model& m, const route_payload::place_key& k)
{
    const route_places::routes place = m.routes.find(k);
    return {place.begin(), place.end()};
}

// A rule_family of 0 takes the live rules of every family. The filter covers the live side alone,
// so the saved rules must already be of that family, or the others would look deleted.
void compare_sections(const std::vector<nexthop_object::object>& saved_nexthops, bool has_nexthops,
                      const std::vector<policy_rule::rule>& saved_rules, bool has_rules, uint8_t rule_family,
                      const std::vector<nexthop_object::object>& live_nexthops,
                      const std::vector<policy_rule::rule>& live_rules, const std::function<void(change&&)>& emit)
{
    state_sections::saved_state saved;
    saved.has_nexthops = has_nexthops;
    saved.has_rules = has_rules;
    saved.nexthops = saved_nexthops;
    saved.rules = saved_rules;
    state_sections::live_state live;
    live.nexthops = live_nexthops;
    for (const policy_rule::rule& r : live_rules)
        if (rule_family == 0 || r.family == rule_family)
            live.rules.push_back(r);
    for (const state_sections::change& c : state_sections::compare(saved, live)) {
        change out = from_section(c);
        if (out.what == item::rule)
            out.family = rule_family;
        emit(std::move(out));
    }
}

// Lists what turns the model into the fresh state: routes first, then the rules of each family,
// then the nexthop objects. Places not listed in `f` were found equal when it was read, so they
// are not looked at.
void compare(const model& m, const fresh_state& f, std::vector<change>& out)
{
    const interfaces::names before_names = m.names(), after_names = f.names();
    const auto emit = [&](change&& c) { out.push_back(std::move(c)); };
    snapshot_file::route_records records;
    for (const fresh_state::place& p : f.places) {
        records = {};
        // The model's routes are recorded with the names its own links had, not those of the fresh
        // read.
        for (const payload q : m.routes.find(p.key))
            append_record(records, q, before_names);
        compare_place(records, true, f.routes_of(p), after_names, emit);
    }
    // Each family's rules on their own: a priority is a place of its family.
    for (const uint8_t family : m.families) {
        std::vector<policy_rule::rule> rules;
        for (const policy_rule::rule& r : m.rules)
            if (r.family == family)
                rules.push_back(r);
        compare_sections({}, false, rules, true, family, {}, f.rules, emit);
    }
    std::vector<nexthop_object::object> was, now;
    for (const auto& [id, o] : m.nexthops)
        was.push_back(o);
    for (const auto& [id, o] : f.nexthops)
        now.push_back(o);
    compare_sections(was, true, {}, false, 0, now, {}, emit);
}

void take_place(model& m, const fresh_state& f, const route_payload::place_key& k)
{
    const auto it = f.by_key.find(k);
    // A place not listed agreed with the model, so there is nothing to take. One that is gone is
    // listed with no routes and is assigned an empty list.
    if (it == f.by_key.end())
        return;
    const std::vector<payload> routes = f.routes_of(f.places[it->second]);
    m.routes.assign(k, routes);
}

void take_nexthop(model& m, const fresh_state& f, uint32_t id)
{
    // The old object has to go first, because emplace does not overwrite an entry. An id the fresh
    // state lacks is thereby just removed.
    m.nexthops.erase(id);
    if (const auto now = f.nexthops.find(id); now != f.nexthops.end())
        m.nexthops.emplace(id, now->second);
}

void take_rules(model& m, const fresh_state& f, uint8_t family)
{
    // The family's rules move to the end of the list in the order they were read. That is enough,
    // as rule_changed relies on the order within a family and not on that between families.
    std::erase_if(m.rules, [&](const policy_rule::rule& r) { return r.family == family; });
    for (const policy_rule::rule& r : f.rules)
        if (r.family == family)
            m.rules.push_back(r);
}

// The routes are brought over place by place, since `f` holds the differing ones alone; it must
// therefore have been read against this model, with the unlisted places unchanged since. Links,
// objects and rules are complete in `f` and are moved out of it.
void take_all(model& m, fresh_state&& f)
{
    for (const fresh_state::place& p : f.places)
        m.routes.assign(p.key, f.routes_of(p));
    m.links = std::move(f.links);
    m.nexthops = std::move(f.nexthops);
    m.rules = std::move(f.rules);
}

}  // namespace watch_model
