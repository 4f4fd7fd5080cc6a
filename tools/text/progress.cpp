// SPDX-License-Identifier: MIT
// See text/progress.h.
#include "text/progress.h"

#include <algorithm>
#include <unistd.h>
#include <utility>

namespace progress_report {

namespace {

// Holds the process-wide quiet switch and draws a progress line that overwrites itself in place.
// Each advance adds to the count, but redraws only when the clock has reached the next allowed
// time. The width last recorded lets a redraw or an erase blank out every column used.
bool quiet_on = false;
constexpr std::chrono::milliseconds PERIOD{100};

}  // namespace

void set_quiet(bool on)
{
    quiet_on = on;
}

bool quiet()
{
    return quiet_on;
}

meter meter::on_terminal(std::string what, std::string noun, size_t total)
{
    const bool shown = total > MANY && isatty(STDERR_FILENO) != 0;
    return {shown ? stderr : nullptr,      shown && isatty(STDOUT_FILENO) != 0, std::move(what), std::move(noun), total,
            std::chrono::steady_clock::now};
}

meter::meter(std::FILE* to, bool shared, std::string what, std::string noun, size_t total, clock_fn now)
    : to_(to), shared_(shared), what_(std::move(what)), noun_(std::move(noun)), total_(total), now_(std::move(now))
{}

void meter::advance(size_t items)
{
    // Counted before the early returns, so that items between two redraws still show in the next
    // one.
    done_ += items;
    if (to_ == nullptr)
        return;
    const std::chrono::steady_clock::time_point t = now_();
    if (t < next_)
        return;
    next_ = t + PERIOD;
    // Capped so that extra items cannot pass 100%, and a total of 0 avoids the division. 12000 of
    // 262144 gives 4, rounded down.
    const size_t percent = total_ == 0 ? 100 : std::min<size_t>(done_, total_) * 100 / total_;
    const std::string line = what_ + ": " + std::to_string(done_) + " of " + std::to_string(total_) + " " + noun_ +
                             " (" + std::to_string(percent) + "%)";
    // The new line covers the old one; spaces cover what is left of it.
    std::fprintf(to_, "\r%s%*s", line.c_str(), static_cast<int>(shown_ > line.size() ? shown_ - line.size() : 0), "");
    std::fflush(to_);
    shown_ = std::max(shown_, line.size());
}

void meter::erase()
{
    if (to_ == nullptr || shown_ == 0)
        return;
    std::fprintf(to_, "\r%*s\r", static_cast<int>(shown_), "");
    std::fflush(to_);
    // A second erase now does nothing, and the next line drawn needs no padding.
    shown_ = 0;
}

}  // namespace progress_report
