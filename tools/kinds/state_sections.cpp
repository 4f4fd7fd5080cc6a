// SPDX-License-Identifier: MIT
// The nexthop and rules sections in save, show, diff and restore; see
// kinds/state_sections.h.
#include "kinds/state_sections.h"

#include "kinds/interfaces.h"
#include "text/json.h"
#include "live/dump.h"
#include "netlink/netlink.h"
#include "text/escape.h"
#include "text/progress.h"

#include <algorithm>
#include <cstring>
#include <linux/rtnetlink.h>

namespace state_sections {

namespace {

// The text is raw. Callers that print it escape it first, and restore_objects stores it raw in
// `pending` because send_all does the escaping there.
std::string object_item(const nexthop_object::object& o)
{
    return kinds::item_text(nexthop_object::shape, o);
}

// The family picks the shape, so an IPv6 rule is named "inet6 rule 100: ..." and cannot be
// mistaken for an IPv4 rule with the same words. Raw text, as with object_item.
std::string rule_item(const policy_rule::rule& r)
{
    return kinds::item_text(r.family == AF_INET6 ? policy_rule::shape6 : policy_rule::shape, r);
}

// The items of a section's records, each named by its own interface list.
template <typename Item>
std::vector<Item> saved_items(const kinds::shape<Item>& k, const snapshot_file::route_records& records)
{
    // Each record is decoded with names built from its own interface list, not the host's, so an
    // interface index keeps the name it had when the file was saved. The result keeps the records'
    // order, which the rules of one priority depend on.
    std::vector<Item> out;
    for (size_t i = 0; i < records.size(); ++i) {
        const std::span<const unsigned char> p = records.payload(i);
        out.push_back(k.decode(p.data(), p.size(), interfaces::names_of(records.interfaces(i))).value);
    }
    return out;
}

// The items of a dump, named by the host's interfaces.
template <typename Item>
std::vector<Item> live_items(const kinds::shape<Item>& k, const live_dump::result& dump, const interfaces::names& names)
{
    // The dump's order is kept. append_order_changes and restore_rules both take the position of a
    // live rule among those of its priority as the kernel's order.
    std::vector<Item> out;
    for (const auto& p : dump.payloads)
        out.push_back(k.decode(p.data(), p.size(), names).value);
    return out;
}

// The verdicts known before sending, as a restore and as a dry run say them.
void present(std::FILE* out, bool dry_run, const std::string& item)
{
    // Silent in quiet mode, since nothing changes on the host. `item` is printed as given, so it
    // must already be escaped.
    if (!progress_report::quiet())
        std::fprintf(out, "%s%s: already present\n", dry_run ? "would keep " : "", item.c_str());
}

void refused(std::FILE* out, bool dry_run, const std::string& item, const std::string& why)
{
    // Unlike present(), this prints in quiet mode too. Both `item` and `why` must arrive escaped.
    std::fprintf(out, "%s: %s%s\n", item.c_str(), dry_run ? "would fail: " : "failed: ", why.c_str());
}

// One request waiting to be sent. It owns its payload bytes, because the rtnl::request made from
// it in send_all only points at them. `item` is raw, since send_all escapes it on printing.
struct pending {
    std::string item;
    std::vector<unsigned char> payload;
    std::string note;  // after "added", for a rule that cannot come back as it was made
};

// Sends the requests of a kind in order on one socket; each answer gives
// its verdict.
template <typename Item>
void send_all(const kinds::shape<Item>& k, int fd, const std::vector<pending>& items, std::FILE* out, totals& sum)
{
    // These requests borrow the payload pointers of `items`, so `items` must stay alive and
    // unchanged until send_batch returns. One request is made for each item, in order, so an
    // answer's index is also the item's index.
    std::vector<rtnl::request> requests;
    requests.reserve(items.size());
    for (const pending& p : items)
        requests.push_back(
            {k.new_type, NLM_F_CREATE | NLM_F_EXCL, p.payload.data(), static_cast<uint32_t>(p.payload.size())});
    const rtnl::batch_result r = rtnl::send_batch(
        fd, requests.data(), requests.size(), rtnl::batch_options{}, [&](size_t i, const rtnl::ack& a) {
            // A note is printed even in quiet mode, because it says that the rule did not come
            // back exactly as it was.
            if (a.error == 0) {
                if (!progress_report::quiet() || !items[i].note.empty())
                    std::fprintf(out, "%s: added%s\n", text_escape::escape_control(items[i].item).c_str(),
                                 items[i].note.c_str());
                ++sum.added;
            } else if (a.error == EEXIST && k.exists_is_same) {
                // NLM_F_EXCL makes the kernel answer EEXIST instead of replacing what is there.
                // Only a kind whose `exists_is_same` is set may count that as present; for another
                // kind it falls through to a failure.
                present(out, false, text_escape::escape_control(items[i].item));
                ++sum.present;
            } else {
                std::fprintf(out, "%s: failed: %s\n", text_escape::escape_control(items[i].item).c_str(),
                             text_escape::answer_text(a.error, a.message).c_str());
                ++sum.failed;
            }
        });
    // This is trouble with the batch itself, apart from the kernel's answer to a single request.
    // Items without an answer count as failed: with 5 items and 3 answered, 2 are added to
    // whatever the callback has already counted.
    if (r.error != 0) {
        sum.trouble = std::string("the requests could not be sent: ") + std::strerror(r.error);
        sum.failed += items.size() - r.answered;
    }
}

void put_json(std::string& out, const rapidjson::StringBuffer& buffer)
{
    out.append(buffer.GetString(), buffer.GetSize());
}

// Shared by both kinds: text gives one line an item, JSON gives one array. An empty list adds
// nothing as text, but in JSON the array is still opened and closed, so the output remains a valid
// document.
template <typename Item>
void append_listing(std::string& out, const kinds::shape<Item>& k, const std::vector<Item>& items, bool json)
{
    if (!json) {
        for (const Item& item : items) {
            out += k.line(item);
            out += '\n';
        }
        return;
    }
    json_output::array_lines listing;
    json_output::array_lines::open(out);
    for (const Item& item : items) {
        // `listing` carries state from one item to the next, so item() has to come before each
        // object's text and close() after the last one.
        listing.item(out);
        rapidjson::StringBuffer buffer;
        json_output::writer w(buffer);
        k.put_json(w, item);
        put_json(out, buffer);
    }
    listing.close(out);
    out += '\n';
}

// The items of one key are an ordered list (the kernel evaluates the rules
// of a priority in the order they were added): paired items of a key that
// stand in another order live are one change, "~ rule P: order A; B -> B;
// A". A key of one item at most (an object's id) is never out of order.
template <typename Item>
void append_order_changes(const kinds::shape<Item>& k, const std::vector<Item>& file, const std::vector<Item>& live,
                          const kinds::matching& m, std::vector<change>& out)
{
    // In each pair, `first` indexes `file` and `second` indexes `live`. Changed pairs count as
    // well as equal ones: a rule whose contents differ still has a position among the rules of its
    // key.
    std::vector<std::pair<size_t, size_t>> pairs = m.same;
    pairs.insert(pairs.end(), m.changed.begin(), m.changed.end());
    // Sorting by key and then by file position puts the pairs of one key side by side in file
    // order, which the run-by-run loop below requires.
    std::sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
        return k.key(file[a.first]) != k.key(file[b.first]) ? k.key(file[a.first]) < k.key(file[b.first])
                                                            : a.first < b.first;
    });
    // Lists all items of the key, including those without a partner, so the reader sees the whole
    // order on each side and not just the pairs that moved.
    const auto listed = [&k](const std::vector<Item>& items, uint32_t key) {
        std::string text;
        for (const Item& item : items)
            if (k.key(item) == key)
                text += (text.empty() ? "" : "; ") + k.words_after_key(item);
        return text;
    };
    // Each pass handles one run [from, to) of equal keys. The run is in order when the live
    // positions strictly rise. File A, B against live B, A gives the pairs (0,1) and (1,0); 0 > 1
    // is false, so one change "A; B" -> "B; A" is reported.
    for (size_t from = 0; from < pairs.size();) {
        const uint32_t key = k.key(file[pairs[from].first]);
        size_t to = from + 1;
        bool in_order = true;
        for (; to < pairs.size() && k.key(file[pairs[to].first]) == key; ++to)
            in_order = in_order && pairs[to].second > pairs[to - 1].second;
        if (!in_order)
            out.push_back({'~',
                           k.noun,
                           k.key_name,
                           key,
                           kinds::changed_item(k, key),
                           {{"order", listed(file, key), listed(live, key)}}});
        from = to;
    }
}

