// SPDX-License-Identifier: MIT
// show's columns sized to a terminal; see commands/show_fit.h.
#include "commands/show_fit.h"

#include "commands/show.h"
#include "kinds/names.h"
#include "kinds/route/words.h"
#include "text/json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

namespace route_show {

namespace {

// Lays out routes as a table whose columns fit a given width. The first routes of each address
// family are kept as rows until enough have come; settle then picks column widths and a heading
// from them, writes them out and clears them, and later routes of that family go straight through
// with the same widths. A change of family starts a new block with its own heading. Finish has to
// come after the last add, or a short block still kept is never written. Lines too wide for the
// terminal are cut and end in a mark.
constexpr std::array<std::string_view, 8> HEADINGS = {"DESTINATION", "GATEWAY", "INTERFACE", "SOURCE",
                                                      "TABLE",       "PROTO",   "METRIC",    "DETAILS"};
constexpr std::array<std::string_view, 8> SHORT_HEADINGS = {"DESTINATION", "GATEWAY", "DEV",    "SRC",
                                                            "TABLE",       "PROTO",   "METRIC", "DETAILS"};
constexpr size_t INTERFACE = 2;

// The bytes of the character that starts at `at`: one for ASCII and for a
// byte outside a well-formed sequence, as display_width counts them.
size_t character_length(std::string_view text, size_t at)
{
    const auto b = static_cast<unsigned char>(text[at]);
    const size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    if (len == 1)
        return 1;
    // Near the end of the text substr returns fewer bytes than the lead byte promises, so the size
    // is checked as well as the validity: 0xe2 followed by a single last byte counts as one byte,
    // not three.
    const std::string_view sequence = text.substr(at, len);
    return sequence.size() == len && json_output::valid_utf8(sequence) == sequence ? len : 1;
}

}  // namespace

size_t terminal_width()
{
    if (isatty(STDOUT_FILENO) == 0)
        return 0;
    // COLUMNS counts only when all of it is a positive number: "120" is taken, while "120x", "0"
    // and an empty value fall through to the ioctl.
    if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
        const std::string_view text(columns);
        size_t n = 0;
        const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (fault == std::errc() && end == text.data() + text.size() && n > 0)
            return n;
    }
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

bool utf8_locale()
{
    // The first variable that is set and not empty decides alone, so LC_ALL=C gives false even
    // when LANG names a UTF-8 locale.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0')
            continue;
        std::string text(value);
        std::transform(text.begin(), text.end(), text.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        return text.find("utf-8") != std::string::npos || text.find("utf8") != std::string::npos;
    }
    return false;
}

// A width of at least 1 keeps the `width_ - 1` in fit from wrapping around.
fitted_text::fitted_text(size_t width, bool utf8) : width_(std::max<size_t>(width, 1)), mark_(utf8 ? "\u2026" : "~") {}

void fitted_text::make_row(row& into, const route_payload::route_info& r, const interfaces::names& names)
{
    // The row may be scratch_, which still holds the previous route's text, and the helpers
    // append.
    for (std::string& cell : into.cells)
        cell.clear();
    route_words::append_destination(into.cells[0], r);
    route_words::append_gateway(into.cells[1], r.gateway, r.via);
    if (r.oif != 0)
        route_words::append_interface(into.cells[INTERFACE], names, r.oif, true);
    route_words::append_address(into.cells[3], r.prefsrc);
    route_names::append_table(into.cells[4], r.table);
    route_names::append_protocol(into.cells[5], r.protocol);
    route_names::append_number(into.cells[6], r.metric);
    append_details(into.cells[7], r);
    into.nexthops.resize(r.nexthops.size());
    for (size_t i = 0; i < r.nexthops.size(); ++i) {
        into.nexthops[i] = "  ";
        route_words::append_nexthop(into.nexthops[i], r.nexthops[i], names, true);
    }
}

void fitted_text::add(std::string& out, const route_payload::route_info& route, const interfaces::names& names)
{
    // Rows still kept belong to the old family, so they are written before the blank line, and the
    // new family is then measured afresh.
    if (any_ && route.family != family_) {
        if (!settled_)
            settle(out);
        out += '\n';
        settled_ = false;
    }
    any_ = true;
    family_ = route.family;
    if (settled_) {
        make_row(scratch_, route, names);
        write(out, scratch_);
        return;
    }
    kept_.emplace_back();
    make_row(kept_.back(), route, names);
    if (kept_.size() >= KEPT)
        settle(out);
}

void fitted_text::finish(std::string& out)
{
    if (!settled_)
        settle(out);
}

void fitted_text::settle(std::string& out)
{
    // Only the kept rows are measured, and not their nexthop lines; a later, wider cell pushes the
    // rest of its own line.
    std::array<size_t, CELLS> content{};
    for (const row& r : kept_)
        for (size_t c = 0; c < CELLS; ++c)
            content[c] = std::max(content[c], display_width(r.cells[c]));
    // Two spaces between columns under the long headings, then under the
    // short ones, then one space, then without the columns that no route
    // of the block fills: the first that leaves DETAILS room.
    struct layout {
        size_t gap;
        bool short_headings, drop_empty;
    };
    constexpr layout choices[] = {{2, false, false}, {2, true, false}, {1, true, false}, {1, true, true}};
    bool dropping = false;
    // When no cell is wider than its heading, the columns before DETAILS take 63, 54 and then 47
    // with the first three layouts. If even the last layout is too wide it stays in force, and fit
    // cuts the lines.
    for (const layout& l : choices) {
        dropping = l.drop_empty;
        gap_ = l.gap;
        short_headings_ = l.short_headings;
        size_t fixed = 0;
        for (size_t c = 0; c + 1 < CELLS; ++c) {
            // DESTINATION is never dropped, as column 0 is excluded.
            dropped_[c] = l.drop_empty && c > 0 && content[c] == 0;
            const std::string_view heading = l.short_headings ? SHORT_HEADINGS[c] : HEADINGS[c];
            widths_[c] = dropped_[c] ? 0 : std::max(content[c], heading.size());
            fixed += dropped_[c] ? 0 : widths_[c] + l.gap;
        }
        if (fixed + content[CELLS - 1] <= width_)
            break;
    }
    row heading;
    for (size_t c = 0; c < CELLS; ++c)
        heading.cells[c] = short_headings_ ? SHORT_HEADINGS[c] : HEADINGS[c];
    for (size_t c = 0; c + 1 < CELLS; ++c)
        if (dropped_[c])
            heading.cells[c].clear();
    if (dropping && content.back() == 0)  // no DETAILS either
        heading.cells.back().clear();
    write(out, heading);
    for (const row& r : kept_)
        write(out, r);
    kept_.clear();
    settled_ = true;
}

void fitted_text::write(std::string& out, const row& r) const
{
    const size_t line_start = out.size();
    for (size_t c = 0; c + 1 < CELLS; ++c) {
        // A route that came after the widths were settled may fill a dropped column; its cell is
        // still written, followed by the gap alone, rather than lost.
        if (dropped_[c] && r.cells[c].empty())
            continue;
        out += r.cells[c];
        const size_t len = display_width(r.cells[c]);
        out.append((len < widths_[c] ? widths_[c] - len : 0) + gap_, ' ');
    }
    out += r.cells[CELLS - 1];
    const size_t last = out.find_last_not_of(' ');
    // Trailing padding goes before the width is tested, or blanks alone could cause a cut. The
    // search may run back into an earlier line, hence the comparison with line_start.
    out.resize(last == std::string::npos || last < line_start ? line_start : last + 1);
    fit(out, line_start);
    out += '\n';
    for (const std::string& nexthop : r.nexthops) {
        const size_t start = out.size();
        out += nexthop;
        fit(out, start);
        out += '\n';
    }
}

void fitted_text::fit(std::string& out, size_t line_start) const
{
    const std::string_view line = std::string_view(out).substr(line_start);
    if (display_width(line) <= width_)
        return;
    size_t used = 0;
    size_t at = 0;
    while (at < line.size()) {
        const size_t len = character_length(line, at);
        const size_t w = display_width(line.substr(at, len));
        // At width 10, a line of 12 single-width characters keeps 9 and gets the mark. A
        // double-width character that would straddle the limit is left out whole, so the line may
        // end one column short.
        if (used + w > width_ - 1)  // the mark takes the last column
            break;
        used += w;
        at += len;
    }
    // `line` views `out`, so it must not be read once `out` changes here.
    out.resize(line_start + at);
    out += mark_;
}

}  // namespace route_show
