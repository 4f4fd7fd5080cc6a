// SPDX-License-Identifier: MIT
// The watch's routes, place by place, in one buffer: each route's payload
// lies in a byte region that grows in place (no copy of what it holds) and
// is packed again once half of it is payloads no longer held; an open table
// of the places holds the first route of each, and every route its
// successor in its place. A place's key is read from its first route's
// payload, not kept. Memory a route: its payload and 8 bytes in the region,
// 8 bytes of bookkeeping, and 8 to 16 bytes of the table.
//
//   route_places routes;
//   routes.add_last(route_payload::place_of(p), p);  // in the dump's order
//   for (const auto& [key, place] : routes)          // every place
//       for (const std::span<const unsigned char> p : place) ...
#ifndef ROUTE_SNAPSHOT_WATCH_PLACES_H
#define ROUTE_SNAPSHOT_WATCH_PLACES_H

#include "kinds/route/payload.h"
#include "snapshot/file.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

namespace watch_model {

using payload = std::span<const unsigned char>;

// Bytes that grow without being copied (the pages are moved), given back
// to the system when cleared.
class byte_region {
public:
    byte_region() = default;
    byte_region(const byte_region&) = delete;
    byte_region& operator=(const byte_region&) = delete;
    byte_region(byte_region&& other) noexcept;
    byte_region& operator=(byte_region&& other) noexcept;
    ~byte_region();

    unsigned char* data() const { return data_; }
    size_t size() const { return size_; }
    // `n` more bytes at the end, uninitialised; throws std::bad_alloc when
    // the system has no room.
    unsigned char* grow(size_t n);
    // Keeps the first `n` bytes; the pages wholly past them go back.
    void shrink(size_t n);
    void clear();

private:
    unsigned char* data_ = nullptr;
    size_t size_ = 0;
    size_t reserved_ = 0;
};

class route_places {
public:
    static constexpr uint32_t NONE = UINT32_MAX;

    // The routes of one place, first to last (empty when the place holds none).
    class routes {
    public:
        class iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = payload;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = payload;

            iterator() = default;
            iterator(const route_places* t, uint32_t r) : t_(t), r_(r) {}
            payload operator*() const { return t_->payload_of(r_); }
            iterator& operator++()
            {
                r_ = t_->next_of(r_);
                return *this;
            }
            iterator operator++(int)
            {
                iterator was = *this;
                ++*this;
                return was;
            }
            bool operator==(const iterator& o) const { return r_ == o.r_; }
            // The route's handle, for replace and erase.
            uint32_t id() const { return r_; }

        private:
            const route_places* t_ = nullptr;
            uint32_t r_ = NONE;
        };

        routes() = default;
        routes(const route_places* t, uint32_t first) : t_(t), first_(first) {}
        iterator begin() const { return {t_, first_}; }
        iterator end() const { return {t_, NONE}; }
        bool empty() const { return first_ == NONE; }
        size_t size() const;
        payload front() const { return t_->payload_of(first_); }

    private:
        const route_places* t_ = nullptr;
        uint32_t first_ = NONE;
    };

    // Every place with its routes, in the table's order.
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::pair<route_payload::place_key, routes>;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;

        iterator() = default;
        iterator(const route_places* t, size_t slot) : t_(t), slot_(slot) { skip(); }
        value_type operator*() const;
        iterator& operator++()
        {
            ++slot_;
            skip();
            return *this;
        }
        bool operator==(const iterator& o) const { return slot_ == o.slot_; }
        // The place's index in the table, stable while no place is added or removed.
        size_t slot() const { return slot_; }

