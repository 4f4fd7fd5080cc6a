// SPDX-License-Identifier: MIT
// route_snapshot's file format, without the kernel: every kind of damage is
// refused with its own reason.
#include "captured_output.h"
#include "route_payload_builder.h"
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

using rode_test::payload_builder;
using snapshot_file::payload;
using snapshot_file::record;

payload link_route(const char* dst)
{
    return payload_builder(24).address(RTA_DST, dst).u32(RTA_OIF, 1).bytes;
}

payload gateway_route(const char* dst, const char* gw)
{
    return payload_builder(24).address(RTA_DST, dst).address(RTA_GATEWAY, gw).bytes;
}

// A route through "lo" (index 1): the record names it.
record on_lo(payload bytes)
{
    return {std::move(bytes), {{1, "lo"}}};
}

snapshot_file::decoded decode(const std::vector<unsigned char>& file)
{
    return snapshot_file::decode(file.data(), file.size());
}

// A sound file of three routes and helpers that damage it.
class SnapshotFile : public ::testing::Test {
public:  // the damage table's lambdas call the helpers
    std::vector<record> routes = {on_lo(link_route("10.0.0.0")),
                                  {gateway_route("10.5.0.0", "10.0.0.9"), {}},
                                  {payload_builder(0).address(RTA_GATEWAY, "10.0.0.254").bytes, {}}};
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
    // The first name byte of record 1, behind its count, index and length.
    size_t first_name() const { return first_payload() + routes[0].bytes.size() + 9; }
};

TEST(Crc32, MatchesTheStandardCheckValue)
{
    const char* text = "123456789";
    EXPECT_EQ(snapshot_file::crc32(reinterpret_cast<const unsigned char*>(text), 9), 0xCBF43926u);
}

TEST_F(SnapshotFile, RoundTripKeepsEveryPayloadByteForByte)
{
    routes.push_back({payload(snapshot_file::MIN_PAYLOAD, 0), {}});
    routes.back().bytes[0] = AF_INET;
    // Attribute type 0x5a5a is no kind the file looks into.
    routes.push_back({payload(snapshot_file::MAX_PAYLOAD, 0x5a), {}});
    routes.back().bytes[0] = AF_INET;
    const std::string longest(snapshot_file::MAX_NAME, 'n');
    routes.push_back(
        {payload_builder(24).address(RTA_DST, "10.6.0.0").multipath({{"", 7}, {"10.0.0.8", 9}, {"10.0.0.9", 7}}).bytes,
         {{7, "q\"b\\s\x01"}, {9, longest}}});
    ASSERT_EQ(snapshot_file::check_records(routes), "");
    const auto result = decode(snapshot_file::encode(routes));
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.version, 2u);
    EXPECT_EQ(result.records, routes);
}

TEST_F(SnapshotFile, EmptyTableIsASoundFileOfNoRecords)
{
    const auto empty = snapshot_file::encode({});
    EXPECT_EQ(empty.size(), snapshot_file::HEADER_SIZE + snapshot_file::CHECKSUM_SIZE);
    const auto result = decode(empty);
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(result.records.empty());
}

TEST_F(SnapshotFile, LayoutIsMagicVersionCountRecordsWithNamesChecksumLittleEndian)
{
    ASSERT_EQ(std::memcmp(file.data(), "RODESNAP", 8), 0);
    const unsigned char version_and_count[8] = {2, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(std::memcmp(file.data() + 8, version_and_count, 8), 0);
    const size_t first_len = routes[0].bytes.size();
    const unsigned char len_bytes[4] = {static_cast<unsigned char>(first_len), 0, 0, 0};
    EXPECT_EQ(std::memcmp(file.data() + 16, len_bytes, 4), 0);
    EXPECT_EQ(std::memcmp(file.data() + 20, routes[0].bytes.data(), first_len), 0);
    // One interface: index 1, name length 2, "lo".
    const unsigned char names[] = {1, 0, 0, 0, 1, 0, 0, 0, 2, 'l', 'o'};
    EXPECT_EQ(std::memcmp(file.data() + 20 + first_len, names, sizeof names), 0);
    // The next record has no interfaces.
    const size_t second = 20 + first_len + sizeof names;
    const unsigned char none[4] = {0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(file.data() + second + 4 + routes[1].bytes.size(), none, 4), 0);
}

TEST_F(SnapshotFile, Version1FileDecodesWithNoNames)
{
    const auto result = decode(rode_test::version_1_file({routes[0].bytes, routes[1].bytes}));
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.version, 1u);
    EXPECT_EQ(result.records, (std::vector<record>{{routes[0].bytes, {}}, {routes[1].bytes, {}}}));
}

