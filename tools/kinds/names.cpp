// SPDX-License-Identifier: MIT
// The name files of /etc/iproute2, read as iproute2 reads them.
#include "kinds/names.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <linux/rtnetlink.h>
#include <string_view>
#include <unordered_map>

namespace route_names {

namespace {

// "number name" lines as ip reads them: '#' starts a comment line, the number
// is decimal or 0x-hex, and the first line of another shape ends the file.
template <typename F>
void read_names_file(const std::string& path, F put)
{
    // A file that cannot be opened gives no lines, so nothing is put and the names set before
    // stand.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        const char* p = line.c_str() + start;
        char* end = nullptr;
        // The base is chosen here instead of by strtoul's base 0, which would take a leading zero
        // as octal: "010" is 10, "0x10" is 16.
        const bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
        const unsigned long id = std::strtoul(hex ? p + 2 : p, &end, hex ? 16 : 10);
        // No digits at all, or digits not followed by a blank, end the file: "main 254", "254"
        // alone and "254x main" all stop the reading, and the names put before them stay.
        if (end == (hex ? p + 2 : p) || (*end != ' ' && *end != '\t'))
            return;
        const char* name = end + std::strspn(end, " \t");
        // The name also ends at a '#' that touches it: "100 blue#old" gives "blue". What follows
        // the name is ignored.
        const size_t name_len = std::strcspn(name, " \t#");
        if (name_len == 0)
            return;
        // Where unsigned long is wider than 32 bits, a number too large for an id skips its line
        // only; the reading goes on.
        if (id <= 0xffffffffUL)
            put(static_cast<uint32_t>(id), std::string(name, name_len));
    }
}

// The file, then every *.conf of the folder in name order, as ip does.
template <typename F>
void read_names(const std::string& file, const std::string& folder, F put)
{
    read_names_file(file, put);
    if (folder.empty())
        return;
    dirent** entries = nullptr;
    // For a folder that is missing scandir returns -1 and leaves entries null, so the loop does
    // not run and the last free does nothing.
    const int n = scandir(folder.c_str(), &entries, nullptr, alphasort);
    for (int i = 0; i < n; ++i) {
        const std::string_view name = entries[i]->d_name;
        if (name.size() > 5 && name.ends_with(".conf") && name[0] != '.')
            read_names_file(folder + "/" + std::string(name), put);
        // scandir allocates each entry and the array. The entry goes only after its file is read,
        // since `name` points into it.
        std::free(entries[i]);
    }
    std::free(entries);
}

struct name_tables {
    // Table ids take 32 bits, so they need a map; the other kinds are arrays indexed by the
    // number, where an empty string means no name.
    std::unordered_map<uint32_t, std::string> tables{{0, "unspec"}, {253, "default"}, {254, "main"}, {255, "local"}};
    std::array<std::string, 256> protocols{}, scopes{}, dsfields{}, realms{};