// FILE's items in file order, the removed and the changed; then the changes
// of order; then the items only the host has, in its order.
template <typename Item>
void append_changes(const kinds::shape<Item>& k, const std::vector<Item>& file, const std::vector<Item>& live,
                    std::vector<change>& out)
{
    // Turns one kind's matching into changes. The matching holds removed and changed items in
    // separate lists, so they are merged back into file order here before being reported.
    const kinds::matching m = kinds::match(k, file, live);
    // One slot for each file item, with `reported` marking the filled ones. With three items,
    // `only_file` {2} and `changed` {(0,1)}, slot 0 becomes '~', slot 2 becomes '-', and slot 1 is
    // skipped as unchanged.
    std::vector<change> by_file(file.size());
    std::vector<bool> reported(file.size());
    for (const size_t i : m.only_file) {
        by_file[i] = {'-', k.noun, k.key_name, k.key(file[i]), kinds::item_text(k, file[i]), {}};
        reported[i] = true;
    }
    for (const auto& [i, j] : m.changed) {
        by_file[i] = {'~',
                      k.noun,
                      k.key_name,
                      k.key(file[i]),
                      kinds::changed_item(k, k.key(file[i])),
                      k.compare(file[i], live[j])};
        reported[i] = true;
    }
    for (size_t i = 0; i < by_file.size(); ++i)
        if (reported[i])
            out.push_back(std::move(by_file[i]));
    // A key can get a '~' for its contents above and another for its order here; the two are
    // separate entries.
    append_order_changes(k, file, live, m, out);
    for (const size_t j : m.only_live)
        out.push_back({'+', k.noun, k.key_name, k.key(live[j]), kinds::item_text(k, live[j]), {}});
}

}  // namespace

