// SPDX-License-Identifier: MIT
// Payloads handed to a second thread; see snapshot/handoff.h.
#include "snapshot/handoff.h"

#include <csignal>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <system_error>
#include <utility>

namespace snapshot_handoff {

namespace {

// A batch holds about eight datagrams of a dump; four go round, so the
// caller fills one while the taker works through the others.
constexpr size_t BATCH_SIZE = 256 << 10;
constexpr size_t BATCHES = 4;

// Each record: its payload's length (4), then the payload, the next record
// from the next multiple of 4, so that every payload lies as aligned as in
// the datagram it came in.
constexpr size_t LENGTH_SIZE = sizeof(uint32_t);

size_t aligned(size_t n)
{
    return (n + 3) & ~size_t{3};
}

}  // namespace

payloads::batch::batch(size_t room) : bytes(room != 0 ? new unsigned char[room] : nullptr), size(room) {}

payloads::payloads(taker t) : take(std::move(t)), current(BATCH_SIZE) {}

payloads::~payloads()
{
    if (!worker.joinable())
        return;
    {
        const std::lock_guard<std::mutex> held(lock);
        quit = true;
    }
    queued_or_quit.notify_one();
    worker.join();
}

void payloads::start()
{
    started = true;
    for (size_t i = 1; i < BATCHES; ++i)
        spare.emplace_back(BATCH_SIZE);
    // The thread starts with every signal blocked, so that an ending signal
    // is handled on the caller's thread, which removes a temporary file.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        worker = std::thread([this] { work(); });
    } catch (const std::system_error&) {
        spare.clear();  // taken on the caller's thread, one batch at a time
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool payloads::add(std::span<const unsigned char> payload)
{
    if (stopped.load(std::memory_order_relaxed))
        return false;
    const size_t need = LENGTH_SIZE + aligned(payload.size());
    if (current.used + need > current.size) {
        if (current.used != 0)
            hand_over();
        if (stopped.load(std::memory_order_relaxed))
            return false;
        if (current.used + need > current.size) {
            batch larger(current.used + need);
            std::memcpy(larger.bytes.get(), current.bytes.get(), current.used);
            larger.used = current.used;
            current = std::move(larger);
        }
    }
    const auto len = static_cast<uint32_t>(payload.size());
    unsigned char* at = current.bytes.get() + current.used;
    std::memcpy(at, &len, LENGTH_SIZE);
    std::memcpy(at + LENGTH_SIZE, payload.data(), payload.size());
    current.used += need;
    return true;
}

void payloads::settle()
{
    if (current.used != 0 && worker.joinable())
        hand_over();
    else if (current.used != 0)
        take_all(current);
    if (worker.joinable()) {
        std::unique_lock<std::mutex> held(lock);
        returned.wait(held, [this] { return queue.empty() && !taking; });
    }
    if (thrown)
        std::rethrow_exception(std::exchange(thrown, nullptr));
}

void payloads::hand_over()
{
    if (!started)
        start();
    if (!worker.joinable()) {
        take_all(current);
        return;
    }
    std::unique_lock<std::mutex> held(lock);
    queue.push_back(std::move(current));
    queued_or_quit.notify_one();
    returned.wait(held, [this] { return !spare.empty(); });
    current = std::move(spare.back());
    spare.pop_back();
}

void payloads::take_all(batch& b)
{
    try {
        for (size_t at = 0; at < b.used && !stopped.load(std::memory_order_relaxed);) {
            uint32_t len = 0;
            std::memcpy(&len, b.bytes.get() + at, LENGTH_SIZE);
            if (!take({b.bytes.get() + at + LENGTH_SIZE, len}))
                stopped.store(true, std::memory_order_relaxed);
            at += LENGTH_SIZE + aligned(len);
        }
    } catch (...) {
        thrown = std::current_exception();
        stopped.store(true, std::memory_order_relaxed);
    }
    b.used = 0;
}

void payloads::work()
{
    for (;;) {
        batch b;
        {
            std::unique_lock<std::mutex> held(lock);
            queued_or_quit.wait(held, [this] { return quit || !queue.empty(); });
            if (quit)
                return;
            b = std::move(queue.front());
            queue.pop_front();
            taking = true;
        }
        take_all(b);
        {
            const std::lock_guard<std::mutex> held(lock);
            spare.push_back(std::move(b));
            taking = false;
        }
        returned.notify_one();
    }
}

}  // namespace snapshot_handoff
