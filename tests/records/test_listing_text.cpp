// Listing replies: the text of a page is the library's own text of its document, and values
// that an older writer or an import left in the rows read as the library reads them.
#include "links/link_service.h"
#include "records_fixture.h"
#include "util/json_limits.h"

namespace quorvel::testing::records_tests {
namespace {

class ListingText : public RecordsTest {};

TEST_F(ListingText, PagesAreTheLibrarysTextAndStoredValuesReadAsItReadsThem) {
    User owner = make_user("owner");
    const std::string base = create_base(owner);
    const std::string a = create_table(owner, base, "A"), b = create_table(owner, base, "B");
    const std::string note = create_field(owner, a, {{"name", "Note"}, {"type", "long_text"}});
    const std::string num = create_field(owner, a, {{"name", "Num"}, {"type", "number"}});
    const std::string title =
        create_field(owner, b, {{"name", "Title"}, {"type", "single_line_text"}});
    const std::string link = create_field(
        owner, a,
        {{"name", "Link"},
         {"type", "link_to_record"},
         {"config", {{"linkedTableId", b}, {"bidirectional", true}, {"displayFieldId", title}}}});
    const std::string back =
        create_field(owner, b,
                     {{"name", "Back"},
                      {"type", "link_to_record"},
                      {"config", {{"linkedTableId", a}, {"inverseFieldId", link}}}});
    auto [relation, why] =
        links::LinkService::create_link_relation({{"source_table_id", a},
                                                  {"target_table_id", b},
                                                  {"source_field_id", link},
                                                  {"target_field_id", back},
                                                  {"relationship_type", "many_to_many"},
                                                  {"bidirectional", true}});
    ASSERT_FALSE(relation.is_null()) << why.value_or("");
    store::end_session();
    create_field(owner, a,
                 {{"name", "Calc"},
                  {"type", "formula"},
                  {"config", {{"formula", "CONCAT({Note}, ' \u00e9 ', {Num} * 2)"}}}});
    const std::string target = create_record(owner, b, {{title, "\u2603 b"}})["id"];

    std::string controls;
    for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
    const std::vector<json> written = {
        {{note, "\u4e2d\u6587 \xf0\x9f\x98\x80 \" \\ / \x7f" + controls}, {num, 0.1}},
        {{note, ""},
         {num, std::numeric_limits<std::uint64_t>::max()},
         {"other", {{"z", 1}, {"a", json::array()}}}},
        {{num, -1e21}, {note, json::array({nullptr, true, -5})}},
    };
    std::vector<std::string> ids;
    std::vector<json> stored;  // with the defaults filled in
    for (const auto& values : written) {
        const json record = create_record(owner, a, values);
        ids.push_back(record["id"]);
        stored.push_back(record["values"]);
    }
    ok(owner, "PUT", "/api/records/" + ids[0] + "/links/" + link,
       {{"target_record_ids", json::array({target})}});

    // Texts as an older writer or an import could have left them; the first ones are JSON to
    // PostgreSQL's column too.
    std::vector<std::string> raw = {
        R"({"z":1,"a":{"k":"first","k":"last"},")" + num + R"(":-0})",
        R"(  { ")" + num + R"(" : 123456789012345678901234567890 , ")" + note +
            R"(" : "\ud83d\ude00\u00e9\/" }  )",
        R"([1,"two"])",
        R"("{\")" + note + R"(\": \"text holding JSON\"}")",
    };
    if (!on_postgres()) {
        raw.push_back("not JSON");
        raw.push_back(R"({")" + note + "\":\"bad \xff\xfe\"}");
        raw.push_back("\xef\xbb\xbf{\"" + note + "\":\"after a byte order mark\"}");
        raw.push_back("{\"" + note + "\":1e400}");
    }
    for (const auto& text : raw) {
        const std::string id = create_record(owner, a, json::object())["id"];
        store::session().execute("UPDATE records SET \"values\" = ? WHERE id = ?", {text, id});
        store::end_session();
        ids.push_back(id);
    }

    std::map<std::string, json> listed;
    for (const std::string query : {"?per_page=100", "?per_page=3&page=2"}) {
        HttpReply r = call(owner, "GET", "/api/tables/" + a + "/records" + query);
        ASSERT_EQ(r.status, 200) << r.body;
        const json page = json::parse(r.body);
        EXPECT_EQ(r.body, page.dump(-1, ' ', true, json::error_handler_t::replace) + "\n");
        for (const auto& item : page["data"]) listed[item["id"]] = item;
    }
    ASSERT_EQ(listed.size(), ids.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        json expected = stored[i];
        if (i == 0) expected[link] = json::array({target});
        EXPECT_EQ(listed[ids[i]]["values"], expected) << i;
    }
    // Each stored text reads as the library reads it: its document, or the text itself when it
    // is no JSON.
    for (std::size_t k = 0; k < raw.size(); ++k) {
        json expected;
        if (util::parse_json(raw[k], expected, util::kStoredJsonDepth) != util::JsonParse::Ok)
            expected = raw[k];
        const json& got = listed[ids[written.size() + k]]["values"];
        EXPECT_EQ(got.dump(), expected.dump(-1, ' ', false, json::error_handler_t::replace))
            << raw[k];
    }
}

}  // namespace
}  // namespace quorvel::testing::records_tests
