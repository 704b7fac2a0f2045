// Listing replies: the text of a page is the library's own text of its document, and values
// that an older writer or an import left in the rows read as the library reads them.
#include "computed/formula_service.h"
#include "computed/streamed_formulas.h"
#include "links/link_service.h"
#include "records_fixture.h"
#include "table_routes/records_routes.h"
#include "util/json_limits.h"
#include "util/json_stream.h"
#include "util/json_writer.h"

namespace quorvel::testing::records_tests {
namespace {

// Checks the HTTP listing of a table against the JSON library, both the bytes of a page and the
// value read for a row. Both tests fill a table in two ways: create_record sends values through
// the server, and an SQL UPDATE then overwrites the text of further rows, so those texts skip what
// a create does to its values. The ids vector holds the created records first and the overwritten
// ones after them, and later checks rely on that order. The second test also turns the streamed
// listing off and on again, and leaves it on.
class ListingText : public RecordsTest {};

TEST_F(ListingText, PagesAreTheLibrarysTextAndStoredValuesReadAsItReadsThem) {
    User owner = make_user("owner");
    const std::string base = create_base(owner);
    const std::string a = create_table(owner, base, "A"), b = create_table(owner, base, "B");
    const std::string note = create_field(owner, a, {{"name", "Note"}, {"type", "long_text"}});
    const std::string num = create_field(owner, a, {{"name", "Num"}, {"type", "number"}});
    const std::string title =
        create_field(owner, b, {{"name", "Title"}, {"type", "single_line_text"}});
    // The two link fields name each other, so they are made in order: this one first, then Back
    // with this one's id as its inverse, then the relation, which needs both ids.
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
    // The service answers with a pair: a null relation means it was refused, and the second part
    // may then hold the reason.
    ASSERT_FALSE(relation.is_null()) << why.value_or("");
    // The relation was made by a direct service call on this thread's session. As after the UPDATE
    // below, that session is ended before the next request goes to the server.
    store::end_session();
    // The formula puts a non-ASCII letter into the computed part of a page, so the byte comparison
    // covers that text too. Its result is not expected under "values", where the check below adds
    // nothing but the link.
    create_field(owner, a,
                 {{"name", "Calc"},
                  {"type", "formula"},
                  {"config", {{"formula", "CONCAT({Note}, ' \u00e9 ', {Num} * 2)"}}}});
    const std::string target = create_record(owner, b, {{title, "\u2603 b"}})["id"];

    // Holds the 31 control characters from 1 to 31, which JSON text must escape. Zero is left out;
    // PostgreSQL text cannot hold it.
    std::string controls;
    for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
    // The first record mixes multi-byte text, a character outside the 16-bit range and the
    // characters with escapes of their own. The second has the largest unsigned 64-bit number,
    // which does not fit a signed one, and a key that names no field. The third puts an array into
    // a text field and a large negative double into a number field.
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
    // The link is set after the create reply was copied into stored, so that copy lacks it and the
    // check adds it by hand for record 0.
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
    // SQLite's column takes these texts as they are: plain words, bytes that are not UTF-8, a
    // leading byte order mark, and a number beyond the range of a double, which ends near 1.8e308.
    // Whether one of them counts as JSON is decided by util::parse_json in the last loop, not
    // here.
    if (!on_postgres()) {
        raw.push_back("not JSON");
        raw.push_back(R"({")" + note + "\":\"bad \xff\xfe\"}");
        raw.push_back("\xef\xbb\xbf{\"" + note + "\":\"after a byte order mark\"}");
        raw.push_back("{\"" + note + "\":1e400}");
    }
    // A record is created empty and its column then overwritten, so the listing meets exactly this
    // text. With three written records, raw[0] ends up at ids[3], which is why the last loop looks
    // at written.size() + k.
    for (const auto& text : raw) {
        const std::string id = create_record(owner, a, json::object())["id"];
        store::session().execute("UPDATE records SET \"values\" = ? WHERE id = ?", {text, id});
        store::end_session();
        ids.push_back(id);
    }

