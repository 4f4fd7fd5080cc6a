// SPDX-License-Identifier: MIT
// route_snapshot's readers of a saved nexthop object or policy rule over
// arbitrary bytes: the first byte picks the kind (even: an nhmsg payload,
// odd: a fib_rule_hdr payload), the rest is the payload. The oracle: what
// the reader accepts it can print, and the request restore would send for
// it reads back as the same object or rule, so that what restore names is
// what the kernel gets.
#include "fuzz_target.h"
#include "kinds/nexthop_object.h"
#include "kinds/rule.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "nexthop object and rule readers: %s\n", what);
    std::abort();
}

// Here every saved name is interface 42.
constexpr uint32_t HERE = 42;

void object(const unsigned char* data, size_t size)
{
    const nexthop_object::decoded d =
        nexthop_object::decode(data, size, [](uint32_t index) { return index != 0 ? "eth0" : ""; });
    if (!d.error.empty())
        return;
    rapidjson::StringBuffer buffer;
    json_output::writer out(buffer);
    nexthop_object::put_json(out, d.value);
    if (nexthop_object::text(d.value).empty() || !out.IsComplete())
        broken("an accepted object does not print whole");
    const nexthop_object::request r = nexthop_object::creation_request(d.value, [](std::string_view) { return HERE; });
    if (!r.error.empty())
        return;
    const nexthop_object::decoded sent = nexthop_object::decode(
        r.payload.data(), r.payload.size(), [](uint32_t index) { return index == HERE ? "eth0" : ""; });
    if (!sent.error.empty())
        broken("the request for an accepted object does not read back");
    if (!nexthop_object::compare(d.value, sent.value).empty())
        broken("the request for an accepted object makes another object");
}

void rule(const unsigned char* data, size_t size)
{
    const policy_rule::decoded d = policy_rule::decode(data, size);
    if (!d.error.empty())
        return;
    rapidjson::StringBuffer buffer;
    json_output::writer out(buffer);
    policy_rule::put_json(out, d.value);
    if (policy_rule::words(d.value).empty() || !out.IsComplete())
        broken("an accepted rule does not print whole");
    const policy_rule::request r = policy_rule::creation_request(d.value);
    if (!r.error.empty())
        return;
    const policy_rule::decoded sent = policy_rule::decode(r.payload.data(), r.payload.size());
    if (!sent.error.empty())
        broken("the request for an accepted rule does not read back");
    if (!policy_rule::same(d.value, sent.value))
        broken("the request for an accepted rule makes another rule");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    if ((data[0] & 1) == 0)
        object(data + 1, size - 1);
    else
        rule(data + 1, size - 1);
    return 0;
}
