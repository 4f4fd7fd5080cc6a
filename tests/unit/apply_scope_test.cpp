// SPDX-License-Identifier: MIT
// The scope of an apply: which protocols and tables it owns, the words it
// takes them by, and the undo file's text of it read back.
#include "commands/apply/scope.h"

#include <gtest/gtest.h>

namespace {

TEST(ApplyScopeTest, ProtocolsOwnedByEachOption)
{
    apply_scope::scope usual, bird, all, all_and_kernel;
    bird.protocols = {12};
    all.all_protocols = true;
    all_and_kernel.all_protocols = all_and_kernel.include_kernel = true;
    struct row {
        const apply_scope::scope& scope;
        std::vector<uint8_t> owned, not_owned;
    };
    const row rows[] = {
        {usual, {0, 3, 4}, {2, 12, 16, 186}},
        {bird, {12}, {0, 2, 3, 4, 16}},
        {all, {0, 3, 4, 12, 16, 186, 255}, {2}},
        {all_and_kernel, {0, 2, 3, 4, 12, 255}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(apply_scope::to_options(r.scope));
        for (const uint8_t p : r.owned)
            EXPECT_TRUE(r.scope.owns_protocol(p)) << int{p};
        for (const uint8_t p : r.not_owned)
            EXPECT_FALSE(r.scope.owns_protocol(p)) << int{p};
    }
    apply_scope::scope t;
    EXPECT_TRUE(t.owns_table(100));
    t.tables = {100, 254};
    EXPECT_TRUE(t.owns_table(254));
    EXPECT_FALSE(t.owns_table(255));
}

TEST(ApplyScopeTest, NamesAndNumbers)
{
    EXPECT_EQ(apply_scope::protocol_number("bird"), 12);
    EXPECT_EQ(apply_scope::protocol_number("static"), 4);
    EXPECT_EQ(apply_scope::protocol_number("kernel"), 2);
    EXPECT_EQ(apply_scope::protocol_number("186"), 186);
    EXPECT_EQ(apply_scope::protocol_number("0x10"), 16);
    EXPECT_EQ(apply_scope::protocol_number("256"), std::nullopt);
    EXPECT_EQ(apply_scope::protocol_number("-1"), std::nullopt);
    EXPECT_EQ(apply_scope::protocol_number("nosuch"), std::nullopt);
    EXPECT_EQ(apply_scope::protocol_number(""), std::nullopt);
    EXPECT_EQ(apply_scope::table_number("main"), 254U);
    EXPECT_EQ(apply_scope::table_number("local"), 255U);
    EXPECT_EQ(apply_scope::table_number("default"), 253U);
    EXPECT_EQ(apply_scope::table_number("51820"), 51820U);
    EXPECT_EQ(apply_scope::table_number("4294967295"), 4294967295U);
    EXPECT_EQ(apply_scope::table_number("4294967296"), std::nullopt);
    EXPECT_EQ(apply_scope::table_number("100x"), std::nullopt);
    EXPECT_EQ(apply_scope::table_number("nosuchtable"), std::nullopt);
    EXPECT_EQ(apply_scope::table_number("all"), std::nullopt);  // not a table: leave --table out for all
}

TEST(ApplyScopeTest, TheUndoFilesTextReadsBackTheSame)
{
    apply_scope::scope s;
    EXPECT_EQ(apply_scope::to_options(s), "");
    EXPECT_EQ(apply_scope::from_options(""), s);
    s.protocols = {12, 16};
    s.include_kernel = true;
    s.tables = {100, 254};
    EXPECT_EQ(apply_scope::to_options(s), "--proto 12 --proto 16 --include-kernel --table 100 --table 254");
    EXPECT_EQ(apply_scope::from_options(apply_scope::to_options(s)), s);
    s = {};
    s.all_protocols = true;
    EXPECT_EQ(apply_scope::from_options(apply_scope::to_options(s)), s);
    EXPECT_EQ(apply_scope::describe(s), "every protocol but kernel; every table");
    EXPECT_EQ(apply_scope::describe({}), "protocols unspec, boot, static; every table");
    for (const char* bad : {"--proto", "--proto bird", "--table -1", "--what", "--proto 300"})
        EXPECT_EQ(apply_scope::from_options(bad), std::nullopt) << bad;
}

}  // namespace
