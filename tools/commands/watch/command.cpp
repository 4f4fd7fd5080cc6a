// SPDX-License-Identifier: MIT
// The watch command; see commands/watch/command.h.
#include "commands/watch/command.h"

#include "commands/apply/scope.h"
#include "commands/apply/state.h"
#include "commands/selection.h"
#include "commands/common.h"
#include "commands/metrics.h"
#include "commands/watch/model.h"
#include "kinds/names.h"
#include "kinds/route/compare.h"
#include "kinds/route/kernel_made.h"
#include "kinds/state_sections.h"
#include "live/monitor.h"
#include "live/who.h"
#include "netlink/netlink.h"
#include "snapshot/io.h"
#include "text/escape.h"
#include "text/json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <unordered_set>

namespace watch_command {

namespace {

using clock = std::chrono::steady_clock;
using watch_model::change;
using watch_model::item;

// Status for a watch that cannot start or go on: the event socket, a read of the state, the
// notifications or standard output failed. EXIT_TROUBLE is kept for a FILE that cannot be loaded
// at the start.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_TROUBLE = 2;
// A day, the upper bound for --resync, --settle and the window of --hold-down. The texts of
// resync_check and settle_check spell the number out, so they change with it.
constexpr long MAX_SECONDS = 86400;
// The metrics file is written at most this often.
constexpr auto METRICS_EVERY = std::chrono::seconds(1);
// Datagrams read before the timers are looked at again.
constexpr int READ_BUDGET = 1024;

// ------------------------------------------------------------------ signals

volatile std::sig_atomic_t stopping = 0;
volatile std::sig_atomic_t reload = 0;
// The signals are held back but while the loop waits in ppoll, which they
// then end: no change is read halfway when one comes.
sigset_t held, waiting;

// Sets a flag and does nothing else, since little more is allowed inside a signal handler. The
// loop and put_line act on the flags once ppoll has returned.
void on_signal(int signal)
{
    if (signal == SIGHUP)
        reload = 1;
    else
        stopping = 1;
}

// Has to run before the first put_line and before the loop, as both hand `waiting` to ppoll. From
// here on a signal stays pending until one of those waits lets it in, so one that comes during the
// first read of the state takes effect at the next wait.
void take_signals()
{
    struct sigaction act {};
    act.sa_handler = on_signal;
    sigemptyset(&act.sa_mask);
    sigemptyset(&held);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(s, &act, nullptr);
        sigaddset(&held, s);
    }
    // The mask the process started with lands in `waiting`. The three signals are then taken out
    // of it, so that they get through in ppoll even if the parent process had them blocked.
    sigprocmask(SIG_BLOCK, &held, &waiting);
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
        sigdelset(&waiting, s);
    // With SIGPIPE ignored, writing to a pipe whose reader has gone returns EPIPE. put_line can
    // then record it and the loop can end with a message, where the default action would kill the
    // process at once.
    act.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &act, nullptr);
}

// ------------------------------------------------------------------ options

std::optional<double> seconds_of(std::string_view v, double least)
{
    double seconds = 0;
    const auto [end, fault] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    // The number has to reach the end of the text: "2.5" gives 2.5, while "5s" stops at the "s"
    // and is refused. The least value is the caller's, 1 for --resync and 0 for --settle.
    if (fault != std::errc() || end != v.data() + v.size() || seconds < least ||
        seconds > static_cast<double>(MAX_SECONDS))
        return std::nullopt;
    return seconds;
}

// At most `count` re-applies within any `window` seconds; maybe_reapply keeps to it. The defaults
// are those of a watch started without --hold-down.
struct hold_down {
    long count = 3;
    long window = 60;
};

std::optional<hold_down> hold_down_of(std::string_view v)
{
    // Splits at the first slash. "3/60" gives 3 and 60; "3/60/5" leaves "60/5" as the window,
    // whose parse stops short of the end, so it is refused. An empty side, as in "/60", fails in
    // from_chars.
    const size_t slash = v.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    hold_down h;
    const std::string_view count = v.substr(0, slash), window = v.substr(slash + 1);
    const auto [a, fa] = std::from_chars(count.data(), count.data() + count.size(), h.count);
    const auto [b, fb] = std::from_chars(window.data(), window.data() + window.size(), h.window);
    if (fa != std::errc() || fb != std::errc() || a != count.data() + count.size() ||
        b != window.data() + window.size() || h.count < 1 || h.count > 1000 || h.window < 1 || h.window > MAX_SECONDS)
        return std::nullopt;
    return h;
}

// What run reads from the command line, with the defaults that hold where an option is absent.
// `resync` and `settle` are in seconds, and `scope_words` goes to the child apply word for word.
struct options {
    std::optional<std::string> against;
    std::optional<std::string> metrics;
    bool json = false;
    bool reapply = false;
    double resync = 300;
    double settle = 2;
    hold_down limit;
    std::vector<std::string> scope_words;  // for apply
    live_routes::diagnostics log = nullptr;
    int receive_buffer = 0;
};

// ------------------------------------------------------------------ output

std::string now_text()
{
    // The wall clock in UTC, for people and logs; the timers use the steady clock, which a change
    // of the system time does not move. The milliseconds are cut and not rounded, so 7,900,000 ns
    // is ".007" and 999,999,999 ns is ".999", never a fourth digit.
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    tm parts{};
    gmtime_r(&t.tv_sec, &parts);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", t.tv_nsec / 1000000);
    return text;
}

// The callers paste the result right after a colon and add no quotes, so it has to be a complete
// JSON string with its own quotes and escapes.
std::string json_string(std::string_view text)
{
    rapidjson::StringBuffer buffer;
    json_output::writer w(buffer);
    json_output::put(w, text);
    return {buffer.GetString(), buffer.GetSize()};
}

// Set at the first write that fails and not cleared again: put_line drops the lines after it, and
// the loop ends the watch with the saved errno at its next check.
bool output_failed = false;
int output_error = 0;

// One line, written at once, whatever standard output is. The signals come
// through while it waits for room, as they do while the loop waits for
// events: a reader that stops reading cannot keep the watch from ending.
// Once it is ending, a line goes out only as far as there is room now.
void put_line(const std::string& line)
{
    if (output_failed)
        return;
    const std::string text = line + '\n';
    for (size_t at = 0; at < text.size();) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        const timespec now{0, 0};
        // Without a timeout this waits as long as the reader takes, and `waiting` lets the signals
        // in meanwhile. When a signal has set `stopping`, the next turn asks with a timeout of
        // zero.
        const int ready = ppoll(&p, 1, stopping != 0 ? &now : nullptr, &waiting);
        // Zero comes back only with the zero timeout, so the watch is ending and there is no room:
        // the rest of the line is given up.
        if (ready == 0)
            return;
        if (ready < 0 && errno == EINTR)
            continue;
        // Room for one page at least: a write of no more does not block.
        const ssize_t n =
            ready < 0 ? -1 : write(STDOUT_FILENO, text.data() + at, std::min<size_t>(text.size() - at, PIPE_BUF));
        // A ppoll that failed for another reason than a signal arrives here as n = -1 with its
        // errno, so both calls share the handling below. EAGAIN can come where standard output is
        // non-blocking; the loop then waits for room again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            output_error = errno;
            output_failed = true;
            return;
        }
        // A write may take less than it was offered, so the loop goes on from what was taken. With
        // a PIPE_BUF of 4096, a line of 10,000 bytes goes out in at least three writes: 4096, 4096
        // and 1808.
        at += static_cast<size_t>(n);
    }
}

