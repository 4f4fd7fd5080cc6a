// SPDX-License-Identifier: MIT
// What restore and apply say while they work: --quiet, which keeps only the
// lines of failures, refusals and summaries, and the progress line on
// standard error of a long run.
#ifndef ROUTE_SNAPSHOT_TEXT_PROGRESS_H
#define ROUTE_SNAPSHOT_TEXT_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace progress_report {

// --quiet: the line of each item done as planned (added, already present,
// left to the kernel, would add, ...) is not written; those of failures,
// refusals and summaries are.
void set_quiet(bool on);
bool quiet();

using clock_fn = std::function<std::chrono::steady_clock::time_point()>;

// One line, "restore: 12000 of 262144 routes (4%)", written at the first
// item and again in place (a carriage return first) at most ten times a
// second; erased when the run ends and, where standard output is the same
// terminal, before lines are written there.
class meter {
public:
    // Work of more items than this shows a meter on a terminal.
    static constexpr size_t MANY = 4096;

    // On standard error, where it is a terminal and `total` > MANY; else a
    // meter that writes nothing.
    static meter on_terminal(std::string what, std::string noun, size_t total);
    // On `to` (none: null); `shared`: standard output is the same terminal,
    // so that lines written there take the meter off first.
    meter(std::FILE* to, bool shared, std::string what, std::string noun, size_t total, clock_fn now);
    ~meter() { erase(); }
    meter(const meter&) = delete;
    meter& operator=(const meter&) = delete;
    meter(meter&&) = default;
    meter& operator=(meter&&) = delete;

    void advance(size_t items = 1);
    // Before lines go to standard output: the meter is taken off the
    // terminal where they would mix with it (it comes back at its next
    // time).
    void before_output()
    {
        if (shared_)
            erase();
    }
    void erase();

private:
    std::FILE* to_;
    bool shared_;
    std::string what_, noun_;
    size_t total_;
    size_t done_ = 0;
    size_t shown_ = 0;  // the width of the line on the terminal: 0 none
    clock_fn now_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace progress_report

#endif
