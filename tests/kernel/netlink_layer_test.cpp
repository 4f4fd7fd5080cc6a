// SPDX-License-Identifier: MIT
// The rtnetlink layer against the live kernel, each test in a namespace of
// its own: dumps of every route (both receive modes, against the kernel's own
// dump), of the links (against `ip`), with their bounds, a stop and a failed
// dump; batches of acknowledged requests whose answers come back to the right
// request with the kernel's extended-ack text, tens of thousands in flight
// without an answer lost, and the stop flag.
#include "netlink/netlink.h"
#include "netns.h"
#include "raw_netlink.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <net/if.h>
#include <set>
#include <string>
#include <vector>

namespace {

using rode_test::ip;

// Checks the rtnl socket, dump and batch functions by comparing their results with a second view
// of the same kernel state, taken through the rode_test helpers. The fixture opens one socket
// before each test and the tests pass its descriptor to the rtnl calls. For batches, payloads_of
// turns route objects into bytes and create_requests wraps those bytes as requests that point into
// them, so the payloads have to outlive the batch. Answers and dumped messages arrive through
// callbacks, which mostly count or copy, and the checks on the totals follow once the call has
// returned.
class NetlinkLayer : public KernelTest {
protected:
    void SetUpInNamespace() override
    {
        // A failed ASSERT returns from this function, so the owner never receives a negative
        // descriptor.
        fd = rtnl::open_socket(&failure);
        ASSERT_GE(fd, 0) << "open_socket failed at step " << static_cast<int>(failure.step) << ": "
                         << std::strerror(failure.error);
        // Both members now hold the same descriptor: tests use `fd`, and must not close it
        // themselves while the owner has it.
        owner.fd = fd;
    }