    std::map<std::string, json> listed;
    // The first query holds the whole table, 7 rows on PostgreSQL or 11 on SQLite. The second
    // reads rows 4 to 6 again with a small page, and its items replace the earlier ones in the
    // map, so the value checks below see that reading for them.
    for (const std::string query : {"?per_page=100", "?per_page=3&page=2"}) {
        HttpReply r = call(owner, "GET", "/api/tables/" + a + "/records" + query);
        ASSERT_EQ(r.status, 200) << r.body;
        const json page = json::parse(r.body);
        // Parsing a page and dumping it again must give the same bytes: compact, non-ASCII
        // characters escaped, bad UTF-8 replaced, and one newline at the end. This fixes member
        // order, number form and escapes together.
        EXPECT_EQ(r.body, page.dump(-1, ' ', true, json::error_handler_t::replace) + "\n");
        for (const auto& item : page["data"]) listed[item["id"]] = item;
    }
    // Stops here if a row is missing, because operator[] on the map would otherwise add a null
    // entry and the failures below would be harder to read.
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
        // A text that does not parse within the depth limit for stored values is expected back
        // whole, as a JSON string. A text that is itself a JSON string, such as the fourth one,
        // stays a string and is not opened into the object written inside it.
        if (util::parse_json(raw[k], expected, util::kStoredJsonDepth) != util::JsonParse::Ok)
            expected = raw[k];
        const json& got = listed[ids[written.size() + k]]["values"];
        // The dumps are compared because the library's == treats 1 and 1.0 as equal, while their
        // texts differ. The expected side may still hold bytes that are not UTF-8, on which a
        // plain dump() throws; the replace handler turns them into the replacement character, as
        // the page has done for the other side.
        EXPECT_EQ(got.dump(), expected.dump(-1, ' ', false, json::error_handler_t::replace))
            << raw[k];
    }
}

