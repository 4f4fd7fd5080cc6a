// SPDX-License-Identifier: MIT
// The table read against the live kernel, each test in a private network
// namespace: the records must match, in order and field by field, the IPv4
// unicast routes that iproute2 dumps; the reading flag must guard the one
// table; and the route and receive limits must hold on real dumps.
#include "netlink/netlink.h"
#include "netns.h"
#include "raw_netlink.h"
#include "rode_routing_table_utils.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include <linux/rtnetlink.h>
#include <net/if.h>

namespace {

using nlohmann::json;

// ---- what the library logged ----

struct logged_line {
    // Kept as the pointer the library passed, so a test can check that all lines came with one
    // prefix text, not just equal ones. The text beside it is copied, so it stays valid whatever
    // the library does with its buffer later.
    const char* prefix;
    std::string text;
};

// Two logs, one for each callback, so that a test with two calls can tell which of them a line was
// sent to. They are globals and outlive a test, so SetUpInNamespace clears both.
std::vector<logged_line> first_log;
std::vector<logged_line> second_log;

// A callback given as a plain function cannot capture a log, so each of the two is tied to its own
// global vector.
void log_to_first(const char* prefix, const char* text)
{
    first_log.push_back({prefix, text});
}
void log_to_second(const char* prefix, const char* text)
{
    second_log.push_back({prefix, text});
}

// Drops the prefixes, so that a whole log can be compared with a list of expected lines. The
// comparison then covers their number and order too, and an extra line fails it.
std::vector<std::string> texts(const std::vector<logged_line>& log)
{
    std::vector<std::string> out;
    for (const auto& line : log)
        out.push_back(line.text);
    return out;
}

// An empty log gives "", because back() on an empty vector is undefined and this is called while a
// failure is being reported.
std::string last_line(const std::vector<logged_line>& log)
{
    return log.empty() ? "" : log.back().text;
}

// The library's lines word for word. The tests compare whole texts, so a change of wording or
// punctuation in the library has to be made here as well.
const std::string START = "Start getting routing table";
const std::string DONE = "Closing socket. getting system routing table completed successfully.";
const std::string REFUSED = "Concurrent reading of routing table is not supported";
const std::string TOO_MANY_ROUTES = "More than 2048 system routes are not supported.";
const std::string TOO_MANY_PAGES = "More than 200 pages in Netlink response are not supported.";

// ---- the oracle: what `ip -j -4 route show table all` says ----

std::string mask_text(unsigned prefix_len)
{
    const uint32_t m = prefix_len == 0 ? 0 : 0xffffffffu << (32 - prefix_len);
    // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", m >> 24, (m >> 16) & 255, (m >> 8) & 255, m & 255);
    return text;
}

// Turns ip's table name back into the kernel's number, the form in which the payload carries it.
uint32_t table_id(const json& route)
{
    // ip leaves the table out for a route of the main table, so a missing key has a meaning of its
    // own and is no error.
    if (!route.contains("table"))
        return RT_TABLE_MAIN;
    const std::string name = route["table"];
    if (name == "local")
        return RT_TABLE_LOCAL;
    if (name == "default")
        return RT_TABLE_DEFAULT;
    if (name == "main")
        return RT_TABLE_MAIN;
    // Other tables are expected as numbers: "1000" gives 1000. A name not listed above makes stoul
    // throw, so the test fails instead of comparing with a wrong id.
    return static_cast<uint32_t>(std::stoul(name));
}

// ip prints the protocol unless it is "boot", and the scope unless it is
// "global"; both by name for the kernel's own values.
unsigned protocol_id(const json& route)
{
    const std::string name = route.value("protocol", "boot");
    // The first pair spells out its type so that the whole list is deduced as one type and the
    // constants convert to unsigned.
    for (const auto& [text, id] : {std::pair<const char*, unsigned>{"redirect", RTPROT_REDIRECT},
                                   {"kernel", RTPROT_KERNEL},
                                   {"boot", RTPROT_BOOT},
                                   {"static", RTPROT_STATIC}})
        if (name == text)
            return id;
    // A protocol outside the list must be printed as a number. Any other name makes stoul throw.
    return static_cast<unsigned>(std::stoul(name));
}

unsigned scope_id(const json& route)
{
    const std::string name = route.value("scope", "global");
    // Here id has the kernel header's enum type, taken from the first pair; it becomes unsigned on
    // return.
    for (const auto& [text, id] : {std::pair{"global", RT_SCOPE_UNIVERSE},
                                   {"site", RT_SCOPE_SITE},
                                   {"link", RT_SCOPE_LINK},
                                   {"host", RT_SCOPE_HOST},
                                   {"nowhere", RT_SCOPE_NOWHERE}})
        if (name == text)
            return id;
    return static_cast<unsigned>(std::stoul(name));
}

// One route as ip tells it, already turned into the forms a record uses: dotted texts for the text
// fields, numbers for what is read from the payload. record_matches compares the two sides without
// further conversion.
struct oracle_route {
    std::string label;  // how `ip` names the route, for failure messages
    std::string dest, mask, gateway, dev, prefsrc;
    // From 0 for the default route to 32 for a host route; mask_text relies on that range.
    unsigned dst_len;
    uint32_t table;
    uint32_t metric;
    unsigned tos;
    unsigned protocol;
    unsigned scope;
    size_t nexthops;  // 0 for a route with one next hop
    bool onlink;
};

// The unicast routes of every table, in the kernel's dump order. A multipath
// route has no top-level gateway or device: its record reads "0.0.0.0" and "".
std::vector<oracle_route> unicast_routes()
{
    std::vector<oracle_route> out;
    // The order of ip's list is kept, since records are later compared with routes by index.
    for (const json& r : rode_test::ip_json("-4 route show table all")) {
        // Without details ip prints no type for a unicast route, so a missing key counts as
        // unicast and only a different type is skipped.
        if (r.contains("type") && r["type"] != "unicast")
            continue;
        oracle_route o;
        const std::string dst = r["dst"];
        o.label = dst + " table " + std::to_string(table_id(r)) + " " + r.dump();
        if (dst == "default") {
            o.dest = "0.0.0.0";
            o.dst_len = 0;
        } else if (const auto slash = dst.find('/'); slash != std::string::npos) {
            o.dest = dst.substr(0, slash);
            o.dst_len = static_cast<unsigned>(std::stoul(dst.substr(slash + 1)));
        } else {
            o.dest = dst;
            o.dst_len = 32;
        }
        o.mask = mask_text(o.dst_len);
        o.gateway = r.value("gateway", "0.0.0.0");
        o.dev = r.value("dev", "");
        o.prefsrc = r.value("prefsrc", "");
        o.table = table_id(r);
        o.metric = r.value("metric", 0u);
        // Base 0 lets stoul take the prefix into account, so "0x10" gives 16. In base 10 it would
        // stop at the x and give 0.
        o.tos = r.contains("tos") ? static_cast<unsigned>(std::stoul(r["tos"].get<std::string>(), nullptr, 0)) : 0;
        o.protocol = protocol_id(r);
        o.scope = scope_id(r);
        o.nexthops = r.contains("nexthops") ? r["nexthops"].size() : 0;
        // A route without the key gets an empty list, so the search below finds nothing and onlink
        // is false.
        const json flags = r.value("flags", json::array());
        o.onlink = std::find(flags.begin(), flags.end(), "onlink") != flags.end();
        out.push_back(o);
    }
    return out;
}

// Lets a test prove that its set-up really produced routes of a type. Without that, a check that
// such routes are skipped could pass on a dump that never held one.
size_t count_of_type(const std::string& type, const std::string& table)
{
    size_t n = 0;
    // The comparison adds 0 or 1. A route without a type is counted as unicast, as in
    // unicast_routes.
    for (const json& r : rode_test::ip_json("-4 route show table " + table))
        n += r.value("type", "unicast") == type;
    return n;
}

// ---- what a record holds ----

// A text field must be NUL-terminated within its 16 bytes and zero-padded.
::testing::AssertionResult text_field(const char (&field)[16], const std::string& want, const char* name)
{
    // Bounded by the field's size, so a field with no terminator gives 16 and is reported instead
    // of being read past its end.
    const size_t len = strnlen(field, sizeof field);
    if (len == sizeof field)
        return ::testing::AssertionFailure() << name << " has no terminator";
    if (!std::all_of(field + len, field + sizeof field, [](char c) { return c == 0; }))
        return ::testing::AssertionFailure() << name << " is not zero-padded";
    if (std::string(field, len) != want)
        return ::testing::AssertionFailure()
               << name << " is \"" << std::string(field, len) << "\", ip says \"" << want << "\"";
    return ::testing::AssertionSuccess();
}

// The route message kept as payload, read back field by field.
struct payload_fields {
    // The zeros stay when a record has no usable payload. record_matches then reports it, because
    // a family of 0 is not AF_INET.
    unsigned family = 0, type = 0, dst_len = 0, tos = 0, protocol = 0, scope = 0;
    uint32_t flags = 0, table = 0, metric = 0;
    size_t nexthops = 0;
};

payload_fields read_payload(const route_entry& record)
{
    payload_fields p;
    // A payload shorter than the route header cannot be read at all, so the zeroed fields are
    // returned.
    if (record.payload == nullptr || record.payload_len < sizeof(rtmsg))
        return p;
    rtmsg header;
    // Copied out instead of read through a cast pointer, because the payload is a run of bytes
    // with no promise of alignment for rtmsg.
    std::memcpy(&header, record.payload, sizeof header);
    p.family = header.rtm_family;
    p.type = header.rtm_type;
    p.dst_len = header.rtm_dst_len;
    p.tos = header.rtm_tos;
    p.protocol = header.rtm_protocol;
    p.scope = header.rtm_scope;
    p.flags = header.rtm_flags;
    // The header's table field has only 8 bits, so an id such as 1000 does not fit. This value
    // stands only until the RTA_TABLE attribute, read below, replaces it.
    p.table = header.rtm_table;

    const rtnl::attribute_index ix = rtnl::index_attributes(
        rtnl::payload_attributes(record.payload, record.payload_len, sizeof(rtmsg)), 1ull << RTA_MULTIPATH);
    (void)rtnl::read_u32(ix, RTA_TABLE, &p.table);
    (void)rtnl::read_u32(ix, RTA_PRIORITY, &p.metric);
    rtnl::attribute_run nexthops;
    if (rtnl::read_nested(ix, RTA_MULTIPATH, &nexthops)) {
        // rtnexthops one after another, each rtnh_len long, aligned as attributes are.
        size_t at = 0;
        // The offset is below the run's length each time this is tested after a step, so the
        // unsigned subtraction cannot wrap. An empty run gives 0 and the loop is not entered.
        while (nexthops.len - at >= sizeof(rtnexthop)) {
            rtnexthop nh;
            std::memcpy(&nh, nexthops.data + at, sizeof nh);
            // An entry that claims less than its own header or more than what is left ends the
            // count. A length of 0 would otherwise keep the loop at the same place for ever.
            if (nh.rtnh_len < sizeof nh || nh.rtnh_len > nexthops.len - at)
                break;
            ++p.nexthops;
            // An rtnexthop of 8 bytes with an 8-byte gateway attribute has length 16, so two such
            // next hops take the offset from 0 to 16 to 32, the end of a 32-byte run.
            at += RTNH_ALIGN(nh.rtnh_len);
            // Rounding up can carry the offset past the end when the last entry is not padded;
            // without this break the subtraction in the loop's condition would wrap to a huge
            // number.
            if (at >= nexthops.len)
                break;
        }
    }
    return p;
}

::testing::AssertionResult record_matches(const route_entry& got, const oracle_route& want)
{
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    // Goes false at the first mismatch. The checks carry on after it, so that one message names
    // all the fields that differ.
    bool ok = true;
    auto check = [&](const ::testing::AssertionResult& r) {
        if (!r) {
            // Only the first mismatch turns the result into a failure. Doing it again for a later
            // one would throw away the messages gathered so far.
            if (ok)
                result = ::testing::AssertionFailure();
            ok = false;
            result << r.message() << "; ";
        }
    };
    check(text_field(got.dest_ip, want.dest, "dest_ip"));
    check(text_field(got.netmask_ip, want.mask, "netmask_ip"));
    check(text_field(got.gw_ip, want.gateway, "gw_ip"));
    check(text_field(got.itf_name, want.dev, "itf_name"));
    check(text_field(got.src_ip, want.prefsrc, "src_ip"));

    const payload_fields p = read_payload(got);
    // Generic because the compared pairs are of several types: unsigned, uint32_t, size_t and
    // bool. Both sides of one call should have the same signedness, hence the unsigned{...} around
    // the constants below.
    auto same = [&](auto payload_value, auto ip_value, const char* name) {
        if (payload_value == ip_value)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "payload " << name << " is " << payload_value << ", ip says " << ip_value;
    };
    check(same(p.family, unsigned{AF_INET}, "family"));
    check(same(p.type, unsigned{RTN_UNICAST}, "type"));
    check(same(p.dst_len, want.dst_len, "prefix length"));
    check(same(p.table, want.table, "table"));
    check(same(p.metric, want.metric, "metric"));
    check(same(p.tos, want.tos, "tos"));
    check(same(p.protocol, want.protocol, "protocol"));
    check(same(p.scope, want.scope, "scope"));
    check(same(p.nexthops, want.nexthops, "next hops"));
    // Only the onlink bit is compared, since the kernel may set other flags in the same field.
    check(same((p.flags & RTNH_F_ONLINK) != 0, want.onlink, "onlink"));
    return result;
}

// Compares the first `n` records with the first `n` routes; stops after a
// few bad records so that a shifted table does not print thousands of lines.
void expect_records_match(const route_entry* records, const std::vector<oracle_route>& routes, size_t n)
{
    // Guards the indexing of routes below. A fatal assertion returns from this helper only, so the
    // calling test goes on after it.
    ASSERT_LE(n, routes.size());
    int bad = 0;
    for (size_t i = 0; i < n && bad < 5; ++i) {
        const auto match = record_matches(records[i], routes[i]);
        EXPECT_TRUE(match) << "record " << i << ": " << routes[i].label;
        bad += !match;
    }
}

// A deep copy of the table, to tell whether a later call touched it.
struct table_copy {
    // Copies of the records share their payload pointers with the live table, so the bytes are
    // copied separately. With both, expect_table_is can notice a payload that was replaced and one
    // that was overwritten in place.
    std::vector<route_entry> records;
    std::vector<std::string> payloads;
};

table_copy copy_table()
{
    table_copy copy;
    for (int i = 0; i < output_routes_count; ++i) {
        copy.records.push_back(output_routes[i]);
        // Built with an explicit length, because a route message contains zero bytes that would
        // end a C string early.
        copy.payloads.emplace_back(output_routes[i].payload, output_routes[i].payload_len);
    }
    return copy;
}

void expect_table_is(const table_copy& copy)
{
    // Fatal, because the loop below indexes the live table by the copy's size.
    ASSERT_EQ(static_cast<size_t>(output_routes_count), copy.records.size());
    for (size_t i = 0; i < copy.records.size(); ++i) {
        const route_entry& now = output_routes[i];
        const route_entry& then = copy.records[i];
        // One comparison covers all the text fields. It relies on the layout of route_entry:
        // dest_ip comes first and the bytes up to payload_len are the texts, so moving a member
        // changes what is compared.
        EXPECT_EQ(std::memcmp(now.dest_ip, then.dest_ip, offsetof(route_entry, payload_len)), 0) << "texts " << i;
        EXPECT_EQ(now.payload_len, then.payload_len) << "record " << i;
        // The pointer is checked first and fatally, so that the next line does not read through
        // one that a later call replaced.
        ASSERT_EQ(now.payload, then.payload) << "record " << i;
        EXPECT_EQ(std::string(now.payload, now.payload_len), copy.payloads[i]) << "payload " << i;
    }
}

// ---- building tables ----

// `ip -batch` lines adding `n` distinct host routes 10.128.0.0 upward, of
// route type `kind` ("" for unicast) and with the options in `rest`.
std::vector<std::string> host_routes(int n, const std::string& kind, const std::string& rest)
{
    const std::string add = kind.empty() ? "route add 10." : "route add " + kind + " 10.";
    std::vector<std::string> lines;
    lines.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int a = 128 + (i >> 16), b = (i >> 8) & 255, c = i & 255;
        lines.push_back(add + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "/32 " + rest);
    }
    return lines;
}

