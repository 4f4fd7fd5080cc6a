// SPDX-License-Identifier: MIT
// Long runs against the live kernel, each in a private network namespace: a
// soak of many read-and-release cycles of a full table with route adds in
// between, after which descriptors and heap are where they were; and a churn
// in which another thread changes routes while the table is read, so that
// every read is either a consistent picture of the namespace or reports the
// interrupted dump.
#include "netns.h"
#include "process_resources.h"
#include "rode_routing_table_utils.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <linux/rtnetlink.h>

namespace {

using rode_test::heap_in_use;
using rode_test::open_descriptors;

// Sends one route request of `type` around `payload` (rtmsg and attributes)
// to the kernel on a socket of its own, without the library, and returns the
// kernel's error field: 0 for an acknowledgement, a negative errno otherwise.
// Uses no heap, so that it can run between heap samples.
int kernel_route_request(uint16_t type, uint16_t flags, const char* payload, size_t payload_len)
{
    alignas(nlmsghdr) char request[512] = {};
    if (payload_len > sizeof request - NLMSG_HDRLEN)
        return -EMSGSIZE;
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload_len));
    header->nlmsg_type = type;
    header->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    std::memcpy(NLMSG_DATA(header), payload, payload_len);

    const int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0)
        return -errno;
    int error = -EIO;
    alignas(nlmsghdr) char answer[1024];
    if (send(sock, request, header->nlmsg_len, 0) == static_cast<ssize_t>(header->nlmsg_len)) {
        const ssize_t n = recv(sock, answer, sizeof answer, MSG_TRUNC);
        const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
        if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(int))) && reply->nlmsg_type == NLMSG_ERROR)
            std::memcpy(&error, NLMSG_DATA(reply), sizeof error);
    }
    close(sock);
    return error;
}

int delete_route(const std::vector<char>& payload)
{
    return kernel_route_request(RTM_DELROUTE, 0, payload.data(), payload.size());
}

// The payload of "DESTINATION/24 via GATEWAY" in the main table.
std::vector<char> gateway_route_payload(const char* destination, const char* gateway)
{
    struct {
        rtmsg route;
        rtattr dst_header;
        in_addr dst;
        rtattr gateway_header;
        in_addr gateway;
    } p{};
    static_assert(sizeof p == sizeof(rtmsg) + 2 * (sizeof(rtattr) + sizeof(in_addr)));
    p.route.rtm_family = AF_INET;
    p.route.rtm_dst_len = 24;
    p.route.rtm_table = RT_TABLE_MAIN;
    p.route.rtm_protocol = RTPROT_STATIC;
    p.route.rtm_scope = RT_SCOPE_UNIVERSE;
    p.route.rtm_type = RTN_UNICAST;
    p.dst_header = {RTA_LENGTH(sizeof(in_addr)), RTA_DST};
    p.gateway_header = {RTA_LENGTH(sizeof(in_addr)), RTA_GATEWAY};
    inet_pton(AF_INET, destination, &p.dst);
    inet_pton(AF_INET, gateway, &p.gateway);
    const char* bytes = reinterpret_cast<const char*>(&p);
    return {bytes, bytes + sizeof p};
}

// "dest/mask via gw dev itf src ip", as a record names its route.
std::string route_name(const route_entry& r)
{
    return std::string(r.dest_ip) + "/" + r.netmask_ip + " via " + r.gw_ip + " dev " + r.itf_name + " src " + r.src_ip;
}

std::string subnet(int a, int b)
{
    return "10." + std::to_string(a) + "." + std::to_string(b) + ".0";
}

// A host's callback that drops every line: the lines are still formatted.
void ignore_line(const char*, const char*) {}

using ReliabilitySoak = KernelTest;