// ------------------------------------------------------------------ drift

struct counts {
    uint64_t added = 0, removed = 0, changed = 0;
    uint64_t total() const { return added + removed + changed; }
    // '+' counts as added and '-' as removed; any other sign falls to changed.
    void count(char sign) { ++(sign == '+' ? added : sign == '-' ? removed : changed); }
    counts operator+(const counts& o) const { return {added + o.added, removed + o.removed, changed + o.changed}; }
};

// FILE, as far as the watch compares it: the routes and rules sections of
// the families watched, IPv6 routes without the local routes of link-local
// addresses (as diff compares them), and the nexthop objects.
struct baseline {
    // Replaced as a whole, at the start and on a reload, and not edited in between. `places4` and
    // `places6` yield record numbers into `file.routes` and `routes6`, so an index and its records
    // must stay in step.
    std::string path;
    snapshot_file::decoded file;
    snapshot_file::route_records routes6;
    std::optional<double> mtime;
    watch_model::record_places places4, places6;  // of file.routes and routes6
    state_sections::saved_state saved;
    // A file saved with --table or --proto: only what its selection takes
    // of the model is compared (commands/selection.h).
    bool narrowed = false;
    // Set for a file without a selection as well, since whole_drift and in_file ask it about
    // tables whether or not `narrowed` is set.
    state_filter::scope selected;

    // False when the file lacks the section and also when the family is not watched, because
    // load_baseline clears the flag then. Code that compares routes asks this first.
    bool holds_routes(uint8_t family) const { return family == AF_INET6 ? file.has_routes6 : file.has_routes; }
    bool holds_rules(uint8_t family) const { return family == AF_INET6 ? saved.has_rules6 : saved.has_rules; }
    const snapshot_file::route_records& routes(uint8_t family) const
    {
        return family == AF_INET6 ? routes6 : file.routes;
    }
    watch_model::record_places& places(uint8_t family) { return family == AF_INET6 ? places6 : places4; }
    const watch_model::record_places& places(uint8_t family) const { return family == AF_INET6 ? places6 : places4; }
};

// Returns an error text, or an empty one on success. Everything is built in `fresh` and moved to
// `b` at the end, so a failure leaves `b` as it was. The model's families have to be set before
// the call, as they decide which sections count; its routes are not needed.
std::string load_baseline(const std::string& path, const watch_model::model& m, baseline& b)
{
    baseline fresh;
    fresh.path = path;
    fresh.file = snapshot_io::read_snapshot(path);
    if (!fresh.file.error.empty())
        return fresh.file.error;
    fresh.selected = state_filter::of_file(fresh.file);
    fresh.narrowed = !apply_scope::whole(fresh.selected);
    struct stat st;
    // A failing stat is no error: the file has been read by now, and `mtime` stays empty.
    if (stat(path.c_str(), &st) == 0)
        fresh.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    fresh.saved = state_sections::saved_of(fresh.file);
    // A family not watched is not compared, as diff -4 or -6 leaves it.
    fresh.file.has_routes = fresh.file.has_routes && m.watches(AF_INET);
    // The rules' flags are narrowed in `saved`, which is where holds_rules looks; those of the
    // routes are narrowed in `file`. The flag of the nexthop objects belongs to no family and is
    // left alone.
    fresh.saved.has_rules = fresh.saved.has_rules && m.watches(AF_INET);
    fresh.file.has_routes6 = fresh.file.has_routes6 && m.watches(AF_INET6);
    fresh.saved.has_rules6 = fresh.saved.has_rules6 && m.watches(AF_INET6);
    size_t left_out = 0;
    if (fresh.file.has_routes6)
        fresh.routes6 = route_diff::without_link_local_locals(fresh.file, left_out);
    for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
        if (!fresh.holds_routes(family))
            continue;
        // Has to come after the link-local routes were taken out of `routes6`, since the index
        // gives positions in the records as they are now.
        fresh.places(family).index(fresh.routes(family));
    }
    b = std::move(fresh);
    return "";
}

// The maps hold just the places and keys that differ, and the totals beside them are the sums of
// their entries. set_place and set_key keep both true together. differs relies on it: it looks
// only for an entry's presence, so an entry with zero counts would read as a difference.
struct drift {
    std::unordered_map<route_payload::place_key, counts, watch_model::place_hash> places;  // those that differ
    counts routes, routes6, nexthops, rules, rules6;
    // The objects (by id) and rules (by family and priority) that differ.
    std::map<uint32_t, counts> nexthop_keys;
    // Several rules can share a priority, so one entry can count more than one of them.
    std::map<std::pair<uint8_t, uint32_t>, counts> rule_keys;
    counts& routes_of(uint8_t family) { return family == AF_INET6 ? routes6 : routes; }
    counts& rules_of(uint8_t family) { return family == AF_INET6 ? rules6 : rules; }
    uint64_t total() const { return (routes + routes6 + nexthops + rules + rules6).total(); }
};

// The drift of one place: FILE's routes there against the model's.
counts place_drift(const baseline& b, const watch_model::model& m, const route_payload::place_key& k)
{
    // Works from FILE and the model alone, not from the drift known before, so it can be called
    // again for a place at any time. It first looks for a byte-for-byte match, the common case,
    // and builds the records for the full comparison only when that fails.
    const std::vector<uint32_t> saved = b.places(k.family).find(b.routes(k.family), k);
    std::vector<watch_model::payload> live = watch_model::routes_at(m, k);
    // load_baseline took the same routes out of FILE's side. Left in here, each would show as
    // added.
    if (k.family == AF_INET6)
        std::erase_if(live, [](const watch_model::payload& p) { return kernel_made::of_a_link_local_address(p); });
    if (b.narrowed)
        std::erase_if(live, [&b](const watch_model::payload& p) {
            // Routes outside FILE's selection were not saved, so they must not count as added.
            return !state_filter::takes(b.selected, state_filter::marks_of(p));
        });
    const interfaces::names names = m.names();
    // From version 2 on the comparison also goes by interface names. Equal bytes are then not
    // enough: the payload holds an interface's index, and that index may belong to another
    // interface now.
    const bool by_name = b.file.version >= 2;
    const snapshot_file::route_records& routes = b.routes(k.family);
    // The match goes pair by pair in order. The same routes in another order fail it, which costs
    // only time, as the full comparison below then decides.
    if (saved.size() == live.size()) {
        bool same = true;
        for (size_t i = 0; i < saved.size() && same; ++i) {
            const std::span<const unsigned char> p = routes.payload(saved[i]);
            same = p.size() == live[i].size() && std::memcmp(p.data(), live[i].data(), p.size()) == 0;
            if (same && by_name)
                for (const snapshot_file::interface_name itf : routes.interfaces(saved[i]))
                    same = same && names(itf.index) == itf.name;
        }
        if (same)
            return {};
    }
    // compare_place takes the saved side as records, so FILE's routes of this one place are copied
    // into a set of their own. The names go along where the file has them.
    snapshot_file::route_records records;
    std::vector<snapshot_file::interface_name> itfs;
    for (const uint32_t r : saved) {
        itfs.clear();
        if (by_name)
            for (const snapshot_file::interface_name itf : routes.interfaces(r))
                itfs.push_back(itf);
        records.append(routes.payload(r), itfs);
    }
    counts c;
    watch_model::compare_place(records, by_name, live, names, [&](change&& d) { c.count(d.sign); });
    return c;
}