    int fd = -1;
    rtnl::open_failure failure;
    rtnl::socket_owner owner;
};

// The payloads of the IPv4 route messages of one dump of `fd`.
struct route_dump {
    rtnl::dump_result result;
    std::vector<std::vector<char>> payloads;
};

// The callback copies each payload, so the bytes can still be compared after the dump has
// returned. It uses EXPECT because an ASSERT returns no value and would not compile in a lambda
// that returns int.
route_dump dump_routes(int fd, const rtnl::dump_options& options)
{
    route_dump d;
    rtnl::dump_request request = rtnl::make_dump_request(RTM_GETROUTE, AF_INET);
    d.result = rtnl::dump(fd, &request.header, request.header.nlmsg_len, options, [&d](const nlmsghdr* h) {
        EXPECT_EQ(h->nlmsg_type, RTM_NEWROUTE);
        const auto* p = static_cast<const char*>(NLMSG_DATA(h));
        // nlmsg_len counts the header too: a message of 60 bytes has 60 - 16 = 44 bytes of
        // payload, starting at the rtmsg.
        d.payloads.emplace_back(p, p + (h->nlmsg_len - NLMSG_HDRLEN));
        // Zero asks for the next message; a nonzero return ends the dump.
        return 0;
    });
    return d;
}

// The payloads of `routes` as requests to create them.
std::vector<rtnl::request> create_requests(const std::vector<std::vector<char>>& payloads, uint16_t flags)
{
    std::vector<rtnl::request> requests;
    // Each request is given the address of its payload, not a copy made here, so `payloads` must
    // stay alive and unchanged until the requests have been sent.
    for (const std::vector<char>& p : payloads)
        requests.push_back({RTM_NEWROUTE, flags, p.data(), static_cast<uint32_t>(p.size())});
    return requests;
}

std::vector<std::vector<char>> payloads_of(const std::vector<rode_test::route_request>& routes)
{
    std::vector<std::vector<char>> out;
    out.reserve(routes.size());
    for (const rode_test::route_request& r : routes)
        out.push_back(r.payload());
    return out;
}

// Counts what `ip` reports, so that a batch's own counters are checked from outside. Connected
// routes in the main table are counted as well.
size_t routes_in_main_table()
{
    return rode_test::ip_json("-4 route show table main").size();
}

TEST_F(NetlinkLayer, DumpHandsOverEveryRouteInEitherReceiveMode)
{
    // More routes than one chunk holds, in main and in table 100.
    ASSERT_EQ(rode_test::add_routes(rode_test::numbered_routes(3000, RTN_UNICAST, RT_TABLE_MAIN)), "");
    std::vector<rode_test::route_request> blackholes;
    for (int i = 0; i < 40; ++i)
        blackholes.emplace_back(RTN_BLACKHOLE, rode_test::numbered_destination(i), 32, 100);
    ASSERT_EQ(rode_test::add_routes(blackholes), "");
    const rode_test::kernel_dump oracle = rode_test::dump_ipv4_routes();
    ASSERT_EQ(oracle.error, "");
    // 3000 + 40 = 3040 routes were added, and the dump must hold more: the request names no table,
    // so routes outside these two tables come along.
    ASSERT_GT(oracle.payloads.size(), 3040u);

    // Both modes are held against one oracle, so nothing may change the routes between the
    // oracle's dump and the end of this loop.
    for (const rtnl::receive_mode mode : {rtnl::receive_mode::chunk, rtnl::receive_mode::exact}) {
        rtnl::dump_options options;
        options.mode = mode;
        const route_dump d = dump_routes(fd, options);
        const char* name = mode == rtnl::receive_mode::chunk ? "chunk" : "exact";
        EXPECT_EQ(d.result.status, rtnl::dump_status::done) << name;
        EXPECT_EQ(d.result.error, 0) << name;
        EXPECT_EQ(d.result.messages, static_cast<long>(oracle.payloads.size())) << name;
        // Comparing the vectors covers the number of routes, every byte of each and their order at
        // once.
        EXPECT_EQ(d.payloads, oracle.payloads) << name << ": every route, in the kernel's order";
        // 32 KiB chunks from the first: as many datagrams as the oracle's dump.
        EXPECT_EQ(static_cast<size_t>(d.result.receives), oracle.datagrams) << name;
    }
}

TEST_F(NetlinkLayer, DumpBoundsAndStopEndItWhereTheySay)
{
    ASSERT_EQ(rode_test::add_routes(rode_test::numbered_routes(2000, RTN_UNICAST, RT_TABLE_MAIN)), "");

    rtnl::dump_options few_messages;
    // 100 is far below the 2000 routes present, so the bound has to be what ends the dump.
    few_messages.max_messages = 100;
    const route_dump m = dump_routes(fd, few_messages);
    EXPECT_EQ(m.result.status, rtnl::dump_status::too_many_messages);
    EXPECT_EQ(m.result.messages, 100);
    // The callback ran for exactly the messages counted; none beyond the bound was handed over.
    EXPECT_EQ(m.payloads.size(), 100u);

    // A fresh socket for each: a dump ended early leaves the rest queued.
    rtnl::socket_owner second(rtnl::open_socket(nullptr));
    ASSERT_GE(second.fd, 0);
    rtnl::dump_options one_receive;
    one_receive.max_receives = 1;
    const route_dump r = dump_routes(second.fd, one_receive);
    EXPECT_EQ(r.result.status, rtnl::dump_status::too_many_receives);
    EXPECT_EQ(r.result.receives, 1);
    // One receive brings several routes but not all 2000, so the dump is cut between datagrams
    // with part of the table delivered.
    EXPECT_GT(r.result.messages, 0);
    EXPECT_LT(r.result.messages, 2000);

    rtnl::socket_owner third(rtnl::open_socket(nullptr));
    ASSERT_GE(third.fd, 0);
    rtnl::dump_request request = rtnl::make_dump_request(RTM_GETROUTE, AF_INET);
    long seen = 0;
    // The callback returns 1 at its fifth message. That message still counts, so the result says 5
    // and not 4. The empty options set no bound of the test's own.
    const rtnl::dump_result s = rtnl::dump(third.fd, &request.header, request.header.nlmsg_len, {},
                                           [&seen](const nlmsghdr*) { return ++seen == 5 ? 1 : 0; });
    EXPECT_EQ(s.status, rtnl::dump_status::stopped);
    EXPECT_EQ(s.messages, 5);
}

TEST_F(NetlinkLayer, DumpOfLinksAndAFailedDump)
{
    ASSERT_TRUE(rode_test::add_veth("layer0", "192.0.2.1/24"));
    // Sets make the comparison independent of the order in which links are listed.
    std::set<std::string> from_ip;
    for (const auto& link : rode_test::ip_json("link show"))
        from_ip.insert(link["ifname"].get<std::string>());

    // RTM_GETLINK with a whole ifinfomsg, as ip sends it.
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.info.ifi_family = AF_UNSPEC;
    std::set<std::string> dumped;
    const rtnl::dump_result r = rtnl::dump(fd, &request.header, sizeof request, {}, [&dumped](const nlmsghdr* h) {
        EXPECT_EQ(h->nlmsg_type, RTM_NEWLINK);
        // The attributes start behind the fixed ifinfomsg, so its size has to be given for the
        // index to begin at the right byte.
        const rtnl::attribute_index ix = rtnl::index_attributes(rtnl::message_attributes(h, sizeof(ifinfomsg)));
        const char* name = nullptr;
        size_t len = 0;
        EXPECT_TRUE(rtnl::read_string(ix, IFLA_IFNAME, &name, &len));
        // A failed EXPECT does not leave the callback, so the null check keeps a link without a
        // name from being read.
        if (name != nullptr)
            dumped.emplace(name, len);
        return 0;
    });
    EXPECT_EQ(r.status, rtnl::dump_status::done);
    EXPECT_EQ(dumped, from_ip);
    // The set would hide a link delivered twice; the message count does not.
    EXPECT_EQ(r.messages, static_cast<long>(from_ip.size()));

    // A nexthop dump that asks by an attribute the kernel does not know: the
    // kernel refuses the dump with an error message.
    struct {
        nlmsghdr header;
        unsigned char nhmsg[8];
        rtattr unknown;
        uint32_t value;
    } bad{};
    // 16 bytes of header, 8 of fixed nexthop fields and an attribute of 4 + 4 make 32.
    bad.header.nlmsg_len = sizeof bad;
    bad.header.nlmsg_type = RTM_GETNEXTHOP;
    bad.nhmsg[0] = AF_INET;
    bad.unknown = {static_cast<unsigned short>(RTA_LENGTH(4)), 200};
    long called = 0;
    // The same socket can be used again because the link dump ran to its end and left nothing
    // queued.
    const rtnl::dump_result e = rtnl::dump(fd, &bad.header, sizeof bad, {}, [&called](const nlmsghdr*) {
        ++called;
        return 0;
    });
    EXPECT_EQ(e.status, rtnl::dump_status::kernel_error);
    EXPECT_EQ(e.error, EINVAL);
    // The refusal shows up in the result only; the callback does not see the error message.
    EXPECT_EQ(called, 0);
}

TEST_F(NetlinkLayer, BatchAnswersReachTheirRequestsWithTheKernelsReason)
{
    ASSERT_TRUE(rode_test::add_veth("layer0", "192.0.2.1/24"));
    const auto link = if_nametoindex("layer0");
    // The gateway lies inside layer0's own /24, so a route made here is valid until a case below
    // spoils one part of it.
    const auto route = [link](const std::string& destination) {
        rode_test::route_request r(RTN_UNICAST, destination, 24, RT_TABLE_MAIN);
        r.add_address(RTA_GATEWAY, "192.0.2.254");
        r.add_u32(RTA_OIF, link);
        return r;
    };
    rode_test::route_request bad_prefsrc = route("198.51.100.0");
    bad_prefsrc.add_address(RTA_PREFSRC, "203.0.113.9");  // no address of the host
    rode_test::route_request unreachable_gateway(RTN_UNICAST, "198.51.102.0", 24, RT_TABLE_MAIN);
    unreachable_gateway.add_address(RTA_GATEWAY, "203.0.113.1");  // on no link
    rode_test::route_request no_device = route("198.51.103.0");
    // Clearing removes the gateway and layer0's index along with everything else, so table and
    // destination are put back before an index that no link has.
    no_device.attributes.clear();
    no_device.add_u32(RTA_TABLE, RT_TABLE_MAIN);
    no_device.add_address(RTA_DST, "198.51.103.0");
    no_device.add_u32(RTA_OIF, 99999);

    rode_test::route_request short_metric = route("10.3.0.0");
    // Must be computed before the attribute is added: header, rtmsg and the attributes so far end
    // exactly where the next one starts.
    const size_t metric_at = NLMSG_HDRLEN + sizeof(rtmsg) + short_metric.attributes.size();
    const uint16_t two_bytes = 7;
    short_metric.add(RTA_PRIORITY, &two_bytes, sizeof two_bytes);  // a u32 of two bytes

    // The position in this list is the request index and must match `expected`. Request 1 has to
    // follow request 0, whose route it repeats.
    const std::vector<std::vector<char>> payloads = payloads_of({
        route("10.1.0.0"),    // 0: added
        route("10.1.0.0"),    // 1: exists
        bad_prefsrc,          // 2
        unreachable_gateway,  // 3
        route("10.2.0.0"),    // 4: added
        no_device,            // 5
        short_metric,         // 6
    });
    // An empty message beside an error means the text is not compared; beside error 0 the answer's
    // text must be empty too.
    struct expected_answer {
        int error;
        std::string message;
    };
    const expected_answer expected[] = {
        {0, ""},
        {EEXIST, ""},
        {EINVAL, "Invalid prefsrc address"},
        {ENETUNREACH, "Nexthop has invalid gateway"},
        {0, ""},
        {ENODEV, ""},
        {ERANGE, ""},
    };
    const std::vector<rtnl::request> requests = create_requests(payloads, NLM_F_CREATE | NLM_F_EXCL);

    // A window of 1 waits for each answer, 2 overlaps neighbours, and 256 exceeds the seven
    // requests, so all can be in flight together.
    for (const size_t window : {size_t{1}, size_t{2}, size_t{256}}) {
        // Removes what the previous round added, or request 0 would be refused as existing. The
        // connected route has another protocol and stays.
        ip("route flush table main proto boot");
        std::vector<int> calls(requests.size(), 0);
        std::vector<rtnl::ack> answers(requests.size());
        rtnl::batch_options options;
        options.window = window;
        const rtnl::batch_result result =
            rtnl::send_batch(fd, requests.data(), requests.size(), options, [&](size_t i, const rtnl::ack& a) {
                // Counting calls per request reveals an answer delivered twice or to the wrong
                // index, and at() throws on an index out of range.
                ++calls.at(i);
                answers.at(i) = a;
            });
        EXPECT_EQ(result.sent, requests.size()) << window;
        EXPECT_EQ(result.answered, requests.size()) << window;
        // Refused requests count as answered: this error concerns the batch itself, while the
        // kernel's verdicts are in the answers.
        EXPECT_EQ(result.error, 0) << window;
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(calls[i], 1) << "window " << window << ", request " << i;
            EXPECT_EQ(answers[i].error, expected[i].error) << "window " << window << ", request " << i;
            if (!expected[i].message.empty()) {
                EXPECT_EQ(std::string(answers[i].message), expected[i].message)
                    << "window " << window << ", request " << i;
            }
            if (expected[i].error == 0) {
                EXPECT_STREQ(answers[i].message, "") << i;
            }
        }
        // The attribute that failed the kernel's check, by its offset in the request.
        EXPECT_TRUE(answers[6].has_offset);
        EXPECT_EQ(answers[6].offset, metric_at);
        EXPECT_NE(std::string(answers[6].message), "");
        EXPECT_EQ(routes_in_main_table(), 3u) << "the connected route and the two added";
    }