saved_state saved_of(const snapshot_file::decoded& file)
{
    // The has_ flags are kept beside the lists because an empty section differs from an absent
    // one. In compare(), an empty section reports the live items as '+', while an absent one
    // reports nothing.
    saved_state s;
    s.has_nexthops = file.has_nexthops;
    s.has_rules = file.has_rules;
    s.has_rules6 = file.has_rules6;
    s.nexthops = saved_items(nexthop_object::shape, file.nexthops);
    s.rules = saved_items(policy_rule::shape, file.rules);
    s.rules6 = saved_items(policy_rule::shape6, file.rules6);
    return s;
}

live_state read_live(const interfaces::names& names, bool inet6)
{
    // Check `error` before using the lists. On failure the function returns early, and the lists
    // it has not yet filled are empty, which compare() would take for a host without such items.
    live_state s;
    const live_dump::result objects = live_dump::nexthops();
    const live_dump::result rules = live_dump::rules(AF_INET);
    // Both dumps are checked before either is decoded, so a failure here leaves no list filled.
    // The pairs hold pointers to avoid copying the dumps.
    for (const auto& [dump, plural] :
         {std::pair{&objects, nexthop_object::shape.plural}, std::pair{&rules, policy_rule::shape.plural}})
        if (!dump->error.empty()) {
            s.error = std::string("cannot read the ") + plural + ": " + dump->error;
            return s;
        }
    s.nexthops = live_items(nexthop_object::shape, objects, names);
    s.rules = live_items(policy_rule::shape, rules, names);
    // Without `inet6` the IPv6 list stays empty with no error. A caller comparing a file that has
    // the IPv6 section must ask for it, or its saved IPv6 rules would be reported as removed.
    if (inet6) {
        const live_dump::result rules6 = live_dump::rules(AF_INET6);
        if (!rules6.error.empty()) {
            s.error = "cannot read the IPv6 rules: " + rules6.error;
            return s;
        }
        s.rules6 = live_items(policy_rule::shape6, rules6, names);
    }
    return s;
}

std::string read_sections(const interfaces::names& names, snapshot_file::route_records& nexthops,
                          snapshot_file::route_records& rules)
{
    // Objects of both families share this one section, so it has no single family. read_rules, by
    // contrast, sets the family it dumps.
    nexthops.family = AF_UNSPEC;
    const live_dump::result objects = live_dump::nexthops();
    if (!objects.error.empty())
        return "cannot read the nexthop objects: " + objects.error;
    // Decoding serves only to check the object and find its interface; the record stores the
    // dumped bytes themselves. Since a failure returns midway, `nexthops` may already hold earlier
    // records, so use the records only when "" is returned.
    for (const auto& p : objects.payloads) {
        const nexthop_object::decoded d = nexthop_object::decode(p.data(), p.size(), names);
        if (!d.error.empty())
            return "a nexthop object reads otherwise than the kernel would read it back: " + d.error;
        std::vector<snapshot_file::interface_name> itf;
        // An `oif` of 0 means the object has no interface. Otherwise the name is saved with the
        // index, because an index means nothing on another host or after a reboot; without a name
        // the object could not be restored, so the save stops.
        if (d.value.oif != 0) {
            if (d.value.device.empty())
                return text_escape::escape_control(object_item(d.value)) + " names an interface that has no name";
            itf.push_back({d.value.oif, d.value.device});
        }
        nexthops.append(p, itf);
    }
    return read_rules(AF_INET, rules);
}

