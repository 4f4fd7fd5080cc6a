// SPDX-License-Identifier: MIT
// The live state through the netlink layer; see live/routes.h.
#include "live/routes.h"

#include "kinds/route/payload.h"
#include "live/retry.h"
#include "netlink/netlink.h"

#include <cerrno>
#include <cstring>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <utility>

namespace live_routes {

namespace {

// Reads interface names and routes over one netlink socket and hands the routes on one at a time.
// walk_routes reads the links, lets the caller reset its state and then dumps the routes,
// beginning again on a new socket when the route dump was interrupted. stream_routes builds on it
// by pairing each route with its interface names, and read_routes builds on that by storing the
// pairs. A dump stopped by a callback counts as a success at the lower levels, so the callers
// above keep their own note of why they stopped.
const char* status_text(rtnl::dump_status status)
{
    switch (status) {
    case rtnl::dump_status::done: return "done";
    case rtnl::dump_status::interrupted: return "interrupted (the table changed while it was read)";
    case rtnl::dump_status::kernel_error: return "refused by the kernel";
    case rtnl::dump_status::request_failed: return "request failed";
    case rtnl::dump_status::receive_failed: return "receive failed";
    case rtnl::dump_status::too_many_receives: return "too many receives";
    case rtnl::dump_status::too_many_messages: return "too many messages";
    case rtnl::dump_status::stopped: return "stopped";
    }
    return "?";
}

// The layer's account of a dump, for -v; false with s.error set unless the
// dump ended well (or was stopped by its caller).
bool dump_outcome(session& s, const char* what, const rtnl::dump_result& r, bool* interrupted)
{
    // Logged before the status is judged, so failed and interrupted dumps are reported as well.
    if (s.log != nullptr)
        s.log(std::string("netlink: dump of ") + what + ": " + std::to_string(r.messages) + " messages in " +
              std::to_string(r.receives) + " receives, " + status_text(r.status) +
              (r.error != 0 ? std::string(": ") + std::strerror(r.error) : std::string()));
    // A stop is the callback's own choice, not a failure of the dump; whoever asked for it has to
    // remember the reason.
    if (r.status == rtnl::dump_status::done || r.status == rtnl::dump_status::stopped)
        return true;
    if (r.status == rtnl::dump_status::interrupted && interrupted != nullptr)
        *interrupted = true;
    // This text is not cleared when a later attempt succeeds, so the return value, not s.error,
    // tells whether a read went well.
    s.error = std::string("the dump of ") + what + " " + status_text(r.status);
    if (r.error != 0)
        s.error += std::string(": ") + std::strerror(r.error);
    return false;
}

}  // namespace

session::~session()
{
    if (fd >= 0)
        rtnl::close_socket(fd);
}

// Overwrites fd without closing what it held, so it is meant for a session with no open socket;
// open_again closes the old one first.
bool session::open()
{
    rtnl::open_failure failure;
    fd = rtnl::open_socket(&failure);
    if (fd >= 0)
        return true;
    const char* step = failure.step == rtnl::open_step::socket ? "socket"
                       : failure.step == rtnl::open_step::bind ? "bind"
                                                               : "connect";
    error = std::string("cannot open a routing netlink socket (") + step + "): " + std::strerror(failure.error);
    return false;
}

bool session::open_again()
{
    rtnl::close_socket(fd);
    fd = -1;
    return open();
}

bool read_links(session& s, interfaces::name_table& out)
{
    out.clear();
    rtnl::dump_request request = rtnl::make_dump_request(RTM_GETLINK, AF_UNSPEC);
    const rtnl::dump_result r =
        rtnl::dump(s.fd, &request.header, request.header.nlmsg_len, rtnl::dump_options{}, [&](const nlmsghdr* h) {
            // The length is tested before the copy below, which reads a whole ifinfomsg.
            if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
                return 0;
            ifinfomsg info;
            std::memcpy(&info, NLMSG_DATA(h), sizeof info);
            const rtnl::attribute_index ix = rtnl::index_attributes(rtnl::message_attributes(h, sizeof(ifinfomsg)));
            const char* name = nullptr;
            size_t len = 0;
            // The sign is tested before the cast: an index of -1 would otherwise turn into
            // 4294967295.
            if (info.ifi_index > 0 && rtnl::read_string(ix, IFLA_IFNAME, &name, &len))
                out.add_copy(static_cast<uint32_t>(info.ifi_index), std::string(name, len));
            return 0;
        });
    out.finish();
    return dump_outcome(s, "links", r, nullptr);
}

bool dump_routes(session& s, uint8_t family, const std::function<bool(std::span<const unsigned char>)>& each,
                 bool* interrupted)
{
    rtnl::dump_request request = rtnl::make_dump_request(RTM_GETROUTE, family);
    const rtnl::dump_result r =
        rtnl::dump(s.fd, &request.header, request.header.nlmsg_len, rtnl::dump_options{}, [&](const nlmsghdr* h) {
            if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
                return 0;
            const auto* payload = static_cast<const unsigned char*>(NLMSG_DATA(h));
            // The first byte of rtmsg is its family. Routes of another family are passed over, so
            // the caller must ask for a definite one: with AF_UNSPEC, inet and inet6 routes would
            // all be skipped.
            if (payload[0] != family)
                return 0;
            // The callback's true means go on, while the netlink layer goes on at 0, so the answer
            // is turned round here.
            return each({payload, h->nlmsg_len - NLMSG_HDRLEN}) ? 0 : 1;
        });
    return dump_outcome(s,
                        family == AF_INET    ? "inet routes"
                        : family == AF_INET6 ? "inet6 routes"
                                             : "routes",
                        r, interrupted);
}

bool walk_routes(session& s, uint8_t family, interfaces::name_table& links, const std::function<void()>& start,
                 const std::function<bool(std::span<const unsigned char>)>& each)
{
    bool read = false, again = false;
    live_retry::while_interrupted([&] {
        read = false;
        // The exchange gives false on the first attempt, which uses the socket the session already
        // has, and true on each later one, which needs a fresh socket. The session must therefore
        // be open before the call.
        if (std::exchange(again, true) && !s.open_again())
            return false;
        if (!read_links(s, links))
            return false;
        // Runs once the names are in place and before any route arrives, so each can look up
        // links, and nothing from an interrupted attempt is left in what it fills.
        start();
        bool interrupted = false;
        read = dump_routes(s, family, each, &interrupted);
        return interrupted;
    });
    return read;
}

std::string name_interfaces(const interfaces::name_table& links, std::span<const unsigned char> payload, size_t number,
                            route_names& out)
{
    // The vectors in out are reused from route to route. On failure the names hold just those
    // found before the index that has none.
    snapshot_file::interface_indexes(payload, out.indexes);
    out.names.clear();
    for (const uint32_t index : out.indexes) {
        const std::string_view name = links.find(index);
        if (name.empty())
            return "route " + std::to_string(number) + " (" +
                   route_words::describe(route_payload::decode(payload.data(), payload.size()), links.lookup()) +
                   "): interface index " + std::to_string(index) + " has no name (was it just removed?)";
        out.names.push_back({index, name});
    }
    return "";
}

bool stream_routes(session& s, uint8_t family, const std::function<void()>& start,
                   const std::function<std::string(std::span<const unsigned char> payload,
                                                   std::span<const snapshot_file::interface_name> names)>& each,
                   std::string* refused)
{
    interfaces::name_table links;
    route_names names;
    // There are two reasons to stop: a missing interface name, kept here for s.error, and a
    // refusal by the caller's function, kept in *refused.
    std::string why;
    size_t count = 0;
    refused->clear();
    const bool read = walk_routes(
        s, family, links,
        [&] {
            // Reset on every attempt, so the route number in a message counts from the start of
            // the dump that failed.
            count = 0;
            start();
        },
        [&](std::span<const unsigned char> payload) {
            // The count holds the routes already handed over, so the first route, at count 0, is
            // number 1.
            why = name_interfaces(links, payload, count + 1, names);
            if (!why.empty())
                return false;
            *refused = each(payload, names.names);
            ++count;
            return refused->empty();
        });
    // Tested before the result of the walk, which is true for a dump that was stopped and so does
    // not show that a name was missing.
    if (!why.empty()) {
        s.error = why;
        return false;
    }
    // A refusal stops the dump as well and leaves read true, hence the second test.
    return read && refused->empty();
}

bool read_routes(session& s, uint8_t family, snapshot_file::route_records& out)
{
    std::string refused;
    return stream_routes(
        s, family,
        [&] {
            // Replaces the whole object to drop the routes of an interrupted attempt, which resets
            // the family too, so that is set again.
            out = snapshot_file::route_records{};
            out.family = family;
        },
        [&](std::span<const unsigned char> payload, std::span<const snapshot_file::interface_name> names) {
            // Always answers with an empty string, so this caller never refuses a route and a
            // false result comes with s.error set.
            out.append(payload, names);
            return std::string();
        },
        &refused);
}

bool may_change_routes(int fd)
{
    // A route no kernel takes (a prefix longer than 32 bits): the capability
    // is checked before the request is read.
    rtmsg probe{};
    probe.rtm_family = AF_INET;
    probe.rtm_dst_len = 33;
    probe.rtm_table = RT_TABLE_MAIN;
    probe.rtm_protocol = RTPROT_BOOT;
    probe.rtm_type = RTN_UNICAST;
    rtnl::ack answer;
    const rtnl::request r{RTM_NEWROUTE, static_cast<uint16_t>(NLM_F_CREATE | NLM_F_EXCL), &probe, sizeof probe};
    // A nonzero return from send_one counts as true without a look at the answer. False therefore
    // has one meaning: the request went through and the answer was EPERM.
    return rtnl::send_one(fd, r, &answer) != 0 || answer.error != EPERM;
}

}  // namespace live_routes
