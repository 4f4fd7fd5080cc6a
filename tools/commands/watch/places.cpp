// SPDX-License-Identifier: MIT
// The watch's routes in one buffer; see commands/watch/places.h.
#include "commands/watch/places.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace watch_model {

namespace {

// Keeps route payloads as blocks in one growing anonymous mapping and finds them by place through
// an open hash table. A slot holds the entry id of a place's first route and the entries chain the
// rest, so ids stay put while blocks move. Bulk loads go through add_dumped, whose new places
// enter the table only when index_dumped runs; other additions enter it at once. A route let go
// leaves a dead block behind until enough of them cause a packing, which moves payloads. A second,
// smaller index does the same lookup over a snapshot file's records by their numbers.
constexpr size_t FIRST_RESERVE = size_t{1} << 20;
constexpr size_t HEADER = 8;  // a block's payload length and entry
// Blocks lie at offsets counted in 4-byte units of 32 bits.
constexpr size_t MOST_BYTES = size_t{UINT32_MAX} * 4;
// The region is packed once this much of it, and half, is no longer held.
constexpr size_t PACK_AFTER = size_t{1} << 20;

size_t page_size()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Rounds up to whole pages: with 4096-byte pages, 4097 gives 8192 and 0 stays 0.
size_t pages_for(size_t n)
{
    const size_t page = page_size();
    return (n + page - 1) / page * page;
}

// Rounds up to a multiple of 4 (5 gives 8, 8 stays 8). With the 8-byte header this keeps every
// block on a 4-byte boundary, which the entries' 32-bit unit offsets depend on.
size_t padded(size_t n)
{
    return (n + 3) & ~size_t{3};
}

// Copies instead of casting the pointer, so neither alignment nor aliasing rules matter; the value
// is in the host's byte order.
uint32_t read_u32(const unsigned char* at)
{
    uint32_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return v;
}

void write_u32(unsigned char* at, uint32_t v)
{
    std::memcpy(at, &v, sizeof v);
}

// The slot of the open table `slots` (a power of two long, linear probing)
// whose place has hash `h` and for which `same(slot)` holds, or UINT32_MAX
// once an empty slot ends the run.
template <class Slots, class Same>
uint32_t probe(const Slots& slots, uint32_t h, Same same)
{
    // An empty table has no valid mask: size() - 1 would wrap round.
    if (slots.empty())
        return UINT32_MAX;
    const size_t mask = slots.size() - 1;
    // Ends only because some slot is empty; both tables that use this are kept at most half full.
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        if (slots[i].first == UINT32_MAX)
            return UINT32_MAX;
        // The stored hash is compared first, as `same` has to work out a place from a payload.
        if (slots[i].hash == h && same(i))
            return static_cast<uint32_t>(i);
    }
}

}  // namespace

// ------------------------------------------------------------------ byte_region

byte_region::byte_region(byte_region&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      reserved_(std::exchange(other.reserved_, 0))
{}

byte_region& byte_region::operator=(byte_region&& other) noexcept
{
    // Without this check a self-assignment would unmap the very bytes it is meant to keep.
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        reserved_ = std::exchange(other.reserved_, 0);
    }
    return *this;
}

byte_region::~byte_region()
{
    clear();
}

// Returns the start of `n` new bytes at the end. The mapping may move, so pointers into the region
// taken before the call must not be used after it.
unsigned char* byte_region::grow(size_t n)
{
    if (n > MOST_BYTES - size_)
        throw std::bad_alloc();
    if (size_ + n > reserved_) {
        // At least doubles the reservation, so that many small appends need few remappings: a full
        // 1 MiB region asked for 56 more bytes goes to 2 MiB.
        const size_t want = pages_for(std::max({size_ + n, reserved_ * 2, FIRST_RESERVE}));
        void* moved = data_ == nullptr ? mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                       : mremap(data_, reserved_, want, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED)
            throw std::bad_alloc();
        data_ = static_cast<unsigned char*>(moved);
        reserved_ = want;
    }
    unsigned char* at = data_ + size_;
    size_ += n;
    return at;
}

