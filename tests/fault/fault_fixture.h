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

#include <cstring>
#include <set>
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

    // Of the library's blocks, only the payloads of the table's records are
    // still held, each of its payload_len; then frees the table, after which
    // none is. (Under AddressSanitizer, LeakSanitizer checks this at exit.)
    static void expect_only_payloads_held(const std::string& name)
    {
        if (!fake_kernel::tracks_allocation()) {
            free_routes_table();
            return;
        }
        std::set<void*> held;
        for (const fake_kernel::library_block& block : fake_kernel::library_blocks()) {
            if (!block.released)
                held.insert(block.address);
        }
        std::set<void*> payloads;
        for (int i = 0; i < output_routes_count; ++i)
            payloads.insert(output_routes[i].payload);
        EXPECT_EQ(held, payloads) << name;
        for (const fake_kernel::library_block& block : fake_kernel::library_blocks()) {
            for (int i = 0; i < output_routes_count; ++i) {
                if (block.address == output_routes[i].payload && !block.released) {
                    EXPECT_EQ(block.size, output_routes[i].payload_len) << name << " record " << i;
                }
            }
        }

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