TEST_F(ReliabilitySoak, ThousandsOfReadsAndAddsLeaveDescriptorsAndHeapAsTheyWere)
{
    constexpr int CYCLES = 10000;
    constexpr int ADD_EVERY = 5;  // 2,000 add_route calls in all
    constexpr int SETTLED = 100;  // cycles after which the heap has found its level

    // 2,048 unicast routes, the last of the dump: the link route of v0 and
    // 2,047 routes through 10.0.0.2. The local table, dumped after the main
    // one, would meet the full table, so it is emptied.
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
    std::vector<std::string> batch;
    for (int i = 0; i < 2047; ++i)
        batch.push_back("route add " + subnet(1 + i / 256, i % 256) + "/24 via 10.0.0.2");
    ASSERT_TRUE(rode_test::ip_batch(batch));
    ASSERT_TRUE(rode_test::ip("route flush table local"));
    ASSERT_EQ(rode_test::ip_json("-4 route show table all type unicast").size(), 2048u);
    ASSERT_EQ(rode_test::ip_json("-4 route show table all").size(), 2048u);

    // The route that the adds remove and put back, as the kernel reported it.
    std::vector<char> added;
    {
        int count = 0;
        const route_entry* table = get_routing_table_routes(&count, ignore_line);
        ASSERT_NE(table, nullptr) << "status " << count;
        for (int i = 0; i < count; ++i)
            if (std::strcmp(table[i].dest_ip, "10.1.0.0") == 0)
                added.assign(table[i].payload, table[i].payload + table[i].payload_len);
        free_routes_table();
        ASSERT_FALSE(added.empty());
    }

    // The adds take the route away and put it back 1,000 times: the table
    // must end as it began, that route's every attribute included.
    const nlohmann::json table_before = rode_test::ip_json("-4 route show table all");

    int descriptors_settled = -1;
    size_t heap_settled = 0;
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        int count = 0;
        const route_entry* table = get_routing_table_routes(&count, ignore_line);
        if (table == nullptr || count != 2048)
            FAIL() << "cycle " << cycle << ": status " << count;
        free_routes_table();

        if (cycle % ADD_EVERY == ADD_EVERY - 1) {
            // Every other add finds its route present; the rest put it back
            // after it was removed.
            const bool present = (cycle / ADD_EVERY) % 2 == 0;
            if (!present && delete_route(added) != 0)
                FAIL() << "cycle " << cycle << ": the route to remove was not there";
            const int result = add_route(added.data(), static_cast<uint32_t>(added.size()), ignore_line);
            if (result != (present ? EEXIST : 0))
                FAIL() << "cycle " << cycle << ": add_route gave " << result;
        }

        if (cycle == SETTLED - 1) {
            descriptors_settled = open_descriptors();
            heap_settled = heap_in_use();
        }
    }

    EXPECT_EQ(rode_test::ip_json("-4 route show table all"), table_before);
    EXPECT_EQ(open_descriptors(), descriptors_settled) << "a descriptor leaked";
    if (rode_test::HEAP_IS_MEASURED) {
        // The allocator's own bookkeeping moves the figure by a few bytes (a block
        // cut from a free one may keep its remainder); a block kept by one cycle in
        // a hundred would add more than 3 KiB.
        EXPECT_LE(heap_in_use(), heap_settled + 1024) << "the heap grew over the cycles";
    } else {
        // AddressSanitizer's allocator does not report to mallinfo2; its leak
        // check at exit stands in for this comparison.
        std::cout << "heap comparison skipped: mallinfo2 is not meaningful under AddressSanitizer\n";
    }
}

// ---- churn ----

using ReliabilityChurn = KernelTest;

TEST_F(ReliabilityChurn, ReadsDuringRouteChangesAreWholeOrInterrupted)
{
    constexpr int READS = 1000;
    constexpr int STATIC_ROUTES = 300;  // a dump of several datagrams
    constexpr int CHURN_ROUTES = 64;

    // Every route a read may name, and the ones it must name.
    std::set<std::string> expected;  // present throughout
    std::set<std::string> churned;   // come and go
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
    expected.insert("10.0.0.0/255.255.255.0 via 0.0.0.0 dev v0 src 10.0.0.1");
    std::vector<std::string> batch;
    for (int i = 0; i < STATIC_ROUTES; ++i) {
        batch.push_back("route add " + subnet(1 + i / 256, i % 256) + "/24 via 10.0.0.2");
        expected.insert(subnet(1 + i / 256, i % 256) + "/255.255.255.0 via 10.0.0.2 dev v0 src ");
    }
    ASSERT_TRUE(rode_test::ip_batch(batch));
    std::vector<std::vector<char>> churn_payloads;
    for (int i = 0; i < CHURN_ROUTES; ++i) {
        churn_payloads.push_back(gateway_route_payload(subnet(200, i).c_str(), "10.0.0.3"));
        churned.insert(subnet(200, i) + "/255.255.255.0 via 10.0.0.3 dev v0 src ");
    }

    // The other thread (in this namespace too: it starts from this thread)
    // adds and removes routes through its own sockets, not the library's.
    std::atomic<bool> stop{false};
    std::atomic<long> changes{0};
    std::atomic<int> change_errors{0};
    std::thread churner([&] {
        for (size_t i = 0; !stop.load(); i = (i + 1) % churn_payloads.size()) {
            const std::vector<char>& p = churn_payloads[i];
            if (kernel_route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, p.data(), p.size()) != 0 ||
                kernel_route_request(RTM_DELROUTE, 0, p.data(), p.size()) != 0)
                ++change_errors;
            changes += 2;
        }
    });

    std::map<int, int> statuses;  // status of each read: the count, or the failure
    for (int read = 0; read < READS; ++read) {
        int count = 0;
        const route_entry* table = get_routing_table_routes(&count, nullptr);
        if (table == nullptr) {
            ++statuses[count];
            EXPECT_EQ(count, DUMP_INTERRUPTED) << "read " << read;
        } else {
            ++statuses[0];
            std::set<std::string> seen;
            for (int i = 0; i < count; ++i) {
                const std::string name = route_name(table[i]);
                EXPECT_TRUE(expected.contains(name) || churned.contains(name)) << "read " << read << ": " << name;
                EXPECT_TRUE(seen.insert(name).second) << "read " << read << ": twice " << name;
            }
            for (const auto& name : expected)
                EXPECT_TRUE(seen.contains(name)) << "read " << read << ": missing " << name;
        }
        free_routes_table();
        if (HasFailure())
            break;
    }
    stop = true;
    churner.join();

    EXPECT_EQ(change_errors.load(), 0);
    EXPECT_GT(changes.load(), 0);
    std::cout << "reads: " << statuses[0] << " whole, " << statuses[DUMP_INTERRUPTED] << " interrupted, while "
              << changes.load() << " route changes were made\n";
}

}  // namespace