// Every kind of route the kernel dumps: unicast routes of several shapes and
// tables, and routes of other types and families that no record may show.
void build_varied_table()
{
    // Order matters in the batch: the addresses come before the routes whose gateways must be
    // reachable through them, and only the onlink route names a gateway outside those networks. A
    // failure here returns from this function alone, so callers check HasFatalFailure before they
    // go on.
    ASSERT_TRUE(rode_test::ip_batch({
        "link add v0 type veth peer name v0-peer",
        "link set v0 up",
        "link set v0-peer up",
        "addr add 10.0.0.1/24 dev v0",
        "link add v1 type veth peer name v1-peer",
        "link set v1 up",
        "link set v1-peer up",
        "addr add 10.1.0.1/24 dev v1",
        // every text field at its full 15 characters
        "link add rode-link-15chr type veth peer name rl15-peer",
        "link set rode-link-15chr up",
        "link set rl15-peer up",
        "addr add 192.168.200.201/24 dev rode-link-15chr",
        "route add 192.168.100.200/32 via 192.168.200.254 dev rode-link-15chr src 192.168.200.201",

        "route add default via 10.0.0.254",
        "route add 192.168.5.0/24 via 10.0.0.2 src 10.0.0.1",
        "route add 192.168.6.0/24 via 172.16.0.1 dev v0 onlink",
        "route add 192.168.7.0/24 nexthop via 10.0.0.3 weight 1 nexthop via 10.1.0.3 weight 2",
        "route add 192.168.8.0/24 via 10.0.0.4 metric 50",
        "route add 192.168.8.0/24 via 10.1.0.4 metric 60",
        "route add 192.168.9.0/24 via 10.0.0.5 tos 0x10",
        "route add 192.168.10.0/24 via 10.0.0.6 proto static",
        "route add 192.168.13.128/25 dev v1",
        "route add 10.9.9.9/32 dev v0",
        "route add 128.0.0.0/1 via 10.0.0.8",
        "route add 192.168.11.0/24 via 10.0.0.7 table 100",
        "route add 192.168.15.0/24 dev v1 src 10.1.0.1 table 100",
        "route add 192.168.12.0/24 via 10.1.0.7 table 1000",
        "route add 192.168.16.0/24 table 1000 nexthop via 10.0.0.9 nexthop via 10.1.0.9",

        "route add blackhole 192.168.20.0/24",
        "route add unreachable 192.168.21.0/24",
        "route add prohibit 192.168.22.0/24",
        "route add throw 192.168.23.0/24 table 100",
        "route add multicast 239.1.0.0/16 dev v0 table 100",
        "route add local 10.3.0.0/24 dev lo table main",
        "route add broadcast 10.4.0.255 dev v0 table main",
        "route add 2001:db8::/64 dev v0",
    }));
}

