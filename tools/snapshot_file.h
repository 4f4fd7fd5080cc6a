// SPDX-License-Identifier: MIT
// The snapshot file: route payloads as route_snapshot saves and restores
// them, each with the names of the interfaces it refers to. Encoding and
// checking only; the bytes come from memory or from a caller's reader.
//
//   offset  size  field
//   0       8     magic "RODESNAP"
//   8       4     format version, 2 (version 1 is still read)
//   12      4     record count, at most 2048
//   16      ...   per record:
//                   length (4), then that many payload bytes (rtmsg and
//                   rtattrs as the kernel sent them);
//                   version 2 only: interface count (4), then per interface
//                   its index (4), name length (1, 1 to 15) and name bytes
//   end-4   4     CRC-32 (IEEE 802.3, as zlib's crc32) of every byte before it
//
// Every integer is unsigned and little-endian. A version 2 record names each
// interface index of its payload (RTA_OIF and the rtnh_ifindex of every
// nexthop in RTA_MULTIPATH) exactly once; a version 1 record names none.
#ifndef ROUTE_SNAPSHOT_SNAPSHOT_FILE_H
#define ROUTE_SNAPSHOT_SNAPSHOT_FILE_H

#include "route_payload.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace snapshot_file {

inline constexpr char MAGIC[8] = {'R', 'O', 'D', 'E', 'S', 'N', 'A', 'P'};
inline constexpr uint32_t FORMAT_VERSION = 2;
inline constexpr uint32_t OLDEST_VERSION = 1;
inline constexpr uint32_t MAX_RECORDS = 2048;
inline constexpr uint32_t MIN_PAYLOAD = 12;  // one rtmsg
inline constexpr uint32_t MAX_PAYLOAD = 64 * 1024;
// An interface name as the kernel allows it: IFNAMSIZ less the terminator.
inline constexpr size_t MAX_NAME = 15;
// No payload can name more interfaces than it has room for nexthops.
inline constexpr uint32_t MAX_INTERFACES = MAX_PAYLOAD / 8;
inline constexpr size_t HEADER_SIZE = 16;
inline constexpr size_t CHECKSUM_SIZE = 4;

using payload = std::vector<unsigned char>;

struct saved_interface {
    uint32_t index = 0;
    std::string name;
    bool operator==(const saved_interface&) const = default;
};

struct record {
    payload bytes;
    // One entry per interface index the payload names, in the order they
    // first appear; empty for a route that names none and in a version 1 file.
    std::vector<saved_interface> interfaces;
    bool operator==(const record&) const = default;
};

// CRC-32 (reflected polynomial 0xEDB88320, initial value and final xor
// 0xFFFFFFFF) of `len` bytes.
uint32_t crc32(const unsigned char* data, size_t len);

// Interface indexes a payload names, each once: RTA_OIF, then each
// nexthop's rtnh_ifindex in payload order. Index 0 names no interface and is
// left out; malformed attributes end the walk.
std::vector<uint32_t> interface_indexes(const unsigned char* bytes, size_t len);
// The same for a payload decoded already.
std::vector<uint32_t> interface_indexes(const route_payload::route_info& route);

// "" when encode accepts the records, otherwise what is wrong with them:
// at most MAX_RECORDS, each payload MIN_PAYLOAD..MAX_PAYLOAD bytes and
// IPv4, and its interfaces exactly those interface_indexes finds, each
// with a name of 1..MAX_NAME bytes.
std::string check_records(const std::vector<record>& records);

// The whole version 2 file for these records.
// REQUIRES: check_records(records) is "".
std::vector<unsigned char> encode(const std::vector<record>& records);

struct decoded {
    std::string error;  // empty when the file is sound
    uint32_t version = 0;
    std::vector<record> records;
};

// Reads up to `len` bytes into `out`; returns how many (fewer only at the
// end of the input), or -1 with errno set.
using reader = std::function<ssize_t(unsigned char* out, size_t len)>;

// Checks the whole file (magic, version, count, every length and name,
// trailing bytes, checksum, then the IPv4 family and interface list of each
// record) before returning any record. Bytes are pulled as the layout needs
// them, so a bad header or length is refused without reading further. On any
// fault `error` names it and `records` is empty.
decoded decode(const reader& read);
decoded decode(const unsigned char* data, size_t len);

}  // namespace snapshot_file

#endif
