// SPDX-License-Identifier: MIT
// The attribute index and the typed readers, with types read as the kernel
// reads them (flag bits masked off), and what the kernel would read
// differently from a plain reading noted.
//
//   rtattr: rta_len (2) | rta_type (2: NLA_F_NESTED | NLA_F_NET_BYTEORDER | type) | data | padding to 4
#include "netlink.h"

#include <sys/socket.h>  // AF_INET, AF_INET6

namespace rtnl {
namespace {

// Turns a run of attributes into a table of header pointers by type, then answers typed lookups
// from it. The run comes from payload_attributes or message_attributes, index_attributes walks it
// once, and the readers go through has and get. The table holds pointers into the message rather
// than copies, so the message buffer must outlive the index, and any string or nested run read
// from it. Faults found in the walk are recorded in the index and not returned as errors, so a
// caller must look at them itself.
constexpr uint16_t FLAG_BITS = NLA_F_NESTED | NLA_F_NET_BYTEORDER;

// The data of `type` when present with at least `size` bytes, else null.
const unsigned char* fixed_size(const attribute_index& ix, uint16_t type, size_t size)
{
    if (!ix.has(type))
        return nullptr;
    const attribute a = ix.get(type);
    // Longer data is accepted and only its first `size` bytes are read: a 4-byte read of an 8-byte
    // attribute takes the first four.
    return a.len >= size ? a.data : nullptr;
}

template <typename T>
bool read_fixed(const attribute_index& ix, uint16_t type, T* out)
{
    const unsigned char* data = fixed_size(ix, type, sizeof(T));
    if (data == nullptr)
        return false;
    // Copied bytewise because attributes are aligned to 4 bytes only, which is not enough for a
    // direct 64-bit load. The byte order is left as it stands in the message.
    std::memcpy(out, data, sizeof(T));
    return true;
}

// The kernel's isspace: the C locale's six and the Latin-1 no-break space.
bool kernel_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0;
}

}  // namespace

attribute attribute_index::get(uint16_t type) const
{
    if (!has(type))
        return {};
    rtattr header;
    std::memcpy(&header, at[type], sizeof header);
    // The subtraction cannot wrap: the walker hands out only attributes whose rta_len covers the
    // header. An rta_len of 8 gives 4 data bytes.
    return {type, header.rta_type, at[type] + sizeof header, static_cast<size_t>(header.rta_len) - sizeof header};
}

attribute_index index_attributes(attribute_run run, uint64_t nested_types)
{
    attribute_index ix;
    attribute_walker walker(run);
    attribute a;
    while (walker.next(a)) {
        // The bound comes first because a masked type can exceed 63, and shifting a 64-bit value
        // that far is undefined. With nested_types 0x100, type 8 gives 0x100 >> 8 = 1, so it
        // counts as nested.
        const bool nested = a.type < 64 && ((nested_types >> a.type) & 1u) != 0;
        // flagged_raw serves as the "already noted" mark, since a raw type with a flag bit is
        // never 0, even when the masked type is.
        if ((a.raw_type & FLAG_BITS) != 0 && !nested && ix.flagged_raw == 0) {
            ix.flagged = a.type;
            ix.flagged_raw = a.raw_type;
        }
        if (a.type > MAX_INDEXED)
            continue;
        if (ix.at[a.type] != nullptr) {
            if (ix.repeated == 0)
                ix.repeated = a.type;
            continue;  // the first is kept
        }
        // Steps back to the header, from which get rebuilds the length and the raw type.
        ix.at[a.type] = a.data - sizeof(rtattr);
    }
    // Attributes ahead of the fault stay indexed.
    ix.malformed = walker.malformed;
    return ix;
}

attribute_run payload_attributes(const void* payload, size_t len, size_t header_len)
{
    // Attributes start at the aligned end of the header: a 1-byte header skips 4 bytes, a 12-byte
    // one skips 12.
    const size_t skip = NLMSG_ALIGN(header_len);
    if (payload == nullptr || len < skip)
        return {};
    return {static_cast<const unsigned char*>(payload) + skip, len - skip};
}

attribute_run message_attributes(const nlmsghdr* h, size_t header_len)
{
    if (h->nlmsg_len < NLMSG_HDRLEN)
        return {};
    return payload_attributes(NLMSG_DATA(h), h->nlmsg_len - NLMSG_HDRLEN, header_len);
}

bool read_u8(const attribute_index& ix, uint16_t type, uint8_t* out)
{
    return read_fixed(ix, type, out);
}

bool read_u16(const attribute_index& ix, uint16_t type, uint16_t* out)
{
    return read_fixed(ix, type, out);
}

bool read_u32(const attribute_index& ix, uint16_t type, uint32_t* out)
{
    return read_fixed(ix, type, out);
}

bool read_u64(const attribute_index& ix, uint16_t type, uint64_t* out)
{
    return read_fixed(ix, type, out);
}

bool read_in_addr(const attribute_index& ix, uint16_t type, unsigned char out[4])
{
    const unsigned char* data = fixed_size(ix, type, 4);
    if (data == nullptr)
        return false;
    std::memcpy(out, data, 4);
    return true;
}

bool read_address(const attribute_index& ix, uint16_t type, uint8_t family, unsigned char* out)
{
    // Any other family leaves the size at 0 and the read fails.
    size_t size = 0;
    if (family == AF_INET)
        size = 4;
    else if (family == AF_INET6)
        size = 16;
    const unsigned char* data = size == 0 ? nullptr : fixed_size(ix, type, size);
    if (data == nullptr)
        return false;
    std::memcpy(out, data, size);
    return true;
}

bool read_string(const attribute_index& ix, uint16_t type, const char** out, size_t* len)
{
    if (!ix.has(type))
        return false;
    const attribute a = ix.get(type);
    // The search stays within the attribute's length. Data "eth0" plus its NUL is 5 bytes and
    // yields length 4; a lone NUL yields an empty string and still succeeds.
    const void* end = a.len == 0 ? nullptr : std::memchr(a.data, '\0', a.len);
    if (end == nullptr)
        return false;  // no terminator within the data
    *out = reinterpret_cast<const char*>(a.data);
    *len = static_cast<size_t>(static_cast<const unsigned char*>(end) - a.data);
    return true;
}

bool read_nested(const attribute_index& ix, uint16_t type, attribute_run* out)
{
    if (!ix.has(type))
        return false;
    return read_nested(ix.get(type), out);
}

bool read_u32(const attribute& a, uint32_t* out)
{
    if (a.data == nullptr || a.len < sizeof *out)
        return false;
    std::memcpy(out, a.data, sizeof *out);
    return true;
}

bool read_nested(const attribute& a, attribute_run* out)
{
    // Null data means an absent attribute; one that is present but empty succeeds with an empty
    // run.
    if (a.data == nullptr)
        return false;
    *out = {a.data, a.len};
    return true;
}

bool valid_interface_name(const char* name, size_t len)
{
    // 15 bytes plus the terminator fill the kernel's IFNAMSIZ of 16.
    if (name == nullptr || len == 0 || len > 15)
        return false;
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
        return false;
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == '\0' || c == '/' || c == ':' || kernel_space(c))
            return false;
    }
    return true;
}

}  // namespace rtnl
