// Error replies are bounded where they are written: whatever a refusal holds, its reply stays
// within the bound, remains one JSON envelope with its own members, and marks what it left out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "web/error_bounds.h"
#include "web/http.h"

namespace quorvel::testing {
namespace {

using json = nlohmann::json;

json envelope(const json& error) {
    return {{"success", false}, {"code", 400}, {"message", "数据验证失败"}, {"error", error}};
}

// Whether `v` (or anything inside it) carries one of the markers of a cut.
bool marked(const json& v) {
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        return s.size() >= 6 && (s.compare(s.size() - 6, 6, " [cut]") == 0 ||
                                 s.find("more entries cut]") != std::string::npos);
    }
    if (v.is_object() && v.contains("_cut")) return true;
    if (!v.is_structured()) return false;
    for (const auto& item : v) {
        if (marked(item)) return true;
    }
    return false;
}

TEST(ErrorReplies, EveryShapeOfLargeRefusalIsCutWithinTheBoundAndMarked) {
    json many_items = json::object();
    for (int i = 0; i < 100000; ++i) many_items[std::to_string(i)] = json::array({"Invalid input type."});
    json long_list = json::array();
    for (int i = 0; i < 50000; ++i) long_list.push_back({{"field", "f" + std::to_string(i)}, {"message", "bad"}});
    std::string long_text;
    for (int i = 0; i < 100000; ++i) long_text += "é\"";  // each written as \u00e9\"
    const struct {
        const char* label;
        json error;
    } cases[] = {
        {"one long text, longer still when written", long_text},
        {"a nested object of item errors", {{"records", many_items}}},
        {"a long list", long_list},
        {"several large members", {{"a", many_items}, {"b", long_list}, {"c", "short"}}},
    };
    for (const std::size_t limit : {web::kDefaultMaxErrorReplyBytes, web::kMinErrorReplyBytes}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + ", limit " + std::to_string(limit));
            const std::string text = web::bounded_error_text(envelope(c.error), limit);
            EXPECT_LE(text.size(), limit);
            ASSERT_EQ(text.back(), '\n');
            const json reply = json::parse(text, nullptr, false);
            ASSERT_TRUE(reply.is_object()) << text.substr(0, 300);
            EXPECT_EQ(reply["success"], false);
            EXPECT_EQ(reply["code"], 400);
            EXPECT_EQ(reply["message"], "数据验证失败");
            EXPECT_TRUE(marked(reply["error"])) << text.substr(0, 300);
        }
    }

    // What is left out is counted: kept entries and the count make up the whole.
    const json reply = json::parse(web::bounded_error_text(envelope({{"records", many_items}}), 65536));
    const json& items = reply["error"]["records"];
    EXPECT_EQ(items["0"], json::array({"Invalid input type."}));
    EXPECT_EQ(items.size() - 1 + items["_cut"].get<std::size_t>(), many_items.size());
    const json list = json::parse(web::bounded_error_text(envelope(long_list), 65536))["error"];
    EXPECT_EQ(list.front(), long_list.front());
    const std::string last = list.back();
    EXPECT_EQ(last, "[" + std::to_string(long_list.size() - (list.size() - 1)) + " more entries cut]");
}

TEST(ErrorReplies, OnlyErrorRepliesPastTheBoundAreRewritten) {
    json big = json::array();
    for (int i = 0; i < 20000; ++i) big.push_back("entry " + std::to_string(i));
    // A success reply of any size is written whole; so is a refusal within the bound.
    EXPECT_EQ(web::json_response(big, 200).body, big.dump(-1, ' ', true) + "\n");
    const json small = envelope({{"records", {{"0", {"Invalid input type."}}}}});
    EXPECT_EQ(web::json_response(small, 400).body, small.dump(-1, ' ', true) + "\n");
    // A refusal past it is cut to it.
    const web::Response cut = web::json_response(envelope(big), 400);
    EXPECT_LE(cut.body.size(), web::max_error_reply_bytes());
    EXPECT_EQ(cut.status, 400);
    EXPECT_TRUE(marked(json::parse(cut.body)["error"]));
}

}  // namespace
}  // namespace quorvel::testing
