// SPDX-License-Identifier: MIT
// route_snapshot's file format, without the kernel: version 3's sections,
// versions 1 and 2 still read, every kind of damage refused with its own
// reason, and crafted records (sound checksum, payloads the kernel would
// read otherwise than the tool prints them) refused by the attribute's name.
#include "route_payload_builder.h"
#include "snapshot/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <arpa/inet.h>
#include <cstring>
#include <linux/rtnetlink.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using rode_test::payload_builder;
using payload = std::vector<unsigned char>;
using names = std::vector<std::pair<uint32_t, std::string>>;

// One route as the tests write it down: the payload and the index and name of each interface it
// goes through. The defaulted comparison goes member by member, so whole vectors of records can be
// compared and the order of the names counts as well as their values.
struct record {
    payload bytes;
    names interfaces;
    bool operator==(const record&) const = default;
};

// The route leaves through interface index 1, so a file record made from it has to name index 1 as
// well. That is why callers wrap it in on_lo or pair it with a name of their own.
payload link_route(const char* dst)
{
    return payload_builder(24).address(RTA_DST, dst).u32(RTA_OIF, 1).bytes;
}

// No RTA_OIF is set, so the payload holds no interface index and its record goes with an empty
// list of names.
payload gateway_route(const char* dst, const char* gw)
{
    return payload_builder(24).address(RTA_DST, dst).address(RTA_GATEWAY, gw).bytes;
}

// A route through "lo" (index 1): the record names it.
record on_lo(payload bytes)
{
    // The payload is not looked at here. It must use interface index 1 and no other, since the
    // decoder refuses a record whose named index differs from its payload's.
    return {std::move(bytes), {{1, "lo"}}};
}

// A builder that goes on from these bytes.
payload_builder from(const payload& bytes)
{
    // The header that the constructor made is replaced along with the rest, so the prefix length 0
    // given here never reaches the result. Attributes added later go behind the ones already in
    // the bytes.
    payload_builder b(0);
    b.bytes = bytes;
    return b;
}

// Turns test records into what the encoder takes, keeping their order. The family is left at its
// default, which the layout test shows to be IPv4, so a caller with IPv6 routes has to set it
// afterwards.
snapshot_file::route_records records_of(const std::vector<record>& records)
{
    snapshot_file::route_records out;
    for (const record& r : records) {
        // A fresh list for each record, so that the names of one route are not handed on to the
        // next.
        std::vector<snapshot_file::interface_name> list;
        for (const auto& [index, name] : r.interfaces)
            list.push_back({index, name});
        out.append(r.bytes, list);
    }
    return out;
}

std::vector<unsigned char> file_of(const std::vector<record>& records)
{
    // A version 3 file with a single section of IPv4 routes and a sound checksum. The tests that
    // damage a file start from these bytes.
    return snapshot_file::encode(records_of(records));
}

// What a decoded file holds, as records.
std::vector<record> held(const snapshot_file::route_records& routes)
{
    // The way back from records_of: payloads and names are copied out in the file's order, so a
    // decoded file can be compared with the records it was made from.
    std::vector<record> out;
    for (size_t i = 0; i < routes.size(); ++i) {
        const std::span<const unsigned char> p = routes.payload(i);
        record r{payload(p.begin(), p.end()), {}};
        for (const snapshot_file::interface_name itf : routes.interfaces(i))
            r.interfaces.emplace_back(itf.index, std::string(itf.name));
        out.push_back(std::move(r));
    }
    return out;
}

// For a file held whole in memory. The tests that care how much is read, or in what pieces, call
// the overload that takes a reader function instead.
snapshot_file::decoded decode(const std::vector<unsigned char>& file)
{
    return snapshot_file::decode(file.data(), file.size());
}

