// SPDX-License-Identifier: MIT
// The plan of an apply on hand-built states: places holding lists, ownership,
// the make-before-break order and the refusals. Each plan is also played on a
// small model of the kernel's places, which checks that it ends in the
// file's state and that a place in use never empties on the way.
#include "commands/apply/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <linux/rtnetlink.h>
#include <map>
#include <sys/socket.h>

namespace {

using apply_plan::item;
using apply_plan::kind;
using apply_plan::operation;

// Builds pairs of item lists by hand, one for the file's state and one for the live state, has
// apply_plan::make turn them into steps, refusals and left-out counts, and compares those with
// literal expectations. A step names its items by index into the two lists, with SIZE_MAX in file
// for a step that has only a live item, so a plan must be read against the very lists it was made
// from. Several tests also run the steps through model, which keeps pointers into the same lists;
// these must neither grow nor go away while it is used. The bytes behind the items' views live in
// one deque shared by the builders.
constexpr uint8_t BOOT = 3, STATIC = 4, KERNEL = 2, DHCP = 16, BIRD = 12;

// Items refer to bytes they do not own: the cases' bytes stay here.
std::string_view keep(std::string bytes)
{
    // A deque leaves its elements in place when it grows at the end. That matters because a short
    // string keeps its bytes inside the string object itself: in a growing vector the object would
    // move and the views handed out earlier would dangle. Nothing is removed before the program
    // ends, so items can be copied freely.
    static std::deque<std::string> kept;
    return kept.emplace_back(std::move(bytes));
}

// A route at place KEY (table 254 unless given) with CONTENT.
item route(const std::string& key, const std::string& content, uint8_t protocol = BOOT, uint32_t table = 254)
{
    item r;
    r.what = kind::route;
    r.protocol = protocol;
    r.table = table;
    r.key = keep(std::to_string(table) + "/" + key);
    r.content = keep(content);
    // Derived from the content's spelling: "via 1" needs a gateway, "dev a" does not. A device
    // name containing "via" would be taken for a gateway route, so the cases must avoid one.
    r.needs_gateway = content.find("via") != std::string::npos;
    r.text = keep(key + " " + content);
    return r;
}

// A route whose content is only "nhid N". That holds no "via", so needs_gateway is set by hand;
// without it the route would count as a device route and could be ordered ahead of the object it
// refers to.
item route_via_object(const std::string& key, uint32_t nhid, uint8_t protocol = BOOT, uint32_t table = 254)
{
    item r = route(key, "nhid " + std::to_string(nhid), protocol, table);
    r.nhid = nhid;
    r.needs_gateway = true;
    return r;
}

// A nexthop object is keyed by its id alone, so a new content under the same id is a change of
// that object and not a second one. The members go into the facts, which is how a group is tied to
// the objects it uses; the shape passed with them is empty, and a test that needs a shape
// overwrites the facts.
item object(uint32_t id, const std::string& content, uint8_t protocol = BOOT, std::vector<uint32_t> members = {})
{
    item o;
    o.what = kind::object;
    o.protocol = protocol;
    o.nhid = id;
    o.key = keep(std::to_string(id));
    o.content = keep(content);
    o.facts = keep(apply_plan::object_facts(members, ""));
    o.text = keep("id " + std::to_string(id) + " " + content);
    return o;
}

// The whole rule goes into the key, so two rules with the same words are identical and any
// difference makes another rule. The "prio 5" in the words is not parsed: a test that depends on
// the order of rules must set priority itself.
item rule(const std::string& content, uint32_t table, uint8_t protocol = BOOT)
{
    item r;
    r.what = kind::rule;
    r.protocol = protocol;
    r.table = table;
    r.key = keep(content);
    r.text = keep(content);
    return r;
}

// The kernel's state as the model keeps it: per route place its list of
// (content, protocol), objects by id, rules as a list.
struct model {
    // The front of a list is the place's first route, the one a replace acts on. The pointers lead
    // into the file and live vectors given to the model.
    std::map<std::string, std::vector<const item*>> places;
    std::map<std::string, const item*> objects;
    std::vector<const item*> rules;
    std::string fault;  // the first request the kernel would refuse or misplace

    // The order of the live vector becomes the order within each place. IPv6 routes are not taken
    // in, because route_step follows the IPv4 rules of a place; the IPv6 test compares the steps
    // instead of playing them.
    explicit model(const std::vector<item>& live)
    {
        for (const item& it : live) {
            if (it.what == kind::route && it.family == AF_INET)
                places[std::string(it.key)].push_back(&it);
            else if (it.what == kind::object)
                objects[std::string(it.key)] = &it;
            else if (it.what == kind::rule)
                rules.push_back(&it);
        }
    }

    // The protocol belongs to a route's identity here: "via 1" from static and "via 1" from bird
    // are two routes that may stand at one place.
    static bool same(const item* a, const item* b) { return a->content == b->content && a->protocol == b->protocol; }