void set_place(drift& d, const route_payload::place_key& k, const counts& c)
{
    // Replaces what was known of the place. The old counts leave the family's total before the new
    // ones enter it: if the place had 1 added and 1 changed and now agrees, both totals drop by
    // one and the entry goes.
    counts& family = d.routes_of(k.family);
    const auto it = d.places.find(k);
    if (it != d.places.end()) {
        family.added -= it->second.added;
        family.removed -= it->second.removed;
        family.changed -= it->second.changed;
        // The entry is erased after its counts were read through `it`, which is invalid from here
        // on.
        d.places.erase(it);
    }
    if (c.total() == 0)
        return;
    d.places.emplace(k, c);
    family.added += c.added;
    family.removed += c.removed;
    family.changed += c.changed;
}

// Sets the drift of one key (an object's id, a rule's priority) in `keys`
// and its kind's total.
template <typename Key>
void set_key(std::map<Key, counts>& keys, counts& total, const Key& key, const counts& c)
{
    // The same exchange as in set_place. `total` has to be the total that belongs to `keys`; for
    // rules that is the one of the key's family, or the subtraction would take away counts that
    // were never added to it.
    if (const auto it = keys.find(key); it != keys.end()) {
        total.added -= it->second.added;
        total.removed -= it->second.removed;
        total.changed -= it->second.changed;
        keys.erase(it);
    }
    if (c.total() == 0)
        return;
    keys.emplace(key, c);
    total.added += c.added;
    total.removed += c.removed;
    total.changed += c.changed;
}

// The model's objects and rules that FILE's selection takes: all of them
// without one; with tables, the objects that the routes taken use.
struct taken_items {
    std::vector<nexthop_object::object> nexthops;
    std::vector<policy_rule::rule> rules;
};
// Filters the objects and rules handed in, which may be the whole model's or just those of one
// key. The model itself is consulted for the routes that decide which objects are in use.
taken_items taken_of(const baseline& b, const watch_model::model& m,
                     const std::vector<nexthop_object::object>& nexthops, const std::vector<policy_rule::rule>& rules)
{
    taken_items out{nexthops, rules};
    if (!b.narrowed)
        return out;
    std::unordered_set<uint32_t> used;
    // Without tables in the selection, routes play no part in which objects are taken, and the
    // walk over them is spared. A nexthop id of 0 means that the route uses no object.
    if (!b.selected.tables.empty())
        for (const auto& [k, place] : m.routes)
            if (b.selected.owns_table(k.table))
                for (const watch_model::payload p : place)
                    if (const state_filter::route_marks r = state_filter::marks_of(p);
                        r.nhid != 0 && state_filter::takes(b.selected, r))
                        used.insert(r.nhid);
    // add_members gets all the model's objects and not only those passed in: key_drift passes a
    // single one, which may be in use only as a member of another.
    std::vector<nexthop_object::object> all;
    for (const auto& [id, o] : m.nexthops)
        all.push_back(o);
    state_filter::add_members(all, used);
    std::erase_if(out.nexthops,
                  [&](const nexthop_object::object& o) { return !state_filter::takes(b.selected, o, used); });
    std::erase_if(out.rules, [&](const policy_rule::rule& r) { return !state_filter::takes(b.selected, r); });
    return out;
}

// The drift of the objects and rules, all of them: at the start and after
// a whole read.
void section_drift(const baseline& b, const watch_model::model& m, drift& d)
{
    // Clears what it is about to count, so it can run on a drift that already holds objects and
    // rules. The places and the routes' totals are not touched.
    d.nexthops = {};
    d.rules = {};
    d.rules6 = {};
    d.nexthop_keys.clear();
    d.rule_keys.clear();
    const auto count = [&](change&& c) {
        if (c.what == item::rule) {
            d.rules_of(c.family).count(c.sign);
            // The entry comes into being with its first difference, so no key is stored with zero
            // counts.
            d.rule_keys[{c.family, c.key}].count(c.sign);
        } else {
            d.nexthops.count(c.sign);
            d.nexthop_keys[c.key].count(c.sign);
        }
    };
    std::vector<nexthop_object::object> objects;
    for (const auto& [id, o] : m.nexthops)
        objects.push_back(o);
    const taken_items live = taken_of(b, m, objects, m.rules);
    // One call covers the objects and the IPv4 rules. The IPv6 rules get a second call below with
    // the objects marked as absent, or the objects would be counted twice.
    watch_model::compare_sections(b.saved.nexthops, b.saved.has_nexthops, b.saved.rules, b.saved.has_rules, AF_INET,
                                  live.nexthops, live.rules, count);
    if (b.saved.has_rules6)
        watch_model::compare_sections({}, false, b.saved.rules6, true, AF_INET6, {}, live.rules, count);
}

// The drift of the one object or priority of rules a change is of: FILE's
// items of that key against the model's, as section_drift counts them.
void key_drift(const baseline& b, const watch_model::model& m, const change& c, drift& d)
{
    // For a change of an object or a rule, not of a route. The counts of the key are made anew and
    // set_key swaps them in, which spares comparing whole sections at each notification.
    counts found;
    const auto count = [&](change&& x) { found.count(x.sign); };
    if (c.what == item::nexthop) {
        std::vector<nexthop_object::object> saved, live;
        for (const nexthop_object::object& o : b.saved.nexthops)
            if (o.id == c.key)
                saved.push_back(o);
        // An object that was just deleted is no longer in the model. `live` stays empty then, and
        // an object that FILE holds counts as removed.
        if (const auto it = m.nexthops.find(c.key); it != m.nexthops.end())
            live.push_back(it->second);
        live = taken_of(b, m, live, {}).nexthops;
        watch_model::compare_sections(saved, b.saved.has_nexthops, {}, false, 0, live, {}, count);
        set_key(d.nexthop_keys, d.nexthops, c.key, found);
        return;
    }
    // All rules of the priority are compared, not just the one that changed, since rules that
    // share it are counted under one key.
    std::vector<policy_rule::rule> saved, live;
    for (const policy_rule::rule& r : c.family == AF_INET6 ? b.saved.rules6 : b.saved.rules)
        if (r.priority == c.key)
            saved.push_back(r);
    for (const policy_rule::rule& r : m.rules)
        if (r.family == c.family && r.priority == c.key)
            live.push_back(r);
    live = taken_of(b, m, {}, live).rules;
    watch_model::compare_sections({}, false, saved, b.holds_rules(c.family), c.family, {}, live, count);
    set_key(d.rule_keys, d.rules_of(c.family), std::pair{c.family, c.key}, found);
}

