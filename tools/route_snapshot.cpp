// route_snapshot: shows, saves and restores the IPv4 unicast routes of every
// routing table through the library's public interface alone.
#include "rode_routing_table_utils.h"
#include "route_payload.h"
#include "route_restore.h"
#include "snapshot_file.h"
#include "snapshot_io.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// A dump interrupted by a table change is read again from the start, a few
// times, with the table released in between.
constexpr int READ_ATTEMPTS = 5;

const char* const usage_text = "Usage: route_snapshot [-v] [show [--json]]\n"
                               "       route_snapshot [-v] save FILE\n"
                               "       route_snapshot [-v] restore [--dry-run] FILE\n"
                               "Shows, saves and restores the IPv4 unicast routes of every routing table.\n"
                               "  show           list the routes in aligned columns (the default command)\n"
                               "  --json         list them as a JSON array, one object per route record\n"
                               "  save FILE      write every route to FILE, which is replaced as a whole\n"
                               "  restore FILE   check FILE, then install its routes\n"
                               "  --dry-run      check FILE and list what restore would install\n"
                               "  -v, --verbose  show the library's log lines on standard error\n"
                               "  -h, --help     show this text\n"
                               "Exit status: 0 on success, 1 on failure, 2 for a usage error.\n";

void log_to_stderr(const char* prefix, const char* text)
{
    std::fprintf(stderr, "%s: %s\n", prefix, text);
}

log_message_callback logger = nullptr;

struct route {
    std::string dest_ip, netmask_ip, gw_ip, itf_name, src_ip;
    uint32_t payload_len = 0;
    std::vector<unsigned char> payload;
    bool has_payload = false;
};

std::string text_field(const char (&field)[16])
{
    return std::string(field, strnlen(field, sizeof field));
}

// Reads the whole table into `routes`. Returns 0, or the library's negative
// status. The library's table is released whatever the outcome.
int read_routes(std::vector<route>& routes)
{
    for (int attempt = 1;; ++attempt) {
        int count = 0;
        const route_entry* table = get_routing_table_routes(&count, logger);
        if (table != nullptr) {
            routes.clear();
            routes.reserve(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                const route_entry& e = table[i];
                route r{text_field(e.dest_ip),
                        text_field(e.netmask_ip),
                        text_field(e.gw_ip),
                        text_field(e.itf_name),
                        text_field(e.src_ip),
                        e.payload_len,
                        {},
                        e.payload != nullptr};
                if (e.payload != nullptr)
                    r.payload.assign(e.payload, e.payload + e.payload_len);
                routes.push_back(std::move(r));
            }
        }
        free_routes_table();
        if (table != nullptr)
            return 0;
        if (count != DUMP_INTERRUPTED || attempt == READ_ATTEMPTS)
            return count;
    }
}

int report_read_failure(int status)
{
    std::fprintf(stderr, "route_snapshot: cannot read the routing table: %s%s\n",
                 route_restore::status_name(status).c_str(),
                 status == DUMP_INTERRUPTED ? " (the table kept changing while it was read)" : "");
    return EXIT_FAILED;
}

std::string destination(const route& r)
{
    in_addr mask{};
    int prefix = 0;
    if (inet_pton(AF_INET, r.netmask_ip.c_str(), &mask) == 1)
        prefix = __builtin_popcount(ntohl(mask.s_addr));
    if (prefix == 0 && r.dest_ip == "0.0.0.0")
        return "default";
    return r.dest_ip + "/" + std::to_string(prefix);
}

