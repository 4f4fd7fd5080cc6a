// SPDX-License-Identifier: MIT
// See kinds/kind.h.
#include "kinds/kind.h"

namespace kinds {

void put_unknown(json_output::writer& out, const std::vector<unknown_attribute>& unknown)
{
    if (unknown.empty())
        return;
    json_output::key(out, "unknown_attributes");
    out.StartArray();
    // Only the type numbers are written; an attribute's bytes stay out of the JSON.
    for (const unknown_attribute& u : unknown)
        out.Uint(u.type);
    out.EndArray();
}

totals& totals::operator+=(const totals& more)
{
    added += more.added;
    present += more.present;
    failed += more.failed;
    not_added += more.not_added;
    kernel += more.kernel;
    unsent += more.unsent;
    // The left side's trouble wins, so the earliest is kept only when totals are added in the
    // order they arose.
    if (trouble.empty())
        trouble = more.trouble;
    return *this;
}

}  // namespace kinds