drift whole_drift(const baseline& b, const watch_model::model& m)
{
    drift d;
    // First the places FILE has, which finds routes that are gone or changed. This pass must go by
    // FILE, as a place whose last route was deleted need not be in the model any more.
    for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}})
        if (b.holds_routes(family))
            b.places(family).for_each_place(
                b.routes(family), [&](const route_payload::place_key& k) { set_place(d, k, place_drift(b, m, k)); });
    // Then the places only the model has, whose routes are all added. Those FILE has too were done
    // above; tables outside FILE's selection are passed over.
    for (const auto& [k, routes] : m.routes)
        if (b.holds_routes(k.family) && b.selected.owns_table(k.table) &&
            !b.places(k.family).contains(b.routes(k.family), k))
            set_place(d, k, place_drift(b, m, k));
    section_drift(b, m, d);
    return d;
}

// True when FILE speaks of the change's item: its section of the item's
// kind and family is compared.
bool in_file(const baseline& b, const change& c)
{
    // For routes the table decides, not the rest of the selection. A route that is left out for
    // another reason still passes, but place_drift drops it, so its place's drift stays the same
    // and no agreement is reported.
    switch (c.what) {
    case item::route: return b.holds_routes(c.family) && b.selected.owns_table(c.place.table);
    case item::nexthop: return b.saved.has_nexthops;
    case item::rule: return b.holds_rules(c.family);
    }
    return false;
}

bool differs(const drift& d, const change& c)
{
    // Tells of the drift it is given, so the same change can be asked against the drift before and
    // the one after. For an item that FILE does not speak of the answer is false, so callers ask
    // in_file as well.
    switch (c.what) {
    case item::route: return d.places.contains(c.place);
    case item::nexthop: return d.nexthop_keys.contains(c.key);
    case item::rule: return d.rule_keys.contains({c.family, c.key});
    }
    return false;
}

// ------------------------------------------------------------------ the watch

struct counters {
    // The events are the texts handed to report: "notified", "flushed", "overrun" and "missed".
    // write_metrics looks up exactly these, so a new event has to be added there to be exported.
    std::map<std::pair<std::string, std::string>, uint64_t> changes;  // (kind, event)
    uint64_t overruns = 0, resyncs = 0, missed = 0, reapplies = 0;
};

const char* kind_name(item i)
{
    return i == item::route ? "route" : i == item::nexthop ? "nexthop" : "rule";
}

// The state of one running watch, used by a single thread. A notification goes from drain to
// notified, which updates the model, then the drift of the items touched, then writes a line.
// Whole reads go through reread or resync and end in the same report and summary. The loop decides
// between them and runs the timers, the metrics and the re-applies.
struct watch {
    options o;
    watch_model::model model;
    std::optional<baseline> file;
    // Means something only with `file`. It has to be brought up to date after each change of the
    // model or of FILE, before summary or maybe_reapply looks at it.
    drift drifted;
    // The total of the last drift line. The start value stands for none written yet, so that even
    // a drift of 0 gets its first line.
    uint64_t reported_total = UINT64_MAX;
    counters count;
    live_who::resolver who;
    double read_seconds = 0;
    bool metrics_dirty = true;
    clock::time_point metrics_written{};
    clock::time_point next_resync{};
    // --reapply
    bool unsettled = false;
    clock::time_point last_change{};
    // When the re-applies of the current window were started, oldest first. maybe_reapply drops
    // those that have left the window and adds no more than the limit allows.
    std::deque<clock::time_point> reapplied;
    bool held_down = false;
    clock::time_point hold_until{};
    // Who took an item out of agreement since the last re-apply, for the note that names them. A
    // set, so one who did so often is named once.
    std::set<std::string> drift_by;
    // While a resync drains the notifications that came during its read:
    // the items they changed, which the read may show before or after them.
    struct touched_items {
        std::unordered_set<route_payload::place_key, watch_model::place_hash> places;
        std::set<std::tuple<item, uint8_t, uint32_t>> keys;
        void add(const change& c)
        {
            if (c.what == item::route)
                places.insert(c.place);
            else
                keys.insert({c.what, c.family, c.key});
        }
        bool has(const change& c) const
        {
            return c.what == item::route ? places.contains(c.place) : keys.contains({c.what, c.family, c.key});
        }
    };
    // Holds a value only during the second drain of a resync; notified fills it then.
    std::optional<touched_items> touched;
    // Counts the whole reads that the model took over. A resync compares it before and after its
    // drain to learn whether its own read has been overtaken.
    uint64_t rereads = 0;

    // `into` is empty when the item's agreement with FILE did not change or FILE does not speak of
    // it, true when it now agrees and false when it no longer does. It is counted here, ahead of
    // the split between JSON and text, so both feed the metrics alike.
    void report(const change& c, const std::string& time, const std::string& by, const char* event,
                std::optional<bool> into)
    {
        ++count.changes[{kind_name(c.what), event}];
        metrics_dirty = true;
        if (into && !*into)
            drift_by.insert(by);
        if (o.json) {
            // The change's JSON is a finished object: its closing brace is taken off, the watch's
            // own fields are added and the brace is put back. `time` and `event` go in unescaped,
            // so they must stay plain texts of this program.
            std::string line = c.json;
            line.pop_back();
            line += ",\"time\":\"" + time + "\",\"who\":" + json_string(by) + ",\"event\":\"" + event + '"';
            if (into)
                line += std::string(",\"agreement\":\"") + (*into ? "into" : "out of") + '"';
            line += '}';
            put_line(line);
            return;
        }
        std::string line = time + ' ' + c.text + " by " + text_escape::escape_control(by);
        if (std::strcmp(event, "notified") != 0)
            line += std::string(" [") + event + ']';
        if (into)
            line += *into ? "; into agreement" : "; out of agreement";
        put_line(line);
    }