// Cuts the region to `n` bytes, never lengthening it. The address range stays reserved for later
// growth; only whole pages past the kept bytes are offered back to the kernel.
void byte_region::shrink(size_t n)
{
    size_ = std::min(n, size_);
    const size_t kept = pages_for(size_);
    if (data_ != nullptr && kept < reserved_)
        madvise(data_ + kept, reserved_ - kept, MADV_DONTNEED);
}

// Leaves the state of a new region, so a second call, or the destructor after a move, unmaps
// nothing.
void byte_region::clear()
{
    if (data_ != nullptr)
        munmap(data_, reserved_);
    data_ = nullptr;
    size_ = reserved_ = 0;
}

// ------------------------------------------------------------------ route_places

size_t route_places::routes::size() const
{
    // Walks the place's chain, so the cost grows with its number of routes.
    return static_cast<size_t>(std::distance(begin(), end()));
}

route_places::iterator::value_type route_places::iterator::operator*() const
{
    return {t_->key_at(slot_), routes(t_, t_->slots_[slot_].first)};
}

void route_places::iterator::skip()
{
    // Stops on a used slot or at the table's size. Places therefore come in table order, which a
    // rehash changes.
    while (slot_ < t_->slots_.size() && t_->slots_[slot_].first == NONE)
        ++slot_;
}

// The result is a view into the region, good until the next store or release, either of which may
// move blocks. `r` must be a held route: a released entry has no block offset.
payload route_places::payload_of(uint32_t r) const
{
    const unsigned char* block = region_.data() + size_t{entries_[r].at} * 4;
    return {block + HEADER, read_u32(block)};
}

route_payload::place_key route_places::key_at(size_t s) const
{
    // Slots store no key; it is read from the place's first route, so that route must still be
    // held.
    return route_payload::place_of(payload_of(slots_[s].first));
}

uint32_t route_places::slot_of(const route_payload::place_key& k) const
{
    return probe(slots_, route_payload::hash(k), [&](size_t i) { return key_at(i) == k; });
}

route_places::routes route_places::find(const route_payload::place_key& k) const
{
    const uint32_t s = slot_of(k);
    return {this, s == NONE ? NONE : slots_[s].first};
}

// Appends a block for `p` and gives it an entry, without linking it to a place. `p` must not point
// into the region, since growing may move the region before the copy. With `reuse` off the id is
// always the next new one.
uint32_t route_places::store(payload p, bool reuse)
{
    uint32_t id = reuse ? free_ : NONE;
    if (id != NONE) {
        free_ = entries_[id].next;
    } else {
        if (entries_.size() >= NONE)
            throw std::bad_alloc();
        id = static_cast<uint32_t>(entries_.size());
        entries_.emplace_back();
        first_.push_back(0);
    }
    const size_t at = region_.size();
    // A 45-byte payload takes 8 + 48 = 56 bytes, so the next block starts 14 units further on.
    unsigned char* block = region_.grow(HEADER + padded(p.size()));
    write_u32(block, static_cast<uint32_t>(p.size()));
    write_u32(block + 4, id);
    if (!p.empty())
        std::memcpy(block + HEADER, p.data(), p.size());
    std::memset(block + HEADER + p.size(), 0, padded(p.size()) - p.size());
    entries_[id] = {static_cast<uint32_t>(at / 4), NONE};
    return id;
}

// Gives up the block and the entry but unlinks nothing and leaves route_count_ alone: callers do
// both, and must read `next` beforehand, as it becomes the free list's link.
void route_places::release(uint32_t r)
{
    unsigned char* block = region_.data() + size_t{entries_[r].at} * 4;
    // Only the owner is overwritten. The length must stay, because pack and route_from step over
    // dead blocks by it.
    write_u32(block + 4, NONE);
    dead_bytes_ += HEADER + padded(read_u32(block));
    entries_[r] = {NONE, free_};
    first_[r] = 0;
    free_ = r;
    // Both conditions must hold: a 3 MiB region is packed at 1.5 MiB dead, a 1.5 MiB one at 1 MiB.
    // Small regions are thus left alone and the copying is spread over many releases.
    if (dead_bytes_ >= PACK_AFTER && dead_bytes_ * 2 >= region_.size())
        pack();
}

