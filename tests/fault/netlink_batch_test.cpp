// SPDX-License-Identifier: MIT
// The rtnetlink layer's batches against a scripted kernel: the requests as
// they go out (many to a sendmsg, consecutive sequence numbers, the caller's
// flags with REQUEST, each send ended by an acknowledged no-op), only the
// failures answered, and a send or a receive that fails part-way, after
// which the answers to what was sent are still collected (a send) or the
// batch ends where it is (a receive, or a queue that dropped answers).
#include "fault_fixture.h"
#include "netlink/netlink.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

namespace {

using fake_kernel::bytes;

class NetlinkBatch : public FaultTest {
protected:
    // `count` requests of distinct 12-byte payloads (an rtmsg's size).
    void make_requests(size_t count)
    {
        // All payloads get their full size before a pointer is taken; resizing one later would
        // leave its request pointing at freed memory.
        payloads.assign(count, bytes(sizeof(rtmsg)));
        requests.clear();
        for (size_t i = 0; i < count; ++i) {
            // Request 0 carries bytes 0 to 11 and request 1 carries 7 to 18, so a payload sent in
            // a neighbour's place fails the comparison in check_sent.
            for (size_t k = 0; k < sizeof(rtmsg); ++k)
                payloads[i][k] = static_cast<unsigned char>(i * 7 + k);
            requests.push_back({RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, payloads[i].data(),
                                static_cast<uint32_t>(payloads[i].size())});
        }
    }

    rtnl::batch_result send(const rtnl::batch_options& options = {})
    {
        // The callback records the index and error first and runs on_answer last. The hook can
        // therefore script a fault while the batch is still collecting, and the answer that
        // triggered it is already counted.
        return rtnl::send_batch(fake_kernel::FAKE_FD, requests.data(), requests.size(), options,
                                [this](size_t i, const rtnl::ack& a) {
                                    answered.push_back(i);
                                    errors.push_back(a.error);
                                    if (on_answer)
                                        on_answer(i);
                                });
    }

    // The requests of one sendmsg, checked field by field, and the
    // acknowledged no-op that ends them; returns how many requests.
    size_t check_sent(const fake_kernel::sent_request& s, size_t first, uint32_t first_seq)
    {
        EXPECT_TRUE(s.has_address);
        EXPECT_EQ(s.address.nl_pid, 0u);
        size_t n = 0;
        size_t at = 0;
        while (s.data.size() - at > NLMSG_HDRLEN) {
            nlmsghdr h{};
            std::memcpy(&h, s.data.data() + at, sizeof h);
            const size_t i = first + n;
            EXPECT_EQ(h.nlmsg_len, NLMSG_HDRLEN + sizeof(rtmsg)) << i;
            EXPECT_EQ(h.nlmsg_type, RTM_NEWROUTE) << i;
            EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL) << i << ": answered only if it fails";
            EXPECT_EQ(h.nlmsg_seq, first_seq + static_cast<uint32_t>(i)) << i;
            EXPECT_EQ(bytes(s.data.begin() + static_cast<long>(at + NLMSG_HDRLEN),
                            s.data.begin() + static_cast<long>(at + h.nlmsg_len)),
                      payloads.at(i))
                << i;
            at += NLMSG_ALIGN(h.nlmsg_len);
            ++n;
        }
        EXPECT_EQ(s.data.size() - at, NLMSG_HDRLEN) << "the send ends with the no-op";
        if (s.data.size() - at == NLMSG_HDRLEN) {
            nlmsghdr h{};
            std::memcpy(&h, s.data.data() + at, sizeof h);
            EXPECT_EQ(h.nlmsg_len, NLMSG_HDRLEN);
            EXPECT_EQ(h.nlmsg_type, NLMSG_NOOP);
            EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
            EXPECT_EQ(h.nlmsg_seq, first_seq + static_cast<uint32_t>(requests.size())) << "a number of its own";
        }
        return n;
    }

    static uint32_t first_seq()
    {
        // The starting sequence number is the library's choice, so it is read back from the first
        // request; at(0) throws if nothing was sent.
        nlmsghdr h{};
        std::memcpy(&h, fake_kernel::sent().at(0).data.data(), sizeof h);
        return h.nlmsg_seq;
    }

    std::vector<bytes> payloads;
    std::vector<rtnl::request> requests;
    std::vector<size_t> answered;
    std::vector<int> errors;
    // A plain function pointer, so a hook must be a lambda without captures.
    void (*on_answer)(size_t) = nullptr;
};

// 0, 1, ..., n - 1.
std::vector<size_t> first_indexes(size_t n)
{
    std::vector<size_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = i;
    return v;
}

TEST_F(NetlinkBatch, ASendThatFailsPartWayStillCollectsTheAnswersToWhatWasSent)
{
    make_requests(600);
    // Scripted as the kernel's negative codes; the callback hands them on as positive errno
    // values, so -EEXIST is expected as EEXIST.
    fake_kernel::answer_requests_with({0, -EEXIST, 0, -EINVAL});
    fake_kernel::fail_next_sendmsg(ENOBUFS, 1);  // the second send

    const rtnl::batch_result r = send();

    // The failed attempt is recorded too: one send that went out and one that failed make two.
    ASSERT_EQ(fake_kernel::sent().size(), 2u) << "no send after the failed one";
    // How many requests fit one send is left to the library; the test counts them and only demands
    // more than one and fewer than 600.
    const size_t window = check_sent(fake_kernel::sent()[0], 0, first_seq());
    EXPECT_GT(window, 1u) << "several requests to one send";
    EXPECT_LT(window, requests.size());
    EXPECT_EQ(r.sent, window);
    EXPECT_EQ(r.answered, window);
    EXPECT_EQ(r.error, ENOBUFS);
    EXPECT_EQ(answered, first_indexes(window)) << "each request sent answered once, in order";
    ASSERT_GE(errors.size(), 4u);
    EXPECT_EQ(errors[0], 0);
    EXPECT_EQ(errors[1], EEXIST);
    EXPECT_EQ(errors[2], 0);
    EXPECT_EQ(errors[3], EINVAL);
    EXPECT_EQ(fake_kernel::datagrams_left(), 0u);
}

