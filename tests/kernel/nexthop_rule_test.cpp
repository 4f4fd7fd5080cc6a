// SPDX-License-Identifier: MIT
// Nexthop objects and IPv4 policy rules against the live kernel, each case in
// a private namespace: what the tool reads from a dump is what `ip nexthop`
// and `ip rule` print (line for line, and as `ip -d -j` objects), and the
// requests the tool builds from it make the same objects and rules again,
// interfaces found by name after their indexes changed.
#include "live/dump.h"
#include "netlink/netlink.h"
#include "netns.h"
#include "kinds/nexthop_object.h"
#include "kinds/rule.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <linux/fib_rules.h>
#include <linux/nexthop.h>
#include <net/if.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using rode_test::ip;
using rode_test::ip_json;

// The text with its runs of blanks made one space and no blank at either end:
// ip prints a space after every word, and two before an encap.
std::string squeezed(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == ' ' || c == '\t') {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::vector<std::string> squeezed_lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (const std::string& line : rode_test::split_lines(text))
        if (!line.empty())
            lines.push_back(squeezed(line));
    return lines;
}

std::string_view live_name(uint32_t index)
{
    thread_local char name[IF_NAMESIZE];
    return if_indextoname(index, name) != nullptr ? std::string_view(name) : std::string_view();
}

uint32_t live_index(std::string_view name)
{
    return if_nametoindex(std::string(name).c_str());
}

std::vector<nexthop_object::object> live_objects()
{
    const live_dump::result dump = live_dump::nexthops();
    EXPECT_EQ(dump.error, "");
    std::vector<nexthop_object::object> out;
    for (const auto& p : dump.payloads) {
        nexthop_object::decoded d = nexthop_object::decode(p.data(), p.size(), live_name);
        EXPECT_EQ(d.error, "");
        out.push_back(std::move(d.value));
    }
    return out;
}

std::vector<policy_rule::rule> live_rules()
{
    const live_dump::result dump = live_dump::rules(AF_INET);
    EXPECT_EQ(dump.error, "");
    std::vector<policy_rule::rule> out;
    for (const auto& p : dump.payloads) {
        policy_rule::decoded d = policy_rule::decode(p.data(), p.size());
        EXPECT_EQ(d.error, "");
        out.push_back(std::move(d.value));
    }
    return out;
}

// The objects `put` writes, each without its "kind" (which ip does not
// print), once checked.
template <typename T, typename F>
nlohmann::json json_array(const std::vector<T>& items, F put, const std::string& kind)
{
    nlohmann::json out = nlohmann::json::array();
    for (const T& item : items) {
        rapidjson::StringBuffer buffer;
        json_output::writer w(buffer);
        put(w, item);
        nlohmann::json o = nlohmann::json::parse(buffer.GetString());
        EXPECT_EQ(o.value("kind", ""), kind) << o;
        o.erase("kind");
        // A rule says its family too, which ip -j leaves to its -4 or -6.
        if (kind == "rule") {
            EXPECT_EQ(o.value("family", ""), "inet") << o;
            o.erase("family");
        }
        out.push_back(o);
    }
    return out;
}

// ip -j prints an encap's fields after the object's own, so that a parser
// keeps the encap's "id"; the tool keeps them apart under encap_args.
// Flattened the same way, the two compare.
nlohmann::json flattened(nlohmann::json objects)
{
    for (nlohmann::json& o : objects) {
        if (!o.contains("encap_args"))
            continue;
        nlohmann::json flat = o;
        flat.erase("encap_args");
        for (auto arg = o["encap_args"].begin(); arg != o["encap_args"].end(); ++arg)
            flat[arg.key()] = arg.value();
        o = flat;
    }
    return objects;
}

// Sends each request on one socket; returns the kernel's errno for each.
std::vector<int> send_all(uint16_t type, const std::vector<std::vector<unsigned char>>& payloads)
{
    rtnl::open_failure failure;
    const rtnl::socket_owner socket(rtnl::open_socket(&failure));
    EXPECT_GE(socket.fd, 0);
    EXPECT_EQ(rtnl::enable_extended_ack(socket.fd), 0);
    std::vector<rtnl::request> requests;
    for (const auto& p : payloads)
        requests.push_back({type, NLM_F_CREATE | NLM_F_EXCL, p.data(), static_cast<uint32_t>(p.size())});
    std::vector<int> errors(payloads.size(), -1);
    std::vector<std::string> messages(payloads.size());
    const rtnl::batch_result r = rtnl::send_batch(socket.fd, requests.data(), requests.size(), rtnl::batch_options{},
                                                  [&](size_t i, const rtnl::ack& a) {
                                                      errors[i] = a.error;
                                                      messages[i] = a.message;
                                                  });
    EXPECT_EQ(r.error, 0);
    for (size_t i = 0; i < errors.size(); ++i)
        EXPECT_TRUE(errors[i] == 0 || errors[i] == EEXIST)
            << "request " << i << ": " << errors[i] << " " << messages[i];
    return errors;
}