// A reader that counts what was asked of it: a bad header is refused after
// the header, not after reading the whole file.
TEST_F(SnapshotFile, BadHeaderStopsTheReadThere)
{
    std::vector<unsigned char> junk(1 << 20, 0xa5);
    std::memcpy(junk.data(), "RODESNAP", 8);
    size_t at = 0;
    const auto result = snapshot_file::decode([&](unsigned char* out, size_t len) {
        const size_t n = std::min(len, junk.size() - at);
        std::memcpy(out, junk.data() + at, n);
        at += n;
        return static_cast<ssize_t>(n);
    });
    EXPECT_NE(result.error.find("unsupported format version"), std::string::npos) << result.error;
    EXPECT_EQ(at, snapshot_file::HEADER_SIZE);
}

TEST_F(SnapshotFile, EveryFlippedByteIsRefused)
{
    const auto sound = file;
    for (size_t at = 0; at < sound.size(); ++at) {
        file = sound;
        flip_byte(at);
        const auto result = decode(file);
        EXPECT_NE(result.error, "") << "byte " << at;
        EXPECT_TRUE(result.records.empty()) << "byte " << at;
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
             f.set_u32(8, 3);
             f.fix_checksum();
         },
         "unsupported format version 3 (this program reads versions 1 to 2)"},
        {"version 0",
         [](SnapshotFile& f) {
             f.set_u32(8, 0);
             f.fix_checksum();
         },
         "unsupported format version 0"},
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
        {"trailing bytes", [](SnapshotFile& f) { f.file.push_back(0); }, "unexpected bytes after the checksum"},
        {"cut inside a name", [](SnapshotFile& f) { f.cut_to(f.first_name() + 1); },
         "the name of interface 1 of record 1"},
        {"empty name",
         [](SnapshotFile& f) {
             f.file[f.first_name() - 1] = 0;
             f.fix_checksum();
         },
         "interface 1 of record 1 of 3 has a name of 0 bytes"},
        {"name longer than an interface name",
         [](SnapshotFile& f) {
             f.file[f.first_name() - 1] = 16;
             f.fix_checksum();
         },
         "has a name of 16 bytes"},
        {"interface count above any payload's",
         [](SnapshotFile& f) {
             f.set_u32(f.first_name() - 9, snapshot_file::MAX_INTERFACES + 1);
             f.fix_checksum();
         },
         "names 8193 interfaces"},
        {"another index than the payload's",
         [](SnapshotFile& f) {
             f.set_u32(f.first_name() - 5, 2);
             f.fix_checksum();
         },
         "record 1 of 3 names interface index 2 where its payload has 1"},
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
        EXPECT_TRUE(result.records.empty()) << r.name;
    }
}

TEST(SnapshotRecords, FaultsInRecordsAreNamedBeforeEncoding)
{
    const payload on_lo_bytes = link_route("10.0.0.0");
    const struct {
        const char* name;
        std::vector<record> records;
        const char* reason;  // "" for sound records
    } rows[] = {
        {"sound", {on_lo(on_lo_bytes)}, ""},
        {"short payload", {on_lo(on_lo_bytes), {payload(11, AF_INET), {}}}, "route 2: payload length 11"},
        {"long payload", {{payload(snapshot_file::MAX_PAYLOAD + 1, AF_INET), {}}}, "payload length 65537"},
        {"too many", std::vector<record>(snapshot_file::MAX_RECORDS + 1, on_lo(on_lo_bytes)), "2049 routes"},
        {"IPv6", {{payload_builder(64, AF_INET6).bytes, {}}}, "route 1: not an IPv4 route"},
        {"name missing", {{on_lo_bytes, {}}}, "route 1: names 0 interfaces, its payload 1"},
        {"name too long", {{on_lo_bytes, {{1, std::string(16, 'n')}}}}, "has a name of 16 bytes"},
        {"wrong index", {{on_lo_bytes, {{2, "lo"}}}}, "names interface index 2 where its payload has 1"},
    };
    for (const auto& row : rows) {
        const std::string why = snapshot_file::check_records(row.records);
        if (*row.reason == '\0') {
            EXPECT_EQ(why, "") << row.name;
        } else {
            EXPECT_NE(why.find(row.reason), std::string::npos) << row.name << ": " << why;
        }
    }
}

TEST(InterfaceIndexes, OutputInterfaceThenEachNexthopOnceLeavingOutIndex0)
{
    const payload both = payload_builder(24)
                             .u32(RTA_OIF, 4)
                             .multipath({{"10.0.0.1", 3}, {"10.0.0.2", 4}, {"10.0.0.3", 0}, {"10.0.0.4", 3}})
                             .bytes;
    EXPECT_EQ(snapshot_file::interface_indexes(both.data(), both.size()), (std::vector<uint32_t>{4, 3}));
    const payload none = gateway_route("10.5.0.0", "10.0.0.9");
    EXPECT_TRUE(snapshot_file::interface_indexes(none.data(), none.size()).empty());
}

}  // namespace
