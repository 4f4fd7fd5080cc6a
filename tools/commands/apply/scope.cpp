// SPDX-License-Identifier: MIT
// The scope of an apply; see commands/apply/scope.h.
#include "commands/apply/scope.h"

#include "kinds/names.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace apply_scope {

namespace {

// A whole word as an unsigned number (decimal, or hex after 0x), at most `max`.
std::optional<uint32_t> number(std::string_view word, uint32_t max)
{
    // The sign is refused here because strtoul takes one and would wrap "-1" to a huge value.
    // Twelve characters leave room for 4294967295 and 0xffffffff, which have ten each.
    if (word.empty() || word.size() > 12 || word[0] == '-' || word[0] == '+')
        return std::nullopt;
    const std::string text(word);
    char* end = nullptr;
    errno = 0;
    // `end` must reach the end of the text, so "10x" is refused rather than read as 10. The range
    // is checked before the cast, which would otherwise cut a 64-bit value down to its low 32
    // bits.
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || end != text.c_str() + text.size() || value > max)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

// The number a name file (rt_tables' "NUMBER NAME" lines) gives `name`.
std::optional<uint32_t> number_in_file(const std::string& path, std::string_view name)
{
    // A file that cannot be opened makes the first getline fail, so it gives no number, like a
    // file without the name.
    std::ifstream in(path);
    std::string line;
    std::optional<uint32_t> found;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string id, word;
        if (!(words >> id >> word) || id[0] == '#')
            continue;
        // The search goes on after a match, so that the last line with this name decides.
        if (word == name)
            found = number(id, UINT32_MAX);
    }
    return found;
}

}  // namespace

bool scope::owns_protocol(uint8_t protocol) const
{
    // Kernel is settled before `all_protocols` is looked at, so that flag alone does not take it
    // in. It needs `include_kernel`, or a 2 in `protocols` while `all_protocols` is off.
    if (protocol == PROTOCOL_KERNEL)
        return include_kernel ||
               (!all_protocols && std::find(protocols.begin(), protocols.end(), protocol) != protocols.end());
    if (all_protocols)
        return true;
    if (protocols.empty())
        return std::find(std::begin(DEFAULT_PROTOCOLS), std::end(DEFAULT_PROTOCOLS), protocol) !=
               std::end(DEFAULT_PROTOCOLS);
    return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
}

bool scope::owns_table(uint32_t table) const
{
    return tables.empty() || std::find(tables.begin(), tables.end(), table) != tables.end();
}

std::optional<uint8_t> protocol_number(std::string_view word)
{
    // Numbers go first, so a word of digits is not looked up as a name.
    if (const std::optional<uint32_t> n = number(word, 255))
        return static_cast<uint8_t>(*n);
    // The names are searched backwards by asking for each number's name; the lowest number wins if
    // two share one. The counter is wider than uint8_t, which would wrap at 255 and loop forever.
    for (unsigned p = 0; p < 256; ++p)
        if (route_names::protocol_name(static_cast<uint8_t>(p)) == word)
            return static_cast<uint8_t>(p);
    return std::nullopt;
}

std::optional<uint32_t> table_number(std::string_view word)
{
    if (const std::optional<uint32_t> n = number(word, UINT32_MAX))
        return n;
    constexpr std::pair<std::string_view, uint32_t> builtin[] = {
        {"unspec", 0}, {"default", 253}, {"main", 254}, {"local", 255}};
    // These names are matched before the files are read, so a file's line cannot give "main"
    // another number.
    for (const auto& [name, id] : builtin)
        if (name == word)
            return id;
    // ip reads rt_tables, then the .conf files of rt_tables.d in name order;
    // a later line wins.
    const std::string dir = "/etc/iproute2/";
    std::optional<uint32_t> found = number_in_file(dir + "rt_tables", word);
    dirent** entries = nullptr;
    const int n = scandir((dir + "rt_tables.d").c_str(), &entries, nullptr, alphasort);
    // When scandir fails, n is -1 and `entries` stays null: the loop is skipped and the free below
    // does nothing.
    for (int i = 0; i < n; ++i) {
        const std::string_view name = entries[i]->d_name;
        if (name.size() > 5 && name.ends_with(".conf") && name[0] != '.')
            if (const std::optional<uint32_t> id = number_in_file(dir + "rt_tables.d/" + std::string(name), word))
                found = id;
        // `name` points into this entry, so it is freed only after the last use of the name.
        std::free(entries[i]);
    }
    std::free(entries);
    return found;
}

scope selection(const std::vector<std::string>& protocols, const std::vector<std::string>& tables)
{
    scope s;
    // Words that resolve to nothing are dropped without a report, and a number named twice is kept
    // once: "static" and "4" give one 4.
    for (const std::string& p : protocols)
        if (const std::optional<uint8_t> n = protocol_number(p);
            n && std::find(s.protocols.begin(), s.protocols.end(), *n) == s.protocols.end())
            s.protocols.push_back(*n);
    for (const std::string& t : tables)
        if (const std::optional<uint32_t> n = table_number(t);
            n && std::find(s.tables.begin(), s.tables.end(), *n) == s.tables.end())
            s.tables.push_back(*n);
    s.all_protocols = s.include_kernel = s.protocols.empty();
    return s;
}