// ---- the fixture ----

// Every test starts from an empty, unlocked table and leaves one behind,
// whatever it asserted.
class RouteRead : public KernelTest {
protected:
    void SetUpInNamespace() override
    {
        // The table and its flag are globals of the library, shared by all tests of the process.
        // Checking them first puts the blame on the test that left them, not on the one that trips
        // over them.
        ASSERT_EQ(output_routes_count, 0) << "an earlier test left a table behind";
        ASSERT_EQ(routing_table_read_lock_acquired, 0) << "an earlier test left the reading flag set";
        first_log.clear();
        second_log.clear();
    }

    // Runs after a fatal assertion too, which is what lets the tests return early without
    // releasing the table. The descriptor limit belongs to the process and would otherwise stop
    // later tests from opening files.
    void TearDown() override
    {
        restore_descriptor_limit();
        free_routes_table();
    }

public:
    // Leaves no descriptor free, so that the next socket cannot be created.
    void use_up_descriptors()
    {
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_limit_), 0) << std::strerror(errno);
        rlimit none = saved_limit_;
        // Only the soft limit drops. The hard limit stays as it was, so the old value can be set
        // again without privileges, and descriptors already open keep working.
        none.rlim_cur = 0;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0) << std::strerror(errno);
        // Set only once the limit is really lowered, so that a failed call above leaves nothing to
        // restore.
        limit_lowered_ = true;
    }

    void restore_descriptor_limit()
    {
        // Makes a second call harmless: FailedRead restores the limit in its body and TearDown
        // does so again. It also keeps a saved_limit_ that was never filled in from being applied.
        if (limit_lowered_) {
            EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved_limit_), 0) << std::strerror(errno);
        }
        limit_lowered_ = false;
    }

    // Empties the local table (lo's and every address's local and broadcast
    // entries), so that only the routes a test adds are dumped.
    void empty_local_table()
    {
        ASSERT_TRUE(rode_test::ip("route flush table local"));
        ASSERT_TRUE(rode_test::ip_json("-4 route show table local").empty());
    }