// Objects of every kind this kernel makes; the links v0 (192.0.2.1/24,
// 2001:db8::1/64) and v1.
const char* const object_commands[] = {
    "nexthop add id 1 via 192.0.2.2 dev v0",
    "nexthop add id 2 via 2001:db8::2 dev v0",
    "nexthop add id 3 dev v1",
    "nexthop add id 4 blackhole",
    "-6 nexthop add id 5 blackhole",
    "nexthop add id 6 via 192.0.2.3 dev v0 onlink proto static",
    "nexthop add id 7 via 198.18.0.4 dev v1 proto 99",
    "nexthop add id 10 group 1,2/2/7,200",
    "nexthop add id 11 group 1/7,3 type resilient buckets 32 idle_timer 100 unbalanced_timer 200",
    "nexthop add id 12 group 1/2 type mpath",
    "nexthop add id 20 via 192.0.2.5 fdb",
    "nexthop add id 21 via 192.0.2.6 fdb",
    "nexthop add id 22 via 2001:db8::5 fdb",
    "nexthop add id 23 group 20/21 fdb",
    "nexthop add id 30 encap ip id 5 dst 198.51.100.1 ttl 3 via 192.0.2.2 dev v0",
    "nexthop add id 31 encap ip6 dst 2001:db8::9 hoplimit 4 tc 2 dev v0",
};

class NexthopObjects : public KernelTest {
protected:
    void SetUpInNamespace() override
    {
        ASSERT_TRUE(rode_test::add_veth("v0", "192.0.2.1/24"));
        ASSERT_TRUE(rode_test::add_veth("v1", "198.18.0.1/24"));
        ASSERT_TRUE(ip("-6 addr add 2001:db8::1/64 dev v0 nodad"));
        for (const char* command : object_commands)
            ASSERT_TRUE(ip(command));
    }
};

TEST_F(NexthopObjects, ReadAsIpPrintsThem)
{
    const std::vector<nexthop_object::object> objects = live_objects();
    std::vector<std::string> texts;
    for (const nexthop_object::object& o : objects)
        texts.push_back(nexthop_object::text(o));
    EXPECT_EQ(texts, squeezed_lines(rode_test::capture("ip nexthop show")));
    EXPECT_EQ(flattened(json_array(objects, nexthop_object::put_json, "nexthop")), ip_json("-d nexthop show"));
}

TEST_F(NexthopObjects, AreMadeAgainByNameAfterTheirInterfacesCameBack)
{
    const nlohmann::json before = ip_json("-d nexthop show");
    const std::vector<nexthop_object::object> saved = live_objects();
    // The links go and come back under new indexes; their objects go with them.
    ASSERT_TRUE(ip("nexthop flush"));
    ASSERT_TRUE(ip("link del v0"));
    ASSERT_TRUE(ip("link del v1"));
    ASSERT_TRUE(ip("link add spare type veth peer name spare-peer"));
    ASSERT_TRUE(rode_test::add_veth("v1", "198.18.0.1/24"));
    ASSERT_TRUE(rode_test::add_veth("v0", "192.0.2.1/24"));
    ASSERT_TRUE(ip("-6 addr add 2001:db8::1/64 dev v0 nodad"));
    ASSERT_EQ(ip_json("nexthop show"), nlohmann::json::array());

    std::vector<std::vector<unsigned char>> requests;
    for (const size_t i : nexthop_object::creation_order(saved)) {
        const nexthop_object::request r = nexthop_object::creation_request(saved[i], live_index);
        ASSERT_EQ(r.error, "") << nexthop_object::text(saved[i]);
        requests.push_back(r.payload);
    }
    EXPECT_EQ(send_all(RTM_NEWNEXTHOP, requests), std::vector<int>(requests.size(), 0));
    EXPECT_EQ(ip_json("-d nexthop show"), before);

    // A second time every object is there already: the kernel refuses each, and each equals its saved self.
    EXPECT_EQ(send_all(RTM_NEWNEXTHOP, requests), std::vector<int>(requests.size(), EEXIST));
    const std::vector<nexthop_object::object> again = live_objects();
    ASSERT_EQ(again.size(), saved.size());
    for (size_t i = 0; i < saved.size(); ++i)
        EXPECT_EQ(differences_text(nexthop_object::compare(saved[i], again[i])), "") << nexthop_object::text(saved[i]);
}