    // One request alone.
    ip("route flush table main proto boot");
    rtnl::ack a;
    // The return value tells whether the exchange worked and `a.error` what the kernel decided, so
    // a refused request also returns 0.
    EXPECT_EQ(rtnl::send_one(fd, requests[0], &a), 0);
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(rtnl::send_one(fd, requests[0], &a), 0);
    EXPECT_EQ(a.error, EEXIST);
    EXPECT_EQ(rtnl::send_one(fd, requests[2], &a), 0);
    EXPECT_EQ(a.error, EINVAL);
    EXPECT_STREQ(a.message, "Invalid prefsrc address");
}

TEST_F(NetlinkLayer, TensOfThousandsInFlightLoseNoAnswer)
{
    constexpr int COUNT = 30000;
    const std::vector<std::vector<char>> payloads =
        payloads_of(rode_test::numbered_routes(COUNT, RTN_UNICAST, RT_TABLE_MAIN));
    const std::vector<rtnl::request> requests = create_requests(payloads, NLM_F_CREATE | NLM_F_EXCL);

    // Twice: every route added, then every one refused (a refusal carries
    // more than an acknowledgement). A window far above what the receive
    // queue holds is kept within it.
    for (const int expected : {0, EEXIST}) {
        // Doubles as the next index expected. With answers 0, 2, 1 it goes to 1, stays, then
        // reaches 2 instead of 3, so a swap leaves the total short.
        size_t in_order = 0;
        size_t with_expected = 0;
        rtnl::batch_options options;
        options.window = 1000000;
        const rtnl::batch_result result =
            rtnl::send_batch(fd, requests.data(), requests.size(), options, [&](size_t i, const rtnl::ack& a) {
                in_order += i == in_order ? 1 : 0;
                with_expected += a.error == expected ? 1 : 0;
            });
        EXPECT_EQ(result.error, 0) << std::strerror(result.error);
        EXPECT_EQ(result.sent, requests.size());
        EXPECT_EQ(result.answered, requests.size());
        EXPECT_EQ(in_order, requests.size()) << "answered in the order sent";
        EXPECT_EQ(with_expected, requests.size()) << expected;
    }
    // Still the first pass's routes: the second pass was refused throughout and added none.
    EXPECT_EQ(routes_in_main_table(), static_cast<size_t>(COUNT));
}

