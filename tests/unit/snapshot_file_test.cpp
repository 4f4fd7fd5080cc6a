// SPDX-License-Identifier: MIT
// route_snapshot's file format and restore order, without the kernel: every
// kind of damage is refused with its own reason, and the restore passes put
// routes without a gateway first and retry only while a pass adds a route.
#include "route_restore.h"
#include "snapshot_file.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/rtnetlink.h>
#include <map>
#include <string>
#include <vector>

namespace {

using snapshot_file::payload;

// A route payload: rtmsg, then attributes, each padded to 4 bytes.
struct payload_builder {
    payload bytes;

    explicit payload_builder(unsigned char dst_len, unsigned char family = AF_INET) : bytes(sizeof(rtmsg), 0)
    {
        rtmsg r{};
        r.rtm_family = family;
        r.rtm_dst_len = dst_len;
        r.rtm_table = RT_TABLE_MAIN;
        r.rtm_type = RTN_UNICAST;
        std::memcpy(bytes.data(), &r, sizeof r);
    }
    payload_builder& attr(unsigned short type, const void* data, size_t len)
    {
        rtattr a{static_cast<unsigned short>(RTA_LENGTH(len)), type};
        const size_t at = bytes.size();
        bytes.resize(at + RTA_SPACE(len), 0);
        std::memcpy(bytes.data() + at, &a, sizeof a);
        std::memcpy(bytes.data() + at + sizeof a, data, len);
        return *this;
    }
    payload_builder& address(unsigned short type, const char* dotted)
    {
        in_addr a;
        inet_pton(AF_INET, dotted, &a);
        return attr(type, &a, 4);
    }
    payload_builder& u32(unsigned short type, uint32_t value) { return attr(type, &value, 4); }
    // RTA_MULTIPATH with one nexthop per entry; an empty gateway means none.
    payload_builder& multipath(const std::vector<const char*>& gateways)
    {
        payload nexthops;
        for (const char* gw : gateways) {
            payload_builder nh(0);
            nh.bytes.assign(sizeof(rtnexthop), 0);
            if (*gw != '\0')
                nh.address(RTA_GATEWAY, gw);
            rtnexthop head{static_cast<unsigned short>(nh.bytes.size()), 0, 0, 1};
            std::memcpy(nh.bytes.data(), &head, sizeof head);
            nexthops.insert(nexthops.end(), nh.bytes.begin(), nh.bytes.end());
        }
        return attr(RTA_MULTIPATH, nexthops.data(), nexthops.size());
    }
};

payload link_route(const char* dst)
{
    return payload_builder(24).address(RTA_DST, dst).u32(RTA_OIF, 1).bytes;
}

payload gateway_route(const char* dst, const char* gw)
{
    return payload_builder(24).address(RTA_DST, dst).address(RTA_GATEWAY, gw).bytes;
}

snapshot_file::decoded decode(const std::vector<unsigned char>& file)
{
    return snapshot_file::decode(file.data(), file.size());
}

// ---- the file format ----

// A sound file of three routes and helpers that damage it.
class SnapshotFile : public ::testing::Test {
public:  // the damage table's lambdas call the helpers
    std::vector<payload> routes = {link_route("10.0.0.0"), gateway_route("10.5.0.0", "10.0.0.9"),
                                   payload_builder(0).address(RTA_GATEWAY, "10.0.0.254").bytes};
    std::vector<unsigned char> file = snapshot_file::encode(routes);

