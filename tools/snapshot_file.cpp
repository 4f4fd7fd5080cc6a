// SPDX-License-Identifier: MIT
// Encoding and checking of the snapshot file; the layout is drawn in
// snapshot_file.h.
#include "snapshot_file.h"

#include "route_payload.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace snapshot_file {

namespace {

// Entry n is what eight shift steps make of byte n, low bit first, so crc32 can handle a whole
// byte with one lookup. For n = 128, seven plain shifts bring the bit down to 1 and the eighth
// xors in the polynomial, giving 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

// Shifting the value, not copying its memory, puts the low byte first on any host: 2 becomes 02 00
// 00 00. get_u32 is the inverse.
void put_u32(std::vector<unsigned char>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

// Reads four bytes unchecked, so the caller must already have them. Each byte is widened before
// its shift because a plain unsigned char promotes to int, where a byte of 0x80 or more shifted by
// 24 would not fit.
uint32_t get_u32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The attribute makes the compiler check the arguments against the format string. The result is
// cut at 255 characters, the buffer less its terminator.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...)
{
    char line[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    return line;
}

// Always builds a fresh result with version 0 and no records, so whatever decode had gathered by
// then never reaches the caller.
decoded refuse(std::string why)
{
    return decoded{std::move(why), 0, {}};
}

// The bytes read so far, kept for the checksum and the records. take()
// pulls exactly `n` more or reports how many there were.
struct input {
    // Held by reference, so the reader must outlive this object; decode passes its own parameter.
    const reader& read;
    std::vector<unsigned char> bytes;
    std::string read_error;

    // Appends up to n bytes; returns how many came.
    size_t take(size_t n)
    {
        // The new bytes go after those already held. The buffer grows first and is trimmed to what
        // came at the end.
        const size_t at = bytes.size();
        bytes.resize(at + n);
        size_t got = 0;
        while (got < n) {
            const ssize_t r = read(bytes.data() + at + got, n - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                read_error = std::strerror(errno);
                break;
            }
            // Zero means the end of the input. read_error stays empty, which is how decode tells a
            // short file from a failed read.
            if (r == 0)
                break;
            got += static_cast<size_t>(r);
        }
        // Drops the part that was not filled, so bytes.size() is the count really read; decode's
        // offsets and its "the file has" message depend on that.
        bytes.resize(at + got);
        return got;
    }
    // No bounds check: decode passes only offsets whose bytes an earlier take delivered in full.
    uint32_t u32_at(size_t at) const { return get_u32(bytes.data() + at); }
};

// Compares position by position, so order counts as well as content: a payload with oif 3 and
// nexthops on 3 and 5 needs exactly the list 3, 5. Shared by check_records before saving and
// decode after reading; the text has no record number because both callers put one in front.
std::string check_interfaces(const record& r)
{
    const std::vector<uint32_t> named = interface_indexes(r.bytes.data(), r.bytes.size());
    if (r.interfaces.size() != named.size())
        return format("names %zu interfaces, its payload %zu", r.interfaces.size(), named.size());
    for (size_t i = 0; i < named.size(); ++i) {
        const saved_interface& itf = r.interfaces[i];
        if (itf.index != named[i])
            return format("names interface index %u where its payload has %u", itf.index, named[i]);
        if (itf.name.empty() || itf.name.size() > MAX_NAME)
            return format("interface index %u has a name of %zu bytes, outside 1..%zu", itf.index, itf.name.size(),
                          MAX_NAME);
    }
    return "";
}

}  // namespace

// The low byte of the running value xored with the next data byte picks the table entry, and the
// other 24 bits move down. For no bytes at all the initial value and the final xor cancel to 0.
uint32_t crc32(const unsigned char* data, size_t len)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i)
        c = crc_table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<uint32_t> interface_indexes(const unsigned char* bytes, size_t len)
{
    return interface_indexes(route_payload::decode(bytes, len));
}

// Keeps first-appearance order, which check_interfaces relies on: oif 0 with nexthops on 4, 7 and
// 4 gives 4, 7.
std::vector<uint32_t> interface_indexes(const route_payload::route_info& route)
{
    std::vector<uint32_t> out;
    const auto add = [&](uint32_t index) {
        // Index 0 is no interface: a nexthop the kernel resolves by its gateway.
        if (index != 0 && std::find(out.begin(), out.end(), index) == out.end())
            out.push_back(index);
    };
    add(route.oif);
    for (const route_payload::nexthop& nh : route.nexthops)
        add(nh.ifindex);
    return out;
}

std::string check_records(const std::vector<record>& records)
{
    if (records.size() > MAX_RECORDS)
        return format("%zu routes are more than a file holds (%u)", records.size(), MAX_RECORDS);
    // The length check comes before p[0] is read, so an empty payload is reported instead of read
    // out of bounds. Routes are numbered from 1 in the messages.
    for (size_t i = 0; i < records.size(); ++i) {
        const payload& p = records[i].bytes;
        if (p.size() < MIN_PAYLOAD || p.size() > MAX_PAYLOAD)
            return format("route %zu: payload length %zu outside %u..%u", i + 1, p.size(), MIN_PAYLOAD, MAX_PAYLOAD);
        if (p[0] != AF_INET)
            return format("route %zu: not an IPv4 route (address family %u)", i + 1, static_cast<unsigned>(p[0]));
        if (const std::string why = check_interfaces(records[i]); !why.empty())
            return format("route %zu: %s", i + 1, why.c_str());
    }
    return "";
}

// Checks nothing itself: a name length is stored in one byte, so a name over 255 bytes would be
// written with a wrong length. One record with a 12-byte payload and no interfaces takes 16 + 4 +
// 12 + 4 + 4 = 40 bytes; an interface named "eth0" adds 9.
std::vector<unsigned char> encode(const std::vector<record>& records)
{
    std::vector<unsigned char> out(MAGIC, MAGIC + sizeof MAGIC);
    put_u32(out, FORMAT_VERSION);
    put_u32(out, static_cast<uint32_t>(records.size()));
    for (const record& r : records) {
        put_u32(out, static_cast<uint32_t>(r.bytes.size()));
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
        put_u32(out, static_cast<uint32_t>(r.interfaces.size()));
        for (const saved_interface& itf : r.interfaces) {
            put_u32(out, itf.index);
            out.push_back(static_cast<unsigned char>(itf.name.size()));
            out.insert(out.end(), itf.name.begin(), itf.name.end());
        }
    }
    // The checksum is computed before put_u32 appends it, so it covers everything from the magic
    // to the last record but not itself.
    put_u32(out, crc32(out.data(), out.size()));
    return out;
}

decoded decode(const unsigned char* data, size_t len)
{
    size_t at = 0;
    // Acts as a reader over memory: the count is capped at what is left, so `at` never passes
    // `len`, and once all is consumed it returns 0, the end of the input.
    return decode([&](unsigned char* out, size_t n) {
        const size_t count = std::min(n, len - at);
        std::memcpy(out, data + at, count);
        at += count;
        return static_cast<ssize_t>(count);
    });
}

// Works in two walks. The first pulls the bytes and checks every length; the second, after the
// checksum matches, builds the records from the offsets noted and needs no bounds checks of its
// own.
decoded decode(const reader& read)
{
    input in{read, {}, {}};
    // Every refusal after a short read names the read error, if there was one.
    const auto cut = [&](std::string why) {
        return refuse(in.read_error.empty() ? std::move(why) : "cannot read it: " + in.read_error);
    };

    const size_t magic_seen = in.take(sizeof MAGIC);
    if (magic_seen == 0)
        return cut("the file is empty");
    // Compares only the bytes that came, so a file holding just "ROD" is called truncated below,
    // while one starting with "XYZ" is not a snapshot file at all.
    if (std::memcmp(in.bytes.data(), MAGIC, magic_seen) != 0)
        return refuse("not a route snapshot file: it does not start with \"RODESNAP\"");
    if (magic_seen < sizeof MAGIC || in.take(HEADER_SIZE - sizeof MAGIC) < HEADER_SIZE - sizeof MAGIC)
        return cut(format("truncated: the header needs %zu bytes, the file has %zu", HEADER_SIZE, in.bytes.size()));

    const uint32_t version = in.u32_at(8);
    if (version < OLDEST_VERSION || version > FORMAT_VERSION)
        return refuse(format("unsupported format version %u (this program reads versions %u to %u)", version,
                             OLDEST_VERSION, FORMAT_VERSION));
    const uint32_t count = in.u32_at(12);
    // Must come before places.reserve, or a damaged count could ask for a huge allocation.
    if (count > MAX_RECORDS)
        return refuse(format("record count %u is above the limit of %u", count, MAX_RECORDS));

    // Where each record's payload and interfaces start, for the second walk.
    struct place {
        size_t payload, length, interfaces;
    };
    // Offsets, not pointers, because in.bytes may move as it grows.
    std::vector<place> places;
    places.reserve(count);
    for (uint32_t i = 1; i <= count; ++i) {
        size_t at = in.bytes.size();
        if (in.take(4) < 4)
            return cut(
                format("truncated or damaged: the length of record %u of %u lies past the end of the file", i, count));
        const uint32_t record_len = in.u32_at(at);
        // Checked before take, which enlarges the buffer by the full length before reading.
        if (record_len < MIN_PAYLOAD || record_len > MAX_PAYLOAD)
            return refuse(format("damaged: record %u of %u has length %u, outside %u..%u", i, count, record_len,
                                 MIN_PAYLOAD, MAX_PAYLOAD));
        at += 4;
        if (const size_t got = in.take(record_len); got < record_len)
            return cut(
                format("truncated or damaged: record %u of %u needs %u bytes, %zu remain", i, count, record_len, got));
        // In a version 1 file the interfaces offset is merely where the next record starts; the
        // second walk does not use it.
        places.push_back({at, record_len, at + record_len});
        if (version < 2)
            continue;

        at += record_len;
        if (in.take(4) < 4)
            return cut(
                format("truncated or damaged: the interface count of record %u of %u lies past the end "
                       "of the file",
                       i, count));
        const uint32_t interfaces = in.u32_at(at);
        if (interfaces > MAX_INTERFACES)
            return refuse(format("damaged: record %u of %u names %u interfaces, more than the %u a payload can", i,
                                 count, interfaces, MAX_INTERFACES));
        for (uint32_t k = 0; k < interfaces; ++k) {
            // Four bytes of index and one of name length, so the length is the last byte taken.
            // The index is left for the second walk.
            if (in.take(5) < 5)
                return cut(
                    format("truncated or damaged: interface %u of record %u of %u lies past the end of "
                           "the file",
                           k + 1, i, count));
            const size_t name_len = in.bytes.back();
            if (name_len == 0 || name_len > MAX_NAME)
                return refuse(
                    format("damaged: interface %u of record %u of %u has a name of %zu bytes, outside "
                           "1..%zu",
                           k + 1, i, count, name_len, MAX_NAME));
            if (in.take(name_len) < name_len)
                return cut(
                    format("truncated or damaged: the name of interface %u of record %u of %u runs past "
                           "the end of the file",
                           k + 1, i, count));
        }
    }
    // The checksum starts here; everything before this offset is what it covers.
    const size_t body = in.bytes.size();
    if (const size_t got = in.take(CHECKSUM_SIZE); got < CHECKSUM_SIZE)
        return cut(format("truncated: the checksum needs %zu bytes, %zu remain", CHECKSUM_SIZE, got));
    // The end of the file must follow.
    if (in.take(1) != 0 || !in.read_error.empty())
        return cut("unexpected bytes after the checksum");
    const uint32_t stored = in.u32_at(body);
    const uint32_t computed = crc32(in.bytes.data(), body);
    if (stored != computed)
        return refuse(format("checksum mismatch: the file says %08x, its contents give %08x", stored, computed));

    decoded result{"", version, {}};
    result.records.reserve(count);
    for (uint32_t i = 1; i <= count; ++i) {
        const place& p = places[i - 1];
        const unsigned char* data = in.bytes.data();
        // Byte 0 of a payload is the rtmsg's address family.
        if (data[p.payload] != AF_INET)
            return refuse(format("record %u of %u is not an IPv4 route (address family %u)", i, count,
                                 static_cast<unsigned>(data[p.payload])));
        // Copies the payload out of in.bytes, which is gone once decode returns.
        record r{payload(data + p.payload, data + p.payload + p.length), {}};
        // Version 1 records skip check_interfaces too: with their empty list it would refuse any
        // route that names an interface.
        if (version >= 2) {
            const uint32_t interfaces = in.u32_at(p.interfaces);
            // Steps over the count to the first entry: index at `at`, name length at `at` + 4,
            // name from `at` + 5. An entry for "eth0" moves `at` on by 9.
            size_t at = p.interfaces + 4;
            for (uint32_t k = 0; k < interfaces; ++k) {
                const size_t name_len = data[at + 4];
                r.interfaces.push_back(
                    {in.u32_at(at), std::string(reinterpret_cast<const char*>(data + at + 5), name_len)});
                at += 5 + name_len;
            }
            if (const std::string why = check_interfaces(r); !why.empty())
                return refuse(format("record %u of %u %s", i, count, why.c_str()));
        }
        result.records.push_back(std::move(r));
    }
    return result;
}

}  // namespace snapshot_file
