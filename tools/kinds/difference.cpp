// SPDX-License-Identifier: MIT
// The wording of differences; see kinds/difference.h.
#include "kinds/difference.h"

// Both functions walk the list in the caller's order; an empty list gives an empty string here and
// an empty array in the JSON.
std::string differences_text(const std::vector<field_difference>& differences)
{
    std::string text;
    for (const field_difference& d : differences) {
        if (!text.empty())
            text += ", ";
        // The parentheses keep each ?: from taking the whole sum before it as its condition.
        text += d.what + ' ' + (d.file.empty() ? "(none)" : d.file) + " -> " + (d.live.empty() ? "(none)" : d.live);
    }
    return text;
}

void put_differences(json_output::writer& out, const std::vector<field_difference>& differences)
{
    json_output::key(out, "differences");
    out.StartArray();
    for (const field_difference& d : differences) {
        out.StartObject();
        json_output::key(out, "what");
        json_output::put(out, d.what);
        // An absent value is passed on as "", without the text form's "(none)".
        json_output::put_name(out, "file", d.file);
        json_output::put_name(out, "live", d.live);
        out.EndObject();
    }
    out.EndArray();
}
