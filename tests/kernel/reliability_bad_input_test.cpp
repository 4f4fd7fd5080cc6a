// SPDX-License-Identifier: MIT
// Bad input against the live kernel, in a throwaway namespace: payloads read
// from real routes, mutated (bits flipped, cut short, extended, attribute
// lengths changed), go to add_route. Every call must come back with the
// kernel's verdict or one of the library's statuses, and the campaign must
// leave no descriptor and no heap behind.
#include "netns.h"
#include "process_resources.h"
#include "rode_routing_table_utils.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <linux/rtnetlink.h>

namespace {

using rode_test::heap_in_use;
using rode_test::open_descriptors;

// ---- mutations of a real payload ----

using payload = std::vector<char>;
using random_bits = std::mt19937;

size_t pick(random_bits& random, size_t n)
{
    return std::uniform_int_distribution<size_t>(0, n - 1)(random);
}

void flip_bits(payload& p, random_bits& random)
{
    if (p.empty())
        return;
    for (size_t n = 1 + pick(random, 4); n > 0; --n)
        p[pick(random, p.size())] ^= static_cast<char>(1u << pick(random, 8));
}

void cut_short(payload& p, random_bits& random)
{
    p.resize(pick(random, p.size() + 1));
}

void extend(payload& p, random_bits& random)
{
    for (size_t n = 1 + pick(random, 64); n > 0; --n)
        p.push_back(static_cast<char>(random()));
}

// Offsets of the attribute headers that follow the rtmsg.
std::vector<size_t> attribute_offsets(const payload& p)
{
    std::vector<size_t> offsets;
    for (size_t at = sizeof(rtmsg); at + sizeof(rtattr) <= p.size();) {
        rtattr a;
        std::memcpy(&a, p.data() + at, sizeof a);
        if (a.rta_len < sizeof(rtattr))
            break;
        offsets.push_back(at);
        at += RTA_ALIGN(a.rta_len);
    }
    return offsets;
}

void change_attribute_length(payload& p, random_bits& random)
{
    const std::vector<size_t> offsets = attribute_offsets(p);
    if (offsets.empty())
        return flip_bits(p, random);
    const size_t at = offsets[pick(random, offsets.size())];
    uint16_t len;
    std::memcpy(&len, p.data() + at, sizeof len);
    switch (pick(random, 4)) {
    case 0: len = static_cast<uint16_t>(pick(random, sizeof(rtattr))); break;          // below a header
    case 1: len = static_cast<uint16_t>(p.size() - at + 1 + pick(random, 16)); break;  // past the end
    case 2: len = static_cast<uint16_t>(len + pick(random, 9) - 4); break;             // a little off
    default: len = static_cast<uint16_t>(random()); break;
    }
    std::memcpy(p.data() + at, &len, sizeof len);
}

struct mutation {
    const char* name;
    void (*apply)(payload&, random_bits&);
};

const mutation mutations[] = {
    {"bit flips", flip_bits},
    {"truncation", cut_short},
    {"extension", extend},
    {"attribute length", change_attribute_length},
};

// ---- a stall guard ----

// Ends the process with a message when `progress` stands still for `limit`:
// a call that never returns must fail the run, not hang it.
class stall_guard {
public:
    stall_guard(const std::atomic<long>& progress, std::chrono::seconds limit)
        : thread_([this, &progress, limit] {
              std::unique_lock lock(mutex_);
              long last = -1;
              while (!done_) {
                  const long now = progress.load();
                  if (now == last) {
                      std::fprintf(stderr, "no progress for %llds at call %ld\n", static_cast<long long>(limit.count()),
                                   now);
                      std::abort();
                  }
                  last = now;
                  wake_.wait_for(lock, limit, [this] { return done_; });
              }
          })
    {}
    ~stall_guard()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

bool is_status(int result)
{
    return result <= FAILED_TO_CREATE_SOCKET && result >= CONCURRENT_ACCESS_DENIED;
}

using ReliabilityBadInput = KernelTest;

TEST_F(ReliabilityBadInput, MutatedPayloadsGetAVerdictOrAStatusAndLeakNothing)
{
    constexpr int CALLS = 20000;
    constexpr int SETTLED = 100;

    // Routes of the kinds a payload carries: gateways, preferred sources,
    // metrics, multipath, other tables.
    ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
    ASSERT_TRUE(rode_test::add_veth("v1", "10.1.0.1/24"));
    ASSERT_TRUE(rode_test::ip_batch({
        "route add default via 10.0.0.254",
        "route add 192.168.1.0/24 via 10.0.0.254 src 10.0.0.1 metric 50 proto static",
        "route add 192.168.3.0/24 nexthop via 10.0.0.254 dev v0 nexthop via 10.1.0.254 dev v1",
        "route add 192.168.4.0/24 via 10.1.0.254 mtu lock 1400 congctl reno",
        "route add 172.16.0.0/16 via 10.0.0.254 table 100",
    }));
    std::vector<payload> seeds;
    {
        int count = 0;
        const route_entry* table = get_routing_table_routes(&count, nullptr);
        ASSERT_NE(table, nullptr) << "status " << count;
        for (int i = 0; i < count; ++i)
            seeds.emplace_back(table[i].payload, table[i].payload + table[i].payload_len);
        free_routes_table();
    }
    ASSERT_GE(seeds.size(), 5u);

    std::mt19937 random(7);  // fixed: a failing call can be replayed
    // How often each result came back: statuses and errno values alike, in
    // a fixed array so that counting allocates nothing between heap samples.
    constexpr int LOWEST = CONCURRENT_ACCESS_DENIED;
    std::array<int, 4096> results{};
    std::atomic<long> calls{0};
    int descriptors_settled = -1;
    size_t heap_settled = 0;
    int descriptors_at_end = -1;
    size_t heap_at_end = 0;
    {
        stall_guard guard(calls, std::chrono::seconds(30));
        payload p;
        p.reserve(4096);  // so that its growth does not count as heap in use
        for (int call = 0; call < CALLS; ++call) {
            p = seeds[pick(random, seeds.size())];
            const mutation& m = mutations[pick(random, std::size(mutations))];
            for (size_t rounds = 1 + pick(random, 2); rounds > 0; --rounds)
                m.apply(p, random);

            // Exactly p.size() bytes are owned, so a read past them is caught.
            payload exact(p);
            const int result = add_route(exact.data(), static_cast<uint32_t>(exact.size()), nullptr);
            if ((result < 0 && !is_status(result)) || result - LOWEST >= static_cast<int>(results.size()))
                FAIL() << "call " << call << " (" << m.name << ", " << exact.size() << " bytes): " << result;
            ++results[static_cast<size_t>(result - LOWEST)];
            ++calls;

            if (call == SETTLED - 1) {
                descriptors_settled = open_descriptors();
                heap_settled = heap_in_use();
            }
        }
        // Taken while the guard still runs: its thread's own blocks go when it ends.
        descriptors_at_end = open_descriptors();
        heap_at_end = heap_in_use();
    }

    EXPECT_EQ(descriptors_at_end, descriptors_settled) << "a descriptor leaked";
    if (rode_test::HEAP_IS_MEASURED) {
        // The allocator's own bookkeeping moves the figure by a few bytes (a block
        // cut from a free one may keep its remainder); a block kept by one call in
        // a hundred would add more than 6 KiB.
        EXPECT_LE(heap_at_end, heap_settled + 1024) << "the heap grew over the calls";
    } else {
        // AddressSanitizer's allocator does not report to mallinfo2; its leak
        // check at exit stands in for this comparison.
        std::cout << "heap comparison skipped: mallinfo2 is not meaningful under AddressSanitizer\n";
    }
    std::cout << "results:";
    for (size_t i = 0; i < results.size(); ++i)
        if (results[i] != 0)
            std::cout << " " << static_cast<int>(i) + LOWEST << "x" << results[i];
    std::cout << "\n";
}

}  // namespace
