// SPDX-License-Identifier: MIT
// route_snapshot: shows, saves and restores the IPv4 unicast routes of every
// routing table through the library's public interface alone.
#include "rode_routing_table_utils.h"
#include "route_payload.h"
#include "route_diff.h"
#include "route_restore.h"
#include "route_show.h"
#include "snapshot_file.h"
#include "snapshot_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <functional>
#include <net/if.h>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// A dump interrupted by a table change is read again from the start, a few
// times, with the table released in between.
constexpr int READ_ATTEMPTS = 5;

const char* const usage_text =
    "Usage: route_snapshot [-v] [show [--json]]\n"
    "       route_snapshot [-v] save FILE\n"
    "       route_snapshot [-v] restore [--dry-run] FILE\n"
    "       route_snapshot [-v] diff [--json] FILE\n"
    "       route_snapshot --version | --help\n"
    "Shows, saves, restores and compares the IPv4 unicast routes of every routing table.\n"
    "  show           list the routes in aligned columns (the default command)\n"
    "  --json         list them (or, with diff, the changes) as a JSON array of objects\n"
    "  save FILE      write every route to FILE, which is replaced as a whole\n"
    "  restore FILE   check FILE, then install its routes\n"
    "  --dry-run      check FILE and list what restore would install\n"
    "  diff FILE      check FILE, then list the routes that only FILE has (-), that only\n"
    "                 the live table has (+), and that differ under the same key (~)\n"
    "  -v, --verbose  show the library's log lines on standard error\n"
    "  --version      show the versions of route_snapshot and of the library\n"
    "  -h, --help     show this text\n"
    "Exit status: 0 on success, 1 on failure, 2 for a usage error;\n"
    "diff: 0 when the tables are equal, 1 when they differ, 2 on trouble.\n";

bool verbose = false;
// The library's last line, kept so that a failed read can name what failed
// (a limit, the system's error) also without -v.
std::string last_library_line;

void log_line(const char* prefix, const char* text)
{
    last_library_line = text;
    if (verbose)
        std::fprintf(stderr, "%s: %s\n", prefix, text);
}

const log_message_callback logger = log_line;

std::string text_field(const char (&field)[16])
{
    return std::string(field, strnlen(field, sizeof field));
}

// Reads the whole table and hands it to `use(table, count)` in place.
// Returns 0, or the library's negative status. The library's table is
// released whatever the outcome.
int with_table(const std::function<void(const route_entry*, int)>& use)
{
    for (int attempt = 1;; ++attempt) {
        int count = 0;
        last_library_line.clear();
        const route_entry* table = get_routing_table_routes(&count, logger);
        if (table != nullptr)
            use(table, count);
        free_routes_table();
        if (table != nullptr)
            return 0;
        if (count != DUMP_INTERRUPTED || attempt == READ_ATTEMPTS)
            return count;
    }
}

// A record's payload; empty when the record has none.
std::span<const unsigned char> payload_of(const route_entry& e)
{
    if (e.payload == nullptr)
        return {};
    return {reinterpret_cast<const unsigned char*>(e.payload), e.payload_len};
}

// The interfaces a record names (RTA_OIF, then each nexthop's, each once)
// with their names now: RTA_OIF's as the read gave it, the others from
// `names`. An index that names no interface gets "".
std::vector<snapshot_file::saved_interface>
live_interfaces(const route_entry& e, const route_payload::route_info& route, const route_payload::name_resolver& names)
{
    std::vector<snapshot_file::saved_interface> found;
    for (const uint32_t index : snapshot_file::interface_indexes(route)) {
        std::string name = index == route.oif ? text_field(e.itf_name) : "";
        if (name.empty())
            name = names(index);
        found.push_back({index, std::move(name)});
    }
    return found;
}

// The status name, then the library's last line, which names the limit that
// was hit or the system's error.
int report_read_failure(int status)
{
    std::string why = route_restore::status_name(status);
    if (status == DUMP_INTERRUPTED)
        why += " (the table kept changing while it was read)";
    if (!last_library_line.empty()) {
        // Some lines are two ("... sockfd: 3.\nError: ..."): one here.
        std::string line = last_library_line;
        std::replace(line.begin(), line.end(), '\n', ' ');
        why += ": " + route_payload::escape_control(line);
    }
    std::fprintf(stderr, "route_snapshot: cannot read the routing table: %s\n", why.c_str());
    return EXIT_FAILED;
}