// A wg-quick rule set, rules with every selector, and every action; the
// kernel's own three stay as they are. The uid range is 0-0: in a user
// namespace the kernel takes only mapped uids.
const char* const rule_commands[] = {
    "rule add not fwmark 51820 table 51820",
    "rule add table main suppress_prefixlength 0",
    ("rule add pref 100 from 10.0.0.0/8 to 192.168.1.0/24 iif v0 oif v1 fwmark 0x10/0xff tos 0x10 ipproto tcp "
     "sport 1000-2000 dport 80 uidrange 0-0 table 100 proto static"),
    "rule add pref 101 dsfield 0x08 goto 200",
    "rule add pref 102 blackhole",
    "rule add pref 103 unreachable",
    "rule add pref 104 not from 1.2.3.0/24 prohibit",
    "rule add pref 105 nat 192.0.2.9",
    "rule add pref 106 table 5 suppress_ifgroup 3",
    "rule add pref 107 l3mdev",
    "rule add pref 108 lookup 7 realms 3/4",
    "rule add pref 109 tun_id 5 lookup 8",
    "rule add pref 110 ipproto udp dport 53 lookup 9",
    "rule add pref 111 nop",
    "rule add pref 112 sport 5 iif gone lookup 11",
    "rule add pref 113 from 10.1.2.3 to 10.4.5.6 fwmark 0/0xff lookup 70000",
    "rule add pref 200 lookup 10 proto bird",
    "rule add pref 200 lookup 12",
};

class PolicyRules : public KernelTest {
protected:
    void SetUpInNamespace() override
    {
        ASSERT_TRUE(rode_test::add_veth("v0", "192.0.2.1/24"));
        ASSERT_TRUE(rode_test::add_veth("v1", "198.18.0.1/24"));
        for (const char* command : rule_commands)
            ASSERT_TRUE(ip(command));
    }
};

TEST_F(PolicyRules, ReadAsIpPrintsThem)
{
    const std::vector<policy_rule::rule> rules = live_rules();
    std::vector<std::string> texts;
    for (const policy_rule::rule& r : rules)
        texts.push_back(squeezed(policy_rule::text(r)));
    EXPECT_EQ(texts, squeezed_lines(rode_test::capture("ip rule show")));
    EXPECT_EQ(json_array(rules, policy_rule::put_json, "rule"), ip_json("-d rule show"));
}

TEST_F(PolicyRules, AreAddedAgainInPriorityOrderAndNeverTwice)
{
    const nlohmann::json before = ip_json("-d rule show");
    const std::vector<policy_rule::rule> saved = live_rules();
    // The flush takes every rule but the local lookup at 0; the kernel's own
    // are sent again here too, the way restore --include-kernel does.
    ASSERT_TRUE(ip("rule flush"));
    const std::vector<policy_rule::rule> left = live_rules();
    std::vector<std::vector<unsigned char>> requests;
    for (const size_t i : policy_rule::creation_order(saved)) {
        const bool present = std::any_of(left.begin(), left.end(),
                                         [&](const policy_rule::rule& l) { return policy_rule::same(saved[i], l); });
        if (present)
            continue;
        const policy_rule::request r = policy_rule::creation_request(saved[i]);
        ASSERT_EQ(r.error, "") << policy_rule::text(saved[i]);
        requests.push_back(r.payload);
    }
    ASSERT_EQ(requests.size(), saved.size() - 1);
    EXPECT_EQ(send_all(RTM_NEWRULE, requests), std::vector<int>(requests.size(), 0));
    EXPECT_EQ(ip_json("-d rule show"), before);

    // Identical rules are refused by the kernel as existing: none is added twice.
    EXPECT_EQ(send_all(RTM_NEWRULE, requests), std::vector<int>(requests.size(), EEXIST));
    EXPECT_EQ(ip_json("-d rule show"), before);
}

TEST_F(PolicyRules, SelectorsNewerThanIpAreMadeAndReadBack)
{
    // DSCP under a mask and a port under a mask: this kernel takes them, ip 6.1 cannot make them.
    policy_rule::rule r;
    r.family = AF_INET;
    r.action = FR_ACT_TO_TBL;
    r.table = 300;
    r.priority = 300;
    r.has_dscp = true;
    r.dscp = 8;
    r.has_dscp_mask = true;
    r.dscp_mask = 0x38;
    r.dport = {true, 0x100, 0x100, true, 0xff00};
    r.has_protocol = true;
    const policy_rule::request q = policy_rule::creation_request(r);
    ASSERT_EQ(q.error, "");
    ASSERT_EQ(send_all(RTM_NEWRULE, {q.payload}), std::vector<int>{0});
    bool found = false;
    for (const policy_rule::rule& l : live_rules()) {
        if (l.priority != 300)
            continue;
        found = true;
        EXPECT_EQ(policy_rule::words(l), "from all dscp 8/0x38 dport 256/0xff00 lookup 300");
        EXPECT_EQ(differences_text(policy_rule::compare(r, l)), "");
    }
    EXPECT_TRUE(found);
}

}  // namespace