// Moves the blocks still held to the front, in their order.
void route_places::pack()
{
    unsigned char* base = region_.data();
    size_t to = 0;
    for (size_t from = 0; from < region_.size();) {
        // Length and owner are read before the move, which may overwrite this header when the old
        // and new ranges overlap.
        const size_t block = HEADER + padded(read_u32(base + from));
        const uint32_t owner = read_u32(base + from + 4);
        if (owner != NONE) {
            if (to != from)
                std::memmove(base + to, base + from, block);
            entries_[owner].at = static_cast<uint32_t>(to / 4);
            to += block;
        }
        from += block;
    }
    region_.shrink(to);
    dead_bytes_ = 0;
}

// Gives the slot of `k`, or the empty slot where it belongs, with `found` telling which. The
// caller fills an empty one and counts the place. The index holds only until the table next
// changes.
size_t route_places::slot_for(const route_payload::place_key& k, uint32_t h, bool& found)
{
    // Keeps the table at most half full, so the probe below meets an empty slot: 16 slots take 8
    // places, and the ninth makes it 32.
    if ((place_count_ + 1) * 2 > slots_.size())
        grow_table();
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        const slot& s = slots_[i];
        if (s.first == NONE) {
            found = false;
            return i;
        }
        if (s.hash == h && key_at(i) == k) {
            found = true;
            return i;
        }
    }
}

void route_places::grow_table()
{
    rehash(std::max<size_t>(16, slots_.size() * 2));
}

// `size` must be a power of two above the number of places. Stored hashes suffice to place the
// slots again, and since the places are distinct no keys are compared.
void route_places::rehash(size_t size)
{
    std::vector<slot> old(size);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const slot& s : old) {
        if (s.first == NONE)
            continue;
        size_t i = s.hash & mask;
        while (slots_[i].first != NONE)
            i = (i + 1) & mask;
        slots_[i] = s;
    }
}

// Takes the place at `s` out of the table; the places after it in its run
// move back, so that no probe stops short of them.
void route_places::remove_slot(size_t s)
{
    const size_t mask = slots_.size() - 1;
    size_t hole = s;
    for (size_t j = (s + 1) & mask; slots_[j].first != NONE; j = (j + 1) & mask) {
        const size_t home = slots_[j].hash & mask;
        // The place at j may fill the hole when its home is not in (hole, j].
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        // With the hole at 5, a place at 6 whose home is 5 moves back, while one whose home is 6
        // stays. Across the end of 16 slots, with the hole at 15, a place at 0 whose home is 15
        // moves too.
        if (!stays) {
            slots_[hole] = slots_[j];
            hole = j;
        }
    }
    slots_[hole] = slot{};
    --place_count_;
}

void route_places::add_first(const route_payload::place_key& k, payload p)
{
    last_route_ = NONE;
    const uint32_t id = store(p);
    const uint32_t h = route_payload::hash(k);
    bool found = false;
    slot& s = slots_[slot_for(k, h, found)];
    if (found) {
        entries_[id].next = s.first;
        // first_ is 1 just for the head of a chain, so the old head loses its mark.
        first_[s.first] = 0;
        s.first = id;
    } else {
        s = {id, h};
        ++place_count_;
    }
    first_[id] = 1;
    ++route_count_;
}

void route_places::add_last(const route_payload::place_key& k, payload p)
{
    const uint32_t id = store(p);
    ++route_count_;
    // A run of routes for one place skips the hash and the walk to the chain's end. This relies on
    // last_route_ being a held tail, which is why the erasing methods reset it.
    if (last_route_ != NONE && k == last_key_) {
        entries_[last_route_].next = id;
        last_route_ = id;
        return;
    }
    const uint32_t h = route_payload::hash(k);
    bool found = false;
    slot& s = slots_[slot_for(k, h, found)];
    if (found) {
        uint32_t r = s.first;
        while (entries_[r].next != NONE)
            r = entries_[r].next;
        entries_[r].next = id;
    } else {
        s = {id, h};
        first_[id] = 1;
        ++place_count_;
    }
    last_key_ = k;
    last_route_ = id;
}

