// Stored JSON documents: the fast reader gives the very document nlohmann's parser gives, and
// leaves to that parser every text it does not read the same way.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/json_limits.h"
#include "util/json_reader.h"

namespace {

using json = nlohmann::json;
using quorvel::util::kStoredJsonDepth;

// The same document with the same kind of number at every place. The one allowed difference:
// the text -0 reads as a signed zero in nlohmann and as an unsigned one here; the two compare
// equal and are written alike.
void expect_same(const json& got, const json& expected, const std::string& where = "$") {
    const bool zero =
        got.is_number_integer() && expected.is_number_integer() && got == 0 && expected == 0;
    if (!zero) {
        ASSERT_EQ(got.type(), expected.type()) << where;
    }
    ASSERT_EQ(got, expected) << where;
    if (got.is_object())
        for (auto it = got.begin(); it != got.end(); ++it)
            expect_same(it.value(), expected.at(it.key()), where + "." + it.key());
    if (got.is_array())
        for (std::size_t i = 0; i < got.size(); ++i)
            expect_same(got[i], expected[i], where + "[" + std::to_string(i) + "]");
}

// Reads single members of `text` without the whole document, where the reader takes it: each
// agrees with the member of the document parsed whole.
void check_members(const std::string& text) {
    json whole;
    const bool parsed = quorvel::util::parse_stored_json(text, whole);
    for (const char* name : {"a", "b", "c", "k", "e", "n", "\u540d\u79f0", ""}) {
        json member;
        bool found = true;
        if (!quorvel::util::read_member_fast(text, name, member, found, kStoredJsonDepth)) {
            EXPECT_TRUE(member.is_null()) << name;
            continue;
        }
        ASSERT_TRUE(parsed) << name;
        const bool present = whole.is_object() && whole.contains(name);
        EXPECT_EQ(found, present) << name;
        if (present) {
            expect_same(member, whole.at(name), name);
        } else {
            EXPECT_TRUE(member.is_null()) << name;
        }
    }
}

// Reads `text` both ways and compares; answers whether the text was JSON.
bool check(const std::string& text) {
    check_members(text);
    SCOPED_TRACE(text.size() > 200 ? text.substr(0, 200) + "..." : text);
    json expected;
    const bool expected_ok =
        quorvel::util::parse_json(text, expected, kStoredJsonDepth) == quorvel::util::JsonParse::Ok;
    json got;
    const bool ok = quorvel::util::parse_stored_json(text, got);
    EXPECT_EQ(ok, expected_ok);
    if (ok && expected_ok) expect_same(got, expected);
    if (!ok) {
        EXPECT_TRUE(got.is_null());
    }
    return ok;
}

// Makes `edits` random one-byte changes to `text` (replace, insert or delete), bytes drawn
// from `bytes`.
void damage(std::string& text, int edits, const std::string& bytes, std::mt19937& rng) {
    for (; edits > 0; --edits) {
        const std::size_t at = rng() % (text.size() + 1);
        const char c = bytes[rng() % bytes.size()];
        switch (rng() % 3) {
            case 0:
                if (at < text.size()) text[at] = c;
                break;
            case 1:
                text.insert(text.begin() + static_cast<long>(at), c);
                break;
            default:
                if (at < text.size()) text.erase(at, 1);
                break;
        }
    }
}

TEST(StoredJson, ReadAsTheLibraryReadsIt) {
    const std::vector<std::string> texts = {
        R"({"b":1,"a":{"y":[1,2,{"z":null}],"x":true},"c":false})",
        R"({"a":1,"a":2,"b":{"k":"first","k":"last"}})",  // a repeated name keeps its last value
        R"(  {  "a" : [ ] , "b" : { } , "c" : "" }  )",
        "{\"\u540d\u79f0\":\"\u4e2d\u6587 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\x7f\"}",
        R"({"e":"\ud83d\ude00 \u00e9 \u0000 \/ \b\f\n\r\t \" \\","u":"\uDBFF\uDFFF"})",
        R"(["\ud800"])",
        R"(["\udc00"])",
        R"(["\ud800\u0041"])",
        R"(["\ud800\ud800"])",
        "[\"tab\there\"]",
        "[\"ctl\x01\"]",
        "[\"bad \xff\xfe\"]",
        "[\"\xed\xa0\x80\"]",
        "[\"\xc0\x80\"]",
        "[\"\xf0\x9f\x98\"]",
        R"([0,-0,1,-1,9223372036854775807,9223372036854775808,18446744073709551615])",
        R"([-9223372036854775808,-9223372036854775809,18446744073709551616])",
        R"([123456789012345678901234567890,-123456789012345678901234567890])",
        R"([0.0,-0.0,1.0,0.1,1e5,1E+2,1e-400,-1e-400,5e-324,1.7976931348623157e308])",
        R"([2.2250738585072011e-308,100000000000000000000.0,3.141592653589793238462643])",
        "[1e400]",
        "[-1e400]",
        "[01]",
        "[1.]",
        "[.5]",
        "[+1]",
        "[1,]",
        R"({"a":1,})",
        "\xef\xbb\xbf{\"a\":1}",
        "",
        " ",
        "nul",
        "1 2",
        "{} {}",
        "{\"a\":1}x",
        "\"just a text\"",
        "42",
        "-7",
        "3.5",
        "true",
        "null",
        "[]",
        "{}",
        R"("{\"inner\": \"json\"}")",
        "not json at all",
        "bad \xc3\x28 text",
    };
    for (const auto& text : texts) check(text);

    // The reader itself takes the ordinary documents rather than handing them on.
    for (const char* text : {R"({"b":1,"a":[true,null,"x",1.5,-2]})", "\"\u4e2d\"", "[0,-0]"}) {
        json out;
        EXPECT_TRUE(quorvel::util::read_json_fast(text, out, kStoredJsonDepth)) << text;
    }
    // So does the member reader: a name written with escapes is the name, the last one counts.
    json member;
    bool found = false;
    ASSERT_TRUE(quorvel::util::read_member_fast(R"({"\u0061":"2020-01-01","b":1,"a":"x"})", "a",
                                                member, found, kStoredJsonDepth));
    EXPECT_TRUE(found);
    EXPECT_EQ(member, "x");
    ASSERT_TRUE(quorvel::util::read_member_fast("[1]", "a", member, found, kStoredJsonDepth));
    EXPECT_FALSE(found);
}

