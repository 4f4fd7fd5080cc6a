// route_snapshot: shows, saves and restores the IPv4 unicast routes of every
// routing table through the library's public interface alone.
#include "rode_routing_table_utils.h"
#include "route_payload.h"
#include "route_restore.h"
#include "snapshot_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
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

std::string errno_text(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool write_all(int fd, const unsigned char* data, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Replaces `path` with `bytes` so that it is never seen half-written: a new
// file beside it, flushed to disk, renamed over it, and the directory
// flushed. Returns "" or what failed; the temporary file never outlives a
// failure.
std::string write_atomically(const std::string& path, const std::vector<unsigned char>& bytes)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty())
        return path + ": names a directory, not a file";

    const std::string temp_prefix = dir + "/." + base + ".tmp." + std::to_string(getpid()) + ".";
    std::string temp;
    int fd = -1;
    for (int n = 0; n < 100 && fd < 0; ++n) {
        temp = temp_prefix + std::to_string(n);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return errno_text("cannot create a temporary file in " + dir);
    }
    if (fd < 0)
        return "cannot find an unused temporary file name in " + dir;

    std::string error;
    if (!write_all(fd, bytes.data(), bytes.size()))
        error = errno_text("cannot write " + temp);
    else if (fsync(fd) != 0)
        error = errno_text("cannot flush " + temp + " to disk");
    if (close(fd) != 0 && error.empty())
        error = errno_text("cannot close " + temp);
    if (error.empty() && rename(temp.c_str(), path.c_str()) != 0)
        error = errno_text("cannot rename " + temp + " to " + path);
    if (!error.empty()) {
        unlink(temp.c_str());
        return error;
    }

    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || fsync(dir_fd) != 0)
        error = errno_text(path + " is in place, but its directory could not be flushed to disk");
    if (dir_fd >= 0)
        close(dir_fd);
    return error;
}

int save(const std::string& path)
{
    std::vector<route> routes;
    if (const int status = read_routes(routes); status != 0)
        return report_read_failure(status);

    std::vector<snapshot_file::payload> payloads;
    payloads.reserve(routes.size());
    for (size_t i = 0; i < routes.size(); ++i) {
        if (!routes[i].has_payload) {
            std::fprintf(stderr, "route_snapshot: route %zu (%s) came without its payload; nothing saved\n", i + 1,
                         destination(routes[i]).c_str());
            return EXIT_FAILED;
        }
        payloads.push_back(std::move(routes[i].payload));
    }
    if (const std::string why = snapshot_file::check_payloads(payloads); !why.empty()) {
        std::fprintf(stderr, "route_snapshot: %s; nothing saved\n", why.c_str());
        return EXIT_FAILED;
    }
    if (const std::string why = write_atomically(path, snapshot_file::encode(payloads)); !why.empty()) {
        std::fprintf(stderr, "route_snapshot: %s\n", why.c_str());
        return EXIT_FAILED;
    }
    std::printf("saved %zu route%s to %s\n", payloads.size(), payloads.size() == 1 ? "" : "s", path.c_str());
    return 0;
}

// The whole file, or "" in `error` with what went wrong.
std::vector<unsigned char> read_file(const std::string& path, std::string& error)
{
    // The largest file a sound snapshot can be.
    constexpr off_t largest = snapshot_file::HEADER_SIZE + snapshot_file::CHECKSUM_SIZE +
                              off_t{snapshot_file::MAX_RECORDS} * (4 + snapshot_file::MAX_PAYLOAD);
    std::vector<unsigned char> bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno_text("cannot open " + path);
        return bytes;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = errno_text("cannot examine " + path);
    } else if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
    } else if (st.st_size > largest) {
        error = path + ": " + std::to_string(st.st_size) + " bytes is larger than any route snapshot";
    } else {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = errno_text("cannot read " + path);
                break;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        // A file that changed size while read is checked as it was read.
        bytes.resize(got);
    }
    close(fd);
    return bytes;
}

int restore(const std::string& path, bool dry_run)
{
    std::string error;
    const std::vector<unsigned char> bytes = read_file(path, error);
    if (!error.empty()) {
        std::fprintf(stderr, "route_snapshot: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    const snapshot_file::decoded file = snapshot_file::decode(bytes.data(), bytes.size());
    if (!file.error.empty()) {
        std::fprintf(stderr, "route_snapshot: %s: %s; nothing was installed\n", path.c_str(), file.error.c_str());
        return EXIT_FAILED;
    }

    if (dry_run) {
        for (const size_t i : route_restore::install_order(file.payloads))
            std::printf("would add %s\n",
                        route_payload::describe(file.payloads[i].data(), file.payloads[i].size()).c_str());
        std::printf("%s holds %zu routes; nothing was installed\n", path.c_str(), file.payloads.size());
        return 0;
    }

    const route_restore::totals sum = route_restore::restore(
        file.payloads,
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

int run(int argc, char** argv)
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
