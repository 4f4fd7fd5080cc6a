// SPDX-License-Identifier: MIT
// Escaping for the terminal; see text/escape.h.
#include "text/escape.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace text_escape {

namespace {

// Copies text to a string while turning terminal controls and direction-changing code points into
// visible escapes. append_escaped does the work in one pass: it copies runs of printable ASCII
// whole, escapes ASCII controls by byte, and asks utf8_at about anything else. A well-formed
// sequence is judged by its code point, a stray byte by its value. The functions that return
// strings build on that pass, except answer_plain, which leaves the message raw.
constexpr char DIGITS[] = "0123456789abcdef";

// The code point of the well-formed UTF-8 sequence at the start of `text`
// and its length, or a length of 0 when none starts there.
struct sequence {
    uint32_t code_point;
    size_t length;
};

// Reads the first byte unconditionally, so the text must not be empty.
sequence utf8_at(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    // `least` is the smallest code point that needs this length, which exposes overlong forms: e0
    // 80 80 decodes to 0, below 0x800, and is rejected.
    uint32_t code = 0, least = 0;
    // 0x80 to 0xbf can only continue a sequence, 0xc0 and 0xc1 could only start overlong forms,
    // and leads above 0xf4 would pass U+10FFFF.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, code = lead & 0x1fu, least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, code = lead & 0x0fu, least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, code = lead & 0x07u, least = 0x10000;
    } else {
        return {0, 0};
    }
    // Must come before the loop, which would otherwise read past the end of a sequence cut short.
    if (text.size() < length)
        return {0, 0};
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return {0, 0};
        // Each continuation byte adds six bits: for c3 a9, 3 shifted left by six is 0xc0, and 0x29
        // makes it 0xe9.
        code = (code << 6) | (byte(i) & 0x3fu);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if (code < least || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
        return {0, 0};
    return {code, length};
}

bool is_escaped_code_point(uint32_t code)
{
    return (code >= 0x80 && code <= 0x9f) || (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

void append_byte_escape(std::string& out, unsigned char byte)
{
    // 0x1b becomes \x1b. The array has no terminating zero, so the append is given its size.
    const char escaped[4] = {'\\', 'x', DIGITS[byte >> 4], DIGITS[byte & 15]};
    out.append(escaped, sizeof escaped);
}

void append_code_point_escape(std::string& out, uint32_t code)
{
    const char escaped[8] = {'\\',
                             'u',
                             '{',
                             DIGITS[(code >> 12) & 15],
                             DIGITS[(code >> 8) & 15],
                             DIGITS[(code >> 4) & 15],
                             DIGITS[code & 15],
                             '}'};
    out.append(escaped, sizeof escaped);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        // Printable ASCII, the whole of nearly every name, in one append.
        size_t plain = i;
        // Bytes from 0x80 up end the run whether char is signed or not: they are either negative
        // or above 0x7e.
        while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7f)
            ++plain;
        out.append(text.substr(i, plain - i));
        i = plain;
        if (i == text.size())
            break;
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            append_byte_escape(out, byte);
            ++i;
        } else if (const sequence s = utf8_at(text.substr(i)); s.length != 0) {
            if (is_escaped_code_point(s.code_point))
                append_code_point_escape(out, s.code_point);
            else
                out.append(text.substr(i, s.length));
            i += s.length;
        } else {
            // Just one byte is consumed, so that decoding can resume at the next. In e2 82 41 the
            // e2 is kept, 82 becomes \x82 and 41 is copied as "A".
            if (byte <= 0x9f)
                append_byte_escape(out, byte);
            else
                out += text[i];
            ++i;
        }
    }
}

std::string escape_control(std::string_view text)
{
    std::string out;
    // A starting size only; each escape makes the result longer than the input.
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

std::string answer_plain(int error, std::string_view message)
{
    std::string text = std::strerror(error);
    if (!message.empty()) {
        text += " (";
        text += message;
        text += ')';
    }
    return text;
}

std::string answer_text(int error, std::string_view message)
{
    std::string text = std::strerror(error);
    // Without a message the error's text stands alone, with no empty parentheses.
    if (!message.empty()) {
        text += " (";
        append_escaped(text, message);
        text += ')';
    }
    return text;
}

}  // namespace text_escape
