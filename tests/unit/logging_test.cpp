// SPDX-License-Identifier: MIT
// The logging channel: which callback a line reaches, with which prefix and
// which text pointer.
//
// Entry calls are driven without touching routes: a table read refused
// because a table is still held, and an add with a null payload, which is
// refused before anything is sent.
#include "route_table_fixture.h"

#include <cstring>
#include <string>

namespace rode_test {
namespace {

using channel_a = log_recorder<1>;
using channel_b = log_recorder<2>;

class LoggingTest : public RouteTableTest {
protected:
    void SetUp() override
    {
        RouteTableTest::SetUp();
        channel_a::lines.clear();
        channel_b::lines.clear();
    }

    // A table read refused because a table is still held.
    static int refused_read(log_message_callback callback)
    {
        routing_table_read_lock_acquired = 1;
        int count = 0;
        EXPECT_EQ(get_routing_table_routes(&count, callback), nullptr);
        return count;
    }

    // An add refused before anything is sent: a null payload with a length.
    static int refused_add(log_message_callback callback) { return add_route(nullptr, 8, callback); }
};

TEST_F(LoggingTest, NullCallbackIsNeverCalled)
{
    EXPECT_EQ(refused_read(nullptr), CONCURRENT_ACCESS_DENIED);
    EXPECT_EQ(refused_add(nullptr), SOCKET_REQUEST_FAILED);
    log_message_with_prefix("a line with no callback stored");
    EXPECT_TRUE(recorder::lines.empty());
}

TEST_F(LoggingTest, EveryLineCarriesTheOnePrefixPointer)
{
    refused_read(recorder::callback);
    log_message_with_prefix("a host's own line");
    refused_add(recorder::callback);
    refused_read(recorder::callback);

    ASSERT_GE(recorder::lines.size(), 4u);
    EXPECT_STREQ(recorder::lines[0].prefix, "Ravizod");
    for (const log_line& line : recorder::lines)
        EXPECT_EQ(line.prefix, recorder::lines[0].prefix) << line.text;
}

TEST_F(LoggingTest, EachLineFormHandsOverItsPointer)
{
    // Constant form: the very text given; buffer form: the shared buffer.
    const char* const own = "a host's own line";
    log_message_with_prefix(own);
    ASSERT_EQ(recorder::lines.size(), 1u);
    EXPECT_EQ(recorder::lines[0].text_pointer, own);

    refused_read(recorder::callback);
    ASSERT_EQ(recorder::lines.size(), 2u);
    EXPECT_EQ(recorder::lines[1].text, "Concurrent reading of routing table is not supported");
    EXPECT_NE(recorder::lines[1].text_pointer, message);

    refused_add(recorder::callback);
    ASSERT_EQ(recorder::lines.size(), 4u);
    EXPECT_EQ(recorder::lines[2].text, "Start adding a route");
    EXPECT_EQ(recorder::lines[2].text_pointer, message);
    EXPECT_EQ(recorder::lines[3].text.rfind("Failed to perform request. sockfd: ", 0), 0u) << recorder::lines[3].text;
    EXPECT_EQ(recorder::lines[3].text_pointer, message);
    EXPECT_EQ(recorder::lines[3].text, message);
}

TEST_F(LoggingTest, LatestEntryCallbackReceivesEveryLaterLine)
{
    refused_read(channel_a::callback);
    ASSERT_EQ(channel_a::lines.size(), 1u);

    refused_add(channel_b::callback);
    log_message_with_prefix("after the add");
    EXPECT_EQ(channel_a::lines.size(), 1u);
    ASSERT_FALSE(channel_b::lines.empty());
    EXPECT_EQ(channel_b::lines.back().text, "after the add");

    // A refused read still replaces the callback, and its refusal goes to
    // the callback it brought.
    const size_t b_lines = channel_b::lines.size();
    refused_read(channel_a::callback);
    log_message_with_prefix("after the refused read");
    EXPECT_EQ(channel_b::lines.size(), b_lines);
    ASSERT_EQ(channel_a::lines.size(), 3u);
    EXPECT_EQ(channel_a::lines[1].text, "Concurrent reading of routing table is not supported");
    EXPECT_EQ(channel_a::lines[2].text, "after the refused read");
    EXPECT_TRUE(recorder::lines.empty());
}

}  // namespace
}  // namespace rode_test
