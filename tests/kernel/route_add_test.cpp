// SPDX-License-Identifier: MIT
// add_route against the live kernel, each test in a namespace of its own with
// `ip` as the oracle: payloads read from the table go back in unchanged, the
// kernel's verdict comes back as the kernel gave it with its status line, and
// malformed payloads get a status, never a crash or a leaked descriptor.
#include "netlink/netlink.h"
#include "netns.h"
#include "process_resources.h"
#include "rode_routing_table_utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/capability.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using rode_test::open_descriptors;

using rode_test::ip;
using lines = std::vector<std::string>;

// ---- what the library logs ----

lines logged;

void record_line(const char* prefix, const char* text)
{
    EXPECT_STREQ(prefix, "Ravizod");
    logged.emplace_back(text);
}

// add_route with a recording callback; `logged` then holds the call's lines.
int add_recorded(char* payload, uint32_t payload_len)
{
    logged.clear();
    return add_route(payload, payload_len, record_line);
}

int add_recorded(std::vector<char>& payload)
{
    return add_recorded(payload.data(), static_cast<uint32_t>(payload.size()));
}

const lines success_lines{"Start adding a route", "Route add status: Success."};
const lines exists_lines{"Start adding a route", "Route add status: File exists."};

// ---- the table, as `ip` and as the library see it ----

// `ip -4 route show table all`, split at line ends (a multipath route spans
// several lines).
lines route_lines()
{
    std::istringstream text(rode_test::capture("ip -4 route show table all"));
    lines out;
    for (std::string line; std::getline(text, line);)
        out.push_back(line);
    return out;
}

// Two links with two addresses on v0, and routes of every kind that a
// payload carries: gateways, preferred sources, multipath, metrics, TOS,
// realms, onlink, protocols, and tables 100 and 1000. The blackhole and
// unreachable routes are not unicast: the reader leaves them alone.
bool build_varied_route_table()
{
    return rode_test::add_veth("v0", "10.0.0.1/24") && rode_test::add_veth("v1", "10.1.0.1/24") &&
           rode_test::ip_batch({
               "addr add 10.0.0.2/24 dev v0",
               "route add default via 10.0.0.254 dev v0",
               "route add 192.168.1.0/24 via 10.0.0.254 dev v0 src 10.0.0.1 metric 50 proto static",
               "route add 192.168.2.0/24 dev v1 scope link",
               "route add 192.168.3.0/24 nexthop via 10.0.0.254 dev v0 weight 1 nexthop via 10.1.0.254 dev v1 weight 2",
               "route add 192.168.4.0/24 via 10.1.0.254 mtu lock 1400 advmss 1360 window 65535 rtt 20ms congctl reno",
               "route add 192.168.5.5 via 10.0.0.254 tos 0x10",
               "route add 192.168.6.0/24 via 10.0.0.254 metric 10",
               "route add 192.168.6.0/24 via 10.1.0.254 metric 20",
               "route add 192.168.7.0/24 via 10.9.9.9 dev v0 onlink",
               "route add 192.168.8.0/24 via 10.0.0.254 realm 5 proto 99",
               "route add blackhole 192.168.9.0/24",
               "route add 172.16.0.0/16 via 10.0.0.254 table 100",
               "route add default dev v1 table 100",
               "route add unreachable 192.168.10.0/24 table 100",
               "route add 172.17.0.0/16 dev v1 src 10.1.0.1 table 1000 proto static",
               "route add 172.18.0.0/16 table 1000 nexthop via 10.0.0.254 nexthop via 10.1.0.254",
           });
}

// One record as the host keeps it once the table is freed.
struct route_copy {
    std::string name;  // "dest/mask via gw dev itf src ip table n", parts left out when empty
    std::vector<char> payload;
    bool via_gateway = false;  // RTA_GATEWAY or RTA_MULTIPATH: needs its link route first
};

route_copy copy_record(const route_entry& record)
{
    route_copy copy;
    copy.payload.assign(record.payload, record.payload + record.payload_len);

    uint32_t table = 0;
    if (record.payload_len >= sizeof(rtmsg)) {
        table = reinterpret_cast<const rtmsg*>(record.payload)->rtm_table;
        const rtnl::attribute_index ix =
            rtnl::index_attributes(rtnl::payload_attributes(record.payload, record.payload_len, sizeof(rtmsg)));
        copy.via_gateway = ix.has(RTA_GATEWAY) || ix.has(RTA_MULTIPATH);
        (void)rtnl::read_u32(ix, RTA_TABLE, &table);
    }

    copy.name = std::string(record.dest_ip) + "/" + record.netmask_ip;
    if (std::strcmp(record.gw_ip, "0.0.0.0") != 0)
        copy.name += std::string(" via ") + record.gw_ip;
    if (record.itf_name[0] != '\0')
        copy.name += std::string(" dev ") + record.itf_name;
    if (record.src_ip[0] != '\0')
        copy.name += std::string(" src ") + record.src_ip;
    copy.name += " table " + std::to_string(table);
    return copy;
}