    void summary(const std::string& time)
    {
        // Compares totals, not contents. When one route comes into agreement while another leaves
        // it, the total stays and no line is written; the lines of the two changes tell of it.
        if (!file || drifted.total() == reported_total)
            return;
        reported_total = drifted.total();
        // Counts of 2 added, 1 removed and none changed read "routes +2 -1 ~0".
        const auto part = [](const char* name, const counts& c) {
            return std::string(name) + " +" + std::to_string(c.added) + " -" + std::to_string(c.removed) + " ~" +
                   std::to_string(c.changed);
        };
        const auto json_part = [](const char* name, const counts& c) {
            return std::string(",\"") + name + "\":{\"added\":" + std::to_string(c.added) +
                   ",\"removed\":" + std::to_string(c.removed) + ",\"changed\":" + std::to_string(c.changed) + '}';
        };
        if (o.json) {
            put_line("{\"time\":\"" + time + "\",\"event\":\"drift\",\"file\":" + json_string(file->path) +
                     ",\"differing\":" + std::to_string(reported_total) +
                     json_part("routes", drifted.routes + drifted.routes6) + json_part("nexthops", drifted.nexthops) +
                     json_part("rules", drifted.rules + drifted.rules6) + '}');
            return;
        }
        put_line(time + " drift: " + std::to_string(reported_total) +
                 (reported_total == 1 ? " item differs" : " items differ") + " from " +
                 text_escape::escape_control(file->path) + " (" + part("routes", drifted.routes + drifted.routes6) +
                 ", " + part("nexthops", drifted.nexthops) + ", " + part("rules", drifted.rules + drifted.rules6) +
                 ")");
    }

    void note(const std::string& time, const char* event, const std::string& text) const
    {
        if (o.json)
            put_line("{\"time\":\"" + time + "\",\"event\":\"" + event + "\",\"message\":" + json_string(text) + '}');
        else
            put_line(time + ' ' + event + ": " + text_escape::escape_control(text));
    }

    // One notification: the model follows it and says what changed.
    void notified(const nlmsghdr* h, const std::string& time, watch_model::effects& e)
    {
        std::vector<change> changes;
        watch_model::apply(model, h, changes, e);
        // Read at once, so that the notifications after it apply to the
        // route as it is now.
        if (e.reread) {
            // Cleared before the read because `e` lives on through the rest of the drain; left
            // set, it would cause another whole read at each later message.
            e.reread = false;
            reread("notified", who.who(e.reread_sender));
        }
        if (changes.empty())
            return;
        const std::string by = who.who(h->nlmsg_pid);
        // What a reread found is not noted here. It need not be: it raises `rereads`, and the
        // resync then drops its own read altogether.
        if (touched)
            for (const change& c : changes)
                touched->add(c);
        for (const change& c : changes) {
            std::optional<bool> into;
            if (file && in_file(*file, c)) {
                // The model already holds all changes of this message, while the drift still shows
                // the place or key as it was. So `before` has to be taken ahead of the update. Of
                // two changes to one place, the first brings the drift up to date and the second
                // finds nothing left to flip.
                const bool before = differs(drifted, c);
                if (c.what == item::route)
                    set_place(drifted, c.place, place_drift(*file, model, c.place));
                else
                    key_drift(*file, model, c, drifted);
                const bool after = differs(drifted, c);
                if (before != after)
                    into = !after;
            }
            report(c, time, by, "notified", into);
        }
        changed_now();
        summary(time);
    }

    void changed_now()
    {
        // Each change starts the settling time anew. With --settle 2, changes at 0 s and 1.5 s let
        // a re-apply come at 3.5 s at the earliest.
        unsettled = true;
        last_change = clock::now();
    }

    // A whole read of the families watched, timed: into the model at the
    // start, else compared with the model as it comes. False (and said) when
    // it failed.
    bool read_fresh(watch_model::fresh_state* fresh)
    {
        const auto started = clock::now();
        if (const std::string failed = fresh == nullptr ? watch_model::read_model(model, o.log)
                                                        : watch_model::read_against(model, *fresh, o.log);
            !failed.empty()) {
            std::fprintf(stderr, "route_snapshot: cannot read the routing state: %s\n",
                         text_escape::escape_control(failed).c_str());
            return false;
        }
        read_seconds = std::chrono::duration<double>(clock::now() - started).count();
        return true;
    }

    // A fresh read of everything, compared with the model, which then takes
    // its word. Returns the number of changes found, or -1 when the read failed.
    long reread(const char* event, const std::string& by)
    {
        // On a failed read the model, the drift and the count of rereads stay as they were.
        watch_model::fresh_state fresh;
        if (!read_fresh(&fresh))
            return -1;
        ++rereads;
        std::vector<change> changes;
        // The comparison needs the old model, so it comes before take_all, which moves the fresh
        // state into its place.
        watch_model::compare(model, fresh, changes);
        watch_model::take_all(model, std::move(fresh));
        const std::string time = now_text();
        if (file) {
            // The old drift is kept to tell which items changed sides, while the new one is made
            // in full: after a whole read the changes may be anywhere.
            const drift was = std::move(drifted);
            drifted = whole_drift(*file, model);
            for (const change& c : changes) {
                const bool before = differs(was, c), after = differs(drifted, c);
                report(c, time, by, event,
                       in_file(*file, c) && before != after ? std::optional<bool>(!after) : std::nullopt);
            }
        } else {
            for (const change& c : changes)
                report(c, time, by, event, std::nullopt);
        }
        if (!changes.empty())
            changed_now();
        summary(time);
        metrics_dirty = true;
        return static_cast<long>(changes.size());
    }

    // ---------------------------------------------------------------- metrics

