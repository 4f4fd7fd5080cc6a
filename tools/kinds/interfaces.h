// SPDX-License-Identifier: MIT
// The one way the tool looks interfaces up: a name by index (the words of a
// route or an object, a saved record's interface list, the host's links) and
// an index by name (the copy restore and apply send).
#ifndef ROUTE_SNAPSHOT_KINDS_INTERFACES_H
#define ROUTE_SNAPSHOT_KINDS_INTERFACES_H

#include "snapshot/file.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace interfaces {

// An interface's name by index, "" for none.
using names = std::function<std::string_view(uint32_t index)>;
// An interface's index by name, 0 for none.
using indexes = std::function<uint32_t(std::string_view name)>;

// Names by index, found by binary search once `finish` has sorted them: a
// route may name thousands of interfaces. `clear` keeps the memory, so that
// one table serves record after record.
class name_table {
public:
    using entry = std::pair<uint32_t, std::string_view>;  // index, name

    void clear();
    // A name the caller keeps alive while the table is used.
    void add(uint32_t index, std::string_view name);
    // A name the table keeps a copy of.
    void add_copy(uint32_t index, std::string name);
    // Sorts what was added by index; find and lookup need it.
    void finish();
    // clear, add of each of a saved record's names, finish.
    void load(const snapshot_file::interface_list& list);

    std::string_view find(uint32_t index) const;
    // find, as a lookup. Valid while this table lives.
    names lookup() const;
    // By index once finished.
    std::span<const entry> entries() const { return sorted_; }

private:
    std::vector<entry> sorted_;
    std::deque<std::string> copies_;  // a deque keeps each copy where it is
};

// The names of a saved record's interface list, as a lookup (the list's
// names point into the record: valid while it lives).
names names_of(const snapshot_file::interface_list& list);

// Indexes by name, hashed; made from the names of a table.
class index_table {
public:
    index_table() = default;
    explicit index_table(const name_table& links);

    uint32_t find(std::string_view name) const;
    // find, as a lookup. Valid while this table lives.
    indexes lookup() const;

private:
    struct name_hash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, uint32_t, name_hash, std::equal_to<>> by_name_;
};

}  // namespace interfaces

#endif
