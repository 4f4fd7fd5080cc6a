// SPDX-License-Identifier: MIT
// Encoding and checking of the snapshot file; the layout is drawn in
// snapshot/file.h.
#include "snapshot/file.h"

#include "netlink/netlink.h"
#include "kinds/interfaces.h"
#include "kinds/nexthop_object.h"
#include "kinds/rule.h"
#include "kinds/route/lifetime.h"
#include "kinds/route/payload.h"
#include "text/escape.h"
#include "text/format.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <linux/fib_rules.h>
#include <linux/nexthop.h>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace snapshot_file {

namespace {

// Slicing by eight: eight tables, eight bytes a step.
constexpr std::array<std::array<uint32_t, 256>, 8> make_crc_tables()
{
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
        for (size_t k = 1; k < 8; ++k)
            t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
    return t;
}

constexpr auto crc_tables = make_crc_tables();

#if defined(__x86_64__)
#define RODE_CARRYLESS __attribute__((target("pclmul,sse4.1")))

RODE_CARRYLESS __m128i load(const unsigned char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// `lane` moved forward by the distance `k` stands for, onto `next`.
RODE_CARRYLESS __m128i fold(__m128i lane, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11)), next);
}

// The register of the CRC (before its final inversion) continued over `len`
// bytes, a multiple of 16 and at least 64, by carry-less multiplication:
// four 16-byte lanes folded forward 64 bytes a step, then into one lane, 16
// bytes a step, then reduced to 32 bits (Barrett), as Intel's "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ" does it. The
// constants are powers of x modulo the CRC's polynomial for the distances
// folded (512 and 128 bits), bit-reflected, then the polynomial and its
// Barrett quotient; a unit test holds the result to the CRC's definition.
RODE_CARRYLESS uint32_t crc32_folded(const unsigned char* data, size_t len, uint32_t c)
{
    __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x2 = load(data + 16);
    __m128i x3 = load(data + 32);
    __m128i x4 = load(data + 48);
    data += 64;
    len -= 64;
    const __m128i four_lanes = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    for (; len >= 64; data += 64, len -= 64) {
        x1 = fold(x1, four_lanes, load(data));
        x2 = fold(x2, four_lanes, load(data + 16));
        x3 = fold(x3, four_lanes, load(data + 32));
        x4 = fold(x4, four_lanes, load(data + 48));
    }
    const __m128i one_lane = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    x1 = fold(x1, one_lane, x2);
    x1 = fold(x1, one_lane, x3);
    x1 = fold(x1, one_lane, x4);
    for (; len >= 16; data += 16, len -= 16)
        x1 = fold(x1, one_lane, load(data));
    // 128 bits to 64, then to 32 and a carry.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, one_lane, 0x10));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), _mm_set_epi64x(0, 0x0163cd6124), 0x00),
                       _mm_srli_si128(x1, 4));
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, q), 1));
}

bool has_carryless_multiply()
{
    // CPUID leaf 1 asked once, when first needed: __builtin_cpu_supports
    // would link in a constructor that asks the processor for its whole
    // feature table at every start of the tool (each query a trap to the
    // hypervisor in a virtual machine).
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSE4_1) != 0;
    }();
    return has;
}
#undef RODE_CARRYLESS
#endif

// The product of two polynomials modulo the CRC's, bit-reflected as the
// CRC's registers are.
uint32_t multiply_modulo(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if ((a & bit) != 0)
            product ^= b;
        b = (b & 1) != 0 ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return product;
}

// x to the power 8 * bytes, modulo the CRC's polynomial: what appending
// that many zero bytes does to a CRC register.
uint32_t power_of_bytes(uint64_t bytes)
{
    uint32_t result = 1u << 31;  // x^0
    uint32_t square = 1u << 23;  // x^8
    for (; bytes != 0; bytes >>= 1) {
        if ((bytes & 1) != 0)
            result = multiply_modulo(square, result);
        square = multiply_modulo(square, square);
    }
    return result;
}

void put_u16(std::vector<unsigned char>& out, uint16_t value)
{
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

void put_u32(std::vector<unsigned char>& out, uint32_t value)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    out.insert(out.end(), bytes, bytes + 4);
}