    // Written on a change at most once a second, and while nothing changes
    // once every metrics_refresh: the time of the last success stays that
    // of a healthy watch, and the undo-file series follows a rollback.
    void write_metrics(bool force)
    {
        if (!o.metrics)
            return;
        // A write that is not due yet leaves `metrics_dirty` set, and the loop wakes for it once
        // the second is over. `force` is for the first and the last write, which must not be
        // skipped.
        const auto now = clock::now();
        if (!force &&
            (now - metrics_written < METRICS_EVERY || (!metrics_dirty && now - metrics_written < metrics_refresh)))
            return;
        route_metrics::state s;
        s.read_ok = true;
        s.read_seconds = read_seconds;
        route_metrics::tally counted({model.watches(AF_INET), model.watches(AF_INET6)});
        for (const auto& [k, routes] : model.routes)
            for (const watch_model::payload& p : routes)
                counted.add_route(p);
        for (const uint8_t family : model.families)
            counted.add_rules(family, static_cast<uint64_t>(std::count_if(
                                          model.rules.begin(), model.rules.end(),
                                          [&](const policy_rule::rule& r) { return r.family == family; })));
        counted.put(s);
        s.nexthop_objects = model.nexthops.size();
        // As the metrics command says it: read at each write, so at the
        // latest by the next refresh once no route changes.
        const std::optional<apply_state::waiting_undo> undo = apply_state::undo_waiting();
        s.undo_waiting = undo.has_value();
        if (undo)
            s.undo_written = undo->written;
        if (file) {
            s.baseline_usable = true;
            s.baseline_mtime = file->mtime;
            // In the metrics command's order: routes of each family, the
            // objects, rules of each family.
            const auto put = [&](std::string_view section, uint8_t family, const counts& c) {
                s.drift.push_back({section, family, c.added, c.removed, c.changed});
            };
            for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}})
                if (file->holds_routes(family))
                    put("routes", family, drifted.routes_of(family));
            if (file->saved.has_nexthops)
                put("nexthops", AF_UNSPEC, drifted.nexthops);
            if (file->saved.has_rules)
                put("rules", AF_INET, drifted.rules);
            if (file->saved.has_rules6)
                put("rules", AF_INET6, drifted.rules6);
        }
        s.last_success = route_metrics::unix_seconds(std::chrono::system_clock::now());
        std::string text = route_metrics::exposition(s);
        const auto counter = [&](const char* name, const char* help) {
            route_metrics::append_header(text, name, help, route_metrics::metric_type::counter);
        };
        counter("route_snapshot_watch_changes_total",
                "Changes the watch reported, by kind of item and by how they were seen: notified by the kernel, "
                "flushed with a link or address, found after an overrun, missed and found by a resync.");
        // All 3 times 4 combinations are written, 12 samples, with 0 for what has not occurred, so
        // each series exists from the first write. The lookup uses find, which adds no entry.
        for (const char* kind : {"route", "nexthop", "rule"})
            for (const char* event : {"notified", "flushed", "overrun", "missed"}) {
                const auto it = count.changes.find({kind, event});
                text.append("route_snapshot_watch_changes_total{kind=\"")
                    .append(kind)
                    .append("\",event=\"")
                    .append(event)
                    .append("\"} ")
                    .append(std::to_string(it == count.changes.end() ? 0 : it->second))
                    .append("\n");
            }
        const auto sample = [&](const char* name, const char* help, uint64_t v) {
            counter(name, help);
            route_metrics::append_sample(text, name, v);
        };
        sample("route_snapshot_watch_overruns_total",
               "Times the notification socket overran (ENOBUFS) and the state was read again.", count.overruns);
        sample("route_snapshot_watch_resyncs_total", "Full reads of the state compared with the model.", count.resyncs);
        sample("route_snapshot_watch_missed_events_total",
               "Differences a resync found between the model and the kernel: changes no notification told of.",
               count.missed);
        sample("route_snapshot_watch_reapplies_total", "Times --reapply applied the baseline again.", count.reapplies);
        // A file that cannot be written does not end the watch. The time and the flag below are
        // set in that case too, so the next try comes with the next change or refresh and not at
        // every turn of the loop.
        if (const std::string failed =
                snapshot_io::write_atomically(*o.metrics, {text.begin(), text.end()}, mode_t{0644});
            !failed.empty())
            std::fprintf(stderr, "route_snapshot: %s\n", failed.c_str());
        metrics_written = now;
        metrics_dirty = false;
    }

    // ---------------------------------------------------------------- reapply

    // Runs this program's apply on FILE within the scope; its output lines
    // and exit status.
    int run_apply(bool dry_run, std::vector<std::string>& lines)
    {
        // Returns -1 when the pipe or the fork failed or the child did not exit by itself, and 127
        // when the program could not be started; otherwise the status of apply. The "--" keeps a
        // path that begins with a dash from being read as an option.
        std::vector<std::string> words{"route_snapshot", "apply"};
        if (dry_run)
            words.emplace_back("--dry-run");
        words.insert(words.end(), o.scope_words.begin(), o.scope_words.end());
        words.emplace_back("--");
        words.push_back(file->path);
        int out[2];
        // Both ends close by themselves at exec. The copies dup2 makes do not inherit the flag, so
        // apply starts with the pipe as its standard output and error only.
        if (pipe2(out, O_CLOEXEC) != 0)
            return -1;
        const pid_t child = fork();
        if (child < 0) {
            close(out[0]);
            close(out[1]);
            return -1;
        }
        if (child == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            std::vector<char*> argv;
            argv.reserve(words.size() + 1);
            for (std::string& w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            // Ignored signals and the blocked mask both survive exec. Without this, apply would
            // start with SIGPIPE ignored and deaf to SIGINT, SIGTERM and SIGHUP. The handlers are
            // reset before the mask is opened, so a pending signal meets the default action.
            struct sigaction act {};
            act.sa_handler = SIG_DFL;
            for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
                sigaction(s, &act, nullptr);
            sigprocmask(SIG_UNBLOCK, &held, nullptr);
            execv("/proc/self/exe", argv.data());
            // Reached only if exec failed. _exit skips the exit handlers and the stdio buffers
            // copied from the parent, which would otherwise be flushed twice.
            _exit(127);
        }
        // The parent's own writing end has to go first: while it is open, the read below would
        // never see the end of the output.
        close(out[1]);
        std::string text;
        char chunk[4096];
        // The output is read to its end before waitpid. The other way round, a child with more to
        // say than the pipe holds would wait for a reader and the parent for the child.
        for (;;) {
            const ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n > 0)
                text.append(chunk, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
        close(out[0]);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        // Splits at newlines and keeps empty lines: "a\n\nb" gives "a", "" and "b". Where no
        // newline is left, find returns npos and min turns it into the end of the text.
        for (size_t at = 0; at < text.size();) {
            const size_t end = std::min(text.find('\n', at), text.size());
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void maybe_reapply()
    {
        if (!o.reapply || !file || !unsettled || drifted.total() == 0)
            return;
        const auto now = clock::now();
        if (now - last_change < std::chrono::duration<double>(o.settle))
            return;
        if (held_down && now < hold_until)
            return;
        // Cleared before the dry run, so that a drift apply has nothing to do about is not tried
        // again at every turn, but only after the next change.
        unsettled = false;
        std::vector<std::string> lines;
        const int would = run_apply(true, lines);
        if (would == 0)
            return;  // the drift is outside the scope
        const std::string time = now_text();
        const auto window = std::chrono::seconds(o.limit.window);
        // With 3/60 and re-applies at 0, 20 and 40 s, one wanted at 50 s finds three in the window
        // and is held until 60 s. By then the first is 60 s old and dropped, which makes room for
        // one.
        while (!reapplied.empty() && now - reapplied.front() >= window)
            reapplied.pop_front();
        if (static_cast<long>(reapplied.size()) >= o.limit.count) {
            // The note is written once for each hold, not at every look while it lasts.
            if (!held_down)
                note(time, "hold-down",
                     "not re-applying " + file->path + ": " + std::to_string(o.limit.count) + " re-applies within " +
                         std::to_string(o.limit.window) +
                         " s; another process may be undoing them; the drift stays until the window passes");
            held_down = true;
            // The queue cannot be empty here, since the limit is at least 1 and has been reached.
            // The oldest re-apply is the first to leave the window, so its end is the earliest
            // time with room.
            hold_until = reapplied.front() + window;
            unsettled = true;  // looked at again once the window has room
            return;
        }
        held_down = false;
        // Entered before apply runs, so that one that fails uses up the limit as well.
        reapplied.push_back(now);
        ++count.reapplies;
        metrics_dirty = true;
        std::string by;
        for (const std::string& w : drift_by)
            by += (by.empty() ? "" : ", ") + w;
        drift_by.clear();
        note(time, "reapply",
             "applying " + file->path + " again; the drift was made by " + (by.empty() ? "unknown" : by));
        lines.clear();
        // The drift is not touched here. What apply changes comes back as notifications, like
        // anyone else's changes, and is followed in later turns of the loop.
        const int status = run_apply(false, lines);
        const std::string done = now_text();
        for (const std::string& l : lines)
            if (!l.empty())
                note(done, "reapply", l);
        note(done, "reapply", status == 0 ? std::string("done") : "apply ended with status " + std::to_string(status));
    }

    // ---------------------------------------------------------------- loop

    enum class drained { empty, budget, overrun, failed };

    // Reads and follows up to `budget` datagrams, or until none is queued.
    drained drain(int fd, live_monitor::datagram& d, watch_model::effects& e, int budget)
    {
        // `stopping` is looked at between datagrams because put_line, called while one is
        // followed, can let a signal in. A datagram that was begun is finished.
        for (int read = 0; read < budget && stopping == 0; ++read) {
            const live_monitor::read_status r = live_monitor::read_next(fd, d);
            if (r == live_monitor::read_status::empty)
                return drained::empty;
            // The kernel dropped notifications, so the model can no longer be trusted to follow.
            // The callers answer with a whole read.
            if (r == live_monitor::read_status::overrun)
                return drained::overrun;
            if (r == live_monitor::read_status::failed) {
                std::fprintf(stderr, "route_snapshot: cannot read the notifications: %s\n", std::strerror(errno));
                return drained::failed;
            }
            const std::string time = now_text();
            rtnl::message_walker walk(d.bytes.data(), d.len);
            const nlmsghdr* h = nullptr;
            while (walk.next(h))
                notified(h, time, e);
        }
        // Budget means that more may be queued, so the loop must not go to sleep on it. A watch
        // that is ending reports empty, which leads its callers on to their normal end.
        return stopping != 0 ? drained::empty : drained::budget;
    }

    // A full read compared with the model. The notifications queued by then
    // are followed first; those that come during the read are followed
    // after it, and the items they changed are left out of the comparison,
    // since the read may show them before or after the change. What else
    // differs no notification told of: it is reported as missed, and the
    // model takes the read's word for it. Returns the count missed, -1 when
    // the read failed, -2 on an overrun.
    long resync(int fd, live_monitor::datagram& d, watch_model::effects& e)
    {
        // 1,048,576 datagrams, far above READ_BUDGET: the aim here is to empty the queue, with a
        // bound so that a steady stream cannot hold the resync forever.
        constexpr int DRAIN = 1 << 20;
        drained r = drain(fd, d, e, DRAIN);
        if (r == drained::overrun || r == drained::failed)
            return r == drained::overrun ? -2 : -1;
        watch_model::fresh_state fresh;
        if (!read_fresh(&fresh))
            return -1;
        // Taken after the first drain, since a reread during that one came before this read and
        // does not make it stale.
        const uint64_t before = rereads;
        touched.emplace();
        r = drain(fd, d, e, DRAIN);
        // Moved out and reset ahead of the returns below, so that no way out leaves notified
        // collecting items.
        touched_items during = std::move(*touched);
        touched.reset();
        if (r == drained::overrun || r == drained::failed)
            return r == drained::overrun ? -2 : -1;
        // The model is newer than `fresh` then; comparing the two would report old values as
        // missed changes and put them back.
        if (rereads != before)
            return 0;  // read whole again meanwhile
        std::vector<change> all, missed;
        watch_model::compare(model, fresh, all);
        for (change& c : all)
            if (!during.has(c))
                missed.push_back(std::move(c));
        if (missed.empty())
            return 0;
        // Copied before the model and the drift move on, to tell below which items changed sides.
        const drift was = drifted;
        // The model takes each missed item from the read.
        std::set<uint8_t> rule_families;
        for (const change& c : missed) {
            if (c.what == item::route)
                watch_model::take_place(model, fresh, c.place);
            else if (c.what == item::nexthop)
                watch_model::take_nexthop(model, fresh, c.key);
            else
                rule_families.insert(c.family);
        }
        for (const uint8_t family : rule_families)
            watch_model::take_rules(model, fresh, family);
        const std::string time = now_text();
        if (file)
            drifted = whole_drift(*file, model);
        for (const change& c : missed) {
            const bool in = file && in_file(*file, c);
            const bool b = in && differs(was, c), a = in && differs(drifted, c);
            // A missed change came with no message, so there is no sender to name.
            report(c, time, "unknown", "missed", in && b != a ? std::optional<bool>(!a) : std::nullopt);
        }
        changed_now();
        summary(time);
        metrics_dirty = true;
        return static_cast<long>(missed.size());
    }

    int loop(int fd)
    {
        live_monitor::datagram d;
        // One turn: a reload if asked for, the queued notifications, a whole read if they call for
        // one, a resync if due, the recovery from an overrun, then metrics and re-apply, then
        // sleep. The model is brought up to date before metrics and re-apply look at the drift.
        while (stopping == 0) {
            if (reload != 0) {
                // Cleared before the work: the notes below can let another SIGHUP in while they
                // wait for room, and that one then leads to a further reload.
                reload = 0;
                baseline b;
                const std::string time = now_text();
                if (const std::string failed = load_baseline(file->path, model, b); !failed.empty()) {
                    note(time, "reload", failed + "; the previous FILE is kept");
                } else {
                    // The new FILE takes over only after it was read in full. Its drift has to be
                    // made anew at once, as the old one was counted against the old FILE.
                    file = std::move(b);
                    drifted = whole_drift(*file, model);
                    note(time, "reload", "read " + file->path + " again");
                    // Makes summary write its line even when the total happens to be the same as
                    // with the old FILE.
                    reported_total = UINT64_MAX;
                    summary(time);
                    metrics_dirty = true;
                    // A new FILE can differ from the routes without any route changing, so
                    // --reapply has to be told to look.
                    changed_now();
                }
            }
            watch_model::effects e;
            drained r = drain(fd, d, e, READ_BUDGET);
            if (r == drained::failed)
                return EXIT_FAILED;
            // Done once after the drain, however many messages asked for it. After an overrun it
            // is left out, because the recovery below reads everything anyway.
            if (r != drained::overrun && e.redump && reread("flushed", "the kernel") < 0)
                return EXIT_FAILED;
            if (r != drained::overrun && clock::now() >= next_resync) {
                ++count.resyncs;
                metrics_dirty = true;
                // The request for a read was served just above. Cleared, `e` shows after the
                // resync only what its own drains asked for.
                e = {};
                const long missed = resync(fd, d, e);
                if (missed == -1)
                    return EXIT_FAILED;
                if (missed == -2)
                    r = drained::overrun;
                if (missed > 0) {
                    count.missed += static_cast<uint64_t>(missed);
                    note(now_text(), "resync",
                         std::to_string(missed) + " missed " + (missed == 1 ? "change" : "changes"));
                }
                if (r != drained::overrun && e.redump && reread("flushed", "the kernel") < 0)
                    return EXIT_FAILED;
                // Counted from the end of the resync and not from when it was due, so that slow
                // reads do not follow each other without a pause.
                next_resync =
                    clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(o.resync));
            }
            if (r == drained::overrun) {
                ++count.overruns;
                const long found = reread("overrun", "unknown");
                if (found < 0)
                    return EXIT_FAILED;
                note(now_text(), "overrun",
                     "notifications were lost; the state was read again: " + std::to_string(found) +
                         (found == 1 ? " change" : " changes"));
                // More notifications have probably queued up during the long read. They are
                // drained before any timer is served or the loop sleeps.
                continue;
            }
            write_metrics(false);
            maybe_reapply();
            if (output_failed) {
                std::fprintf(stderr, "route_snapshot: cannot write to standard output: %s\n",
                             std::strerror(output_error));
                return EXIT_FAILED;
            }
            // The queue may not be empty yet: back to reading, now that the timers have had their
            // look.
            if (r == drained::budget)
                continue;
            // Sleep until a notification, a signal or the next timer.
            auto wake = next_resync;
            // A pending change is written one second after the last write; with nothing pending,
            // the refresh sets the time. These are the same limits that write_metrics applies, so
            // a wake-up finds the write due.
            if (o.metrics)
                wake = std::min(wake, metrics_written + (metrics_dirty ? clock::duration(METRICS_EVERY)
                                                                       : clock::duration(metrics_refresh)));
            if (o.reapply && unsettled)
                wake = std::min(wake, held_down ? hold_until
                                                : last_change + std::chrono::duration_cast<clock::duration>(
                                                                    std::chrono::duration<double>(o.settle)));
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - clock::now()).count();
            // The cast cuts to whole milliseconds, so 0.4 ms left would become 0 and the loop
            // would spin until the time came; the added one rounds up. A time already past gives
            // 0, and a far one at most 60,000 ms, after which the loop simply goes round again.
            const long long wait = std::clamp<long long>(left + 1, 0, 60000);
            // Split into seconds and nanoseconds: 2500 ms is 2 s and 500,000,000 ns.
            const timespec timeout{static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000};
            pollfd p{fd, POLLIN, 0};
            // The result is not needed. Whatever ended the wait, the next turn looks at the flags,
            // the socket and the timers itself.
            ppoll(&p, 1, &timeout, &waiting);
        }
        return 0;
    }
};

}  // namespace