TEST_F(NetlinkBatch, OnlyFailuresAreAnsweredAndEachWindowIsProvedByItsNoop)
{
    make_requests(600);
    std::vector<int> scripted(600, 0);
    scripted[1] = -EEXIST;
    scripted[3] = -EINVAL;
    scripted[599] = -ENOENT;
    fake_kernel::answer_requests_with(scripted);

    const rtnl::batch_result r = send();

    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.sent, requests.size());
    EXPECT_EQ(r.answered, requests.size());
    EXPECT_EQ(answered, first_indexes(requests.size())) << "each request judged once, in order";
    std::vector<int> expected(600, 0);
    expected[1] = EEXIST;
    expected[3] = EINVAL;
    expected[599] = ENOENT;
    EXPECT_EQ(errors, expected);
    size_t checked = 0;
    const uint32_t seq = first_seq();
    for (const fake_kernel::sent_request& s : fake_kernel::sent())
        checked += check_sent(s, checked, seq);
    EXPECT_EQ(checked, requests.size());
    EXPECT_GT(fake_kernel::sent().size(), 1u);
    EXPECT_EQ(fake_kernel::takes(), 3 + fake_kernel::sent().size()) << "three failures and one no-op a send";
    EXPECT_EQ(fake_kernel::datagrams_left(), 0u);
}

// What a window's requests did is known only once the answer to its no-op
// has come: a failure before it (the socket's, or a queue that overflowed
// and dropped answers) leaves the requests without an error answer
// unjudged, and ends the batch.
TEST_F(NetlinkBatch, WithoutTheNoopsAnswerOnlyTheFailuresThatCameAreHandedOn)
{
    const struct {
        const char* name;
        void (*arrange)();
        int error;
        std::vector<size_t> judged;  // the failures that came
        std::vector<int> errors;
    } cases[] = {
        {"the receive fails before the no-op's answer",
         [] {
             fake_kernel::leave_noop_unanswered();
             fake_kernel::when_empty_fail_receives_with(EBADF);
         },
         EBADF,
         {1, 3, 5, 6},
         {EEXIST, EINVAL, EPERM, EPERM}},
        {"the queue overflows at the third failure",
         [] { fake_kernel::limit_answer_queue(2); },
         ENOBUFS,
         {1, 3},
         {EEXIST, EINVAL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_kernel::start();
        answered.clear();
        errors.clear();
        make_requests(600);
        fake_kernel::answer_requests_with({0, -EEXIST, 0, -EINVAL, 0, -EPERM, -EPERM});
        fake_kernel::interrupt_next_receives(2);  // repeated, not failures
        c.arrange();

        const rtnl::batch_result r = send();

        EXPECT_EQ(r.error, c.error);
        ASSERT_EQ(fake_kernel::sent().size(), 1u) << "nothing sent after the failure";
        EXPECT_EQ(r.sent, check_sent(fake_kernel::sent()[0], 0, first_seq()));
        EXPECT_GT(r.sent, 7u);
        EXPECT_EQ(r.answered, c.judged.size());
        EXPECT_EQ(answered, c.judged) << "no request judged without its window's proof";
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(fake_kernel::datagrams_left(), 0u);
    }
}

TEST_F(NetlinkBatch, AllAnsweredAcrossSendsAndNothingSentOnceStopped)
{
    make_requests(600);
    fake_kernel::answer_requests_with({});
    const rtnl::batch_result all = send();
    EXPECT_EQ(all.error, 0);
    EXPECT_EQ(all.sent, requests.size());
    EXPECT_EQ(all.answered, requests.size());
    EXPECT_EQ(answered, first_indexes(requests.size()));
    size_t checked = 0;
    // Read once and used for all sends: the numbering must run on from one send to the next, not
    // start again.
    const uint32_t seq = first_seq();
    for (const fake_kernel::sent_request& s : fake_kernel::sent())
        checked += check_sent(s, checked, seq);
    EXPECT_EQ(checked, requests.size());
    EXPECT_GT(fake_kernel::sent().size(), 2u);

    // Starts the fake afresh so that sent() shows just the second call; the requests are reused as
    // they are.
    fake_kernel::start();
    answered.clear();
    const volatile std::sig_atomic_t stop = 1;
    rtnl::batch_options options;
    options.stop = &stop;
    const rtnl::batch_result none = send(options);
    // The flag is already set when the call begins. Stopping is not a failure, so error stays 0
    // with nothing sent or answered.
    EXPECT_EQ(none.sent, 0u);
    EXPECT_EQ(none.answered, 0u);
    EXPECT_EQ(none.error, 0);
    EXPECT_TRUE(fake_kernel::sent().empty());
    EXPECT_TRUE(answered.empty());
}

}  // namespace
