// SPDX-License-Identifier: MIT
// The wording of differences; see kinds/difference.h.
#include "kinds/difference.h"

std::string differences_text(const std::vector<field_difference>& differences)
{
    std::string text;
    for (const field_difference& d : differences) {
        if (!text.empty())
            text += ", ";
        text += d.what + ' ' + (d.file.empty() ? "(none)" : d.file) + " -> " + (d.live.empty() ? "(none)" : d.live);
    }
    return text;
}
