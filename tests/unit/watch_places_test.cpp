// SPDX-License-Identifier: MIT
// The watch's routes in one buffer (commands/watch/places.h), against a
// plain map of places kept beside it: the routes of a place in the order
// they came, each place found again while many others come and go, through
// the table's growth, the moves after a place is taken out, and the packing
// of the buffer once most of it is routes let go.
#include "commands/watch/places.h"
#include "route_payload_builder.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using route_payload::place_key;
using watch_model::payload;
using watch_model::route_places;
using bytes = std::vector<unsigned char>;

// A route of place `n` (IPv4 10.x.y.z/32, or IPv6 with `v6`), told apart
// from the others of its place by `tag` (its gateway) and made `extra` bytes
// longer by a realm attribute repeated.
bytes route(uint32_t n, uint32_t tag, bool v6 = false, size_t extra = 0)
{
    rode_test::payload_builder b(v6 ? 128 : 32, v6 ? AF_INET6 : AF_INET);
    if (v6) {
        const std::string dst = "2001:db8::" + std::to_string(n % 65536) + ":" + std::to_string(n / 65536);
        b.address6(RTA_DST, dst.c_str());
    } else {
        const std::string dst =
            "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255);
        b.address(RTA_DST, dst.c_str());
    }
    b.u32(RTA_GATEWAY, tag);
    for (size_t i = 0; i < extra / 8; ++i)
        b.u32(RTA_FLOW, tag);
    return b.bytes;
}

place_key key_of(const bytes& p)
{
    return route_payload::place_of(p);
}

std::vector<bytes> routes_of(const route_places::routes& r)
{
    std::vector<bytes> out;
    for (const payload p : r)
        out.emplace_back(p.begin(), p.end());
    return out;
}

using reference = std::map<place_key, std::vector<bytes>>;

// Every place of the reference, and only those, with its routes in order.
void expect_same(const route_places& t, const reference& ref)
{
    size_t routes = 0;
    for (const auto& [k, r] : ref) {
        EXPECT_EQ(routes_of(t.find(k)), r);
        routes += r.size();
    }
    EXPECT_EQ(t.route_count(), routes);
    EXPECT_EQ(t.place_count(), ref.size());
    size_t places = 0;
    for (const auto& [k, r] : t) {
        ++places;
        const auto it = ref.find(k);
        ASSERT_NE(it, ref.end());
        EXPECT_EQ(routes_of(r), it->second);
    }
    EXPECT_EQ(places, ref.size());
    // Each place's first route is marked so, and the walk through the
    // buffer meets every route once.
    for (const auto& [k, r] : t)
        for (auto it = r.begin(); it != r.end(); ++it)
            EXPECT_EQ(t.first_of_place(it.id()), it == r.begin());
    size_t walked = 0, at = 0;
    for (uint32_t id = t.route_from(at); id != route_places::NONE; id = t.route_from(at)) {
        ++walked;
        at = t.offset_after(id);
    }
    EXPECT_EQ(walked, routes);
}

TEST(WatchPlaces, APlaceKeepsItsRoutesInTheOrderTheyCame)
{
    route_places t;
    const bytes a = route(1, 1), b = route(1, 2), c = route(1, 3), d = route(1, 4), other = route(2, 1);
    t.add_last(key_of(a), a);
    t.add_last(key_of(b), b);
    t.add_last(key_of(other), other);
    t.add_first(key_of(c), c);
    expect_same(t, {{key_of(a), {c, a, b}}, {key_of(other), {other}}});
    // The middle route replaced in place, the first taken out.
    const route_places::routes place = t.find(key_of(a));
    t.replace(std::next(place.begin()).id(), d);
    t.erase(key_of(c), t.find(key_of(c)).begin().id());
    expect_same(t, {{key_of(a), {d, b}}, {key_of(other), {other}}});
    t.add_last(key_of(a), a);
    expect_same(t, {{key_of(a), {d, b, a}}, {key_of(other), {other}}});
    // Its last routes go: so does the place.
    for (int i = 0; i < 3; ++i)
        t.erase(key_of(a), t.find(key_of(a)).begin().id());
    EXPECT_FALSE(t.contains(key_of(a)));
    expect_same(t, {{key_of(other), {other}}});
    const std::vector<payload> two{a, b};
    t.assign(key_of(a), two);
    t.assign(key_of(other), {});
    expect_same(t, {{key_of(a), {a, b}}});
}

