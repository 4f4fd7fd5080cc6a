// SPDX-License-Identifier: MIT
// show's columns sized to the terminal that standard output is: each
// column as wide as what it holds, and no line wider than the terminal
// (what does not fit is cut, its last column a mark), so that no route
// wraps. Piped or to a file, show writes the fixed columns of show.h.
#ifndef ROUTE_SNAPSHOT_ROUTE_SHOW_FIT_H
#define ROUTE_SNAPSHOT_ROUTE_SHOW_FIT_H

#include "kinds/interfaces.h"
#include "kinds/route/payload.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace route_show {

// The columns of the terminal standard output is: COLUMNS where it holds a
// positive number, else the terminal's own width (80 when it tells none);
// 0 when standard output is not a terminal.
size_t terminal_width();

// Whether the locale (LC_ALL, else LC_CTYPE, else LANG) is a UTF-8 one.
bool utf8_locale();

// The routes' lines for a terminal of `width` columns. The widths of a
// block of routes are those of its first KEPT routes (a longer cell further
// down pushes the rest of its own line, which is then cut); the IPv6
// routes, after IPv4 ones, make a block of their own under a heading of
// their own. Where the columns and DETAILS do not fit with two spaces
// between columns, INTERFACE and SOURCE are headed DEV and SRC, then one
// space parts the columns, then the columns that none of the first routes
// fills are left out (a later route's cell there pushes its own line), then
// DETAILS is cut. The mark is "…" in a UTF-8 locale, else "~".
class fitted_text {
public:
    static constexpr size_t KEPT = 1024;

    fitted_text(size_t width, bool utf8);
    // Appends the route's lines to `out`, or keeps them until the widths
    // of its block are known.
    void add(std::string& out, const route_payload::route_info& route, const interfaces::names& names);
    // Appends what is kept (at least a heading).
    void finish(std::string& out);

private:
    static constexpr size_t CELLS = 8;
    struct row {
        std::array<std::string, CELLS> cells;
        std::vector<std::string> nexthops;
    };
    static void make_row(row& into, const route_payload::route_info& route, const interfaces::names& names);
    void settle(std::string& out);
    void write(std::string& out, const row& r) const;
    void fit(std::string& out, size_t line_start) const;

    size_t width_;
    std::string_view mark_;
    std::vector<row> kept_;
    row scratch_;
    bool settled_ = false;
    bool any_ = false;
    uint8_t family_ = 0;
    std::array<size_t, CELLS - 1> widths_{};
    std::array<bool, CELLS - 1> dropped_{};  // left out: no route of the block fills it
    size_t gap_ = 2;
    bool short_headings_ = false;
};

}  // namespace route_show

#endif
