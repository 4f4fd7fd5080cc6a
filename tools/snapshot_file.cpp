// Encoding and checking of the snapshot file; the layout is drawn in
// snapshot_file.h.
#include "snapshot_file.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace snapshot_file {

namespace {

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

void put_u32(std::vector<unsigned char>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

uint32_t get_u32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...)
{
    char line[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    return line;
}

decoded refuse(std::string why)
{
    return decoded{std::move(why), {}};
}

}  // namespace

uint32_t crc32(const unsigned char* data, size_t len)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i)
        c = crc_table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::string check_payloads(const std::vector<payload>& payloads)
{
    if (payloads.size() > MAX_RECORDS)
        return format("%zu routes are more than a file holds (%u)", payloads.size(), MAX_RECORDS);
    for (size_t i = 0; i < payloads.size(); ++i) {
        const size_t len = payloads[i].size();
        if (len < MIN_PAYLOAD || len > MAX_PAYLOAD)
            return format("route %zu: payload length %zu outside %u..%u", i + 1, len, MIN_PAYLOAD, MAX_PAYLOAD);
    }
    return "";
}

std::vector<unsigned char> encode(const std::vector<payload>& payloads)
{
    std::vector<unsigned char> out(MAGIC, MAGIC + sizeof MAGIC);
    put_u32(out, FORMAT_VERSION);
    put_u32(out, static_cast<uint32_t>(payloads.size()));
    for (const payload& p : payloads) {
        put_u32(out, static_cast<uint32_t>(p.size()));
        out.insert(out.end(), p.begin(), p.end());
    }
    put_u32(out, crc32(out.data(), out.size()));
    return out;
}

decoded decode(const unsigned char* data, size_t len)
{
    if (len == 0)
        return refuse("the file is empty");
    const size_t magic_seen = len < sizeof MAGIC ? len : sizeof MAGIC;
    if (std::memcmp(data, MAGIC, magic_seen) != 0)
        return refuse("not a route snapshot file: it does not start with \"RODESNAP\"");
    if (len < HEADER_SIZE)
        return refuse(format("truncated: the header needs %zu bytes, the file has %zu", HEADER_SIZE, len));

    const uint32_t version = get_u32(data + 8);
    if (version != FORMAT_VERSION)
        return refuse(format("unsupported format version %u (this program reads version %u)", version, FORMAT_VERSION));
    const uint32_t count = get_u32(data + 12);
    if (count > MAX_RECORDS)
        return refuse(format("record count %u is above the limit of %u", count, MAX_RECORDS));

    // Walk the records before keeping any, so that a bad length anywhere
    // refuses the whole file.
    size_t at = HEADER_SIZE;
    for (uint32_t i = 1; i <= count; ++i) {
        if (len - at < 4)
            return refuse(
                format("truncated or damaged: the length of record %u of %u lies past the end "
                       "of the file",
                       i, count));
        const uint32_t record_len = get_u32(data + at);
        if (record_len < MIN_PAYLOAD || record_len > MAX_PAYLOAD)
            return refuse(format("damaged: record %u of %u has length %u, outside %u..%u", i, count, record_len,
                                 MIN_PAYLOAD, MAX_PAYLOAD));
        at += 4;
        if (len - at < record_len)
            return refuse(format("truncated or damaged: record %u of %u needs %u bytes, %zu remain", i, count,
                                 record_len, len - at));
        at += record_len;
    }
    if (len - at < CHECKSUM_SIZE)
        return refuse(format("truncated: the checksum needs %zu bytes, %zu remain", CHECKSUM_SIZE, len - at));
    if (len - at > CHECKSUM_SIZE)
        return refuse(format("%zu unexpected bytes after the checksum", len - at - CHECKSUM_SIZE));
    const uint32_t stored = get_u32(data + at);
    const uint32_t computed = crc32(data, at);
    if (stored != computed)
        return refuse(format("checksum mismatch: the file says %08x, its contents give %08x", stored, computed));

    decoded result;
    result.payloads.reserve(count);
    at = HEADER_SIZE;
    for (uint32_t i = 1; i <= count; ++i) {
        const uint32_t record_len = get_u32(data + at);
        at += 4;
        // Byte 0 of a payload is the rtmsg's address family.
        if (data[at] != AF_INET)
            return refuse(format("record %u of %u is not an IPv4 route (address family %u)", i, count,
                                 static_cast<unsigned>(data[at])));
        result.payloads.emplace_back(data + at, data + at + record_len);
        at += record_len;
    }
    return result;
}

}  // namespace snapshot_file