// A dump's routes are indexed at its end: a place handed out again after
// others keeps its first routes first.
TEST(WatchPlaces, ADumpIsIndexedAtItsEnd)
{
    route_places t;
    const bytes a = route(1, 1), b = route(1, 2), c = route(2, 1), d = route(1, 3), e = route(3, 1, true);
    t.add_last(key_of(c), c);
    t.erase(key_of(c), t.find(key_of(c)).begin().id());
    for (const bytes* r : {&a, &b, &c, &d, &e})
        t.add_dumped(key_of(*r), *r);
    t.index_dumped();
    expect_same(t, {{key_of(a), {a, b, d}}, {key_of(c), {c}}, {key_of(e), {e}}});
    // What comes after it is added as ever.
    const bytes f = route(2, 2);
    t.add_first(key_of(f), f);
    expect_same(t, {{key_of(a), {a, b, d}}, {key_of(c), {f, c}}, {key_of(e), {e}}});
}

TEST(WatchPlaces, EveryPlaceIsFoundAgainWhileManyComeAndGo)
{
    // Few places at a time out of many: the table stays small and its runs
    // wrap around its end; many at a time: the table grows and the buffer
    // is packed again and again.
    struct churn {
        uint32_t places;  // the places of each family routes come to
        size_t most;      // the places held at a time
    };
    for (const churn c : {churn{1u << 20, 12}, churn{3000, SIZE_MAX}}) {
        SCOPED_TRACE(c.most);
        const uint32_t places = c.places;
        route_places t;
        reference ref;
        std::mt19937 random(28);
        uint32_t tag = 0;
        for (int step = 0; step < 200000; ++step) {
            const uint32_t place = static_cast<uint32_t>(random() % (uint64_t{2} * places));
            const bytes r = route(place % places, ++tag, place >= places, random() % 4 == 0 ? 256 : 0);
            const place_key k = key_of(r);
            std::vector<bytes>& kept = ref[k];
            switch (random() % 6) {
            case 0:
                t.add_first(k, r);
                kept.insert(kept.begin(), r);
                break;
            case 1:
            case 2:
                t.add_last(k, r);
                kept.push_back(r);
                break;
            case 3:
                if (!kept.empty()) {
                    const size_t at = random() % kept.size();
                    t.replace(std::next(t.find(k).begin(), static_cast<long>(at)).id(), r);
                    kept[at] = r;
                }
                break;
            default:
                // Places of few routes: most go again and again.
                while (!kept.empty()) {
                    const size_t at = random() % kept.size();
                    t.erase(k, std::next(t.find(k).begin(), static_cast<long>(at)).id());
                    kept.erase(kept.begin() + static_cast<long>(at));
                    if (random() % 2 == 0)
                        break;
                }
                break;
            }
            if (kept.empty())
                ref.erase(k);
            while (ref.size() > c.most) {
                const auto gone = std::next(ref.begin(), static_cast<long>(random() % ref.size()));
                t.assign(gone->first, {});
                ref.erase(gone);
            }
            if (step % 10000 == 0)
                expect_same(t, ref);
        }
        expect_same(t, ref);
        // One family's places go at once; the other's stay as they were.
        t.erase_family(AF_INET6);
        std::erase_if(ref, [](const auto& place) { return place.first.family == AF_INET6; });
        expect_same(t, ref);
        t.clear();
        expect_same(t, {});
    }
}

}  // namespace
