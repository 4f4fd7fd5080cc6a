// SPDX-License-Identifier: MIT
// Restore passes over saved payloads; see route_restore.h.
#include "route_restore.h"

#include "route_payload.h"

#include <cerrno>
#include <cstring>

namespace route_restore {

namespace {

const char* const status_names[] = {
    "FAILED_TO_CREATE_SOCKET", "SOCKET_BIND_FAILED", "SOCKET_REQUEST_FAILED",    "DUMP_INTERRUPTED",
    "ACK_INTERRUPTED",         "RESULT_TOO_LARGE",   "CONCURRENT_ACCESS_DENIED",
};

std::string describe(const payload& p)
{
    return route_payload::describe(p.data(), p.size());
}

std::string failure_text(int status)
{
    return status > 0 ? std::strerror(status) : status_name(status);
}

}  // namespace

std::string status_name(int status)
{
    if (status <= -1 && status >= -7)
        return status_names[-status - 1];
    return "status " + std::to_string(status);
}

std::vector<size_t> install_order(const std::vector<payload>& payloads)
{
    std::vector<size_t> order;
    order.reserve(payloads.size());
    for (int with_gateway = 0; with_gateway < 2; ++with_gateway)
        for (size_t i = 0; i < payloads.size(); ++i)
            if (route_payload::needs_gateway(payloads[i].data(), payloads[i].size()) == (with_gateway != 0))
                order.push_back(i);
    return order;
}

totals restore(const std::vector<payload>& payloads, const installer& install, std::FILE* out)
{
    totals sum;
    std::vector<size_t> pending = install_order(payloads);
    std::vector<int> last_status(payloads.size(), 0);
    // Only an added route can make a failed one installable.
    bool progress = true;
    while (!pending.empty() && progress) {
        progress = false;
        std::vector<size_t> failed;
        for (const size_t i : pending) {
            const int status = install(payloads[i]);
            if (status == 0) {
                std::fprintf(out, "%s: added\n", describe(payloads[i]).c_str());
                ++sum.added;
                progress = true;
            } else if (status == EEXIST) {
                std::fprintf(out, "%s: already present\n", describe(payloads[i]).c_str());
                ++sum.present;
            } else {
                last_status[i] = status;
                failed.push_back(i);
            }
        }
        pending = std::move(failed);
    }
    for (const size_t i : pending) {
        std::fprintf(out, "%s: failed: %s\n", describe(payloads[i]).c_str(), failure_text(last_status[i]).c_str());
        ++sum.failed;
    }
    return sum;
}

}  // namespace route_restore