// Reads the table, copies every record and frees the table again.
std::vector<route_copy> read_route_copies()
{
    std::vector<route_copy> copies;
    int count = 0;
    logged.clear();
    const route_entry* routes = get_routing_table_routes(&count, record_line);
    EXPECT_NE(routes, nullptr) << "status " << count << ", last line: " << (logged.empty() ? "" : logged.back());
    for (int i = 0; routes != nullptr && i < count; ++i)
        copies.push_back(copy_record(routes[i]));
    free_routes_table();
    return copies;
}

// The kernel answered: a verdict of 0 or more, told in the status line.
void expect_kernel_verdict(int result, const std::string& what)
{
    ASSERT_EQ(logged.size(), 2u) << what;
    EXPECT_EQ(logged[0], "Start adding a route") << what;
    ASSERT_GE(result, 0) << what << ": " << logged[1];
    EXPECT_EQ(logged[1], std::string("Route add status: ") + std::strerror(result) + ".") << what;
}

// The request never reached the kernel: -3 and the failure line for `error`.
void expect_request_refused(int result, int error, const std::string& what)
{
    EXPECT_EQ(result, SOCKET_REQUEST_FAILED) << what;
    ASSERT_EQ(logged.size(), 2u) << what;
    EXPECT_EQ(logged[0], "Start adding a route") << what;
    const std::string& line = logged[1];
    const std::string head = "Failed to perform request. sockfd: ";
    const std::string tail = std::string(".\nError: ") + std::strerror(error);
    EXPECT_TRUE(line.starts_with(head) && line.ends_with(tail) &&
                line.find_first_not_of("0123456789", head.size()) == line.size() - tail.size())
        << what << ": " << line;
}

class RouteAdd : public KernelTest {
protected:
    void SetUpInNamespace() override
    {
        ASSERT_TRUE(build_varied_route_table());
        before_ = route_lines();
        copies_ = read_route_copies();
        ASSERT_FALSE(copies_.empty());
        descriptors_ = open_descriptors();
    }

    void TearDown() override
    {
        if (descriptors_ >= 0) {
            EXPECT_EQ(open_descriptors(), descriptors_) << "a descriptor leaked";
        }
    }

    // The copy of the route read as `name`.
    std::vector<char>& payload_of(const std::string& name)
    {
        for (auto& copy : copies_) {
            if (copy.name == name)
                return copy.payload;
        }
        ADD_FAILURE() << "no route read as " << name;
        static std::vector<char> none;
        return none;
    }

    lines before_;
    std::vector<route_copy> copies_;
    int descriptors_ = -1;
};

TEST_F(RouteAdd, RoundTripRestoresEveryRouteLineForLine)
{
    // The reader takes every unicast route of every table, and nothing else.
    ASSERT_EQ(copies_.size(), rode_test::ip_json("-4 route show table all type unicast").size());

    // The link routes that the kernel made for the addresses go too, and are
    // put back from their payloads like every other route.
    ASSERT_TRUE(ip("-4 route flush table all type unicast"));
    ASSERT_TRUE(rode_test::ip_json("-4 route show table all type unicast").empty());

    // A gateway (or a multipath next hop) must be reachable when its route is
    // created, so the routes on a link come first.
    std::stable_partition(copies_.begin(), copies_.end(), [](const route_copy& copy) { return !copy.via_gateway; });
    for (auto& copy : copies_) {
        EXPECT_EQ(add_recorded(copy.payload), 0) << copy.name << ": " << logged.back();
        EXPECT_EQ(logged, success_lines) << copy.name;
    }

    EXPECT_EQ(route_lines(), before_);
}

