// Values no record should hold: documents nested too deep and texts holding U+0000. Writes
// refuse them before anything is stored; rows that already hold them (written before these
// refusals existed) are still read, and never turn a search of their table into a failure.
#include <fstream>
#include <set>

#include "records_fixture.h"
#include "util/log.h"

namespace quorvel::testing::records_tests {
namespace {

// `levels` nested lists as JSON text, built as text: a document this deep is never held in memory.
std::string nested_lists(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

class HostileValues : public RecordsTest {
  protected:
    void SetUp() override {
        owner = make_user("owner");
        table = create_table(owner, create_base(owner));
        note = create_field(owner, table, {{"name", "Note"}, {"type", "single_line_text"}});
        extra = create_field(owner, table, {{"name", "Extra"}, {"type", "long_text"}});
    }
    HttpReply send(const std::string& method, const std::string& path, const std::string& text) {
        return server_->request(method, path, text,
                                {{"Authorization", "Bearer " + owner.token},
                                 {"Content-Type", "application/json"},
                                 {"X-Forwarded-For", next_ip()}});
    }
    // Overwrites a record's stored values with raw JSON text, as an older server could have.
    void store_raw(const std::string& record_id, const std::string& values_text) {
        store::session().execute("UPDATE records SET \"values\" = ? WHERE id = ?",
                                 {values_text, record_id});
        store::end_session();
    }
    User owner;
    std::string table, note, extra;
};

TEST_F(HostileValues, BodiesNestedDeeperThanSixtyFourLevelsAreRefusedBeforeAnythingIsStored) {
    const std::string record = create_record(owner, table, {{note, "keep"}})["id"];
    const std::string records = "/api/tables/" + table + "/records";
    // Each body wraps nested lists in `wrappers` levels of its own: its objects and lists.
    struct Case {
        std::string method, path, head, tail;
        std::size_t wrappers;
        std::string body(std::size_t levels) const {
            return head + nested_lists(levels - wrappers) + tail;
        }
    };
    const std::string values_head = R"({"values":{")" + extra + R"(":)";
    const std::vector<Case> cases = {
        {"POST", records, values_head, "}}", 2},
        {"PUT", "/api/records/" + record, values_head, "}}", 2},
        {"POST", records + "/batch", R"({"records":[{"values":{")" + extra + R"(":)", "}}]}", 4},
        {"POST", "/api/tables/" + table + "/fields",
         R"({"name":"Deep","type":"single_line_text","options":{"x":)", "}}", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const std::size_t records_before = count_rows("records"),
                          fields_before = count_rows("fields");
        for (std::size_t levels : {std::size_t{65}, std::size_t{50000}}) {
            HttpReply r = send(c.method, c.path, c.body(levels));
            EXPECT_EQ(r.status, 400) << levels;
            json b = r.body_json();
            EXPECT_EQ(b["error"], "bad_request");
            EXPECT_EQ(b["message"], zh("bad_request"));
        }
        EXPECT_EQ(count_rows("records"), records_before);
        EXPECT_EQ(count_rows("fields"), fields_before);
        EXPECT_EQ(get_record(owner, record)["values"][note], "keep");
        // Sixty-four levels in all are taken.
        HttpReply r = send(c.method, c.path, c.body(64));
        EXPECT_LT(r.status, 300) << r.body;
    }
}

TEST_F(HostileValues, TextsHoldingNulAreRefusedWithTheValidationRefusal) {
    const std::string record = create_record(owner, table, {{note, "keep"}})["id"];
    const std::string nul_text = std::string("a\0b", 3);
    const json in_value = {{note, nul_text}};
    const json in_name = {{std::string("x\0y", 3), "v"}};
    const json nested = {{extra, json::array({json::object({{"k", nul_text}})})}};
    struct Case {
        std::string method, path;
        json body, error;
    };
    const json refusal = json::array({"Texts may not contain the character U+0000."});
    const std::string records = "/api/tables/" + table + "/records";
    const std::vector<Case> cases = {
        {"POST", records, {{"values", in_value}}, {{"values", refusal}}},
        {"POST", records, {{"values", in_name}}, {{"values", refusal}}},
        {"POST", records, {{"values", nested}}, {{"values", refusal}}},
        {"PUT", "/api/records/" + record, {{"values", in_value}}, {{"values", refusal}}},
        {"POST",
         records + "/batch",
         {{"records", json::array({{{"values", {{note, "fine"}}}}, {{"values", in_value}}})}},
         {{"records", {{"1", refusal}}}}},
        {"PUT",
         "/api/records/batch",
         {{"record_ids", json::array({record})}, {"values", in_value}},
         {{"values", refusal}}},
    };
    const std::size_t before = count_rows("records");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
        HttpReply r = call(owner, c.method, c.path, c.body);
        EXPECT_EQ(r.status, 400);
        json b = r.body_json();
        EXPECT_EQ(b["message"], zh("data_validation_failed"));
        EXPECT_EQ(b["error"], c.error);
    }
    EXPECT_EQ(count_rows("records"), before);
    EXPECT_EQ(get_record(owner, record)["values"][note], "keep");
}

// Rows an older server stored: a text holding U+0000 (PostgreSQL's JSON functions cannot turn
// it into text) and a member nested 2,001 levels deep (SQLite's stop at 1,000).
TEST_F(HostileValues, SearchesSkipRowsTheDatabaseCannotReadAndReadsStillWork) {
    const std::string plain = create_record(owner, table, {{note, "apple tart"}})["id"];
    const std::string nul = create_record(owner, table, {{note, "pear"}})["id"];
    const std::string deep = create_record(owner, table, {{note, "apple pie"}})["id"];
    const std::string very_deep = create_record(owner, table, {{note, "plum"}})["id"];
    store_raw(nul, R"({")" + note + R"(":"pear\u0000pie"})");
    store_raw(deep,
              R"({")" + note + R"(":"apple pie",")" + extra + R"(":)" + nested_lists(2001) + "}");
    store_raw(very_deep,
              R"({")" + note + R"(":"plum",")" + extra + R"(":)" + nested_lists(10000) + "}");

    TempDir dir;
    util::close_log_file();
    util::open_log_file({dir.path() + "/quorvel.log", 10485760, 10, true}, util::LogLevel::Info);
    json listing = ok(owner, "GET", "/api/tables/" + table + "/records?search=apple");
    json linkable = ok(owner, "GET", "/api/tables/" + table + "/records/search?keyword=apple");
    util::close_log_file();
    std::ifstream in(dir.path() + "/quorvel.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // SQLite cannot read the deep rows, PostgreSQL the row holding U+0000: each is left out of
    // the search, with a warning, and the other rows are searched as usual.
    const std::vector<std::string> unreadable =
        on_postgres() ? std::vector<std::string>{nul} : std::vector<std::string>{deep, very_deep};
    std::set<std::string> found, found_linkable;
    for (const auto& item : listing["data"]) found.insert(item["id"]);
    for (const auto& item : linkable["data"]) found_linkable.insert(item["id"]);
    const std::set<std::string> expected =
        on_postgres() ? std::set<std::string>{plain, deep} : std::set<std::string>{plain};
    EXPECT_EQ(found, expected);
    EXPECT_EQ(found_linkable, expected);
    for (const auto& id : unreadable)
        EXPECT_NE(log.find("search_records skipped record " + id), std::string::npos) << log;

    // Reads and writes of those rows still work; members deeper than any client may write come
    // back as their JSON text.
    json page = ok(owner, "GET", "/api/tables/" + table + "/records?per_page=10");
    EXPECT_EQ(page["data"].size(), 4u);
    json read = get_record(owner, very_deep);
    EXPECT_EQ(read["values"][note], "plum");
    ASSERT_TRUE(read["values"][extra].is_array());
    const json* level = &read["values"][extra];
    std::size_t depth = 1;
    while (level->is_array() && !level->empty()) {
        level = &level->front();
        ++depth;
    }
    EXPECT_TRUE(level->is_string());
    EXPECT_EQ(depth, 1000u);
    EXPECT_EQ(level->get<std::string>(), nested_lists(9001));
    json updated =
        ok(owner, "PUT", "/api/records/" + very_deep, {{"values", {{note, "plum jam"}}}});
    EXPECT_EQ(updated["data"]["values"][note], "plum jam");
    EXPECT_EQ(get_record(owner, nul)["values"][note], std::string("pear\0pie", 8));
}

}  // namespace
}  // namespace quorvel::testing::records_tests
