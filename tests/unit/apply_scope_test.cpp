// SPDX-License-Identifier: MIT
// The scope of an apply: which protocols and tables it owns, the words it
// takes them by, and the undo file's text of it read back.
#include "commands/apply/scope.h"

#include <gtest/gtest.h>

namespace {

// Follows a scope through the functions that make and use it: selection builds one from words,
// both cuts two down to what they share, to_options and from_options carry it through text, and
// describe puts it into words. The ownership queries are the meaning the other forms have to
// preserve. The default-constructed scope is the reference: it owns protocols 0, 3 and 4 in every
// table, and its option text is empty. Input that cannot be read and scopes with nothing in common
// come back as nullopt, which is not the same as that empty text. The tests share no state and can
// run in any order.
TEST(ApplyScopeTest, ProtocolsOwnedByEachOption)
{
    apply_scope::scope usual, bird, all, all_and_kernel;
    bird.protocols = {12};
    all.all_protocols = true;
    all_and_kernel.all_protocols = all_and_kernel.include_kernel = true;
    struct row {
        // A reference, so the scopes must be declared before the rows and outlive them.
        const apply_scope::scope& scope;
        std::vector<uint8_t> owned, not_owned;
    };
    // Naming bird replaces the default protocols instead of adding to them, so 0, 3 and 4 are then
    // not owned. Kernel, 2, stays out even with all_protocols until include_kernel is set.
    const row rows[] = {
        {usual, {0, 3, 4}, {2, 12, 16, 186}},
        {bird, {12}, {0, 2, 3, 4, 16}},
        {all, {0, 3, 4, 12, 16, 186, 255}, {2}},
        {all_and_kernel, {0, 2, 3, 4, 12, 255}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(apply_scope::to_options(r.scope));
        // The value is widened for the message, since a uint8_t would be printed as a character.
        for (const uint8_t p : r.owned)
            EXPECT_TRUE(r.scope.owns_protocol(p)) << int{p};
        for (const uint8_t p : r.not_owned)
            EXPECT_FALSE(r.scope.owns_protocol(p)) << int{p};
    }
    // An empty table list means no restriction. The first table named turns it into a closed list,
    // so 255 is no longer owned.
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
    // A protocol has to fit in one byte; 256 must be turned down and not wrap to 0, which is a
    // valid protocol.
    EXPECT_EQ(apply_scope::protocol_number("256"), std::nullopt);
    EXPECT_EQ(apply_scope::protocol_number("-1"), std::nullopt);
    EXPECT_EQ(apply_scope::protocol_number("nosuch"), std::nullopt);
    EXPECT_EQ(apply_scope::protocol_number(""), std::nullopt);
    EXPECT_EQ(apply_scope::table_number("main"), 254U);
    EXPECT_EQ(apply_scope::table_number("local"), 255U);
    EXPECT_EQ(apply_scope::table_number("default"), 253U);
    EXPECT_EQ(apply_scope::table_number("51820"), 51820U);
    // The largest 32-bit number is still a table, and one more has to fail instead of wrapping to
    // 0.
    EXPECT_EQ(apply_scope::table_number("4294967295"), 4294967295U);
    EXPECT_EQ(apply_scope::table_number("4294967296"), std::nullopt);
    // The whole word must be a number; reading just the leading 100 would pick a table the user
    // did not name.
    EXPECT_EQ(apply_scope::table_number("100x"), std::nullopt);
    EXPECT_EQ(apply_scope::table_number("nosuchtable"), std::nullopt);
    EXPECT_EQ(apply_scope::table_number("all"), std::nullopt);  // not a table: leave --table out for all
}

// --table and --proto of show, save, diff and restore own every protocol
// unless --proto names some; what two scopes share is what each owns, in
// the words of the one whose protocols they are.
TEST(ApplyScopeTest, SelectionsAndWhatTwoScopesShare)
{
    // Without --proto a selection owns kernel too, unlike the default scope of an apply.
    const apply_scope::scope every = apply_scope::selection({}, {});
    EXPECT_TRUE(apply_scope::whole(every));
    EXPECT_TRUE(every.owns_protocol(2) && every.owns_protocol(0) && every.owns_protocol(255));
    const apply_scope::scope t100 = apply_scope::selection({}, {"100", "100"});
    EXPECT_EQ(t100.tables, std::vector<uint32_t>{100});
    EXPECT_FALSE(apply_scope::whole(t100));
    // Duplicates are dropped after names become numbers, so "bird" and "12" are one entry, and the
    // order of first mention stays. Kernel is owned here by being named, with include_kernel still
    // off.
    const apply_scope::scope bird_main = apply_scope::selection({"bird", "12", "kernel"}, {"main"});
    EXPECT_EQ(bird_main.protocols, (std::vector<uint8_t>{12, 2}));
    EXPECT_FALSE(bird_main.all_protocols || bird_main.include_kernel);
    EXPECT_TRUE(bird_main.owns_protocol(2));
    EXPECT_FALSE(bird_main.owns_protocol(4));

    apply_scope::scope usual, all;
    all.all_protocols = true;
    apply_scope::scope t200 = every;
    t200.tables = {200, 100};
    struct row {
        const char* name;
        apply_scope::scope a, b;
        // No value means that nothing is shared; an empty string means that the shared part is the
        // default scope.
        std::optional<std::string> shared;  // to_options of what both own; none when nothing
    };
    // In "kernel beside bird" the first scope does not own kernel, so only 12 remains of {12, 2}.
    // In "some of the default protocols" the default 0, 3, 4 meets 4, 12, 0 and leaves 0 and 4, in
    // the default's order and not in the order they were named.
    const row rows[] = {
        {"the default scope and a table", usual, t100, "--table 100"},
        {"tables in the first's order", t200, apply_scope::selection({}, {"100", "200"}),
         "--all-protocols --include-kernel --table 200 --table 100"},
        {"no table in common", t100, apply_scope::selection({}, {"200"}), std::nullopt},
        {"the default scope and bird", usual, apply_scope::selection({"bird"}, {}), std::nullopt},
        {"kernel beside bird", all, bird_main, "--proto 12 --table 254"},
        {"some of the default protocols", usual, apply_scope::selection({"static", "bird", "unspec"}, {}),
         "--proto 0 --proto 4"},
        {"every protocol and the default ones", every, usual, ""},
    };
    for (const row& r : rows) {
        const std::optional<apply_scope::scope> s = apply_scope::both(r.a, r.b);
        EXPECT_EQ(s.has_value(), r.shared.has_value()) << r.name;
        // The check above does not stop the test, so both values are tested before they are read.
        if (s && r.shared) {
            EXPECT_EQ(apply_scope::to_options(*s), *r.shared) << r.name;
        }
    }
}

TEST(ApplyScopeTest, TheUndoFilesTextReadsBackTheSame)
{
    apply_scope::scope s;
    EXPECT_EQ(apply_scope::to_options(s), "");
    // Empty text is a valid scope, the default one, and must not be taken for a failed read.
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
    s.include_kernel = true;
    EXPECT_EQ(apply_scope::describe(s), "every protocol; every table");
    // The text form takes numbers only: "--proto bird" fails here although protocol_number knows
    // the name. The others are a missing value, a negative number, an unknown option and a
    // protocol above 255.
    for (const char* bad : {"--proto", "--proto bird", "--table -1", "--what", "--proto 300"})
        EXPECT_EQ(apply_scope::from_options(bad), std::nullopt) << bad;
}

}  // namespace