bool whole(const scope& s)
{
    return s.all_protocols && s.include_kernel && s.tables.empty();
}

std::optional<scope> both(const scope& a, const scope& b)
{
    scope out;
    std::vector<uint8_t> shared;
    bool as_a = true, as_b = true;
    // Each protocol number is put to both scopes, so that defaults, flags and lists compare by
    // what they own. `as_a` stays true as long as `b` owns everything `a` does; `as_b` is the
    // reverse. The default scope against `all_protocols` shares 0, 3 and 4, so `as_a` holds and
    // `as_b` fails at 1.
    for (unsigned p = 0; p < 256; ++p) {
        const auto n = static_cast<uint8_t>(p);
        const bool in_a = a.owns_protocol(n), in_b = b.owns_protocol(n);
        if (in_a && in_b)
            shared.push_back(n);
        as_a = as_a && in_a == (in_a && in_b);
        as_b = as_b && in_b == (in_a && in_b);
    }
    // This has to return here: an empty protocol list in the result would mean the defaults, not
    // nothing.
    if (shared.empty())
        return std::nullopt;
    if (as_a) {
        out.protocols = a.protocols;
        out.all_protocols = a.all_protocols;
        out.include_kernel = a.include_kernel;
    } else if (as_b) {
        out.protocols = b.protocols;
        out.all_protocols = b.all_protocols;
        out.include_kernel = b.include_kernel;
    } else {
        // Neither scope contains the other, so the overlap is listed: {3, 4} and {4, 16} give {4}.
        // A shared kernel stands in the list as 2, which owns_protocol() accepts with both flags
        // off.
        out.protocols = shared;
    }
    // An empty list stands for every table, so the other list is already the overlap; if both are
    // empty, the result stays empty.
    if (a.tables.empty() || b.tables.empty()) {
        out.tables = a.tables.empty() ? b.tables : a.tables;
    } else {
        for (const uint32_t t : a.tables)
            if (b.owns_table(t))
                out.tables.push_back(t);
        // Lists with no common table must not leave an empty one, which would own every table.
        if (out.tables.empty())
            return std::nullopt;
    }
    return out;
}

std::string to_options(const scope& s)
{
    std::string text;
    const auto word = [&](const std::string& w) {
        if (!text.empty())
            text += ' ';
        text += w;
    };
    // Lists keep their order and flags stand between them, so from_options() rebuilds an equal
    // scope. Protocol 4 with table 100 gives "--proto 4 --table 100".
    for (const uint8_t p : s.protocols)
        word("--proto " + std::to_string(p));
    if (s.all_protocols)
        word("--all-protocols");
    if (s.include_kernel)
        word("--include-kernel");
    for (const uint32_t t : s.tables)
        word("--table " + std::to_string(t));
    return text;
}

std::string describe(const scope& s)
{
    std::string text;
    if (s.all_protocols) {
        text = s.include_kernel ? "every protocol" : "every protocol but kernel";
    } else {
        text = "protocols";
        // An empty list is spelled out as the default protocols, so the reader sees what is really
        // owned.
        const std::vector<uint8_t> own =
            s.protocols.empty() ? std::vector<uint8_t>(std::begin(DEFAULT_PROTOCOLS), std::end(DEFAULT_PROTOCOLS))
                                : s.protocols;
        for (size_t i = 0; i < own.size(); ++i)
            text += (i == 0 ? " " : ", ") + route_names::protocol_name(own[i]);
    }
    if (s.include_kernel && !s.all_protocols)
        text += " and kernel";
    if (s.tables.empty()) {
        text += "; every table";
    } else {
        text += s.tables.size() == 1 ? "; table" : "; tables";
        for (size_t i = 0; i < s.tables.size(); ++i)
            text += (i == 0 ? " " : ", ") + route_names::table_name(s.tables[i]);
    }
    return text;
}

std::optional<scope> from_options(std::string_view text)
{
    // Empty text gives the default scope, matching what to_options() writes for it; it is not a
    // failure.
    scope s;
    std::istringstream words{std::string(text)};
    std::string word;
    while (words >> word) {
        if (word == "--all-protocols") {
            s.all_protocols = true;
        } else if (word == "--include-kernel") {
            s.include_kernel = true;
        } else if (word == "--proto" || word == "--table") {
            std::string value;
            if (!(words >> value))
                return std::nullopt;
            // Only numbers are taken, not names, so the result does not depend on the host's name
            // files.
            const std::optional<uint32_t> n = number(value, word == "--proto" ? 255 : UINT32_MAX);
            if (!n)
                return std::nullopt;
            if (word == "--proto")
                s.protocols.push_back(static_cast<uint8_t>(*n));
            else
                s.tables.push_back(*n);
        } else {
            // One unknown word refuses the whole text; parse_header() in state.cpp then rejects
            // the undo header that holds it.
            return std::nullopt;
        }
    }
    return s;
}

}  // namespace apply_scope
