// SPDX-License-Identifier: MIT
// Whole dumps of nexthop objects and rules; see live/dump.h.
#include "live/dump.h"

#include "live/retry.h"

#include "netlink/netlink.h"

#include <cstring>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/nexthop.h>

namespace live_dump {

namespace {

// Reads one whole netlink dump into memory, each message's payload as raw bytes. The public
// wrappers differ only in the message type, the family and the header size they give dump(), which
// sends the request, collects the payloads and repeats the read while it comes back interrupted.
// The outcome is all or nothing: unless the last read ended as done, the payloads are dropped and
// the error text says why. The diagnostics pointer is shared by the whole namespace, so setting it
// affects every later dump.
diagnostics log_line = nullptr;

// A type without a branch of its own is labelled as rules, so a new kind of dump needs one here or
// its log line misleads.
const char* kind_of(uint16_t type, uint8_t family)
{
    if (type == RTM_GETNEXTHOP)
        return "nexthop objects";
    if (type == RTM_GETADDR)
        return family == AF_INET6 ? "inet6 addresses" : "inet addresses";
    return family == AF_INET6 ? "inet6 rules" : "inet rules";
}

// Gives an empty string for done, which is how result::error comes out as "" for a whole dump.
std::string failure_text(const rtnl::dump_result& r)
{
    const char* what = "";
    switch (r.status) {
    case rtnl::dump_status::done: return {};
    case rtnl::dump_status::interrupted: what = "the dump was interrupted"; break;
    case rtnl::dump_status::kernel_error: what = "the kernel refused the dump"; break;
    case rtnl::dump_status::request_failed: what = "the dump request could not be sent"; break;
    case rtnl::dump_status::receive_failed: what = "a receive failed"; break;
    case rtnl::dump_status::too_many_receives: what = "too many receives"; break;
    case rtnl::dump_status::too_many_messages: what = "too many messages"; break;
    case rtnl::dump_status::stopped: what = "the dump was stopped"; break;
    }
    std::string text = what;
    // An error of 0 means there is no code to explain, so only the phrase is kept.
    if (r.error != 0) {
        text += ": ";
        text += std::strerror(r.error);
    }
    return text;
}

}  // namespace

result dump(uint16_t type, uint8_t family, size_t header_len)
{
    result out;
    bool done = false;
    live_retry::while_interrupted([&] {
        out.payloads.clear();
        // A socket for each read: the rest of an interrupted dump stays
        // queued on the one it came on, which takes no other dump meanwhile.
        rtnl::open_failure failure;
        const rtnl::socket_owner socket(rtnl::open_socket(&failure));
        if (socket.fd < 0) {
            out.error = std::string("cannot open a netlink socket: ") + std::strerror(failure.error);
            // False means "not interrupted" to the retry loop, so a socket that cannot be opened
            // ends the reading at once, with done still false.
            return false;
        }
        rtnl::dump_request request = rtnl::make_dump_request(type, family);
        // The request holds the family header alone: the kernel's strict
        // dump check reads any byte after it as an attribute.
        request.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(header_len));
        const rtnl::dump_result r = rtnl::dump(socket.fd, &request.header, request.header.nlmsg_len,
                                               rtnl::dump_options{}, [&](const nlmsghdr* h) {
                                                   const auto* data = static_cast<const unsigned char*>(NLMSG_DATA(h));
                                                   const size_t len = h->nlmsg_len - NLMSG_HDRLEN;
                                                   if (len >= header_len)
                                                       out.payloads.emplace_back(data, data + len);
                                                   return 0;
                                               });
        if (log_line != nullptr)
            log_line(std::string("netlink: dump of ") + kind_of(type, family) + ": " + std::to_string(r.messages) +
                     " messages in " + std::to_string(r.receives) + " receives, " +
                     (r.status == rtnl::dump_status::done ? "done" : failure_text(r)));
        done = r.status == rtnl::dump_status::done;
        // Written on each attempt: an interrupted read followed by a whole one ends with an empty
        // error.
        out.error = failure_text(r);
        return r.status == rtnl::dump_status::interrupted;
    });
    // A failed dump may have collected some payloads already; they go, so that nobody takes a part
    // for the whole.
    if (!done)
        out.payloads.clear();
    return out;
}

void set_diagnostics(diagnostics log)
{
    log_line = log;
}

result nexthops()
{
    // The 8 bytes of nhmsg after the 16 of the netlink header make a request of 24 bytes.
    return dump(RTM_GETNEXTHOP, AF_UNSPEC, sizeof(nhmsg));
}

result rules(uint8_t family)
{
    return dump(RTM_GETRULE, family, sizeof(fib_rule_hdr));
}

result addresses(uint8_t family)
{
    return dump(RTM_GETADDR, family, sizeof(ifaddrmsg));
}

}  // namespace live_dump
