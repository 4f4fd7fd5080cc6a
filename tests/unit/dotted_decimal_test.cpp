// SPDX-License-Identifier: MIT
// The address and mask texts of a record against the C library's own
// writers: every address text equals inet_ntop's, every mask text equals
// inet_ntoa's, each NUL-padded to its 16 bytes. The library writes them
// itself, so this covers edge values, every byte value in every position and
// a large fixed-seed sample of random addresses.
#include "route_table_fixture.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <cstring>
#include <string>
#include <vector>

namespace {

using rode_test::padded_text;
using rode_test::route_message;
using address = std::array<unsigned char, 4>;

std::string ntop(const address& a)
{
    char text[INET_ADDRSTRLEN] = {};
    EXPECT_NE(inet_ntop(AF_INET, a.data(), text, sizeof text), nullptr);
    return text;
}

std::vector<address> edge_addresses()
{
    return {{0, 0, 0, 0},      {255, 255, 255, 255}, {1, 2, 3, 4},        {10, 0, 0, 10},
            {100, 200, 9, 99}, {9, 99, 100, 255},    {0, 0, 0, 1},        {1, 0, 0, 0},
            {127, 0, 0, 1},    {192, 168, 100, 1},   {99, 100, 101, 199}, {200, 250, 255, 10},
            {10, 10, 10, 10},  {100, 100, 100, 100}, {0, 255, 0, 255},    {1, 10, 100, 0}};
}

// Every byte value alone in each of the four positions, and in all four.
std::vector<address> every_byte_in_every_position()
{
    std::vector<address> all;
    for (unsigned v = 0; v < 256; ++v) {
        const auto b = static_cast<unsigned char>(v);
        all.push_back({b, 0, 0, 0});
        all.push_back({0, b, 0, 0});
        all.push_back({0, 0, b, 0});
        all.push_back({0, 0, 0, b});
        all.push_back({b, b, b, b});
    }
    return all;
}

std::vector<address> random_addresses(size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<unsigned> byte(0, 255);
    std::vector<address> all(n);
    for (auto& a : all) {
        for (auto& b : a)
            b = static_cast<unsigned char>(byte(generator));
    }
    return all;
}

// Converts one route per address, with that address as destination, the
// next as gateway and the one after as preferred source, so that every
// address passes through all three fields. Works through the table in
// batches of its 2048 records, whose texts are filled with garbage first so
// that a text left unpadded shows. Returns "" or the first mismatch.
std::string first_mismatch(const std::vector<address>& addresses)
{
    const auto released = [](std::string why) {
        free_routes_table();
        return why;
    };
    const size_t n = addresses.size();
    for (size_t start = 0; start < n; start += 2048) {
        const size_t batch = std::min<size_t>(2048, n - start);
        for (size_t i = 0; i < batch; ++i)
            std::memset(&output_routes[i], 0xAA, offsetof(route_entry, payload_len));
        for (size_t i = 0; i < batch; ++i) {
            const size_t k = start + i;
            const route_message m = route_message(32)
                                        .attribute(RTA_DST, addresses[k].data(), 4)
                                        .attribute(RTA_GATEWAY, addresses[(k + 1) % n].data(), 4)
                                        .attribute(RTA_PREFSRC, addresses[(k + 2) % n].data(), 4);
            rode_test::exact_message block = m.build();
            if (process_route_and_add_to_output(block.header()) != 1)
                return released("route " + std::to_string(k) + " was not stored");
        }
        for (size_t i = 0; i < batch; ++i) {
            const size_t k = start + i;
            const route_entry& r = output_routes[i];
            const struct {
                const char* field;
                std::string got;
                std::string expected;
            } fields[] = {{"dest_ip", padded_text(r.dest_ip), ntop(addresses[k])},
                          {"gw_ip", padded_text(r.gw_ip), ntop(addresses[(k + 1) % n])},
                          {"src_ip", padded_text(r.src_ip), ntop(addresses[(k + 2) % n])}};
            for (const auto& f : fields) {
                if (f.got != f.expected)
                    return released("route " + std::to_string(k) + " " + f.field + ": \"" + f.got +
                                    "\", inet_ntop gives \"" + f.expected + "\"");
            }
        }
        free_routes_table();
    }
    return "";
}

class DottedDecimal : public rode_test::RouteTableTest {};

TEST_F(DottedDecimal, AddressTextsEqualInetNtop)
{
    const struct {
        const char* name;
        std::vector<address> addresses;
    } rows[] = {
        {"edge values", edge_addresses()},
        {"every byte value in every position", every_byte_in_every_position()},
        {"100000 random addresses, seed 6", random_addresses(100000, 6)},
    };
    for (const auto& row : rows)
        EXPECT_EQ(first_mismatch(row.addresses), "") << row.name;
}

TEST_F(DottedDecimal, MaskTextsEqualInetNtoa)
{
    for (unsigned prefix = 0; prefix <= 32; ++prefix) {
        const uint32_t mask = static_cast<uint32_t>((0xffffffffull << (32 - prefix)) & 0xffffffffull);
        const std::string expected = inet_ntoa(in_addr{htonl(mask)});

        ASSERT_EQ(convert(route_message(static_cast<unsigned char>(prefix))), 1) << "/" << prefix;
        EXPECT_EQ(padded_text(output_routes[0].netmask_ip), expected) << "/" << prefix;
        free_routes_table();
    }
}

}  // namespace