// Pages are written straight from the stored texts; they are the bytes of the pages built from
// each record's document, for every kind of field and value, text the reader leaves to the
// document way, formulas (results worked out and results known), links and lookups.
TEST_F(ListingText, PagesWrittenFromStoredTextsAreThePagesBuiltFromDocuments) {
    User owner = make_user("owner");
    const std::string base = create_base(owner);
    const std::string a = create_table(owner, base, "A"), b = create_table(owner, base, "B");
    std::map<std::string, std::string> f;  // name -> field id
    for (const auto& [name, type] :
         std::vector<std::pair<std::string, std::string>>{{"Text", "single_line_text"},
                                                          {"Note", "long_text"},
                                                          {"Num", "number"},
                                                          {"Money", "currency"},
                                                          {"Flag", "checkbox"},
                                                          {"Day", "date"},
                                                          {"At", "date_time"},
                                                          {"One", "single_select"},
                                                          {"Tags", "multi_select"},
                                                          {"Files", "attachment"},
                                                          {"Stars", "rating"},
                                                          {"Who", "collaborator"}}) {
        json body = {{"name", name}, {"type", type}};
        // The select fields need choices for the ids stored below. The ids are not in alphabetical
        // order, and the Tags value lists "b" before "a", so sorting them on one way would show.
        if (type == "single_select" || type == "multi_select")
            body["options"] = {{"choices", json::array({{{"id", "opt1"}, {"name", "One"}},
                                                        {{"id", "b"}, {"name", "B"}},
                                                        {{"id", "a"}, {"name", "A"}}})}};
        f[name] = create_field(owner, a, body);
    }
    const std::string price = create_field(owner, b, {{"name", "Price"}, {"type", "number"}});
    const std::string link = create_field(
        owner, a,
        {{"name", "Link"}, {"type", "link_to_record"}, {"config", {{"linkedTableId", b}}}});
    // The relation is one-way, so it has no target field and table B gets no field pointing back.
    auto [relation, why] =
        links::LinkService::create_link_relation({{"source_table_id", a},
                                                  {"target_table_id", b},
                                                  {"source_field_id", link},
                                                  {"relationship_type", "many_to_many"},
                                                  {"bidirectional", false}});
    ASSERT_FALSE(relation.is_null()) << why.value_or("");
    store::end_session();
    // Besides working formulas there is one naming a field that does not exist, one of spaces and
    // one of no text at all. No result is checked by value here; the two ways of listing have to
    // agree on it, whatever it is.
    for (const auto& [name, formula] : std::vector<std::pair<std::string, std::string>>{
             {"Calc", "{Num} * 2 + 0.1"},
             {"Words", "CONCAT({Text}, ' \u00e9 ', {Note}, IF({Flag}, ' yes', ' no'))"},
             {"Third", "ROUND({Money} / 3, 2)"},
             {"Missing", "{Nothing} + 1"},
             {"Blank", "   "},
             {"Empty", ""}})
        create_field(owner, a,
                     {{"name", name}, {"type", "formula"}, {"config", {{"formula", formula}}}});
    // The primary field is not one this test made and kept the id of, so its id is asked of the
    // server.
    const std::string primary =
        ok(owner, "GET", "/api/tables/" + a)["data"]["primary_field_id"].get<std::string>();
    const std::string target = create_record(owner, b, {{price, 7}})["id"];

    std::vector<std::string> ids;
    // The first record fills the kinds of field made above, the second holds empty, false and
    // negative values, the third explicit nulls and a number as the primary value, and the last
    // nothing beyond what the server fills in.
    const std::vector<json> written = {
        {{primary, "First \u2603"},
         {f["Text"], "a \"quoted\" \\ text / \u00e9\u4e2d \xf0\x9f\x98\x80"},
         {f["Note"], "line\nbreak\ttab \x01\x1f\x7f"},
         {f["Num"], 12.5},
         {f["Money"], 1e21},
         {f["Flag"], true},
         {f["Day"], "2024-03-05"},
         {f["At"], "2024-03-05T10:20:30Z"},
         {f["One"], "opt1"},
         {f["Tags"], json::array({"b", "a"})},
         {f["Files"], json::array({{{"url", "/u/x.png"}, {"name", "x"}, {"size", 12}}})},
         {f["Stars"], 4},
         {f["Who"], json::array({owner.id})}},
        {{primary, ""}, {f["Num"], -3}, {f["Flag"], false}, {f["Money"], 0.1}},
        {{primary, 0}, {f["Num"], nullptr}, {f["Text"], nullptr}},
        json::object(),
    };
    for (const auto& values : written) ids.push_back(create_record(owner, a, values)["id"]);
    ok(owner, "PUT", "/api/records/" + ids[0] + "/links/" + link,
       {{"target_record_ids", json::array({target})}});

    // Texts as other writers may leave them: members in any order, white space, escapes,
    // nested members out of order, numbers of every form, keys naming no field.
    const std::string n = f["Num"], t = f["Text"], g = f["Tags"];
    // The numbers sit at the edges of their types: 18446744073709551615 is the largest unsigned
    // 64-bit value, 9223372036854775808 is one above the largest signed one and
    // -9223372036854775808 is the smallest. 0.30000000000000004 needs all 17 digits to read back
    // as the same double. One row keeps a "stale" id under the link field although no link was set
    // for it.
    std::vector<std::string> raw = {
        " {\"" + t + "\" : \"z\" ,\n \"" + primary +
            "\":\"Raw \\u00e9\\/\\ud83d\\ude00\\b\\f\\n\\r\\t\\u0001\" , \"" + n + "\": 1.0 }\t",
        "{\"" + n + "\":-0,\"" + g +
            "\":[{\"z\":1,\"a\":[{\"y\":null,\"b\":true}]},[],{}],\"zz\":{},\"\":\"empty key\"}",
        "{\"" + n + "\":1e2,\"" + f["Money"] + "\":-1.5e-7,\"" + f["Stars"] +
            "\":18446744073709551615,\"x\":9223372036854775808,\"y\":-9223372036854775808,"
            "\"k\\u00e9y\":0.30000000000000004}",
        "{\"" + primary + "\":[1,2],\"" + n + "\":123456789.125,\"" + link + "\":[\"stale\"],\"" +
            f["Flag"] + "\":1}",
        "{\"" + primary + "\":{\"b\":1,\"a\":2},\"" + n + "\":\"12\"}",
        "{}",
        // Left to the document way: a repeated key, a number beyond 64 bits, not an object.
        "{\"" + n + "\":1,\"" + n + "\":2}",
        "{\"" + t + "\":{\"k\":1,\"k\":2}}",
        "{\"" + n + "\":123456789012345678901234567890}",
        "[1,\"two\"]",
        "\"{\\\"" + t + "\\\": \\\"text holding JSON\\\"}\"",
    };
    if (!on_postgres()) {
        raw.push_back("not JSON");
        raw.push_back("{\"" + t + "\":\"bad \xff\xfe\"}");
        raw.push_back("\xef\xbb\xbf{\"" + t + "\":\"after a byte order mark\"}");
        raw.push_back("{\"" + n + "\":1e400}");
        raw.push_back("{\"" + n + "\":1} trailing");
    }
    for (const auto& text : raw) {
        const std::string id = create_record(owner, a, json::object())["id"];
        store::session().execute("UPDATE records SET \"values\" = ? WHERE id = ?", {text, id});
        store::end_session();
        ids.push_back(id);
    }

    // Each member the reader gives is the library's text of the member's value as the stored
    // text is read back, with the compact form of that value.
    for (const auto& text : raw) {
        util::StoredObject read;
        json parsed;
        // False means the reader leaves the text to the document way, so there are no members to
        // compare. What it does take must also parse as a document.
        const bool taken = util::read_stored_object(text, read, true);
        if (!taken) continue;
        ASSERT_TRUE(util::parse_stored_json(text, parsed)) << text;
        // Equal counts matter because parsed[key] adds a null for an unknown key: a member that
        // was dropped or given twice shows here first.
        ASSERT_EQ(read.members().size(), parsed.size()) << text;
        for (const auto& m : read.members()) {
            std::string expected;
            util::append_json(expected, parsed[std::string(m.key)]);
            EXPECT_EQ(m.json, expected) << text;
            EXPECT_EQ(m.compact, computed::compact_form(parsed[std::string(m.key)])) << text;
        }
    }

    // The table has 15 rows on PostgreSQL and 20 on SQLite. The queries give the whole table, rows
    // 5 to 8, a short last page starting at row 15, and a page past the end with no rows.
    const std::vector<std::string> queries = {"?per_page=100", "?per_page=4&page=2",
                                              "?per_page=7&page=3", "?page=9&per_page=100"};
    auto pages = [&](const std::string& table) {
        std::vector<std::string> bodies;
        for (const auto& q : queries) {
            HttpReply r = call(owner, "GET", "/api/tables/" + table + "/records" + q);
            // A failed request is reported but its body is still kept, so the bodies stay in step
            // with the queries by index.
            EXPECT_EQ(r.status, 200) << r.body;
            bodies.push_back(r.body);
        }
        return bodies;
    };
    // Formula results first worked out on the streamed way, then known to the process.
    computed::FormulaService::invalidate_table_cache(a);
    // The declarations run from left to right, so the first call meets the emptied cache. Its
    // first query lists the whole table, and the second call then repeats the same pages with the
    // results known.
    const auto streamed_cold = pages(a), streamed_warm = pages(a);
    table_routes::set_streamed_listing(false);
    const auto documents = pages(a);
    // The switch is turned on again before the ASSERT below, which would leave the test at once
    // and the switch off with it.
    table_routes::set_streamed_listing(true);
    ASSERT_EQ(json::parse(documents[0])["data"].size(), ids.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
        EXPECT_EQ(streamed_cold[i], documents[i]) << queries[i];
        EXPECT_EQ(streamed_warm[i], documents[i]) << queries[i];
    }
    const json first = json::parse(documents[0]);
    for (const auto& item : first["data"])
        if (item["id"] == ids[0]) {
            // The link is checked by value once, on the page built from documents; the byte
            // comparison above carries the result over to the streamed pages.
            EXPECT_EQ(item["values"][link], json::array({target}));
        }

    // A table with a lookup field is read the document way on both settings.
    ok(owner, "POST", "/api/tables/" + a + "/fields/lookup",
       {{"name", "Total"},
        {"config", {{"sourceTableId", b}, {"targetFieldId", price}, {"aggregationType", "sum"}}}});
    const auto with_lookup = pages(a);
    table_routes::set_streamed_listing(false);
    const auto with_lookup_documents = pages(a);
    table_routes::set_streamed_listing(true);
    // The switch must make no difference once the table has a lookup field, so the two lists of
    // bodies are compared whole.
    EXPECT_EQ(with_lookup, with_lookup_documents);
}

}  // namespace
}  // namespace quorvel::testing::records_tests
