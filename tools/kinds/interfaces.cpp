// SPDX-License-Identifier: MIT
// Interface lookups; see kinds/interfaces.h.
#include "kinds/interfaces.h"

#include <algorithm>

namespace interfaces {

void name_table::clear()
{
    // Entries made by add_copy are views into copies_, so the two are emptied together; an entry
    // left behind would point at freed text.
    sorted_.clear();
    copies_.clear();
}

void name_table::add(uint32_t index, std::string_view name)
{
    sorted_.emplace_back(index, name);
}

void name_table::add_copy(uint32_t index, std::string name)
{
    // The view is taken of the string stored in the deque, not of the parameter, which dies on
    // return.
    add(index, copies_.emplace_back(std::move(name)));
}

void name_table::finish()
{
    // Pairs sort by index, then by name, so of two names under one index find gives the
    // alphabetically first.
    std::sort(sorted_.begin(), sorted_.end());
}

void name_table::load(const snapshot_file::interface_list& list)
{
    clear();
    for (const snapshot_file::interface_name itf : list)
        add(itf.index, itf.name);
    finish();
}

std::string_view name_table::find(uint32_t index) const
{
    // With indexes 2 and 5 held, a search for 3 lands on 5, hence the second test of the index.
    const auto at =
        std::lower_bound(sorted_.begin(), sorted_.end(), index, [](const entry& e, uint32_t i) { return e.first < i; });
    return at != sorted_.end() && at->first == index ? at->second : std::string_view();
}

names name_table::lookup() const
{
    return [this](uint32_t index) { return find(index); };
}

names names_of(const snapshot_file::interface_list& list)
{
    // A record names a few interfaces (each index once): each is found
    // among them, with nothing allocated; a table is sorted for many.
    constexpr uint32_t FEW = 8;
    if (list.size() <= FEW)
        return [list](uint32_t index) {
            for (const snapshot_file::interface_name itf : list)
                if (itf.index == index)
                    return itf.name;
            return std::string_view();
        };
    // Shared, because std::function copies its callable: the table lives until the last copy of
    // the lookup is gone.
    auto table = std::make_shared<name_table>();
    table->load(list);
    return [table](uint32_t index) { return table->find(index); };
}

index_table::index_table(const name_table& links)
{
    // emplace keeps the first entry of a name, so after finish a repeated name gives its lowest
    // index.
    for (const auto& [index, name] : links.entries())
        by_name_.emplace(name, index);
}

uint32_t index_table::find(std::string_view name) const
{
    const auto at = by_name_.find(name);
    return at == by_name_.end() ? 0 : at->second;
}

indexes index_table::lookup() const
{
    return [this](std::string_view name) { return find(name); };
}

}  // namespace interfaces
