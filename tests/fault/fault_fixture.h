// SPDX-License-Identifier: MIT
// The fixture of every fault test: a fresh fake kernel, the lines the library
// logs, and the checks every path must pass (socket closed once, no block of
// the library left but the table's payloads).
#ifndef RODE_TEST_FAULT_FIXTURE_H
#define RODE_TEST_FAULT_FIXTURE_H

#include "fake_kernel.h"
#include "netlink_messages.h"
#include "rode_routing_table_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#define REQUIRE_SCRIPTED_ALLOCATION()                                                                                  \
    do {                                                                                                               \
        if (!fake_kernel::tracks_allocation())                                                                         \
            GTEST_SKIP() << "AddressSanitizer owns malloc in this build, so the library's "                            \
                            "allocations can be neither failed nor counted here";                                      \
    } while (0)

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logged().clear();
        fake_kernel::start();
    }

    void TearDown() override
    {
        free_routes_table();
        fake_kernel::stop();
    }

    // The log callback handed to the library.
    static void collect(const char* prefix, const char* text)
    {
        EXPECT_STREQ(prefix, "Ravizod");
        logged().emplace_back(text);
    }

    static std::vector<std::string>& logged()
    {
        static std::vector<std::string> lines;
        return lines;
    }

    // The lines logged so far equal `expected`. An expected line ending in
    // "%s" stands for any standard error text in that place: the errno of a
    // netlink-level failure is whatever the last system call left.
    static ::testing::AssertionResult lines_are(const std::vector<std::string>& expected)
    {
        const std::vector<std::string>& actual = logged();
        bool same = actual.size() == expected.size();
        for (size_t i = 0; same && i < actual.size(); ++i)
            same = line_matches(expected[i], actual[i]);
        if (same)
            return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << "logged:";
        for (const std::string& line : actual)
            failure << "\n  [" << line << "]";
        failure << "\nexpected:";
        for (const std::string& line : expected)
            failure << "\n  [" << line << "]";
        return failure;
    }

    static bool line_matches(const std::string& expected, const std::string& actual)
    {
        if (!expected.ends_with("%s"))
            return expected == actual;
        const std::string head = expected.substr(0, expected.size() - 2);
        if (!actual.starts_with(head))
            return false;
        const std::string tail = actual.substr(head.size());
        for (int e = 0; e < 256; ++e) {
            if (tail == std::strerror(e))
                return true;
        }
        return false;
    }

    // The fake socket was opened once and closed exactly once.
    static void expect_socket_closed_once(const std::string& name)
    {
        EXPECT_EQ(fake_kernel::sockets_opened().size(), 1u) << name;
        EXPECT_EQ(fake_kernel::closes(), std::vector<int>{fake_kernel::FAKE_FD}) << name;
    }

    // Of the library's blocks, only those that hold the table's payloads are
    // still held: each payload is a span of exactly payload_len bytes within
    // one held block, aligned as malloc aligns, overlapping no other, and
    // every held block holds one at least. Then frees the table, after which
    // no block is held. (Under AddressSanitizer, LeakSanitizer checks this at
    // exit.)
    static void expect_only_payloads_held(const std::string& name)
    {
        if (!fake_kernel::tracks_allocation()) {
            free_routes_table();
            return;
        }
        std::vector<fake_kernel::library_block> held;
        for (const fake_kernel::library_block& block : fake_kernel::library_blocks()) {
            if (!block.released)
                held.push_back(block);
        }
        std::vector<bool> holds_payload(held.size(), false);
        std::vector<std::pair<uintptr_t, uintptr_t>> spans;
        for (int i = 0; i < output_routes_count; ++i) {
            const auto begin = reinterpret_cast<uintptr_t>(output_routes[i].payload);
            const uintptr_t end = begin + output_routes[i].payload_len;
            EXPECT_NE(begin, 0u) << name << " record " << i;
            EXPECT_EQ(begin % alignof(std::max_align_t), 0u) << name << " record " << i;
            bool within = false;
            for (size_t b = 0; b < held.size() && !within; ++b) {
                const auto block = reinterpret_cast<uintptr_t>(held[b].address);
                within = begin >= block && end <= block + held[b].size;
                holds_payload[b] = holds_payload[b] || within;
            }
            EXPECT_TRUE(within) << name << " record " << i << ": its payload lies in no block the library holds";
            spans.emplace_back(begin, end);
        }
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size(); ++i)
            EXPECT_LE(spans[i - 1].second, spans[i].first) << name << ": two payloads overlap";
        for (size_t b = 0; b < held.size(); ++b)
            EXPECT_TRUE(holds_payload[b]) << name << ": a block of " << held[b].size << " bytes holds no payload";

        free_routes_table();
        expect_blocks_released(name);
    }

    // Every block the library allocated has been released.
    static void expect_blocks_released(const std::string& name)
    {
        if (!fake_kernel::tracks_allocation())
            return;
        for (const fake_kernel::library_block& block : fake_kernel::library_blocks())
            EXPECT_TRUE(block.released) << name << ": a block of " << block.size << " bytes was never released";
    }

    // Destinations of the records, in order.
    static std::vector<std::string> record_destinations()
    {
        std::vector<std::string> out;
        for (int i = 0; i < output_routes_count; ++i)
            out.emplace_back(output_routes[i].dest_ip);
        return out;
    }
};

#endif