void put_u64(std::vector<unsigned char>& out, uint64_t value)
{
    for (int shift = 0; shift < 64; shift += 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

uint32_t get_u32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t get_u16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint64_t get_u64(const unsigned char* p)
{
    return get_u32(p) | uint64_t{get_u32(p + 4)} << 32;
}

using text_format::format;

decoded refuse(std::string why)
{
    decoded d;
    d.error = std::move(why);
    return d;
}

// The bytes read so far, kept for the checksum and the records; `at` is
// where parsing stands. Reads ask for whole chunks, so that a file of small
// fields costs few reads, and the buffer grows only with bytes that came.
struct input {
    static constexpr size_t FIRST_CHUNK = 64 << 10;
    static constexpr size_t CHUNK = 1 << 20;

    const reader& read;
    std::vector<unsigned char> bytes;
    size_t filled = 0;
    size_t at = 0;
    bool ended = false;
    bool reserved = false;
    std::string read_error;

    // Reserves room for an input known to hold `size` bytes, and one more
    // to see its end, so that the buffer is allocated once instead of being
    // copied into a larger one as it grows. Without room for that much it
    // grows with what comes, as for an input of unknown size.
    void reserve(size_t size)
    {
        if (size == 0 || size >= bytes.max_size())
            return;
        try {
            bytes.reserve(size + 1);
            reserved = true;
        } catch (const std::bad_alloc&) {
            reserved = false;
        }
    }

    // Makes up to `n` bytes from `at` on available; returns how many are.
    size_t need(size_t n)
    {
        while (filled - at < n && !ended) {
            // Chunks grow with what came, from 64 KiB to 1 MiB: a small
            // file costs a small buffer, a large one few reads.
            const size_t missing = n - (filled - at);
            size_t want = std::max(missing, std::clamp(filled, FIRST_CHUNK, CHUNK));
            // A buffer reserved for the whole input is never outgrown for a
            // chunk's sake, only by bytes that truly came beyond it.
            if (reserved && filled + missing <= bytes.capacity())
                want = std::min(want, bytes.capacity() - filled);
            if (bytes.size() < filled + want)
                bytes.resize(filled + want);
            const ssize_t r = read(bytes.data() + filled, want);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                read_error = std::strerror(errno);
                ended = true;
            } else if (r == 0) {
                ended = true;
            } else {
                filled += static_cast<size_t>(r);
            }
        }
        return std::min(n, filled - at);
    }
    // Takes `n` bytes; false when fewer remain.
    bool take(size_t n)
    {
        if (need(n) < n)
            return false;
        at += n;
        return true;
    }
    uint32_t u32_at(size_t offset) const { return get_u32(bytes.data() + offset); }
};

// A set of interface indexes (never 0) in a table of its own, so that a
// payload of thousands of nexthops is walked once.
struct index_set {
    std::vector<uint32_t> slots;
    std::vector<uint32_t> small;

    void clear(size_t expected)
    {
        small.clear();
        slots.clear();
        if (expected > 16) {
            size_t size = 64;
            while (size < expected * 2)
                size *= 2;
            slots.assign(size, 0);
        }
    }
    // False when the index was there already.
    bool insert(uint32_t index)
    {
        if (slots.empty()) {
            if (std::find(small.begin(), small.end(), index) != small.end())
                return false;
            small.push_back(index);
            return true;
        }
        const size_t mask = slots.size() - 1;
        for (size_t i = (size_t{index} * 0x9E3779B1u) & mask;; i = (i + 1) & mask) {
            if (slots[i] == index)
                return false;
            if (slots[i] == 0) {
                slots[i] = index;
                return true;
            }
        }
    }
};

std::string check_names(std::span<const unsigned char> payload, interface_list names)
{
    thread_local std::vector<uint32_t> indexes;
    interface_indexes(payload, indexes);
    if (names.size() != indexes.size())
        return format("names %u interfaces, its payload %zu", names.size(), indexes.size());
    size_t i = 0;
    for (const interface_name itf : names) {
        if (itf.index != indexes[i])
            return format("names interface index %u where its payload has %u", itf.index, indexes[i]);
        if (!rtnl::valid_interface_name(itf.name.data(), itf.name.size())) {
            std::string shown = text_escape::escape_control(itf.name);
            return format("interface index %u has the name \"%s\", which the kernel could not hold", itf.index,
                          shown.c_str());
        }
        ++i;
    }
    return "";
}

// The records of a routes section (or of a version 1 or 2 file) from
// `in.at` on: checks every length and name as it reads them and notes where
// each record lies. `count` is the section's claim: it bounds the loop, never
// an allocation.
std::string read_records(input& in, uint32_t count, bool with_names, route_records& out)
{
    const auto cut = [&](const std::string& why) {
        return in.read_error.empty() ? why : "cannot read it: " + in.read_error;
    };
    for (uint32_t i = 1; i <= count; ++i) {
        if (!in.take(4))
            return cut(
                format("truncated or damaged: the length of record %u of %u lies past the end of the file", i, count));
        const uint32_t len = in.u32_at(in.at - 4);
        if (len < MIN_PAYLOAD || len > MAX_PAYLOAD)
            return format("damaged: record %u of %u has length %u, outside %u..%u", i, count, len, MIN_PAYLOAD,
                          MAX_PAYLOAD);
        const uint64_t payload_at = in.at;
        if (!in.take(len))
            return cut(format("truncated or damaged: record %u of %u needs %u bytes, %zu remain", i, count, len,
                              in.filled - in.at));
        if (with_names) {
            if (!in.take(4))
                return cut(
                    format("truncated or damaged: the interface count of record %u of %u lies past the end of the file",
                           i, count));
            const uint32_t interfaces = in.u32_at(in.at - 4);
            if (interfaces > MAX_INTERFACES)
                return format("damaged: record %u of %u names %u interfaces, more than the %u a payload can", i, count,
                              interfaces, MAX_INTERFACES);
            for (uint32_t k = 1; k <= interfaces; ++k) {
                if (!in.take(5))
                    return cut(
                        format("truncated or damaged: interface %u of record %u of %u lies past the end of the file", k,
                               i, count));
                const size_t name_len = in.bytes[in.at - 1];
                if (name_len == 0 || name_len > MAX_NAME)
                    return format("damaged: interface %u of record %u of %u has a name of %zu bytes, outside 1..%zu", k,
                                  i, count, name_len, MAX_NAME);
                if (!in.take(name_len))
                    return cut(format(
                        "truncated or damaged: the name of interface %u of record %u of %u runs past the end of the "
                        "file",
                        k, i, count));
            }
        }
        out.places.push_back(payload_at);
    }
    return "";
}

// The records of a deadlines section from `in.at` on, each index greater
// than the one before; which routes they name is checked once every section
// is read.
std::string read_deadlines(input& in, uint32_t count, uint64_t length, uint16_t family, bool& seen,
                           std::vector<deadline>& out)
{
    if (family != AF_INET6)
        return format("holds deadlines of routes of address family %u; only IPv6 routes (%u) expire",
                      static_cast<unsigned>(family), static_cast<unsigned>(AF_INET6));
    if (seen)
        return "is a second section of deadlines";
    seen = true;
    const unsigned long long take = uint64_t{count} * DEADLINE_SIZE;
    if (length != take)
        return format("damaged: it says it holds %llu bytes, where its %u deadlines take %llu",
                      static_cast<unsigned long long>(length), count, take);
    for (uint32_t i = 1; i <= count; ++i) {
        if (!in.take(DEADLINE_SIZE))
            return format("truncated or damaged: deadline %u of %u lies past the end of the file", i, count);
        const unsigned char* at = in.bytes.data() + in.at - DEADLINE_SIZE;
        const deadline d{get_u32(at), get_u64(at + 4)};
        if (!out.empty() && d.route <= out.back().route)
            return format("deadline %u of %u names route %u, after a deadline of route %u", i, count, d.route,
                          out.back().route);
        out.push_back(d);
    }
    return "";
}

// "" when every deadline names an IPv6 route of the file that expires.
std::string check_deadlines(const decoded& file)
{
    for (size_t i = 0; i < file.deadlines6.size(); ++i) {
        const deadline& d = file.deadlines6[i];
        if (d.route >= file.routes6.size())
            return format("deadline %zu of %zu names IPv6 route %u, and the file holds %zu", i + 1,
                          file.deadlines6.size(), d.route, file.routes6.size());
        if (route_lifetime::ticks_left(file.routes6.payload(d.route)) == 0)
            return format("deadline %zu of %zu names IPv6 route %u, which does not expire", i + 1,
                          file.deadlines6.size(), d.route);
    }
    return "";
}

// The selection section whose header was just read: at most one, of family
// AF_UNSPEC, 8 bytes a record, each a table from 1 or a protocol up to 255.
std::string read_selection(input& in, uint32_t s, uint32_t sections, uint16_t family, uint32_t count, uint64_t length,
                           decoded& out)
{
    constexpr uint64_t RECORD = 8;
    if (out.has_selection)
        return format("section %u of %u is a second selection section", s, sections);
    if (family != AF_UNSPEC)
        return format("section %u of %u is a selection of address family %u; a selection has none (%u)", s, sections,
                      family, static_cast<unsigned>(AF_UNSPEC));
    const uint64_t needed = RECORD * count;
    if (length != needed)
        return format("damaged: section %u of %u says it holds %llu bytes, its %u selection records take %llu", s,
                      sections, static_cast<unsigned long long>(length), count,
                      static_cast<unsigned long long>(needed));
    out.has_selection = true;
    for (uint32_t i = 1; i <= count; ++i) {
        if (!in.take(RECORD))
            return format("truncated or damaged: selection record %u of %u lies past the end of the file", i, count);
        const uint32_t what = in.u32_at(in.at - RECORD);
        const uint32_t value = in.u32_at(in.at - 4);
        if (what == SELECTED_TABLE && value != 0)
            out.selected.tables.push_back(value);
        else if (what == SELECTED_PROTOCOL && value <= UINT8_MAX)
            out.selected.protocols.push_back(static_cast<uint8_t>(value));
        else
            return format("section %u of %u: selection record %u of %u selects %s %u, which names none", s, sections, i,
                          count,
                          what == SELECTED_TABLE      ? "table"
                          : what == SELECTED_PROTOCOL ? "protocol"
                                                      : "by kind",
                          what == SELECTED_TABLE || what == SELECTED_PROTOCOL ? value : what);
    }
    return "";
}

// The sections of a version 3 file, from `in.at` on: at most one of each
// kind and family, routes and rules of IPv4 and of IPv6, nexthop objects of
// every family.
std::string read_sections(input& in, uint32_t sections, decoded& out)
{
    const auto cut = [&](const std::string& why) {
        return in.read_error.empty() ? why : "cannot read it: " + in.read_error;
    };
    out.has_routes = false;
    bool seen_deadlines = false;
    for (uint32_t s = 1; s <= sections; ++s) {
        if (!in.take(SECTION_HEADER_SIZE))
            return cut(format("truncated or damaged: the header of section %u of %u lies past the end of the file", s,
                              sections));
        const unsigned char* h = in.bytes.data() + in.at - SECTION_HEADER_SIZE;
        const uint16_t kind = get_u16(h);
        const uint16_t family = get_u16(h + 2);
        const uint32_t count = get_u32(h + 4);
        const uint64_t length = get_u64(h + 8);
        const bool nexthops = kind == static_cast<uint16_t>(section_kind::nexthops);
        const bool rules = kind == static_cast<uint16_t>(section_kind::rules);
        const bool inet6 = family == AF_INET6;
        if (kind == static_cast<uint16_t>(section_kind::deadlines)) {
            if (std::string why = read_deadlines(in, count, length, family, seen_deadlines, out.deadlines6);
                !why.empty())
                return cut(format("section %u of %u: %s", s, sections, why.c_str()));
            continue;
        }
        if (kind == static_cast<uint16_t>(section_kind::selection)) {
            if (std::string why = read_selection(in, s, sections, family, count, length, out); !why.empty())
                return cut(why);
            continue;
        }
        if (kind != static_cast<uint16_t>(section_kind::routes) && !nexthops && !rules)
            return format(
                "section %u of %u is of kind %u, which this program does not know (it reads kinds 1, "
                "routes, 2, nexthop objects, 3, rules, 4, deadlines, and 5, the selection)",
                s, sections, kind);
        if (nexthops && family != AF_UNSPEC)
            return format(
                "section %u of %u holds nexthop objects of address family %u; this program reads them "
                "as one section of every family (%u)",
                s, sections, family, static_cast<unsigned>(AF_UNSPEC));
        if (!nexthops && family != AF_INET && !inet6)
            return format("section %u of %u holds %s of address family %u; this program reads IPv4 (%u) and IPv6 (%u)",
                          s, sections, rules ? "rules" : "routes", family, static_cast<unsigned>(AF_INET),
                          static_cast<unsigned>(AF_INET6));
        bool& seen = nexthops ? out.has_nexthops
                     : rules  ? (inet6 ? out.has_rules6 : out.has_rules)
                              : (inet6 ? out.has_routes6 : out.has_routes);
        if (seen)
            return format("section %u of %u is a second section of %s %s", s, sections,
                          nexthops ? "nexthop"
                          : inet6  ? "IPv6"
                                   : "IPv4",
                          nexthops ? "objects"
                          : rules  ? "rules"
                                   : "routes");
        seen = true;
        route_records& records = nexthops ? out.nexthops
                                 : rules  ? (inet6 ? out.rules6 : out.rules)
                                          : (inet6 ? out.routes6 : out.routes);
        const size_t start = in.at;
        records.family = family;
        records.records_begin = start;
        if (std::string why = read_records(in, count, true, records); !why.empty())
            return format("section %u of %u: %s", s, sections, why.c_str());
        if (in.at - start != length)
            return format("damaged: section %u of %u says it holds %llu bytes, its %u records take %zu", s, sections,
                          static_cast<unsigned long long>(length), count, in.at - start);
        records.records_end = in.at;
    }
    return "";
}

// A nexthop or rules section's records moved into a buffer of their own
// (the routes keep the file's).
void own_bytes(route_records& records, const std::vector<unsigned char>& file)
{
    records.bytes.assign(file.begin() + static_cast<ptrdiff_t>(records.records_begin),
                         file.begin() + static_cast<ptrdiff_t>(records.records_end));
    for (uint64_t& place : records.places)
        place -= records.records_begin;
    records.records_end -= records.records_begin;
    records.records_begin = 0;
}

// "" when a nexthop object's record reads as the kernel would read it and
// names exactly its NHA_OIF (or nothing), with a name the kernel could hold.
std::string check_nexthop(const route_records& records, size_t i)
{
    const std::span<const unsigned char> payload = records.payload(i);
    const interface_list names = records.interfaces(i);
    const nexthop_object::decoded d =
        nexthop_object::decode(payload.data(), payload.size(), interfaces::names_of(names));
    if (!d.error.empty())
        return d.error;
    if (d.value.id == 0)
        return "has id 0, where the kernel would pick an id of its own";
    static constexpr unsigned char unspecified[16] = {};
    if (d.value.gateway_family == AF_INET6 && std::memcmp(d.value.gateway, unspecified, 16) == 0)
        return "has the gateway ::, which the kernel drops";
    const uint32_t want = d.value.oif != 0 ? 1 : 0;
    if (names.size() != want || (want == 1 && (*names.begin()).index != d.value.oif))
        return format("names %u interfaces where its payload names %u", names.size(), want);
    if (want == 1 && !rtnl::valid_interface_name(d.value.device.data(), d.value.device.size()))
        return format("interface index %u has the name \"%s\", which the kernel could not hold", d.value.oif,
                      text_escape::escape_control(d.value.device).c_str());
    return "";
}

// A saved object's flags other than those a request sets are the kernel's
// report of its state then (dead, linkdown, offload, trap): they are read
// as cleared, as the object is made again, so that nothing prints one flag
// and installs another.
void keep_request_flags(route_records& nexthops)
{
    for (const uint64_t place : nexthops.places) {
        unsigned char* header = nexthops.bytes.data() + place;
        nhmsg h;
        std::memcpy(&h, header, sizeof h);
        h.nh_flags &= nexthop_object::REQUEST_FLAGS;
        std::memcpy(header, &h, sizeof h);
    }
}

// The kernel reports a route through a blackhole object (or a group of
// one) as a blackhole whatever type it holds: a route of the file through
// one of the file's that says another type would be printed as one type and
// held as another. "" or the first such route.
std::string blackhole_type_fault(const decoded& file)
{
    std::vector<uint32_t> blackholes;
    std::vector<nexthop_object::object> groups;
    for (size_t i = 0; i < file.nexthops.size(); ++i) {
        const std::span<const unsigned char> p = file.nexthops.payload(i);
        nexthop_object::object o = nexthop_object::decode(p.data(), p.size(), {}).value;
        if (o.blackhole)
            blackholes.push_back(o.id);
        else if (o.is_group)
            groups.push_back(std::move(o));
    }
    if (blackholes.empty())
        return "";
    for (const nexthop_object::object& g : groups)
        if (std::any_of(g.group.begin(), g.group.end(), [&](const nexthop_object::member& m) {
                return std::find(blackholes.begin(), blackholes.end(), m.id) != blackholes.end();
            }))
            blackholes.push_back(g.id);
    std::sort(blackholes.begin(), blackholes.end());
    for (const route_records* routes : {&file.routes, &file.routes6})
        for (size_t i = 0; i < routes->size(); ++i) {
            const std::span<const unsigned char> p = routes->payload(i);
            if (p[offsetof(rtmsg, rtm_type)] == RTN_BLACKHOLE)
                continue;
            const route_payload::route_info r = route_payload::decode(p.data(), p.size());
            if (r.has_nhid && std::binary_search(blackholes.begin(), blackholes.end(), r.nhid))
                return format(
                    "%s %zu of %zu: type %u through nexthop object %u, a blackhole, which the kernel reports as "
                    "type blackhole (%u)",
                    routes == &file.routes ? "record" : "IPv6 route", i + 1, routes->size(),
                    static_cast<unsigned>(r.type), r.nhid, static_cast<unsigned>(RTN_BLACKHOLE));
        }
    return "";
}

std::string check_rule(const route_records& records, size_t i)
{
    const std::span<const unsigned char> payload = records.payload(i);
    if (payload[0] != records.family)
        return format("is not a rule of address family %u (its family is %u)", static_cast<unsigned>(records.family),
                      static_cast<unsigned>(payload[0]));
    if (records.interfaces(i).size() != 0)
        return "names interfaces, which a rule holds by name";
    const policy_rule::decoded d = policy_rule::decode(payload.data(), payload.size());
    if (!d.error.empty())
        return d.error;
    if (d.value.action == FR_ACT_TO_TBL && d.value.table == 0 && !(d.value.has_l3mdev && d.value.l3mdev != 0))
        return "looks up table 0, where the kernel would pick an unused table of its own";
    return "";
}

}  // namespace