// Documents with one byte changed, inserted or removed: whatever the change makes of them, both
// readers agree.
TEST(StoredJson, DamagedDocumentsReadAsTheLibraryReadsThem) {
    const std::vector<std::string> seeds = {
        "{\"a\":[1,-2,3.5e3,\"x\\u00e9\\ud83d\\ude00\"],\"b\":{\"c\":null,\"d\":true}}",
        "{\"\u540d\":\"\u4e2d\u6587 \xf0\x9f\x98\x80\",\"n\":18446744073709551615}",
    };
    const std::string bytes = std::string("\"\\{}[],:-+.0123456789eEtfnu ") +
                              "\x00\x01\x7f\x80\xbf\xc2\xe0\xed\xf0\xf4\xff" + std::string(1, '\0');
    std::mt19937 rng(20240314);
    int read = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = seeds[round % seeds.size()];
        damage(text, 1 + round % 3, bytes, rng);
        (check(text) ? read : refused) += 1;
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(read, 100);
    EXPECT_GT(refused, 100);
}

TEST(StoredJson, DeepAndLargeDocuments) {
    auto nested = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    check(nested(kStoredJsonDepth));
    // One level more: the innermost list comes back as its text, the rest as it was stored.
    json deep;
    ASSERT_TRUE(quorvel::util::parse_stored_json(nested(kStoredJsonDepth + 1), deep));
    const json* level = &deep;
    std::size_t depth = 0;
    while (level->is_array()) {
        level = &level->front();
        ++depth;
    }
    EXPECT_EQ(depth, kStoredJsonDepth);
    EXPECT_EQ(*level, "[]");
    // A member beside lists nested deeper than the member reader goes is left to the parser,
    // as is a member nested too deep itself.
    json member;
    bool found = false;
    EXPECT_FALSE(
        quorvel::util::read_member_fast("{\"a\":1,\"b\":" + nested(kStoredJsonDepth + 1) + "}", "a",
                                        member, found, kStoredJsonDepth));
    EXPECT_FALSE(quorvel::util::read_member_fast("{\"a\":" + nested(600) + "}", "a", member, found,
                                                 kStoredJsonDepth));
    EXPECT_TRUE(quorvel::util::read_member_fast("{\"a\":1,\"b\":" + nested(100) + "}", "a", member,
                                                found, kStoredJsonDepth));
    EXPECT_EQ(member, 1);
    // A document too large for the fast reader is read by the library's parser.
    json big = json::object();
    for (int i = 0; i < 3000; ++i)
        big["k" + std::to_string(i)] = "\u4e2d value " + std::to_string(i);
    const std::string text = big.dump();
    ASSERT_GT(text.size(), 64u * 1024);
    check(text);
}

