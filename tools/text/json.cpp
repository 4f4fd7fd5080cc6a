// SPDX-License-Identifier: MIT
// UTF-8 repair for the JSON output; see text/json.h.
#include "text/json.h"

#include <algorithm>

namespace json_output {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
size_t sequence_length(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    size_t len;
    // Narrowing the second byte's range is enough to reject bad forms without decoding: e0 80 80
    // fails because 0x80 is below 0xa0.
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        len = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        len = 3;
        if (lead == 0xe0)
            low = 0xa0;  // no overlong forms
        if (lead == 0xed)
            high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        len = 4;
        // A smaller second byte would encode something below U+10000, which fits in three bytes.
        if (lead == 0xf0)
            low = 0x90;
        if (lead == 0xf4)
            high = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The length is tested first, since the bytes after the lead may not exist.
    if (text.size() < len || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < len; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    return len;
}

}  // namespace

std::string valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t len = sequence_length(text);
        if (len == 0) {
            out += "\xef\xbf\xbd";
            // Skips one byte, not the whole broken sequence, so nothing valid after it is lost: e2
            // 82 41 gives two replacement characters and then "A".
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, len));
            text.remove_prefix(len);
        }
    }
    return out;
}

void put(writer& out, std::string_view text)
{
    // ASCII is already valid UTF-8, so the common case is written without a copy.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        out.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
        return;
    }
    const std::string valid = valid_utf8(text);
    out.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

std::string hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const char c : bytes) {
        // A negative char would shift to a negative index; as unsigned, 0xff gives "ff".
        const auto b = static_cast<unsigned char>(c);
        text += digits[b >> 4];
        text += digits[b & 0xf];
    }
    return text;
}

void put_name(writer& out, std::string_view name, std::string_view raw)
{
    const std::string valid = valid_utf8(raw);
    key(out, name);
    out.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
    // Repair alone can make two names equal, as ff and fe both become U+FFFD; the hex keeps them
    // apart.
    if (valid == raw)
        return;
    const std::string raw_hex = hex(raw);
    // key cuts names at 30 bytes, so `name` may have at most 26 for the suffix to fit whole.
    key(out, std::string(name) + "_hex");
    out.String(raw_hex.data(), static_cast<rapidjson::SizeType>(raw_hex.size()));
}

}  // namespace json_output