interface_name interface_list::iterator::operator*() const
{
    return {get_u32(at), std::string_view(reinterpret_cast<const char*>(at + 5), at[4])};
}

interface_list::iterator& interface_list::iterator::operator++()
{
    at += 5 + at[4];
    --left;
    return *this;
}

const deadline* deadline_of(const std::vector<deadline>& deadlines, size_t route)
{
    const auto at = std::lower_bound(deadlines.begin(), deadlines.end(), route,
                                     [](const deadline& d, size_t r) { return d.route < r; });
    return at != deadlines.end() && at->route == route ? &*at : nullptr;
}

std::span<const unsigned char> route_records::payload(size_t i) const
{
    const uint64_t at = places[i];
    return {bytes.data() + at, get_u32(bytes.data() + at - 4)};
}

interface_list route_records::interfaces(size_t i) const
{
    if (!has_interface_lists)
        return {};
    const unsigned char* end = bytes.data() + places[i] + get_u32(bytes.data() + places[i] - 4);
    return {end + 4, get_u32(end)};
}

namespace {

// One record in the file's layout: the payload's length, the payload, the
// interface list.
void put_record(std::vector<unsigned char>& out, std::span<const unsigned char> payload,
                std::span<const interface_name> names)
{
    put_u32(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    put_u32(out, static_cast<uint32_t>(names.size()));
    for (const interface_name& itf : names) {
        put_u32(out, itf.index);
        out.push_back(static_cast<unsigned char>(itf.name.size()));
        out.insert(out.end(), itf.name.begin(), itf.name.end());
    }
}

}  // namespace

void route_records::append(std::span<const unsigned char> payload, std::span<const interface_name> names)
{
    if (bytes.empty()) {
        bytes.resize(HEADER_SIZE + SECTION_HEADER_SIZE);
        records_begin = records_end = bytes.size();
    }
    places.push_back(bytes.size() + 4);
    put_record(bytes, payload, names);
    records_end = bytes.size();
}

uint32_t crc32(const unsigned char* data, size_t len, uint32_t crc)
{
    uint32_t c = ~crc;
#if defined(__x86_64__)
    if (constexpr size_t FOLDED_FROM = 256; len >= FOLDED_FROM && has_carryless_multiply()) {
        const size_t whole = len & ~size_t{15};
        c = crc32_folded(data, whole, c);
        data += whole;
        len -= whole;
    }
#endif
    while (len >= 8) {
        const uint32_t lo = c ^ get_u32(data);
        const uint32_t hi = get_u32(data + 4);
        c = crc_tables[7][lo & 0xFF] ^ crc_tables[6][(lo >> 8) & 0xFF] ^ crc_tables[5][(lo >> 16) & 0xFF] ^
            crc_tables[4][lo >> 24] ^ crc_tables[3][hi & 0xFF] ^ crc_tables[2][(hi >> 8) & 0xFF] ^
            crc_tables[1][(hi >> 16) & 0xFF] ^ crc_tables[0][hi >> 24];
        data += 8;
        len -= 8;
    }
    for (size_t i = 0; i < len; ++i)
        c = crc_tables[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b)
{
    return multiply_modulo(power_of_bytes(len_b), crc_a) ^ crc_b;
}

void interface_indexes(std::span<const unsigned char> payload, std::vector<uint32_t>& out)
{
    out.clear();
    if (payload.size() < sizeof(rtmsg))
        return;
    // One walk for the first RTA_OIF and the first RTA_MULTIPATH, as the
    // kernel's index keeps them.
    uint32_t oif = 0;
    bool oif_seen = false;
    rtnl::attribute_run multipath{};
    bool multipath_seen = false;
    rtnl::attribute_walker walk(rtnl::payload_attributes(payload.data(), payload.size(), sizeof(rtmsg)));
    rtnl::attribute a;
    while (walk.next(a)) {
        if (a.type == RTA_OIF && !oif_seen) {
            oif_seen = true;
            rtnl::read_u32(a, &oif);
        } else if (a.type == RTA_MULTIPATH && !multipath_seen) {
            multipath_seen = true;
            multipath = {a.data, a.len};
        }
    }
    if (oif != 0)
        out.push_back(oif);
    if (!multipath_seen)
        return;
    thread_local index_set seen;
    seen.clear(multipath.len / sizeof(rtnexthop) + 1);
    if (oif != 0)
        seen.insert(oif);
    // Index 0 is no interface: a nexthop the kernel resolves by its gateway.
    route_payload::for_each_nexthop(multipath.data, multipath.len,
                                    [&](const rtnexthop& nh, const unsigned char*, size_t) {
                                        const auto index = static_cast<uint32_t>(nh.rtnh_ifindex);
                                        if (index != 0 && seen.insert(index))
                                            out.push_back(index);
                                    });
}

std::string check_record(std::span<const unsigned char> payload, uint16_t family, const interface_list* names)
{
    if (payload.size() < MIN_PAYLOAD || payload.size() > MAX_PAYLOAD)
        return format("payload length %zu outside %u..%u", payload.size(), MIN_PAYLOAD, MAX_PAYLOAD);
    if (payload[0] != family)
        return format("is not a route of address family %u (its rtm_family is %u)", family,
                      static_cast<unsigned>(payload[0]));
    if (std::string why = route_payload::check(payload.data(), payload.size()); !why.empty())
        return why;
    return names != nullptr ? check_names(payload, *names) : "";
}

namespace {

void put_section_header(std::vector<unsigned char>& out, section_kind kind, uint16_t family, size_t count,
                        uint64_t length)
{
    put_u16(out, static_cast<uint16_t>(kind));
    put_u16(out, family);
    put_u32(out, static_cast<uint32_t>(count));
    put_u64(out, length);
}

void put_section_header(std::vector<unsigned char>& out, section_kind kind, const route_records& records,
                        uint64_t length)
{
    put_section_header(out, kind, records.family, records.size(), length);
}

// The deadlines section, when there are deadlines.
void put_deadlines(std::vector<unsigned char>& out, const std::vector<deadline>& deadlines)
{
    if (deadlines.empty())
        return;
    put_section_header(out, section_kind::deadlines, AF_INET6, deadlines.size(), deadlines.size() * DEADLINE_SIZE);
    for (const deadline& d : deadlines) {
        put_u32(out, d.route);
        put_u64(out, d.at);
    }
}

// The selection section, header and records.
void put_selection(std::vector<unsigned char>& out, const selection& selected)
{
    constexpr uint64_t RECORD = 8;
    const size_t count = selected.tables.size() + selected.protocols.size();
    put_section_header(out, section_kind::selection, AF_UNSPEC, count, RECORD * count);
    for (const uint32_t table : selected.tables) {
        put_u32(out, SELECTED_TABLE);
        put_u32(out, table);
    }
    for (const uint8_t protocol : selected.protocols) {
        put_u32(out, SELECTED_PROTOCOL);
        put_u32(out, protocol);
    }
}

void put_headers(std::vector<unsigned char>& out, uint16_t family, size_t count, uint64_t length, uint32_t sections)
{
    // Grown and copied into rather than inserted: gcc 12 at -O3 takes the
    // insert of the 8 magic bytes into a small reserved vector for an overflow.
    const size_t at = out.size();
    out.resize(at + sizeof MAGIC);
    std::memcpy(out.data() + at, MAGIC, sizeof MAGIC);
    put_u32(out, FORMAT_VERSION);
    put_u32(out, sections);
    put_section_header(out, section_kind::routes, family, count, length);
}

void put_headers(std::vector<unsigned char>& out, const route_records& routes, uint64_t length, uint32_t sections)
{
    put_headers(out, routes.family, routes.size(), length, sections);
}

// The file's headers and its routes section, without the checksum: in the
// records' own buffer when append built them (room for the headers in
// front), else copied.
std::vector<unsigned char> routes_part(route_records&& routes, uint32_t sections)
{
    constexpr size_t front = HEADER_SIZE + SECTION_HEADER_SIZE;
    const size_t length = routes.records_end - routes.records_begin;
    std::vector<unsigned char> out;
    if (routes.records_begin == front && routes.records_end == routes.bytes.size()) {
        out = std::move(routes.bytes);
        std::vector<unsigned char> head;
        head.reserve(front);
        put_headers(head, routes, length, sections);
        std::copy(head.begin(), head.end(), out.begin());
    } else {
        out.reserve(front + length + CHECKSUM_SIZE);
        put_headers(out, routes, length, sections);
        out.insert(out.end(), routes.bytes.begin() + static_cast<ptrdiff_t>(routes.records_begin),
                   routes.bytes.begin() + static_cast<ptrdiff_t>(routes.records_end));
    }
    routes = route_records{};
    return out;
}

}  // namespace

namespace {

// check_saved of a payload and its names, in a record or not yet.
template <typename Names>
std::string saved_fault(std::span<const unsigned char> payload, const Names& names)
{
    if (payload.size() < MIN_PAYLOAD || payload.size() > MAX_PAYLOAD)
        return format("payload length %zu outside %u..%u", payload.size(), MIN_PAYLOAD, MAX_PAYLOAD);
    if (std::string why = route_payload::check(payload.data(), payload.size()); !why.empty())
        return why;
    for (const interface_name itf : names)
        if (!rtnl::valid_interface_name(itf.name.data(), itf.name.size()))
            return format("interface index %u has the name \"%s\", which the kernel could not hold", itf.index,
                          text_escape::escape_control(itf.name).c_str());
    return "";
}

}  // namespace

std::string check_saved(const route_records& routes, size_t i)
{
    return saved_fault(routes.payload(i), routes.interfaces(i));
}

std::vector<unsigned char> encode(const route_records& routes)
{
    const size_t length = routes.records_end - routes.records_begin;
    std::vector<unsigned char> out;
    out.reserve(HEADER_SIZE + SECTION_HEADER_SIZE + length + CHECKSUM_SIZE);
    put_headers(out, routes, length, 1);
    out.insert(out.end(), routes.bytes.begin() + static_cast<ptrdiff_t>(routes.records_begin),
               routes.bytes.begin() + static_cast<ptrdiff_t>(routes.records_end));
    put_u32(out, crc32(out.data(), out.size()));
    return out;
}

std::vector<unsigned char> encode(route_records&& routes)
{
    std::vector<unsigned char> out = routes_part(std::move(routes), 1);
    put_u32(out, crc32(out.data(), out.size()));
    return out;
}

std::vector<unsigned char> encode(route_records&& routes, const route_records& nexthops, const route_records& rules)
{
    return encode(std::move(routes), nexthops, &rules, nullptr, nullptr);
}

std::vector<unsigned char> encode(route_records&& routes, const route_records& nexthops, const route_records* rules,
                                  const route_records* routes6, const route_records* rules6,
                                  const std::vector<deadline>& deadlines6, const selection* selected)
{
    const uint32_t sections = 2u + (rules != nullptr ? 1u : 0u) + (routes6 != nullptr ? 1u : 0u) +
                              (rules6 != nullptr ? 1u : 0u) + (deadlines6.empty() ? 0u : 1u) +
                              (selected != nullptr ? 1u : 0u);
    std::vector<unsigned char> out = routes_part(std::move(routes), sections);
    // Room for every section at once, so that the routes' buffer grows (and
    // is copied) at most once; the checksum is made once, at the end.
    const auto length = [](const route_records* r) { return r == nullptr ? 0 : r->records_end - r->records_begin; };
    out.reserve(out.size() + 4 * SECTION_HEADER_SIZE + length(&nexthops) + length(rules) + length(routes6) +
                length(rules6) + CHECKSUM_SIZE);
    const auto put_section = [&](section_kind kind, const route_records* records) {
        if (records == nullptr)
            return;
        put_section_header(out, kind, *records, length(records));
        out.insert(out.end(), records->bytes.begin() + static_cast<ptrdiff_t>(records->records_begin),
                   records->bytes.begin() + static_cast<ptrdiff_t>(records->records_end));
    };
    put_section(section_kind::nexthops, &nexthops);
    put_section(section_kind::rules, rules);
    put_section(section_kind::routes, routes6);
    put_section(section_kind::rules, rules6);
    put_deadlines(out, deadlines6);
    if (selected != nullptr)
        put_selection(out, *selected);
    put_u32(out, crc32(out.data(), out.size()));
    return out;
}

namespace {

// The bytes a stream holds before putting them: large writes, little memory.
constexpr size_t STREAM_BUFFER = 1 << 20;

}  // namespace

bool file_stream::begin(uint16_t routes_family)
{
    family = routes_family;
    routes = 0;
    failed = false;
    crc = 0;
    length = 0;
    routes_length = 0;
    first_routes = 0;
    routes6_at = 0;
    pending.clear();
    pending.reserve(STREAM_BUFFER);
    put_headers(pending, family, 0, 0, 3);
    if (!put_pending())
        return false;
    refused.clear();
    return true;
}

bool file_stream::begin_routes6()
{
    if (routes6_at == 0) {
        crc = crc32(pending.data(), pending.size(), crc);
        (void)put_pending();
        routes6_at = HEADER_SIZE + SECTION_HEADER_SIZE + length;
        first_routes = routes;
        first_crc = crc;
        first_length = length;
        first_routes_length = routes_length;
    } else {
        pending.clear();
        if (!failed && !cut(routes6_at))
            failed = true;
    }
    routes = 0;
    crc = 0;
    length = 0;
    routes_length = 0;
    refused.clear();
    return !failed;
}

bool file_stream::put_pending()
{
    if (!failed && !pending.empty() && !put(pending.data(), pending.size()))
        failed = true;
    pending.clear();
    return !failed;
}

std::string file_stream::add_route(std::span<const unsigned char> payload, std::span<const interface_name> names)
{
    if (std::string why = saved_fault(payload, names); !why.empty()) {
        refused.assign(payload.begin(), payload.end());
        return why;
    }
    const size_t at = pending.size();
    put_record(pending, payload, names);
    const size_t len = pending.size() - at;
    length += len;
    routes_length += len;
    ++routes;
    // The checksum over the whole buffer at once: long runs go fastest.
    if (pending.size() >= STREAM_BUFFER) {
        crc = crc32(pending.data(), pending.size(), crc);
        (void)put_pending();
    }
    return "";
}

bool file_stream::finish(const route_records& nexthops, const route_records* rules, const route_records* routes6,
                         const route_records* rules6, const std::vector<deadline>& deadlines6)
{
    // The route records not yet in the checksum.
    crc = crc32(pending.data(), pending.size(), crc);
    uint32_t sections = 1;
    // Streamed IPv6 records are all put, last in the file so far; the
    // sections before theirs are made in `pending` and put in front of them.
    bool ahead = routes6_at != 0;
    const uint32_t crc6 = crc;
    const uint64_t length6 = length;
    if (ahead) {
        (void)put_pending();
        crc = first_crc;
        length = first_length;
    }
    for (const auto& [kind, records] : {std::pair{section_kind::nexthops, &nexthops},
                                        {section_kind::rules, rules},
                                        {section_kind::routes, routes6},
                                        {section_kind::rules, rules6}}) {
        if (ahead && kind == section_kind::routes) {
            ahead = false;
            ++sections;
            const size_t at = pending.size();
            put_section_header(pending, kind, AF_INET6, routes, length6);
            crc = crc32_combine(crc32(pending.data() + at, SECTION_HEADER_SIZE, crc), crc6, length6);
            length += SECTION_HEADER_SIZE + length6;
            if (failed || !insert(routes6_at, pending.size()) || !put_at(routes6_at, pending.data(), pending.size()))
                failed = true;
            pending.clear();
            continue;
        }
        if (records == nullptr)
            continue;
        ++sections;
        const size_t at = pending.size();
        const size_t len = records->records_end - records->records_begin;
        put_section_header(pending, kind, *records, len);
        crc = crc32(pending.data() + at, SECTION_HEADER_SIZE, crc);
        const unsigned char* bytes = records->bytes.data() + records->records_begin;
        crc = crc32(bytes, len, crc);
        length += SECTION_HEADER_SIZE + len;
        if (ahead)
            pending.insert(pending.end(), bytes, bytes + len);
        else if (!put_pending() || (len != 0 && !put(bytes, len)))
            failed = true;
    }
    if (!deadlines6.empty()) {
        ++sections;
        const size_t at = pending.size();
        put_deadlines(pending, deadlines6);
        crc = crc32(pending.data() + at, pending.size() - at, crc);
        length += pending.size() - at;
    }
    if (selected != nullptr) {
        ++sections;
        const size_t at = pending.size();
        put_selection(pending, *selected);
        crc = crc32(pending.data() + at, pending.size() - at, crc);
        length += pending.size() - at;
        if (!put_pending())
            failed = true;
    }
    std::vector<unsigned char> head;
    head.reserve(HEADER_SIZE + SECTION_HEADER_SIZE);
    if (routes6_at != 0)
        put_headers(head, family, first_routes, first_routes_length, sections);
    else
        put_headers(head, family, routes, routes_length, sections);
    put_u32(pending, crc32_combine(crc32(head.data(), head.size()), crc, length));
    if (!put_pending() || !put_at(0, head.data(), head.size()))
        failed = true;
    return !failed;
}

decoded decode(const unsigned char* data, size_t len)
{
    size_t at = 0;
    return decode(
        [&](unsigned char* out, size_t n) {
            const size_t count = std::min(n, len - at);
            std::memcpy(out, data + at, count);
            at += count;
            return static_cast<ssize_t>(count);
        },
        len);
}

decoded decode(const reader& read, size_t size)
{
    input in{read, {}, 0, 0, false, false, {}};
    in.reserve(size);
    // Every refusal after a short read names the read error, if there was one.
    const auto cut = [&](std::string why) {
        return refuse(in.read_error.empty() ? std::move(why) : "cannot read it: " + in.read_error);
    };

    const size_t magic_seen = in.need(sizeof MAGIC);
    if (magic_seen == 0)
        return cut("the file is empty");
    if (std::memcmp(in.bytes.data(), MAGIC, magic_seen) != 0)
        return refuse("not a route snapshot file: it does not start with \"RODESNAP\"");
    if (!in.take(HEADER_SIZE))
        return cut(format("truncated: the header needs %zu bytes, the file has %zu", HEADER_SIZE, in.filled));

    decoded result;
    result.version = in.u32_at(8);
    if (result.version < OLDEST_VERSION || result.version > FORMAT_VERSION)
        return refuse(format("unsupported format version %u (this program reads versions %u to %u)", result.version,
                             OLDEST_VERSION, FORMAT_VERSION));
    const uint32_t count = in.u32_at(12);
    if (result.version < 3 && count > OLD_VERSIONS_MOST)
        return refuse(format("a version %u file holds at most %u records; this one says it holds %u", result.version,
                             OLD_VERSIONS_MOST, count));
    route_records& routes = result.routes;
    routes.has_interface_lists = result.version >= 2;
    routes.records_begin = routes.records_end = HEADER_SIZE;
    const std::string why =
        result.version >= 3 ? read_sections(in, count, result) : read_records(in, count, result.version >= 2, routes);
    if (!why.empty())
        return refuse(why);
    if (result.version < 3)
        routes.records_end = in.at;

    const size_t body = in.at;
    if (const size_t got = in.need(CHECKSUM_SIZE); got < CHECKSUM_SIZE)
        return cut(format("truncated: the checksum needs %zu bytes, %zu remain", CHECKSUM_SIZE, got));
    in.at += CHECKSUM_SIZE;
    // The end of the file must follow.
    if (in.need(1) != 0 || !in.read_error.empty())
        return cut("unexpected bytes after the checksum");
    const uint32_t stored = in.u32_at(body);
    const uint32_t computed = crc32(in.bytes.data(), body);
    if (stored != computed)
        return refuse(format("checksum mismatch: the file says %08x, its contents give %08x", stored, computed));
    in.bytes.resize(in.filled);
    own_bytes(result.nexthops, in.bytes);
    own_bytes(result.rules, in.bytes);
    own_bytes(result.rules6, in.bytes);
    // The larger routes section keeps the file's buffer, the other is
    // moved out of it: a file of IPv6 routes is held once, as one of IPv4.
    route_records& larger =
        result.routes6.records_end - result.routes6.records_begin > routes.records_end - routes.records_begin
            ? result.routes6
            : routes;
    own_bytes(&larger == &routes ? result.routes6 : routes, in.bytes);
    larger.bytes = std::move(in.bytes);

    for (size_t i = 0; i < routes.size(); ++i) {
        const interface_list names = routes.interfaces(i);
        if (std::string bad =
                check_record(routes.payload(i), routes.family, routes.has_interface_lists ? &names : nullptr);
            !bad.empty())
            return refuse(format("record %zu of %zu: %s", i + 1, routes.size(), bad.c_str()));
    }
    for (size_t i = 0; i < result.routes6.size(); ++i) {
        const interface_list names = result.routes6.interfaces(i);
        if (std::string bad = check_record(result.routes6.payload(i), AF_INET6, &names); !bad.empty())
            return refuse(format("IPv6 route %zu of %zu: %s", i + 1, result.routes6.size(), bad.c_str()));
    }
    if (std::string bad = check_deadlines(result); !bad.empty())
        return refuse(bad);
    for (size_t i = 0; i < result.rules6.size(); ++i)
        if (std::string bad = check_rule(result.rules6, i); !bad.empty())
            return refuse(format("IPv6 rule %zu of %zu: %s", i + 1, result.rules6.size(), bad.c_str()));
    for (size_t i = 0; i < result.nexthops.size(); ++i)
        if (std::string bad = check_nexthop(result.nexthops, i); !bad.empty())
            return refuse(format("nexthop object %zu of %zu: %s", i + 1, result.nexthops.size(), bad.c_str()));
    keep_request_flags(result.nexthops);
    if (std::string bad = blackhole_type_fault(result); !bad.empty())
        return refuse(bad);
    for (size_t i = 0; i < result.rules.size(); ++i)
        if (std::string bad = check_rule(result.rules, i); !bad.empty())
            return refuse(format("rule %zu of %zu: %s", i + 1, result.rules.size(), bad.c_str()));
    return result;
}

}  // namespace snapshot_file
