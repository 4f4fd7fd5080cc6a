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
    if (word.empty() || word.size() > 12 || word[0] == '-' || word[0] == '+')
        return std::nullopt;
    const std::string text(word);
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || end != text.c_str() + text.size() || value > max)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

// The number a name file (rt_tables' "NUMBER NAME" lines) gives `name`.
std::optional<uint32_t> number_in_file(const std::string& path, std::string_view name)
{
    std::ifstream in(path);
    std::string line;
    std::optional<uint32_t> found;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string id, word;
        if (!(words >> id >> word) || id[0] == '#')
            continue;
        if (word == name)
            found = number(id, UINT32_MAX);
    }
    return found;
}

}  // namespace

bool scope::owns_protocol(uint8_t protocol) const
{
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
    if (const std::optional<uint32_t> n = number(word, 255))
        return static_cast<uint8_t>(*n);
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
    for (const auto& [name, id] : builtin)
        if (name == word)
            return id;
    // ip reads rt_tables, then the .conf files of rt_tables.d in name order;
    // a later line wins.
    const std::string dir = "/etc/iproute2/";
    std::optional<uint32_t> found = number_in_file(dir + "rt_tables", word);
    dirent** entries = nullptr;
    const int n = scandir((dir + "rt_tables.d").c_str(), &entries, nullptr, alphasort);
    for (int i = 0; i < n; ++i) {
        const std::string_view name = entries[i]->d_name;
        if (name.size() > 5 && name.ends_with(".conf") && name[0] != '.')
            if (const std::optional<uint32_t> id = number_in_file(dir + "rt_tables.d/" + std::string(name), word))
                found = id;
        std::free(entries[i]);
    }
    std::free(entries);
    return found;
}

std::string to_options(const scope& s)
{
    std::string text;
    const auto word = [&](const std::string& w) {
        if (!text.empty())
            text += ' ';
        text += w;
    };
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
        text = "every protocol but kernel";
    } else {
        text = "protocols";
        const std::vector<uint8_t> own =
            s.protocols.empty() ? std::vector<uint8_t>(std::begin(DEFAULT_PROTOCOLS), std::end(DEFAULT_PROTOCOLS))
                                : s.protocols;
        for (size_t i = 0; i < own.size(); ++i)
            text += (i == 0 ? " " : ", ") + route_names::protocol_name(own[i]);
    }
    if (s.include_kernel)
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
            const std::optional<uint32_t> n = number(value, word == "--proto" ? 255 : UINT32_MAX);
            if (!n)
                return std::nullopt;
            if (word == "--proto")
                s.protocols.push_back(static_cast<uint8_t>(*n));
            else
                s.tables.push_back(*n);
        } else {
            return std::nullopt;
        }
    }
    return s;
}

}  // namespace apply_scope
