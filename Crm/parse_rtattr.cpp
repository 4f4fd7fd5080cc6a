// SPDX-License-Identifier: MIT
// parse_rtattr: the exported attribute index, over the layer's walker.
#include "internal.h"
#include "netlink/netlink.h"

#include <algorithm>

extern "C" void parse_rtattr(rtattr** tb, int max, rtattr* rta, int len)
{
    if (max >= 0)
        std::fill_n(tb, static_cast<size_t>(max) + 1, nullptr);
    if (len <= 0)
        return;

    rtnl::attribute_walker walker({reinterpret_cast<const unsigned char*>(rta), static_cast<size_t>(len)});
    rtnl::attribute a;
    while (walker.next(a)) {
        // The whole 16-bit type is compared, as hosts have always had it: a
        // type with a flag bit set is larger than any index entry and so
        // passed over. A later attribute of a type replaces an earlier one.
        if (a.raw_type <= max)
            tb[a.raw_type] = reinterpret_cast<rtattr*>(const_cast<unsigned char*>(a.data) - sizeof(rtattr));
    }
}