TEST_F(RouteAdd, ReturnsTheKernelsVerdictAndLogsIt)
{
    struct row {
        const char* name;    // the route as route_copy names it
        const char* remove;  // `ip -4 route del` arguments for just that route
    };
    const row rows[] = {
        {"192.168.1.0/255.255.255.0 via 10.0.0.254 dev v0 src 10.0.0.1 table 254", "192.168.1.0/24 metric 50"},
        {"192.168.3.0/255.255.255.0 table 254", "192.168.3.0/24"},
        {"192.168.4.0/255.255.255.0 via 10.1.0.254 dev v1 table 254", "192.168.4.0/24"},
        {"192.168.6.0/255.255.255.0 via 10.1.0.254 dev v1 table 254", "192.168.6.0/24 metric 20"},
        {"0.0.0.0/0.0.0.0 dev v1 table 100", "default table 100"},
        {"172.17.0.0/255.255.0.0 dev v1 src 10.1.0.1 table 1000", "172.17.0.0/16 table 1000"},
        {"10.0.0.0/255.255.255.0 dev v0 src 10.0.0.1 table 254", "10.0.0.0/24 dev v0"},
    };
    for (const row& r : rows) {
        std::vector<char>& payload = payload_of(r.name);

        // The request is exclusive: a route that is still there is refused.
        EXPECT_EQ(add_recorded(payload), EEXIST) << r.name;
        EXPECT_EQ(logged, exists_lines) << r.name;
        EXPECT_EQ(route_lines(), before_) << r.name;

        ASSERT_TRUE(ip(std::string("-4 route del ") + r.remove)) << r.name;
        ASSERT_NE(route_lines(), before_) << r.name;

        EXPECT_EQ(add_recorded(payload), 0) << r.name;
        EXPECT_EQ(logged, success_lines) << r.name;
        EXPECT_EQ(route_lines(), before_) << r.name;
    }
}

TEST_F(RouteAdd, SameKeyViaAnotherGatewayIsRefused)
{
    // The kernel keys a route by destination, TOS and metric: the request is
    // exclusive, so a route that differs only in its gateway already exists.
    std::vector<char>& payload = payload_of("192.168.6.0/255.255.255.0 via 10.0.0.254 dev v0 table 254");
    ASSERT_TRUE(ip("-4 route replace 192.168.6.0/24 via 10.1.0.254 dev v1 metric 10"));
    const lines replaced = route_lines();
    ASSERT_NE(replaced, before_);

    EXPECT_EQ(add_recorded(payload), EEXIST);
    EXPECT_EQ(logged, exists_lines);
    EXPECT_EQ(route_lines(), replaced);
}

// Empties the effective, permitted and inheritable capability sets of the
// calling process; works for real root and inside a user namespace alike.
bool drop_all_capabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(RouteAdd, WithoutNetAdminThePermissionErrorIsAPositiveResult)
{
    std::vector<char>& payload = payload_of("192.168.1.0/255.255.255.0 via 10.0.0.254 dev v0 src 10.0.0.1 table 254");
    ASSERT_TRUE(ip("-4 route del 192.168.1.0/24 metric 50"));
    const lines without_route = route_lines();

    // What the child, stripped of every capability, got from add_route.
    struct report {
        int capset_error;
        int result;
        char last_line[256];
    };
    int fds[2];
    ASSERT_EQ(pipe(fds), 0) << std::strerror(errno);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        close(fds[0]);
        report out{};
        out.capset_error = drop_all_capabilities() ? 0 : errno;
        if (out.capset_error == 0) {
            out.result = add_recorded(payload);
            if (!logged.empty())
                std::strncpy(out.last_line, logged.back().c_str(), sizeof out.last_line - 1);
        }
        const bool written = write(fds[1], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    report in{};
    const ssize_t got = read(fds[0], &in, sizeof in);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof in));
    ASSERT_EQ(in.capset_error, 0) << "capset: " << std::strerror(in.capset_error);

    EXPECT_EQ(in.result, EPERM);
    EXPECT_STREQ(in.last_line, "Route add status: Operation not permitted.");
    EXPECT_EQ(route_lines(), without_route);

    // The payload itself was fine: with the right to change routes it installs.
    EXPECT_EQ(add_recorded(payload), 0);
    EXPECT_EQ(route_lines(), before_);
}

TEST_F(RouteAdd, TruncatedPayloadsGetAKernelVerdictOrAreRefused)
{
    // Shorter than an rtmsg, a payload is refused before it is sent: the
    // kernel would acknowledge it without creating anything.
    for (const route_copy& copy : copies_) {
        for (size_t cut = 0; cut < copy.payload.size(); ++cut) {
            // Exactly `cut` bytes are owned, so a read past them is caught.
            std::vector<char> truncated(copy.payload.begin(), copy.payload.begin() + static_cast<long>(cut));
            const int result = add_recorded(truncated);
            const std::string what = copy.name + " cut to " + std::to_string(cut) + " bytes";
            if (cut < sizeof(rtmsg))
                expect_request_refused(result, EINVAL, what);
            else
                expect_kernel_verdict(result, what);
        }
    }
    EXPECT_EQ(route_lines(), before_);
}