void route_places::add_dumped(const route_payload::place_key& k, payload p)
{
    // New entries only: index_dumped finds the dump's routes from the first on.
    const uint32_t id = store(p, false);
    if (dumped_from_ == NONE)
        dumped_from_ = id;
    ++route_count_;
    if (last_route_ != NONE && k == last_key_) {
        entries_[last_route_].next = id;
    } else {
        first_[id] = 1;
        // Counts runs, not distinct places: a place that comes back later in the dump counts
        // again, so this is an upper bound.
        ++dumped_places_;
    }
    last_key_ = k;
    last_route_ = id;
}

void route_places::index_dumped()
{
    if (dumped_from_ == NONE)
        return;
    last_route_ = NONE;
    size_t size = std::max<size_t>(16, slots_.size());
    // Sizes the table once for the worst case, so slot_for need not grow it in the loop: 10 places
    // held and 7 runs need 34 slots, so 64.
    while (size < 2 * (place_count_ + dumped_places_))
        size *= 2;
    if (size > slots_.size())
        rehash(size);
    // The ids of one dump follow one another (nothing was let go meanwhile).
    for (auto id = static_cast<uint32_t>(dumped_from_); id < entries_.size(); ++id) {
        if (first_[id] == 0)
            continue;
        const route_payload::place_key k = route_payload::place_of(payload_of(id));
        bool found = false;
        slot& s = slots_[slot_for(k, route_payload::hash(k), found)];
        if (!found) {
            s = {id, route_payload::hash(k)};
            ++place_count_;
            continue;
        }
        // The place came before, apart from these routes: they go after its others.
        first_[id] = 0;
        uint32_t r = s.first;
        while (entries_[r].next != NONE)
            r = entries_[r].next;
        // `id` heads its run, so this one link brings the whole run along.
        entries_[r].next = id;
    }
    dumped_places_ = 0;
    dumped_from_ = NONE;
}

// The route keeps its id and its position in the chain. `p` must be of the same place, as the
// table is not touched.
void route_places::replace(uint32_t id, payload p)
{
    // A new block for the route's entry, its old one let go.
    const uint32_t next = entries_[id].next;
    const uint32_t fresh = store(p);
    std::swap(entries_[id].at, entries_[fresh].at);
    // Both owners must be right before the release below, which may pack and write offsets back
    // through them.
    write_u32(region_.data() + size_t{entries_[id].at} * 4 + 4, id);
    write_u32(region_.data() + size_t{entries_[fresh].at} * 4 + 4, fresh);
    entries_[id].next = next;
    release(fresh);
}

// Does nothing when the place is unknown or `id` is not in its chain.
void route_places::erase(const route_payload::place_key& k, uint32_t id)
{
    last_route_ = NONE;
    const uint32_t s = slot_of(k);
    if (s == NONE)
        return;
    uint32_t previous = NONE;
    for (uint32_t r = slots_[s].first; r != NONE; previous = r, r = entries_[r].next) {
        if (r != id)
            continue;
        const uint32_t next = entries_[r].next;
        if (previous != NONE) {
            entries_[previous].next = next;
        } else if (next != NONE) {
            // The slot's hash stays valid, as the next route is of the same place.
            slots_[s].first = next;
            first_[next] = 1;
        } else {
            remove_slot(s);
        }
        release(r);
        --route_count_;
        return;
    }
}

// Puts `ps`, in their order, in place of all routes of `k`; an empty list removes the place. The
// payloads must lie outside the region, which may be packed or moved before they are copied.
void route_places::assign(const route_payload::place_key& k, std::span<const payload> ps)
{
    last_route_ = NONE;
    if (const uint32_t s = slot_of(k); s != NONE) {
        for (uint32_t r = slots_[s].first; r != NONE;) {
            const uint32_t next = entries_[r].next;
            release(r);
            --route_count_;
            r = next;
        }
        // Must come before add_last, whose probe would otherwise read a key through a released
        // entry. remove_slot itself uses only stored hashes.
        remove_slot(s);
    }
    for (const payload p : ps)
        add_last(k, p);
    last_route_ = NONE;
}