int show(bool as_json)
{
    std::vector<route> routes;
    if (const int status = read_routes(routes); status != 0)
        return report_read_failure(status);

    if (as_json) {
        // One record a line; names are arbitrary bytes, so bytes that are not
        // UTF-8 become U+FFFD rather than failing the whole listing.
        std::string out = "[";
        for (size_t i = 0; i < routes.size(); ++i) {
            const route& r = routes[i];
            const nlohmann::ordered_json record = {
                {"dest_ip", r.dest_ip},   {"netmask_ip", r.netmask_ip}, {"gw_ip", r.gw_ip},
                {"itf_name", r.itf_name}, {"src_ip", r.src_ip},         {"payload_len", r.payload_len},
            };
            out += i == 0 ? "\n" : ",\n";
            out += record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        }
        out += routes.empty() ? "]\n" : "\n]\n";
        std::fputs(out.c_str(), stdout);
        return 0;
    }

    std::vector<std::vector<std::string>> rows = {{"DESTINATION", "GATEWAY", "INTERFACE", "SOURCE"}};
    for (const route& r : routes)
        rows.push_back({destination(r), r.gw_ip == "0.0.0.0" ? "" : r.gw_ip, r.itf_name, r.src_ip});
    size_t width[3] = {};
    for (const auto& row : rows)
        for (size_t c = 0; c < 3; ++c)
            width[c] = std::max(width[c], row[c].size());
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < 3; ++c)
            line += row[c] + std::string(width[c] - row[c].size() + 2, ' ');
        line += row[3];
        line.erase(line.find_last_not_of(' ') + 1);
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

// The saved names of the interfaces the payload names: RTA_OIF's from the
// read itself, each nexthop's looked up now. Returns "" or what is missing.
std::string name_interfaces(const route& r, snapshot_file::record& out)
{
    const uint32_t oif = route_payload::decode(r.payload.data(), r.payload.size()).oif;
    for (const uint32_t index : snapshot_file::interface_indexes(r.payload.data(), r.payload.size())) {
        std::string name = index == oif ? r.itf_name : "";
        if (name.empty())
            name = route_payload::live_interface_name(index);
        if (name.empty())
            return "interface index " + std::to_string(index) + " has no name (was it just removed?)";
        out.interfaces.push_back({index, std::move(name)});
    }
    return "";
}

int save(const std::string& path)
{
    std::vector<route> routes;
    if (const int status = read_routes(routes); status != 0)
        return report_read_failure(status);

    std::vector<snapshot_file::record> records;
    records.reserve(routes.size());
    for (size_t i = 0; i < routes.size(); ++i) {
        const route& r = routes[i];
        snapshot_file::record record{r.payload, {}};
        std::string why = r.has_payload ? name_interfaces(r, record) : "came without its payload";
        if (!why.empty()) {
            std::fprintf(stderr, "route_snapshot: route %zu (%s): %s; nothing saved\n", i + 1, destination(r).c_str(),
                         why.c_str());
            return EXIT_FAILED;
        }
        records.push_back(std::move(record));
    }
    if (const std::string why = snapshot_file::check_records(records); !why.empty()) {
        std::fprintf(stderr, "route_snapshot: %s; nothing saved\n", why.c_str());
        return EXIT_FAILED;
    }
    if (const std::string why = snapshot_io::write_atomically(path, snapshot_file::encode(records)); !why.empty()) {
        std::fprintf(stderr, "route_snapshot: %s\n", why.c_str());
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

int usage_error(const std::string& why)
{
    std::fprintf(stderr, "route_snapshot: %s\n%s", why.c_str(), usage_text);
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv)
{
    bool verbose = false, json = false, dry_run = false, options_done = false;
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
    if (verbose)
        logger = log_to_stderr;

    const std::string command = words.empty() ? "show" : words[0];
    const size_t operands = words.empty() ? 0 : words.size() - 1;
    if (command != "show" && command != "save" && command != "restore")
        return usage_error("unknown command '" + command + "'");
    if (json && command != "show")
        return usage_error("--json belongs to show");
    if (dry_run && command != "restore")
        return usage_error("--dry-run belongs to restore");
    if (command == "show" && operands != 0)
        return usage_error("show takes no FILE");
    if (command != "show" && operands != 1)
        return usage_error(command + " takes exactly one FILE");

    int status = command == "show" ? show(json) : command == "save" ? save(words[1]) : restore(words[1], dry_run);
    // A listing cut short (a full disk, a closed pipe) is a failure too.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "route_snapshot: cannot write to standard output: %s\n", std::strerror(errno));
        status = EXIT_FAILED;
    }
    return status;
}
