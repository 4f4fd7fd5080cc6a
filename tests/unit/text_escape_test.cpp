// SPDX-License-Identifier: MIT
// What reaches the terminal from a name: C0 and C1 controls in both their
// forms, and the bidirectional overrides and isolates, are escaped; every
// other text, valid UTF-8 or not, is kept.
#include "kinds/route/compare.h"
#include "text/escape.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <linux/rtnetlink.h>
#include <string>

namespace {

TEST(TextEscape, ControlsAndDirectionChangesAreEscapedAndTheRestKept)
{
    const struct {
        const char* name;
        std::string raw, shown;
    } rows[] = {
        {"plain", "eth0", "eth0"},
        {"C0 and DEL", std::string("a\x1b[2Jb\x7f\t", 8), "a\\x1b[2Jb\\x7f\\x09"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"raw C1 CSI",
         "a\x9b"
         "31mb",
         "a\\x9b31mb"},
        {"raw C1 bounds", "\x80\x9f", "\\x80\\x9f"},
        {"raw bytes above C1", "\xa0\xff", "\xa0\xff"},
        {"UTF-8 C1 CSI",
         "a\xc2\x9b"
         "31m",
         "a\\u{009b}31m"},
        {"UTF-8 C1 bounds", "\xc2\x80\xc2\x9f", "\\u{0080}\\u{009f}"},
        {"UTF-8 NBSP after C1", "\xc2\xa0", "\xc2\xa0"},
        {"right-to-left override", "evil\xe2\x80\xaegnp.exe", "evil\\u{202e}gnp.exe"},
        {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
         "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
        {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"neighbours kept", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"other UTF-8 kept", "r\xc3\xa9seau-\xe2\x82\xac-\xf0\x9f\x98\x80",
         "r\xc3\xa9seau-\xe2\x82\xac-\xf0\x9f\x98\x80"},
        // A UTF-8 sequence cut short leaves its bytes raw, C1 ones escaped.
        {"cut sequence", "\xe2\x80", "\xe2\\x80"},
        {"overlong C1", "\xe0\x82\x9b", "\xe0\\x82\\x9b"},
        {"lone continuation", "a\x9b", "a\\x9b"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(text_escape::escape_control(row.raw), row.shown) << row.name;
        std::string appended = "x:";
        text_escape::append_escaped(appended, row.raw);
        EXPECT_EQ(appended, "x:" + row.shown) << row.name;
    }
}

// A congestion control name from a snapshot file reaches diff's text
// escaped once, and its JSON raw, for JSON's own escaping (not "\\x1b").
TEST(TextEscape, DiffEscapesACongestionControlNameOnceInTextAndNotInJson)
{
    route_payload::route_info saved, live;
    saved.metrics.push_back({RTAX_CC_ALGO, 0, "cu\x1b[2Jbic\xe2\x80\xae"});
    live.metrics.push_back({RTAX_CC_ALGO, 0, "cubic"});
    const std::vector<field_difference> differences = route_diff::differences(saved, {}, live, {});
    ASSERT_EQ(differences.size(), 1u);
    const route_diff::change c{'~', saved, "default", differences};

    std::string text;
    route_diff::append_text(text, c);
    EXPECT_EQ(text, "~ default: metrics congctl cu\\x1b[2Jbic\\u{202e} -> congctl cubic\n");

    std::string json;
    route_diff::append_json(json, c);
    const nlohmann::json parsed = nlohmann::json::parse(json);
    EXPECT_EQ(parsed["differences"][0]["file"], "congctl cu\x1b[2Jbic\xe2\x80\xae") << json;
    EXPECT_EQ(json.find("\\\\"), std::string::npos) << json;
}

}  // namespace