int show(bool as_json)
{
    const route_payload::name_resolver names = route_payload::cached_live_interface_names();
    std::string listing;
    const int status = with_table([&](const route_entry* table, int count) {
        listing =
            as_json ? route_show::json_listing(table, count, names) : route_show::text_listing(table, count, names);
    });
    if (status != 0)
        return report_read_failure(status);
    std::fwrite(listing.data(), 1, listing.size(), stdout);
    return 0;
}

int save(const std::string& path)
{
    const route_payload::name_resolver names = route_payload::cached_live_interface_names();
    std::vector<snapshot_file::record> records;
    std::string why;
    const int status = with_table([&](const route_entry* table, int count) {
        records.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count && why.empty(); ++i) {
            const std::span<const unsigned char> payload = payload_of(table[i]);
            const route_payload::route_info route = route_payload::decode(payload.data(), payload.size());
            snapshot_file::record record{{payload.begin(), payload.end()}, live_interfaces(table[i], route, names)};
            if (payload.empty())
                why = "route " + std::to_string(i + 1) + " came without its payload";
            for (const snapshot_file::saved_interface& itf : record.interfaces)
                if (itf.name.empty() && why.empty())
                    why = "route " + std::to_string(i + 1) + " (" + route_payload::describe(route, names) +
                          "): interface index " + std::to_string(itf.index) + " has no name (was it just removed?)";
            records.push_back(std::move(record));
        }
    });
    if (status != 0)
        return report_read_failure(status);
    if (why.empty())
        why = snapshot_file::check_records(records);
    if (!why.empty()) {
        std::fprintf(stderr, "route_snapshot: %s; nothing saved\n", why.c_str());
        return EXIT_FAILED;
    }
    if (const std::string failed = snapshot_io::write_atomically(path, snapshot_file::encode(records));
        !failed.empty()) {
        std::fprintf(stderr, "route_snapshot: %s\n", failed.c_str());
        return EXIT_FAILED;
    }
    std::printf("saved %zu route%s to %s\n", records.size(), records.size() == 1 ? "" : "s", path.c_str());
    return 0;
}

int restore(const std::string& path, bool dry_run)
{
    const snapshot_file::decoded file = snapshot_io::read_snapshot(path);
    if (!file.error.empty()) {
        std::fprintf(stderr, "route_snapshot: %s; nothing was installed\n", file.error.c_str());
        return EXIT_FAILED;
    }
    if (file.version < 2)
        std::printf("%s is a version %u snapshot: it holds no interface names, so interfaces are taken by index\n",
                    path.c_str(), file.version);

    const route_restore::host_interfaces host{[](const std::string& name) { return if_nametoindex(name.c_str()); },
                                              route_payload::live_interface_name};
    const size_t count = file.records.size();
    if (dry_run) {
        route_restore::dry_run(file, host, stdout);
        std::printf("%s holds %zu route%s; nothing was installed\n", path.c_str(), count, count == 1 ? "" : "s");
        return 0;
    }

    const route_restore::totals sum = route_restore::restore(
        file, host,
        [](const route_restore::payload& p) {
            // add_route only reads the payload.
            return add_route(reinterpret_cast<char*>(const_cast<unsigned char*>(p.data())),
                             static_cast<uint32_t>(p.size()), logger);
        },
        stdout);
    std::printf("%zu added, %zu already present, %zu failed\n", sum.added, sum.present, sum.failed);
    return sum.failed == 0 ? 0 : EXIT_FAILED;
}

// The live table as diff compares it: each route with the names of its
// interfaces now.
int read_live_routes(std::vector<route_diff::named_route>& live)
{
    const route_payload::name_resolver names = route_payload::cached_live_interface_names();
    return with_table([&](const route_entry* table, int count) {
        live.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            const std::span<const unsigned char> payload = payload_of(table[i]);
            route_payload::route_info route = route_payload::decode(payload.data(), payload.size());
            std::vector<snapshot_file::saved_interface> interfaces = live_interfaces(table[i], route, names);
            live.push_back({std::move(route), std::move(interfaces)});
        }
    });
}