std::string read_rules(uint8_t family, snapshot_file::route_records& rules)
{
    rules.family = family;
    const live_dump::result dumped = live_dump::rules(family);
    if (!dumped.error.empty())
        return std::string("cannot read the ") + (family == AF_INET6 ? "IPv6 rules: " : "rules: ") + dumped.error;
    // As with the objects, the dumped bytes are stored unchanged once the check passes, and an
    // error can leave earlier records in `rules`. The interface list is empty because a rule
    // carries its interfaces by name, not by index.
    for (const auto& p : dumped.payloads) {
        if (const std::string why = policy_rule::shape.check(p.data(), p.size()); !why.empty())
            return "a rule reads otherwise than the kernel would read it back: " + why;
        rules.append(p, {});
    }
    return "";
}

void append_nexthops(std::string& out, const std::vector<nexthop_object::object>& objects, bool json)
{
    append_listing(out, nexthop_object::shape, objects, json);
}

void append_rules(std::string& out, const std::vector<policy_rule::rule>& rules, bool json)
{
    append_listing(out, policy_rule::shape, rules, json);
}

std::vector<nexthop_object::object> objects_of_family(const std::vector<nexthop_object::object>& objects,
                                                      uint8_t family)
{
    // The first pass gathers the ids of the family's single objects, so that a group can be judged
    // by its members in the second.
    std::vector<uint32_t> ids;
    for (const nexthop_object::object& o : objects)
        if (!o.is_group && o.family == family)
            ids.push_back(o.id);
    // binary_search below needs the ids sorted; `objects` itself is left alone, so the result
    // keeps its order.
    std::sort(ids.begin(), ids.end());
    std::vector<nexthop_object::object> out;
    // A group is judged by its first member, not by its own `family`, and an empty group is left
    // out. With id 1 IPv4, id 2 IPv6 and group 10 of member 1, asking for AF_INET gives ids {1}
    // and returns objects 1 and 10.
    for (const nexthop_object::object& o : objects)
        if (o.is_group ? !o.group.empty() && std::binary_search(ids.begin(), ids.end(), o.group.front().id)
                       : o.family == family)
            out.push_back(o);
    return out;
}

std::string object_json(const interfaces::names& names, std::map<uint32_t, std::string>& out)
{
    const live_dump::result objects = live_dump::nexthops();
    if (!objects.error.empty())
        return "cannot read the nexthop objects: " + objects.error;
    for (const auto& p : objects.payloads) {
        const nexthop_object::object o = nexthop_object::decode(p.data(), p.size(), names).value;
        rapidjson::StringBuffer buffer;
        json_output::writer w(buffer);
        nexthop_object::put_json(w, o);
        // Replaces an entry already held for this id. Entries of ids that are not in the dump
        // stay, so pass an empty map to get the live objects alone.
        out[o.id].assign(buffer.GetString(), buffer.GetSize());
    }
    return "";
}

std::vector<change> compare(const saved_state& file, const live_state& live)
{
    // A section the file lacks is skipped entirely; otherwise the host's items of that kind would
    // all be reported as '+'.
    std::vector<change> out;
    if (file.has_nexthops)
        append_changes(nexthop_object::shape, file.nexthops, live.nexthops, out);
    if (file.has_rules)
        append_changes(policy_rule::shape, file.rules, live.rules, out);
    if (file.has_rules6)
        append_changes(policy_rule::shape6, file.rules6, live.rules6, out);
    return out;
}

bool of_a_rule(const change& c)
{
    // `noun` is a C string, so this compares pointers, not text. It works because append_changes
    // copies the pointer from the shape; a change built by hand must take its noun from the shape
    // too.
    return c.noun == policy_rule::shape.noun || c.noun == policy_rule::shape6.noun;
}

