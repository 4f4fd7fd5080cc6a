// SPDX-License-Identifier: MIT
// Restore rounds over a checked snapshot file; see commands/restore.h.
#include "commands/restore.h"

#include "commands/selection.h"
#include "kinds/attribute_builder.h"

#include "live/dump.h"
#include "live/retry.h"
#include "kinds/route/compare.h"
#include "kinds/route/lifetime.h"
#include "kinds/route/payload.h"
#include "snapshot/io.h"
#include "kinds/state_sections.h"
#include "text/escape.h"
#include "text/progress.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/nexthop.h>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace route_restore {

volatile std::sig_atomic_t stop_on_signals::flag = 0;

namespace {

// Copies are built and sent this many routes at a time, so that memory holds
// one chunk of requests, whatever the size of the file.
constexpr size_t CHUNK = 8192;
// Verdict lines are written in blocks of this many (or of FLUSH_BYTES).
constexpr size_t FLUSH_LINES = 256;
constexpr size_t FLUSH_BYTES = size_t{64} * 1024;

constexpr uint8_t NEEDS_GATEWAY = 1;
constexpr uint8_t BY_KERNEL = 2;

constexpr const char* BEHIND_FAILED = "the route before it in its place failed";
constexpr const char* BEHIND_NOT_ADDED = "the route before it in its place would fail";

// The verdict lines, written out in blocks: after each FLUSH_LINES answers,
// and whenever the restore waits. Each verdict moves the progress meter;
// with --quiet only failures are written.
class line_writer {
public:
    line_writer(std::FILE* out, progress_report::meter* progress) : out_(out), progress_(progress)
    {
        text_.reserve(2 * FLUSH_BYTES);  // a block is flushed once it holds FLUSH_BYTES
    }
    ~line_writer() { flush(); }
    line_writer(const line_writer&) = delete;
    line_writer& operator=(const line_writer&) = delete;

    // A route done as planned: added, already present, left to the kernel.
    void add(std::string_view before, std::string_view route, std::string_view after)
    {
        if (progress_ != nullptr)
            progress_->advance();
        if (!progress_report::quiet())
            put(before, route, after);
    }
    // A route that failed or was not added.
    void add_failure(std::string_view before, std::string_view route, std::string_view after)
    {
        if (progress_ != nullptr)
            progress_->advance();
        put(before, route, after);
    }
    void flush()
    {
        if (!text_.empty()) {
            if (progress_ != nullptr)
                progress_->before_output();
            std::fwrite(text_.data(), 1, text_.size(), out_);
            std::fflush(out_);
        }
        text_.clear();
        lines_ = 0;
    }

private:
    void put(std::string_view before, std::string_view route, std::string_view after)
    {
        if (route.size() >= FLUSH_BYTES) {  // a route of thousands of nexthops goes out as it is
            flush();
            if (progress_ != nullptr)
                progress_->before_output();
            for (const std::string_view part : {before, route, after, std::string_view("\n")})
                std::fwrite(part.data(), 1, part.size(), out_);
            std::fflush(out_);
            return;
        }
        text_ += before;
        text_ += route;
        text_ += after;
        text_ += '\n';
        if (++lines_ >= FLUSH_LINES || text_.size() >= FLUSH_BYTES)
            flush();
    }