    private:
        void skip();
        const route_places* t_ = nullptr;
        size_t slot_ = 0;
    };

    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, slots_.size()}; }

    size_t route_count() const { return route_count_; }
    size_t place_count() const { return place_count_; }
    size_t slot_count() const { return slots_.size(); }
    // The place's index in the table (see iterator::slot), or NONE.
    uint32_t slot_of(const route_payload::place_key& k) const;
    routes find(const route_payload::place_key& k) const;
    // The routes of the place at `slot` (see slot_of).
    routes at_slot(uint32_t s) const { return {this, slots_[s].first}; }
    bool contains(const route_payload::place_key& k) const { return slot_of(k) != NONE; }

    // A route of place `k` (as place_of reads it from `p`), first or last
    // in its place.
    void add_first(const route_payload::place_key& k, payload p);
    void add_last(const route_payload::place_key& k, payload p);
    // A whole dump's routes, in its order: each added last in its place,
    // the places indexed once at the end (the table sized once for them).
    // Nothing but add_dumped may come between the first add_dumped and
    // index_dumped.
    void add_dumped(const route_payload::place_key& k, payload p);
    void index_dumped();
    // Another payload of the same place for route `id`.
    void replace(uint32_t id, payload p);
    // Takes route `id` out of place `k`.
    void erase(const route_payload::place_key& k, uint32_t id);
    // Place `k` holds `ps` (in order) and nothing else; none: it goes.
    void assign(const route_payload::place_key& k, std::span<const payload> ps);
    // Takes out every place of an address family.
    void erase_family(uint8_t family);
    void clear();

    // The routes in the order their payloads lie in the buffer: the order
    // a dump added them in, but for those added or replaced since. The
    // route at `offset` or the first after it, `offset` moved to it; NONE
    // at the end.
    uint32_t route_from(size_t& offset) const;
    // The offset just past a route's payload.
    size_t offset_after(uint32_t id) const;
    // True when the route is the first of its place.
    bool first_of_place(uint32_t id) const { return first_[id] != 0; }
    // One more than the greatest route handle.
    size_t id_count() const { return entries_.size(); }

private:
    struct slot {
        uint32_t first = NONE;
        uint32_t hash = 0;
    };
    // A route's block in the region: its payload's length and its entry,
    // 4 bytes each, then the payload, padded to 4 bytes.
    struct entry {
        uint32_t at = 0;       // the block's offset in the region, in 4-byte units
        uint32_t next = NONE;  // the next route of the place; of a free entry, the next free one
    };

    payload payload_of(uint32_t r) const;
    uint32_t next_of(uint32_t r) const { return entries_[r].next; }
    route_payload::place_key key_at(size_t s) const;
    uint32_t store(payload p, bool reuse = true);
    void release(uint32_t r);
    size_t slot_for(const route_payload::place_key& k, uint32_t h, bool& found);
    void grow_table();
    void rehash(size_t size);
    void remove_slot(size_t s);
    void pack();

    byte_region region_;
    size_t dead_bytes_ = 0;
    std::vector<entry> entries_;
    std::vector<uint8_t> first_;  // by entry: 1 for the first route of a place
    uint32_t free_ = NONE;
    std::vector<slot> slots_;
    size_t place_count_ = 0;
    size_t route_count_ = 0;
    // The place add_last added to last, and its last route: a dump hands a
    // place's routes out one after another.
    route_payload::place_key last_key_;
    uint32_t last_route_ = NONE;
    // add_dumped: the places begun (their first routes marked in first_)
    // and the first route not indexed yet.
    size_t dumped_places_ = 0;
    uint32_t dumped_from_ = NONE;
};

// The places of a file's route records, indexed once: an open table of
// each place's first record and every record's successor in its place
// (12 to 20 bytes a record). The records are passed to each call, not kept.
class record_places {
public:
    static constexpr uint32_t NONE = UINT32_MAX;

    void index(const snapshot_file::route_records& records);
    // The records of place `k`, in file order (none when FILE lacks it).
    std::vector<uint32_t> find(const snapshot_file::route_records& records, const route_payload::place_key& k) const;
    bool contains(const snapshot_file::route_records& records, const route_payload::place_key& k) const
    {
        return first_of(records, k) != NONE;
    }
    // Calls `each(key)` for every place.
    template <typename F>
    void for_each_place(const snapshot_file::route_records& records, F each) const
    {
        for (const slot& s : slots_)
            if (s.first != NONE)
                each(route_payload::place_of(records.payload(s.first)));
    }

private:
    struct slot {
        uint32_t first = NONE;
        uint32_t hash = 0;
    };
    uint32_t first_of(const snapshot_file::route_records& records, const route_payload::place_key& k) const;

    std::vector<slot> slots_;
    std::vector<uint32_t> next_;
};

}  // namespace watch_model

#endif