void append_text(std::string& out, const change& c)
{
    out += c.kind;
    out += ' ';
    // The item and the differences are kept raw in the change and escaped only here, so
    // append_json can write the same strings by JSON's own rules.
    text_escape::append_escaped(out, c.item);
    if (c.kind == '~') {
        out += ": ";
        text_escape::append_escaped(out, differences_text(c.differences));
    }
    out += '\n';
}

void append_json(std::string& out, const change& c)
{
    rapidjson::StringBuffer buffer;
    json_output::writer w(buffer);
    w.StartObject();
    json_output::key(w, "change");
    json_output::put(w, std::string(1, c.kind));
    // An IPv6 rule is a rule of family inet6, as ip names it.
    const bool rule = of_a_rule(c);
    // Both families are written as the kind "rule", and this noun is also the key of the item
    // below. The "family" member is what tells an IPv4 rule from an IPv6 one.
    const char* const noun = rule ? policy_rule::shape.noun : c.noun;
    json_output::key(w, "kind");
    json_output::put(w, noun);
    if (rule) {
        json_output::key(w, "family");
        json_output::put(w, c.noun == policy_rule::shape6.noun ? "inet6" : "inet");
    }
    json_output::put_name(w, noun, c.item);
    json_output::key(w, c.key_name);
    w.Uint(c.key);
    if (c.kind == '~')
        put_differences(w, c.differences);
    w.EndObject();
    put_json(out, buffer);
}

totals restore_objects(const std::vector<nexthop_object::object>& saved,
                       const std::vector<nexthop_object::object>& live, const interfaces::indexes& index_of, int fd,
                       std::FILE* out, std::vector<uint32_t>* made)
{
    // Each object either gets its verdict at once (present, refused, or the dry run's answer) or
    // is queued for one batch at the end. The lines for queued objects therefore come after those
    // decided here.
    totals sum;
    // In a dry run nothing is queued, so send_all is never reached with a negative descriptor.
    const bool dry_run = fd < 0;
    std::vector<pending> to_send;
    // Groups come after their members in this order. The batch needs that for the kernel to accept
    // a group, and the dry run needs it so that `made` already holds the members when a group is
    // looked at.
    for (const size_t i : nexthop_object::creation_order(saved)) {
        const nexthop_object::object& o = saved[i];
        const std::string item = text_escape::escape_control(object_item(o));
        const auto held =
            std::find_if(live.begin(), live.end(), [&](const nexthop_object::object& l) { return l.id == o.id; });
        if (held != live.end()) {
            // An id already in use is never overwritten: the object there is either the same, and
            // counts as present, or different, and the saved one fails.
            const std::vector<field_difference> d = nexthop_object::compare(o, *held);
            if (d.empty()) {
                present(out, dry_run, item);
                ++sum.present;
            } else {
                const std::string why = "a different nexthop object holds id " + std::to_string(o.id) + ": " +
                                        text_escape::escape_control(differences_text(d));
                refused(out, dry_run, item, why);
                ++sum.failed;
            }
            continue;
        }
        // The request takes this host's interface indexes from `index_of`, since the saved index
        // may belong to another interface here. An interface the host lacks ends in an error and a
        // refusal.
        nexthop_object::request r = nexthop_object::creation_request(o, index_of);
        if (!r.error.empty()) {
            refused(out, dry_run, item, r.error);
            ++sum.failed;
            continue;
        }
        if (dry_run) {
            // A group needs its members: on the host, or made before it.
            const auto there = [&](uint32_t id) {
                return std::any_of(live.begin(), live.end(), [&](const auto& l) { return l.id == id; }) ||
                       (made != nullptr && std::find(made->begin(), made->end(), id) != made->end());
            };
            const auto missing = std::find_if(o.group.begin(), o.group.end(),
                                              [&](const nexthop_object::member& m) { return !there(m.id); });
            // With group 10 of members 1 and 2, where 1 is live and 2 was refused earlier,
            // `missing` finds 2 and the group would fail. Without `made` there is no record of
            // what would be added, so the check is skipped.
            if (made != nullptr && missing != o.group.end()) {
                refused(out, dry_run, item,
                        "its member, nexthop object " + std::to_string(missing->id) + ", would not be there");
                ++sum.failed;
                continue;
            }
            if (!progress_report::quiet())
                std::fprintf(out, "would add %s\n", item.c_str());
            // Only an object that passed the checks gets into `made`, so a failure carries over to
            // the groups that need it.
            ++sum.added;
            if (made != nullptr)
                made->push_back(o.id);
            continue;
        }
        to_send.push_back({object_item(o), std::move(r.payload), ""});
    }
    if (!to_send.empty())
        send_all(nexthop_object::shape, fd, to_send, out, sum);
    return sum;
}