private:
    // Holds a real limit only while limit_lowered_ is true.
    rlimit saved_limit_{};
    bool limit_lowered_ = false;
};

// ---- the records ----

TEST_F(RouteRead, RecordsMatchEveryUnicastRouteInDumpOrder)
{
    build_varied_table();
    ASSERT_FALSE(HasFatalFailure());

    // A start value that no successful read gives, so a call that never writes the count is
    // noticed.
    int count = -100;
    route_entry* table = get_routing_table_routes(&count, log_to_first);

    const std::vector<oracle_route> routes = unicast_routes();
    // The set-up produced what the test is about.
    ASSERT_TRUE(std::any_of(routes.begin(), routes.end(), [](const oracle_route& r) {
        // The multipath route is the case in which the record's gateway and device have no source
        // in the message, so the test insists that the dump contains one.
        return r.nexthops > 0 && r.gateway == "0.0.0.0" && r.dev.empty();
    })) << "no multipath route without a top-level gateway and device";
    // These routes must be in the dump and yet give no record. Were one of the types absent, the
    // count check below would prove nothing about skipping it.
    for (const char* type : {"blackhole", "unreachable", "prohibit", "local", "broadcast"})
        ASSERT_GT(count_of_type(type, "all"), 0u) << type;
    ASSERT_GT(count_of_type("throw", "100"), 0u);
    ASSERT_GT(count_of_type("multicast", "100"), 0u);

    ASSERT_EQ(table, output_routes) << last_line(first_log);
    ASSERT_EQ(count, static_cast<int>(routes.size()));
    EXPECT_EQ(output_routes_count, count);
    expect_records_match(table, routes, routes.size());
}