// Low byte first whatever the host's byte order: 2 becomes 02 00 00 00, and 0x00010203 becomes 03
// 02 01 00.
void put_u32(std::vector<unsigned char>& out, uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

// The version 2 file of these records, as the previous release wrote it.
std::vector<unsigned char> version_2_file(const std::vector<record>& records)
{
    // Version 2 has no sections: the magic, the version and the record count are followed directly
    // by the records. Each record is a payload length, the payload, an interface count, and then
    // an index, a one-byte name length and the name for each interface.
    std::vector<unsigned char> out(snapshot_file::MAGIC, snapshot_file::MAGIC + sizeof snapshot_file::MAGIC);
    put_u32(out, 2);
    put_u32(out, static_cast<uint32_t>(records.size()));
    for (const record& r : records) {
        put_u32(out, static_cast<uint32_t>(r.bytes.size()));
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
        put_u32(out, static_cast<uint32_t>(r.interfaces.size()));
        for (const auto& [index, name] : r.interfaces) {
            put_u32(out, index);
            // The length takes a single byte, so a name given to this helper must be shorter than
            // 256 bytes or its length would wrap.
            out.push_back(static_cast<unsigned char>(name.size()));
            out.insert(out.end(), name.begin(), name.end());
        }
    }
    // The checksum is computed as the argument, before put_u32 appends anything, so it covers
    // exactly the bytes in front of it and not itself.
    put_u32(out, snapshot_file::crc32(out.data(), out.size()));
    return out;
}

// A sound file of three routes and helpers that damage it.
class SnapshotFile : public ::testing::Test {
public:  // the damage table's lambdas call the helpers
    // Three shapes of route: one out of a named interface, one through a gateway with no
    // interface, and a default route with prefix length 0. The offsets below count on the first
    // having exactly one interface.
    std::vector<record> routes = {on_lo(link_route("10.0.0.0")),
                                  {gateway_route("10.5.0.0", "10.0.0.9"), {}},
                                  {payload_builder(0).address(RTA_GATEWAY, "10.0.0.254").bytes, {}}};
    // Built from routes, so it must stay declared after it: members are initialised in the order
    // of their declaration. A test that changes routes later has to encode them again, as this
    // copy does not follow.
    std::vector<unsigned char> file = file_of(routes);

    // Overwrites two bytes in place, low byte first, without changing the file's size. Both bytes
    // must lie inside the file, and the checksum is stale until fix_checksum runs.
    void set_u16(size_t at, uint16_t value)
    {
        file[at] = static_cast<unsigned char>(value);
        file[at + 1] = static_cast<unsigned char>(value >> 8);
    }
    // The four-byte form of set_u16, with the same conditions. fix_checksum uses it to store the
    // new checksum in the last four bytes.
    void set_u32(size_t at, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            file[at + static_cast<size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
    }
    // Recomputes the checksum, so that only the damage under test remains.
    void fix_checksum() { set_u32(file.size() - 4, snapshot_file::crc32(file.data(), file.size() - 4)); }
    // This only shortens: len must not be above the current size. The checksum is not repaired,
    // because a truncated file has usually lost it.
    void cut_to(size_t len) { file.erase(file.begin() + static_cast<std::ptrdiff_t>(len), file.end()); }
    // Inverts a single bit, so the byte is sure to differ from what it was, whatever its value. A
    // second flip at the same place restores it.
    void flip_byte(size_t at) { file[at] ^= 0x40; }
    // The header is the magic (8 bytes), the version (4) and the number of sections (4), so the
    // first section starts at 16. That is also why the tests below set the version at offset 8 and
    // the section count at offset 12.
    static constexpr size_t section() { return snapshot_file::HEADER_SIZE; }
    // Behind the section's own 16 bytes: kind (2), family (2), record count (4) and length (8).
    // The first record therefore starts at 16 + 16 = 32.
    static constexpr size_t first_record() { return section() + snapshot_file::SECTION_HEADER_SIZE; }
    // A record opens with the 4-byte length of its payload, so the first payload starts at 32 + 4
    // = 36.
    static constexpr size_t first_payload() { return first_record() + 4; }
    // The first name byte of record 1, behind its count, index and length.
    size_t first_name() const { return first_payload() + routes[0].bytes.size() + 9; }
};

// The running form must equal the single call, since a file's checksum can be taken over pieces as
// they arrive.
TEST(Crc32, MatchesTheStandardCheckValueInOneGoAndInPieces)
{
    // 26 characters, of which the first nine are the usual check string. The split at 11 falls
    // past those nine and on no multiple of 4, 8 or 16.
    const char* text = "123456789abcdefghijklmnopq";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    EXPECT_EQ(snapshot_file::crc32(bytes, 9), 0xCBF43926u);
    const uint32_t whole = snapshot_file::crc32(bytes, 26);
    // The CRC of the first 11 bytes goes in as the starting value for the other 15, so the
    // arguments read from the inside out.
    EXPECT_EQ(snapshot_file::crc32(bytes + 11, 15, snapshot_file::crc32(bytes, 11)), whole);
}

// The CRC as its definition gives it, one bit at a time, against crc32 at
// every length up to a few hundred bytes, every alignment, and several
// starting values, so that the fast paths for long runs (lanes of 16 and
// 64 bytes, then a tail) agree with it wherever a run starts or ends.
TEST(Crc32, EveryLengthAndAlignmentAsTheDefinitionGivesIt)
{
    // The plain reflected CRC-32. The register is inverted on the way in and again on the way out,
    // which is what lets one call's result start the next: inverting it again gives back the
    // register as it stood. Starting from 0 means a register of 0xFFFFFFFF.
    const auto by_definition = [](const unsigned char* data, size_t len, uint32_t crc) {
        uint32_t c = ~crc;
        for (size_t i = 0; i < len; ++i) {
            c ^= data[i];
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    // Room for the largest offset and the longest run together: 15 + 700 bytes in the loops, and
    // 4096 from the start of the buffer at the end.
    std::vector<unsigned char> bytes(4096 + 16);
    // A fixed seed makes the same bytes on each run, so a failure can be repeated. The top byte is
    // taken because the low bits of such a generator repeat after short periods.
    uint32_t x = 7;
    for (unsigned char& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 24);
    }
    // Start 0 is tried at all 16 offsets. The other two starts take offsets 0, 5, 10 and 15 only,
    // which keeps the bit-by-bit reference affordable: 24 combinations of 701 lengths each.
    for (const uint32_t start : {0u, 0xCBF43926u, 0xFFFFFFFFu})
        for (size_t offset = 0; offset < 16; offset += start == 0 ? 1 : 5)
            for (size_t len = 0; len <= 700; ++len)
                ASSERT_EQ(snapshot_file::crc32(bytes.data() + offset, len, start),
                          by_definition(bytes.data() + offset, len, start))
                    << len << " bytes at " << offset << " from " << start;
    // One run well beyond the 700 bytes of the loops, so that the loop over long blocks goes round
    // many times.
    EXPECT_EQ(snapshot_file::crc32(bytes.data(), 4096, 0), by_definition(bytes.data(), 4096, 0));
}

// Combining needs the CRCs of two neighbouring pieces and the length of the second, not the bytes
// themselves. Each split is compared with the CRC taken over the whole in one go.
TEST(Crc32, CombinedFromThePiecesAtEverySplitAndOverMegabytes)
{
    std::vector<unsigned char> bytes(3 << 20);
    uint32_t x = 1;
    for (unsigned char& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 24);
    }
    for (const size_t whole : {size_t{26}, bytes.size()}) {
        const uint32_t expected = snapshot_file::crc32(bytes.data(), whole);
        // For 26 bytes the step is 1, giving splits 0 to 26 with an empty piece at either end. For
        // 3145728 bytes it is 449389 + 3 = 449392, giving seven splits from 0 to 2696352.
        const size_t step = whole < 100 ? 1 : whole / 7 + 3;
        for (size_t split = 0; split <= whole; split += step) {
            const uint32_t a = snapshot_file::crc32(bytes.data(), split);
            const uint32_t b = snapshot_file::crc32(bytes.data() + split, whole - split);
            // The length passed is that of the second piece. An empty second piece must leave the
            // first CRC as it is, and an empty first piece must give the second.
            EXPECT_EQ(snapshot_file::crc32_combine(a, b, whole - split), expected) << whole << " split at " << split;
        }
    }
}

// The fixture's three routes are joined by payloads at the limits of the format. Since routes
// changes here, the test encodes it anew and does not use the fixture's file.
TEST_F(SnapshotFile, RoundTripKeepsEveryPayloadAndNameByteForByteInOrder)
{
    // The shortest payload a record may have, all zeros. Its first byte is then set to the IPv4
    // family, since the decoder refuses a payload whose family is not its section's.
    routes.push_back({payload(snapshot_file::MIN_PAYLOAD, 0), {}});
    routes.back().bytes[0] = AF_INET;
    // The longest name the format takes, used for index 9 below. The multipath route names 7, 9
    // and 7 again, while its record lists 7 and 9 once each, in the order they first appear.
    const std::string longest(snapshot_file::MAX_NAME, 'n');
    routes.push_back(
        {payload_builder(24).address(RTA_DST, "10.6.0.0").multipath({{"", 7}, {"10.0.0.8", 9}, {"10.0.0.9", 7}}).bytes,
         {{7, "q\"b\x7f"}, {9, longest}}});
    // Two routes of one place, as `ip route append` makes them: order kept.
    routes.push_back({gateway_route("10.5.0.0", "10.0.0.8"), {}});
    // The largest payload a record holds: attributes of types no route has,
    // each as long as an attribute can be.
    payload_builder largest(24);
    // With its 4-byte header the attribute is 65532 bytes, the largest multiple of 4 that a 16-bit
    // attribute length can hold, so no padding follows it.
    const std::vector<unsigned char> filler(65532 - 4, 0x5a);
    for (const unsigned short type : {uint16_t{40}, uint16_t{41}, uint16_t{42}, uint16_t{43}})
        largest.attr(type, filler.data(), filler.size());
    // An empty attribute fills the last 4 bytes: 12 for the route header, 4 x 65532 = 262128 for
    // the large ones and 4 here make 262144. The assertion below holds this sum to the format's
    // limit.
    largest.attr(44, nullptr, 0);
    routes.push_back({largest.bytes, {}});
    ASSERT_EQ(routes.back().bytes.size(), snapshot_file::MAX_PAYLOAD);
    // The error is asserted first, because a refused file comes back without routes and the
    // comparisons after it would only hide the reason.
    const auto result = decode(file_of(routes));
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.version, 3u);
    EXPECT_EQ(held(result.routes), routes);
    // Encoding what was read gives the same file.
    EXPECT_EQ(snapshot_file::encode(result.routes), file_of(routes));
}

// A table without routes must stay distinct from an empty input, which is refused. The section
// header is written even with nothing to hold, so the file is 16 + 16 + 4 = 36 bytes.
TEST_F(SnapshotFile, EmptyTableIsASoundFileOfOneEmptySection)
{
    const auto empty = snapshot_file::encode(snapshot_file::route_records{});
    EXPECT_EQ(empty.size(),
              snapshot_file::HEADER_SIZE + snapshot_file::SECTION_HEADER_SIZE + snapshot_file::CHECKSUM_SIZE);
    const auto result = decode(empty);
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(result.routes.empty());
}

// The bytes are compared with literals and not read back through the decoder. A change made alike
// in encoder and decoder would pass the round trip, yet would make files already saved unreadable,
// and shows here.
TEST_F(SnapshotFile, LayoutIsMagicVersionSectionsOfKindFamilyCountLengthThenChecksumLittleEndian)
{
    ASSERT_EQ(std::memcmp(file.data(), "RODESNAP", 8), 0);
    const unsigned char version_and_sections[8] = {3, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(file.data() + 8, version_and_sections, 8), 0);
    // What the section says it holds: the bytes of its records, without its own header and without
    // the 4-byte checksum at the end of the file.
    const size_t length = file.size() - first_record() - 4;
    // Kind 1, the family, 3 records, then an 8-byte length. Only the two low bytes of the length
    // are filled in, so the fixture's records must stay below 65536 bytes in total.
    const unsigned char section_header[16] = {
        1, 0, AF_INET, 0, 3, 0, 0, 0, static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
        0, 0, 0,       0, 0, 0};
    EXPECT_EQ(std::memcmp(file.data() + section(), section_header, 16), 0);
    const size_t first_len = routes[0].bytes.size();
    // Compares the low byte of the 4-byte length only, which is enough while the first payload is
    // shorter than 256 bytes.
    EXPECT_EQ(file[first_record()], first_len);
    EXPECT_EQ(std::memcmp(file.data() + first_payload(), routes[0].bytes.data(), first_len), 0);
    // One interface: index 1, name length 2, "lo".
    const unsigned char lo[] = {1, 0, 0, 0, 1, 0, 0, 0, 2, 'l', 'o'};
    EXPECT_EQ(std::memcmp(file.data() + first_payload() + first_len, lo, sizeof lo), 0);
}

TEST_F(SnapshotFile, Versions1And2StillRead)
{
    // Version 1 stores payloads without names. has_interface_lists is false for it, so that a list
    // missing from the format can be told from a route that has no interface.
    const auto one = decode(rode_test::version_1_file({routes[0].bytes, routes[1].bytes}));
    ASSERT_EQ(one.error, "");
    EXPECT_EQ(one.version, 1u);
    EXPECT_FALSE(one.routes.has_interface_lists);
    EXPECT_EQ(held(one.routes), (std::vector<record>{{routes[0].bytes, {}}, {routes[1].bytes, {}}}));
    const auto two = decode(version_2_file(routes));
    ASSERT_EQ(two.error, "");
    EXPECT_EQ(two.version, 2u);
    EXPECT_EQ(held(two.routes), routes);
    // Version 2's records are version 3's: they encode as the same file.
    EXPECT_EQ(snapshot_file::encode(two.routes), file);

    // Each holds at most 2048 records.
    for (const size_t count : {size_t{2048}, size_t{2049}}) {
        // The one string steers both checks: it is empty for 2048 records, where no error is
        // expected, and for 2049 it is the rest of the message behind the version number. The
        // comparison is with the whole message, not a part of it.
        const std::string over = count == 2048 ? "" : " file holds at most 2048 records; this one says it holds 2049";
        EXPECT_EQ(decode(rode_test::version_1_file(std::vector<payload>(count, routes[0].bytes))).error,
                  over.empty() ? "" : "a version 1" + over);
        EXPECT_EQ(decode(version_2_file(std::vector<record>(count, routes[0]))).error,
                  over.empty() ? "" : "a version 2" + over);
    }
}

// A reader that counts what was asked of it: a bad header is refused within
// the first chunk read, not after reading the whole input, and a claim of
// billions of records over a few bytes is refused without waiting on it.
TEST_F(SnapshotFile, BadHeadersAndClaimsStopTheReadEarly)
{
    // 8 MiB with a right magic and nothing else right: the version field reads as 0xa5a5a5a5. The
    // refusal therefore comes from the version and not from the magic.
    std::vector<unsigned char> junk(8 << 20, 0xa5);
    std::memcpy(junk.data(), "RODESNAP", 8);
    size_t at = 0;
    // Hands out as much as is asked for and counts it in at. When nothing is left the minimum is
    // 0, and returning 0 marks the end of the input.
    const auto from_junk = [&](unsigned char* out, size_t len) {
        const size_t n = std::min(len, junk.size() - at);
        std::memcpy(out, junk.data() + at, n);
        at += n;
        return static_cast<ssize_t>(n);
    };
    auto result = snapshot_file::decode(from_junk);
    EXPECT_NE(result.error.find("unsupported format version"), std::string::npos) << result.error;
    // At most 2 MiB of the 8 may have been asked for by the time the version is refused.
    EXPECT_LE(at, size_t{2} << 20);

    // Only the two headers are left, with no record and no checksum. The next three lines claim
    // 4294967295 records and set both halves of the 8-byte length to ones. The first record
    // already lies past the end, and that is reported before any checksum is looked for.
    file.resize(first_record());
    set_u32(section() + 4, 0xFFFFFFFFu);
    set_u32(section() + 8, 0xFFFFFFFFu);
    set_u32(section() + 12, 0xFFFFFFFFu);
    result = decode(file);
    EXPECT_NE(result.error.find("record 1 of 4294967295 lies past the end"), std::string::npos) << result.error;
}

// The size a reader is said to hold (a regular file's, which may change
// while it is read) only reserves the buffer: an input longer or shorter
// than said is read, and refused, as one of unknown size.
TEST_F(SnapshotFile, AKnownSizeReservesWithoutLimitingTheRead)
{
    const auto sound = file;
    struct row {
        // The size given to the decoder as a hint. The rows set it equal to, below and above the
        // true size, and the outcome has to depend on the bytes alone.
        size_t said;
        size_t cut;          // bytes cut off the end, when not 0
        bool one_more_byte;  // a byte past the checksum
        const char* error;   // what the refusal says, "" for none
    };
    const size_t whole = sound.size();
    const row rows[] = {
        {whole, 0, false, ""},
        {1, 0, false, ""},
        {whole - 1, 0, false, ""},
        {whole + 4096, 0, false, ""},
        {whole, 0, true, "unexpected bytes after the checksum"},
        {whole - 1, 0, true, "unexpected bytes after the checksum"},
        {whole, 4, false, "truncated: the checksum needs 4 bytes, 0 remain"},
    };
    for (const row& r : rows) {
        // The fixture's file is overwritten for each row, so each starts again from the sound
        // copy.
        file = sound;
        if (r.cut != 0)
            cut_to(whole - r.cut);
        if (r.one_more_byte)
            file.push_back(0);
        // A few bytes at a time, as a slow pipe or a file being written.
        size_t at = 0;
        // At most 7 bytes a call, so fields of 4 and 8 bytes are split between calls and the
        // decoder has to go on reading after a short result. Only a result of 0 ends the input.
        const auto few_at_a_time = [&](unsigned char* out, size_t len) {
            const size_t n = std::min({len, file.size() - at, size_t{7}});
            std::memcpy(out, file.data() + at, n);
            at += n;
            return static_cast<ssize_t>(n);
        };
        const auto result = snapshot_file::decode(few_at_a_time, r.said);
        const std::string name = "said " + std::to_string(r.said) + " of " + std::to_string(file.size());
        // An empty text marks a row that must be read in full and give back the fixture's routes.
        // The others must be refused with that text somewhere in the message.
        if (*r.error == '\0') {
            EXPECT_EQ(result.error, "") << name;
            EXPECT_EQ(held(result.routes), routes) << name;
        } else {
            EXPECT_NE(result.error.find(r.error), std::string::npos) << name << ": " << result.error;
        }
        // The input was read to its end in each row, also where the size said was too small or the
        // file is refused for a byte too many.
        EXPECT_EQ(at, file.size()) << name;
    }
}

// No checksum is repaired here, so damage that still looks like a well-formed file has to be
// caught by the CRC, which detects any change of a single bit. Flips in the last four bytes change
// the stored checksum instead, with the same outcome.
TEST_F(SnapshotFile, EveryFlippedByteAndEveryTruncationIsRefused)
{
    const auto sound = file;
    for (size_t at = 0; at < sound.size(); ++at) {
        file = sound;
        flip_byte(at);
        const auto result = decode(file);
        EXPECT_NE(result.error, "") << "byte " << at;
        // A refused file must not hand out the routes read before the fault was found, or a caller
        // could restore part of a table.
        EXPECT_TRUE(result.routes.empty()) << "byte " << at;
    }
    // Lengths from 0 up to one byte short of the whole, so that the sound file itself is left out.
    for (size_t len = 0; len < sound.size(); ++len) {
        file = sound;
        cut_to(len);
        EXPECT_NE(decode(file).error, "") << "cut to " << len;
    }
}

// Most rows repair the checksum after the damage, so that the check under test has to find the
// fault and not the CRC. The two rows that expect a checksum mismatch leave it stale on purpose.
TEST_F(SnapshotFile, EachFaultIsNamed)
{
    struct row {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture anything. They reach the file
        // through the fixture passed in, and the offsets through its static functions.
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
             // Three bytes are fewer than the magic, but they already differ from it, so the file
             // is called foreign and not truncated. The row cut to 12 bytes still has the magic
             // and is called truncated.
             f.file.assign({'h', 'i', '\n'});
         },
         "not a route snapshot file"},
        {"cut inside the header", [](SnapshotFile& f) { f.cut_to(12); }, "truncated: the header"},
        {"cut inside the section header", [](SnapshotFile& f) { f.cut_to(section() + 3); },
         "the header of section 1 of 1 lies past the end"},
        {"cut inside a record", [](SnapshotFile& f) { f.cut_to(first_payload() + 3); }, "record 1 of 3 needs"},
        {"cut inside the checksum", [](SnapshotFile& f) { f.cut_to(f.file.size() - 1); }, "the checksum needs"},
        {"newer version",
         [](SnapshotFile& f) {
             f.set_u32(8, 4);
             f.fix_checksum();
         },
         "unsupported format version 4 (this program reads versions 1 to 3)"},
        {"version 0",
         [](SnapshotFile& f) {
             f.set_u32(8, 0);
             f.fix_checksum();
         },
         "unsupported format version 0"},
        {"unknown section kind",
         [](SnapshotFile& f) {
             f.set_u16(section(), 9);
             f.fix_checksum();
         },
         "section 1 of 1 is of kind 9, which this program does not know"},
        {"routes of another family",
         [](SnapshotFile& f) {
             f.set_u16(section() + 2, AF_APPLETALK);
             f.fix_checksum();
         },
         "holds routes of address family 5; this program reads IPv4 (2) and IPv6 (10)"},
        {"IPv4 routes in an IPv6 section",
         [](SnapshotFile& f) {
             // The counterpart of the last row: here the section's family is changed and the
             // payloads stay IPv4, there the payload's family is changed and the section stays.
             // Each message names the family that the section asks for.
             f.set_u16(section() + 2, AF_INET6);
             f.fix_checksum();
         },
         "IPv6 route 1 of 3: is not a route of address family 10 (its rtm_family is 2)"},
        {"section length other than its records'",
         [](SnapshotFile& f) {
             f.set_u32(section() + 8, 7);
             f.fix_checksum();
         },
         "section 1 of 1 says it holds 7 bytes"},
        {"section length above its records'",
         [](SnapshotFile& f) {
             // The records' true length plus 4, so the claimed section ends exactly at the end of
             // the file and takes in the checksum. A comparison with the file's size alone would
             // let this through.
             f.set_u32(section() + 8, static_cast<uint32_t>(f.file.size() - first_record() - 4 + 4));
             f.fix_checksum();
         },
         "section 1 of 1 says it holds"},
        {"a second routes section",
         [](SnapshotFile& f) {
             // Copied out first, since a vector cannot be given a range of its own elements to
             // insert. The copy goes in front of the checksum, and the section count is raised to
             // 2 so that it is read as a section and not as trailing bytes.
             const std::vector<unsigned char> sec(f.file.begin() + section(), f.file.end() - 4);
             f.file.insert(f.file.end() - 4, sec.begin(), sec.end());
             f.set_u32(12, 2);
             f.fix_checksum();
         },
         "section 2 of 2 is a second section of IPv4 routes"},
        {"record shorter than a route header",
         [](SnapshotFile& f) {
             // One byte less than the 12 of a route header, the least a payload must have.
             f.set_u32(first_record(), 11);
             f.fix_checksum();
         },
         "record 1 of 3 has length 11"},
        {"record longer than the limit",
         [](SnapshotFile& f) {
             // The file is far shorter than the length claimed, yet the message is about the
             // limit: the length is judged before the bytes are looked for.
             f.set_u32(first_record(), snapshot_file::MAX_PAYLOAD + 1);
             f.fix_checksum();
         },
         "has length 262145"},
        {"count above the records held",
         [](SnapshotFile& f) {
             // One more than the three records held, so the fourth would have to start where the
             // checksum is.
             f.set_u32(section() + 4, 4);
             f.fix_checksum();
         },
         "record 4 of 4"},
        {"trailing bytes", [](SnapshotFile& f) { f.file.push_back(0); }, "unexpected bytes after the checksum"},
        {"cut inside a name", [](SnapshotFile& f) { f.cut_to(f.first_name() + 1); },
         "the name of interface 1 of record 1"},
        {"empty name",
         [](SnapshotFile& f) {
             // The byte just in front of the name is its length.
             f.file[f.first_name() - 1] = 0;
             f.fix_checksum();
         },
         "interface 1 of record 1 of 3 has a name of 0 bytes"},
        {"name longer than an interface name",
         [](SnapshotFile& f) {
             // Linux keeps interface names in 16 bytes including the final NUL, so 15 is the
             // longest a name can be.
             f.file[f.first_name() - 1] = 16;
             f.fix_checksum();
         },
         "has a name of 16 bytes"},
        {"interface count above any payload's",
         [](SnapshotFile& f) {
             // Nine bytes before the name lies the interface count: 4 bytes of count, 4 of index
             // and 1 of length separate them.
             f.set_u32(f.first_name() - 9, snapshot_file::MAX_INTERFACES + 1);
             f.fix_checksum();
         },
         "names 32769 interfaces"},
        {"another index than the payload's",
         [](SnapshotFile& f) {
             // The index sits five bytes before the name. The payload still says 1, and a name
             // stored for another index could send the route out of the wrong interface.
             f.set_u32(f.first_name() - 5, 2);
             f.fix_checksum();
         },
         "record 1 of 3: names interface index 2 where its payload has 1"},
        {"payload byte changed", [](SnapshotFile& f) { f.flip_byte(first_payload() + 4); }, "checksum mismatch"},
        {"checksum changed", [](SnapshotFile& f) { f.flip_byte(f.file.size() - 1); }, "checksum mismatch"},
        {"IPv6 payload in an IPv4 section",
         [](SnapshotFile& f) {
             f.file[first_payload()] = AF_INET6;
             f.fix_checksum();
         },
         "record 1 of 3: is not a route of address family 2"},
    };
    // The table's lambdas change the fixture's file in place, so it is reset from this copy before
    // each row.
    const auto sound = file;
    for (const row& r : rows) {
        file = sound;
        r.damage(*this);
        const auto result = decode(file);
        EXPECT_NE(result.error.find(r.reason), std::string::npos) << r.name << ": " << result.error;
        EXPECT_TRUE(result.routes.empty()) << r.name;
    }
}

