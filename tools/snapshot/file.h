// SPDX-License-Identifier: MIT
// The snapshot file: the routing state as route_snapshot saves and restores
// it. Encoding and checking only; the bytes come from memory or from a
// caller's reader.
//
// Version 3, made of sections:
//   offset  size  field
//   0       8     magic "RODESNAP"
//   8       4     format version, 3
//   12      4     section count
//   16      ...   per section, a header of 16 bytes:
//                   kind (2)     1 routes, 2 nexthop objects, 3 policy rules, 4 deadlines,
//                                5 the selection; any other kind is refused by its number
//                   family (2)   the address family of every record (AF_INET, 2, or
//                                AF_INET6, 10, for routes and rules; the nexthops
//                                section AF_UNSPEC, 0: it holds every family)
//                   count (4)    records in the section
//                   length (8)   bytes of records that follow the header
//                 then its records, one after another
//   end-4   4     CRC-32 (IEEE 802.3, as zlib's crc32) of every byte before it
//
// A record of a routes section:
//   payload length (4), then that many payload bytes (rtmsg and rtattrs as
//   the kernel dumped them, its rtm_family the section's family);
//   interface count (4), then per interface its index (4), name length (1,
//   1 to 15) and name bytes: each interface index of the payload (RTA_OIF,
//   then the rtnh_ifindex of each nexthop of RTA_MULTIPATH, index 0 left out)
//   exactly once, in the order they first appear.
//
// A record of a nexthops or a rules section has the same layout: the payload
// (nhmsg or fib_rule_hdr and attributes, as the kernel dumped them), then
// its interface list: a nexthop object names its NHA_OIF, a rule none (its
// iif and oif are names already). Each kind has at most one section (of
// each family, for routes and rules).
//
// A deadlines section (family AF_INET6) says when the IPv6 routes that
// expire do, on the wall clock: its records are 12 bytes each, the index of
// the route in the IPv6 routes section (4, from 0, each greater than the
// one before) and the second it expires at (8, seconds since 1970-01-01
// UTC). The route's payload keeps the kernel's RTA_CACHEINFO, whose
// rta_expires is the time it had left when it was saved; a file without
// the section (saved before deadlines were) says no more than that.
//
// The selection section (family AF_UNSPEC, at most one) says that the file
// holds only part of the state, what `save --table T --proto P` took: its
// records are 8 bytes each, what (4: 1 a table, 2 a protocol) and the value
// (4: a table from 1, a protocol up to 255). The routes and rules are those
// of the tables listed (a rule by the table its action looks up; a rule
// that looks up none is not taken) and of the protocols listed; the nexthop
// objects those of the protocols listed and, with tables listed, only those
// the routes use (with a group's members). No table listed: every table; no
// protocol listed: every protocol. A file without the section holds the
// whole state of the kinds and families it has sections of. A program that
// does not know the kind refuses the file rather than manage more than it
// holds.
//
// Version 2: the record count (4) at offset 12, then routes records as
// above, then the checksum. Version 1: the same without the interface
// lists. Both are still read, as one IPv4 routes section.
//
// Every integer is unsigned and little-endian. Records keep the order of the
// dump they were saved from: routes that share a place (table, destination,
// tos, metric) keep the kernel's order among them.
//
// In memory a section is flat: its records' bytes in one buffer and one
// small place per record, never an allocation per record. To go through the
// routes of a file:
//
//   const snapshot_file::decoded file = snapshot_file::decode(...);
//   for (size_t i = 0; i < file.routes.size(); ++i) {
//       std::span<const unsigned char> payload = file.routes.payload(i);
//       for (const snapshot_file::interface_name itf : file.routes.interfaces(i))
//           use(itf.index, itf.name);  // the raw name, 1..15 bytes
//   }
#ifndef ROUTE_SNAPSHOT_SNAPSHOT_FILE_H
#define ROUTE_SNAPSHOT_SNAPSHOT_FILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

namespace snapshot_file {

inline constexpr char MAGIC[8] = {'R', 'O', 'D', 'E', 'S', 'N', 'A', 'P'};
inline constexpr uint32_t FORMAT_VERSION = 3;
inline constexpr uint32_t OLDEST_VERSION = 1;
// Versions 1 and 2 hold at most this many records.
inline constexpr uint32_t OLD_VERSIONS_MOST = 2048;
inline constexpr size_t HEADER_SIZE = 16;
inline constexpr size_t SECTION_HEADER_SIZE = 16;
inline constexpr size_t CHECKSUM_SIZE = 4;
inline constexpr uint32_t MIN_PAYLOAD = 12;  // one rtmsg
// The kernel builds a route message in one buffer; the largest it makes is
// dominated by RTA_MULTIPATH, whose 16-bit length caps it near 64 KiB.
// Four times that leaves room for every other attribute.
inline constexpr uint32_t MAX_PAYLOAD = 256 * 1024;
// An interface name as the kernel allows it: IFNAMSIZ less the terminator.
inline constexpr size_t MAX_NAME = 15;
// No payload names more interfaces than it has room for nexthops.
inline constexpr uint32_t MAX_INTERFACES = MAX_PAYLOAD / 8;

// The kinds of section.
enum class section_kind : uint16_t { routes = 1, nexthops = 2, rules = 3, deadlines = 4, selection = 5 };

// When one route of a routes section expires, on the wall clock.
struct deadline {
    uint32_t route = 0;  // its index in the section
    uint64_t at = 0;     // seconds since 1970-01-01 UTC

