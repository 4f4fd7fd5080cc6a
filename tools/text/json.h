// SPDX-License-Identifier: MIT
// JSON output of the tool, written with RapidJSON's Writer, which does the
// escaping; texts from the kernel (interface names) may hold any bytes, so
// they pass through valid_utf8 first.
#ifndef ROUTE_SNAPSHOT_JSON_OUTPUT_H
#define ROUTE_SNAPSHOT_JSON_OUTPUT_H

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <string_view>

namespace json_output {

using writer = rapidjson::Writer<rapidjson::StringBuffer>;

// `text` with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// A string value (or key) for `text`, made valid UTF-8 first.
void put(writer& out, std::string_view text);

// The bytes in lower-case hex, two digits each.
std::string hex(std::string_view bytes);

// The key `name` with the string `raw` (an interface name, any bytes) made
// valid UTF-8, and, when that changed it, the key `name`_hex beside it with
// the raw bytes in hex, so that different names never give equal objects.
void put_name(writer& out, std::string_view name, std::string_view raw);

// The framing of every JSON listing of the tool: an array, one object a
// line, so that a listing of any size streams and a line-oriented reader
// can take it apart:
//   [
//   {...},
//   {...}
//   ]
// (`[]` when empty). `item` goes before each object, `close` after the
// last; the line end after the `]` is the caller's.
struct array_lines {
    size_t count = 0;

    static void open(std::string& out) { out += '['; }
    void item(std::string& out) { out += count++ == 0 ? "\n" : ",\n"; }
    void close(std::string& out) const { out += count == 0 ? "]" : "\n]"; }
};

// A key of the tool's own: plain ASCII of at most 30 bytes that needs no
// escaping, written as it is between quotes.
inline void key(writer& out, std::string_view name)
{
    char quoted[32];
    const size_t len = name.size() < 30 ? name.size() : 30;
    quoted[0] = '"';
    name.copy(quoted + 1, len);
    quoted[len + 1] = '"';
    out.RawValue(quoted, len + 2, rapidjson::kStringType);
}

}  // namespace json_output

#endif