// Used both by write_metrics, to decide whether a write is due, and by the loop, to decide how
// long to sleep.
std::chrono::milliseconds metrics_refresh = METRICS_REFRESH;

// An empty text accepts the value. The least value has to match the one run passes to seconds_of:
// a value accepted here and refused there would silently give way to the default.
std::string resync_check(std::string_view value)
{
    return seconds_of(value, 1) ? "" : "--resync takes a number of seconds from 1 to 86400";
}

std::string settle_check(std::string_view value)
{
    // Zero is allowed, unlike for --resync: a re-apply may then follow in the same turn of the
    // loop as the change.
    return seconds_of(value, 0) ? "" : "--settle takes a number of seconds from 0 to 86400";
}

std::string hold_down_check(std::string_view value)
{
    return hold_down_of(value) ? "" : "--hold-down takes N/SECONDS, such as 3/60";
}

int run(const cli::arguments& a)
{
    watch w;
    options& o = w.o;
    o.against = a.value("--against");
    o.metrics = a.value("--metrics");
    o.json = a.flag("--json");
    o.reapply = a.flag("--reapply");
    if (const std::optional<std::string> v = a.value("--resync"))
        o.resync = seconds_of(*v, 1).value_or(o.resync);
    if (const std::optional<std::string> v = a.value("--settle"))
        o.settle = seconds_of(*v, 0).value_or(o.settle);
    if (const std::optional<std::string> v = a.value("--hold-down"))
        o.limit = hold_down_of(*v).value_or(o.limit);
    for (const char* name : {"--table", "--proto"})
        for (const std::string& v : a.values(name)) {
            // The option's name is repeated for each value: tables 10 and 20 become "--table" "10"
            // "--table" "20", as apply would get them from a command line.
            o.scope_words.emplace_back(name);
            o.scope_words.push_back(v);
        }
    for (const char* name : {"--all-protocols", "--include-kernel"})
        if (a.flag(name))
            o.scope_words.emplace_back(name);
    o.log = command_common::diagnostics();
    // For the tests: a small receive queue, which a burst overruns.
    if (const char* size = std::getenv("ROUTE_SNAPSHOT_WATCH_RECEIVE_BUFFER"))
        o.receive_buffer = std::atoi(size);
    // Both families, unless -4 or -6 narrows it to one.
    w.model.families = {AF_INET, AF_INET6};
    // Settled before the baseline is loaded, because load_baseline asks the model which families
    // are watched. If both flags were set, IPv4 would win.
    if (a.flag("--ipv4"))
        w.model.families = {AF_INET};
    else if (a.flag("--ipv6"))
        w.model.families = {AF_INET6};

    // FILE comes first, before signals, socket or state: with a bad one the command ends at once,
    // with a status of its own.
    if (o.against) {
        baseline b;
        if (const std::string failed = load_baseline(*o.against, w.model, b); !failed.empty()) {
            std::fprintf(stderr, "route_snapshot: %s; nothing is watched\n", failed.c_str());
            return EXIT_TROUBLE;
        }
        w.file = std::move(b);
    }
    take_signals();
    // The socket listens before the state is read, so that no change falls
    // between the two.
    std::string error;
    rtnl::socket_owner events(live_monitor::open_events(w.model.watches(AF_INET6), o.receive_buffer, error));
    if (events.fd < 0) {
        std::fprintf(stderr, "route_snapshot: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    // Changes made during this read wait in the socket and are followed by the loop's first drain.
    if (!w.read_fresh(nullptr))
        return EXIT_FAILED;
    w.next_resync = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(o.resync));
    const std::string time = now_text();
    if (o.json)
        put_line("{\"time\":\"" + time +
                 "\",\"event\":\"start\",\"routes\":" + std::to_string(w.model.routes.route_count()) +
                 ",\"nexthops\":" + std::to_string(w.model.nexthops.size()) +
                 ",\"rules\":" + std::to_string(w.model.rules.size()) + '}');
    else
        put_line(time + " watching " + std::to_string(w.model.routes.route_count()) + " routes, " +
                 std::to_string(w.model.nexthops.size()) + " nexthop objects and " +
                 std::to_string(w.model.rules.size()) + " rules");
    if (w.file) {
        w.drifted = whole_drift(*w.file, w.model);
        w.summary(time);
        // A drift that is there from the start counts as a fresh change, so --reapply acts on it
        // after the settling time without waiting for a notification.
        w.changed_now();
    }
    w.write_metrics(true);
    // Announced only now that the socket listens, the state is read and the first metrics are
    // written. A failure to announce is told, and the watch goes on.
    if (const std::string failed = live_monitor::notify_ready(); !failed.empty())
        std::fprintf(stderr, "route_snapshot: %s\n", failed.c_str());
    const int status = w.loop(events.fd);
    // Written however the loop ended, so the file holds the final counts.
    w.write_metrics(true);
    return status;
}

}  // namespace watch_command
