// SPDX-License-Identifier: MIT
// Reading route_snapshot restore's report in the tests.
#ifndef RODE_TEST_RESTORE_REPORT_H
#define RODE_TEST_RESTORE_REPORT_H

#include "netns.h"

#include <string>
#include <vector>

namespace rode_test {

// The lines of a restore's report (or its dry run's) that are about
// routes: the verdicts of nexthop objects ("nexthop id 4 blackhole: added")
// and rules ("rule 100: ...: added"), and their summaries ("nexthop
// objects: ...", "rules: ..."), left out.
inline std::vector<std::string> route_lines(const std::string& report)
{
    std::vector<std::string> lines = split_lines(report);
    std::erase_if(lines, [](const std::string& l) {
        for (const char* other : {"nexthop ", "rule ", "rules: ", "would add nexthop ", "would add rule ",
                                  "would keep nexthop ", "would keep rule ", "would leave rule "})
            if (l.starts_with(other))
                return true;
        return false;
    });
    return lines;
}

}  // namespace rode_test

#endif
