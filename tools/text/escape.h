// SPDX-License-Identifier: MIT
// Text from the kernel or from a snapshot file (interface names, congestion
// control names, the kernel's messages) made safe to print on a terminal:
// nothing in it can move the cursor, change colours, retitle the window or
// reverse the direction of what follows.
//
//   bytes 0x00-0x1f and 0x7f                  \xHH
//   bytes 0x80-0x9f outside a UTF-8 sequence  \xHH   (C1 controls on an 8-bit terminal)
//   U+0080-U+009F                             \u{HHHH} (C1 controls in UTF-8)
//   U+202A-U+202E, U+2066-U+2069              \u{HHHH} (bidirectional overrides and isolates)
//
// with lower-case hex digits. Every other byte, valid UTF-8 or not, is kept
// as it is. Escaping is for the text outputs; JSON output escapes by JSON's
// own rules instead.
#ifndef ROUTE_SNAPSHOT_TEXT_ESCAPE_H
#define ROUTE_SNAPSHOT_TEXT_ESCAPE_H

#include <string>
#include <string_view>

namespace text_escape {

// Appends `text` to `out`, escaped as above.
void append_escaped(std::string& out, std::string_view text);

// `text` escaped as above.
std::string escape_control(std::string_view text);

// The kernel's answer to a request as a failure line shows it: the error's
// text and the kernel's extended-ack message, escaped as above, in
// parentheses: "Invalid argument (Nexthop has invalid gateway)". JSON output
// takes the message raw instead.
std::string answer_text(int error, std::string_view message);
// The same with the message as the kernel gave it, for text that is
// escaped as a whole where it is printed (and kept raw for JSON).
std::string answer_plain(int error, std::string_view message);

}  // namespace text_escape

#endif
