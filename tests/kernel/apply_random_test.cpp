// SPDX-License-Identifier: MIT
// apply, its rollback and restore on random IPv4 states, as a new user would
// try them: a seeded generator makes a state (routes in several tables,
// places holding several routes, multipath routes with weights, metrics,
// tos, onlink, route types, nexthop objects and groups, rules, routes of
// another protocol) and a drift of what is in scope, each as `ip` commands.
// From the drift, an apply left unconfirmed must leave it as it was, an
// apply must reach the saved state, and the same the other way; a flush and
// a restore must bring the saved state back. Everything is compared with
// `ip -d -j` listings. A failing seed prints its commands, so that it can be
// kept as a case. ROUTE_SNAPSHOT_RANDOM_SEEDS=N runs N more seeds (the
// RandomLong test, ctest -L random_long).
#include "netns.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using lines = std::vector<std::string>;

const std::string tool = ROUTE_SNAPSHOT_PATH;

// The generator of one seed's state and drift.
class generator {
public:
    explicit generator(uint32_t seed) : rng_(seed) {}

    lines state()
    {
        lines out;
        for (uint32_t id = 1; id <= 4; ++id)
            if (chance(70))
                out.push_back("nexthop add id " + std::to_string(id) + " " + single_nexthop());
        for (uint32_t id = 10; id <= 11; ++id)
            if (chance(50))
                out.push_back("nexthop add id " + std::to_string(id) + " " + group());
        for (int k = 0; k < 4; ++k)
            if (chance(50))
                out.push_back("route add 10.9." + std::to_string(k) + ".0/24 dev " + device());
        const int places = 3 + pick(5);
        for (int i = 0; i < places; ++i) {
            const std::string place = place_words();
            const int routes = 1 + pick(3);
            for (int r = 0; r < routes; ++r)
                out.push_back(std::string("route ") + (r == 0 ? "add " : "append ") + route_words(place, r == 1));
        }
        for (int i = 0; i < 3; ++i)
            if (chance(50))
                out.push_back(rule_words());
        return out;
    }

    lines drift()
    {
        lines out;
        const int changes = 1 + pick(4);
        for (int i = 0; i < changes; ++i) {
            switch (pick(9)) {
            case 0: out.push_back("route del " + place_words() + " proto boot"); break;
            case 1: out.push_back("route append " + route_words(place_words(), false)); break;
            case 2: out.push_back("route prepend " + route_words(place_words(), false)); break;
            case 3: out.push_back("route add " + route_words(place_words(), false)); break;
            case 4: {
                const std::string id = std::to_string(1 + pick(4));
                out.push_back("nexthop replace id " + id + " " + single_nexthop());
                break;
            }
            case 5: {
                // An object that changes shape: its routes go with it.
                const std::string id = std::to_string(10 + pick(2));
                out.push_back("nexthop del id " + id);
                out.push_back("nexthop add id " + id + " " + (chance(50) ? group() : single_nexthop()));
                break;
            }
            case 6: out.push_back(rule_words()); break;
            case 7: out.push_back("rule del prio " + std::to_string(100 * (1 + pick(3)))); break;
            case 8:
                out.push_back(std::string("route ") + (chance(50) ? "del" : "replace") + " " +
                              (chance(50) ? "unreachable " : "") + "10.9." + std::to_string(pick(4)) + ".0/24" +
                              (chance(50) ? " dev " + device() : ""));
                break;
            }
        }
        return out;
    }

private:
    std::mt19937 rng_;

    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    bool chance(int percent) { return pick(100) < percent; }
    std::string device() { return chance(50) ? "v0" : "v1"; }

    // A gateway on the link of `dev`, or in a subnet a route to a link makes.
    std::string gateway_on(const std::string& dev)
    {
        if (chance(15))
            return "10.9." + std::to_string(pick(4)) + "." + std::to_string(2 + pick(200));
        return std::string(dev == "v0" ? "10.0.0." : "10.1.0.") + std::to_string(2 + pick(8));
    }

    std::string single_nexthop()
    {
        const std::string dev = device();
        if (chance(15))
            return "via 192.0.2." + std::to_string(1 + pick(9)) + " dev " + dev + " onlink";
        if (chance(10))
            return "blackhole";
        return "via " + gateway_on(dev) + " dev " + dev;
    }

    std::string group()
    {
        std::string g = "group 1";
        if (chance(70))
            g += "/2";
        if (chance(50))
            g += ",3";
        if (chance(25))
            g += " type resilient buckets 8";
        return g;
    }

    std::string place_words()
    {
        const int table = pick(4);
        std::string w = (chance(70) ? "192.168." : "172.16.") + std::to_string(pick(4)) + ".0/24";
        if (chance(15))
            w += " tos 0x10";
        if (chance(15))
            w += " metric 10";
        if (table == 1)
            w += " table 100";
        else if (table == 2)
            w += " table 200";
        return w;
    }

