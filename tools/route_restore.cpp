// SPDX-License-Identifier: MIT
// Restore passes over a checked snapshot file; see route_restore.h.
#include "route_restore.h"

#include <cerrno>
#include <cstring>

namespace route_restore {

namespace {

// The position is the meaning: status -1 reads entry 0 and -7 reads entry 6, so entries keep the
// order of the status values, and a new one also needs the range in status_name widened.
const char* const status_names[] = {
    "FAILED_TO_CREATE_SOCKET", "SOCKET_BIND_FAILED", "SOCKET_REQUEST_FAILED",    "DUMP_INTERRUPTED",
    "ACK_INTERRUPTED",         "RESULT_TOO_LARGE",   "CONCURRENT_ACCESS_DENIED",
};

// One route of the file on its way to the kernel.
struct prepared {
    // Its bytes are empty when an interface is missing. A prepared route sits at the index of its
    // record in the file, which order_of depends on.
    route_rewrite::rewritten copy;
    std::string line;  // the route named whole
};

std::string describe(const payload& p, const route_payload::name_resolver& names)
{
    return route_payload::describe(route_payload::decode(p.data(), p.size()), names);
}

// Names every interface by its saved name in a route that keeps the saved
// indexes: one that is not sent.
route_payload::name_resolver saved_names(const snapshot_file::record& r)
{
    // The resolver keeps a reference to the record, so it must not outlive it.
    return [&r](uint32_t index) -> std::string {
        for (const snapshot_file::saved_interface& s : r.interfaces)
            if (s.index == index)
                return s.name;
        return "";
    };
}

// Names the interfaces of a request copy; with `mapping` each one also says
// where it was found.
route_payload::name_resolver copy_names(const route_rewrite::rewritten& copy, bool by_name, const host_interfaces& host,
                                        bool mapping)
{
    return [&copy, by_name, &host, mapping](uint32_t current) -> std::string {
        // With kept indexes `copy.interfaces` is empty, so the host's present names are the only
        // source.
        if (!by_name) {
            const std::string name = host.name_of(current);
            return mapping && !name.empty() ? name + " (index " + std::to_string(current) + ")" : name;
        }
        for (const route_rewrite::mapped_interface& m : copy.interfaces) {
            if (m.current != current)
                continue;
            if (!mapping)
                return m.name;
            // Saved index 3 that is now 5 gives "eth0 (index 5, saved as 3)"; if it is still 3,
            // the text is "eth0 (index 3)".
            std::string text = m.name + " (index " + std::to_string(m.current);
            if (m.saved != m.current)
                text += ", saved as " + std::to_string(m.saved);
            return text + ")";
        }
        return "";
    };
}

std::vector<prepared> prepare(const snapshot_file::decoded& file, const host_interfaces& host, bool mapping)
{
    const bool by_name = file.version >= 2;
    std::vector<prepared> routes;
    routes.reserve(file.records.size());
    for (const snapshot_file::record& r : file.records) {
        prepared p{route_rewrite::rewrite(r, by_name, host.index_of), ""};
        // A missing interface leaves no bytes in the copy, so the line then comes from the saved
        // record under its saved names. The resolvers refer to `p.copy` and `r` and are used up
        // within this statement, before `p` is moved.
        p.line = p.copy.missing.empty() ? describe(p.copy.bytes, copy_names(p.copy, by_name, host, mapping))
                                        : describe(r.bytes, saved_names(r));
        routes.push_back(std::move(p));
    }
    return routes;
}

// Routes without a payload to send (a missing interface) keep their place.
std::vector<size_t> order_of(const std::vector<prepared>& routes, const snapshot_file::decoded& file)
{
    std::vector<payload> payloads;
    payloads.reserve(routes.size());
    for (size_t i = 0; i < routes.size(); ++i)
        payloads.push_back(routes[i].copy.missing.empty() ? routes[i].copy.bytes : file.records[i].bytes);
    // Payload i stands for route i, so the returned indices apply to `routes` as well.
    return install_order(payloads);
}

std::string failure_text(const prepared& route, int status)
{
    // This test comes before the general error text because strerror would not say which object
    // the route refers to.
    if (route.copy.has_nhid && (status == EINVAL || status == ENOENT))
        return "nexthop object " + std::to_string(route.copy.nhid) + " does not exist";
    // A positive status is an errno; a negative one is the library's own and has no strerror text.
    return status > 0 ? std::strerror(status) : status_name(status);
}

std::string missing_text(const prepared& route)
{
    return "no interface " + route_payload::escape_control(route.copy.missing);
}

}  // namespace

std::string status_name(int status)
{
    // The range is checked before the negation and lookup, so 0 or -8 falls through to "status 0"
    // or "status -8" and never indexes the table.
    if (status <= -1 && status >= -7)
        return status_names[-status - 1];
    return "status " + std::to_string(status);
}

std::vector<size_t> install_order(const std::vector<payload>& payloads)
{
    std::vector<size_t> order;
    order.reserve(payloads.size());
    // Two scans over the same list keep file order inside each group. With gateways at 0 and 2 of
    // four payloads, the result is 1, 3, 0, 2.
    for (int with_gateway = 0; with_gateway < 2; ++with_gateway)
        for (size_t i = 0; i < payloads.size(); ++i)
            if (route_payload::needs_gateway(payloads[i].data(), payloads[i].size()) == (with_gateway != 0))
                order.push_back(i);
    return order;
}

totals restore(const snapshot_file::decoded& file, const host_interfaces& host, const installer& install,
               std::FILE* out)
{
    const std::vector<prepared> routes = prepare(file, host, false);
    totals sum;
    std::vector<size_t> pending;
    // A missing interface is a final outcome, so that route is reported at once and never enters
    // `pending`.
    for (const size_t i : order_of(routes, file)) {
        if (routes[i].copy.missing.empty()) {
            pending.push_back(i);
            continue;
        }
        std::fprintf(out, "%s: failed: %s\n", routes[i].line.c_str(), missing_text(routes[i]).c_str());
        ++sum.failed;
    }
    // Indexed by route, not by position in `pending`, so a retry overwrites the earlier status and
    // the last one is reported.
    std::vector<int> last_status(routes.size(), 0);
    // Only an added route can make a failed one installable.
    bool progress = true;
    // Every pass but the last must add a route, which then leaves `pending`, so the loop ends. If
    // A needs B and B needs C, all in the gateway group in the order A, B, C, pass one adds C,
    // pass two B and pass three A.
    while (!pending.empty() && progress) {
        progress = false;
        std::vector<size_t> failed;
        for (const size_t i : pending) {
            const int status = install(routes[i].copy.bytes);
            if (status == 0) {
                std::fprintf(out, "%s: added\n", routes[i].line.c_str());
                ++sum.added;
                progress = true;
            } else if (status == EEXIST) {
                std::fprintf(out, "%s: already present\n", routes[i].line.c_str());
                ++sum.present;
            } else {
                last_status[i] = status;
                // Failures are collected in the order tried, so the next pass keeps the install
                // order.
                failed.push_back(i);
            }
        }
        pending = std::move(failed);
    }
    for (const size_t i : pending) {
        std::fprintf(out, "%s: failed: %s\n", routes[i].line.c_str(), failure_text(routes[i], last_status[i]).c_str());
        ++sum.failed;
    }
    // Each record has been counted exactly once, so the three totals add up to the number of
    // records.
    return sum;
}

void dry_run(const snapshot_file::decoded& file, const host_interfaces& host, std::FILE* out)
{
    // Shares prepare and order_of with restore, so lines and order match what restore would try;
    // there is no installer here, and the kernel's verdict stays unknown.
    const std::vector<prepared> routes = prepare(file, host, true);
    for (const size_t i : order_of(routes, file)) {
        if (routes[i].copy.missing.empty())
            std::fprintf(out, "would add %s\n", routes[i].line.c_str());
        else
            std::fprintf(out, "would not add %s: %s\n", routes[i].line.c_str(), missing_text(routes[i]).c_str());
    }
}

}  // namespace route_restore
