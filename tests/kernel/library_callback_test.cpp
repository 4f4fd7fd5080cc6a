// SPDX-License-Identifier: MIT
// The log callback against the live kernel: the library called from inside
// the callback of an entry call changes nothing and logs one line, and a
// callback that leaves by longjmp or by a C++ exception leaves no socket
// behind once the library is called again.
#include "netns.h"
#include "process_resources.h"
#include "raw_netlink.h"
#include "rode_routing_table_utils.h"

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string REFUSED = "Calling the library from its log callback is not supported";

std::vector<std::string> outer_lines;
std::vector<std::string> inner_lines;
std::vector<int> nested_results;
std::vector<char> route_payload;
std::string call_on;  // the line on which the callback calls the library

void inner(const char*, const char* text)
{
    inner_lines.emplace_back(text);
}

// On the line `call_on`, every exported function that changes the library's
// state, each of which must be refused.
void calling_outer(const char*, const char* text)
{
    outer_lines.emplace_back(text);
    if (text != call_on)
        return;
    int count = 12345;
    nested_results.push_back(get_routing_table_routes(&count, inner) == nullptr ? count : 1);
    nested_results.push_back(add_route(route_payload.data(), static_cast<uint32_t>(route_payload.size()), inner));
    free_routes_table();
    nested_results.push_back(process_route_and_add_to_output(nullptr));  // refused before it is read
}

class LibraryCallback : public KernelTest {
protected:
    void SetUpInNamespace() override
    {
        routes = rode_test::numbered_routes(15, RTN_UNICAST, RT_TABLE_MAIN);
        ASSERT_EQ(rode_test::add_routes(routes), "");
        route_payload = rode_test::numbered_routes(1, RTN_UNICAST, RT_TABLE_MAIN, 100).front().payload();
        outer_lines.clear();
        inner_lines.clear();
        nested_results.clear();
    }
    void TearDown() override { free_routes_table(); }

    std::vector<rode_test::route_request> routes;
};

TEST_F(LibraryCallback, CallsFromInsideTheCallbackChangeNothingAndLogOneLineEach)
{
    // During a read, on its last line: the table is filled by then.
    call_on = "Closing socket. getting system routing table completed successfully.";
    int count = 0;
    const route_entry* table = get_routing_table_routes(&count, calling_outer);
    ASSERT_NE(table, nullptr) << count;
    EXPECT_EQ(count, 15);
    EXPECT_EQ(output_routes_count, 15) << "the running read's table stays whole";
    EXPECT_EQ(routing_table_read_lock_acquired, 1);
    EXPECT_EQ(nested_results, (std::vector<int>{CONCURRENT_ACCESS_DENIED, SOCKET_REQUEST_FAILED, -EBUSY}));
    EXPECT_EQ(outer_lines,
              (std::vector<std::string>{"Start getting routing table", call_on, REFUSED, REFUSED, REFUSED, REFUSED}));
    EXPECT_TRUE(inner_lines.empty()) << "a refused call stores no callback";
    EXPECT_TRUE(rode_test::ip_json("-4 route show 10.128.0.100").empty()) << "the nested add sent nothing";
    log_message_with_prefix("after");
    EXPECT_EQ(outer_lines.back(), "after") << "the read's callback is still the stored one";
    free_routes_table();
    EXPECT_EQ(output_routes_count, 0) << "outside a callback the release works";

    // During an add: the read refused leaves the reading flag unset.
    outer_lines.clear();
    nested_results.clear();
    call_on = "Route add status: Success.";
    EXPECT_EQ(add_route(route_payload.data(), static_cast<uint32_t>(route_payload.size()), calling_outer), 0);
    EXPECT_EQ(routing_table_read_lock_acquired, 0);
    EXPECT_EQ(nested_results, (std::vector<int>{CONCURRENT_ACCESS_DENIED, SOCKET_REQUEST_FAILED, -EBUSY}));
    EXPECT_EQ(outer_lines,
              (std::vector<std::string>{"Start adding a route", call_on, REFUSED, REFUSED, REFUSED, REFUSED}));
    EXPECT_TRUE(inner_lines.empty());
}

std::jmp_buf escape;

void jumping(const char*, const char* text)
{
    if (std::string(text).starts_with(call_on))
        std::longjmp(escape, 1);
}

void throwing(const char*, const char* text)
{
    if (std::string(text).starts_with(call_on))
        throw std::runtime_error(text);
}

TEST_F(LibraryCallback, ACallbackThatNeverReturnsLeavesNoSocketOnceTheLibraryIsCalledAgain)
{
    const int before = rode_test::open_descriptors();

    // An add left by longjmp from its status line, its socket still open.
    call_on = "Route add status:";
    if (setjmp(escape) == 0) {
        add_route(route_payload.data(), static_cast<uint32_t>(route_payload.size()), jumping);
        FAIL() << "the callback did not jump";
    }
    EXPECT_EQ(rode_test::open_descriptors(), before + 1) << "the add's socket, until the next call";
    int count = 0;
    ASSERT_NE(get_routing_table_routes(&count, nullptr), nullptr) << "the next read is not refused: " << count;
    EXPECT_EQ(count, 16);
    EXPECT_EQ(rode_test::open_descriptors(), before);
    free_routes_table();

    // A read left by an exception from its line about the full table.
    ASSERT_EQ(rode_test::add_routes(rode_test::numbered_routes(2048, RTN_UNICAST, RT_TABLE_MAIN, 200)), "");
    call_on = "More than 2048 system routes";
    bool caught = false;
    try {
        get_routing_table_routes(&count, throwing);
    } catch (const std::runtime_error& e) {
        caught = true;
        EXPECT_STREQ(e.what(), "More than 2048 system routes are not supported.");
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(rode_test::open_descriptors(), before + 1) << "the read's socket, until the next call";
    EXPECT_EQ(output_routes_count, 2048) << "the records stored stay until released";
    free_routes_table();
    EXPECT_EQ(rode_test::open_descriptors(), before) << "the release closed the read's socket";
    EXPECT_EQ(output_routes_count, 0);
    EXPECT_EQ(routing_table_read_lock_acquired, 0);
    std::vector<char> payload = route_payload;
    EXPECT_EQ(add_route(payload.data(), static_cast<uint32_t>(payload.size()), nullptr), EEXIST)
        << "the library works on";
}

}  // namespace