int diff(const std::string& path, bool as_json)
{
    constexpr int EXIT_DIFFER = 1;
    constexpr int EXIT_TROUBLE = 2;
    const snapshot_file::decoded file = snapshot_io::read_snapshot(path);
    if (!file.error.empty()) {
        std::fprintf(stderr, "route_snapshot: %s; nothing was compared\n", file.error.c_str());
        return EXIT_TROUBLE;
    }
    std::vector<route_diff::named_route> saved;
    saved.reserve(file.records.size());
    for (const snapshot_file::record& record : file.records) {
        saved.push_back({route_payload::decode(record.bytes.data(), record.bytes.size()), record.interfaces});
    }
    std::vector<route_diff::named_route> live;
    if (const int status = read_live_routes(live); status != 0) {
        report_read_failure(status);
        return EXIT_TROUBLE;
    }
    const std::vector<route_diff::change> changes = route_diff::compare(saved, live, file.version >= 2);
    const std::string listing = as_json ? route_diff::json(changes) : route_diff::text(changes);
    std::fwrite(listing.data(), 1, listing.size(), stdout);
    return changes.empty() ? 0 : EXIT_DIFFER;
}

// The library's version is read off the file the loader took it from
// (librode_routing_table_utils.so.X.Y.Z); the version it was built with
// stands in when that name carries none.
void print_version()
{
    std::string library = ROUTE_SNAPSHOT_VERSION;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&get_routing_table_routes), &info) != 0 && info.dli_fname != nullptr) {
        char resolved[PATH_MAX];
        if (realpath(info.dli_fname, resolved) != nullptr) {
            const std::string_view file = resolved;
            const size_t at = file.rfind(".so.");
            if (at != std::string_view::npos && file.size() > at + 4)
                library = file.substr(at + 4);
        }
    }
    std::printf("route_snapshot %s\nrode_routing_table_utils %s\n", ROUTE_SNAPSHOT_VERSION, library.c_str());
}

int usage_error(const std::string& why)
{
    std::fprintf(stderr, "route_snapshot: %s\n%s", why.c_str(), usage_text);
    return EXIT_USAGE;
}

int run(int argc, char** argv)
{
    bool json = false, dry_run = false, options_done = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            words.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        } else if (arg == "--version") {
            print_version();
            return 0;
        } else if (arg == "-v" || arg == "--verbose") {
            verbose = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--dry-run") {
            dry_run = true;
        } else {
            return usage_error("unknown option '" + arg + "'");
        }
    }

    const std::string command = words.empty() ? "show" : words[0];
    const size_t operands = words.empty() ? 0 : words.size() - 1;
    if (command != "show" && command != "save" && command != "restore" && command != "diff")
        return usage_error("unknown command '" + command + "' (commands: show, save, restore, diff)");
    if (json && command != "show" && command != "diff")
        return usage_error("--json belongs to show and diff");
    if (dry_run && command != "restore")
        return usage_error("--dry-run belongs to restore");
    if (command == "show" && operands != 0)
        return usage_error("show takes no FILE");
    if (command != "show" && operands != 1)
        return usage_error(command + " takes exactly one FILE");

    int status = command == "show"      ? show(json)
                 : command == "save"    ? save(words[1])
                 : command == "restore" ? restore(words[1], dry_run)
                                        : diff(words[1], json);
    // A listing cut short (a full disk, a closed pipe) is a failure too.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "route_snapshot: cannot write to standard output: %s\n", std::strerror(errno));
        status = command == "diff" ? EXIT_USAGE : EXIT_FAILED;  // diff's "trouble" is 2, as diff(1)'s
    }
    return status;
}

}  // namespace

// Whatever throws (an allocation that fails, a JSON text that cannot be
// built) ends the program with its message and the failure status rather
// than in std::terminate.
int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "route_snapshot: %s\n", e.what());
        return EXIT_FAILED;
    }
}