void route_places::erase_family(uint8_t family)
{
    last_route_ = NONE;
    // The table is rebuilt at the same size, since removing slots in place would shift others
    // under the loop.
    std::vector<slot> old(slots_.size());
    old.swap(slots_);
    place_count_ = 0;
    const size_t mask = slots_.size() - 1;
    for (const slot& s : old) {
        if (s.first == NONE)
            continue;
        // The payload's first byte is the address family; the first route's decides for the whole
        // chain.
        if (payload_of(s.first)[0] == family) {
            for (uint32_t r = s.first; r != NONE;) {
                const uint32_t next = entries_[r].next;
                release(r);
                --route_count_;
                r = next;
            }
            continue;
        }
        size_t i = s.hash & mask;
        while (slots_[i].first != NONE)
            i = (i + 1) & mask;
        slots_[i] = s;
        ++place_count_;
    }
}

void route_places::clear()
{
    region_.clear();
    dead_bytes_ = 0;
    // Swapping with a temporary gives the memory back, which clear() on a vector need not do.
    std::vector<entry>().swap(entries_);
    std::vector<uint8_t>().swap(first_);
    free_ = NONE;
    std::vector<slot>().swap(slots_);
    place_count_ = route_count_ = 0;
    last_route_ = NONE;
    dumped_places_ = 0;
    dumped_from_ = NONE;
}

// Walks routes in the region's order. `offset` must be 0 or a block's start; it is moved past dead
// blocks and left on the block found, so the caller goes on from offset_after.
uint32_t route_places::route_from(size_t& offset) const
{
    const unsigned char* base = region_.data();
    while (offset < region_.size()) {
        const uint32_t owner = read_u32(base + offset + 4);
        if (owner != NONE)
            return owner;
        offset += HEADER + padded(read_u32(base + offset));
    }
    return NONE;
}

// Works from the entry's current offset, which pack updates, so it holds even if blocks moved
// since the route was found. A replaced route lies at the region's end, and a walk goes on from
// there.
size_t route_places::offset_after(uint32_t id) const
{
    const size_t at = size_t{entries_[id].at} * 4;
    return at + HEADER + padded(read_u32(region_.data() + at));
}

// ------------------------------------------------------------------ record_places

void record_places::index(const snapshot_file::route_records& records)
{
    const size_t n = records.size();
    size_t size = 16;
    // At least twice the record count, so the table never has to grow: 9 records get 32 slots.
    while (size < 2 * n)
        size *= 2;
    slots_.assign(size, slot{});
    next_.assign(n, NONE);
    // The last record of each place so far, by slot.
    std::vector<uint32_t> last(size, NONE);
    const size_t mask = size - 1;
    for (size_t r = 0; r < n; ++r) {
        const route_payload::place_key k = route_payload::place_of(records.payload(r));
        const uint32_t h = route_payload::hash(k);
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            slot& s = slots_[i];
            if (s.first == NONE) {
                s = {static_cast<uint32_t>(r), h};
                last[i] = static_cast<uint32_t>(r);
                break;
            }
            if (s.hash == h && route_payload::place_of(records.payload(s.first)) == k) {
                // Chains the record behind the place's latest one, keeping file order without
                // walking the chain.
                next_[last[i]] = static_cast<uint32_t>(r);
                last[i] = static_cast<uint32_t>(r);
                break;
            }
        }
    }
}

// `records` must be the list that was indexed: only record numbers are kept here, and keys are
// read from it again.
uint32_t record_places::first_of(const snapshot_file::route_records& records, const route_payload::place_key& k) const
{
    const uint32_t i = probe(slots_, route_payload::hash(k), [&](size_t at) {
        return route_payload::place_of(records.payload(slots_[at].first)) == k;
    });
    return i == NONE ? NONE : slots_[i].first;
}

// Gives the place's record numbers in rising order, or an empty list when it has none.
std::vector<uint32_t> record_places::find(const snapshot_file::route_records& records,
                                          const route_payload::place_key& k) const
{
    std::vector<uint32_t> out;
    for (uint32_t r = first_of(records, k); r != NONE; r = next_[r])
        out.push_back(r);
    return out;
}

}  // namespace watch_model