    friend bool operator==(const deadline&, const deadline&) = default;
};
inline constexpr size_t DEADLINE_SIZE = 12;

// The deadline of route `route` among `deadlines` (sorted by route), or null.
const deadline* deadline_of(const std::vector<deadline>& deadlines, size_t route);

// What a file saved with a selection holds (see above): the tables and the
// protocols listed, each list empty for every one.
struct selection {
    std::vector<uint32_t> tables;
    std::vector<uint8_t> protocols;
    bool operator==(const selection&) const = default;
};
// The two kinds of a selection record.
inline constexpr uint32_t SELECTED_TABLE = 1;
inline constexpr uint32_t SELECTED_PROTOCOL = 2;

// One interface a record names.
struct interface_name {
    uint32_t index = 0;
    std::string_view name;  // raw bytes
};

// The interface list of one record, walked in place.
struct interface_list {
    const unsigned char* at = nullptr;
    uint32_t count = 0;

    struct iterator {
        using iterator_category = std::input_iterator_tag;
        using value_type = interface_name;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = interface_name;

        const unsigned char* at;
        uint32_t left;
        interface_name operator*() const;
        iterator& operator++();
        bool operator==(const iterator& o) const { return left == o.left; }
    };
    iterator begin() const { return {at, count}; }
    iterator end() const { return {at, 0}; }  // iterators compare by what is left
    uint32_t size() const { return count; }
};

// The records of a routes section: every record in the file's record layout,
// one after another in `bytes`, and where each begins.
struct route_records {
    uint16_t family = AF_INET;

    size_t size() const { return places.size(); }
    bool empty() const { return places.empty(); }
    std::span<const unsigned char> payload(size_t i) const;
    interface_list interfaces(size_t i) const;

    // Appends one record. REQUIRES: MIN_PAYLOAD <= payload.size() <=
    // MAX_PAYLOAD and names that check_record accepts (append does not check).
    // The first append leaves room for the file's headers in front, so that
    // encode can make the file in place.
    void append(std::span<const unsigned char> payload, std::span<const interface_name> names);

    // Where each record's payload lies in `bytes`: its length (4) just
    // before it, its interface list (count, then entries) right after it,
    // except in a version 1 file, whose records have none.
    std::vector<unsigned char> bytes;  // a whole file, when decoded
    std::vector<uint64_t> places;
    size_t records_begin = 0;  // the records lie in bytes[records_begin, records_end)
    size_t records_end = 0;
    bool has_interface_lists = true;  // false for a version 1 file
};

// CRC-32 (reflected polynomial 0xEDB88320, initial value and final xor
// 0xFFFFFFFF) of `len` bytes, continued from `crc` (0 to start).
uint32_t crc32(const unsigned char* data, size_t len, uint32_t crc = 0);

// The CRC-32 of A followed by B, from A's and B's and B's length, as zlib's
// crc32_combine gives it.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b);

// The interface indexes a payload names, each once, in the order they first
// appear: RTA_OIF, then each nexthop's rtnh_ifindex. Index 0 names no
// interface and is left out. `out` is cleared first.
void interface_indexes(std::span<const unsigned char> payload, std::vector<uint32_t>& out);

// "" when a record with this payload and these names can be saved and read
// back, else what is wrong: the payload length, the family, a payload that
// the kernel would read differently from how the tool prints it (see
// route_payload::check, which names the attribute), names that are not
// exactly the payload's interface indexes, or a name the kernel could not
// hold.
// `names` is null for a record of a version 1 file, which names none.
std::string check_record(std::span<const unsigned char> payload, uint16_t family, const interface_list* names);

// check_record for record i of records whose interface lists were made from
// their payloads' own indexes (as a read of the live table makes them): the
// payload, and each name's shape.
std::string check_saved(const route_records& routes, size_t i);

// The whole version 3 file of one routes section. The second form makes it
// in the records' own buffer when append built them, without a copy.
// REQUIRES: routes.has_interface_lists (a version 1 file's records name no
// interfaces, which version 3 requires).
std::vector<unsigned char> encode(const route_records& routes);
std::vector<unsigned char> encode(route_records&& routes);

// The whole version 3 file of three sections: the routes, the nexthop
// objects and the IPv4 rules (records as append builds them).
std::vector<unsigned char> encode(route_records&& routes, const route_records& nexthops, const route_records& rules);

// The same with the sections of either family: `routes` first (of its own
// family, IPv4 or IPv6), the nexthop objects, then each of the others that
// is not null, the deadlines of the IPv6 routes (of `routes6`, else of
// `routes`) when there are any, and last the selection of a file saved
// with one (`selected` not null). The sections a file leaves out are the
// kinds and families it says nothing of.
std::vector<unsigned char> encode(route_records&& routes, const route_records& nexthops, const route_records* rules,
                                  const route_records* routes6, const route_records* rules6,
                                  const std::vector<deadline>& deadlines6 = {}, const selection* selected = nullptr);

// The version 3 file, made as its route records come, into `put` (appends
// bytes) and `put_at` (writes bytes again where they were put), through one
// reused buffer with a running checksum: the same bytes as encode(routes,
// nexthops, rules, routes6, rules6) of the same records. The routes section's
// count and length are known only after its records, so the headers are put
// first with them 0 and put again by finish(), whose checksum joins that of
// the headers to that of everything after them.
//
// The IPv6 routes of a file of both families may be streamed too, after
// the IPv4 ones (begin_routes6): their section comes after the nexthop
// objects and the IPv4 rules, read only after every route was, so finish()
// moves the IPv6 records later in the file (`insert`) and puts those
// sections into the room made. `cut` drops what was put from an offset on,
// for an IPv6 dump begun again.
struct file_stream {
    std::function<bool(const unsigned char* data, size_t len)> put;
    std::function<bool(uint64_t offset, const unsigned char* data, size_t len)> put_at;
    std::function<bool(uint64_t offset, uint64_t len)> insert;
    std::function<bool(uint64_t offset)> cut;