    std::FILE* out_;
    progress_report::meter* progress_;
    std::string text_;
    size_t lines_ = 0;
};

std::string failure_text(const rtnl::ack& answer, const route_rewrite::rewritten& copy)
{
    const std::string_view message = answer.message;
    if (copy.has_nhid && (answer.error == EINVAL || answer.error == ENOENT) &&
        (message.empty() || message == "Nexthop id does not exist"))
        return "nexthop object " + std::to_string(copy.nhid) + " does not exist";
    return text_escape::answer_text(answer.error, message);
}

// A route of the live table that a saved one met under its place.
struct held_place {
    place_key key;
    uint32_t position = 0;
    uint32_t route = 0;
    uint32_t input = 0;  // its index in the caller's list
};

bool by_place(const held_place& a, const held_place& b)
{
    if (a.key != b.key)
        return a.key < b.key;
    return a.position < b.position;
}

// A route's place by a hash of it, and the route's index (file order).
struct hashed_place {
    uint64_t hash;
    uint32_t index;
    bool operator<(const hashed_place& o) const { return hash != o.hash ? hash < o.hash : index < o.index; }
};

// The plan of the routes of `sorted` (one entry a route, in any order),
// sorted here by hash, then by index, in one contiguous array: a million
// routes sort without a cache miss per comparison. Only routes whose places
// share a hash are compared by `place_of(index)`, which tells apart places
// that merely share one.
template <typename PlaceOf>
plan plan_places(std::vector<hashed_place>& sorted, PlaceOf place_of)
{
    plan p;
    p.next.assign(sorted.size(), NO_ROUTE);
    p.position.assign(sorted.size(), 0);
    std::sort(sorted.begin(), sorted.end());
    std::vector<bool> first(sorted.size(), false);
    const auto link = [&](const hashed_place* from, const hashed_place* to) {
        first[from->index] = true;
        for (const hashed_place* h = from + 1; h != to; ++h) {
            p.next[(h - 1)->index] = h->index;
            p.position[h->index] = p.position[(h - 1)->index] + 1;
        }
    };
    for (size_t run = 0; run < sorted.size();) {
        size_t end = run + 1;
        while (end < sorted.size() && sorted[end].hash == sorted[run].hash)
            ++end;
        if (end - run == 1) {
            link(&sorted[run], sorted.data() + end);
            run = end;
            continue;
        }
        std::vector<std::pair<place_key, hashed_place>> group;
        for (size_t i = run; i < end; ++i)
            group.emplace_back(place_of(sorted[i].index), sorted[i]);
        std::stable_sort(group.begin(), group.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (size_t i = 0; i < group.size(); ++i)
            sorted[run + i] = group[i].second;
        for (size_t from = 0; from < group.size();) {
            size_t to = from + 1;
            while (to < group.size() && group[to].first == group[from].first)
                ++to;
            link(&sorted[run + from], &sorted[run + to]);
            from = to;
        }
        run = end;
    }
    for (size_t i = 0; i < first.size(); ++i)
        if (first[i])
            p.first.push_back(static_cast<uint32_t>(i));
    return p;
}

// "" when the kernel keeps a route as this request sends it, else why not:
// it keeps an IPv6 route of metric 0 as one of metric 1024, so that only
// the kernel's own routes (those of its addresses) have metric 0.
std::string kept_otherwise(std::span<const unsigned char> request)
{
    if (request.empty() || request[0] != AF_INET6 || route_payload::place_of(request).metric != 0)
        return "";
    return "a request for an IPv6 route of metric 0 makes one of metric 1024: only the kernel makes metric 0, with "
           "an address";
}

class restorer {
public:
    restorer(const saved_routes& file, const host_interfaces& host, const kernel& k, const difference_fn& differ,
             const options& opt, std::FILE* out)
        : file_(file), host_(host), kernel_(k), differ_(differ), opt_(opt), lines_(out, opt.progress)
    {
        // The facts of each route are taken one at a time and not kept: a
        // million of them would hold 32 MB for the whole restore.
        std::vector<hashed_place> sorted(file.count);
        bits_.resize(file.count);
        for (size_t i = 0; i < file.count; ++i) {
            const route_facts f = facts_of(file.bytes(i));
            bits_[i] = static_cast<uint8_t>((f.needs_gateway ? NEEDS_GATEWAY : 0) | (f.by_kernel ? BY_KERNEL : 0));
            sorted[i] = {route_payload::hash(f.place), static_cast<uint32_t>(i)};
        }
        keep_only_what_comes_back();
        std::string why;
        const std::vector<uint64_t> live = live_place_hashes(why);
        plan_ = plan_places(sorted, [&file](uint32_t i) { return route_payload::place_of(file.bytes(i)); });
        if (why.empty())
            judge_live_places(sorted, live, why);
        live_why_ = std::move(why);
    }

    totals restore();
    totals dry_run();

private:
    // Routes left to the kernel are taken as in their place: each is
    // replaced by the next route of its place that is to be sent. With
    // `present`, so is each route the host already holds at its position
    // (the reading before the first round), written as already present.
    std::vector<uint32_t> settle(const std::vector<uint32_t>& candidates, const char* before, const char* after,
                                 bool present = false);
    // Each place of `heads` (their first routes) that the host holds as
    // the file's place cut short (the live routes at its start are the
    // saved ones at the same positions) is kept for sending. Any other
    // place is judged whole here and nothing is sent to it: its routes at
    // their saved positions are already present, every other one fails,
    // since sending it would put it behind a route the file does not hold.
    std::vector<uint32_t> judge_places(const std::vector<uint32_t>& heads, bool dry);
    bool left_to_kernel(uint32_t r) const { return !opt_.include_kernel && (bits_[r] & BY_KERNEL) != 0; }
    // Keeps BY_KERNEL only on the routes the kernel makes again by itself:
    // those of an address the host does not hold now.
    void keep_only_what_comes_back();
    // The interface route r names (its name, and its index on this host now).
    std::pair<std::string, uint32_t> interface_of(uint32_t r, const route_payload::route_info& route);
    // " (it comes back with 10.0.0.1 on v0)", said of a route left to the kernel.
    std::string kernel_reason(uint32_t r);
    void order(std::vector<uint32_t>& routes) const;

    // The copy of route r appended to `into`, and the names it is described with.
    route_rewrite::rewritten copy(uint32_t r, route_rewrite::payload& into);
    // The words of a route, in line_: valid until the next of these calls.
    std::string_view describe(std::span<const unsigned char> bytes, const interfaces::names& names);
    std::string_view describe_copy(std::span<const unsigned char> bytes, const route_rewrite::rewritten& info,
                                   bool mapping);
    // The route as sent (or as saved, when it cannot be sent), as describe.
    std::string_view line_of(uint32_t r, bool mapping, route_rewrite::rewritten* info = nullptr);
    void saved_names(uint32_t r, interfaces::name_table& names);

    void fail(uint32_t r, const std::string& why);
    void block(uint32_t after, const char* why);

    void send_round(const std::vector<uint32_t>& routes, std::vector<uint32_t>& unlocked, bool& added_any,
                    std::vector<uint32_t>& existing, std::vector<std::pair<uint32_t, rtnl::ack>>& failures);
    // The routes sent whose answers were lost (lost_): added when the table
    // holds each at its position as saved, else failed.
    void judge_lost();
    // What one dump of the live table says of these routes: for each, the
    // live route at its position in its place is the same route (1), a
    // different one (2, and what differs), or there is none (0).
    struct verdicts {
        std::vector<uint8_t> same;  // by the routes' order
        std::unordered_map<size_t, std::string> differences;
        std::string why;  // the dump failed: "" when it did not
    };
    verdicts compare_held(const std::vector<uint32_t>& routes);
    // One dump of the live table, started again while the table's changes
    // interrupt it: `reset` before each attempt. "" or what went wrong.
    std::string dump_live(const std::function<void()>& reset, const route_fn& each);

    // The reading of the live places before anything is sent: the hashes
    // of the places the host holds (sorted), then, for the saved routes of
    // those places alone (`sorted`: the file's routes by place hash), the
    // live route at each one's position. A table that shares no place with
    // the file costs one dump of it and one pass over `sorted`.
    std::vector<uint64_t> live_place_hashes(std::string& why);
    void judge_live_places(const std::vector<hashed_place>& sorted, const std::vector<uint64_t>& live,
                           std::string& why);
    // What the host held at route r's position before the restore: 0
    // nothing, 1 the same route, 2 a different one (live_differences_[r]).
    uint8_t live_at(uint32_t r) const { return live_.empty() ? 0 : live_[r]; }

    const saved_routes& file_;
    const host_interfaces& host_;
    const kernel& kernel_;
    const difference_fn& differ_;
    const options& opt_;
    line_writer lines_;
    std::vector<uint8_t> bits_;
    plan plan_;
    totals sum_;
    bool stopped_ = false;
    std::vector<route_rewrite::saved_interface> names_;  // scratch
    interfaces::name_table name_table_;                  // scratch
    route_rewrite::payload scratch_;
    route_payload::route_info decoded_;
    std::string line_;           // what describe wrote last
    std::vector<uint8_t> live_;  // per route, by live_at; empty when no place is held
    std::unordered_map<size_t, std::string> live_differences_;
    std::string live_why_;        // the reading before the first round failed: "" when it did not
    std::vector<uint32_t> lost_;  // sent, their answers lost
};

std::vector<uint32_t> restorer::settle(const std::vector<uint32_t>& candidates, const char* before, const char* after,
                                       bool present)
{
    std::vector<uint32_t> out;
    out.reserve(candidates.size());
    for (uint32_t r : candidates) {
        for (; r != NO_ROUTE; r = plan_.next[r]) {
            if (left_to_kernel(r)) {
                lines_.add(before, line_of(r, false), after + kernel_reason(r));
                ++sum_.kernel;
            } else if (present && live_at(r) == 1) {
                lines_.add("", line_of(r, false), ": already present");
                ++sum_.present;
            } else {
                break;
            }
        }
        if (r != NO_ROUTE)
            out.push_back(r);
    }
    return out;
}

std::pair<std::string, uint32_t> restorer::interface_of(uint32_t r, const route_payload::route_info& route)
{
    if (!file_.by_name)
        return {std::string(host_.name_of(route.oif)), route.oif};
    saved_names(r, name_table_);
    const std::string_view name = name_table_.find(route.oif);
    if (name.empty())
        return {"", 0};
    return {std::string(name), host_.index_of(name)};
}

void restorer::keep_only_what_comes_back()
{
    if (std::none_of(bits_.begin(), bits_.end(), [](uint8_t b) { return (b & BY_KERNEL) != 0; }))
        return;
    kernel_made::host_addresses held;
    if (kernel_.addresses)
        kernel_.addresses(held);  // unread, the host holds none: its kernel routes are left to the kernel
    for (uint32_t r = 0; r < bits_.size(); ++r) {
        if ((bits_[r] & BY_KERNEL) == 0)
            continue;
        const std::span<const unsigned char> bytes = file_.bytes(r);
        route_payload::decode(bytes.data(), bytes.size(), decoded_);
        if (!kernel_made::comes_back_with_its_address(decoded_, interface_of(r, decoded_).second, held))
            bits_[r] = static_cast<uint8_t>(bits_[r] & ~BY_KERNEL);
    }
}

std::string restorer::kernel_reason(uint32_t r)
{
    const std::span<const unsigned char> bytes = file_.bytes(r);
    route_payload::decode(bytes.data(), bytes.size(), decoded_);
    return " (" + text_escape::escape_control(kernel_made::reason(decoded_, interface_of(r, decoded_).first)) + ")";
}

std::vector<uint32_t> restorer::judge_places(const std::vector<uint32_t>& heads, bool dry)
{
    if (live_.empty())
        return heads;
    std::vector<uint32_t> out;
    out.reserve(heads.size());
    for (const uint32_t head : heads) {
        uint32_t differs = NO_ROUTE;  // the first route whose position the host holds otherwise
        for (uint32_t r = head; r != NO_ROUTE && differs == NO_ROUTE; r = plan_.next[r])
            if (live_[r] == 2 && !left_to_kernel(r))
                differs = r;
        if (differs == NO_ROUTE) {
            out.push_back(head);
            continue;
        }
        const std::string first = text_escape::escape_control(live_differences_[differs]);
        for (uint32_t r = head; r != NO_ROUTE; r = plan_.next[r]) {
            if (left_to_kernel(r)) {
                lines_.add(dry ? "would leave " : "", line_of(r, dry),
                           (dry ? " to the kernel" : ": left to the kernel") + kernel_reason(r));
                ++sum_.kernel;
            } else if (live_[r] == 1) {
                lines_.add(dry ? "would keep " : "", line_of(r, dry), ": already present");
                ++sum_.present;
            } else {
                const std::string why = live_[r] == 2 ? text_escape::escape_control(live_differences_[r])
                                                      : "its route " + std::to_string(plan_.position[differs] + 1) +
                                                            " differs (" + first + ")";
                lines_.add_failure("", line_of(r, dry),
                                   std::string(dry ? ": would fail: " : ": failed: ") +
                                       "a different route holds its place: " + why);
                ++sum_.failed;
            }
        }
    }
    return out;
}

void restorer::order(std::vector<uint32_t>& routes) const
{
    if (!std::is_sorted(routes.begin(), routes.end()))
        std::sort(routes.begin(), routes.end());
    std::stable_partition(routes.begin(), routes.end(), [this](uint32_t r) { return (bits_[r] & NEEDS_GATEWAY) == 0; });
}

route_rewrite::rewritten restorer::copy(uint32_t r, route_rewrite::payload& into)
{
    file_.names(r, names_);
    return route_rewrite::rewrite(file_.bytes(r), names_, file_.by_name, host_.index_of, into);
}

std::string_view restorer::describe(std::span<const unsigned char> bytes, const interfaces::names& names)
{
    route_payload::decode(bytes.data(), bytes.size(), decoded_);
    route_payload::keep_own_part(decoded_);
    line_.clear();
    route_words::append_route(line_, decoded_, names);
    return line_;
}

std::string_view restorer::describe_copy(std::span<const unsigned char> bytes, const route_rewrite::rewritten& info,
                                         bool mapping)
{
    if (!file_.by_name) {
        if (!mapping)
            return describe(bytes, host_.name_of);
        return describe(bytes, [this, texts = std::make_shared<std::map<uint32_t, std::string>>()](uint32_t index) {
            const std::string_view name = host_.name_of(index);
            if (name.empty())
                return name;
            std::string& text = (*texts)[index];
            text = std::string(name) + " (index " + std::to_string(index) + ")";
            return std::string_view(text);
        });
    }
    // A route of a few interfaces finds each among them; a table is sorted
    // for one of many nexthops.
    constexpr size_t FEW = 8;
    if (!mapping && info.interfaces.size() <= FEW)
        return describe(bytes, [&info](uint32_t index) {
            for (const route_rewrite::mapped_interface& m : info.interfaces)
                if (m.current == index)
                    return std::string_view(m.name);
            return std::string_view();
        });
    name_table_.clear();
    for (const route_rewrite::mapped_interface& m : info.interfaces) {
        if (!mapping) {
            name_table_.add(m.current, m.name);
            continue;
        }
        std::string text = m.name + " (index " + std::to_string(m.current);
        if (m.saved != m.current)
            text += ", saved as " + std::to_string(m.saved);
        name_table_.add_copy(m.current, text + ')');
    }
    name_table_.finish();
    return describe(bytes, name_table_.lookup());
}

void restorer::saved_names(uint32_t r, interfaces::name_table& names)
{
    file_.names(r, names_);
    names.clear();
    if (!file_.by_name) {
        return;  // by index: the caller uses the host's names
    }
    for (const route_rewrite::saved_interface& s : names_)
        names.add(s.index, s.name);
    names.finish();
}

std::string_view restorer::line_of(uint32_t r, bool mapping, route_rewrite::rewritten* info)
{
    scratch_.clear();
    route_rewrite::rewritten copied = copy(r, scratch_);
    std::string_view text;
    if (copied.missing.empty()) {
        text = describe_copy(scratch_, copied, mapping);
    } else {
        saved_names(r, name_table_);
        text = describe(file_.bytes(r), name_table_.lookup());
    }
    if (info != nullptr)
        *info = std::move(copied);
    return text;
}

void restorer::fail(uint32_t r, const std::string& why)
{
    lines_.add_failure("", line_of(r, false), ": failed: " + why);
    ++sum_.failed;
    block(r, BEHIND_FAILED);
}

void restorer::block(uint32_t after, const char* why)
{
    const std::string verdict = std::string(": not added: ") + why;
    for (uint32_t r = plan_.next[after]; r != NO_ROUTE; r = plan_.next[r]) {
        lines_.add_failure("", line_of(r, false), verdict);
        ++sum_.not_added;
    }
}

void restorer::send_round(const std::vector<uint32_t>& routes, std::vector<uint32_t>& unlocked, bool& added_any,
                          std::vector<uint32_t>& existing, std::vector<std::pair<uint32_t, rtnl::ack>>& failures)
{
    struct entry {
        uint32_t route;
        size_t at, len;
        route_rewrite::rewritten info;
    };
    route_rewrite::payload arena;
    std::vector<entry> chunk;
    std::vector<rtnl::request> requests;
    // Each held at its size for a chunk from the start: grown by doubling,
    // they were copied and their fresh pages faulted in about twice.
    const size_t most = std::min(CHUNK, routes.size());
    chunk.reserve(most);
    requests.reserve(most);
    for (size_t from = 0; from < routes.size() && !stopped_; from += CHUNK) {
        arena.clear();
        chunk.clear();
        requests.clear();
        size_t bytes = 0;  // a copy is at most its saved route, padded
        for (size_t i = from; i < routes.size() && i < from + CHUNK; ++i)
            bytes += file_.bytes(routes[i]).size() + RTA_ALIGNTO;
        arena.reserve(bytes);
        for (size_t i = from; i < routes.size() && i < from + CHUNK; ++i) {
            const uint32_t r = routes[i];
            const size_t at = arena.size();
            route_rewrite::rewritten info = copy(r, arena);
            if (!info.missing.empty()) {
                fail(r, "no interface " + text_escape::escape_control(info.missing));
                continue;
            }
            if (std::string why = kept_otherwise({arena.data() + at, arena.size() - at}); !why.empty()) {
                arena.resize(at);
                fail(r, why);
                continue;
            }
            chunk.push_back({r, at, arena.size() - at, std::move(info)});
        }
        for (const entry& e : chunk) {
            const bool first = plan_.position[e.route] == 0;
            requests.push_back({RTM_NEWROUTE, static_cast<uint16_t>(NLM_F_CREATE | (first ? NLM_F_EXCL : NLM_F_APPEND)),
                                arena.data() + e.at, static_cast<uint32_t>(e.len)});
        }
        std::vector<bool> judged(chunk.size());
        const rtnl::batch_result result =
            kernel_.send(requests.data(), requests.size(), [&](size_t i, const rtnl::ack& a) {
                const entry& e = chunk[i];
                judged[i] = true;
                if (a.error == 0) {
                    lines_.add("", describe_copy({arena.data() + e.at, e.len}, e.info, false), ": added");
                    ++sum_.added;
                    added_any = true;
                    if (plan_.next[e.route] != NO_ROUTE)
                        unlocked.push_back(plan_.next[e.route]);
                } else if (a.error == EEXIST) {
                    existing.push_back(e.route);
                } else {
                    failures.emplace_back(e.route, a);
                }
            });
        if (result.error == ENOBUFS) {
            // The answers overflowed the socket's queue and some were dropped:
            // what those requests did is judged from the table.
            for (size_t i = 0; i < result.sent && i < chunk.size(); ++i)
                if (!judged[i])
                    lost_.push_back(chunk[i].route);
            sum_.trouble = std::string("the kernel's answers were lost: ") + std::strerror(result.error);
            stopped_ = true;
        } else if (result.error != 0) {
            sum_.trouble = std::string("the kernel could not be reached: ") + std::strerror(result.error);
            stopped_ = true;
        } else if (result.sent < requests.size() || (opt_.stop != nullptr && *opt_.stop != 0)) {
            stopped_ = true;
        }
    }
    lines_.flush();
}

void restorer::judge_lost()
{
    if (lost_.empty())
        return;
    verdicts held = compare_held(lost_);
    for (size_t i = 0; i < lost_.size(); ++i) {
        const uint32_t r = lost_[i];
        if (held.same[i] == 1) {
            lines_.add("", line_of(r, false), ": added");
            ++sum_.added;
        } else if (!held.why.empty()) {
            fail(r, "its answer was lost, and its place could not be read: " + held.why);
        } else {
            fail(r, "its answer was lost, and the table does not hold it");
        }
    }
    lost_.clear();
    lines_.flush();
}

restorer::verdicts restorer::compare_held(const std::vector<uint32_t>& routes)
{
    std::vector<held_place> held;
    held.reserve(routes.size());
    for (size_t i = 0; i < routes.size(); ++i)
        held.push_back({route_payload::place_of(file_.bytes(routes[i])), plan_.position[routes[i]], routes[i],
                        static_cast<uint32_t>(i)});
    std::sort(held.begin(), held.end(), by_place);

    verdicts v;
    std::vector<uint32_t> seen;  // live routes met per place, at its first entry
    const auto reset = [&] {
        seen.assign(held.size(), 0);
        v.same.assign(routes.size(), 0);
        v.differences.clear();
    };
    v.why = dump_live(reset, [&](std::span<const unsigned char> live) {
        if (live.size() < sizeof(rtmsg))
            return;
        held_place probe{route_payload::place_of(live), 0, 0, 0};
        const auto group = std::lower_bound(held.begin(), held.end(), probe, by_place);
        if (group == held.end() || group->key != probe.key)
            return;
        probe.position = seen[static_cast<size_t>(group - held.begin())]++;
        const auto at = std::lower_bound(group, held.end(), probe, by_place);
        if (at == held.end() || at->key != probe.key || at->position != probe.position)
            return;
        saved_names(at->route, name_table_);
        const interfaces::names saved = file_.by_name ? name_table_.lookup() : host_.name_of;
        std::string difference = differ_(file_.bytes(at->route), saved, live, host_.name_of);
        v.same[at->input] = difference.empty() ? 1 : 2;
        if (!difference.empty())
            v.differences[at->input] = std::move(difference);
    });
    return v;
}

std::string restorer::dump_live(const std::function<void()>& reset, const route_fn& each)
{
    std::string why;
    if (live_retry::while_interrupted([&] {
            reset();
            why = kernel_.routes(each);
            return why == "interrupted";
        }))
        return "the table kept changing while it was read";
    return why;
}

std::vector<uint64_t> restorer::live_place_hashes(std::string& why)
{
    std::vector<uint64_t> hashes;
    why = dump_live([&hashes] { hashes.clear(); },
                    [&hashes](std::span<const unsigned char> live) {
                        if (live.size() >= sizeof(rtmsg))
                            hashes.push_back(route_payload::hash(route_payload::place_of(live)));
                    });
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    return hashes;
}

void restorer::judge_live_places(const std::vector<hashed_place>& sorted, const std::vector<uint64_t>& live,
                                 std::string& why)
{
    // Both by hash: one merge finds the saved routes whose place may be held.
    std::vector<uint32_t> held;
    auto l = live.begin();
    for (const hashed_place& h : sorted) {
        while (l != live.end() && *l < h.hash)
            ++l;
        if (l == live.end())
            break;
        if (*l == h.hash)
            held.push_back(h.index);
    }
    if (held.empty())
        return;
    verdicts v = compare_held(held);
    if (!v.why.empty()) {
        why = std::move(v.why);
        return;
    }
    live_.assign(file_.count, 0);
    for (size_t i = 0; i < held.size(); ++i)
        live_[held[i]] = v.same[i];
    for (auto& [i, text] : v.differences)
        live_differences_[held[i]] = std::move(text);
}

totals restorer::restore()
{
    // What the host held before the first round is not sent: each place is
    // sent from the first position the host does not hold as saved. A route
    // already there is not offered to the kernel, whose check of its gateway
    // may refuse it (an unreachable gateway) before it sees the place held.
    std::vector<uint32_t> candidates = judge_places(plan_.first, false);
    bool first_round = true;
    while (!candidates.empty() && !stopped_) {
        std::vector<uint32_t> routes = settle(candidates, "", ": left to the kernel", first_round);
        first_round = false;
        order(routes);
        std::vector<uint32_t> unlocked, existing;
        std::vector<std::pair<uint32_t, rtnl::ack>> failures;
        bool added_any = false;
        send_round(routes, unlocked, added_any, existing, failures);
        judge_lost();

        if (!existing.empty()) {
            verdicts held = compare_held(existing);
            for (size_t i = 0; i < existing.size(); ++i) {
                const uint32_t r = existing[i];
                if (held.same[i] == 1) {
                    lines_.add("", line_of(r, false), ": already present");
                    ++sum_.present;
                    if (plan_.next[r] != NO_ROUTE)
                        unlocked.push_back(plan_.next[r]);
                } else if (held.same[i] == 2) {
                    fail(r, "a different route holds its place: " + text_escape::escape_control(held.differences[i]));
                } else if (!held.why.empty()) {
                    fail(r, "File exists (its place could not be read: " + held.why + ")");
                } else {
                    fail(r, "a different route holds its place: the route stands elsewhere in its place");
                }
            }
        }
        // Only an added route can make a failed one installable.
        if (added_any && !stopped_) {
            for (const auto& f : failures)
                unlocked.push_back(f.first);
        } else {
            for (const auto& [r, answer] : failures) {
                route_rewrite::rewritten info;
                const std::string_view line = line_of(r, false, &info);
                lines_.add_failure("", line, ": failed: " + failure_text(answer, info));
                ++sum_.failed;
                block(r, BEHIND_FAILED);
            }
        }
        lines_.flush();
        candidates = std::move(unlocked);
    }
    sum_.unsent = file_.count - sum_.added - sum_.present - sum_.failed - sum_.not_added - sum_.kernel;
    return sum_;
}

totals restorer::dry_run()
{
    std::vector<uint32_t> ids;
    bool ids_known = false;
    if (std::any_of(bits_.begin(), bits_.end(), [](uint8_t b) { return (b & NEEDS_GATEWAY) != 0; }))
        ids_known = kernel_.nexthop_ids(ids).empty();
    std::sort(ids.begin(), ids.end());

    if (!live_why_.empty())
        sum_.trouble = "cannot read the routing table: " + live_why_;

    std::vector<uint32_t> candidates = judge_places(plan_.first, true);
    while (!candidates.empty()) {
        std::vector<uint32_t> routes = settle(candidates, "would leave ", " to the kernel");
        order(routes);
        std::vector<uint32_t> unlocked;
        for (const uint32_t r : routes) {
            route_rewrite::rewritten info;
            // Written out before the next line_of, which reuses its text.
            const std::string_view line = line_of(r, true, &info);
            std::string not_added;
            if (!info.missing.empty())
                not_added = "no interface " + text_escape::escape_control(info.missing);
            else if (live_at(r) != 1 && !kept_otherwise(scratch_).empty())
                not_added = kept_otherwise(scratch_);
            else if (info.has_nhid && ids_known && !std::binary_search(ids.begin(), ids.end(), info.nhid))
                not_added = "nexthop object " + std::to_string(info.nhid) + " does not exist";
            else if (live_at(r) == 2 && plan_.position[r] == 0)
                not_added = "a different route holds its place: " + text_escape::escape_control(live_differences_[r]);
            if (!not_added.empty()) {
                lines_.add_failure("", line, ": would fail: " + not_added);
                ++sum_.failed;
                const std::string verdict = std::string(": would not be added: ") + BEHIND_NOT_ADDED;
                for (uint32_t b = plan_.next[r]; b != NO_ROUTE; b = plan_.next[b]) {
                    lines_.add_failure("", line_of(b, true), verdict);
                    ++sum_.not_added;
                }
                continue;
            }
            if (live_at(r) == 1) {
                lines_.add("would keep ", line, ": already present");
                ++sum_.present;
            } else {
                lines_.add("would add ", line, "");
                ++sum_.added;
            }
            if (plan_.next[r] != NO_ROUTE)
                unlocked.push_back(plan_.next[r]);
        }
        candidates = std::move(unlocked);
    }
    lines_.flush();
    return sum_;
}

}  // namespace

route_facts facts_of(std::span<const unsigned char> payload)
{
    route_facts f;
    f.place = route_payload::place_of(payload);
    if (payload.size() < sizeof(rtmsg))
        return f;
    f.by_kernel = payload[offsetof(rtmsg, rtm_protocol)] == RTPROT_KERNEL;
    f.needs_gateway = route_payload::needs_gateway(payload);
    return f;
}

plan make_plan(std::span<const route_facts> facts)
{
    std::vector<hashed_place> sorted(facts.size());
    for (size_t i = 0; i < sorted.size(); ++i)
        sorted[i] = {route_payload::hash(facts[i].place), static_cast<uint32_t>(i)};
    return plan_places(sorted, [&](uint32_t i) { return facts[i].place; });
}

void install_order(std::vector<uint32_t>& routes, std::span<const route_facts> facts)
{
    std::sort(routes.begin(), routes.end(), [&](uint32_t a, uint32_t b) {
        const bool ga = facts[a].needs_gateway, gb = facts[b].needs_gateway;
        return ga != gb ? gb : a < b;
    });
}

host_interfaces interfaces_of(const interfaces::name_table& links)
{
    // Route after route names the same interface: the last name found is
    // kept with its index.
    struct by_name {
        interfaces::index_table table;
        std::string last;
        uint32_t index = 0;
        bool found = false;
    };
    auto names = std::make_shared<by_name>(by_name{interfaces::index_table(links), {}, 0, false});
    return {[names](std::string_view name) {
                if (!names->found || name != names->last) {
                    names->index = names->table.find(name);
                    names->last = name;
                    names->found = true;
                }
                return names->index;
            },
            links.lookup()};
}

kernel netlink_kernel(live_routes::session& s, size_t window, const volatile std::sig_atomic_t* stop, uint8_t family)
{
    kernel k;
    k.send = [&s, window, stop](const rtnl::request* requests, size_t count, const ack_fn& on_ack) {
        rtnl::batch_options o;
        o.window = window;
        o.stop = stop;
        return rtnl::send_batch(s.fd, requests, count, o, [&](size_t i, const rtnl::ack& a) { on_ack(i, a); });
    };
    k.routes = [&s, family](const route_fn& each) -> std::string {
        bool interrupted = false;
        if (live_routes::dump_routes(
                s, family,
                [&](std::span<const unsigned char> payload) {
                    each(payload);
                    return true;
                },
                &interrupted))
            return "";
        return interrupted ? "interrupted" : s.error;
    };
    k.nexthop_ids = [](std::vector<uint32_t>& ids) -> std::string {
        const live_dump::result objects = live_dump::nexthops();
        for (const std::vector<unsigned char>& p : objects.payloads) {
            uint32_t id = 0;
            if (rtnl::read_u32(rtnl::index_attributes(rtnl::payload_attributes(p.data(), p.size(), sizeof(nhmsg))),
                               NHA_ID, &id))
                ids.push_back(id);
        }
        return objects.error;
    };
    k.addresses = [family](kernel_made::host_addresses& out) -> std::string {
        const live_dump::result held = live_dump::addresses(family);
        out = kernel_made::addresses_of(held.payloads);
        return held.error;
    };
    return k;
}

difference_fn as_diff_says()
{
    return [](std::span<const unsigned char> saved, const interfaces::names& saved_names,
              std::span<const unsigned char> live, const interfaces::names& live_names) {
        return route_diff::difference_text(route_payload::decode(saved.data(), saved.size()), saved_names,
                                           route_payload::decode(live.data(), live.size()), live_names);
    };
}

totals restore(const saved_routes& file, const host_interfaces& host, const kernel& k, const difference_fn& differ,
               const options& opt, std::FILE* out)
{
    return restorer(file, host, k, differ, opt, out).restore();
}

totals dry_run(const saved_routes& file, const host_interfaces& host, const kernel& k, const difference_fn& differ,
               const options& opt, std::FILE* out)
{
    return restorer(file, host, k, differ, opt, out).dry_run();
}

namespace {

struct objects_then_routes {
    state_sections::totals objects;
    totals routes;
};

// The saved routes of `routes` alone, in their order.
saved_routes part_of(const saved_routes& file, const std::vector<size_t>& routes)
{
    return {
        routes.size(), file.by_name, [&file, &routes](size_t i) { return file.bytes(routes[i]); },
        [&file, &routes](size_t i, std::vector<route_rewrite::saved_interface>& out) { file.names(routes[i], out); }};
}

// The nexthop objects before the routes that use them. An object with a
// gateway needs the route to it, which the kernel's check of the gateway
// looks up: where the file brings such objects, the places whose routes all
// go without a gateway (the connected routes among them) come first, then
// the objects with a gateway and the groups, then the other places.
objects_then_routes restore_objects_and_routes(const saved_routes& saved, const state_sections::saved_state& state,
                                               const state_sections::live_state& live, const host_interfaces& host,
                                               const kernel& k, const options& opt, int fd)
{
    objects_then_routes done;
    const auto needs_route = [](const nexthop_object::object& o) {
        return o.is_group || (o.gateway_family != 0 && !o.fdb);
    };
    std::vector<nexthop_object::object> first, later;
    for (const nexthop_object::object& o : state.nexthops)
        (needs_route(o) ? later : first).push_back(o);
    if (later.empty()) {
        done.objects = state_sections::restore_objects(state.nexthops, live.nexthops, host.index_of, fd, stdout);
        std::fflush(stdout);
        done.routes = restore(saved, host, k, as_diff_says(), opt, stdout);
        return done;
    }
    std::vector<route_facts> facts(saved.count);
    for (size_t i = 0; i < saved.count; ++i)
        facts[i] = facts_of(saved.bytes(i));
    const plan places = make_plan(facts);
    std::vector<size_t> without, with;
    for (const uint32_t head : places.first) {
        bool gateway = false;
        for (uint32_t r = head; r != NO_ROUTE; r = places.next[r])
            gateway = gateway || facts[r].needs_gateway;
        for (uint32_t r = head; r != NO_ROUTE; r = places.next[r])
            (gateway ? with : without).push_back(r);
    }
    std::sort(without.begin(), without.end());
    std::sort(with.begin(), with.end());
    done.objects = state_sections::restore_objects(first, live.nexthops, host.index_of, fd, stdout);
    std::fflush(stdout);
    done.routes = restore(part_of(saved, without), host, k, as_diff_says(), opt, stdout);
    if (opt.progress != nullptr)
        opt.progress->before_output();
    if (opt.stop == nullptr || *opt.stop == 0)
        done.objects += state_sections::restore_objects(later, live.nexthops, host.index_of, fd, stdout);
    std::fflush(stdout);
    done.routes += restore(part_of(saved, with), host, k, as_diff_says(), opt, stdout);
    return done;
}

// The saved IPv6 routes restore sends: without the local routes of
// link-local addresses, which the kernel makes from each link's MAC
// address, and without the routes that expire unless `include_kernel`;
// those it keeps go with RTA_EXPIRES, the seconds they have left now (by
// the deadline the file says), and those whose lifetime ran out are
// skipped. Writes a line for each route it leaves out, counted in `left`.
struct inet6_routes {
    std::vector<size_t> kept;                          // record indexes
    std::vector<std::span<const unsigned char>> sent;  // per kept route: the payload to send
    // The payloads of the kept routes that expire, one after another: they
    // say the time left. The others are sent as the file holds them.
    std::vector<unsigned char> rewritten;
    totals left;
};

inet6_routes routes_to_restore6(const snapshot_file::decoded& file, bool include_kernel, bool dry_run)
{
    const snapshot_file::route_records& records = file.routes6;
    const uint64_t now = route_lifetime::now();
    inet6_routes out;
    std::vector<std::pair<size_t, size_t>> rewritten;  // per kept route that expires: where, and its length
    route_payload::route_info route;
    for (size_t i = 0; i < records.size(); ++i) {
        const std::span<const unsigned char> p = records.payload(i);
        route_payload::decode(p.data(), p.size(), route);
        // Its words give the time it has left now.
        const route_lifetime::left lifetime = route_lifetime::of_saved6(file, i, now);
        route.expires = route_lifetime::ticks_at(lifetime, now);
        // Made only for a route left out, whose line names it.
        const auto words = [&] {
            return text_escape::escape_control(
                route_words::describe(route, interfaces::names_of(records.interfaces(i)), false));
        };
        const bool from_mac = kernel_made::of_a_link_local_address(p);
        if (from_mac || kernel_made::made_for_its_link(p)) {
            if (!progress_report::quiet())
                std::printf("%s%s%s (the kernel makes it %s)\n", dry_run ? "would leave " : "", words().c_str(),
                            dry_run ? " to the kernel" : ": left to the kernel",
                            from_mac ? "from its link's MAC address" : "for each link that is up");
            ++out.left.kernel;
            continue;
        }
        if (lifetime.expires && !include_kernel) {
            if (!progress_report::quiet())
                std::printf("%s: left alone: it expires (--include-kernel takes it)\n", words().c_str());
            ++out.left.kernel;
            continue;
        }
        if (lifetime.expired) {
            if (!progress_report::quiet())
                std::printf("%s: %s: %s\n", words().c_str(), dry_run ? "would be skipped" : "skipped",
                            route_lifetime::reason(lifetime, now).c_str());
            ++out.left.kernel;
            continue;
        }
        out.kept.push_back(i);
        if (!lifetime.expires) {
            out.sent.push_back(p);
            continue;
        }
        attribute_builder copy(rtmsg{});
        copy.bytes.assign(p.begin(), p.end());
        // The kernel reads no RTA_CACHEINFO in a request; the copy's says
        // the time left now, as the lines that name the route do.
        route_lifetime::set_ticks(copy.bytes, route.expires);
        copy.bytes.resize(RTA_ALIGN(copy.bytes.size()), 0);
        copy.put_value(RTA_EXPIRES, lifetime.seconds);
        rewritten.emplace_back(out.sent.size(), out.rewritten.size());
        out.sent.emplace_back(static_cast<const unsigned char*>(nullptr), copy.bytes.size());
        out.rewritten.insert(out.rewritten.end(), copy.bytes.begin(), copy.bytes.end());
    }
    for (const auto& [route_at, at] : rewritten)
        out.sent[route_at] = {out.rewritten.data() + at, out.sent[route_at].size()};
    return out;
}

}  // namespace

int run(const std::string& path, bool dry_run, bool include_kernel, bool inet, bool inet6,
        const apply_scope::scope& asked)
{
    constexpr int EXIT_FAILED = 1;
    constexpr int EXIT_TROUBLE = 2;
    // Pipelined requests in flight: past 256 the kernel's socket buffer, not
    // the round trips, sets the pace.
    constexpr size_t WINDOW = 256;
    snapshot_file::decoded file = snapshot_io::read_snapshot(path);
    if (!file.error.empty()) {
        std::fprintf(stderr, "route_snapshot: %s; nothing was installed\n", file.error.c_str());
        return EXIT_TROUBLE;
    }
    // --table and --proto restore that part of FILE alone.
    state_filter::scope selected;
    if (const std::string why = state_filter::within_file(asked, file, path, selected); !why.empty()) {
        std::fprintf(stderr, "route_snapshot: %s; nothing was installed\n", why.c_str());
        return EXIT_TROUBLE;
    }
    std::unordered_set<uint32_t> used;  // the objects that the routes taken use
    const bool whole = apply_scope::whole(selected);
    if (!whole) {
        state_filter::narrow_routes(selected, file, used);
    }
    if (file.version < 2)
        std::printf("%s is a version %u snapshot: it holds no interface names, so interfaces are taken by index\n",
                    path.c_str(), file.version);
    live_routes::session s;
    interfaces::name_table links;
    if (!s.open() || !live_routes::read_links(s, links)) {
        std::fprintf(stderr, "route_snapshot: cannot read this host's interfaces: %s; nothing was installed\n",
                     s.error.c_str());
        return dry_run ? EXIT_TROUBLE : EXIT_FAILED;
    }
    const snapshot_file::route_records none;
    const snapshot_file::route_records& records = inet ? file.routes : none;
    const saved_routes saved{records.size(), file.version >= 2, [&records](size_t i) { return records.payload(i); },
                             [&records](size_t i, std::vector<route_rewrite::saved_interface>& out) {
                                 out.clear();
                                 for (const snapshot_file::interface_name itf : records.interfaces(i))
                                     out.push_back({itf.index, itf.name});
                             }};
    const host_interfaces host = interfaces_of(links);
    options opt;
    opt.include_kernel = include_kernel;
    // The nexthop objects come before the routes that use them, the rules
    // after the routes they lead to; a file without their section leaves
    // the host's alone.
    state_sections::saved_state state = state_sections::saved_of(file);
    state.has_rules = state.has_rules && inet;
    state.has_rules6 = state.has_rules6 && inet6;
    if (!state.has_rules)
        state.rules.clear();
    if (!state.has_rules6)
        state.rules6.clear();
    if (!whole)
        state_filter::narrow(selected, state, used);
    state_sections::live_state live;
    if (state.has_nexthops || state.has_rules || state.has_rules6) {
        live = state_sections::read_live(host.name_of, state.has_rules6);
        if (!live.error.empty()) {
            std::fprintf(stderr, "route_snapshot: %s; nothing was installed\n", live.error.c_str());
            return dry_run ? EXIT_TROUBLE : EXIT_FAILED;
        }
    }
    if (inet && !file.has_routes && !file.has_routes6)
        std::printf("left alone: every route (%s holds no routes section)\n", path.c_str());
    else if (inet && !file.has_routes)
        std::printf("left alone: every IPv4 route (%s holds no IPv4 routes section)\n", path.c_str());
    const bool with6 = inet6 && file.has_routes6;
    const inet6_routes six = with6 ? routes_to_restore6(file, include_kernel, dry_run) : inet6_routes{};
    const snapshot_file::route_records& records6 = file.routes6;
    const saved_routes saved6{six.kept.size(), true, [&six](size_t i) { return six.sent[i]; },
                              [&six, &records6](size_t i, std::vector<route_rewrite::saved_interface>& out) {
                                  out.clear();
                                  for (const snapshot_file::interface_name itf : records6.interfaces(six.kept[i]))
                                      out.push_back({itf.index, itf.name});
                              }};
    progress_report::meter progress =
        progress_report::meter::on_terminal("restore", "routes", saved.count + saved6.count);
    opt.progress = &progress;
    const auto report6 = [&](const totals& t) {
        if (with6)
            std::printf(
                "inet6 routes: %zu %s, %zu already present, %zu left to the kernel or alone, %zu %s, %zu not added\n",
                t.added, dry_run ? "would be added" : "added", t.present, t.kernel + six.left.kernel, t.failed,
                dry_run ? "would fail" : "failed", t.not_added);
        if (!t.trouble.empty())
            std::fprintf(stderr, "route_snapshot: %s\n", t.trouble.c_str());
    };
    const auto report = [&](const char* what, bool present, const state_sections::totals& t) {
        if (present)
            std::printf("%s\n", state_sections::summary(what, t, dry_run).c_str());
        if (!t.trouble.empty())
            std::fprintf(stderr, "route_snapshot: %s\n", t.trouble.c_str());
    };

    if (dry_run) {
        std::vector<uint32_t> made;
        const state_sections::totals objects =
            state_sections::restore_objects(state.nexthops, live.nexthops, host.index_of, -1, stdout, &made);
        kernel k = netlink_kernel(s, WINDOW, nullptr);
        // A route's nexthop object may be one the file brings, if it can be made.
        k.nexthop_ids = [host_ids = k.nexthop_ids, &made](std::vector<uint32_t>& ids) {
            std::string why = host_ids(ids);
            ids.insert(ids.end(), made.begin(), made.end());
            return why;
        };
        const totals sum = route_restore::dry_run(saved, host, k, as_diff_says(), opt, stdout);
        kernel k6 = netlink_kernel(s, WINDOW, nullptr, AF_INET6);
        k6.nexthop_ids = k.nexthop_ids;
        const totals sum6 = with6 ? route_restore::dry_run(saved6, host, k6, as_diff_says(), opt, stdout) : totals{};
        progress.erase();
        const state_sections::totals rules = state_sections::restore_rules(state.rules, live.rules, -1, stdout);
        const state_sections::totals rules6 = state_sections::restore_rules(state.rules6, live.rules6, -1, stdout);
        report("nexthop objects", state.has_nexthops, objects);
        report("rules", state.has_rules, rules);
        report("IPv6 rules", state.has_rules6, rules6);
        report6(sum6);
        std::printf(
            "%s holds %zu route%s: %zu would be added, %zu already present, %zu left to the kernel, "
            "%zu would fail, %zu would not be added; nothing was installed\n",
            path.c_str(), records.size(), records.size() == 1 ? "" : "s", sum.added, sum.present, sum.kernel,
            sum.failed, sum.not_added);
        if (!sum.trouble.empty()) {
            std::fprintf(stderr, "route_snapshot: %s\n", sum.trouble.c_str());
            return EXIT_TROUBLE;
        }
        if (!sum6.trouble.empty())
            return EXIT_TROUBLE;
        return sum.all_in() && sum6.all_in() && objects.all_in() && rules.all_in() && rules6.all_in() ? 0 : EXIT_FAILED;
    }

    if (const int failed = rtnl::enable_extended_ack(s.fd); failed != 0) {
        std::fprintf(stderr, "route_snapshot: cannot ask for the kernel's reasons: %s; nothing was installed\n",
                     std::strerror(-failed));
        return EXIT_FAILED;
    }
    if (!live_routes::may_change_routes(s.fd)) {
        std::fprintf(stderr,
                     "route_snapshot: restore needs CAP_NET_ADMIN in this network namespace; nothing was "
                     "installed\n");
        return EXIT_FAILED;
    }
    const stop_on_signals signals;
    opt.stop = &stop_on_signals::flag;
    const kernel k = netlink_kernel(s, WINDOW, opt.stop);
    const objects_then_routes done = restore_objects_and_routes(saved, state, live, host, k, opt, s.fd);
    const state_sections::totals& objects = done.objects;
    const totals& sum = done.routes;
    // The IPv6 routes after the IPv4 ones (and the objects they may use).
    const totals sum6 =
        with6 && stop_on_signals::flag == 0
            ? restore(saved6, host, netlink_kernel(s, WINDOW, opt.stop, AF_INET6), as_diff_says(), opt, stdout)
            : totals{};
    progress.erase();
    const state_sections::totals rules = stop_on_signals::flag != 0
                                             ? state_sections::totals{}
                                             : state_sections::restore_rules(state.rules, live.rules, s.fd, stdout);
    const state_sections::totals rules6 = stop_on_signals::flag != 0
                                              ? state_sections::totals{}
                                              : state_sections::restore_rules(state.rules6, live.rules6, s.fd, stdout);
    report("nexthop objects", state.has_nexthops, objects);
    report("rules", state.has_rules && stop_on_signals::flag == 0, rules);
    report("IPv6 rules", state.has_rules6 && stop_on_signals::flag == 0, rules6);
    report6(sum6);
    // The routes' summary comes last, as the line that closes a restore.
    std::printf("%zu added, %zu already present, %zu left to the kernel, %zu failed, %zu not added", sum.added,
                sum.present, sum.kernel, sum.failed, sum.not_added);
    if (sum.unsent != 0)
        std::printf(", %zu not sent%s", sum.unsent, sum.trouble.empty() ? " (stopped by a signal)" : "");
    std::printf("\n");
    if (!sum.trouble.empty())
        std::fprintf(stderr, "route_snapshot: %s\n", sum.trouble.c_str());
    return sum.all_in() && sum6.all_in() && objects.all_in() && rules.all_in() && rules6.all_in() ? 0 : EXIT_FAILED;
}

namespace {

void set_stop_flag(int /*signal*/)
{
    stop_on_signals::flag = 1;
}

}  // namespace

stop_on_signals::stop_on_signals()
{
    flag = 0;
    struct sigaction act {};
    act.sa_handler = set_stop_flag;
    // A second signal ends the process as if there were no handler.
    act.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&act.sa_mask);
    sigaction(SIGINT, &act, &old_int_);
    sigaction(SIGTERM, &act, &old_term_);
}

stop_on_signals::~stop_on_signals()
{
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
}

}  // namespace route_restore
