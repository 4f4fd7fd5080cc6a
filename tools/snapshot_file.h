// SPDX-License-Identifier: MIT
// The snapshot file: route payloads as route_snapshot saves and restores
// them. Encoding and checking only; no I/O and no library calls.
//
//   offset  size  field
//   0       8     magic "RODESNAP"
//   8       4     format version, 1
//   12      4     record count, at most 2048
//   16      ...   per record: length (4), then that many payload bytes
//                 (rtmsg and rtattrs as the kernel sent them)
//   end-4   4     CRC-32 (IEEE 802.3, as zlib's crc32) of every byte before it
//
// Every integer is unsigned and little-endian.
#ifndef ROUTE_SNAPSHOT_SNAPSHOT_FILE_H
#define ROUTE_SNAPSHOT_SNAPSHOT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace snapshot_file {

inline constexpr char MAGIC[8] = {'R', 'O', 'D', 'E', 'S', 'N', 'A', 'P'};
inline constexpr uint32_t FORMAT_VERSION = 1;
inline constexpr uint32_t MAX_RECORDS = 2048;
inline constexpr uint32_t MIN_PAYLOAD = 12;  // one rtmsg
inline constexpr uint32_t MAX_PAYLOAD = 64 * 1024;
inline constexpr size_t HEADER_SIZE = 16;
inline constexpr size_t CHECKSUM_SIZE = 4;

using payload = std::vector<unsigned char>;

// CRC-32 (reflected polynomial 0xEDB88320, initial value and final xor
// 0xFFFFFFFF) of `len` bytes.
uint32_t crc32(const unsigned char* data, size_t len);

// The whole file for these payloads.
// REQUIRES: at most MAX_RECORDS payloads, each MIN_PAYLOAD..MAX_PAYLOAD bytes
// (check_payloads says which one is not).
std::vector<unsigned char> encode(const std::vector<payload>& payloads);

// "" when encode accepts the payloads, otherwise what is wrong with them.
std::string check_payloads(const std::vector<payload>& payloads);

struct decoded {
    std::string error;  // empty when the file is sound
    std::vector<payload> payloads;
};

// Checks the whole file (magic, version, count, every length, trailing bytes,
// checksum, IPv4 family of each payload) before returning any payload. On any
// fault `error` names it and `payloads` is empty.
decoded decode(const unsigned char* data, size_t len);

}  // namespace snapshot_file

#endif