    std::string route_words(const std::string& place, bool maybe_other_protocol)
    {
        const int kind = pick(12);
        std::string w;
        if (kind == 0)
            w = std::string(chance(50) ? "unreachable " : chance(50) ? "blackhole " : "prohibit ") + place;
        else if (kind == 1)
            w = place + " dev " + device();
        else if (kind == 2)
            w = place + " nexthop via " + gateway_on("v0") + " dev v0 weight " + std::to_string(1 + pick(10)) +
                " nexthop via " + gateway_on("v1") + " dev v1 weight " + std::to_string(1 + pick(10));
        else if (kind == 3)
            w = place + " nhid " + std::to_string(chance(60) ? 1 + pick(4) : 10 + pick(2));
        else if (kind == 4)
            w = place + " via 192.0.2." + std::to_string(1 + pick(9)) + " dev " + device() + " onlink";
        else {
            const std::string dev = device();
            w = place + " via " + gateway_on(dev) + " dev " + dev;
        }
        if (kind != 3 && chance(20))
            w += chance(50) ? " mtu 1400" : " advmss 1300 mtu 1450";
        if (maybe_other_protocol && kind != 3 && chance(25))
            w += " proto ospf";
        return w;
    }

    std::string rule_words()
    {
        const std::string prio = std::to_string(100 * (1 + pick(3)));
        std::string w = "rule add prio " + prio;
        // Selectors that the kernel's check of a new route's gateway never
        // meets (it looks the gateway up from no source address): a rule
        // that blocks that check in both states would make a state that
        // needs a gateway route made again unreachable (see the fixed cases
        // of rules in the way).
        w += " from 10." + std::to_string(20 + pick(4)) + ".0.0/16";
        if (chance(40))
            w += " to 172.20." + std::to_string(pick(4)) + ".0/24";
        const int action = pick(5);
        w += action == 0 ? " prohibit" : action == 1 ? " blackhole" : action == 2 ? " lookup 200" : " lookup 100";
        return w;
    }
};

// What `ip -d -j` lists of the IPv4 routes, the nexthop objects and the rules.
std::string listing()
{
    return rode_test::capture("ip -d -j -4 route show table all; ip -d -j nexthop show; ip -d -j rule show");
}

std::string joined(const lines& commands)
{
    std::string text;
    for (const std::string& c : commands)
        text += "  " + c + "\n";
    return text;
}

class ApplyRandom : public KernelTest {
protected:
    rode_test::scratch_folder folder;
    std::string dir;

    void SetUpInNamespace() override
    {
        if (tool.empty())
            GTEST_SKIP() << "route_snapshot is not built (RODE_BUILD_TOOLS=OFF)";
        ASSERT_TRUE(folder.make("random"));
        dir = folder.path;
        setenv("ROUTE_SNAPSHOT_RUN_DIR", (dir + "/run").c_str(), 1);
        ASSERT_TRUE(rode_test::add_veth("v0", "10.0.0.1/24"));
        ASSERT_TRUE(rode_test::add_veth("v1", "10.1.0.1/24"));
        empty = listing();
    }
    void TearDown() override { unsetenv("ROUTE_SNAPSHOT_RUN_DIR"); }

    std::string empty;  // the listing of the namespace without the generated items

    rode_test::command_output tool_run(const std::string& args)
    {
        return rode_test::run_capturing(tool + " " + args + " </dev/null", dir);
    }

    // An apply that waits for a confirmation it never gets: SIGTERM once it
    // asks, and it rolls back.
    rode_test::command_output unconfirmed_apply(const std::string& snap)
    {
        const std::string out = dir + "/confirm.out";
        return rode_test::run_capturing("sh -c 'rm -f " + out + "; { exec " + tool + " apply --confirm 30 " + snap +
                                            " >" + out +
                                            " 2>&1 </dev/null; } & p=$!; while kill -0 $p 2>/dev/null && ! grep -qs "
                                            "\"keep this change\" " +
                                            out +
                                            "; do sleep 0.01; done; kill -TERM $p 2>/dev/null; wait $p; s=$?; "
                                            "cat " +
                                            out + "; exit $s'",
                                        dir);
    }

