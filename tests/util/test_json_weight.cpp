// What a JSON text weighs once parsed: by the kinds and number of its values, not by its size,
// and the same however the text is cut into pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json_limits.h"

using namespace quorvel;

namespace {

std::int64_t weigh(std::string_view text) {
    util::JsonWeight w;
    w.feed(text);
    return w.bytes();
}

// `item` repeated `n` times in a list under a member, as a batch body carries its records.
std::string list_of(const std::string& item, int n) {
    std::string text = "{\"records\":[";
    for (int i = 0; i < n; ++i) {
        if (i) text += ',';
        text += item;
    }
    return text + "]}";
}

// Each shape's weight per item lies between what the parsed value takes at the least (16 bytes
// of value, plus its list, map, member node or string allocations) and a bound a little above.
TEST(JsonWeight, EachShapeWeighsWhatItsValuesTake) {
    struct Case {
        std::string item;
        std::int64_t low, high;  // bytes per item
    } cases[] = {
        {"{}", 64, 96},
        {"[]", 48, 80},
        {"0", 16, 32},
        {"null", 16, 32},
        {"-1.5e10", 16, 32},
        {"\"a\"", 48, 64},
        {"\"" + std::string(100, 'a') + "\"", 150, 220},
        {"{\"a\":0}", 144, 176},
        {"{\"a\":{\"b\":[1,2]}}", 300, 400},
        {"\"{[,:]}\"", 48, 64},      // brackets inside a string are text
        {"\"a\\\"b\\\\\"", 48, 64},  // escaped quote and backslash
        {"{\"" + std::string(40, 'k') + "\":true}", 144 + 40, 176 + 80},  // a long member name
    };
    const int n = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        const std::int64_t per_item = (weigh(list_of(c.item, n)) - weigh(list_of(c.item, 0))) / n;
        EXPECT_GE(per_item, c.low);
        EXPECT_LE(per_item, c.high);
    }
}

// Dense texts weigh many times their size, texts of long strings about their size.
TEST(JsonWeight, DenseTextsWeighManyTimesTheirSize) {
    const std::string dense = list_of("{}", 100000);
    EXPECT_GT(weigh(dense), 20 * static_cast<std::int64_t>(dense.size()));
    const std::string zeros = "[" + list_of("0", 100000).substr(12);
    EXPECT_GT(weigh(zeros), 10 * static_cast<std::int64_t>(zeros.size()));
    const std::string strings =
        list_of("{\"values\":{\"x\":\"" + std::string(40000, 'a') + "\"}}", 100);
    EXPECT_LT(weigh(strings), 2 * static_cast<std::int64_t>(strings.size()));
    EXPECT_GT(weigh(strings), static_cast<std::int64_t>(strings.size()));
}

// A text fed in pieces cut anywhere (inside a string, an escape, a number, between a name and
// its value) weighs what it weighs whole.
TEST(JsonWeight, PiecesCutAnywhereWeighTheSame) {
    const std::vector<std::string> texts = {
        R"({"records":[{"values":{"name":"a \"quoted\" \\ name","n":-12.5e3,"ok":true}},[],{}]})",
        R"([["{",":"],{"k\\":"v\\\\"},null,  12 , "long string past fifteen bytes"])",
        list_of("{\"a\":[0,{\"b\":\"" + std::string(30, 'x') + "\"}]}", 20),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const std::int64_t whole = weigh(text);
        for (std::size_t size : {1u, 2u, 3u, 7u, 64u}) {
            util::JsonWeight w;
            for (std::size_t at = 0; at < text.size(); at += size)
                w.feed(std::string_view(text).substr(at, size));
            EXPECT_EQ(w.bytes(), whole) << "pieces of " << size;
        }
    }
}

}  // namespace
