// SPDX-License-Identifier: MIT
// What every kind of routing state (a route, a nexthop object, a rule)
// shares: an attribute the tool does not know, the outcome of decoding a
// payload, the request that makes an item again, and what a restore did.
#ifndef ROUTE_SNAPSHOT_KINDS_KIND_H
#define ROUTE_SNAPSHOT_KINDS_KIND_H

#include "netlink/netlink.h"
#include "text/json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kind {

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

}  // namespace kind

#endif