totals restore_rules(const std::vector<policy_rule::rule>& saved, const std::vector<policy_rule::rule>& live, int fd,
                     std::FILE* out)
{
    // Works through one priority at a time, comparing saved and live rules position by position.
    // Rules can only be appended to a priority, so one mismatch rules out adding more there.
    totals sum;
    const bool dry_run = fd < 0;
    std::vector<pending> to_send;
    const std::vector<size_t> order = policy_rule::creation_order(saved);
    for (size_t from = 0; from < order.size();) {
        // The rules of one priority, in the file's order and in the kernel's.
        const uint32_t priority = saved[order[from]].priority;
        // After this loop [from, to) spans the saved rules of this priority in `order`; `i - from`
        // is then a rule's position within it.
        size_t to = from;
        while (to < order.size() && saved[order[to]].priority == priority)
            ++to;
        // Points into `live`, in dump order, so held[0] is the rule the kernel evaluates first at
        // this priority.
        std::vector<const policy_rule::rule*> held;
        for (const policy_rule::rule& r : live)
            if (r.priority == priority)
                held.push_back(&r);
        // The value `to` stands for no mismatch. Only positions the host fills are compared: saved
        // A, B, C against live A, B has none, so C can be added, while against live A, X it is the
        // position of B.
        size_t differs = to;  // the first position the host holds another rule at
        for (size_t i = from; i < to && differs == to; ++i)
            if (i - from < held.size() && !policy_rule::same(saved[order[i]], *held[i - from]))
                differs = i;
        for (size_t i = from; i < to; ++i) {
            const policy_rule::rule& r = saved[order[i]];
            const size_t at = i - from;
            const std::string item = text_escape::escape_control(rule_item(r));
            // An equal rule in its own place counts as present even behind a mismatch: with saved
            // A, B, C and live A, X, C, only B fails.
            if (at < held.size() && policy_rule::same(r, *held[at])) {
                present(out, dry_run, item);
                ++sum.present;
                continue;
            }
            if (differs != to) {
                // Added, the rule would stand behind one the file does not hold there.
                const std::string first =
                    differences_text(policy_rule::compare(saved[order[differs]], *held[differs - from]));
                // A rule facing a live one is explained by their differences. One past the end of
                // the live rules is explained by the first mismatch, counted from 1: with live A,
                // X, rule C reports "its rule 2 differs".
                const std::string why =
                    at < held.size() ? differences_text(policy_rule::compare(r, *held[at]))
                                     : "its rule " + std::to_string(differs - from + 1) + " differs (" + first + ")";
                refused(out, dry_run, item, "a different rule holds its place: " + text_escape::escape_control(why));
                ++sum.failed;
                continue;
            }
            // Here there was no mismatch and this rule is not present, so its position lies past
            // the last live rule of the priority. Adding it puts it where the file has it.
            policy_rule::request q = policy_rule::creation_request(r);
            if (!q.error.empty()) {
                refused(out, dry_run, item, q.error);
                ++sum.failed;
                continue;
            }
            const std::string note =
                policy_rule::inexact(r) ? " (not exactly: the kernel keeps no address of a nat rule)" : "";
            if (dry_run) {
                if (!progress_report::quiet() || !note.empty())
                    std::fprintf(out, "would add %s%s\n", item.c_str(), note.c_str());
                ++sum.added;
                continue;
            }
            // Queued by priority and then by saved position. The order must hold through the
            // batch, because the kernel puts each new rule behind those of its priority.
            to_send.push_back({rule_item(r), std::move(q.payload), note});
        }
        from = to;
    }
    // The IPv4 shape serves both families here: send_all takes only the request type and the
    // EEXIST rule from it, and the family's wording is already in the item from rule_item.
    if (!to_send.empty())
        send_all(policy_rule::shape, fd, to_send, out, sum);
    return sum;
}

std::string summary(const char* what, const totals& t, bool dry_run)
{
    // For example, "rules" with 2 added, 1 present and 0 failed gives "rules: 2 added, 1 already
    // present, 0 failed".
    std::string text = std::string(what) + ": " + std::to_string(t.added) +
                       (dry_run ? " would be added, " : " added, ") + std::to_string(t.present) + " already present, ";
    text += std::to_string(t.failed) + (dry_run ? " would fail" : " failed");
    return text;
}

}  // namespace state_sections