TEST_F(RouteRead, FindsNoRecordWhereOnlyLocalEntriesExist)
{
    // Shows that the dump is not empty, so the count of 0 below comes from passing over entries
    // and not from having received none.
    ASSERT_GT(count_of_type("local", "local"), 0u);
    ASSERT_GT(count_of_type("broadcast", "local"), 0u);
    ASSERT_TRUE(unicast_routes().empty());

    int count = -100;
    // A read that finds nothing is still a success: it returns the table and a count of 0, while a
    // null pointer is kept for failures.
    EXPECT_EQ(get_routing_table_routes(&count, log_to_first), output_routes);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(texts(first_log), (std::vector<std::string>{START, DONE}));
}

TEST_F(RouteRead, SuccessfulReadLogsTwoConstantLinesAndLeavesMessageAlone)
{
    build_varied_table();
    ASSERT_FALSE(HasFatalFailure());
    char before[sizeof message];
    // A pattern of changing letters fills the whole buffer, with no terminator, so even a single
    // byte written by the read shows up in the comparison at the end.
    for (size_t i = 0; i < sizeof before; ++i)
        before[i] = static_cast<char>('a' + i % 26);
    std::memcpy(message, before, sizeof message);

    int count = -100;
    ASSERT_NE(get_routing_table_routes(&count, log_to_first), nullptr) << last_line(first_log);

    EXPECT_EQ(texts(first_log), (std::vector<std::string>{START, DONE}));
    for (const auto& line : first_log) {
        EXPECT_STREQ(line.prefix, "Ravizod");
        // Compares pointers, not texts.
        EXPECT_EQ(line.prefix, first_log.front().prefix) << "one prefix text for every line";
    }
    EXPECT_EQ(std::memcmp(message, before, sizeof message), 0) << "a successful read formatted a line";
}

// ---- the reading flag ----

