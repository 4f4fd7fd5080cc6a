// SPDX-License-Identifier: MIT
// What `route_snapshot apply` owns: the protocols and tables it may compare,
// change and delete. Everything else on the host is left as it is.
#ifndef ROUTE_SNAPSHOT_APPLY_SCOPE_H
#define ROUTE_SNAPSHOT_APPLY_SCOPE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace apply_scope {

// The protocols `ip route add`, `ip rule add`, `ip nexthop add` and
// configuration tools use: unspec, boot and static.
inline constexpr uint8_t DEFAULT_PROTOCOLS[] = {0, 3, 4};
inline constexpr uint8_t PROTOCOL_KERNEL = 2;

struct scope {
    // Empty: DEFAULT_PROTOCOLS. Otherwise the protocols --proto named.
    std::vector<uint8_t> protocols;
    bool all_protocols = false;    // every protocol but kernel
    bool include_kernel = false;   // kernel as well
    std::vector<uint32_t> tables;  // empty: every table

    bool owns_protocol(uint8_t protocol) const;
    bool owns_table(uint32_t table) const;
    bool narrowed() const { return !tables.empty(); }
    bool operator==(const scope&) const = default;
};

// A protocol or table by the name `ip` gives it, or by number (decimal or
// 0x hex). Empty when the word names none.
std::optional<uint8_t> protocol_number(std::string_view word);
std::optional<uint32_t> table_number(std::string_view word);

// What --table and --proto pick out of the state for show, save, diff,
// restore and metrics, and what a file saved with them holds: every
// protocol, kernel included, unless `protocols` names some; every table
// unless `tables` names some. The words are those apply's scope takes, so
// that `save --table T` keeps what `apply --table T` owns.
scope selection(const std::vector<std::string>& protocols, const std::vector<std::string>& tables);

// True when `s` owns every protocol and every table: no filter at all.
bool whole(const scope& s);

// What both `a` and `b` own; empty when they share no protocol or no
// table. Where the protocols owned are those of one of them, its words are
// kept (so describe() reads as that one).
std::optional<scope> both(const scope& a, const scope& b);

// The scope as options of the command line, in a canonical order:
// "--proto static --proto bird --table 100", "" for the default scope.
// The words are numbers, so that the text reads back the same on a host
// whose name files differ.
std::string to_options(const scope& s);

// The scope in the words of `ip`: "protocols unspec, boot, static; every table".
std::string describe(const scope& s);

// Reads to_options' text back; empty when the text is not such a text.
std::optional<scope> from_options(std::string_view text);

}  // namespace apply_scope

#endif
