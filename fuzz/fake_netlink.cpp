// SPDX-License-Identifier: MIT
// The scripted socket of fake_netlink.h: a datagram script played through the
// project's one fake kernel (tests/support/fake_kernel.h).
#include "fake_netlink.h"

#include "datagram_script.h"
#include "fake_kernel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// In a fuzz target, what the library does wrong against the fake kernel is a
// crash that libFuzzer keeps.
void fake_kernel::report(const char* what)
{
    std::fprintf(stderr, "fake kernel: %s\n", what);
    std::abort();
}

namespace fake_netlink {

namespace {

setup_failure failure_of_load = setup_failure::none;

}  // namespace

void load(const uint8_t* script, size_t size, setup_failure failure, size_t noop_answer_after)
{
    fake_kernel::start();
    failure_of_load = failure;
    switch (failure) {
    case setup_failure::socket: fake_kernel::fail_next_socket(EMFILE); break;
    case setup_failure::bind: fake_kernel::fail_next_bind(EADDRINUSE); break;
    case setup_failure::connect: fake_kernel::fail_next_connect(ECONNREFUSED); break;
    case setup_failure::send:
        fake_kernel::fail_next_send(ENOBUFS);
        fake_kernel::fail_next_sendmsg(ENOBUFS);
        break;
    case setup_failure::noop_unanswered: fake_kernel::leave_noop_unanswered(); break;
    case setup_failure::none: break;
    }
    // Once the script is played out, a receive fails as an overrun socket's does.
    fake_kernel::when_empty_fail_receives_with(ENOBUFS);
    size_t n = 0;
    for (datagram_script::event& e : datagram_script::decode(script, size)) {
        fake_kernel::queued step;
        step.data = std::move(e.bytes);
        step.sender_pid = e.foreign ? datagram_script::FOREIGN_PORT_ID : 0;
        step.receive_error = e.receive_fails ? e.error : 0;
        step.take_error = e.take_fails_once ? e.error : 0;
        fake_kernel::queue(std::move(step), n++ < noop_answer_after);
    }
}

void release()
{
    fake_kernel::start();  // drops what the last script held
    fake_kernel::stop();
}

void check_all_closed()
{
    const size_t opened = fake_kernel::sockets_opened().size() - (failure_of_load == setup_failure::socket ? 1 : 0);
    if (fake_kernel::closes().size() != opened) {
        std::fprintf(stderr, "fake_netlink: %zu sockets opened, %zu closes\n", opened, fake_kernel::closes().size());
        std::abort();
    }
}

const std::vector<uint8_t>* last_taken(bool* from_kernel)
{
    uint32_t sender = 0;
    const fake_kernel::bytes* taken = fake_kernel::last_taken(&sender);
    *from_kernel = sender == 0;
    return taken;
}

}  // namespace fake_netlink
