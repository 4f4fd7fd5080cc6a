// SPDX-License-Identifier: MIT
// process_route_and_add_to_output over arbitrary route messages. The input is
// the message's payload (rtmsg and attributes); it is wrapped in a netlink
// header whose nlmsg_len is exactly the bytes given, in a buffer of exactly
// that size, as the table read guarantees. A record is stored for an IPv4
// unicast route and for nothing else, and it holds the payload unchanged.
#include "fuzz_target.h"
#include "rode_routing_table_utils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "process_route_and_add_to_output: %s\n", what);
    std::abort();
}

bool terminated(const char (&text)[16])
{
    return std::memchr(text, '\0', sizeof text) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    const size_t total = NLMSG_HDRLEN + size;
    auto* buffer = static_cast<uint8_t*>(std::malloc(total));
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(total);
    header.nlmsg_type = RTM_NEWROUTE;
    header.nlmsg_flags = NLM_F_MULTI;
    std::memcpy(buffer, &header, sizeof header);
    if (size != 0)
        std::memcpy(buffer + NLMSG_HDRLEN, data, size);

    const int result = process_route_and_add_to_output(reinterpret_cast<nlmsghdr*>(buffer));
    if (result != 1)
        broken("a status other than 1 with an empty table");

    const bool ipv4_unicast = size >= sizeof(rtmsg) && data[0] == AF_INET && data[7] == RTN_UNICAST;
    if (output_routes_count != (ipv4_unicast ? 1 : 0))
        broken(ipv4_unicast ? "an IPv4 unicast route was not stored" : "a record for something else");
    if (ipv4_unicast) {
        const route_entry& r = output_routes[0];
        if (r.payload_len != size || r.payload == nullptr || std::memcmp(r.payload, data, size) != 0)
            broken("the record's payload differs from the message's");
        if (!terminated(r.dest_ip) || !terminated(r.netmask_ip) || !terminated(r.gw_ip) || !terminated(r.itf_name) ||
            !terminated(r.src_ip))
            broken("a text field without its terminator");
    }
    free_routes_table();
    std::free(buffer);
    return 0;
}
