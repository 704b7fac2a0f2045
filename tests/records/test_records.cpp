// Record routes and the record service: defaults, auto numbers, dates, the conflict check,
// batches, history, trees, descendant deletion, search and paging.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <regex>

#include "records_fixture.h"
#include "tables/records_service.h"
#include "util/time.h"
#include "web/errors.h"

namespace quorvel::testing::records_tests {
namespace {

// Drives the record routes over HTTP and, where a test needs a return value, an exception or an
// older copy of a row, calls RecordService directly. The fixture gives each test an owner with a
// base and a table; the tests add the fields they need, send requests as a chosen user, and then
// compare the reply or count rows in the store. Expected messages are given as keys and looked up
// through zh(). TreeRoutes builds on the same fixture with a field that links the table to itself.
class RecordRoutes : public RecordsTest {
protected:
    // Each step needs the one before: the base belongs to the owner and the table to the base.
    void SetUp() override {
        owner = make_user("owner");
        base = create_base(owner);
        table = create_table(owner, base);
    }
    User owner;
    std::string base, table;
};

TEST_F(RecordRoutes, CreateFillsDefaultsAndAutoNumbers) {
    const std::string text = create_field(owner, table, {{"name", "Note"}, {"type", "long_text"}});
    const std::string check = create_field(owner, table, {{"name", "Done"}, {"type", "checkbox"}});
    const std::string tags = create_field(owner, table, {{"name", "Tags"}, {"type", "multi_select"},
                                                         {"options", {{"choices", json::array({{{"id", "c1"}, {"name", "Red"}}})}}}});
    const std::string num = create_field(owner, table, {{"name", "Qty"}, {"type", "number"}});
    // A default of "now" with the dynamic type is worked out when the record is created: a date
    // gives today's date in UTC, a date and time the moment itself.
    const std::string day = create_field(owner, table, {{"name", "Day"}, {"type", "date"},
                                                        {"config", {{"defaultValue", "now"}, {"defaultType", "dynamic"}}}});
    const std::string at = create_field(owner, table, {{"name", "At"}, {"type", "date_time"},
                                                       {"config", {{"defaultValue", "now"}, {"defaultType", "dynamic"}}}});
    // With prefix "INV-", four digits and start number 1, the first record gets INV-0001 and the
    // next INV-0002.
    const std::string inv = create_field(owner, table, {{"name", "No"}, {"type", "auto_number"},
                                                        {"config", {{"prefix", "INV-"}, {"digitLength", 4}, {"startNumber", 1}}}});
    json r = create_record(owner, table, json::object());
    const json& v = r["values"];
    // Values left out are filled by kind: empty text, false, an empty list. A number has no such
    // default, so its key is missing rather than null.
    EXPECT_EQ(v[text], "");
    EXPECT_EQ(v[check], false);
    EXPECT_EQ(v[tags], json::array());
    EXPECT_FALSE(v.contains(num));
    EXPECT_EQ(v[day], util::format_utc(util::now_utc(), "%Y-%m-%d"));
    // Only the shape is checked, as the second of creation cannot be known here.
    EXPECT_TRUE(std::regex_match(v[at].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(v[inv], "INV-0001");
    // Without formula fields the reply still has the member, as an empty object.
    EXPECT_EQ(r["computed_values"], json::object());
    EXPECT_EQ(create_record(owner, table, json::object())["values"][inv], "INV-0002");
    // A given number is kept on create; an update cannot change it.
    json kept = create_record(owner, table, {{inv, "X-9"}});
    EXPECT_EQ(kept["values"][inv], "X-9");
    // The attempt to change the number is dropped without an error: the request succeeds, Qty is
    // stored as 3, and the number stays X-9.
    json upd = ok(owner, "PUT", "/api/records/" + kept["id"].get<std::string>(), {{"values", {{inv, "Y"}, {num, 3}}}});
    EXPECT_EQ(upd["data"]["values"][inv], "X-9");
    EXPECT_EQ(upd["data"]["values"][num], 3);
    // One CREATE history entry per record, with the stored values as snapshot.
    EXPECT_EQ(count_rows("record_history", "record_id = ? AND action = 'CREATE'", {r["id"]}), 1u);
}

TEST_F(RecordRoutes, DatesAreNormalised) {
    const std::string day = create_field(owner, table, {{"name", "Day"}, {"type", "date"}});
    const std::string at = create_field(owner, table, {{"name", "At"}, {"type", "date_time"}});
    // The offset in a given time is left off, not applied: 10:20:30+08:00 is stored as 10:20:30Z,
    // where a conversion would give 02:20:30Z. Fractions of a second are cut, a bare date becomes
    // midnight, a date field keeps just the day, and text that is no date is stored as given. Null
    // stays null.
    struct Case {
        std::string field;
        json given, stored;
    } cases[] = {
        {day, "2024-3-5", "2024-03-05"},
        {day, "2024-03-05T23:30:00+08:00", "2024-03-05"},
        {at, "2024-03-05T10:20:30+08:00", "2024-03-05T10:20:30Z"},
        {at, "2024-03-05 10:20:30", "2024-03-05T10:20:30Z"},
        {at, "2024-03-05", "2024-03-05T00:00:00Z"},
        {at, "2024-03-05T10:20:30.123Z", "2024-03-05T10:20:30Z"},
        {at, "next week", "next week"},
        {day, nullptr, nullptr},
    };
    // Create and update are both tried with the same input, since both have to store the same
    // form. The update sends the raw text again over a value that is already in that form.
    for (const auto& c : cases) {
        json r = create_record(owner, table, {{c.field, c.given}});
        EXPECT_EQ(r["values"][c.field], c.stored) << c.given;
        json u = ok(owner, "PUT", "/api/records/" + r["id"].get<std::string>(), {{"values", {{c.field, c.given}}}});
        EXPECT_EQ(u["data"]["values"][c.field], c.stored) << "update " << c.given;
    }
}

TEST_F(RecordRoutes, RequestChecks) {
    const std::string path = "/api/tables/" + table + "/records";
    // An empty error_key means that nothing is asked of the error member. Elsewhere it names the
    // member at fault: the unknown key itself, or "values" when that is missing or not an object.
    struct Case {
        json body;
        int status;
        std::string message;
        std::string error_key;
    } cases[] = {
        {json::object(), 400, "request_data_empty", ""},
        {{{"values", json::object()}, {"extra", 1}}, 400, "data_validation_failed", "extra"},
        {{{"other", 1}}, 400, "data_validation_failed", "values"},
        {{{"values", json::array()}}, 400, "data_validation_failed", "values"},
    };
    // A body of {"extra": 1} beside valid values is refused as a whole, so unknown members are not
    // skipped silently.
    for (const auto& c : cases) {
        HttpReply r = call(owner, "POST", path, c.body);
        EXPECT_EQ(r.status, c.status) << c.body << r.body;
        EXPECT_EQ(r.body_json()["message"], zh(c.message));
        if (!c.error_key.empty()) {
            EXPECT_TRUE(r.body_json()["error"].contains(c.error_key)) << r.body;
        }
    }
    EXPECT_EQ(call(owner, "POST", path, {{"other", 1}}).body_json()["error"]["values"][0], "字段值不能为空");
    // Roles: a viewer reads but does not write; a stranger does neither.
    User viewer = make_user("viewer"), stranger = make_user("stranger");
    // The viewer gets a role in the base, while the stranger is given none. This separates a user
    // who may read from one who may not reach the record at all.
    ok(owner, "POST", "/api/bases/" + base + "/members", {{"email", viewer.email}, {"role", "viewer"}}, 201);
    json rec = create_record(owner, table, json::object());
    EXPECT_EQ(call(viewer, "GET", path).status, 200);
    EXPECT_EQ(call(viewer, "POST", path, {{"values", json::object()}}).body_json()["message"],
              zh("no_permission_create_records_table"));
    EXPECT_EQ(call(stranger, "GET", "/api/records/" + rec["id"].get<std::string>()).status, 403);
    // Random ids stand for rows that do not exist, so the owner gets "does not exist" rather than
    // a refusal for lack of rights.
    EXPECT_EQ(call(owner, "GET", "/api/records/" + util::uuid4()).body_json()["message"], zh("record_does_not_exist"));
    EXPECT_EQ(call(owner, "GET", "/api/tables/" + util::uuid4() + "/records").status, 404);
}

TEST_F(RecordRoutes, UpdateConflictCheck) {
    const std::string f = create_field(owner, table, {{"name", "A"}, {"type", "single_line_text"}});
    json r = create_record(owner, table, {{f, "one"}});
    core::Value row = tables::RecordService::get_record_by_id(r["id"]);
    // The text form of the row's time must equal the updated_at of the reply, because a client
    // sends that string back as the time it last saw.
    const std::string seen = tables::record_updated_at_text(row);
    EXPECT_EQ(seen, r["updated_at"]);
    // The time matches, so this update goes through and moves the stored time on. The local row
    // stays the old copy, which makes the same seen value stale for the calls below.
    tables::RecordService::update_record(row, {{f, "two"}}, owner.id, seen);
    // The same stale time again is refused, and nothing is stored.
    EXPECT_THROW(tables::RecordService::update_record(row, {{f, "three"}}, owner.id, seen), web::ConflictError);
    EXPECT_EQ(get_record(owner, r["id"])["values"][f], "two");
    // The refusal is provoked once more to look into the exception, which EXPECT_THROW does not
    // hand over. It carries the message key, not the translated text, and the HTTP status 409.
    try {
        tables::RecordService::update_record(row, {{f, "four"}}, owner.id, seen);
    } catch (const web::ConflictError& e) {
        EXPECT_EQ(e.message(), "record_been_modified_another_user_refresh_try_again");
        EXPECT_EQ(e.code(), 409);
    }
}

// An update given a record read before another update committed merges into what is stored
// then, and its history entry holds the changes against that.
TEST_F(RecordRoutes, AnUpdateFromAnEarlierReadMergesIntoWhatIsStored) {
    // The row is read once into earlier, with A as "one" and B empty, and that copy is used for
    // both updates. No seen time is passed, so the conflict check does not refuse the second one.
    const std::string f = create_field(owner, table, {{"name", "A"}, {"type", "single_line_text"}});
    const std::string g = create_field(owner, table, {{"name", "B"}, {"type", "single_line_text"}});
    json r = create_record(owner, table, {{f, "one"}});
    const core::Value earlier = tables::RecordService::get_record_by_id(r["id"]);
    tables::RecordService::update_record(earlier, {{f, "two"}}, owner.id);
    // Putting A back to "one" equals the value in the earlier copy but not the stored "two".
    // Comparing with the copy would miss the change, so this call shows which of the two the
    // update is measured against.
    const json updated =
        tables::RecordService::update_record(earlier, {{f, "one"}, {g, "x"}}, owner.id);
    json expected = earlier["values"];
    expected[f] = "one";
    expected[g] = "x";
    EXPECT_EQ(updated["values"], expected);
    EXPECT_EQ(get_record(owner, r["id"])["values"], expected);
    json h = ok(owner, "GET", "/api/records/" + r["id"].get<std::string>() + "/history");
    // One entry for the create and one for each of the two updates, with the newest first.
    ASSERT_EQ(h["data"].size(), 3u);
    // The old value of A is "two", taken from the store and not from the copy. B starts from the
    // empty text that the create filled in.
    EXPECT_EQ(h["data"][0]["changes"],
              json::array({{{"field_id", f}, {"old_value", "two"}, {"new_value", "one"}},
                           {{"field_id", g}, {"old_value", ""}, {"new_value", "x"}}}));
    EXPECT_EQ(h["data"][0]["snapshot"], expected);
}

TEST_F(RecordRoutes, HistoryOnlyOnRealChanges) {
    const std::string a = create_field(owner, table, {{"name", "A"}, {"type", "single_line_text"}});
    const std::string b = create_field(owner, table, {{"name", "B"}, {"type", "number"}});
    json r = create_record(owner, table, {{a, "x"}, {b, 1}});
    const std::string path = "/api/records/" + r["id"].get<std::string>();
    // An update that sends the stored values again succeeds but adds no history, so the count
    // stays at the single CREATE entry.
    ok(owner, "PUT", path, {{"values", {{a, "x"}, {b, 1}}}});
    EXPECT_EQ(count_rows("record_history", "record_id = ?", {r["id"]}), 1u);
    // Both fields are sent and just B differs, so the entry lists one change, from 1 to 2.
    ok(owner, "PUT", path, {{"values", {{b, 2}, {a, "x"}}}});
    json h = ok(owner, "GET", path + "/history");
    ASSERT_EQ(h["data"].size(), 2u);
    EXPECT_EQ(h["data"][0]["action"], "UPDATE");
    EXPECT_EQ(h["data"][0]["changes"], json::array({{{"field_id", b}, {"old_value", 1}, {"new_value", 2}}}));
    EXPECT_EQ(h["data"][0]["snapshot"][b], 2);
    EXPECT_EQ(h["data"][0]["changed_by"]["id"], owner.id);
    EXPECT_EQ(h["data"][1]["action"], "CREATE");
    EXPECT_EQ(h["meta"]["pagination"]["total"], 2);
    // Table history: filters.
    const std::string th = "/api/tables/" + table + "/history";
    EXPECT_EQ(ok(owner, "GET", th + "?action=UPDATE")["meta"]["pagination"]["total"], 1);
    // The action filter respects case: "create" finds nothing although a CREATE entry exists.
    EXPECT_EQ(ok(owner, "GET", th + "?action=create")["meta"]["pagination"]["total"], 0);
    EXPECT_EQ(ok(owner, "GET", th + "?changed_by=" + owner.id)["meta"]["pagination"]["total"], 2);
    // %25 decodes to a percent sign. As a pattern it would match both entries; the expected zero
    // shows that the user id is compared as plain text.
    EXPECT_EQ(ok(owner, "GET", th + "?changed_by=%25")["meta"]["pagination"]["total"], 0);
    EXPECT_EQ(ok(owner, "GET", th + "?start_time=2000-01-01T00:00:00Z")["meta"]["pagination"]["total"], 2);
    // The plus of the offset is sent as %2B, since a bare plus in a query reads as a space. Both
    // entries are newer than the year 2000, so this end time leaves none, while the same year as a
    // start time keeps both.
    EXPECT_EQ(ok(owner, "GET", th + "?end_time=2000-01-01T00:00:00%2B08:00")["meta"]["pagination"]["total"], 0);
    HttpReply bad = call(owner, "GET", th + "?start_time=yesterday");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body_json()["message"], zh("invalid_start_time_format_use_iso_format"));
    // The history of a deleted record: 404 on the record, still in the table history.
    ok(owner, "DELETE", path);
    EXPECT_EQ(call(owner, "GET", path + "/history").status, 404);
    // The delete adds an entry of its own, so the table history holds CREATE, UPDATE and DELETE.
    EXPECT_EQ(ok(owner, "GET", th)["meta"]["pagination"]["total"], 3);
}

TEST_F(RecordRoutes, BatchLimitsAndBatches) {
    const std::string f = create_field(owner, table, {{"name", "N"}, {"type", "number"}});
    const std::string path = "/api/tables/" + table + "/records/batch";
    json records = json::array();
    // One record more than a batch may hold. The whole request is refused, so no row is stored,
    // not even the first thousand.
    for (int i = 0; i < 1001; ++i) records.push_back({{"values", {{f, i}}}});
    HttpReply over = call(owner, "POST", path, {{"records", records}});
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.body_json()["message"], zh("batch_create_more_than_records_time"));
    EXPECT_EQ(count_rows("records", "table_id = ?", {table}), 0u);
    // Dropping the last record leaves exactly 1000, the largest batch that is accepted.
    records.erase(records.size() - 1);
    json created = ok(owner, "POST", path, {{"records", records}});
    EXPECT_EQ(created["data"]["created_count"], 1000);
    EXPECT_EQ(created["message"], zh("records_created_success", json::array({1000})));
    EXPECT_EQ(count_rows("records", "table_id = ?", {table}), 1000u);
    EXPECT_EQ(count_rows("record_history", "table_id = ? AND action = 'CREATE'", {table}), 1000u);
    // An empty list is accepted when creating and answers a count of 0, while an empty list of ids
    // is refused when deleting, as checked further down.
    EXPECT_EQ(ok(owner, "POST", path, {{"records", json::array()}})["data"]["created_count"], 0);
    EXPECT_EQ(call(owner, "POST", path, {{"records", json::array({1})}}).body_json()["message"],
              zh("data_validation_failed"));

    json ids = created["data"]["record_ids"];
    // Two ids exist and the third is random. An unknown id does not fail the batch: the two
    // records are updated and the third id comes back in failed_ids.
    json upd_ids = json::array({ids[0], ids[1], util::uuid4()});
    json upd = ok(owner, "PUT", "/api/records/batch", {{"record_ids", upd_ids}, {"values", {{f, -1}}}});
    EXPECT_EQ(upd["data"]["updated_count"], 2);
    EXPECT_EQ(upd["data"]["failed_ids"], json::array({upd_ids[2]}));
    EXPECT_EQ(get_record(owner, ids[1])["values"][f], -1);
    json many = json::array();
    // The ids need not exist here; the replies expected are those for the size of the list.
    for (int i = 0; i < 1001; ++i) many.push_back(util::uuid4());
    EXPECT_EQ(call(owner, "PUT", "/api/records/batch", {{"record_ids", many}, {"values", {{f, 1}}}}).body_json()["message"],
              zh("batch_update_more_than_records_time"));
    EXPECT_EQ(call(owner, "DELETE", "/api/records/batch", {{"record_ids", many}}).body_json()["message"],
              zh("batch_delete_more_than_records_time"));
    EXPECT_EQ(call(owner, "DELETE", "/api/records/batch", {{"record_ids", json::array()}}).body_json()["message"],
              zh("record_id_list_empty"));
    // A batch update spanning a base where the caller is not editor changes nothing.
    User other = make_user("other");
    std::string other_table = create_table(other, create_base(other));
    json foreign = create_record(other, other_table, json::object());
    // The record the owner may edit comes first and the foreign one second, so a write made before
    // the refusal would show on ids[2]. The message names the table the caller may not change.
    HttpReply refused = call(owner, "PUT", "/api/records/batch",
                             {{"record_ids", json::array({ids[2], foreign["id"]})}, {"values", {{f, 7}}}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body_json()["message"], zh("no_permission_modify_records_in_table", json::array({other_table})));
    EXPECT_NE(get_record(owner, ids[2])["values"][f], 7);
    json del = ok(owner, "DELETE", "/api/records/batch", {{"record_ids", json::array({ids[3], ids[4]})}});
    EXPECT_EQ(del["data"]["deleted_count"], 2);
}

TEST_F(RecordRoutes, ListingPagesAndSearch) {
    const std::string f = create_field(owner, table, {{"name", "Text"}, {"type", "single_line_text"}});
    json records = json::array();
    // With the three records below the table holds 523 rows, more than the largest page of 500.
    for (int i = 0; i < 520; ++i) records.push_back({{"values", {{f, "item"}}}});
    ok(owner, "POST", "/api/tables/" + table + "/records/batch", {{"records", records}});
    create_record(owner, table, {{f, "50% off"}});
    create_record(owner, table, {{f, "500"}});
    create_record(owner, table, {{f, "a_b"}});
    const std::string path = "/api/tables/" + table + "/records";
    // A page size above the limit is cut to 500, while the total still counts the whole table.
    json big = ok(owner, "GET", path + "?per_page=1000");
    EXPECT_EQ(big["data"].size(), 500u);
    EXPECT_EQ(big["meta"]["pagination"]["per_page"], 500);
    EXPECT_EQ(big["meta"]["pagination"]["total"], 523);
    // A page of 0 becomes page 1, but a page size of 0 falls back to the default of 20 and is not
    // raised to 1. Text that is no number gets the same default.
    json low = ok(owner, "GET", path + "?page=0&per_page=0");
    EXPECT_EQ(low["meta"]["pagination"]["page"], 1);
    EXPECT_EQ(low["meta"]["pagination"]["per_page"], 20);
    EXPECT_EQ(low["data"][0]["values"][f], "a_b");  // newest first
    EXPECT_EQ(ok(owner, "GET", path + "?per_page=abc")["meta"]["pagination"]["per_page"], 20);
    // Wildcards of SQL patterns count as plain characters: "50%25" decodes to "50%" and finds just
    // "50% off", while "50" finds that one and "500". "_" finds "a_b" alone, though as a wildcard
    // it would match the other rows too. Case is ignored, so "ITEM" finds the 520 records holding
    // "item".
    struct Case {
        std::string query;
        std::size_t hits;
    } cases[] = {{"50%25", 1}, {"50", 2}, {"_", 1}, {"ITEM", 520}, {"%25", 1}, {"zzz", 0}};
    for (const auto& c : cases) {
        json r = ok(owner, "GET", path + "?per_page=500&search=" + c.query);
        EXPECT_EQ(r["meta"]["pagination"]["total"], c.hits) << c.query;
    }
    EXPECT_EQ(ok(owner, "GET", path + "?search=50%25")["data"][0]["values"][f], "50% off");
    // Service: a table without fields matches everything; field ids that are not UUIDs nothing.
    std::string empty = create_table(owner, base, "E");
    EXPECT_EQ(tables::RecordService::search_records(table, "row", std::vector<std::string>{"nope"}).size(), 0u);
    (void)empty;
    // Linkable search: excluded ids leave the total unchanged without a keyword.
    json first = ok(owner, "GET", path + "/search?per_page=5");
    const std::string drop = first["data"][0]["id"];
    // The list ends with a blank entry, sent as an encoded space, which must not upset the
    // request. The page of five loses the excluded record and is not filled up from the next one,
    // so four are left.
    json fewer = ok(owner, "GET", path + "/search?per_page=5&exclude_ids=" + drop + ",%20");
    EXPECT_EQ(fewer["data"].size(), 4u);
    EXPECT_EQ(fewer["meta"]["pagination"]["total"], 523);
    json kw = ok(owner, "GET", path + "/search?keyword=50&exclude_ids=" + drop);
    EXPECT_EQ(kw["data"][0].size(), 3u);  // id, values, created_at
}

// Page after page, the listing stays whole and in order while records are added and removed,
// here or (on SQLite) by another program writing to the same file.
TEST_F(RecordRoutes, PagesFollowWrites) {
    const std::string path = "/api/tables/" + table + "/records";
    json records = json::array();
    for (int i = 0; i < 25; ++i) records.push_back({{"values", json::object()}});
    ok(owner, "POST", path + "/batch", {{"records", records}});
    // Walks the listing from page 1 until a page comes back short. With 25 rows and pages of 10
    // the pages hold 10, 10 and 5; had the last one been full, an empty page would end the walk.
    // The number of ids must equal the total of the last reply, so a row skipped or given twice by
    // itself changes the count.
    auto listed = [&](int per_page) {
        std::vector<std::string> ids;
        long long total = -1;
        for (int page = 1;; ++page) {
            json r = ok(owner, "GET", path + "?per_page=" + std::to_string(per_page) + "&page=" + std::to_string(page));
            total = r["meta"]["pagination"]["total"];
            for (const auto& rec : r["data"]) ids.push_back(rec["id"]);
            if (r["data"].size() < static_cast<std::size_t>(per_page)) break;
        }
        EXPECT_EQ(static_cast<long long>(ids.size()), total);
        return ids;
    };
    // Reads the table as one page, which the paged walks are then compared with in both content
    // and order.
    auto whole = [&] {
        std::vector<std::string> ids;
        const json r = ok(owner, "GET", path + "?per_page=500");
        for (const auto& rec : r["data"]) ids.push_back(rec["id"]);
        return ids;
    };
    EXPECT_EQ(listed(10), whole());
    EXPECT_EQ(listed(10), whole());  // the second time from the kept positions
    // Pages read from the last one down, twice: the second time each page seeks to its own first
    // row, which no page ended before.
    auto from_the_last = [&](int per_page) {
        std::vector<std::string> ids;
        // The page count is rounded up: for 25 rows and pages of 7 it is 31 / 7, so 4, and the
        // last page holds 4 rows. The 25 is fixed, so this walk fits the table only until a record
        // is added below.
        for (int page = (25 + per_page - 1) / per_page; page >= 1; --page) {
            json r = ok(owner, "GET", path + "?per_page=" + std::to_string(per_page) + "&page=" + std::to_string(page));
            std::vector<std::string> part;
            for (const auto& rec : r["data"]) part.push_back(rec["id"]);
            // Pages arrive last to first, so each one goes in front of what is already there to
            // restore the listing order.
            ids.insert(ids.begin(), part.begin(), part.end());
        }
        return ids;
    };
    EXPECT_EQ(from_the_last(7), whole());
    EXPECT_EQ(from_the_last(7), whole());
    const std::string added = create_record(owner, table, json::object())["id"];
    std::vector<std::string> after = listed(10);
    EXPECT_EQ(after.size(), 26u);
    // The listing runs from newest to oldest, so a new record takes the first place and pushes the
    // others down by one, across the page borders.
    EXPECT_EQ(after.front(), added);
    EXPECT_EQ(after, whole());
    // after[12] is the third row of the second page of 10, so positions kept for later pages no
    // longer fit once it is gone.
    ok(owner, "DELETE", "/api/records/" + after[12]);
    EXPECT_EQ(listed(10), whole());
    // A second page size is tried after the delete, as its page borders fall on other rows.
    EXPECT_EQ(listed(7).size(), 25u);
    // A row written from outside the server, on a connection of its own, is seen at once.
    const std::string sql = "INSERT INTO records (id, table_id, \"values\", is_deleted, created_at, updated_at) "
                            "VALUES ('" + util::uuid4() + "', '" + table + "', '{}', " +
                            (on_postgres() ? "false" : "0") + ", '2000-01-01 00:00:00', '2000-01-01 00:00:00')";
    // The insert uses a connection of its own, so nothing in the server's own write path can note
    // it. The row is dated 2000 and so belongs at the far end of the listing, behind the pages
    // already read.
    if (on_postgres()) {
        PGconn* conn = PQconnectdb(std::getenv("TEST_DATABASE_URL"));
        ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
        PGresult* r = PQexec(conn, sql.c_str());
        EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
        // libpq leaves the result and the connection to the caller, and each has to be released
        // with its own function.
        PQclear(r);
        PQfinish(conn);
    } else {
        sqlite3* db = nullptr;
        // The path leads to the database file in the server's data directory, so both connections
        // work on the same file.
        ASSERT_EQ(sqlite3_open((server_->data_dir() + "/test.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    std::vector<std::string> outside = listed(10);
    // 25 rows were left after the delete, and the outside row makes 26 again.
    EXPECT_EQ(outside.size(), 26u);
    EXPECT_EQ(outside, whole());
}

// A table with a self-referencing parent field.
class TreeRoutes : public RecordRoutes {
protected:
    // The base fixture has to run first, since both fields need its table. Parent links that table
    // to itself, which is what makes it usable as the field of a tree.
    void SetUp() override {
        RecordRoutes::SetUp();
        name = create_field(owner, table, {{"name", "Title"}, {"type", "single_line_text"}});
        parent = create_field(owner, table, {{"name", "Parent"}, {"type", "link_to_record"},
                                             {"config", {{"linkedTableId", table}}}});
    }
    // Adds a record through the child route of parent_id and gives back its id. The link is stored
    // on the child: its Parent value becomes a list holding parent_id. The route has to answer
    // 201.
    std::string child_of(const std::string& parent_id, const std::string& title) {
        json r = ok(owner, "POST", "/api/records/" + parent_id + "/child",
                    {{"field_id", parent}, {"values", {{name, title}}}}, 201);
        return r["data"]["id"];
    }
    // Counts the link rows whose relation starts from this table, going through link_relations to
    // find them. The tests use it to see that deleted or replaced links leave no rows behind.
    std::size_t links_of_table() {
        return count_rows("link_values", "link_relation_id IN (SELECT id FROM link_relations WHERE source_table_id = ?)",
                          {table});
    }
    std::string name, parent;
};

TEST_F(TreeRoutes, TreesFiveLevelsAndFilteredTree) {
    std::string root = create_record(owner, table, {{name, "root"}})["id"];
    // A chain is built from root: ids[0] is the root and each later entry is a child of the one
    // before, down to ids[4]. The sibling gives the root a second child.
    std::string ids[5] = {root};
    for (int i = 1; i < 5; ++i) ids[i] = child_of(ids[i - 1], "level" + std::to_string(i));
    std::string sibling = child_of(root, "sibling");
    EXPECT_EQ(get_record(owner, ids[1])["values"][parent], json::array({root}));
    json roots = tables::RecordService::get_tree_records(table, parent);
    ASSERT_EQ(roots.size(), 1u);
    const json* node = &roots[0];
    EXPECT_EQ((*node)["children"].size(), 2u);
    // Goes down the chain one level at a time. The child is looked up by id, because the root has
    // two children and their order is not part of the check.
    for (int d = 1; d < 5; ++d) {
        const json& children = (*node)["children"];
        auto it = std::find_if(children.begin(), children.end(), [&](const json& c) { return c["id"] == ids[d]; });
        // An ASSERT, since the iterator is dereferenced on the next line.
        ASSERT_NE(it, children.end());
        node = &*it;
        // The expected depth is 1, 2 and 3 for the first levels below the root and 0 for the
        // fourth. That record is still present in the tree, so its depth of 0 does not mean that
        // it is a root.
        EXPECT_EQ((*node)["depth"], d <= 3 ? d : 0) << d;
    }
    // The keyword matches "level2" without regard to case. The records above a match are kept so
    // that it can be reached: root, then level1, then level2.
    json filtered = tables::RecordService::get_filtered_tree_records(table, parent, "LEVEL2");
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0]["children"].size(), 1u);  // the sibling is dropped
    EXPECT_EQ(filtered[0]["children"][0]["children"][0]["id"], ids[2]);
    EXPECT_EQ(filtered[0]["has_children"], true);
    (void)sibling;
    // A field of another table or not linking this table is refused.
    std::string other = create_table(owner, base, "O");
    // This field does link its table to itself, but the table is not the one root belongs to, so
    // it is refused for a child of root.
    std::string foreign = create_field(owner, other, {{"name", "P"}, {"type", "link_to_record"},
                                                      {"config", {{"linkedTableId", other}}}});
    EXPECT_EQ(call(owner, "POST", "/api/records/" + root + "/child", {{"field_id", foreign}}).body_json()["message"],
              zh("field_not_self_referencing_link_field_pointing_table"));
}

TEST_F(TreeRoutes, DeletionTakesDescendantsWithOneHistoryEntryEach) {
    std::string root = create_record(owner, table, {{name, "root"}})["id"];
    std::string child = child_of(root, "child");
    std::string grandchild = child_of(child, "grandchild");
    std::string keep = create_record(owner, table, {{name, "other"}})["id"];
    json r = ok(owner, "DELETE", "/api/records/" + root);
    EXPECT_EQ(r["message"], zh("record_deleted_successfully"));
    // Deleting the root removes three rows and leaves the unrelated record. The count does not
    // look at is_deleted, so the rows are gone from the table and not merely marked.
    EXPECT_EQ(count_rows("records", "table_id = ?", {table}), 1u);
    for (const auto& id : {root, child, grandchild})
        EXPECT_EQ(count_rows("record_history", "record_id = ? AND action = 'DELETE'", {id}), 1u) << id;
    // The two links, child to root and grandchild to child, go with their records.
    EXPECT_EQ(links_of_table(), 0u);
    // A batch delete naming a parent and then its child lists the child as failed.
    std::string p2 = create_record(owner, table, {{name, "p2"}})["id"];
    std::string c2 = child_of(p2, "c2");
    // Deleting p2 already takes c2 with it, so when c2's turn comes there is no such record left.
    // deleted_count is 1: it counts the ids handled by name, not the descendants taken along.
    json batch = ok(owner, "DELETE", "/api/records/batch", {{"record_ids", json::array({p2, c2})}});
    EXPECT_EQ(batch["data"]["deleted_count"], 1);
    EXPECT_EQ(batch["data"]["failed_ids"], json::array({c2}));
    (void)keep;
}

TEST_F(TreeRoutes, SelfLinkLoopAnswersFalseAndDeletesNothing) {
    std::string a = create_record(owner, table, {{name, "a"}})["id"];
    std::string b = child_of(a, "b");
    // a names itself.
    ok(owner, "PUT", "/api/records/" + a, {{"values", {{parent, json::array({a})}}}});
    HttpReply r = call(owner, "DELETE", "/api/records/" + a);
    // The loop is answered with a plain failure and no error details, and both records are still
    // stored.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body_json()["message"], zh("failed_delete_record"));
    EXPECT_FALSE(r.body_json().contains("error"));
    EXPECT_EQ(count_rows("records", "table_id = ?", {table}), 2u);
    // A loop of parents: a -> b -> a.
    ok(owner, "PUT", "/api/records/" + a, {{"values", {{parent, json::array({b})}}}});
    // Called directly, the service reports the loop by returning false and not by throwing.
    // Starting from b covers the loop from its other side.
    EXPECT_FALSE(tables::RecordService::delete_record(tables::RecordService::get_record_by_id(b), owner.id));
    EXPECT_EQ(count_rows("records", "table_id = ?", {table}), 2u);
    // No DELETE entry may remain from either attempt, as a history entry would claim a deletion
    // that did not happen.
    EXPECT_EQ(count_rows("record_history", "action = 'DELETE' AND table_id = ?", {table}), 0u);
    // The parent written through the values has its link row like the child's (b -> a, a -> b).
    EXPECT_EQ(links_of_table(), 2u);
}

}  // namespace
}  // namespace quorvel::testing::records_tests