// IPv6 routes that expire are saved with their deadlines, in a section of
// their own after the routes; a file without it (saved before deadlines
// were) reads as it did, and each fault of the section is named.
TEST_F(SnapshotFile, DeadlinesOfIpv6RoutesReadBackAndEachFaultIsNamed)
{
    // A /48 route whose cache info carries the remaining lifetime in ticks. Other fields of the
    // structure are zero, and 0 ticks stands for a route that does not expire.
    const auto inet6_route = [](const char* dst, int32_t ticks) {
        payload_builder b(48, AF_INET6);
        b.address6(RTA_DST, dst);
        rta_cacheinfo ci{};
        ci.rta_expires = ticks;
        return record{b.attr(RTA_CACHEINFO, &ci, sizeof ci).bytes, {}};
    };
    snapshot_file::route_records routes6 = records_of(
        {inet6_route("2001:db8:1::", 0), inet6_route("2001:db8:2::", 30000), inet6_route("2001:db8:3::", 100)});
    // records_of leaves the family at IPv4. Without this line the section would be marked IPv4 and
    // its payloads refused.
    routes6.family = AF_INET6;
    snapshot_file::route_records nexthops;
    nexthops.family = AF_UNSPEC;
    // Each entry is a route's index, counted from 0, and a point in time. Route 0 has no entry
    // because it does not expire. Entries go by rising index, not by time: the first one here is
    // the later of the two.
    const std::vector<snapshot_file::deadline> deadlines = {{1, 1'800'000'300}, {2, 1'800'000'001}};
    // The sections come out as IPv4 routes, nexthops, IPv6 routes and, when d is not empty,
    // deadlines. That makes the deadlines section 4 of 4, the number the reasons below count on.
    const auto file_with = [&](const std::vector<snapshot_file::deadline>& d) {
        return snapshot_file::encode(records_of(routes), nexthops, nullptr, &routes6, nullptr, d);
    };

    const snapshot_file::decoded read = decode(file_with(deadlines));
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(read.deadlines6, deadlines);
    EXPECT_EQ(held(read.routes6), held(routes6));
    ASSERT_NE(snapshot_file::deadline_of(read.deadlines6, 2), nullptr);
    EXPECT_EQ(snapshot_file::deadline_of(read.deadlines6, 2)->at, 1'800'000'001u);
    // A route without a deadline gives a null pointer, so callers have to test the result before
    // reading it.
    EXPECT_EQ(snapshot_file::deadline_of(read.deadlines6, 0), nullptr);
    const snapshot_file::decoded old = decode(file_with({}));
    ASSERT_EQ(old.error, "");
    EXPECT_TRUE(old.deadlines6.empty());
    // With no deadlines not even an empty section is written, so the two files differ by its
    // header and two records: 16 + 2 x 12 = 40 bytes.
    EXPECT_EQ(file_with({}).size() + snapshot_file::SECTION_HEADER_SIZE + 2 * snapshot_file::DEADLINE_SIZE,
              file_with(deadlines).size());

    // The deadlines section is the last one: its header, then two records.
    const std::vector<unsigned char> sound = file_with(deadlines);
    // Counted back from the end of the file, which works only while the deadlines are the last
    // section before the 4-byte checksum.
    const size_t at = sound.size() - 4 - 2 * snapshot_file::DEADLINE_SIZE - snapshot_file::SECTION_HEADER_SIZE;
    const size_t first = at + snapshot_file::SECTION_HEADER_SIZE, second = first + snapshot_file::DEADLINE_SIZE;
    struct row {
        const char* name;
        // The lambdas cannot capture the offsets computed above, so they are passed in: the
        // section's header, its first record and its second. Names are left off those a row does
        // not use.
        void (*damage)(SnapshotFile&, size_t at, size_t first, size_t second);
        const char* reason;
    };
    // The index rows stand for one rule each. Setting the first index to 2 gives 2 and 2, and
    // equal indexes are refused like falling ones. Index 3 is the first past the three routes 0 to
    // 2. Index 0 is a route the file holds, but with 0 ticks.
    const row rows[] = {
        {"deadlines of IPv4 routes", [](SnapshotFile& f, size_t h, size_t, size_t) { f.set_u16(h + 2, AF_INET); },
         "section 4 of 4: holds deadlines of routes of address family 2; only IPv6 routes (10) expire"},
        {"a length other than its records'", [](SnapshotFile& f, size_t h, size_t, size_t) { f.set_u32(h + 8, 23); },
         "damaged: it says it holds 23 bytes, where its 2 deadlines take 24"},
        {"a count past the end",
         [](SnapshotFile& f, size_t h, size_t, size_t) {
             // The length is raised along with the count, to 3 x 12 = 36, so the two agree.
             // Otherwise the length would be refused first and the end of the file never reached.
             f.set_u32(h + 4, 3);
             f.set_u32(h + 8, 36);
         },
         "deadline 3 of 3 lies past the end of the file"},
        {"indexes out of order", [](SnapshotFile& f, size_t, size_t a, size_t) { f.set_u32(a, 2); },
         "deadline 2 of 2 names route 2, after a deadline of route 2"},
        {"a route the file does not hold", [](SnapshotFile& f, size_t, size_t, size_t b) { f.set_u32(b, 3); },
         "deadline 2 of 2 names IPv6 route 3, and the file holds 3"},
        {"a route that does not expire", [](SnapshotFile& f, size_t, size_t a, size_t) { f.set_u32(a, 0); },
         "deadline 1 of 2 names IPv6 route 0, which does not expire"},
        {"a second deadlines section",
         [](SnapshotFile& f, size_t h, size_t, size_t) {
             const std::vector<unsigned char> sec(f.file.begin() + static_cast<ptrdiff_t>(h), f.file.end() - 4);
             f.file.insert(f.file.end() - 4, sec.begin(), sec.end());
             f.set_u32(12, 5);
         },
         "section 5 of 5: is a second section of deadlines"},
    };
    for (const row& r : rows) {
        file = sound;
        r.damage(*this, at, first, second);
        // Repaired here for all rows, so the damage functions of this table leave the checksum
        // alone.
        fix_checksum();
        const snapshot_file::decoded result = decode(file);
        EXPECT_NE(result.error.find(r.reason), std::string::npos) << r.name << ": " << result.error;
        // Both must be empty: deadlines without their routes, or routes that had lost their
        // deadlines, would be of no use to a caller.
        EXPECT_TRUE(result.routes6.empty() && result.deadlines6.empty()) << r.name;
    }
}

// Payloads that the kernel would read otherwise than the tool prints them,
// each in a file with a sound checksum, each refused by the attribute's name.
TEST(SnapshotRecords, CraftedRecordsAreRefusedByName)
{
    const uint32_t one = 1, hundred = 100;
    in_addr a{}, b{};
    inet_pton(AF_INET, "10.99.0.0", &a);
    inet_pton(AF_INET, "192.0.2.1", &b);
    // Already has an RTA_DST and an RTA_GATEWAY and no RTA_OIF. Adding another gateway therefore
    // makes a duplicate, while rows that add an interface index also give the name of "lo".
    const payload base = gateway_route("198.51.100.0", "10.0.0.9");
    // Works on a copy of base, so the attributes of one row do not pile up in the next.
    const auto with = [&](unsigned short type, const void* data, size_t len) {
        return from(base).attr(type, data, len).bytes;
    };
    // RTA_METRICS whose one metric claims 12 bytes of the 8 it holds.
    const unsigned char overrun_metric[8] = {12, 0, RTAX_MTU, 0, 0xdc, 5, 0, 0};
    // One metric of RTA_METRICS: its type, then a u32 value.
    const auto metric = [](uint8_t type, uint32_t value) {
        // The attribute's length, 8, and its type as 16-bit numbers, then the value low byte
        // first: 70000 is 0x11170 and is written 70 11 01 00.
        return std::array<unsigned char, 8>{8,
                                            0,
                                            type,
                                            0,
                                            static_cast<unsigned char>(value),
                                            static_cast<unsigned char>(value >> 8),
                                            static_cast<unsigned char>(value >> 16),
                                            static_cast<unsigned char>(value >> 24)};
    };
    const auto mtu = metric(RTAX_MTU, 70000), hops = metric(RTAX_HOPLIMIT, 300), untyped = metric(0, 5);
    // A nexthop whose length runs past RTA_MULTIPATH.
    const unsigned char overrun_nexthop[8] = {16, 0, 0, 0, 1, 0, 0, 0};
    // An encap ip (type 2) whose LWTUNNEL_IP_DST (2) comes twice: the words
    // would show the first, the kernel read the second.
    const uint16_t encap_ip = 2;
    const unsigned char dst_twice[16] = {8, 0, 2, 0, 192, 0, 2, 1, 8, 0, 2, 0, 192, 0, 2, 2};
    const unsigned char twice_in_nexthop[24] = {24, 0, 0, 0, 1, 0, 0,           0, 8,  0, RTA_GATEWAY, 0,
                                                10, 0, 0, 1, 8, 0, RTA_GATEWAY, 0, 10, 0, 0,           2};
    const struct {
        const char* name;
        record r;
        // The text straight after the record's number. It is searched for together with that
        // number, so a refusal of the wrong record fails the test.
        const char* reason;
    } rows[] = {
        {"NLA_F_NESTED on RTA_DST", {with(0x8001, &a, 4), {}}, "RTA_DST carries the flag bits 0x8000 (type 0x8001)"},
        {"NLA_F_NET_BYTEORDER on RTA_OIF",
         {with(0x4004, &one, 4), {{1, "lo"}}},
         "RTA_OIF carries the flag bits 0x4000 (type 0x4004)"},
        {"flag bit on RTA_TABLE", {with(0x800f, &hundred, 4), {}}, "RTA_TABLE carries the flag bits 0x8000"},
        {"a second RTA_GATEWAY", {with(RTA_GATEWAY, &b, 4), {}}, "RTA_GATEWAY appears twice"},
        {"a second RTA_MULTIPATH",
         {from(base).multipath({{"10.0.0.1", 0}}).multipath({{"10.0.0.2", 0}}).bytes, {}},
         "a second RTA_MULTIPATH"},
        {"a metric running outside RTA_METRICS",
         {with(RTA_METRICS, overrun_metric, 8), {}},
         "RTAX_MTU of RTA_METRICS runs outside it"},
        {"an mtu the kernel cuts down",
         {with(RTA_METRICS, mtu.data(), 8), {}},
         "RTAX_MTU 70000 in RTA_METRICS, which the kernel keeps as 65520"},
        {"a hop limit the kernel cuts down",
         {with(RTA_METRICS, hops.data(), 8), {}},
         "RTAX_HOPLIMIT 300 in RTA_METRICS, which the kernel keeps as 255"},
        {"a metric of type 0",
         {with(RTA_METRICS, untyped.data(), 8), {}},
         "a metric of type 0 in RTA_METRICS, which the kernel drops"},
        {"a nexthop running outside RTA_MULTIPATH",
         {with(RTA_MULTIPATH, overrun_nexthop, 8), {{1, "lo"}}},
         "nexthop 1 of RTA_MULTIPATH runs outside it"},
        {"a repeated attribute in a nexthop",
         {with(RTA_MULTIPATH, twice_in_nexthop, 24), {{1, "lo"}}},
         "RTA_GATEWAY of nexthop 1 appears twice"},
        {"a repeated attribute in an encap",
         {from(base).attr(RTA_ENCAP_TYPE, &encap_ip, 2).attr(RTA_ENCAP, dst_twice, 16).bytes, {}},
         "encap attribute 2 given twice"},
        {"an attribute running past the payload",
         {[&] {
              payload p = with(RTA_PRIORITY, &one, 4);
              // RTA_PRIORITY is the last attribute and takes 8 bytes, so this is the low byte of
              // its length. It now claims 40 bytes where 8 are left.
              p[p.size() - 8] = 40;  // the last attribute's length
              return p;
          }(),
          {}},
         "RTA_PRIORITY runs outside the payload"},
        {"a short RTA_GATEWAY",
         {payload_builder(24).attr(RTA_GATEWAY, &b, 2).bytes, {}},
         "RTA_GATEWAY has 2 bytes, where the kernel reads 4"},
        {"a name with a NUL",
         {link_route("10.0.0.0"), {{1, std::string("eth0\0evil", 9)}}},
         "interface index 1 has the name \"eth0\\x00evil\", which the kernel could not hold"},
        {"a name with a slash", {link_route("10.0.0.0"), {{1, "a/b"}}}, "interface index 1 has the name \"a/b\""},
        {"a name with a space", {link_route("10.0.0.0"), {{1, "a b"}}}, "interface index 1 has the name \"a b\""},
        {"the name ..", {link_route("10.0.0.0"), {{1, ".."}}}, "interface index 1 has the name \"..\""},
    };
    for (const auto& row : rows) {
        // The crafted record comes second, behind a sound one. This shows that the message counts
        // records and that a fault in a later record also takes back the routes read before it.
        const auto result = decode(file_of({on_lo(link_route("10.1.0.0")), row.r}));
        EXPECT_NE(result.error.find(std::string("record 2 of 2: ") + row.reason), std::string::npos)
            << row.name << ": " << result.error;
        EXPECT_TRUE(result.routes.empty()) << row.name;
    }
}

// The file made as its records come (as save writes it) is the one encode
// makes of the same records, byte for byte: across the stream's buffer,
// begun again part-way (a dump read again), with a refused record left out,
// with the sections IPv4 has and with those of both families (the IPv6
// routes streamed too, begun again part-way).
TEST(SnapshotStream, SameBytesAsTheWholeFileEncoder)
{
    snapshot_file::route_records routes, nexthops, rules, routes6, rules6;
    nexthops.family = AF_UNSPEC;
    routes6.family = rules6.family = AF_INET6;
    std::vector<record> all;
    // 60000 distinct addresses, one route in three with an interface name, so records of different
    // sizes meet the ends of the stream's buffer.
    for (uint32_t i = 0; i < 60000; ++i) {
        const std::string dst =
            "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
        all.push_back(i % 3 == 0 ? on_lo(link_route(dst.c_str())) : record{gateway_route(dst.c_str(), "10.0.0.1"), {}});
    }
    routes = records_of(all);
    // IPv6 routes past the stream's buffer too, streamed after the IPv4 ones.
    std::vector<record> all6;
    for (uint32_t i = 0; i < 60000; ++i) {
        // The decimal digits are read as hexadecimal groups. The addresses still differ from each
        // other, which is all that is needed.
        const std::string dst = "2001:db8:" + std::to_string(i >> 8) + ":" + std::to_string(i & 255) + "::";
        all6.push_back({payload_builder(64, AF_INET6).address6(RTA_DST, dst.c_str()).bytes, {}});
    }
    routes6 = records_of(all6);
    // Set again because the assignment above replaced the whole object, including the family given
    // to it at the start.
    routes6.family = AF_INET6;
    // Filler, not real objects: these bytes are only carried into the file, and this test compares
    // the two files without decoding either.
    nexthops.append(payload(8, 2), {});
    nexthops.append(payload(12, 3), {});
    rules.append(payload(12, 4), {});
    rules6.append(payload(12, 7), {});
    const std::vector<snapshot_file::deadline> deadlines6 = {{0, 1'800'000'000}};

    // The file of both families is one saved with a selection too.
    const snapshot_file::selection selected{{100, 254}, {4, 12}};
    for (const bool both : {false, true}) {
        SCOPED_TRACE(both ? "both families" : "IPv4");
        // A copy of routes is handed over, so that routes itself is still whole for the second
        // pass and for reading records_end below. The deadlines are given to encoder and stream
        // alike in both passes, so the two stay comparable.
        const std::vector<unsigned char> expected =
            snapshot_file::encode(snapshot_file::route_records(routes), nexthops, &rules, both ? &routes6 : nullptr,
                                  both ? &rules6 : nullptr, deadlines6, both ? &selected : nullptr);
        ASSERT_GT(expected.size(), size_t{2} << 20) << "more than the stream's buffer";

        std::vector<unsigned char> out;
        size_t puts = 0;
        snapshot_file::file_stream file;
        file.put = [&](const unsigned char* data, size_t len) {
            out.insert(out.end(), data, data + len);
            ++puts;
            return true;
        };
        // Overwrites bytes already put and must not make the output longer, which the check on its
        // end makes sure of.
        file.put_at = [&](uint64_t at, const unsigned char* data, size_t len) {
            EXPECT_LE(at + len, out.size());
            std::memcpy(out.data() + at, data, len);
            return true;
        };
        file.insert = [&](uint64_t at, uint64_t len) {
            EXPECT_LE(at, out.size());
            // Opens a gap and moves what follows it. The 0xee filler makes a gap that is never
            // written show up in the final comparison.
            out.insert(out.begin() + static_cast<ptrdiff_t>(at), len, 0xee);
            return true;
        };
        file.cut = [&](uint64_t at) {
            EXPECT_LE(at, out.size());
            out.resize(at);
            return true;
        };
        // An empty result means the record was taken. Otherwise the text says why it was refused.
        const auto add = [&](const record& r) {
            std::vector<snapshot_file::interface_name> list;
            for (const auto& [index, name] : r.interfaces)
                list.push_back({index, name});
            return file.add_route(r.bytes, list);
        };
        ASSERT_TRUE(file.begin());
        for (size_t i = 0; i < 100; ++i)
            ASSERT_EQ(add(all[i]), "");
        // put only appends, so the test empties its output itself before the stream is started
        // over. The hundred routes of the first attempt must leave no trace.
        out.clear();
        ASSERT_TRUE(file.begin());
        for (size_t i = 0; i < all.size(); ++i) {
            ASSERT_EQ(add(all[i]), "") << i;
            // Part-way through, a record with a slash in its interface name is offered. It must be
            // refused, its payload must still be there to be shown by the caller, and the routes
            // after it must go on as if it had never come.
            if (i == 500) {
                const record bad{link_route("10.9.9.9"), {{1, "a/b"}}};
                EXPECT_NE(add(bad), "");
                const std::span<const unsigned char> refused = file.last_payload();
                EXPECT_TRUE(std::equal(refused.begin(), refused.end(), bad.bytes.begin(), bad.bytes.end()));
            }
        }
        // The refused record is not counted.
        EXPECT_EQ(file.routes, all.size());
        if (both) {
            ASSERT_TRUE(file.begin_routes6());
            for (size_t i = 0; i < 40000; ++i)
                ASSERT_EQ(add(all6[i]), "");
            // Makes sure the restart below has something to undo. If the IPv6 records were still
            // in the buffer, starting again would not have to take back bytes already written.
            ASSERT_GT(out.size(), routes.records_end + (size_t{1} << 20)) << "some IPv6 records put";
            ASSERT_TRUE(file.begin_routes6());
            for (size_t i = 0; i < all6.size(); ++i)
                ASSERT_EQ(add(all6[i]), "") << "IPv6 " << i;
            // routes now counts the second family from zero, while first_routes keeps the number
            // of IPv4 routes from before.
            EXPECT_EQ(file.routes, all6.size());
            EXPECT_EQ(file.first_routes, all.size());
        }
        file.selected = both ? &selected : nullptr;
        ASSERT_TRUE(file.finish(nexthops, &rules, nullptr, both ? &rules6 : nullptr, deadlines6));
        // Output as large as this has to leave in several pieces. One single put at the end would
        // mean the whole file had been held in memory.
        EXPECT_GT(puts, 3u) << "written in pieces";
        EXPECT_TRUE(out == expected);
    }
}

// A file saved with --table or --proto records what it holds in a section
// of its own, read back as written; a file without one has no selection,
// and each fault of the section is refused by name.
TEST(SnapshotSelection, ReadBackAsWrittenAndEachFaultNamed)
{
    // One route is enough: it shows that the refusals below also take back a sound section read
    // before the selection.
    const std::vector<record> routes = {on_lo(link_route("10.0.0.0"))};
    snapshot_file::route_records objects;
    objects.family = AF_UNSPEC;
    const snapshot_file::route_records rules;
    // Two tables and three protocols, with the ends of their ranges: the highest 32-bit table, and
    // protocols 0 and 255. They make five records of 8 bytes, tables first.
    const snapshot_file::selection selected{{100, 4294967295U}, {0, 12, 255}};
    // The empty nexthops and rules still get sections of their own, so the selection is section 4
    // of 4.
    const auto file_with = [&](const snapshot_file::selection* s) {
        return snapshot_file::encode(records_of(routes), objects, &rules, nullptr, nullptr, {}, s);
    };
    const snapshot_file::decoded plain = decode(file_with(nullptr));
    ASSERT_EQ(plain.error, "");
    EXPECT_FALSE(plain.has_selection);
    const std::vector<unsigned char> good = file_with(&selected);
    const snapshot_file::decoded back = decode(good);
    ASSERT_EQ(back.error, "");
    EXPECT_TRUE(back.has_selection);
    EXPECT_EQ(back.selected, selected);
    EXPECT_EQ(held(back.routes), routes);
    // A selection that names nothing is not the same as none: a pointer to it writes a section, a
    // null pointer does not, and has_selection keeps the two apart.
    const snapshot_file::selection empty;
    const snapshot_file::decoded everything = decode(file_with(&empty));
    EXPECT_TRUE(everything.has_selection && everything.selected == empty) << everything.error;

    // The selection section is the last, its 5 records right before the checksum.
    const size_t records = good.size() - 4 - 5 * 8;
    // Offsets taken from the end of the file: the five records, and in front of them the 16-byte
    // section header. Within it the family is at +2, the count at +4 and the length at +8.
    const size_t header = records - snapshot_file::SECTION_HEADER_SIZE;
    // Writes the low bytes of value, low byte first, as many as asked for, so that it serves the
    // 2-byte family and the 4-byte fields alike.
    const auto set = [](std::vector<unsigned char>& f, size_t at, uint32_t value, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i)
            f[at + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    struct row {
        const char* name;
        size_t at;
        uint32_t value;
        size_t bytes;
        const char* reason;
    };
    // A record is a 4-byte kind and a 4-byte value. So records + 4 is the first table, records + 8
    // the kind of the second record, and records + 8 * 2 + 4 the value of the third, which is the
    // first protocol.
    const row rows[] = {
        {"table 0", records + 4, 0, 4, "section 4 of 4: selection record 1 of 5 selects table 0, which names none"},
        {"protocol 256", records + 8 * 2 + 4, 256, 4, "selection record 3 of 5 selects protocol 256, which names none"},
        {"another kind of record", records + 8, 7, 4, "selection record 2 of 5 selects by kind 7, which names none"},
        {"a family", header + 2, AF_INET, 2, "section 4 of 4 is a selection of address family 2; a selection has none"},
        {"a length that is not the records'", header + 8, 41, 4,
         "section 4 of 4 says it holds 41 bytes, its 5 selection records take 40"},
        {"more records than the file holds", header + 4, 6, 4, "selection record 6 of 6 lies past the end"},
    };
    for (const row& r : rows) {
        std::vector<unsigned char> f = good;
        set(f, r.at, r.value, r.bytes);
        // The row that raises the count to 6 needs a length to match, 6 x 8 = 48. Otherwise the
        // length would be refused before the missing record was noticed.
        if (r.at == header + 4)
            set(f, header + 8, 48, 4);
        set(f, f.size() - 4, snapshot_file::crc32(f.data(), f.size() - 4), 4);
        const snapshot_file::decoded d = decode(f);
        EXPECT_NE(d.error.find(r.reason), std::string::npos) << r.name << ": " << d.error;
        EXPECT_TRUE(d.routes.empty()) << r.name;
    }
    // Two selections: the second section of the kind is refused.
    std::vector<unsigned char> twice(good.begin(), good.end() - 4);
    // The selection section alone, header and records, without the checksum. It is appended to a
    // file that has lost its checksum too, so the two sections stand next to each other.
    const std::vector<unsigned char> section(good.begin() + static_cast<ptrdiff_t>(header), good.end() - 4);
    twice.insert(twice.end(), section.begin(), section.end());
    // Makes room for a new checksum, which is filled in once the section count has been raised to
    // 5.
    twice.resize(twice.size() + 4);
    set(twice, 12, 5, 4);
    set(twice, twice.size() - 4, snapshot_file::crc32(twice.data(), twice.size() - 4), 4);
    EXPECT_NE(decode(twice).error.find("section 5 of 5 is a second selection section"), std::string::npos)
        << decode(twice).error;
}

// The order found here is the order in which a record lists its names, and a nexthop without an
// interface has no name to store.
TEST(InterfaceIndexes, OutputInterfaceThenEachNexthopOnceLeavingOutIndex0)
{
    // The output interface 4 comes first, then 3 from the first nexthop. The second nexthop
    // repeats 4, the third has index 0, and the last repeats 3, which leaves 4 and 3.
    const payload both = payload_builder(24)
                             .u32(RTA_OIF, 4)
                             .multipath({{"10.0.0.1", 3}, {"10.0.0.2", 4}, {"10.0.0.3", 0}, {"10.0.0.4", 3}})
                             .bytes;
    // The same vector goes into all three calls without being cleared. The sizes checked after the
    // second and third show that each call replaces what was there.
    std::vector<uint32_t> found;
    snapshot_file::interface_indexes(both, found);
    EXPECT_EQ(found, (std::vector<uint32_t>{4, 3}));
    // Thousands of nexthops, each index once, in the order they first appear.
    std::vector<rode_test::payload_builder::nexthop> many;
    // Runs down from 3000 to 1501 and then once more, so each of the 1500 indexes comes up twice,
    // 1500 nexthops apart.
    for (int i = 0; i < 3000; ++i)
        many.push_back({"", 3000 - i % 1500});
    const payload large = payload_builder(24).multipath(many).bytes;
    snapshot_file::interface_indexes(large, found);
    ASSERT_EQ(found.size(), 1500u);
    EXPECT_EQ(found.front(), 3000u);
    EXPECT_EQ(found.back(), 1501u);
    // A route with a gateway only. The vector still holds 1500 indexes at this point and must come
    // back empty.
    const payload none = gateway_route("10.5.0.0", "10.0.0.9");
    snapshot_file::interface_indexes(none, found);
    EXPECT_TRUE(found.empty());
}

}  // namespace