    // Runs the lines as `ip -force -batch` does: those `ip` refuses are left out.
    void run_batch(const lines& commands)
    {
        std::string text;
        for (const std::string& c : commands)
            text += c + "\n";
        const std::string path = dir + "/batch";
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr)
            return;
        std::fputs(text.c_str(), f);
        std::fclose(f);
        rode_test::run("ip -force -batch " + path + " >/dev/null 2>&1");
    }

    // Everything the generator made goes.
    void flush()
    {
        rode_test::run(
            "ip nexthop flush >/dev/null 2>&1; ip -4 route flush table all proto boot; "
            "ip -4 route flush table all proto ospf; "
            "for p in $(ip rule show | sed -n 's/^\\([0-9]*\\):.*/\\1/p'); do "
            "case $p in 0|32766|32767) ;; *) ip rule del prio $p;; esac; done");
    }

    // One seed; returns "" or what went wrong, with its commands.
    std::string one_seed(uint32_t seed)
    {
        flush();
        if (listing() != empty)
            return "the namespace did not empty";
        generator g(seed);
        const lines state = g.state();
        run_batch(state);
        const std::string saved = listing();
        const std::string s_snap = dir + "/s.snap", d_snap = dir + "/d.snap";
        if (tool_run("save " + s_snap).status != 0)
            return "save failed";
        const lines drift = g.drift();
        run_batch(drift);
        const std::string drifted = listing();
        if (tool_run("save " + d_snap).status != 0)
            return "save failed";
        const std::string commands = "seed " + std::to_string(seed) + "\nstate (ip -force -batch):\n" + joined(state) +
                                     "drift (ip -force -batch):\n" + joined(drift);

        struct leg {
            const std::string& snap;
            const std::string& from;
            const std::string& to;
        };
        for (const leg& l : {leg{s_snap, drifted, saved}, leg{d_snap, saved, drifted}}) {
            const std::string name = l.snap == s_snap ? "the saved state" : "the drift";
            const rode_test::command_output back = unconfirmed_apply(l.snap);
            if ((back.status != 1 && back.status != 0 && back.status != 2) || listing() != l.from)
                return commands + "an unconfirmed apply of " + name + " (exit " + std::to_string(back.status) +
                       ") did not leave the state as it was:\n" + back.out + back.err;
            const rode_test::command_output applied = tool_run("apply " + l.snap);
            if (applied.status == 2 && listing() == l.from)
                break;  // refused: the order of a place cannot be reached without moving another protocol's route
            if (applied.status != 0 || listing() != l.to)
                return commands + "the apply of " + name + " (exit " + std::to_string(applied.status) +
                       ") did not reach it:\n" + applied.out + applied.err;
        }
        flush();
        const rode_test::command_output restored = tool_run("restore " + s_snap);
        if (listing() != saved)
            return commands + "flush and restore (exit " + std::to_string(restored.status) +
                   ") did not bring the saved state back:\n" + restored.out + restored.err;
        return "";
    }

    // Runs the seeds, each failure reported (the first five in full), and
    // says how many held.
    void seeds(uint32_t first, uint32_t count)
    {
        uint32_t failed = 0;
        for (uint32_t seed = first; seed < first + count; ++seed)
            if (const std::string why = one_seed(seed); !why.empty() && ++failed <= 5)
                ADD_FAILURE() << why;
        std::printf("seeds %u to %u: %u held, %u failed\n", first, first + count - 1, count - failed, failed);
        EXPECT_EQ(failed, 0U);
    }
};

// Seeds that once found a state apply or its rollback could not reach:
// routes through a blackhole object or a group holding one, which the
// kernel reports as blackholes whatever type they hold (1149, 4278, 7356);
// an object that turns into a blackhole while a group that goes still
// holds it (21191).
TEST_F(ApplyRandom, KeptSeeds)
{
    for (const uint32_t seed : {1149U, 4278U, 7356U, 21191U})
        if (const std::string why = one_seed(seed); !why.empty())
            ADD_FAILURE() << why;
}

TEST_F(ApplyRandom, Seeds1To60)
{
    seeds(1, 60);
}

TEST_F(ApplyRandom, Seeds61To120)
{
    seeds(61, 60);
}

TEST_F(ApplyRandom, Seeds121To180)
{
    seeds(121, 60);
}

TEST_F(ApplyRandom, Seeds181To240)
{
    seeds(181, 60);
}

TEST_F(ApplyRandom, RandomLong)
{
    const char* count = std::getenv("ROUTE_SNAPSHOT_RANDOM_SEEDS");
    if (count == nullptr)
        GTEST_SKIP() << "set ROUTE_SNAPSHOT_RANDOM_SEEDS=N (and ROUTE_SNAPSHOT_RANDOM_FIRST) to run N more seeds";
    const char* first = std::getenv("ROUTE_SNAPSHOT_RANDOM_FIRST");
    seeds(first != nullptr ? static_cast<uint32_t>(std::strtoul(first, nullptr, 10)) : 1000,
          static_cast<uint32_t>(std::strtoul(count, nullptr, 10)));
}

}  // namespace
