// SPDX-License-Identifier: MIT
// The progress meter of restore and apply on a clock of the test's own: a
// frame at the first item, then at most one each tenth of a second, each
// covering the one before; taken off at the end, and before standard output
// is written only where that is the same terminal.
#include "text/progress.h"

#include "captured_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using progress_report::meter;

TEST(Progress, AFrameAtMostEachTenthOfASecondAndNoneLeftAtTheEnd)
{
    rode_test::captured_output out;
    std::chrono::steady_clock::time_point now{};
    {
        meter m(out.stream, false, "restore", "routes", 9000, [&] { return now; });
        m.advance();
        EXPECT_EQ(out.so_far(), "\rrestore: 1 of 9000 routes (0%)");
        for (int i = 0; i < 998; ++i) {
            now += 99us;
            m.advance();
        }
        EXPECT_EQ(out.so_far(), "\rrestore: 1 of 9000 routes (0%)");
        now += 3ms;
        m.advance(8001);
        EXPECT_EQ(out.so_far(), "\rrestore: 1 of 9000 routes (0%)\rrestore: 9000 of 9000 routes (100%)");
        m.before_output();  // standard output is elsewhere: the line stays
        EXPECT_EQ(out.so_far(), "\rrestore: 1 of 9000 routes (0%)\rrestore: 9000 of 9000 routes (100%)");
    }
    EXPECT_EQ(out.so_far(),
              "\rrestore: 1 of 9000 routes (0%)\rrestore: 9000 of 9000 routes (100%)\r" + std::string(35, ' ') + "\r");
}

TEST(Progress, LinesOnTheSameTerminalTakeTheMeterOffFirst)
{
    rode_test::captured_output out;
    std::chrono::steady_clock::time_point now{};
    meter m(out.stream, true, "apply", "changes", 5000, [&] { return now; });
    m.before_output();  // nothing shown yet: nothing to take off
    EXPECT_EQ(out.so_far(), "");
    m.advance(2500);
    m.before_output();
    EXPECT_EQ(out.so_far(), "\rapply: 2500 of 5000 changes (50%)\r" + std::string(33, ' ') + "\r");
    m.advance();  // it comes back at its next time, not before
    EXPECT_EQ(out.so_far().size(), 69u);
    now += 100ms;
    m.advance();
    EXPECT_TRUE(out.so_far().ends_with("\rapply: 2502 of 5000 changes (50%)")) << out.so_far();
}

}  // namespace
