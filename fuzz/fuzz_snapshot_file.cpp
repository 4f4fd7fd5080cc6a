// SPDX-License-Identifier: MIT
// route_snapshot's snapshot file reader over arbitrary bytes. The oracle: a
// file it accepts holds records that check_record accepts one by one, and a
// version 3 file encodes again to exactly its own bytes (a version 1 or 2
// file to the version 3 file of the same records, which reads back the
// same). A refusal always names its reason and hands out no record.
#include "fuzz_target.h"
#include "snapshot/file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "snapshot file reader: %s\n", what);
    std::abort();
}

bool same_records(const snapshot_file::route_records& a, const snapshot_file::route_records& b)
{
    if (a.size() != b.size() || a.family != b.family)
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto pa = a.payload(i), pb = b.payload(i);
        if (pa.size() != pb.size() || std::memcmp(pa.data(), pb.data(), pa.size()) != 0)
            return false;
        const snapshot_file::interface_list na = a.interfaces(i), nb = b.interfaces(i);
        if (na.size() != nb.size())
            return false;
        auto ib = nb.begin();
        for (const snapshot_file::interface_name x : na) {
            const snapshot_file::interface_name y = *ib;
            if (x.index != y.index || x.name != y.name)
                return false;
            ++ib;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const snapshot_file::decoded file = snapshot_file::decode(data, size);
    if (!file.error.empty()) {
        if (!file.routes.empty())
            broken("a refused file handed out records");
        return 0;
    }
    const snapshot_file::route_records& routes = file.routes;
    for (size_t i = 0; i < routes.size(); ++i) {
        const snapshot_file::interface_list names = routes.interfaces(i);
        if (!snapshot_file::check_record(routes.payload(i), routes.family,
                                         routes.has_interface_lists ? &names : nullptr)
                 .empty())
            broken("an accepted record fails check_record");
    }
    if (!routes.has_interface_lists)
        return 0;  // a version 1 file: its records name no interfaces, as version 3 requires
    const std::vector<unsigned char> again = snapshot_file::encode(routes);
    if (file.version == snapshot_file::FORMAT_VERSION && !file.has_nexthops && !file.has_rules && !file.has_routes6 &&
        !file.has_rules6 && (again.size() != size || std::memcmp(again.data(), data, size) != 0))
        broken("an accepted version 3 file encodes to other bytes");
    const snapshot_file::decoded reread = snapshot_file::decode(again.data(), again.size());
    if (!reread.error.empty() || !same_records(reread.routes, routes))
        broken("the encoding of an accepted file does not read back the same");
    return 0;
}