    // Built-in names are set first and the files read after them, so a file's name replaces a
    // built-in one, and a later line or file replaces an earlier one.
    name_tables()
    {
        // The position is the protocol number: "static" is 4, "keepalived" 18. A nullptr leaves a
        // number without a name, so it prints as digits unless rt_protos names it.
        const char* const builtin_protocols[] = {
            "unspec", "redirect", "kernel", "boot",     "static", nullptr, nullptr, nullptr, "gated",      "ra",
            "mrt",    "zebra",    "bird",   "dnrouted", "xorp",   "ntk",   "dhcp",  nullptr, "keepalived",
        };
        for (size_t i = 0; i < std::size(builtin_protocols); ++i)
            if (builtin_protocols[i] != nullptr)
                protocols[i] = builtin_protocols[i];
        protocols[RTPROT_BABEL] = "babel";
        protocols[RTPROT_OPENR] = "openr";
        protocols[RTPROT_BGP] = "bgp";
        protocols[RTPROT_ISIS] = "isis";
        protocols[RTPROT_OSPF] = "ospf";
        protocols[RTPROT_RIP] = "rip";
        protocols[RTPROT_EIGRP] = "eigrp";
        scopes[RT_SCOPE_UNIVERSE] = "global";
        scopes[RT_SCOPE_SITE] = "site";
        scopes[RT_SCOPE_LINK] = "link";
        scopes[RT_SCOPE_HOST] = "host";
        scopes[RT_SCOPE_NOWHERE] = "nowhere";
        realms[0] = "unknown";

        const std::string dir = "/etc/iproute2/";
        read_names(dir + "rt_tables", dir + "rt_tables.d",
                   [&](uint32_t id, std::string name) { tables[id] = std::move(name); });
        // The arrays end at 255, so a larger id in a file is dropped here instead of being written
        // past the end. The lambda holds a reference to the array it fills.
        const auto into = [](std::array<std::string, 256>& names) {
            return [&names](uint32_t id, std::string name) {
                if (id < names.size())
                    names[id] = std::move(name);
            };
        };
        read_names(dir + "rt_protos", dir + "rt_protos.d", into(protocols));
        read_names(dir + "rt_scopes", "", into(scopes));
        read_names(dir + "rt_dsfield", "", into(dsfields));
        read_names(dir + "rt_realms", "", into(realms));
    }
};

const name_tables& names()
{
    // Built on the first call, and only once even when threads race for it; later edits of the
    // files are not seen by a running process.
    static const name_tables loaded;
    return loaded;
}

constexpr std::string_view TYPE_NAMES[] = {"none",      "unicast",     "local",    "broadcast", "anycast", "multicast",
                                           "blackhole", "unreachable", "prohibit", "throw",     "nat",     "xresolve"};

// Always two digits, so 8 gives "0x08".
void append_hex_byte(std::string& out, uint8_t value)
{
    constexpr char digits[] = "0123456789abcdef";
    const char text[4] = {'0', 'x', digits[value >> 4], digits[value & 15]};
    out.append(text, 4);
}

void append_or_number(std::string& out, const std::string& name, uint32_t value)
{
    if (name.empty())
        append_number(out, value);
    else
        out += name;
}

// Turns an append function into one that returns a string. The value travels as uint32_t, so the
// callers whose append function takes a byte wrap it in a cast, which loses nothing as the value
// began as a byte.
template <typename F>
std::string as_string(F append, uint32_t value)
{
    std::string text;
    append(text, value);
    return text;
}

}  // namespace

void append_number(std::string& out, uint64_t value)
{
    // The largest uint64_t, 18446744073709551615, has 20 digits, so to_chars cannot run out of
    // room and `error` needs no test.
    char digits[20];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, static_cast<size_t>(end - digits));
}

void append_table(std::string& out, uint32_t table)
{
    const auto& tables = names().tables;
    if (const auto found = tables.find(table); found != tables.end())
        out += found->second;
    else
        append_number(out, table);
}

void append_protocol(std::string& out, uint8_t protocol)
{
    // The array has an entry for every value of a uint8_t, so protocols, scopes and dsfields are
    // indexed without a range test; the type and realm lookups need one.
    append_or_number(out, names().protocols[protocol], protocol);
}

void append_scope(std::string& out, uint8_t scope)
{
    append_or_number(out, names().scopes[scope], scope);
}

void append_type(std::string& out, uint8_t type)
{
    if (type < std::size(TYPE_NAMES))
        out += TYPE_NAMES[type];
    else
        append_number(out, type);
}

void append_tos(std::string& out, uint8_t tos)
{
    const std::string& name = names().dsfields[tos];
    if (name.empty())
        append_hex_byte(out, tos);
    else
        out += name;
}

void append_realm(std::string& out, uint32_t realm)
{
    // A realm is wider than the table: 255 may have a name, 256 is printed as a number.
    if (realm < names().realms.size())
        append_or_number(out, names().realms[realm], realm);
    else
        append_number(out, realm);
}

std::string realm_name(uint32_t realm)
{
    return as_string(append_realm, realm);
}

std::string table_name(uint32_t table)
{
    return as_string(append_table, table);
}

std::string protocol_name(uint8_t protocol)
{
    return as_string([](std::string& out, uint32_t v) { append_protocol(out, static_cast<uint8_t>(v)); }, protocol);
}

std::string scope_name(uint8_t scope)
{
    return as_string([](std::string& out, uint32_t v) { append_scope(out, static_cast<uint8_t>(v)); }, scope);
}

std::string type_name(uint8_t type)
{
    return as_string([](std::string& out, uint32_t v) { append_type(out, static_cast<uint8_t>(v)); }, type);
}

std::string tos_name(uint8_t tos)
{
    return as_string([](std::string& out, uint32_t v) { append_tos(out, static_cast<uint8_t>(v)); }, tos);
}

}  // namespace route_names