// At namespace scope because a signal handler gets no context argument, and of the type that a
// handler may write while other code reads it.
volatile std::sig_atomic_t stop_flag = 0;

void stop_on_signal(int)
{
    stop_flag = 1;
}

TEST_F(NetlinkLayer, StopFlagEndsSendingAndCollectsTheAnswersToWhatWasSent)
{
    constexpr int COUNT = 20000;
    const std::vector<std::vector<char>> payloads =
        payloads_of(rode_test::numbered_routes(COUNT, RTN_UNICAST, RT_TABLE_MAIN));
    const std::vector<rtnl::request> requests = create_requests(payloads, NLM_F_CREATE | NLM_F_EXCL);

    struct sigaction action {};
    action.sa_handler = stop_on_signal;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    // Cleared before the batch starts, since a flag already set would end the sending early.
    stop_flag = 0;
    size_t answered = 0;
    rtnl::batch_options options;
    options.stop = &stop_flag;
    const rtnl::batch_result result =
        rtnl::send_batch(fd, requests.data(), requests.size(), options, [&answered](size_t, const rtnl::ack& a) {
            EXPECT_EQ(a.error, 0);
            // Equality raises the signal once only. raise() returns after the handler has run, so
            // the flag is set before this callback ends.
            if (++answered == 1000)
                raise(SIGUSR1);
        });
    // Puts the earlier handler back, so that later tests in the process do not inherit this one.
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(result.error, 0);
    EXPECT_GE(result.sent, 1000u);
    // Requests already in flight at the signal may take `sent` above 1000, but it must stay below
    // 20000.
    EXPECT_LT(result.sent, requests.size()) << "no request sent after the signal";
    EXPECT_EQ(result.answered, result.sent) << "every request sent is answered";
    EXPECT_EQ(answered, result.sent);
    // Every answer had error 0, so each request sent has to appear as one route.
    EXPECT_EQ(routes_in_main_table(), result.sent);
}

}  // namespace
