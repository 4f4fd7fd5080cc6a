// SPDX-License-Identifier: MIT
// The drift metrics of one section of a family ("inet", "inet6") against
// diff's lines of it: the series of each kind (added, removed, changed)
// counts diff's lines of its sign.
#ifndef RODE_KERNEL_DRIFT_METRICS_H
#define RODE_KERNEL_DRIFT_METRICS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

inline void expect_drift_metrics(const std::string& metrics, const std::string& family, const std::string& section,
                                 const std::vector<std::string>& diff_lines)
{
    for (const auto& [kind, sign] : {std::pair{"added", '+'}, {"removed", '-'}, {"changed", '~'}}) {
        const auto count = std::count_if(diff_lines.begin(), diff_lines.end(),
                                         [sign = sign](const std::string& l) { return !l.empty() && l[0] == sign; });
        const std::string series = "_drift{family=\"" + family + "\",section=\"" + section + "\",kind=\"" + kind +
                                   "\"} " + std::to_string(count) + "\n";
        EXPECT_NE(metrics.find(series), std::string::npos) << series << "in:\n" << metrics;
    }
}

#endif
