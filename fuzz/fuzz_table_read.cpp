// SPDX-License-Identifier: MIT
// The whole table read, get_routing_table_routes, fed arbitrary datagrams
// through the scripted socket (fake_netlink.h). The first byte's low four
// bits pick a set-up step that fails (socket, bind, connect, the requests, or
// the no-op's answer that never comes), or none; its high four bits, how many
// of the script's events come before the no-op's answer. The rest is the
// datagram script. Whatever the datagrams, the read ends with one of its
// statuses, the socket closed, and the table consistent; the release after it
// leaves nothing allocated.
#include "fake_netlink.h"
#include "fuzz_target.h"
#include "rode_routing_table_utils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void broken(const char* what, int value)
{
    std::fprintf(stderr, "get_routing_table_routes: %s (%d)\n", what, value);
    std::abort();
}

void check_line(const char* prefix, const char* line)
{
    if (std::strcmp(prefix, "Ravizod") != 0 || std::strlen(line) > 255)
        broken("a malformed log line", 0);
}

bool terminated(const char (&text)[16])
{
    return std::memchr(text, '\0', sizeof text) != nullptr;
}

fake_netlink::setup_failure failure_from(uint8_t choice)
{
    switch (choice % 16) {
    case 1: return fake_netlink::setup_failure::socket;
    case 2: return fake_netlink::setup_failure::bind;
    case 3: return fake_netlink::setup_failure::send;
    case 4: return fake_netlink::setup_failure::connect;
    case 5: return fake_netlink::setup_failure::noop_unanswered;
    default: return fake_netlink::setup_failure::none;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    fake_netlink::load(data + 1, size - 1, failure_from(data[0]), data[0] >> 4);

    int count = 12345;
    const route_entry* table = get_routing_table_routes(&count, check_line);
    fake_netlink::check_all_closed();

    if (table != nullptr) {
        if (table != output_routes || count != output_routes_count || count < 0 || count > 2048)
            broken("a table whose count is not the stored one", count);
        for (int i = 0; i < count; ++i) {
            const route_entry& r = output_routes[i];
            if (r.payload == nullptr || r.payload_len < sizeof(rtmsg))
                broken("a record without a whole route header", i);
            if (!terminated(r.dest_ip) || !terminated(r.netmask_ip) || !terminated(r.gw_ip) ||
                !terminated(r.itf_name) || !terminated(r.src_ip))
                broken("a text field without its terminator", i);
        }
    } else if (count != FAILED_TO_CREATE_SOCKET && count != SOCKET_BIND_FAILED && count != SOCKET_REQUEST_FAILED &&
               count != DUMP_INTERRUPTED && count != RESULT_TOO_LARGE) {
        broken("a failed read with an unexpected status", count);
    }
    if (routing_table_read_lock_acquired != 1)
        broken("the reading flag is not held after a read", routing_table_read_lock_acquired);

    free_routes_table();
    fake_netlink::release();
    return 0;
}
