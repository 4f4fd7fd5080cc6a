// SPDX-License-Identifier: MIT
// The dotted-decimal texts of the records: every byte's text and every
// mask's text made at compile time, so that a conversion copies rather than
// formats.
#include "internal.h"

#include <cstdint>
#include <cstring>

namespace {

// The text of one address byte with its dot ("7.", "42.", "255.") and its
// length; the bytes after the dot are zeros.
struct octet_text {
    char text[4];
    unsigned len;
};

constexpr octet_text make_octet_text(unsigned v)
{
    octet_text o{};
    if (v >= 100)
        o.text[o.len++] = static_cast<char>('0' + v / 100);
    if (v >= 10)
        o.text[o.len++] = static_cast<char>('0' + v / 10 % 10);
    o.text[o.len++] = static_cast<char>('0' + v % 10);
    o.text[o.len++] = '.';
    return o;
}

struct octet_texts {
    octet_text of[256];
};

constexpr octet_texts make_octet_texts()
{
    octet_texts t{};
    for (unsigned v = 0; v < 256; ++v)
        t.of[v] = make_octet_text(v);
    return t;
}

constexpr octet_texts OCTETS = make_octet_texts();

// The mask of `prefix_len` leading one bits, in host order. Lengths above 32
// (never sent by the kernel for IPv4) give all ones.
constexpr uint32_t prefix_mask(unsigned prefix_len)
{
    if (prefix_len == 0)
        return 0;
    if (prefix_len >= 32)
        return 0xffffffffu;
    return 0xffffffffu << (32 - prefix_len);
}

// Each byte's text goes down as one 4-byte store (digits, dot and zeros), so
// the whole address takes four stores; at most 16 bytes of `out` are written.
constexpr void format_ipv4(const unsigned char* bytes, char* out)
{
    char* p = out;
    for (int i = 0; i < 4; ++i) {
        const octet_text& o = OCTETS.of[bytes[i]];
        for (unsigned k = 0; k < sizeof o.text; ++k)
            p[k] = o.text[k];
        p += o.len;
    }
    p[-1] = '\0';
}

// The texts of the 33 masks, zero-padded to 16 bytes.
struct mask_texts {
    char of[33][TEXT_SIZE];
};

constexpr mask_texts make_mask_texts()
{
    mask_texts t{};
    for (unsigned len = 0; len <= 32; ++len) {
        const uint32_t m = prefix_mask(len);
        const unsigned char bytes[4] = {static_cast<unsigned char>(m >> 24), static_cast<unsigned char>(m >> 16),
                                        static_cast<unsigned char>(m >> 8), static_cast<unsigned char>(m)};
        format_ipv4(bytes, t.of[len]);
    }
    return t;
}

constexpr mask_texts MASKS = make_mask_texts();

}  // namespace

void write_ipv4_text(char* field, const unsigned char* bytes)
{
    std::memset(field, 0, TEXT_SIZE);
    format_ipv4(bytes, field);
}

const char* mask_text(unsigned prefix_len)
{
    return MASKS.of[prefix_len < 32 ? prefix_len : 32];
}
