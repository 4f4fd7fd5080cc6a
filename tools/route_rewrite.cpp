// SPDX-License-Identifier: MIT
// The request copy of a saved route; see route_rewrite.h.
#include "route_rewrite.h"

#include "route_payload.h"

#include <algorithm>
#include <cstring>
#include <linux/rtnetlink.h>

namespace route_rewrite {

namespace {

// The rtnh_flags share their bits with the low byte of rtm_flags.
constexpr auto NEXTHOP_KERNEL_ONLY_FLAGS = static_cast<unsigned char>(route_payload::KERNEL_ONLY_FLAGS & 0xFF);

// Calls `each(type, at, len)` for every well-formed attribute of
// bytes[from, end), where `at` is the offset of the attribute itself and
// `len` its rta_len. Returns the offset of the first byte not walked.
template <typename F>
size_t for_each_attribute(const payload& bytes, size_t from, size_t end, F each)
{
    size_t at = from;
    while (end - at >= sizeof(rtattr)) {
        rtattr a;
        std::memcpy(&a, bytes.data() + at, sizeof a);
        if (a.rta_len < sizeof a || a.rta_len > end - at)
            break;
        each(a.rta_type, at, size_t{a.rta_len});
        at += std::min<size_t>(RTA_ALIGN(a.rta_len), end - at);
    }
    return at;
}

// Calls `each(at)` with the offset of every well-formed rtnexthop in
// bytes[from, end).
template <typename F>
void for_each_nexthop(payload& bytes, size_t from, size_t end, F each)
{
    for (size_t at = from; end - at >= sizeof(rtnexthop);) {
        rtnexthop nh;
        std::memcpy(&nh, bytes.data() + at, sizeof nh);
        if (nh.rtnh_len < sizeof nh || nh.rtnh_len > end - at)
            return;
        each(at);
        at += std::min<size_t>(RTNH_ALIGN(nh.rtnh_len), end - at);
    }
}

bool expanded_nexthop(uint16_t type)
{
    return type == RTA_GATEWAY || type == RTA_OIF || type == RTA_VIA || type == RTA_MULTIPATH;
}

uint32_t u32_at(const payload& bytes, size_t at)
{
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

}  // namespace

rewritten rewrite(const snapshot_file::record& saved, bool by_name, const index_lookup& index_of)
{
    const payload& in = saved.bytes;
    rewritten out;
    if (in.size() < sizeof(rtmsg)) {
        out.bytes = in;
        return out;
    }
    for_each_attribute(in, sizeof(rtmsg), in.size(), [&](uint16_t type, size_t at, size_t len) {
        if (type == RTA_NH_ID && len >= RTA_LENGTH(4)) {
            out.has_nhid = true;
            out.nhid = u32_at(in, at + sizeof(rtattr));
        }
    });

    // The header with its flags cleared, then every attribute that stays.
    payload& copy = out.bytes;
    copy.assign(in.begin(), in.begin() + sizeof(rtmsg));
    rtmsg header;
    std::memcpy(&header, copy.data(), sizeof header);
    header.rtm_flags &= ~route_payload::KERNEL_ONLY_FLAGS;
    std::memcpy(copy.data(), &header, sizeof header);
    const size_t rest = for_each_attribute(in, sizeof(rtmsg), in.size(), [&](uint16_t type, size_t at, size_t len) {
        if (out.has_nhid && expanded_nexthop(type))
            return;
        copy.insert(copy.end(), in.data() + at, in.data() + at + len);
        copy.resize(RTA_ALIGN(copy.size()), 0);
    });
    copy.insert(copy.end(), in.data() + rest, in.data() + in.size());

    if (by_name) {
        for (const uint32_t index : snapshot_file::interface_indexes(copy.data(), copy.size())) {
            const auto named = std::find_if(saved.interfaces.begin(), saved.interfaces.end(),
                                            [&](const snapshot_file::saved_interface& s) { return s.index == index; });
            if (named == saved.interfaces.end())
                continue;  // a record the file check let through names them all
            const uint32_t current = index_of(named->name);
            if (current == 0) {
                out.missing = named->name;
                out.bytes.clear();
                out.interfaces.clear();
                return out;
            }
            out.interfaces.push_back({index, current, named->name});
        }
    }
    const auto current_index = [&](uint32_t index) {
        for (const mapped_interface& m : out.interfaces)
            if (m.saved == index)
                return m.current;
        return index;
    };

    for_each_attribute(copy, sizeof(rtmsg), copy.size(), [&](uint16_t type, size_t at, size_t len) {
        const size_t data = at + sizeof(rtattr);
        if (type == RTA_OIF && len >= RTA_LENGTH(4)) {
            const uint32_t index = current_index(u32_at(copy, data));
            std::memcpy(copy.data() + data, &index, sizeof index);
        } else if (type == RTA_MULTIPATH) {
            for_each_nexthop(copy, data, at + len, [&](size_t nh_at) {
                rtnexthop nh;
                std::memcpy(&nh, copy.data() + nh_at, sizeof nh);
                nh.rtnh_flags &= static_cast<unsigned char>(~NEXTHOP_KERNEL_ONLY_FLAGS);
                if (nh.rtnh_ifindex != 0)
                    nh.rtnh_ifindex = static_cast<int>(current_index(static_cast<uint32_t>(nh.rtnh_ifindex)));
                std::memcpy(copy.data() + nh_at, &nh, sizeof nh);
            });
        }
    });
    return out;
}

}  // namespace route_rewrite
