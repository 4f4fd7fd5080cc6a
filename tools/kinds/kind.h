// SPDX-License-Identifier: MIT
// What every kind of routing state (a route, a nexthop object, a rule)
// shares: an attribute the tool does not know, the outcome of decoding a
// payload, the request that makes an item again, what a restore did, the
// matching of saved items with live ones by key, and the shape through which
// the commands walk the nexthop objects and the rules.
#ifndef ROUTE_SNAPSHOT_KINDS_KIND_H
#define ROUTE_SNAPSHOT_KINDS_KIND_H

#include "kinds/difference.h"
#include "kinds/interfaces.h"
#include "netlink/netlink.h"
#include "text/json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kinds {

// An attribute this tool does not know, kept so that it is not lost from
// sight: it is compared, and it stops the item's restore.
struct unknown_attribute {
    uint16_t type = 0;
    std::vector<unsigned char> data;
    friend bool operator==(const unknown_attribute&, const unknown_attribute&) = default;
};

// Every attribute of `run` whose type `known` does not take, in order.
template <typename Known>
std::vector<unknown_attribute> unknown_attributes(rtnl::attribute_run run, Known known)
{
    std::vector<unknown_attribute> out;
    rtnl::attribute_walker walk(run);
    for (rtnl::attribute a; walk.next(a);)
        if (!known(a.type))
            out.push_back({a.type, std::vector<unsigned char>(a.data, a.data + a.len)});
    return out;
}

// The key "unknown_attributes" with the types, when there are any.
void put_unknown(json_output::writer& out, const std::vector<unknown_attribute>& unknown);

// A payload read as the kernel reads it.
template <typename Item>
struct decoded {
    std::string error;  // "" when the payload reads as the kernel reads it
    Item value;         // what was read, complete only without an error
};

// The payload (family header and attributes) of the request that makes an
// item again; `error` says why there is none.
struct request {
    std::string error;
    std::vector<unsigned char> payload;
};

// What a restore did or would do with the items of a kind.
struct totals {
    size_t added = 0;
    size_t present = 0;
    size_t failed = 0;     // refused by the kernel, no interface, another item in its place
    size_t not_added = 0;  // behind a failed route in its place
    size_t kernel = 0;     // left to the kernel
    size_t unsent = 0;     // never sent: the restore was stopped
    std::string trouble;   // a failed socket or read that ended the restore, "" when none

    bool all_in() const { return failed == 0 && not_added == 0 && unsent == 0 && trouble.empty(); }
    // The counts of both; the first trouble.
    totals& operator+=(const totals& more);
};

// Saved items against live ones, by key: identical items of one key pair
// off first, then what is left of each key pairs in order as changed, the
// rest is only on one side. Indexes into the two lists, each list in its own
// order. (Where a key holds one item at most, as an object's id, a key
// pairs once: same or changed.)
struct matching {
    std::vector<std::pair<size_t, size_t>> same;
    std::vector<std::pair<size_t, size_t>> changed;
    std::vector<size_t> only_file;
    std::vector<size_t> only_live;
};

template <typename Item, typename Key, typename Same>
matching match(const std::vector<Item>& file, const std::vector<Item>& live, Key key, Same same)
{
    matching out;
    std::vector<bool> file_used(file.size()), live_used(live.size());
    for (size_t i = 0; i < file.size(); ++i)
        for (size_t j = 0; j < live.size(); ++j)
            if (!live_used[j] && key(file[i]) == key(live[j]) && same(file[i], live[j])) {
                out.same.emplace_back(i, j);
                file_used[i] = live_used[j] = true;
                break;
            }
    for (size_t i = 0; i < file.size(); ++i) {
        if (file_used[i])
            continue;
        for (size_t j = 0; j < live.size(); ++j)
            if (!live_used[j] && key(file[i]) == key(live[j])) {
                out.changed.emplace_back(i, j);
                file_used[i] = live_used[j] = true;
                break;
            }
        if (!file_used[i])
            out.only_file.push_back(i);
    }
    for (size_t j = 0; j < live.size(); ++j)
        if (!live_used[j])
            out.only_live.push_back(j);
    return out;
}

// The operations a kind of state gives under the same names, one constant
// of it per kind (nexthop_object::shape, policy_rule::shape), through which
// save, show, diff, restore and apply walk the kinds. Routes have the same
// operations under the same names in kinds/route/ (route_payload::decode
// and check, route_words::describe, route_show::append_json,
// route_diff::differences, the place key, route_rewrite::rewrite), kept
// apart for their streaming comparison of a million routes.
template <typename Item>
struct shape {
    const char* noun;      // "nexthop", "rule": an item's first word in diff and restore
    const char* plural;    // "nexthop objects", "rules": in messages and summaries
    const char* key_name;  // "id", "priority": the key of diff's JSON
    const char* key_word;  // "id ", "": between the noun and the key of a changed item ("nexthop id 1")
    uint16_t new_type;     // the message that makes one (RTM_NEWNEXTHOP, RTM_NEWRULE)
    // The kernel refuses a request with NLM_F_EXCL as EEXIST only when an
    // identical item is there (rules), not whenever its key is held (objects).
    bool exists_is_same;

    // A payload read as the kernel reads it; `names` names its interfaces.
    decoded<Item> (*decode)(const unsigned char* payload, size_t len, const interfaces::names& names);
    // "" when the kernel would read the payload as decode does, else why not.
    std::string (*check)(const unsigned char* payload, size_t len);
    // What follows the noun in diff and restore ("id 1 via 192.0.2.2 dev
    // v0 scope link", "100: from all lookup 5"), names raw.
    std::string (*words)(const Item& item);
    // The words of one item in the list of its key's items, for a change of
    // their order ("from all lookup 5"), names raw.
    std::string (*words_after_key)(const Item& item);
    // show's line, as ip prints it, escaped for the terminal.
    std::string (*line)(const Item& item);
    // The JSON object of ip -d -j.
    void (*put_json)(json_output::writer& out, const Item& item);
    // What differs, in diff's words; empty for the same item.
    std::vector<field_difference> (*compare)(const Item& file, const Item& live);
    // What an item is matched by: the object's id, the rule's priority
    // (whose rules stand in an order the kernel keeps).
    uint32_t (*key)(const Item& item);
    // The request that makes it again, interfaces taken by name.
    request (*creation_request)(const Item& item, const interfaces::indexes& index_of);
    // The order in which to make them.
    std::vector<size_t> (*creation_order)(const std::vector<Item>& items);
};

// Saved items against live ones by the kind's key and comparison.
template <typename Item>
matching match(const shape<Item>& k, const std::vector<Item>& file, const std::vector<Item>& live)
{
    return match(file, live, k.key, [&k](const Item& a, const Item& b) { return k.compare(a, b).empty(); });
}

// "nexthop id 1 via 192.0.2.2 dev v0 scope link", "rule 100: from all lookup 5".
template <typename Item>
std::string item_text(const shape<Item>& k, const Item& item)
{
    return std::string(k.noun) + " " + k.words(item);
}

// "nexthop id 1", "rule 100": the item a '~' change names.
template <typename Item>
std::string changed_item(const shape<Item>& k, uint32_t key)
{
    return std::string(k.noun) + " " + k.key_word + std::to_string(key);
}

}  // namespace kinds

#endif