TEST_F(RouteRead, SecondReadIsRefusedUntilTheTableIsReleased)
{
    build_varied_table();
    ASSERT_FALSE(HasFatalFailure());

    int count = -100;
    ASSERT_EQ(get_routing_table_routes(&count, log_to_first), output_routes);
    ASSERT_GT(count, 0);
    // Taken before the refused call, so that any change that call makes to the records or their
    // payloads can be seen.
    const table_copy first = copy_table();
    const std::string message_before(message, sizeof message);
    // Emptied so that a line wrongly sent to the first callback during the second call stands out.
    first_log.clear();

    int refused = -100;
    EXPECT_EQ(get_routing_table_routes(&refused, log_to_second), nullptr);
    EXPECT_EQ(refused, CONCURRENT_ACCESS_DENIED);
    EXPECT_EQ(texts(second_log), std::vector<std::string>{REFUSED})
        << "the refusal goes to the refused call's callback";
    EXPECT_TRUE(first_log.empty());
    // A refused call must not clear the flag, which still belongs to the first read; otherwise a
    // third call would overwrite a table in use.
    EXPECT_EQ(routing_table_read_lock_acquired, 1);
    EXPECT_EQ(std::string(message, sizeof message), message_before);
    expect_table_is(first);

    free_routes_table();
    EXPECT_EQ(routing_table_read_lock_acquired, 0);
    EXPECT_EQ(output_routes_count, 0);
    // Walks the old number of records, because output_routes_count is already 0 and would check
    // none.
    for (size_t i = 0; i < first.records.size(); ++i)
        EXPECT_EQ(output_routes[i].payload, nullptr) << "record " << i;

    second_log.clear();
    int again = -100;
    EXPECT_EQ(get_routing_table_routes(&again, log_to_second), output_routes);
    EXPECT_EQ(texts(second_log), (std::vector<std::string>{START, DONE}));
    const std::vector<oracle_route> routes = unicast_routes();
    ASSERT_EQ(again, static_cast<int>(routes.size()));
    expect_records_match(output_routes, routes, routes.size());
}

// A read that fails for real, early or part-way through the dump.
struct failing_read {
    const char* name;
    // A plain function pointer, so the lambdas in the table capture nothing and get the fixture as
    // an argument. The fixture's helpers are public for that reason.
    void (*arrange)(RouteRead&);
    void (*mend)(RouteRead&);  // makes the next read succeed
    // The error code expected in the count argument, where a successful read puts the number of
    // records.
    int status;
    std::string line;
    // How many records stay in the table after the failure. A read that breaks off at the route
    // limit keeps the 2048 it had stored; one that gets no socket has none.
    int records_kept;
};

// GoogleTest finds this by its name and prints the row's name in messages, instead of the raw
// bytes of the struct.
void PrintTo(const failing_read& row, std::ostream* out)
{
    *out << row.name;
}

class FailedRead : public RouteRead, public ::testing::WithParamInterface<failing_read> {};

// A failed read still owns the table: it may have stored records, so the next read is refused
// until free_routes_table is called, just as after a success.
TEST_P(FailedRead, KeepsTheFlagSetUntilRelease)
{
    const failing_read& row = GetParam();
    row.arrange(*this);
    // An assertion inside arrange returns from the lambda only, so its failure has to be looked
    // for here.
    ASSERT_FALSE(HasFatalFailure()) << row.name;

    int count = -100;
    const route_entry* table = get_routing_table_routes(&count, log_to_first);
    // Done right after the read, because the rest of the test needs descriptors again, for the
    // second successful read and for running ip. For a row that did not lower the limit it does
    // nothing.
    restore_descriptor_limit();
    EXPECT_EQ(table, nullptr) << row.name;
    EXPECT_EQ(count, row.status) << row.name;
    EXPECT_EQ(texts(first_log), (std::vector<std::string>{START, row.line})) << row.name;
    EXPECT_EQ(output_routes_count, row.records_kept) << row.name;
    EXPECT_EQ(routing_table_read_lock_acquired, 1) << row.name;

    int refused = -100;
    EXPECT_EQ(get_routing_table_routes(&refused, log_to_second), nullptr) << row.name;
    EXPECT_EQ(refused, CONCURRENT_ACCESS_DENIED) << row.name;
    EXPECT_EQ(texts(second_log), std::vector<std::string>{REFUSED}) << row.name;

    free_routes_table();
    // For the route limit this deletes one of the 2049 routes, which leaves exactly the 2048 that
    // fit.
    row.mend(*this);
    second_log.clear();
    int again = -100;
    EXPECT_EQ(get_routing_table_routes(&again, log_to_second), output_routes) << row.name;
    EXPECT_EQ(texts(second_log), (std::vector<std::string>{START, DONE})) << row.name;
    EXPECT_EQ(again, static_cast<int>(unicast_routes().size())) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    RouteRead, FailedRead,
    ::testing::Values(failing_read{"route_limit",
                                   [](RouteRead& read) {
                                       // With the local table empty the dump holds just the routes
                                       // added next, so the limit is met by the 2049th of them.
                                       read.empty_local_table();
                                       ASSERT_TRUE(rode_test::ip_batch(host_routes(2049, "", "dev lo")));
                                   },
                                   [](RouteRead&) { ASSERT_TRUE(rode_test::ip("route del 10.128.0.0/32 dev lo")); },
                                   RESULT_TOO_LARGE, TOO_MANY_ROUTES, 2048},
                      failing_read{
                          "no_descriptor_for_the_socket", [](RouteRead& read) { read.use_up_descriptors(); },
                          [](RouteRead&) {}, FAILED_TO_CREATE_SOCKET,
                          "Socket failed to open with sockfd: -1.\n Error: " + std::string(std::strerror(EMFILE)), 0}),
    [](const ::testing::TestParamInfo<failing_read>& row) { return std::string(row.param.name); });

// ---- the route limit ----