    // Carries out one step on the list of its place, first checking the condition under which the
    // kernel would accept it or hit the intended route. A step that breaks the condition of a
    // replace or a remove leaves the list unchanged and sets fault.
    void route_step(const apply_plan::step& s, const std::vector<item>& file, const std::vector<item>& live)
    {
        // The file's item wins when a step names both sides, as a replace does: there the file's
        // item is what gets written and the live one is what must be standing first.
        const item& it = s.file != SIZE_MAX ? file[s.file] : live[s.live];
        std::vector<const item*>& list = places[std::string(it.key)];
        const bool used_before = !list.empty();
        // Looked up before the list changes. An insert or erase invalidates the iterator, so each
        // case below uses it before, or for, its single change.
        const auto identical = std::find_if(list.begin(), list.end(), [&](const item* x) { return same(x, &it); });
        switch (s.op) {
        case operation::add:
            // An add is an exclusive create: it is meant for a place without routes. A place that
            // holds even one route of another protocol needs an append instead.
            if (!list.empty())
                fault = "add to a place in use: " + std::string(it.text);
            list.insert(list.begin(), &it);
            break;
        case operation::prepend:
        case operation::append:
            // The kernel refuses a second identical route at a place, so a route that has to move
            // must be removed before it is put back.
            if (identical != list.end())
                fault = "append of a route the place holds: " + std::string(it.text);
            list.insert(s.op == operation::prepend ? list.begin() : list.end(), &it);
            break;
        case operation::replace:
            // A replace has no way to name its victim: it takes whichever route stands first. So
            // the first must be the live route the plan means, in content and protocol. With
            // bird's route in front, a replace meant for a static route behind it would overwrite
            // bird's.
            if (list.empty() || !same(list[0], &live[s.live]))
                fault = "replace of a route that is not the place's first: " + std::string(it.text);
            else
                list[0] = &it;
            break;
        case operation::remove:
            // Content and protocol must both match, so a delete for a static route cannot take the
            // same content from bird.
            if (identical == list.end())
                fault = "delete of a route the place lacks: " + std::string(it.text);
            else
                list.erase(identical);
            // Records the moment a place becomes empty, even if a later step fills it again, since
            // traffic would have no route there in between. The final list alone would not show
            // that.
            if (used_before && list.empty() && fault.empty()) {
                emptied.emplace_back(it.key);
            }
            break;
        }
    }

    // Applies the steps strictly in plan order. Objects are a plain map here, and removing one
    // does not touch the routes, so the tests with objects compare the steps themselves. A rule
    // delete takes the first rule with that key, which must exist, as erasing the end iterator is
    // undefined. A new rule goes in front of the first one with a greater priority number, which
    // puts it behind its equals.
    void play(const apply_plan::plan& p, const std::vector<item>& file, const std::vector<item>& live)
    {
        for (const apply_plan::step& s : p.steps) {
            const item& it = s.file != SIZE_MAX ? file[s.file] : live[s.live];
            if (s.what == kind::route)
                route_step(s, file, live);
            else if (s.what == kind::object && s.op == operation::remove)
                objects.erase(std::string(it.key));
            else if (s.what == kind::object)
                objects[std::string(it.key)] = &it;
            else if (s.op == operation::remove)  // the first identical rule, as the kernel's delete
                rules.erase(std::find_if(rules.begin(), rules.end(), [&](const item* r) { return r->key == it.key; }));
            else  // last among its priority
                rules.insert(
                    std::find_if(rules.begin(), rules.end(), [&](const item* r) { return r->priority > it.priority; }),
                    &it);
        }
    }