    void set_u32(size_t at, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            file[at + static_cast<size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
    }
    // Recomputes the checksum, so that only the damage under test remains.
    void fix_checksum() { set_u32(file.size() - 4, snapshot_file::crc32(file.data(), file.size() - 4)); }
    void cut_to(size_t len) { file.resize(len); }
    void flip_byte(size_t at) { file[at] ^= 0x40; }
    size_t first_payload() const { return snapshot_file::HEADER_SIZE + 4; }
};

TEST(Crc32, MatchesTheStandardCheckValue)
{
    const char* text = "123456789";
    EXPECT_EQ(snapshot_file::crc32(reinterpret_cast<const unsigned char*>(text), 9), 0xCBF43926u);
}

TEST_F(SnapshotFile, RoundTripKeepsEveryPayloadByteForByte)
{
    routes.push_back(payload(snapshot_file::MIN_PAYLOAD, 0));
    routes.back()[0] = AF_INET;
    routes.push_back(payload(snapshot_file::MAX_PAYLOAD, 0x5a));
    routes.back()[0] = AF_INET;
    const auto result = decode(snapshot_file::encode(routes));
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.payloads, routes);
}

TEST_F(SnapshotFile, EmptyTableIsASoundFileOfNoRecords)
{
    const auto empty = snapshot_file::encode({});
    EXPECT_EQ(empty.size(), snapshot_file::HEADER_SIZE + snapshot_file::CHECKSUM_SIZE);
    const auto result = decode(empty);
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(result.payloads.empty());
}

TEST_F(SnapshotFile, LayoutIsMagicVersionCountRecordsChecksumLittleEndian)
{
    ASSERT_EQ(std::memcmp(file.data(), "RODESNAP", 8), 0);
    const unsigned char version_and_count[8] = {1, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(std::memcmp(file.data() + 8, version_and_count, 8), 0);
    const uint32_t first_len = static_cast<uint32_t>(routes[0].size());
    const unsigned char len_bytes[4] = {static_cast<unsigned char>(first_len), 0, 0, 0};
    EXPECT_EQ(std::memcmp(file.data() + 16, len_bytes, 4), 0);
    EXPECT_EQ(std::memcmp(file.data() + 20, routes[0].data(), first_len), 0);
}

TEST_F(SnapshotFile, EveryFlippedByteIsRefused)
{
    const auto sound = file;
    for (size_t at = 0; at < sound.size(); ++at) {
        file = sound;
        flip_byte(at);
        const auto result = decode(file);
        EXPECT_NE(result.error, "") << "byte " << at;
        EXPECT_TRUE(result.payloads.empty()) << "byte " << at;
    }
}

TEST_F(SnapshotFile, EveryTruncationIsRefused)
{
    const auto sound = file;
    for (size_t len = 0; len < sound.size(); ++len) {
        file = sound;
        cut_to(len);
        EXPECT_NE(decode(file).error, "") << "cut to " << len;
    }
}

TEST_F(SnapshotFile, EachFaultIsNamed)
{
    struct row {
        const char* name;
        void (*damage)(SnapshotFile&);
        const char* reason;
    };
    const row rows[] = {
        {"empty", [](SnapshotFile& f) { f.cut_to(0); }, "empty"},
        {"another kind of file",
         [](SnapshotFile& f) {
             f.file.assign({'\x7f', 'E', 'L', 'F', 2, 1, 1, 0});
         },
         "not a route snapshot file"},
        {"short text file",
         [](SnapshotFile& f) {
             f.file.assign({'h', 'i', '\n'});
         },
         "not a route snapshot file"},
        {"cut inside the header", [](SnapshotFile& f) { f.cut_to(12); }, "truncated: the header"},
        {"cut inside a record", [](SnapshotFile& f) { f.cut_to(f.first_payload() + 3); }, "record 1 of 3 needs"},
        {"cut inside the checksum", [](SnapshotFile& f) { f.cut_to(f.file.size() - 1); }, "the checksum needs"},
        {"newer version",
         [](SnapshotFile& f) {
             f.set_u32(8, 2);
             f.fix_checksum();
         },
         "unsupported format version 2"},
        {"count above the limit",
         [](SnapshotFile& f) {
             f.set_u32(12, snapshot_file::MAX_RECORDS + 1);
             f.fix_checksum();
         },
         "above the limit of 2048"},
        {"record shorter than a route header",
         [](SnapshotFile& f) {
             f.set_u32(snapshot_file::HEADER_SIZE, 11);
             f.fix_checksum();
         },
         "record 1 of 3 has length 11"},
        {"record longer than the limit",
         [](SnapshotFile& f) {
             f.set_u32(snapshot_file::HEADER_SIZE, snapshot_file::MAX_PAYLOAD + 1);
             f.fix_checksum();
         },
         "has length 65537"},
        {"count above the records held",
         [](SnapshotFile& f) {
             f.set_u32(12, 4);
             f.fix_checksum();
         },
         "record 4 of 4"},
        {"trailing bytes", [](SnapshotFile& f) { f.file.push_back(0); }, "1 unexpected bytes after the checksum"},
        {"payload byte changed", [](SnapshotFile& f) { f.flip_byte(f.first_payload() + 4); }, "checksum mismatch"},
        {"checksum changed", [](SnapshotFile& f) { f.flip_byte(f.file.size() - 1); }, "checksum mismatch"},
        {"IPv6 payload",
         [](SnapshotFile& f) {
             f.file[f.first_payload()] = AF_INET6;
             f.fix_checksum();
         },
         "record 1 of 3 is not an IPv4 route"},
    };
    const auto sound = file;
    for (const row& r : rows) {
        file = sound;
        r.damage(*this);
        const auto result = decode(file);
        EXPECT_NE(result.error.find(r.reason), std::string::npos) << r.name << ": " << result.error;
        EXPECT_TRUE(result.payloads.empty()) << r.name;
    }
}

TEST(SnapshotPayloads, OutOfBoundsPayloadsAreNamedBeforeEncoding)
{
    EXPECT_EQ(snapshot_file::check_payloads({link_route("10.0.0.0")}), "");
    EXPECT_NE(snapshot_file::check_payloads({link_route("10.0.0.0"), payload(11, AF_INET)}).find("route 2"),
              std::string::npos);
    EXPECT_NE(snapshot_file::check_payloads({payload(snapshot_file::MAX_PAYLOAD + 1, AF_INET)}), "");
    EXPECT_NE(
        snapshot_file::check_payloads(std::vector<payload>(snapshot_file::MAX_RECORDS + 1, link_route("10.0.0.0"))),
        "");
}

// ---- the restore order and passes ----

TEST(RestoreOrder, RoutesWithoutGatewayComeFirstInFileOrder)
{
    const unsigned nh_id = 7;
    const std::vector<payload> routes = {
        gateway_route("10.5.0.0", "10.0.0.9"),                                               // 0
        link_route("10.0.0.0"),                                                              // 1
        payload_builder(24).address(RTA_DST, "10.6.0.0").multipath({"", ""}).bytes,          // 2: no gateway
        payload_builder(24).address(RTA_DST, "10.7.0.0").multipath({"", "10.0.0.8"}).bytes,  // 3
        payload_builder(24).address(RTA_DST, "10.8.0.0").attr(RTA_NH_ID, &nh_id, 4).bytes,   // 4
        link_route("10.1.0.0"),                                                              // 5
    };
    EXPECT_EQ(route_restore::install_order(routes), (std::vector<size_t>{1, 2, 5, 0, 3, 4}));
}

// Captures what restore writes.
struct captured_output {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* stream = open_memstream(&text, &size);
    ~captured_output()
    {
        if (stream != nullptr)
            std::fclose(stream);
        std::free(text);
    }
    std::string lines()
    {
        std::fflush(stream);
        std::string out(text, size);
        std::fclose(stream);
        stream = nullptr;
        return out;
    }
};

// A kernel stand-in: each route's answers in turn, the last one repeated.
struct scripted_kernel {
    std::map<std::string, std::vector<int>> answers;  // by the route's first attribute bytes
    std::vector<std::string> calls;

    static std::string key(const payload& p) { return std::string(p.begin(), p.end()); }
    int install(const payload& p)
    {
        calls.push_back(key(p));
        auto& queue = answers.at(key(p));
        const int status = queue.front();
        if (queue.size() > 1)
            queue.erase(queue.begin());
        return status;
    }
};

TEST(RestorePasses, RouteWhoseGatewayRouteComesLaterGoesInOnTheNextPass)
{
    const payload link = link_route("10.0.0.0");
    const payload via_later = gateway_route("10.5.0.0", "10.7.0.9");
    const payload later = gateway_route("10.7.0.0", "10.0.0.1");
    scripted_kernel kernel;
    kernel.answers = {{scripted_kernel::key(link), {0}},
                      {scripted_kernel::key(via_later), {ENETUNREACH, 0}},
                      {scripted_kernel::key(later), {0}}};
    captured_output out;
    const auto sum = route_restore::restore(
        {link, via_later, later}, [&](const payload& p) { return kernel.install(p); }, out.stream);
    EXPECT_EQ(sum.added, 3u);
    EXPECT_EQ(sum.failed, 0u);
    EXPECT_EQ(kernel.calls.size(), 4u);
    EXPECT_EQ(out.lines(),
              "10.0.0.0/24 dev lo: added\n"
              "10.7.0.0/24 via 10.0.0.1: added\n"
              "10.5.0.0/24 via 10.7.0.9: added\n");
}

TEST(RestorePasses, OutcomesAreReportedOncePerRouteAndPassesStopWithoutProgress)
{
    struct row {
        const char* name;
        int answer;
        const char* line;
        size_t added, present, failed;
    };
    const row rows[] = {
        {"installed", 0, "10.5.0.0/24 via 10.0.0.9: added\n", 1, 0, 0},
        {"exists", EEXIST, "10.5.0.0/24 via 10.0.0.9: already present\n", 0, 1, 0},
        {"refused", EPERM, "10.5.0.0/24 via 10.0.0.9: failed: Operation not permitted\n", 0, 0, 1},
        {"library failure", -2, "10.5.0.0/24 via 10.0.0.9: failed: SOCKET_BIND_FAILED\n", 0, 0, 1},
    };
    for (const row& r : rows) {
        int calls = 0;
        captured_output out;
        const auto sum = route_restore::restore(
            {gateway_route("10.5.0.0", "10.0.0.9")},
            [&](const payload&) {
                ++calls;
                return r.answer;
            },
            out.stream);
        EXPECT_EQ(out.lines(), r.line) << r.name;
        EXPECT_EQ(calls, 1) << r.name;
        EXPECT_EQ(sum.added, r.added) << r.name;
        EXPECT_EQ(sum.present, r.present) << r.name;
        EXPECT_EQ(sum.failed, r.failed) << r.name;
    }
}

TEST(RestorePasses, AlreadyPresentRoutesDoNotCountAsProgress)
{
    const payload present = link_route("10.0.0.0");
    const payload refused = gateway_route("10.5.0.0", "10.0.0.9");
    int refused_calls = 0;
    captured_output out;
    const auto sum = route_restore::restore(
        {present, refused},
        [&](const payload& p) {
            if (p == present)
                return EEXIST;
            ++refused_calls;
            return ENETUNREACH;
        },
        out.stream);
    EXPECT_EQ(refused_calls, 1);
    EXPECT_EQ(sum.present, 1u);
    EXPECT_EQ(sum.failed, 1u);
}

TEST(StatusName, NamesTheLibraryStatuses)
{
    EXPECT_EQ(route_restore::status_name(-1), "FAILED_TO_CREATE_SOCKET");
    EXPECT_EQ(route_restore::status_name(-4), "DUMP_INTERRUPTED");
    EXPECT_EQ(route_restore::status_name(-7), "CONCURRENT_ACCESS_DENIED");
    EXPECT_EQ(route_restore::status_name(-12), "status -12");
}

}  // namespace
