// Reply text: the writer gives byte for byte what nlohmann's dump gives with the reply settings
// (sorted keys, non-ASCII escaped, ill-formed UTF-8 replaced), and a page written item by item
// is the text of the same page built as one document.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "util/json_writer.h"
#include "web/envelope.h"

namespace {

using json = nlohmann::json;

// This is the reference text: indent -1 keeps it on one line, `true` escapes everything non-ASCII,
// and the replace handler substitutes U+FFFD where the default strict handler would throw on
// ill-formed UTF-8.
std::string library_text(const json& value) {
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
}
std::string written(const json& value) {
    std::string out;
    quorvel::util::append_json(out, value);
    return out;
}

TEST(ReplyText, WrittenAsTheLibraryDumpsIt) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    // Some literals are split because a hex escape takes every hex digit that follows: "\xbf"
    // joined to "b" would read as one escape, \xbfb. The text with a NUL inside passes its length,
    // 12, since a plain C string would end at the NUL.
    const std::vector<std::string> texts = {
        "",
        "plain",
        controls,
        "\x7f",
        "quote \" back \\ slash /",
        "\u00e9\u4e2d\u6587",
        "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xef\xbf\xbf \xf0\x90\x80\x80",
        std::string("nul \0 inside", 12),
        // ill-formed: stray continuation, bad leads, overlong, surrogate, above U+10FFFF,
        // sequences cut short in the middle and at the end
        "\x80",
        "a\xbf"
        "b",
        "\xc0\x80",
        "\xc1\xbf",
        "\xe0\x80\x80",
        "\xe0\x9f\xbf",
        "\xed\xa0\x80",
        "\xf0\x8f\xbf\xbf",
        "\xf4\x90\x80\x80",
        "\xf5\x80",
        "\xff\xfe",
        "\xc3",
        "\xe4\xb8",
        "\xf0\x9f\x98",
        "\xe4\xb8"
        "a",
        "\xf0\x9f"
        "\xc3\xa9",
        "ok\xff\xfe",
    };
    // The texts go in first, so values[i] is texts[i] for every index below texts.size(); the
    // object built further down relies on that order.
    json values = json::array();
    for (const auto& t : texts) values.push_back(t);
    // NaN and the infinities have no JSON form and the library dumps them as null, so the writer
    // must too. The largest uint64 does not fit a signed 64-bit integer, and -0.0 has to keep its
    // sign.
    for (json n : {json(0),
                   json(-1),
                   json(42),
                   json(std::numeric_limits<std::int64_t>::min()),
                   json(std::numeric_limits<std::int64_t>::max()),
                   json(std::numeric_limits<std::uint64_t>::max()),
                   json(0.0),
                   json(-0.0),
                   json(1.0),
                   json(0.1),
                   json(1e21),
                   json(1e-7),
                   json(123456.789),
                   json(1.0 / 3),
                   json(5e-324),
                   json(std::numeric_limits<double>::max()),
                   json(-2.5e-300),
                   json(std::nan("")),
                   json(std::numeric_limits<double>::infinity()),
                   json(-std::numeric_limits<double>::infinity()),
                   json(100000000000000000000.0)})
        values.push_back(n);
    json object = json::object();
    // Each text serves as its own key, so escaping is compared for member names as well as for
    // values.
    for (std::size_t i = 0; i < texts.size(); ++i) object[texts[i]] = values[i];
    object["nested"] = {
        {"list", json::array({nullptr, true, false, json::array(), json::object()})},
        {"\u540d", {{"z", 1}, {"a", "\u00e9"}}}};
    for (const json& v : {values, object, json(nullptr), json::array(), json::object()})
        EXPECT_EQ(written(v), library_text(v));
    // Going through the values one at a time lets a failure name the index that differs, which the
    // comparison of the whole array cannot.
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(written(values[i]), library_text(values[i])) << i;
    EXPECT_EQ(quorvel::web::dump_json(object), library_text(object));

    // Random bytes, weighted towards the ones that start, continue or break a sequence.
    const std::string bytes = std::string(
                                  "aZ\"\\/\x01\x1f\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf"
                                  "\xe0\xe1\xec\xed\xee\xef\xf0\xf1\xf3\xf4\xf5\xff") +
                              std::string(1, '\0');
    // The fixed seed gives the same texts on every run, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // The length is drawn once, from 0 to 11, so empty texts and sequences cut off at the end
        // both occur.
        for (std::size_t n = rng() % 12; n > 0; --n) text += bytes[rng() % bytes.size()];
        // The nested braces make an object with one member, its name and value both the random
        // text.
        const json doc = {{text, text}};
        // ASSERT ends the test at the first mismatch instead of reporting up to 20000 of them.
        ASSERT_EQ(written(doc), library_text(doc))
            << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
    }
}

TEST(ReplyText, PagesWrittenItemByItemAreTheTextOfTheWholePage) {
    std::vector<json> items;
    // Every item carries a non-ASCII key, an ill-formed byte and a floating-point number (0.0,
    // 0.5, 1.0), so both ways of building the page must escape, replace and format alike.
    for (int i = 0; i < 3; ++i)
        items.push_back({{"id", std::to_string(i)},
                         {"values", {{"\u540d", "\u4e2d \xff"}, {"n", i * 0.5}}},
                         {"computed_values", json::object()}});
    // Lists of none, one and three items cover the empty array, no separator and repeated
    // separators.
    for (const auto& list : {std::vector<json>{}, std::vector<json>{items[0]}, items}) {
        for (const auto& message :
             {std::string("fetch_success"), std::string("\u5df2\u8bd1 text")}) {
            // The argument's type picks the overload: the vector here, a single JSON array in the
            // next call. An empty vector converts to [] rather than null.
            const auto streamed = quorvel::web::paginated_response(list, 45, 3, 20, message);
            const auto whole = quorvel::web::paginated_response(json(list), 45, 3, 20, message);
            EXPECT_EQ(streamed.body, whole.body);
            EXPECT_EQ(streamed.status, whole.status);
            EXPECT_EQ(streamed.content_type, whole.content_type);
        }
    }
}

}  // namespace