    std::vector<std::string> emptied;  // places that lost their last route on the way
};

// The contents of one place's routes, in order.
std::vector<std::string> contents(const std::vector<const item*>& list)
{
    std::vector<std::string> out;
    for (const item* it : list)
        out.emplace_back(it->content);
    return out;
}

struct place_case {
    const char* name;
    std::vector<std::string> live, file;
    std::vector<operation> ops;  // the steps' operations, in order
};

TEST(ApplyPlanTest, PlacesEndInTheFilesOrderWithoutEmptying)
{
    using enum operation;
    // New routes can enter a place only at its front or its end, and a replace reaches only the
    // first. So "three rotated" removes c from [a, b, c] and prepends it, giving [c, a, b]. For "a
    // route in between", c leaves [a, c] and then b and c are appended. In "first changed, the
    // rest moved up", b goes first, leaving [a, c], and then x replaces a.
    const place_case cases[] = {
        {"equal", {"dev a", "dev b"}, {"dev a", "dev b"}, {}},
        {"new place", {}, {"dev a", "dev b", "dev c"}, {add, append, append}},
        {"gone place", {"dev a", "dev b"}, {}, {remove, remove}},
        {"one route changed", {"via 1"}, {"via 2"}, {replace}},
        {"first route changed, rest kept", {"via 1", "via 9"}, {"via 2", "via 9"}, {replace}},
        {"appended route added", {"dev a"}, {"dev a", "dev b"}, {append}},
        {"appended route gone", {"dev a", "dev b", "dev c"}, {"dev a", "dev c"}, {remove}},
        {"appended route changed", {"dev a", "dev b"}, {"dev a", "dev c"}, {remove, append}},
        {"two swapped", {"dev a", "dev b"}, {"dev b", "dev a"}, {remove, append}},
        {"three rotated", {"dev a", "dev b", "dev c"}, {"dev c", "dev a", "dev b"}, {remove, prepend}},
        {"last two swapped", {"dev a", "dev b", "dev c"}, {"dev a", "dev c", "dev b"}, {remove, append}},
        {"first in front of the rest", {"dev b"}, {"dev a", "dev b"}, {prepend}},
        {"first changed, the rest moved up", {"dev a", "dev b", "dev c"}, {"dev x", "dev c"}, {remove, replace}},
        {"first gone", {"dev a", "dev b"}, {"dev b"}, {remove}},
        {"a route in between: the first, in use, stays",
         {"dev a", "dev c"},
         {"dev a", "dev b", "dev c"},
         {remove, append, append}},
    };
    for (const place_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<item> live, file;
        for (const std::string& s : c.live)
            live.push_back(route("10.0.0.0/24", s));
        for (const std::string& s : c.file)
            file.push_back(route("10.0.0.0/24", s));
        // The empty braces are the default scope and default sections; the routes built here have
        // protocol boot, which the default scope owns.
        const apply_plan::plan p = apply_plan::make(file, live, {}, {});
        std::vector<operation> ops;
        for (const apply_plan::step& s : p.steps)
            ops.push_back(s.op);
        // The operations are compared exactly, so a longer plan that reaches the same end still
        // fails: for [a, b] to [b, a], moving a single route is expected, not rebuilding the
        // place.
        EXPECT_EQ(ops, c.ops);
        model m(live);
        m.play(p, file, live);
        EXPECT_EQ(m.fault, "");
        EXPECT_EQ(contents(m.places["254/10.0.0.0/24"]), c.file);
        // A new place begins empty and a gone place has to end empty, so only a place with routes
        // on both sides can be held to this.
        if (!c.live.empty() && !c.file.empty()) {
            EXPECT_TRUE(m.emptied.empty()) << "the place emptied on the way";
        }
        // Applied once more onto its own result, the plan is empty.
        std::vector<item> after;
        // Feeds the model's outcome back in as the live state. The copied items still point to
        // valid bytes because keep never releases them. A step here would mean that repeating an
        // apply changes something each time.
        for (const item* it : m.places["254/10.0.0.0/24"])
            after.push_back(*it);
        EXPECT_TRUE(apply_plan::make(file, after, {}, {}).steps.empty());
    }
}

// Plays [7 bird, 1, 2] towards the file's [3, 1]. Route 3 must come before 1 but stay behind 7,
// and nothing can be inserted in the middle, so 1 has to be removed and appended again after 3.
// Prepending 3 would put it ahead of bird's route.
TEST(ApplyPlanTest, APlaceSharedWithAnotherProtocolIsNeverReplacedAndKeepsItsRoute)
{
    // bird's route stands first; the static ones behind it change.
    const std::vector<item> live = {route("10.0.0.0/24", "via 7", BIRD), route("10.0.0.0/24", "via 1", STATIC),
                                    route("10.0.0.0/24", "via 2", STATIC)};
    const std::vector<item> file = {route("10.0.0.0/24", "via 3", STATIC), route("10.0.0.0/24", "via 1", STATIC)};
    const apply_plan::plan p = apply_plan::make(file, live, {}, {});
    for (const apply_plan::step& s : p.steps)
        EXPECT_NE(s.op, operation::replace);
    model m(live);
    m.play(p, file, live);
    EXPECT_EQ(m.fault, "");
    EXPECT_EQ(contents(m.places["254/10.0.0.0/24"]), (std::vector<std::string>{"via 7", "via 3", "via 1"}));

    // A place that holds bird's route alone gets the file's route behind it.
    const std::vector<item> bird_alone = {route("10.1.0.0/24", "via 7", BIRD)};
    // Although no route of the file's protocol is there yet, the place is in use. An add would be
    // refused and a replace would overwrite bird's route, which leaves one append.
    const std::vector<item> wanted = {route("10.1.0.0/24", "via 1", STATIC)};
    const apply_plan::plan behind = apply_plan::make(wanted, bird_alone, {}, {});
    ASSERT_EQ(behind.steps.size(), 1U);
    EXPECT_EQ(behind.steps[0].op, operation::append);
}

// The expected words are the middle parts of the routes' device names, such as "boot" for "dev
// boot-file".
struct scope_case {
    const char* name;
    apply_scope::scope scope;
    std::vector<std::string> changed;  // texts of the items the plan touches, in step order
};

// Since each of the seven places differs between the sides, a place without a step can only have
// been held back by the scope. That lets the test account for every live route as either changed
// or left out.
TEST(ApplyPlanTest, OnlyWhatIsInScopeIsComparedChangedOrDeleted)
{
    // Every live route differs from the file's route at its place.
    const std::vector<item> live = {
        route("10.1.0.0/16", "dev boot-live", BOOT),     route("10.2.0.0/16", "dev static-live", STATIC),
        route("10.3.0.0/16", "dev bird-live", BIRD),     route("10.4.0.0/16", "dev dhcp-live", DHCP),
        route("10.5.0.0/16", "dev kernel-live", KERNEL), route("10.6.0.0/16", "dev t100-live", BOOT, 100),
        route("10.7.0.0/16", "dev unspec-live", 0),
    };
    // Same places, tables and protocols as the live list, in the same order; only the contents
    // differ. One route per place makes each change in scope a single replace.
    const std::vector<item> file = {
        route("10.1.0.0/16", "dev boot-file", BOOT),     route("10.2.0.0/16", "dev static-file", STATIC),
        route("10.3.0.0/16", "dev bird-file", BIRD),     route("10.4.0.0/16", "dev dhcp-file", DHCP),
        route("10.5.0.0/16", "dev kernel-file", KERNEL), route("10.6.0.0/16", "dev t100-file", BOOT, 100),
        route("10.7.0.0/16", "dev unspec-file", 0),
    };
    // Naming protocols replaces the default set, while naming tables only narrows it: table_100
    // still has the default protocols, which is why its boot route is changed. Kernel routes come
    // in either with include_kernel beside all_protocols or by being named, as in kernel_alone.
    apply_scope::scope bird_only, all, all_and_kernel, table_100, bird_and_dhcp_in_main, kernel_alone;
    bird_only.protocols = {BIRD};
    all.all_protocols = true;
    all_and_kernel.all_protocols = all_and_kernel.include_kernel = true;
    table_100.tables = {100};
    bird_and_dhcp_in_main.protocols = {BIRD, DHCP};
    bird_and_dhcp_in_main.tables = {254};
    kernel_alone.protocols = {KERNEL};
    const scope_case cases[] = {
        {"default: unspec, boot, static", {}, {"boot", "static", "t100", "unspec"}},
        {"--proto bird", bird_only, {"bird"}},
        {"--all-protocols", all, {"boot", "static", "bird", "dhcp", "t100", "unspec"}},
        {"--all-protocols --include-kernel",
         all_and_kernel,
         {"boot", "static", "bird", "dhcp", "kernel", "t100", "unspec"}},
        {"--table 100", table_100, {"t100"}},
        {"--proto bird --proto dhcp --table main", bird_and_dhcp_in_main, {"bird", "dhcp"}},
        {"--proto kernel", kernel_alone, {"kernel"}},
    };
    for (const scope_case& c : cases) {
        SCOPED_TRACE(c.name);
        const apply_plan::plan p = apply_plan::make(file, live, c.scope, {});
        std::vector<std::string> changed;
        for (const apply_plan::step& s : p.steps) {
            // Has to stop the test on failure: a remove step may carry SIZE_MAX as its file index,
            // and the next line indexes the file with it.
            ASSERT_EQ(s.op, operation::replace);
            const std::string text(file[s.file].text);
            changed.push_back(text.substr(text.find("dev ") + 4, text.find("-file") - text.find("dev ") - 4));
        }
        EXPECT_EQ(changed, c.changed);
        size_t left = 0;
        for (const apply_plan::left_out& l : p.left) {
            // Each route left out stands on both sides, so its two counts must agree. Under the
            // default scope four of the seven places change, and bird, dhcp and kernel make up the
            // 3 left.
            EXPECT_EQ(l.live, l.file);
            left += l.live;
        }
        EXPECT_EQ(left, live.size() - c.changed.size()) << apply_plan::left_out_text(p);
    }
}

TEST(ApplyPlanTest, LeftOutItemsAreCountedWithTheirReason)
{
    const std::vector<item> live = {route("10.3.0.0/16", "dev x", BIRD), route("10.4.0.0/16", "dev y", BIRD),
                                    route("10.5.0.0/16", "dev z", KERNEL), rule("from all lookup 7", 7)};
    const std::vector<item> file = {route("10.3.0.0/16", "dev w", BIRD)};
    const apply_plan::plan p = apply_plan::make(file, live, {}, {});
    EXPECT_TRUE(p.steps.empty());
    EXPECT_EQ(apply_plan::left_out_text(p),
              "left alone: 3 routes of protocol bird (not in scope) (live 2, file 1)\n"
              "left alone: 1 route of protocol kernel (--include-kernel takes them) (live 1, file 0)\n"
              "left alone: 1 rule (the file holds no rules section) (live 1, file 0)\n");
    // An item on both sides is one item.
    const apply_plan::plan same = apply_plan::make(live, live, {}, {});
    EXPECT_EQ(apply_plan::left_out_text(same),
              "left alone: 2 routes of protocol bird (not in scope) (live 2, file 2)\n"
              "left alone: 1 route of protocol kernel (--include-kernel takes them) (live 1, file 1)\n"
              "left alone: 1 rule (the file holds no rules section) (live 1, file 1)\n");
}

// An object has no table of its own, so --table reaches it through the routes that use it,
// following groups to their members. Rules go by the table they look up; the blackhole rule, with
// table 0, looks up none and is left alone.
TEST(ApplyPlanTest, TableNarrowsRoutesRulesAndTheObjectsInScopeRoutesUse)
{
    apply_scope::scope t100;
    t100.tables = {100};
    const std::vector<item> live = {
        object(1, "via a"),
        object(2, "via b"),
        object(3, "group 1/4", BOOT, {1, 4}),
        object(4, "via d"),
        route_via_object("10.1.0.0/16", 3, BOOT, 100),
        route_via_object("10.2.0.0/16", 2, BOOT, 254),
        rule("from all lookup 100", 100),
        rule("from all lookup main", 254),
        rule("from all blackhole", 0),
    };
    // Objects 1, 2 and 4 all change, but only 1 and 4 are reached from table 100, through group 3.
    // Group 3 is equal on both sides and so gets no step. The file holds no rules although its
    // rules section is managed, which makes the rule for table 100 one to delete.
    const std::vector<item> file = {
        object(1, "via A"),
        object(2, "via B"),
        object(3, "group 1/4", BOOT, {1, 4}),
        object(4, "via D"),
        route_via_object("10.1.0.0/16", 3, BOOT, 100),
        route_via_object("10.2.0.0/16", 2, BOOT, 254),
    };
    const apply_plan::plan p = apply_plan::make(file, live, t100, {true, true, true});
    std::vector<std::string> touched;
    for (const apply_plan::step& s : p.steps)
        touched.push_back((s.op == operation::remove ? "- " : "~ ") +
                          std::string(s.file != SIZE_MAX ? file[s.file].text : live[s.live].text));
    // Objects 1 and 4 are members of group 3, which a table 100 route uses;
    // object 2 serves only table main.
    EXPECT_EQ(touched, (std::vector<std::string>{"~ id 1 via A", "~ id 4 via D", "- from all lookup 100"}));
    // Object 2 must not just be missing from the steps: it has to be reported with its reason,
    // counted once on each side.
    EXPECT_NE(apply_plan::left_out_text(p).find("that no route of --table uses (live 1, file 1)"), std::string::npos);
    EXPECT_NE(apply_plan::left_out_text(p).find("left alone: 1 rule whose action looks up no table"), std::string::npos)
        << apply_plan::left_out_text(p);
}

// One plan with all the dependencies at once, because the order between the kinds is what is
// tested. What a new route needs must exist before it, and what an old route needs must outlast
// it. The two deletes at the very start are the exceptions: their items cannot stay while the rest
// is built.
TEST(ApplyPlanTest, MakeBeforeBreakOrder)
{
    // 10.4.0.0/16, a route to a link in use, becomes unreachable; object 30
    // turns from a single nexthop into a group; rule 7 prohibits.
    item to_link = route("10.4.0.0/16", "dev link");
    // The route's type goes into the facts as a single byte. It is the change from unicast to
    // unreachable, and not the changed content as such, that sends this replacement behind the
    // gateway routes: a new gateway might still be reached over the link route.
    to_link.facts = keep(apply_plan::route_facts(std::string(1, static_cast<char>(RTN_UNICAST)), {}, {}));
    item unreachable = route("10.4.0.0/16", "unreachable");
    unreachable.facts = keep(apply_plan::route_facts(std::string(1, static_cast<char>(RTN_UNREACHABLE)), {}, {}));
    item prohibit = rule("prio 7 prohibit", 0);
    // Marks a rule that ends lookups instead of sending them to a table. Left in place it could
    // cut off addresses that the new routes are to serve, so its delete comes first; the ordinary
    // rule "prio 5 lookup 9" is deleted only after the new rule is there.
    prohibit.blocks = true;
    // Both have id 30, hence the same key, and the shape in their facts, set below, tells them
    // apart. A plain change of content would be a replace; a change of shape is planned as a
    // delete and a new add.
    item single = object(30, "via single"), group = object(30, "group 10", BOOT, {10});
    single.facts = keep(apply_plan::object_facts({}, "single"));
    group.facts = keep(apply_plan::object_facts(std::vector<uint32_t>{10}, "group"));
    const std::vector<item> live = {
        object(20, "via old"),
        object(21, "group 20", BOOT, {20}),
        single,
        route("10.9.0.0/16", "dev gone"),
        route("10.8.0.0/16", "via gone"),
        route_via_object("10.7.0.0/16", 21),
        route_via_object("10.6.0.0/16", 30),
        to_link,
        rule("prio 5 lookup 9", 9),
        prohibit,
    };
    // Deliberately out of order: group 11 stands before its member 10, and a gateway route before
    // the device route. The plan has to sort them, since a group needs its members and a gateway
    // needs a route to it. The route through object 30 is equal on both sides and still gets a
    // step, because deleting the object takes the route with it.
    const std::vector<item> file = {
        object(11, "group 10", BOOT, {10}),
        object(10, "via new"),
        group,
        route("10.2.0.0/16", "via new"),
        route("10.1.0.0/16", "dev new"),
        route_via_object("10.3.0.0/16", 11),
        route_via_object("10.6.0.0/16", 30),
        unreachable,
        rule("prio 6 lookup 9", 9),
    };
    const apply_plan::plan p = apply_plan::make(file, live, {}, {true, true, true});
    std::vector<std::string> order;
    for (const apply_plan::step& s : p.steps)
        order.push_back((s.op == operation::remove ? "- " : "+ ") +
                        std::string(s.file != SIZE_MAX ? file[s.file].text : live[s.live].text));
    EXPECT_EQ(order, (std::vector<std::string>{
                         "- id 30 via single",     // an object that changes shape goes, its routes with it
                         "- prio 7 prohibit",      // a rule that ends lookups goes before the routes
                         "+ 10.1.0.0/16 dev new",  // routes without a gateway first
                         "+ id 10 via new", "+ id 11 group 10",
                         "+ id 30 group 10",  // objects, members before groups
                         "+ 10.2.0.0/16 via new", "+ 10.3.0.0/16 nhid 11",
                         "+ 10.6.0.0/16 nhid 30",      // the route of the object made again
                         "+ 10.4.0.0/16 unreachable",  // a route to a link that changes kind after the gateway routes
                         "+ prio 6 lookup 9",          // rules added after the routes
                         "- prio 5 lookup 9",          // then deleted first
                         "- 10.8.0.0/16 via gone", "- 10.7.0.0/16 nhid 21", "- 10.9.0.0/16 dev gone",
                         "- id 21 group 20", "- id 20 via old",  // groups before members, objects last
                     }));
}

// Changing a shared object would change the routes behind it as well, including those the apply
// does not own. Such a change must give no step and one refusal that names the users it would hit,
// while the change of object 7, used only in scope, still goes ahead.
TEST(ApplyPlanTest, AnObjectThatOutOfScopeRoutesUseIsNotChangedButRefusedByName)
{
    // Object 5 serves a bird route, object 6 an IPv6 route, object 7 only an
    // in-scope route, object 8 a bird route through group 9.
    item v6 = route_via_object("2001:db8::/64", 6);
    // The builder makes an IPv4 item, so the family is set afterwards. With only the first two
    // sections managed, this route is out of scope and protects object 6 in the way bird's route
    // protects object 5.
    v6.family = AF_INET6;
    v6.text = "2001:db8::/64 nhid 6";
    const std::vector<item> live = {
        object(5, "via a"),
        object(6, "via b"),
        object(7, "via c"),
        object(8, "via d"),
        object(9, "group 8", BIRD, {8}),
        route_via_object("10.5.0.0/16", 5, BIRD),
        v6,
        route_via_object("10.7.0.0/16", 7),
        route_via_object("10.9.0.0/16", 9, BIRD),
    };
    // Objects 5 and 8 are missing here and would be deleted; 6 and 7 have new contents and would
    // be replaced. Object 9 is bird's own and is not planned for at all.
    const std::vector<item> file = {object(6, "via B"), object(7, "via C"), route_via_object("10.7.0.0/16", 7)};
    const apply_plan::plan p = apply_plan::make(file, live, {}, {true, true, false});
    ASSERT_EQ(p.steps.size(), 1U);
    EXPECT_EQ(p.steps[0].op, operation::replace);
    EXPECT_EQ(file[p.steps[0].file].nhid, 7U);
    std::vector<std::string> refusals;
    for (const apply_plan::refusal& r : p.refusals)
        refusals.push_back(apply_plan::refusal_text(r, live));
    // Object 8 has no route of its own. Its users are found by way of group 9, and both the group
    // and the route behind it are named.
    EXPECT_EQ(refusals, (std::vector<std::string>{
                            "replacing nexthop object 6 would also change what is out of scope: 2001:db8::/64 nhid 6",
                            "deleting nexthop object 5 would also change what is out of scope: 10.5.0.0/16 nhid 5",
                            "deleting nexthop object 8 would also change what is out of scope: id 9 group 8, "
                            "10.9.0.0/16 nhid 9",
                        }));
}

// The three flags stand for the routes, the objects and the rules the file has a section for. An
// absent section is different from an empty one: with only routes managed, the live object and
// rule stay, but with all three managed the same file asks for both to be deleted, hence 2 steps.
TEST(ApplyPlanTest, SectionsTheFileLacksAreNotManaged)
{
    const std::vector<item> live = {object(1, "via a"), rule("prio 9 lookup 5", 5), route("10.0.0.0/8", "dev a")};
    const std::vector<item> file = {route("10.0.0.0/8", "dev a")};
    EXPECT_TRUE(apply_plan::make(file, live, {}, {true, false, false}).steps.empty());
    EXPECT_EQ(apply_plan::make(file, live, {}, {true, true, true}).steps.size(), 2U);
    // A file without routes leaves the routes alone too.
    EXPECT_TRUE(apply_plan::make({}, live, {}, {false, false, false}).steps.empty());
}

// Rules are matched one to one. One of the three live "prio 5" rules pairs with the file's one,
// the other two are surplus, and the two "prio 7" rules are both added although they are
// identical.
TEST(ApplyPlanTest, IdenticalRulesCountAsMany)
{
    const std::vector<item> live = {rule("prio 5 lookup 9", 9), rule("prio 5 lookup 9", 9), rule("prio 5 lookup 9", 9)};
    const std::vector<item> file = {rule("prio 5 lookup 9", 9), rule("prio 7 lookup 9", 9), rule("prio 7 lookup 9", 9)};
    const apply_plan::plan p = apply_plan::make(file, live, {}, {true, false, true});
    model m(live);
    m.play(p, file, live);
    std::vector<std::string> left;
    for (const item* r : m.rules)
        left.emplace_back(r->text);
    // The items' priority fields are not set in this test, so the model's order says nothing;
    // sorting leaves only how many there are of each.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"prio 5 lookup 9", "prio 7 lookup 9", "prio 7 lookup 9"}));
    EXPECT_EQ(p.steps.size(), 4U);  // two added, two deleted
}

// The contents are selectors only; the test adds the priority and the table.
struct rule_order_case {
    const char* name;
    std::vector<std::string> live, file;  // rules of priority 5
    size_t steps;
};

// A new rule lands behind those of its priority, and a delete takes the first identical one. For
// [b] to [a, b], a and b are added, giving [b, a, b], and the first b is deleted: 3 steps. For [a,
// b, a] to [a, b], deleting just the surplus a would take the front one and leave [b, a], so all
// three are deleted and two added: 5 steps.
TEST(ApplyPlanTest, RulesOfOnePriorityEndInTheFilesOrder)
{
    const rule_order_case cases[] = {
        {"equal", {"from a", "from b"}, {"from a", "from b"}, 0},
        {"swapped", {"from a", "from b"}, {"from b", "from a"}, 2},
        {"one changed", {"from a", "from b"}, {"from a", "from c"}, 2},
        {"an identical one too many", {"from a", "from b", "from a"}, {"from a", "from b"}, 5},
        {"one more in front", {"from b"}, {"from a", "from b"}, 3},
    };
    for (const rule_order_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<item> live, file;
        const auto at_5 = [](const std::string& selector) {
            item r = rule("prio 5 " + selector + " lookup 9", 9);
            r.priority = 5;
            return r;
        };
        for (const std::string& r : c.live)
            live.push_back(at_5(r));
        // An equal rule of priority 9 on both sides costs no step, and it shows that rules added
        // at priority 5 land before it and not at the end of the whole list.
        live.push_back(rule("prio 9 from all lookup 9", 9));
        live.back().priority = 9;
        for (const std::string& r : c.file)
            file.push_back(at_5(r));
        file.push_back(live.back());
        const apply_plan::plan p = apply_plan::make(file, live, {}, {true, false, true});
        EXPECT_EQ(p.steps.size(), c.steps);
        model m(live);
        m.play(p, file, live);
        std::vector<std::string> got, want;
        for (const item* r : m.rules)
            got.emplace_back(r->key);
        for (const item& r : file)
            want.emplace_back(r.key);
        // Compares the full sequence, so the file vector must itself be in priority order, which
        // it is because the rule of priority 9 is pushed last.
        EXPECT_EQ(got, want);
    }
}

// An IPv6 route at place "2001:db8:5::/48" with CONTENT, its legs each
// "DEVICE GATEWAY" (GATEWAY "-" for none) as a delete request names them.
item route6(const std::string& content, const std::vector<std::pair<uint32_t, std::string>>& legs,
            uint8_t protocol = BOOT, uint32_t nhid = 0)
{
    // The protocol is put into the key argument only so that it shows up in the text. The next
    // line sets the real key without it, so that routes of different protocols share one place.
    item r = route("2001:db8:5::/48 " + std::to_string(protocol), content, protocol);
    r.key = keep("254/2001:db8:5::/48");
    r.family = AF_INET6;
    r.nhid = nhid;
    // Marks a route with a gateway of its own, the kind the kernel can join with others into one
    // multipath route. A single leg with a gateway is enough; a device route or a route through an
    // object does not qualify. multipath says that there is already more than one leg.
    r.ecmp = nhid == 0 && std::any_of(legs.begin(), legs.end(), [](const auto& l) { return l.second != "-"; });
    r.multipath = legs.size() > 1;
    std::vector<std::string> hops;
    for (const auto& [device, gateway] : legs) {
        // A leg is encoded as four device bytes in host order, one length byte and the address.
        // Gateway "a" is padded with zero bytes to 16, making 21 bytes; "-" has length 0 and makes
        // 5. A gateway name longer than 16 would make the padding size wrap around.
        std::string hop(reinterpret_cast<const char*>(&device), 4);
        const std::string address = gateway == "-" ? "" : gateway + std::string(16 - gateway.size(), '\0');
        hops.push_back(hop + static_cast<char>(address.size()) + address);
    }
    r.facts = keep(apply_plan::route_facts({}, {}, hops));
    return r;
}

struct place6_case {
    const char* name;
    std::vector<item> live, file;
    std::vector<std::string> steps;  // "replace FILE LIVE", "append FILE", "remove LIVE", by index
    std::string refusal;             // the refusal's start, or ""
};

// An IPv6 place compared by what it holds: the multipath route replaced
// whole, the first other entry replaced, others appended before the old
// ones go; a delete that would take another route makes every route in
// scope go first, and one that would take a route out of scope is refused.
TEST(ApplyPlanTest, AnIpv6PlaceIsReachedAsTheKernelAddsAndDeletes)
{
    // Protocols decide the outcome in several cases: under the default scope 186 and bird are
    // foreign, while boot and unspec are owned.
    const item two_legs = route6("via a via b", {{1, "a"}, {2, "b"}});
    const item other_legs = route6("via a via c", {{1, "a"}, {2, "c"}});
    const item bgp_leg = route6("via d", {{1, "d"}}, 186);
    const item device = route6("dev 1 mtu 1400", {{1, "-"}});
    const item device_mtu = route6("dev 1 mtu 1500", {{1, "-"}});
    const item second_device = route6("dev 2", {{2, "-"}});
    const item blackhole = route6("blackhole dev lo", {{9, "-"}});
    const item through_5 = route6("nhid 5", {}, BOOT, 5);
    const item through_6 = route6("nhid 6", {}, BIRD, 6);
    const item unspec_device = route6("dev 2", {{2, "-"}}, 0);
    // Which route a request hits depends on what stands at the place. In the third case two_legs
    // stays and second_device replaces blackhole, the first entry that is not multipath. In the
    // fourth blackhole is wanted and stands first, so a replace would hit it: the new entry is
    // appended and device is then removed. In the last, a delete with protocol 0 does not single
    // out a protocol, so it could take bird's route, and the plan refuses.
    const std::vector<place6_case> cases = {
        {"a multipath route changes in one replace", {two_legs}, {other_legs}, {"replace 0 0"}, ""},
        {"a device route first of its kind is replaced", {device}, {device_mtu}, {"replace 0 0"}, ""},
        {"entries the file has stay, the first other one is replaced, the rest deleted",
         {two_legs, blackhole, device},
         {two_legs, second_device},
         {"replace 1 1", "remove 2"},
         ""},
        {"a new entry is appended before the old one goes",
         {blackhole, device},
         {blackhole, second_device},
         {"append 1", "remove 1"},
         ""},
        {"a route through an object in front is taken by a delete: every route in scope goes first",
         {through_5, device},
         {through_5, device_mtu},
         {"remove 0", "remove 1", "append 0", "append 1"},
         ""},
        {"the file's gateway route would join another protocol's multipath route",
         {bgp_leg},
         {two_legs},
         {},
         "the file's gateway routes of the place of "},
        {"a delete of protocol unspec would take another protocol's route",
         {through_6, unspec_device},
         {},
         {},
         "the place of "},
    };
    for (const place6_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Of these flags only the fourth is set, and the IPv6 routes are planned for; the first
        // three are those of the IPv4 routes, the objects and the rules.
        const apply_plan::plan p = apply_plan::make(c.file, c.live, {}, {false, false, false, true, false});
        std::vector<std::string> steps;
        for (const apply_plan::step& st : p.steps)
            steps.push_back(st.op == operation::replace
                                ? "replace " + std::to_string(st.file) + " " + std::to_string(st.live)
                            : st.op == operation::remove ? "remove " + std::to_string(st.live)
                                                         : "append " + std::to_string(st.file));
        EXPECT_EQ(steps, c.steps);
        // Must stop the test on failure, as the check below reads the first refusal.
        ASSERT_EQ(p.refusals.size(), c.refusal.empty() ? 0u : 1u);
        if (!c.refusal.empty()) {
            // rfind with position 0 matches only at the very start, so this is a prefix test; the
            // rest of the message is left open.
            EXPECT_EQ(apply_plan::refusal_text(p.refusals[0], c.live).rfind(c.refusal, 0), 0u)
                << apply_plan::refusal_text(p.refusals[0], c.live);
        }
    }
}

}  // namespace