// The largest request a netlink socket of this namespace takes in one send.
uint32_t largest_payload_sent()
{
    const int sock = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    EXPECT_EQ(getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0) << std::strerror(errno);
    close(sock);
    // netlink refuses a datagram longer than the send buffer minus 32 bytes.
    return static_cast<uint32_t>(sndbuf) - 32 - NLMSG_HDRLEN;
}

TEST_F(RouteAdd, RandomPayloadsGetAKernelVerdict)
{
    const uint32_t largest = largest_payload_sent();
    std::vector<uint32_t> lengths;
    for (uint32_t n = sizeof(rtmsg); n <= 300; ++n)
        lengths.push_back(n);
    for (uint32_t n : {511u, 1024u, 4095u, 4096u, 65535u, 65536u, largest})
        lengths.push_back(n);

    // Behind a real route header, random bytes reach the kernel's attribute
    // parser instead of being turned away for their family or type.
    const std::vector<char>& real = copies_.front().payload;
    std::mt19937 random(20261222);  // fixed: a failure names a reproducible row
    for (uint32_t n : lengths) {
        for (const bool behind_header : {false, true}) {
            std::vector<char> payload(n);
            for (char& byte : payload)
                byte = static_cast<char>(random());
            if (behind_header)
                std::copy_n(real.begin(), std::min<size_t>(n, sizeof(rtmsg)), payload.begin());
            const int result = add_recorded(payload);
            expect_kernel_verdict(result, std::to_string(n) + " random bytes" +
                                              (behind_header ? " behind a route header" : ""));
        }
    }

    // One byte more and the socket refuses the send.
    std::vector<char> too_long(largest + 1, 0);
    expect_request_refused(add_recorded(too_long), EMSGSIZE, "one byte beyond the send buffer");
    EXPECT_EQ(route_lines(), before_);
}

TEST_F(RouteAdd, RefusedRequestsSendNothing)
{
    char small[16] = {AF_INET};
    struct row {
        const char* name;
        char* payload;  // owns 16 bytes or none: the lengths are refused before any read
        uint32_t payload_len;
        int error;
    };
    const row rows[] = {
        {"an empty payload", small, 0, EINVAL},
        {"a payload one byte short of an rtmsg", small, sizeof(rtmsg) - 1, EINVAL},
        {"a null payload of length 0", nullptr, 0, EINVAL},
        {"one byte beyond what the send buffer takes", small, largest_payload_sent() + 1, EMSGSIZE},
        {"the smallest length whose header would wrap", small, UINT32_MAX - NLMSG_HDRLEN + 1, EMSGSIZE},
        {"a length 1 below the 32-bit limit", small, UINT32_MAX - 1, EMSGSIZE},
        {"the largest 32-bit length", small, UINT32_MAX, EMSGSIZE},
        {"a null payload of 1 byte", nullptr, 1, EINVAL},
        {"a null payload of a route's length", nullptr, 60, EINVAL},
    };
    for (const row& r : rows) {
        expect_request_refused(add_recorded(r.payload, r.payload_len), r.error, r.name);
        EXPECT_EQ(route_lines(), before_) << r.name;

        // On a socket of our own: nothing reaches the kernel, so no answer
        // is ever queued; a bare rtmsg afterwards gets the kernel's verdict.
        const int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        ASSERT_GE(sock, 0) << std::strerror(errno);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);

        errno = 0;
        EXPECT_EQ(do_route_add_request(sock, r.payload, r.payload_len), -1) << r.name;
        EXPECT_EQ(errno, r.error) << r.name;
        char answer[64];
        EXPECT_EQ(recv(sock, answer, sizeof answer, MSG_DONTWAIT), -1) << r.name;
        EXPECT_EQ(errno, EAGAIN) << r.name;

        EXPECT_EQ(do_route_add_request(sock, small, sizeof(rtmsg)), static_cast<int>(NLMSG_LENGTH(sizeof(rtmsg))))
            << r.name;
        EXPECT_GE(do_route_add_ack_request(sock), 0) << r.name;
        EXPECT_EQ(recv(sock, answer, sizeof answer, MSG_DONTWAIT), -1) << r.name;
        close(sock);
    }
}

}  // namespace