struct route_limit_case {
    const char* name;
    // Also the number of routes ip must list as unicast, since the entries of the local table are
    // of other types.
    int unicast_routes;
    bool keep_local_table;  // its entries come after the main table's
    int status;             // the count for a successful read
};

void PrintTo(const route_limit_case& row, std::ostream* out)
{
    *out << row.name;
}

class RouteLimit : public RouteRead, public ::testing::WithParamInterface<route_limit_case> {};

TEST_P(RouteLimit, HoldsOnARealDump)
{
    const route_limit_case& row = GetParam();
    // Leaves no entry after the added routes, so that the table's size alone decides the result.
    if (!row.keep_local_table)
        empty_local_table();
    ASSERT_TRUE(rode_test::ip_batch(host_routes(row.unicast_routes, "", "dev lo"))) << row.name;

    int count = -100;
    const route_entry* table = get_routing_table_routes(&count, log_to_first);
    EXPECT_EQ(count, row.status) << row.name;
    const std::vector<oracle_route> routes = unicast_routes();
    ASSERT_EQ(routes.size(), static_cast<size_t>(row.unicast_routes)) << row.name;
    // True of all the rows: the table is full after a success with 2048 routes and also after a
    // read that failed for lack of room.
    ASSERT_EQ(output_routes_count, 2048) << row.name;
    // Compared for failed reads as well: what was stored before the limit must be correct, not
    // just counted.
    expect_records_match(output_routes, routes, 2048);
    if (row.status >= 0) {
        EXPECT_EQ(table, output_routes) << row.name;
        EXPECT_EQ(texts(first_log), (std::vector<std::string>{START, DONE})) << row.name;
    } else {
        EXPECT_EQ(table, nullptr) << row.name;
        EXPECT_EQ(texts(first_log), (std::vector<std::string>{START, TOO_MANY_ROUTES})) << row.name;
        // The failure line is also left in the global message buffer, which a successful read does
        // not touch.
        EXPECT_STREQ(message, TOO_MANY_ROUTES.c_str()) << row.name;
    }

    free_routes_table();
    EXPECT_EQ(output_routes_count, 0) << row.name;
    // Goes over all the slots a full table used, so a release that stops one record short is
    // caught.
    for (int i = 0; i < 2048; ++i)
        ASSERT_EQ(output_routes[i].payload, nullptr) << row.name << ": record " << i;
}

// The last argument makes each row's name part of the test's name, so it may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    RouteRead, RouteLimit,
    ::testing::Values(route_limit_case{"exactly_2048_routes", 2048, false, 2048},
                      route_limit_case{"one_route_more", 2049, false, RESULT_TOO_LARGE},
                      // a message the conversion would pass over still meets a full table
                      route_limit_case{"2048_routes_then_local_entries", 2048, true, RESULT_TOO_LARGE}),
    [](const ::testing::TestParamInfo<route_limit_case>& row) { return std::string(row.param.name); });

// ---- routes of hundreds of next hops ----

// `n` gateways on v0's 10.0.0.0/16, from 10.0.1.0 upward.
std::vector<std::string> gateways(int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back("10.0." + std::to_string(1 + i / 256) + "." + std::to_string(i % 256));
    return out;
}