    // Starts the file, or starts it again from nothing.
    bool begin(uint16_t routes_family = AF_INET);
    // Ends the first routes section and starts the IPv6 one, or starts that
    // again from nothing: add_route then takes IPv6 routes, and finish()
    // must be given no `routes6`.
    bool begin_routes6();
    // One route record, checked as check_saved checks it: "" when it was
    // taken, else what is wrong with it (and it was not).
    std::string add_route(std::span<const unsigned char> payload, std::span<const interface_name> names);
    // The payload add_route refused last: for its caller's message.
    std::span<const unsigned char> last_payload() const { return refused; }
    // The other sections (those not null), the headers again and the
    // checksum. False when a put failed (and so did every put since).
    bool finish(const route_records& nexthops, const route_records* rules, const route_records* routes6 = nullptr,
                const route_records* rules6 = nullptr, const std::vector<deadline>& deadlines6 = {});

    // When set before finish(), the file's selection section, last.
    const selection* selected = nullptr;

    uint32_t routes = 0;        // route records taken into the section being made
    uint32_t first_routes = 0;  // those of the first section, after begin_routes6()
    bool failed = false;        // a put failed

private:
    bool put_pending();

    // Where the streamed IPv6 records start in the file (0 while none are),
    // and the running figures of the first section when they began.
    uint64_t routes6_at = 0;
    uint32_t first_crc = 0;
    uint64_t first_length = 0;
    uint64_t first_routes_length = 0;

    std::vector<unsigned char> refused;  // the payload refused last
    std::vector<unsigned char> pending;  // bytes not put yet
    uint32_t crc = 0;                    // of the bytes after the headers, up to the pending ones
    uint64_t length = 0;                 // of the bytes after the headers, put or pending
    uint64_t routes_length = 0;          // of the route records
    uint16_t family = AF_INET;
};

struct decoded {
    std::string error;  // empty when the file is sound
    uint32_t version = 0;
    bool has_routes = true;  // false for a version 3 file without an IPv4 routes section
    route_records routes;    // the IPv4 routes, in file order

    // The nexthop objects and the IPv4 rules, each in a buffer of its own,
    // present only where the file holds their section: a file without one
    // (versions 1 and 2 never have them) says nothing about that kind.
    bool has_nexthops = false;
    bool has_rules = false;
    route_records nexthops;
    route_records rules;

    // The IPv6 routes and rules, where the file holds their sections.
    bool has_routes6 = false;
    bool has_rules6 = false;
    route_records routes6;
    route_records rules6;

    // When the IPv6 routes that expire do (sorted by route); empty for a
    // file saved before deadlines were.
    std::vector<deadline> deadlines6;

    // The selection the file was saved with, where it holds that section.
    bool has_selection = false;
    selection selected;
};

// Reads up to `len` bytes into `out`; returns how many (fewer only at the
// end of the input), or -1 with errno set.
using reader = std::function<ssize_t(unsigned char* out, size_t len)>;

// Checks the whole file (magic, version, every section header, count,
// length and name, trailing bytes, checksum, then each record with
// check_record) before handing out any record. Bytes are pulled as the
// layout needs them and memory grows with the bytes that came, never with
// what a header claims, so a bad header, length or count is refused without
// reading further. On any fault `error` names it and `routes` is empty.
// `size`, when not 0, is how many bytes the input is known to hold (a
// regular file's size): the buffer is reserved for that many at once. It is
// no limit: an input that turns out longer or shorter is read as any other.
decoded decode(const reader& read, size_t size = 0);
decoded decode(const unsigned char* data, size_t len);

}  // namespace snapshot_file

#endif
