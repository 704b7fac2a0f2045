// Refusals of lists checked item by item stay small: the first items with errors are reported
// one by one and the rest counted in one entry; a list longer than its route takes is refused
// before its items are checked; and no error reply grows past its bound, whatever it lists.
#include <tuple>

#include "records_fixture.h"
#include "util/json_limits.h"
#include "web/error_bounds.h"

namespace quorvel::testing::records_tests {
namespace {

class BoundedRefusals : public RecordsTest {};

// `count` entries, every `stride`-th of them `bad` and the others `good`.
json list_of(std::size_t count, const json& good, const json& bad, std::size_t stride = 1) {
    json list = json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back(i % stride == 0 ? bad : good);
    return list;
}

// The per-item errors that the bound keeps: the first 20 bad indexes, each with `text`, and the
// summary of the others when there are any.
json expected_items(std::size_t count, std::size_t stride, const std::string& text) {
    json items = json::object();
    std::size_t bad = 0;
    for (std::size_t i = 0; i < count; i += stride, ++bad)
        if (bad < web::kDefaultMaxItemErrors) items[std::to_string(i)] = json::array({text});
    if (bad > web::kDefaultMaxItemErrors)
        items["_more"] = json::array(
            {std::to_string(bad - web::kDefaultMaxItemErrors) +
             (bad - web::kDefaultMaxItemErrors == 1 ? " more item has errors."
                                                    : " more items have errors.")});
    return items;
}

TEST_F(BoundedRefusals, ItemErrorsAreBoundedAndOverLongListsRefusedWithTheirMessage) {
    const User owner = make_user("bounded");
    const std::string base = create_base(owner);
    const std::string table = create_table(owner, base);
    const std::string batch = "/api/tables/" + table + "/records/batch";
    const std::string values_text = "Invalid input type.", id_text = "Not a valid string.";
    const json record = {{"values", json::object()}};
    const std::string id = util::uuid4();

    struct Case {
        std::string label, method, path;
        json body;
        std::string list;              // the member whose item errors are answered
        std::size_t count, stride;     // the list's length and which entries are bad
        std::string text;              // each bad item's error
    };
    const std::vector<Case> cases = {
        {"20 bad records: all reported", "POST", batch,
         {{"records", list_of(20, record, 0)}}, "records", 20, 1, values_text},
        {"21 bad records: one summed", "POST", batch,
         {{"records", list_of(21, record, 0)}}, "records", 21, 1, values_text},
        {"1000 bad records", "POST", batch,
         {{"records", list_of(1000, record, 0)}}, "records", 1000, 1, values_text},
        {"every third record bad", "POST", batch,
         {{"records", list_of(100, record, "x", 3)}}, "records", 100, 3, values_text},
        {"1000 bad ids", "PUT", "/api/records/batch",
         {{"record_ids", list_of(1000, id, 0)}, {"values", json::object()}}, "record_ids", 1000, 1,
         id_text},
        {"every other id bad", "PUT", "/api/records/batch",
         {{"record_ids", list_of(60, id, nullptr, 2)}, {"values", json::object()}}, "record_ids",
         60, 2, id_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const HttpReply r = call(owner, c.method, c.path, c.body);
        ASSERT_EQ(r.status, 400) << r.body.substr(0, 400);
        const json reply = r.body_json();
        EXPECT_EQ(reply["message"], zh("data_validation_failed"));
        EXPECT_EQ(reply["error"], json({{c.list, expected_items(c.count, c.stride, c.text)}}));
    }

    // The view routes' lists are bounded the same way.
    const HttpReply view = call(owner, "POST", "/api/tables/" + table + "/views",
                                {{"name", "V"}, {"type", "table"}, {"hidden_fields", list_of(45, "f", 7)}});
    ASSERT_EQ(view.status, 400) << view.body.substr(0, 400);
    EXPECT_EQ(view.body_json()["error"],
              json({{"hidden_fields", expected_items(45, 1, id_text)}}));

    // A list longer than the batch takes is refused with the route's own message, whatever its
    // items are, and nothing is written.
    const std::size_t records_before = count_rows("records");
    for (const auto& [method, path, body, key] : std::vector<std::tuple<std::string, std::string, json, std::string>>{
             {"POST", batch, {{"records", list_of(1001, record, 0)}}, "batch_create_more_than_records_time"},
             {"POST", batch, {{"records", list_of(5000, record, record)}}, "batch_create_more_than_records_time"},
             {"PUT", "/api/records/batch", {{"record_ids", list_of(1001, id, 0)}, {"values", json::object()}},
              "batch_update_more_than_records_time"},
             {"PUT", "/api/records/batch", {{"record_ids", list_of(1001, id, 0)}}, "batch_update_more_than_records_time"},
             {"DELETE", "/api/records/batch", {{"record_ids", list_of(1001, id, 0)}},
              "batch_delete_more_than_records_time"},
         }) {
        SCOPED_TRACE(method + " " + key);
        const HttpReply r = call(owner, method, path, body);
        EXPECT_EQ(r.status, 400) << r.body.substr(0, 400);
        const json reply = r.body_json();
        EXPECT_EQ(reply["message"], zh(key));
        EXPECT_FALSE(reply.contains("error")) << r.body.substr(0, 400);
    }
    EXPECT_EQ(count_rows("records"), records_before);

    // A refusal that lists one error per unknown member (no list bound applies) is cut down to
    // the reply bound, keeps its envelope and says what it left out.
    json unknown = {{"records", json::array({record})}};
    for (int i = 0; i < 20000; ++i) unknown["unknown_member_" + std::to_string(i)] = 0;
    const HttpReply cut = call(owner, "POST", batch, unknown);
    EXPECT_EQ(cut.status, 400);
    EXPECT_LE(cut.body.size(), web::kDefaultMaxErrorReplyBytes);
    const json reply = json::parse(cut.body, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << cut.body.substr(0, 400);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["code"], 400);
    EXPECT_EQ(reply["message"], zh("data_validation_failed"));
    const json& errors = reply["error"];
    ASSERT_TRUE(errors.is_object());
    EXPECT_GT(errors.size(), 100u);
    ASSERT_TRUE(errors.contains("_cut"));
    EXPECT_EQ(errors["_cut"].get<std::size_t>() + errors.size() - 1, 20000u);
    EXPECT_EQ(errors["unknown_member_0"], json::array({"Unknown field."}));
}

// A batch body is parsed keeping only the items of a member list that show it is too long; the
// rest of the document is read as sent, and the items skipped must still be well formed.
TEST(BoundedParse, MemberListsKeepTheirFirstItemsAndTheRestOfTheDocumentIsWhole) {
    std::string deep = "1";
    for (int i = 0; i < 70; ++i) deep = "[" + deep + "]";
    const struct {
        std::string text;
        std::size_t items;
        util::JsonParse result;
        json kept;
    } cases[] = {
        {R"({"a":[1,2,3,4,5],"b":{"c":[1,2,3,4,5]},"d":5})", 3, util::JsonParse::Ok,
         {{"a", {1, 2, 3}}, {"b", {{"c", {1, 2, 3, 4, 5}}}}, {"d", 5}}},
        {R"({"a":[[1,[2]],{"x":[1,2,3,4]},3,{"k":{"y":[1]}},[5]],"z":[1]})", 2, util::JsonParse::Ok,
         json::parse(R"({"a":[[1,[2]],{"x":[1,2,3,4]}],"z":[1]})")},
        {R"({"a":[{"k":1},{"k":2},{"k":3}],"b":"after"})", 1, util::JsonParse::Ok,
         json::parse(R"({"a":[{"k":1}],"b":"after"})")},
        {R"([1,2,3,4])", 2, util::JsonParse::Ok, {1, 2, 3, 4}},  // only an object's members
        {R"({"a":[1,2,3,}]})", 1, util::JsonParse::Malformed, nullptr},
        {R"({"a":[1,2,)" + deep + "]}", 1, util::JsonParse::TooDeep, nullptr},
        {R"({"a":[1,2,3]})", util::kEveryItem, util::JsonParse::Ok, {{"a", {1, 2, 3}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        json got;
        EXPECT_EQ(util::parse_json(c.text, got, util::kClientJsonDepth, c.items), c.result);
        EXPECT_EQ(got, c.kept);
    }
}

}  // namespace
}  // namespace quorvel::testing::records_tests
