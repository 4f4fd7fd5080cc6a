// SPDX-License-Identifier: MIT
// Payloads handed from the thread that receives a dump to a second thread
// that takes them, in the order they came: what is done with each (checked,
// encoded, written to a file) runs beside the kernel's making of the next
// datagram instead of between two receives. The payloads are copied in
// batches into a few buffers that go round, so memory stays small whatever
// the dump's size.
//
//   snapshot_handoff::payloads handoff([&](std::span<const unsigned char> p) { return save(p); });
//   each message of the dump: if (!handoff.add(payload)) stop the dump;
//   handoff.settle();  // then read what save() filled
#ifndef ROUTE_SNAPSHOT_SNAPSHOT_HANDOFF_H
#define ROUTE_SNAPSHOT_SNAPSHOT_HANDOFF_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace snapshot_handoff {

// Takes one payload; false to take no more (every later one is dropped).
using taker = std::function<bool(std::span<const unsigned char> payload)>;

class payloads {
public:
    // The taking thread starts when the first batch is full (a dump of
    // fewer payloads is taken on the caller's thread, in settle()), with
    // every signal blocked in it (they go to the caller's thread). Where no
    // thread can be started, each batch is taken on the caller's thread:
    // slower, the same result.
    explicit payloads(taker take);
    // Drops what was not taken yet and waits for the thread to end.
    ~payloads();
    payloads(const payloads&) = delete;
    payloads& operator=(const payloads&) = delete;

    // Copies `payload` for the taker. False once the taker has refused one
    // or thrown.
    bool add(std::span<const unsigned char> payload);
    // Hands over what add() collected and waits until the taker has had
    // every payload (or refused one). Then what the taker fills may be read,
    // and what it threw is thrown here.
    void settle();
    // True when the taker refused a payload or threw since the last start
    // (read after settle()).
    bool refused() const { return stopped.load(std::memory_order_relaxed); }
    // After settle(): takes payloads again, none refused.
    void restart() { stopped.store(false, std::memory_order_relaxed); }

private:
    struct batch {
        std::unique_ptr<unsigned char[]> bytes;  // left uninitialized: only what is used is touched
        size_t size = 0;
        size_t used = 0;
        explicit batch(size_t room = 0);
    };

    void start();
    void hand_over();
    void take_all(batch& b);
    void work();

    taker take;
    std::mutex lock;
    std::condition_variable queued_or_quit;  // for the taking thread
    std::condition_variable returned;        // a batch came back, for the caller
    std::deque<batch> queue;                 // under lock
    std::vector<batch> spare;                // under lock
    bool taking = false;                     // under lock: the thread holds a batch
    bool quit = false;                       // under lock
    std::atomic<bool> stopped{false};
    std::exception_ptr thrown;  // written by the taking thread before it returns the batch
    batch current;              // the caller's
    bool started = false;       // start() was called
    std::thread worker;         // not joinable: batches are taken on the caller's thread
};

}  // namespace snapshot_handoff

#endif