// One member found in the text of an object: when the reader answers, it agrees with reading the
// whole document, and replacing the member's text gives the document with that member replaced
// (the very text writing it whole gives, for a text written that way).
void check_member(const std::string& text, const std::string& name, bool answers) {
    SCOPED_TRACE(text.size() > 200 ? text.substr(0, 200) + "..." : text);
    SCOPED_TRACE(name);
    const auto at = quorvel::util::find_member_text(text, name, kStoredJsonDepth);
    ASSERT_EQ(at.has_value(), answers);
    if (!at) return;
    json whole;
    ASSERT_TRUE(quorvel::util::parse_stored_json(text, whole));
    ASSERT_TRUE(whole.is_object());
    ASSERT_EQ(at->found, whole.contains(name));
    if (!at->found) return;
    json member;
    ASSERT_TRUE(
        quorvel::util::parse_stored_json(text.substr(at->begin, at->end - at->begin), member));
    expect_same(member, whole[name]);
    const json replacement = {{"new", "\u4e2d \"q\""}, {"n", 1.5}};
    const std::string spliced =
        text.substr(0, at->begin) + replacement.dump() + text.substr(at->end);
    json after;
    ASSERT_TRUE(quorvel::util::parse_stored_json(spliced, after));
    whole[name] = replacement;
    EXPECT_EQ(after, whole);
    if (text == json::parse(text).dump()) {
        EXPECT_EQ(spliced, whole.dump());
    }
}

TEST(StoredJson, OneMemberFoundInTheText) {
    const std::string deep =
        std::string(kStoredJsonDepth - 1, '[') + std::string(kStoredJsonDepth - 1, ']');
    const std::string too_deep =
        std::string(kStoredJsonDepth, '[') + std::string(kStoredJsonDepth, ']');
    json big = json::object();
    for (int i = 0; i < 3000; ++i) big["k" + std::to_string(i)] = "value " + std::to_string(i);
    struct Case {
        std::string text, name;
        bool answers;
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"k":12.5,"z":[1,{"k":2}]})", "k", true},
        {R"({"a":"k","b":{"k":1},"c":["k"]})", "k", true},  // only the top level counts
        {R"({"a":1})", "k", true},
        {"{}", "k", true},
        {R"(  { "a" : [ "]\"}" , { } ] ,  "k" :  -3e2 , "z":null }  )", "k", true},
        {R"({"k":"x\"},\\","z":1})", "k", true},
        {R"({"z":{"y":[{"k":"}"}]},"k":{"a":[1,[2]]}})", "k", true},
        {"{\"\u540d\":\"\u4e2d\",\"k\":\"\xf0\x9f\x98\x80\"}", "k", true},
        {"{\"\u540d\":[true,false,null],\"k\":false}", "\u540d", true},
        {R"({"k":[],"kk":{}})", "kk", true},
        {"{\"a\":" + deep + ",\"k\":0}", "k", true},
        // The whole document is read instead.
        {"{\"a\":" + too_deep + ",\"k\":0}", "k", false},
        {R"({"k":1,"k":2})", "k", false},  // repeated
        {R"({"\u006b":1})", "k", false},   // a name written with escapes
        {R"({"a\"b":1,"k":2})", "k", false},
        {R"([{"k":1}])", "k", false},  // not an object
        {R"("{\"k\":1}")", "k", false},
        {"12", "k", false},
        {R"({"k":1,})", "k", false},  // not JSON
        {R"({"k":1)", "k", false},
        {"{\"k\":\"bad \xff\"}", "k", false},
        {"", "k", false},
        {big.dump(), "k7", false},  // larger than the fast reader takes
    };
    for (const auto& c : cases) check_member(c.text, c.name, c.answers);

    // Damaged documents: whatever the reader answers agrees with reading them whole.
    const std::string seed = "{\"a\":[1,\"k\",{\"k\":2}],\"k\":\"x\\\"y\",\"z\":{\"c\":null}}";
    const std::string bytes = "\"\\{}[],:-.019eknx \xff";
    std::mt19937 rng(20261215);
    int answered = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = seed;
        damage(text, 1 + round % 2, bytes, rng);
        const bool answers =
            quorvel::util::find_member_text(text, "k", kStoredJsonDepth).has_value();
        answered += answers ? 1 : 0;
        check_member(text, "k", answers);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(answered, 300);
}

}  // namespace
