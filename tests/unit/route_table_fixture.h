// SPDX-License-Identifier: MIT
// What the unit tests share: a builder of route messages by hand, a recorder
// of the lines the library logs, and a fixture that starts every test from an
// empty table with the recorder as the stored callback.
#ifndef RODE_TEST_ROUTE_TABLE_FIXTURE_H
#define RODE_TEST_ROUTE_TABLE_FIXTURE_H

#include "attribute_writer.h"
#include "rode_routing_table_utils.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace rode_test {

// One route message held in a block of exactly nlmsg_len bytes, so that the
// sanitizers catch any read past the message's end.
class exact_message {
public:
    explicit exact_message(const std::vector<unsigned char>& bytes)
        : size_(bytes.size()), block_(new unsigned char[bytes.size()])
    {
        std::memcpy(block_.get(), bytes.data(), size_);
    }
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(block_.get()); }

private:
    size_t size_;
    std::unique_ptr<unsigned char[]> block_;
};

//   nlmsghdr (16) | rtmsg (12) | rtattr | data | pad | rtattr | data ...   (attribute_writer.h)
//
// Each attribute is padded to 4 bytes only when another one follows, so the
// last attribute's data ends the message: a short attribute placed last has
// nothing readable behind it.
class route_message {
public:
    explicit route_message(unsigned char dst_len = 24)
    {
        bytes_.resize(NLMSG_LENGTH(sizeof(rtmsg)));
        nlmsghdr* h = header();
        h->nlmsg_type = RTM_NEWROUTE;
        h->nlmsg_flags = NLM_F_MULTI;
        h->nlmsg_seq = 1234;
        h->nlmsg_pid = 0;
        rtmsg* r = route();
        r->rtm_family = AF_INET;
        r->rtm_dst_len = dst_len;
        r->rtm_table = RT_TABLE_MAIN;
        r->rtm_protocol = RTPROT_BOOT;
        r->rtm_scope = RT_SCOPE_UNIVERSE;
        r->rtm_type = RTN_UNICAST;
        sync_length();
    }

    route_message& attribute(unsigned short type, const void* data, size_t size)
    {
        append_attribute(bytes_, type, data, size);  // the previous one padded, this one not
        sync_length();
        return *this;
    }

    route_message& address(unsigned short type, const char* dotted)
    {
        in_addr a{};
        EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
        return attribute(type, &a, sizeof a);
    }

    route_message& interface_index(int index) { return attribute(RTA_OIF, &index, sizeof index); }

    route_message& u32(unsigned short type, uint32_t value) { return attribute(type, &value, sizeof value); }

    // An attribute whose data holds only the first `size` bytes of an address.
    route_message& short_attribute(unsigned short type, size_t size)
    {
        const unsigned char data[4] = {10, 1, 2, 3};
        return attribute(type, data, size);
    }

    route_message& family(unsigned char f)
    {
        route()->rtm_family = f;
        return *this;
    }

    route_message& type(unsigned char t)
    {
        route()->rtm_type = t;
        return *this;
    }

    // Drops the last `n` bytes; nlmsg_len follows.
    route_message& cut(size_t n)
    {
        bytes_.resize(bytes_.size() - n);
        sync_length();
        return *this;
    }

    const std::vector<unsigned char>& bytes() const { return bytes_; }
    std::vector<unsigned char> payload() const { return {bytes_.begin() + NLMSG_HDRLEN, bytes_.end()}; }
    exact_message build() const { return exact_message(bytes_); }

private:
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes_.data()); }
    rtmsg* route() { return reinterpret_cast<rtmsg*>(bytes_.data() + NLMSG_HDRLEN); }
    void sync_length() { header()->nlmsg_len = static_cast<uint32_t>(bytes_.size()); }

    std::vector<unsigned char> bytes_;
};

struct log_line {
    const char* prefix;
    const char* text_pointer;
    std::string text;
};

// Records every line handed to its callback; each Channel is a distinct
// callback with its own record.
template <int Channel>
struct log_recorder {
    static inline std::vector<log_line> lines;
    static void callback(const char* prefix, const char* text) { lines.push_back({prefix, text, text}); }
};
using recorder = log_recorder<0>;

// Stores `callback` in the library the cheap way: a table read refused
// because a table is still held stores its callback and touches nothing
// else. Leaves the table released. Returns the refused read's count.
inline int store_callback(log_message_callback callback)
{
    routing_table_read_lock_acquired = 1;
    int count = 0;
    const route_entry* table = get_routing_table_routes(&count, callback);
    EXPECT_EQ(table, nullptr);
    free_routes_table();
    return count;
}

// The text of a 16-byte field when it holds a terminator and only zeros
// after it, otherwise a description of what is wrong.
template <size_t N>
std::string padded_text(const char (&field)[N])
{
    const size_t len = strnlen(field, N);
    if (len == N)
        return "<no terminator>";
    for (size_t i = len; i < N; ++i) {
        if (field[i] != '\0')
            return "<not NUL-padded: byte " + std::to_string(i) + " of \"" + std::string(field, len) + "\">";
    }
    return std::string(field, len);
}

// An interface index that names no interface on this machine.
inline int unused_interface_index()
{
    char name[IF_NAMESIZE];
    int index = 100000;
    while (if_indextoname(static_cast<unsigned>(index), name) != nullptr)
        ++index;
    return index;
}

// Every test starts from an empty, unflagged table, with the recorder as the
// stored callback and the first records filled with garbage, so that a field
// left unwritten or unpadded shows.
class RouteTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        free_routes_table();
        store_callback(recorder::callback);
        recorder::lines.clear();
        for (int i = 0; i < 4; ++i)
            poison_record(i);
    }

    void TearDown() override
    {
        free_routes_table();
        store_callback(nullptr);
    }

    static void poison_record(int index)
    {
        route_entry& e = output_routes[index];
        std::memset(&e, 0xAA, offsetof(route_entry, payload));
        e.payload = nullptr;
    }

    static bool record_is_poisoned(int index)
    {
        route_entry expected;
        std::memset(&expected, 0xAA, offsetof(route_entry, payload));
        return std::memcmp(&output_routes[index], &expected, offsetof(route_entry, payload)) == 0 &&
               output_routes[index].payload == nullptr;
    }

    static int convert(const route_message& m)
    {
        exact_message block = m.build();
        return process_route_and_add_to_output(block.header());
    }

    // Fills the table to its 2048 records with one unicast route.
    static void fill_table_to_limit()
    {
        const route_message m = route_message(24).address(RTA_DST, "10.0.0.0");
        for (int i = 0; i < 2048; ++i)
            ASSERT_EQ(convert(m), 1) << "record " << i;
        ASSERT_EQ(output_routes_count, 2048);
    }
};

}  // namespace rode_test

#endif