TEST_F(RouteRead, RoutesOfHundredsOfNextHopsAreReadWhole)
{
    // v0 has a /16 here, not the /24 of build_varied_table, because the gateways spread over
    // several values of the third byte and must all be reachable on the link.
    ASSERT_TRUE(rode_test::ip_batch({
        "link add v0 type veth peer name v0-peer",
        "link set v0 up",
        "link set v0-peer up",
        "addr add 10.0.0.1/16 dev v0",
        "link add v1 type veth peer name v1-peer",
        "link set v1 up",
        "link set v1-peer up",
        "addr add 10.1.0.1/24 dev v1",
        "route add default via 10.0.0.254",
        "route add 192.168.5.0/24 via 10.0.0.2 src 10.0.0.1",
        "route add 192.168.7.0/24 nexthop via 10.0.0.3 nexthop via 10.1.0.3",
        "route add 10.9.9.9/32 dev v1",
        "route add 192.168.11.0/24 via 10.0.0.7 table 100",
        "route add 192.168.12.0/24 via 10.1.0.7 table 1000",
    }));
    // What ip prints while every route message fits the chunks of its dump.
    const std::vector<oracle_route> ordinary = unicast_routes();

    // A 24 KiB message in table 1, the first of the whole dump, and a 4.8 KiB
    // one among the main table's routes; both far beyond a 3.7 KiB chunk.
    const int v0 = static_cast<int>(if_nametoindex("v0"));
    rode_test::route_request first(RTN_UNICAST, "0.0.0.0", 0, 1);
    // Each next hop takes 16 bytes, 8 for its header and 8 for the gateway attribute, so 1500 of
    // them come to 24,000 bytes and the 300 below to 4,800.
    first.add_next_hops(gateways(1500), v0);
    rode_test::route_request wide(RTN_UNICAST, "192.168.50.0", 24, RT_TABLE_MAIN);
    wide.add_next_hops(gateways(300), v0);
    ASSERT_EQ(rode_test::add_routes({first, wide}), "");

    // The kernel's own answer is the oracle for the two that ip cannot print.
    const rode_test::kernel_dump dump = rode_test::dump_ipv4_routes();
    ASSERT_EQ(dump.error, "");
    const std::vector<std::vector<char>> kernel = rode_test::unicast_payloads(dump);
    // The two wide routes and nothing else were added since ip's listing, so any other number
    // means the two oracles disagree.
    ASSERT_EQ(kernel.size(), ordinary.size() + 2);

    int count = -100;
    const route_entry* table = get_routing_table_routes(&count, log_to_first);
    ASSERT_EQ(table, output_routes) << last_line(first_log);
    ASSERT_EQ(count, static_cast<int>(kernel.size()));
    EXPECT_EQ(texts(first_log), (std::vector<std::string>{START, DONE}));

    // Copies of the records whose payload pointers still lead into the library's table. They stay
    // valid because the table is released only in TearDown.
    std::vector<route_entry> others;
    for (int i = 0; i < count; ++i) {
        const route_entry& record = table[i];
        // Within this loop the name means the kernel's route message and hides the library's
        // global buffer.
        const std::vector<char>& message = kernel[static_cast<size_t>(i)];
        EXPECT_EQ(std::string(record.payload, record.payload_len), std::string(message.begin(), message.end()))
            << "record " << i << " is not the kernel's route message";
        // The number of next hops is enough to tell the wide routes apart, since the ordinary ones
        // here have none or two.
        const size_t hops = read_payload(record).nexthops;
        if (hops != 1500 && hops != 300) {
            others.push_back(record);
            continue;
        }
        // A multipath route has no top-level gateway or interface.
        const bool is_first = hops == 1500;
        EXPECT_TRUE(text_field(record.dest_ip, is_first ? "0.0.0.0" : "192.168.50.0", "dest_ip")) << i;
        EXPECT_TRUE(text_field(record.netmask_ip, mask_text(is_first ? 0 : 24), "netmask_ip")) << i;
        EXPECT_TRUE(text_field(record.gw_ip, "0.0.0.0", "gw_ip")) << i;
        EXPECT_TRUE(text_field(record.itf_name, "", "itf_name")) << i;
        EXPECT_TRUE(text_field(record.src_ip, "", "src_ip")) << i;
    }
    EXPECT_EQ(read_payload(table[0]).nexthops, 1500u) << "the dump's first route is its first record";
    ASSERT_EQ(others.size(), ordinary.size());
    // Taking out the two wide routes leaves the others in dump order, so they line up with the
    // list ip gave before those were added.
    expect_records_match(others.data(), ordinary, ordinary.size());
}

// ---- bounded work ----

TEST_F(RouteRead, DumpOfManySkippedRoutesUsesUpTheReceives)
{
    // Local routes with every metric, a preferred source, a priority and a
    // realm take about 210 bytes each, so some 155 fill a 32 KiB chunk:
    // 33,000 of them take more than 201 datagrams, and not one is a record.
    std::vector<rode_test::route_request> routes = rode_test::numbered_routes(33000, RTN_LOCAL, 100);
    // The attributes serve only to make the messages large, so that fewer of them fit a datagram
    // and the dump needs more receives.
    for (rode_test::route_request& r : routes) {
        r.add_address(RTA_PREFSRC, "127.0.0.1");
        r.add_u32(RTA_PRIORITY, 7);
        r.add_u32(RTA_FLOW, 5);
        r.add_every_metric();
    }
    ASSERT_EQ(rode_test::add_routes(routes), "");
    const rode_test::kernel_dump dump = rode_test::dump_ipv4_routes();
    ASSERT_EQ(dump.error, "");
    // At about 155 routes to a datagram, 33,000 routes need some 213. Should a kernel pack them
    // more tightly, the test stops here with the reason instead of failing on the read's result.
    ASSERT_GT(dump.datagrams, 201u) << "the dump fits the receives";

    int count = -100;
    EXPECT_EQ(get_routing_table_routes(&count, log_to_first), nullptr);
    EXPECT_EQ(count, RESULT_TOO_LARGE);
    EXPECT_EQ(texts(first_log), (std::vector<std::string>{START, TOO_MANY_PAGES}));
    // No record was stored, so the read was ended by the number of receives and not by a full
    // table.
    EXPECT_EQ(output_routes_count, 0);
    EXPECT_EQ(routing_table_read_lock_acquired, 1);
}

TEST_F(RouteRead, HugeTableFailsAtTheRouteLimit)
{
    // Far more routes than either limit allows. The table is full after 2048 of them, long before
    // 200 datagrams have come in, so the route limit is the one that must end the read.
    ASSERT_EQ(rode_test::add_routes(rode_test::numbered_routes(100000, RTN_UNICAST, RT_TABLE_MAIN)), "");

    int count = -100;
    EXPECT_EQ(get_routing_table_routes(&count, log_to_first), nullptr);
    EXPECT_EQ(count, RESULT_TOO_LARGE);
    // Both limits give the same status, so only the logged line tells which of them was met.
    EXPECT_EQ(texts(first_log), (std::vector<std::string>{START, TOO_MANY_ROUTES}));
    EXPECT_EQ(output_routes_count, 2048);
}

}  // namespace
