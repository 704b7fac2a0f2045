// Field type changes of fields that hold values: the verdicts and their reasons, the rules that
// turn one stored value into another, the check of every value before anything is written,
// confirmation of a lossy change, frozen formula results and the conversion options offered in
// advance. Alike on SQLite and PostgreSQL.
#include <mutex>
#include <thread>

#include "core/fields.h"
#include "tables/field_service.h"
#include "tables_fixture.h"
#include "util/time.h"
#include "workflows/event_bus.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::tables_tests;

namespace {

using tables::FieldService;

class ConversionTest : public TablesTest {
  protected:
    // The admin creates the base and the editor joins it with the role "editor", which the
    // refusals at the end of the file show to be too little for changing a field.
    void SetUp() override {
        admin = make_user("cadmin");
        editor = make_user("ceditor");
        base = create_base(admin);
        add_member(admin, base, editor, "editor");
    }

    // A new table; answers its id and primary field id.
    std::pair<std::string, std::string> table() {
        // Each call makes a new table in the shared base, so a test can start again with a primary
        // field that holds nothing.
        json t = create_table(admin, base);
        return {t["id"], t["primary_field_id"]};
    }
    std::string field(const std::string& table_id, const json& body) {
        return create_field(admin, table_id, body)["data"]["id"];
    }
    // Inserts a record directly (any value may be stored), one hour old, updated by `admin`.
    std::string record(const std::string& table_id, const json& values) {
        // Writing through the store skips the record routes, so a number field can be given text
        // or an object. The time is set back an hour so that a later rewrite shows as a changed
        // `updated_at`.
        auto& s = store::session();
        s.begin();
        const std::string old = util::db_time(util::now_utc() - std::chrono::hours(1));
        json r = store::insert_row(s, "records",
                                   {{"table_id", table_id},
                                    {"values", values},
                                    {"created_by", admin.id},
                                    {"updated_by", admin.id},
                                    {"updated_at", old}});
        s.commit();
        return r["id"];
    }
    // Answers the whole row, not just its values. Comparing two of these therefore also catches a
    // touched `updated_at` or `updated_by`.
    json stored(const std::string& record_id) {
        return store::find_row(store::session(), "records", record_id);
    }
    HttpReply put(const std::string& field_id, const json& body, const User* who = nullptr) {
        return call(who ? *who : admin, "PUT", "/api/fields/" + field_id, body);
    }

    User admin, editor;
    std::string base;
};

TEST_F(ConversionTest, VerdictsAndReasons) {
    // An empty `error` on a refused case means that the reply must have no "error" member at all.
    // An empty `message_key` leaves the message unchecked.
    struct Case {
        std::string label;
        json source;  // field body
        json value;   // stored in one record (null: no record)
        json body;    // update body
        int status;
        std::string error;  // error word ("" none)
        std::string message_key;
    };
    const json text = {{"type", "single_line_text"}};
    const json choices = {{"choices", {{{"id", "o1"}, {"name", "One"}, {"color", "red"}}}}};
    // The outcome depends on the source type, the target type and whether a value is stored. Text
    // "a" may not become a url, but an empty string counts as no data and lets the change through.
    // In the same way a number field without values may become a checkbox or an auto number.
    // Missing configuration, such as a link without its table or a formula of blanks, is refused
    // even when the field is empty.
    const std::vector<Case> cases = {
        {"text to email",
         text,
         "a",
         {{"type", "email"}},
         400,
         "field_type_conversion_text_to_contact_blocked",
         "field_type_conversion_text_to_contact_blocked"},
        {"text to phone",
         text,
         "a",
         {{"type", "phone"}},
         400,
         "field_type_conversion_text_to_contact_blocked",
         "field_type_conversion_text_to_contact_blocked"},
        {"text to url",
         text,
         "a",
         {{"type", "url"}},
         400,
         "field_type_conversion_text_to_contact_blocked",
         "field_type_conversion_text_to_contact_blocked"},
        {"empty text to url", text, "", {{"type", "url"}}, 200, "", ""},
        {"auto number to text",
         {{"type", "auto_number"}},
         "A1",
         {{"type", "long_text"}},
         400,
         "field_type_conversion_blocked_system_type",
         "field_type_conversion_blocked_system_type"},
        {"number to formula",
         {{"type", "number"}},
         5,
         {{"type", "formula"}, {"config", {{"formula", "1"}}}},
         400,
         "field_type_conversion_blocked_target_formula",
         "field_type_conversion_blocked_target_formula"},
        {"long text to single line",
         {{"type", "long_text"}},
         "x",
         {{"type", "single_line_text"}},
         400,
         "field_type_conversion_blocked_lossy",
         "field_type_conversion_blocked_lossy"},
        {"checkbox to number",
         {{"type", "checkbox"}},
         true,
         {{"type", "number"}},
         400,
         "field_type_conversion_blocked_lossy",
         "field_type_conversion_blocked_lossy"},
        {"multi select to single",
         {{"type", "multi_select"}, {"options", choices}},
         json::array({"o1"}),
         {{"type", "single_select"}},
         400,
         "field_type_conversion_blocked_lossy",
         "field_type_conversion_blocked_lossy"},
        {"button to text",
         {{"type", "button"}},
         "b",
         {{"type", "single_line_text"}},
         400,
         "field_type_conversion_blocked_reference_type",
         "field_type_conversion_blocked_reference_type"},
        {"empty number to checkbox",
         {{"type", "number"}},
         nullptr,
         {{"type", "checkbox"}},
         200,
         "",
         ""},
        {"empty number to auto number",
         {{"type", "number"}},
         nullptr,
         {{"type", "auto_number"}},
         200,
         "",
         ""},
        {"link without table",
         {{"type", "number"}},
         nullptr,
         {{"type", "link_to_record"}},
         400,
         "field_configuration_missing_linked_table_id",
         "field_configuration_missing_linked_table_id"},
        {"formula without text",
         {{"type", "number"}},
         nullptr,
         {{"type", "formula"}, {"config", {{"formula", "  "}}}},
         400,
         "field_configuration_missing_formula",
         "field_configuration_missing_formula"},
        {"select without choices",
         {{"type", "number"}},
         nullptr,
         {{"type", "single_select"}, {"options", nullptr}},
         400,
         "",
         ""},
        {"text to select with choices",
         text,
         nullptr,
         {{"type", "single_select"}, {"options", choices}},
         200,
         "",
         ""},
    };
    // All cases share this table. Records of earlier cases stay in it but hold nothing under the
    // id of a new field, so a case with a null value still tests an empty field.
    auto [t, primary] = table();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string f = field(t, c.source);
        if (!c.value.is_null()) record(t, {{f, c.value}});
        HttpReply r = put(f, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        const json j = r.body_json();
        if (c.status == 200) {
            EXPECT_EQ(j["data"]["type"], c.body["type"]);
            continue;
        }
        // The select without choices is the case meant here: it is refused with 400 but carries no
        // error word. Its message is checked after the loop.
        if (c.error.empty()) {
            EXPECT_FALSE(j.contains("error")) << r.body;
        } else {
            EXPECT_EQ(j["error"], c.error);
        }
        if (!c.message_key.empty()) {
            EXPECT_EQ(j["message"], zh(c.message_key));
        }
        // Read again through the API, to show that a refused change left the type as it was.
        EXPECT_EQ(ok(admin, "GET", "/api/fields/" + f)["data"]["type"], c.source["type"]);
    }
    // The table holds records by now, but none with a value in this new field. The message takes
    // the target type as its parameter.
    HttpReply r = put(field(t, {{"type", "number"}}), {{"type", "single_select"}});
    EXPECT_EQ(r.body_json()["message"],
              zh("options_required_for_field_type", json::array({"single_select"})));

    // The primary field: with data only to text types; a primary auto number may become text.
    auto [t2, p2] = table();
    EXPECT_EQ(put(p2, {{"type", "number"}}).status, 200);  // empty
    // From here on the primary field holds data. Number to currency is a change that an ordinary
    // field with values may make, as a later test shows, so this refusal comes from the field
    // being primary.
    record(t2, {{p2, 3}});
    r = put(p2, {{"type", "currency"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body_json()["error"], "field_type_conversion_primary_text_only");
    EXPECT_EQ(put(p2, {{"type", "long_text"}}).status, 200);
    auto [t3, p3] = table();
    // The field is still empty, so even a system type is accepted. The value stored next turns the
    // same field into one with data.
    EXPECT_EQ(put(p3, {{"type", "auto_number"}}).status, 200);
    record(t3, {{p3, "A001"}});
    r = put(p3, {{"type", "number"}});
    EXPECT_EQ(r.body_json()["error"], "field_type_conversion_primary_text_only");
    // An ordinary auto number with values is refused this change in the table above, while the
    // primary one may make it.
    EXPECT_EQ(put(p3, {{"type", "single_line_text"}}).status, 200);
    EXPECT_EQ(ok(admin, "GET", "/api/fields/" + p3)["data"]["type"], "single_line_text");
}

TEST_F(ConversionTest, ValueRules) {
    // `source` and `target` are field types. `expected` is compared by value and by JSON type.
    struct Case {
        json value;
        std::string source, target;
        json expected;
    };
    // Has both coordinates and an address. Turned into text it gives "116.4, 39.9", so the
    // coordinates win over the address.
    const json geo_point = {{"lng", 116.4}, {"lat", 39.9}, {"address", "x"}};
    // The empty district is left out of the joined text, which gives "P / C / D" without a doubled
    // separator.
    const json geo_place = {{"province", "P"}, {"city", "C"}, {"district", ""}, {"detail", "D"}};
    // A floating number keeps its fraction, so 2.0 becomes "2.0" while the integer 12 becomes
    // "12". Exponents start below 0.0001 and at 1e16: 0.00001 gives "1e-05", and 1e15 is still
    // written out. In a location a zero or false coordinate counts as missing, so an address
    // beside a latitude of 0 is used instead. With only a longitude the text ends in an empty
    // half, "116.4, ". Of a collaborator the id is taken before the name, and an entry with
    // neither leaves an empty item.
    const std::vector<Case> cases = {
        {12.5, "number", "single_line_text", "12.5"},
        {12, "number", "single_line_text", "12"},
        {2.0, "number", "long_text", "2.0"},
        {0.00001, "number", "single_line_text", "1e-05"},
        {0.0001, "number", "single_line_text", "0.0001"},
        {1e16, "number", "single_line_text", "1e+16"},
        {1e15, "number", "single_line_text", "1000000000000000.0"},
        {-1.5e-7, "number", "single_line_text", "-1.5e-07"},
        {true, "formula", "single_line_text", "True"},
        {false, "checkbox", "single_line_text", "False"},
        {json::array({"o1", "o2"}), "multi_select", "single_line_text", "o1, o2"},
        {json::array({{{"id", "u1"}, {"name", "Ann"}}, {{"name", "Bob"}}, json::object()}),
         "collaborator", "rich_text", "u1, Bob, "},
        {"o1", "single_select", "multi_select", json::array({"o1"})},
        {"o1", "single_select", "long_text", "o1"},
        {"2024-05-01", "date", "date_time", "2024-05-01T00:00:00Z"},
        {" 2024-05-01 ", "date", "date_time", "2024-05-01T00:00:00Z"},
        {"2024-05-01T08:30:00Z", "date", "date_time", "2024-05-01T08:30:00Z"},
        {"2024-05-01T08:30:00Z", "date_time", "date", "2024-05-01"},
        {"soon", "date_time", "date", "soon"},
        {7, "number", "currency", 7},
        {"2", "number", "currency", "2"},
        {"abc", "number", "percent", "abc"},
        {geo_point, "geolocation", "single_line_text", "116.4, 39.9"},
        {json{{"lng", 116.4}}, "geolocation", "single_line_text", "116.4, "},
        {json{{"region", "Asia"}, {"country", "CN"}, {"city", "x"}}, "geolocation",
         "single_line_text", "Asia / CN"},
        {json{{"country", "CN"}}, "geolocation", "long_text", "CN"},
        {geo_place, "geolocation", "single_line_text", "P / C / D"},
        {json{{"address", "Main St 1"}, {"lat", 0}}, "geolocation", "long_text", "Main St 1"},
        {json{{"lng", 0}, {"lat", false}}, "geolocation", "long_text", ""},
        {"Main St 1", "single_line_text", "geolocation", json{{"address", "Main St 1"}}},
        {12, "url", "geolocation", json{{"address", "12"}}},
        {geo_point, "barcode", "geolocation", geo_point},
        {"12", "formula", "number", 12},
        {"12.0", "formula", "number", 12.0},
        {"1e3", "formula", "percent", 1000},
        {" -3.5 ", "formula", "number", -3.5},
        {"1e999", "formula", "number", "1e999"},
        {"nan", "formula", "number", "nan"},
        {12, "formula", "date", "12"},
        {"2024-01-01", "formula", "date_time", "2024-01-01"},
        {nullptr, "number", "single_line_text", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump() + " " + c.source + " -> " + c.target);
        // The conversion never refuses. A text that cannot be read, such as "abc" for a percent or
        // "1e999", which is beyond a double, comes back as it was, and it is left to the check of
        // fitting values to turn it down.
        const json out = FieldService::_convert_value_for_type(c.value, c.source, c.target);
        EXPECT_EQ(out, c.expected);
        // JSON numbers compare equal across types, so 12 and 12.0 would pass the line above alike.
        // The type tells them apart: "12.0" must give a floating number, but "12" and "1e3" must
        // give integers.
        EXPECT_EQ(out.type(), c.expected.type());
    }
    // What fits a target.
    struct Fit {
        json value;
        std::string target;
        bool fits;
    };
    // Numeric text may have blanks around it, but a boolean is no number. A date is judged by its
    // beginning, so "2024-05-01 x" fits and the short year of "24-05-01" does not. A blank text
    // fits an email, and otherwise an "@" is enough in these cases. A list does not fit a text
    // field although false does, and a checkbox takes even an object.
    for (const auto& f : std::vector<Fit>{{"abc", "number", false},
                                          {" 4.5 ", "currency", true},
                                          {true, "number", false},
                                          {"2024-05-01 x", "date", true},
                                          {"24-05-01", "date", false},
                                          {" ", "email", true},
                                          {"a@b", "email", true},
                                          {"ab", "email", false},
                                          {5, "url", false},
                                          {"x", "geolocation", false},
                                          {json::array(), "single_line_text", false},
                                          {false, "long_text", true},
                                          {json::object(), "checkbox", true}}) {
        SCOPED_TRACE(f.value.dump() + " " + f.target);
        EXPECT_EQ(FieldService::_value_fits_type(f.value, f.target), f.fits);
    }
}

TEST_F(ConversionTest, StoredValuesAreRewrittenWithoutHistory) {
    auto [t, primary] = table();
    const std::string num = field(t, {{"type", "number"}, {"name", "N"}});
    const std::string dt = field(t, {{"type", "date_time"}, {"name", "D"}});
    const std::string a = record(t, {{num, 12.5}, {dt, "2024-05-01T08:30:00Z"}});
    const std::string b = record(t, {{num, 12}, {dt, "2024-05-02T23:59:59Z"}});
    // This record has no value in either field that is changed, so the conversion has no reason to
    // touch it.
    const std::string c = record(t, {{primary, "untouched"}});
    const json before_c = stored(c);

    auto& bus = workflows::workflow_event_bus();
    std::mutex mutex;
    std::vector<std::string> events;
    // Events are delivered without a background queue here, so that they are in the list by the
    // time the request has answered.
    bus.set_async(false);
    const int token = bus.subscribe([&](const workflows::WorkflowEvent& e) {
        std::lock_guard lock(mutex);
        // The bus is shared by the whole process, so events of other tables are dropped.
        if (e.table_id == t) events.push_back(e.event_type);
    });
    json f = put(num, {{"type", "single_line_text"}, {"name", "Text"}}).body_json()["data"];
    // The subscriber captures locals of this test and must not outlive them. Asynchronous delivery
    // is switched back on for the tests that follow.
    bus.unsubscribe(token);
    bus.set_async(true);
    // Two records are rewritten, yet exactly one event is expected, that of the field.
    EXPECT_EQ(events, std::vector<std::string>{"field_changed"});  // no record event
    EXPECT_EQ(f["type"], "single_line_text");
    EXPECT_EQ(f["name"], "Text");
    for (const auto& [id, text] : {std::pair{a, "12.5"}, std::pair{b, "12"}}) {
        const json r = stored(id);
        EXPECT_EQ(r["values"][num], text);
        EXPECT_NE(r["updated_at"], before_c["updated_at"]);  // rewritten just now
        EXPECT_EQ(r["updated_by"], admin.id);
    }
    // Compares the whole row, including the time and the user of the last update.
    EXPECT_EQ(stored(c), before_c);
    // The rewrite is part of the field's change and leaves no entry in the history of any record.
    EXPECT_EQ(count_rows("record_history", "table_id = ?", {t}), 0u);

    // A lossy change needs confirmation; without it nothing changes.
    HttpReply r = put(dt, {{"type", "date"}});
    // The status is 409 and not 400, because this change can be made once the user accepts the
    // loss of the time of day.
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body_json()["error"], "lossy_conversion_requires_confirmation");
    EXPECT_EQ(r.body_json()["message"], zh("field_type_conversion_requires_confirmation",
                                           json::array({"date_time", "date"})));
    EXPECT_EQ(stored(a)["values"][dt], "2024-05-01T08:30:00Z");
    // An explicit false counts the same as leaving the member out.
    EXPECT_EQ(put(dt, {{"type", "date"}, {"confirmLossy", false}}).status, 409);
    EXPECT_EQ(put(dt, {{"type", "date"}, {"confirmLossy", true}}).status, 200);
    EXPECT_EQ(stored(a)["values"][dt], "2024-05-01");
    // The time is cut off and not rounded: one second before midnight on 2 May still gives 2 May.
    EXPECT_EQ(stored(b)["values"][dt], "2024-05-02");
}

TEST_F(ConversionTest, PrecheckRefusesAndChangesNothing) {
    auto [t, primary] = table();
    const std::string num = field(t, {{"type", "number"}});
    const std::string long_bad = std::string(150, 'z');
    std::vector<std::string> ids;
    // Nine values, five of them bad: "abc", the long text, "x1", "x2" and "x3". The text "2" reads
    // as a number, while the empty text and the null count as empty, so those pass.
    for (const json& v : {json(1), json("2"), json("abc"), json(long_bad), json("x1"), json("x2"),
                          json("x3"), json(""), json(nullptr)})
        ids.push_back(record(t, {{num, v}}));
    std::vector<json> before;
    for (const auto& id : ids) before.push_back(stored(id));

    // The request renames the field as well, to show that a refusal drops all of the change and
    // not just the type.
    HttpReply r = put(num, {{"type", "currency"}, {"name", "Renamed"}});
    EXPECT_EQ(r.status, 400);
    const json j = r.body_json();
    EXPECT_EQ(j["error"], "field_type_conversion_incompatible_values");
    EXPECT_EQ(j["message"], zh("field_type_conversion_incompatible_values", json::array({5})));
    ASSERT_EQ(j["details"].size(), 1u);
    // The count covers every bad value, and the message above takes the same number as its
    // parameter.
    EXPECT_EQ(j["details"][0]["incompatibleCount"], 5);
    // Samples follow the order in which the records were made. A long one is shortened, here from
    // 150 characters to 100.
    EXPECT_EQ(j["details"][0]["samples"],
              json::array({"abc", std::string(100, 'z'), "x1", "x2", "x3"}));
    // Whole rows are compared, so the good values 1 and "2" must not have been rewritten before
    // the bad ones were found.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(stored(ids[i]), before[i]);
    json now = ok(admin, "GET", "/api/fields/" + num)["data"];
    EXPECT_EQ(now["type"], "number");
    EXPECT_NE(now["name"], "Renamed");

    // Without the bad values the change goes through and the text 2 stays text.
    auto& s = store::session();
    s.begin();
    // Indexes 2 to 6 are the five bad values in the list above.
    for (std::size_t i = 2; i < 7; ++i) s.execute("DELETE FROM records WHERE id = ?", {ids[i]});
    s.commit();
    EXPECT_EQ(put(num, {{"type", "currency"}}).status, 200);
    EXPECT_EQ(stored(ids[0])["values"][num], 1);
    EXPECT_EQ(stored(ids[1])["values"][num], "2");
    // Number to currency changes no value that fits, so the record is not written and keeps its
    // old time.
    EXPECT_EQ(stored(ids[1])["updated_at"], before[1]["updated_at"]);
}

// A record edit that arrives while a type change holds the table's records waits for it, and
// then lands on the rewritten values: neither change is lost. A failing rewrite stores nothing.
TEST_F(ConversionTest, ConcurrentEditsAndFailuresKeepEveryChange) {
    auto [t, primary] = table();
    const std::string num = field(t, {{"type", "number"}});
    const std::string note = field(t, {{"type", "single_line_text"}});
    const std::string r1 = record(t, {{num, 1.5}, {note, "old"}});
    record(t, {{num, 2}});

    std::thread editor_thread;
    HttpReply edit;
    // The hook stands in for the step that changes the type. It calls the real one itself and can
    // so act after the rewrite but before the request is finished.
    tables::FieldService::set_type_change_hook(
        [&](json& f, const std::string& target, const json& body) {
            FieldService::change_field_type(f, target, body);
            // The thread is assigned to a variable of the test, since the hook returns while the
            // edit is still waiting. It can be joined only after the type change has let go of the
            // records.
            editor_thread = std::thread([&] {
                edit = call(admin, "PUT", "/api/records/" + r1, {{"values", {{note, "new"}}}});
            });
            // Gives the edit time to arrive and start waiting. The hook must return for the type
            // change to finish, so it cannot join the thread here.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
    HttpReply changed = put(num, {{"type", "long_text"}});
    tables::FieldService::set_type_change_hook(nullptr);
    // The reply in `edit` is written by the other thread and may be read only after this join.
    editor_thread.join();
    EXPECT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(edit.status, 200) << edit.body;
    // Both changes must be there. An edit built on values read too early would bring back the
    // number 1.5, and a rewrite that overwrote the edit would bring back "old".
    EXPECT_EQ(stored(r1)["values"], json({{num, "1.5"}, {note, "new"}}));

    const json before = stored(r1);
    tables::FieldService::set_type_change_hook(
        [](json& f, const std::string& target, const json& body) {
            // The real change runs first, so the failure comes after the rewrite and only undoing
            // the transaction can restore the rows.
            FieldService::change_field_type(f, target, body);
            throw store::DatabaseError(store::ErrorKind::Operational, "connection lost",
                                       "OperationalError");
        });
    HttpReply r = put(num, {{"type", "rich_text"}, {"name", "X"}});
    tables::FieldService::set_type_change_hook(nullptr);
    EXPECT_EQ(r.status, 400);
    // The caller gets the general message to try again later, without the text of the database
    // error.
    EXPECT_EQ(r.body_json()["message"], zh("failed_update_field_try_again_later"));
    EXPECT_EQ(stored(r1), before);
    // The type is still the one from the first, successful change, so the field and its values
    // were undone together.
    EXPECT_EQ(ok(admin, "GET", "/api/fields/" + num)["data"]["type"], "long_text");
}

// Tables larger than one batch: every batch is checked and rewritten.
TEST_F(ConversionTest, ManyBatches) {
    auto [t, primary] = table();
    const std::string num = field(t, {{"type", "number"}});
    auto& s = store::session();
    std::vector<store::Params> rows;
    const auto start = util::now_utc();
    // 1201 rows with a bad value at 0, 600 and 1200. These are the first row, one in the middle
    // and the very last, so a check that stopped early or missed the final rows would count fewer
    // than 3.
    for (int i = 0; i < 1201; ++i) {
        const json v = i % 600 == 0 ? json("bad " + std::to_string(i)) : json(i);
        // Each row is stamped one microsecond after the one before, which gives the samples below
        // a definite order.
        const std::string at = util::db_time(start + std::chrono::microseconds(i));
        rows.push_back({util::uuid4(), t, json{{num, v}}.dump(), false, at, at});
    }
    s.begin();
    s.execute_many(
        "INSERT INTO records (id, table_id, \"values\", is_deleted, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        rows);
    s.commit();
    HttpReply r = put(num, {{"type", "percent"}});
    EXPECT_EQ(r.body_json()["details"][0]["incompatibleCount"], 3) << r.body;
    EXPECT_EQ(r.body_json()["details"][0]["samples"],
              json::array({"bad 0", "bad 600", "bad 1200"}));
    // Text takes every value: the three bad ones are text already and the other 1198 are
    // converted.
    EXPECT_EQ(put(num, {{"type", "single_line_text"}}).status, 200);
    std::size_t texts = 0;
    for (const json& rec : store::select_rows(s, "records", "table_id = ?", {t}))
        texts += rec["values"][num].is_string() ? 1 : 0;
    EXPECT_EQ(texts, 1201u);
}

// Stored texts of every shape convert alike: the converted member is replaced in the text where
// that can be done, else the whole document is read and written again.
TEST_F(ConversionTest, StoredTextsOfEveryShape) {
    auto [t, primary] = table();
    const std::string num = field(t, {{"type", "number"}});
    const std::string other = field(t, {{"type", "single_line_text"}});
    // The escape takes six characters and the closing zero a seventh, so eight bytes are enough.
    char first[8];
    std::snprintf(first, sizeof first, "\\u%04x", static_cast<unsigned>(num[0]));
    const std::string escaped_key = first + num.substr(1);
    const bool sqlite = store::session().dialect() == store::Dialect::SQLite;
    // Holds a character outside ASCII, escaped quotes and a nested object beside the number, all
    // of which must come through the rewrite unchanged.
    const json canonical = {{num, 12.5}, {other, "x \u4e2d \"q\""}, {primary, {{"k", 1}}}};
    struct Case {
        std::string text;
        json after;  // null: the record is left as it was
    };
    // The shapes are a document as `dump` writes it, one with blanks and a "}" inside a string, an
    // escaped key, a key given twice, a list as the value, a record without the field and one that
    // holds text already. Of the doubled key the last value counts, so 1 and then 4 gives "4". The
    // list 1.5, true becomes "1.5, True".
    std::vector<Case> cases = {
        {canonical.dump(), {{num, "12.5"}, {other, "x \u4e2d \"q\""}, {primary, {{"k", 1}}}}},
        {"{ \"" + other + "\" : [ 1 , \"}\" ] ,\n \"" + num + "\" : 2 }",
         {{num, "2"}, {other, json::array({1, "}"})}}},
        {"{\"" + escaped_key + "\":3}", {{num, "3"}}},
        {"{\"" + num + "\":1,\"" + num + "\":4}", {{num, "4"}}},
        {"{\"" + num + "\":[1.5,true]}", {{num, "1.5, True"}}},
        {"{\"" + other + "\":\"no number\"}", nullptr},
        {"{\"" + num + "\":\"already text\"}", nullptr},
    };
    // The closing brace is missing. PostgreSQL's JSON types refuse such text on input, so it is
    // tried on SQLite alone. The change must still succeed and leave this record alone.
    if (sqlite) cases.push_back({"{\"" + num + "\":1", nullptr});  // no JSON
    auto& s = store::session();
    const std::string old = util::db_time(util::now_utc() - std::chrono::hours(1));
    std::vector<std::string> ids;
    s.begin();
    for (const auto& c : cases) {
        ids.push_back(util::uuid4());
        // Plain SQL is used so that the text reaches the column as it was written above. Passing
        // it on as a JSON value would lose the blanks, the escape and the doubled key.
        s.execute(
            "INSERT INTO records (id, table_id, \"values\", is_deleted, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {ids.back(), t, c.text, false, old, old});
    }
    s.commit();
    std::vector<json> before;
    for (const auto& id : ids) before.push_back(stored(id));

    // One change covers all shapes at once, and the unreadable record among them must not make it
    // fail.
    ASSERT_EQ(put(num, {{"type", "single_line_text"}}).status, 200);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        const json now = stored(ids[i]);
        // Equality of the whole row also shows that `updated_at` was not moved for a record
        // without anything to convert.
        if (cases[i].after.is_null()) {
            EXPECT_EQ(now, before[i]);
        } else {
            EXPECT_EQ(now["values"], cases[i].after);
            EXPECT_NE(now["updated_at"], before[i]["updated_at"]);
        }
    }
    // The text of a document written whole is the one writing it whole again gives.
    const auto text = s.execute("SELECT \"values\" FROM records WHERE id = ?", {ids[0]});
    // Compares characters and not parsed JSON: the order of the members and the lack of blanks
    // must be just what a full dump gives, however the member was replaced.
    EXPECT_EQ(text.rows.at(0)[0], cases[0].after.dump());
}

TEST_F(ConversionTest, FormulaResultsAreFrozen) {
    auto [t, primary] = table();
    const std::string a = field(t, {{"type", "number"}, {"name", "A"}});
    // The formula is given in both `options` and `config`, together with a cached result and a
    // member of no special meaning, so that the conversion can be seen to remove some of them and
    // keep the others.
    const std::string calc =
        field(t, {{"type", "formula"},
                  {"name", "Calc"},
                  {"options", {{"formula", "{A} * 2"}, {"precision", 1}}},
                  {"config", {{"formula", "{A} * 2"}, {"_last_computed", "x"}, {"keep", 1}}}});
    const std::string r1 = record(t, {{a, 2}});
    const std::string r2 = record(t, {{a, 2.5}, {"not-a-field", 9}});
    const std::string r3 = record(t, {{a, {{"k", 1}}}});  // the formula fails here
    record(t, {{primary, "no A"}});

    // A formula field whose results are non-empty holds data, though nothing is stored.
    json opts = ok(admin, "GET", "/api/fields/" + calc + "/convertible-types")["data"];
    EXPECT_EQ(opts["hasData"], true);
    // Each target is refused for its own reason, a checkbox because the results would be lost and
    // an auto number because it is a system type.
    HttpReply r = put(calc, {{"type", "checkbox"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body_json()["error"], "field_type_conversion_blocked_lossy");
    r = put(calc, {{"type", "auto_number"}});
    EXPECT_EQ(r.body_json()["error"], "field_type_conversion_blocked_system_type");

    r = put(calc, {{"type", "number"}});
    ASSERT_EQ(r.status, 200) << r.body;
    json f = r.body_json()["data"];
    EXPECT_EQ(f["type"], "number");
    // The formula and its last result leave `config`, while the unrelated member stays there and
    // `options` is left as it was.
    EXPECT_FALSE(f["config"].contains("formula"));
    EXPECT_FALSE(f["config"].contains("_last_computed"));
    EXPECT_EQ(f["config"]["keep"], 1);
    EXPECT_EQ(f["options"]["formula"], "{A} * 2");
    // The results are computed and stored under the id of the field: 2 * 2 gives the integer 4,
    // and 2.5 * 2 gives 5.0 below.
    EXPECT_EQ(stored(r1)["values"][calc], 4);
    EXPECT_EQ(stored(r2)["values"][calc], 5.0);
    // Where the formula fails, no member is written at all, not even a null, and the change still
    // goes through.
    EXPECT_FALSE(stored(r3)["values"].contains(calc));
    EXPECT_EQ(count_rows("record_history", "table_id = ?", {t}), 0u);

    // A text result that reads as no number stops the whole change, with that text as sample.
    const std::string label = field(
        t, {{"type", "formula"}, {"name", "L"}, {"config", {{"formula", "CONCAT(\"n\", {A})"}}}});
    r = put(label, {{"type", "number"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body_json()["details"][0]["samples"][0], "n2");
    // The results are checked before any is stored, so the refused change leaves no frozen value
    // behind.
    EXPECT_FALSE(stored(r1)["values"].contains(label));
    // The same results are accepted once the target is a text type.
    EXPECT_EQ(put(label, {{"type", "long_text"}}).status, 200);
    EXPECT_EQ(stored(r1)["values"][label], "n2");
}

TEST_F(ConversionTest, ConvertibleTypes) {
    auto [t, primary] = table();
    const std::string box = field(t, {{"type", "checkbox"}});
    json d = ok(admin, "GET", "/api/fields/" + box + "/convertible-types")["data"];
    // The field is new and no record exists yet, so every type is open to it, without loss and
    // without a notice.
    EXPECT_EQ(d["hasData"], false);
    ASSERT_EQ(d["allowed"].size(), 28u);
    EXPECT_TRUE(d["blocked"].empty());
    std::vector<std::string> want = core::field_types();
    // "link" is in the list of field types but is not offered as a target. It has to be found
    // here, because erasing the end position is undefined.
    want.erase(std::find(want.begin(), want.end(), "link"));
    for (std::size_t i = 0; i < want.size(); ++i) {
        // The offered types must come in the order of `field_types()`, so they are compared by
        // position.
        EXPECT_EQ(d["allowed"][i]["type"], want[i]);
        EXPECT_EQ(d["allowed"][i]["lossy"], false);
        EXPECT_EQ(d["allowed"][i]["notice"], "");
    }

    const std::string dt = field(t, {{"type", "date_time"}});
    record(t, {{dt, "2024-05-01T08:00:00Z"}, {primary, "p"}});
    // Asked in English, so that the notices and reasons are seen to follow the language of the
    // request. The other calls of this test expect the default one.
    HttpReply r = call(admin, "GET", "/api/fields/" + dt + "/convertible-types", nullptr, "en-US");
    EXPECT_EQ(r.status, 200);
    d = r.body_json()["data"];
    EXPECT_EQ(d["hasData"], true);
    std::map<std::string, json> allowed, blocked;
    for (const json& e : d["allowed"]) allowed[e["type"]] = e;
    for (const json& e : d["blocked"]) blocked[e["type"]] = e;
    // Each type is either allowed or blocked. With the 5 allowed ones below, 23 are left as
    // blocked.
    EXPECT_EQ(allowed.size() + blocked.size(), 28u);
    EXPECT_EQ(allowed.size(), 5u);  // itself, three text types, date (lossy)
    EXPECT_EQ(allowed["date"]["lossy"], true);
    EXPECT_EQ(allowed["date"]["notice"],
              i18n::translate_to("en-US", "field_type_conversion_lossy_datetime_to_date"));
    EXPECT_EQ(allowed["date_time"]["notice"], "");
    // These four targets each stand for one kind of refusal: loss of data, a system type, a type
    // that refers to other records, and a formula.
    EXPECT_EQ(blocked["number"]["reason"],
              i18n::translate_to("en-US", "field_type_conversion_blocked_lossy"));
    EXPECT_EQ(blocked["created_by"]["reason"],
              i18n::translate_to("en-US", "field_type_conversion_blocked_system_type"));
    EXPECT_EQ(blocked["lookup"]["reason"],
              i18n::translate_to("en-US", "field_type_conversion_blocked_reference_type"));
    EXPECT_EQ(blocked["formula"]["reason"],
              i18n::translate_to("en-US", "field_type_conversion_blocked_target_formula"));
    // The primary field holding data: only text types.
    d = ok(admin, "GET", "/api/fields/" + primary + "/convertible-types")["data"];
    // The three contact types are passed over because text with data has a refusal of its own
    // towards them.
    for (const json& e : d["blocked"])
        if (e["type"] != "email" && e["type"] != "phone" && e["type"] != "url") {
            EXPECT_EQ(e["reason"], zh("field_type_conversion_primary_text_only"));
        }
    const std::string sel =
        field(t, {{"type", "single_select"},
                  {"options", {{"choices", {{{"id", "o1"}, {"name", "A"}, {"color", "red"}}}}}}});
    d = ok(admin, "GET", "/api/fields/" + sel + "/convertible-types")["data"];
    for (const json& e : d["allowed"])
        if (e["type"] == "long_text") {
            // A converted choice is stored as its id, "o1" and not "A", and the notice tells the
            // user so in advance.
            EXPECT_EQ(e["notice"], zh("field_type_conversion_notice_keep_option_id"));
        }

    // A well-formed id that belongs to no field is answered with the same 403 as a field the user
    // may not change. An id of the wrong form gives 404.
    const std::string missing = "5b0e7a52-3c1d-4e8f-9a6b-2d4c6e8f0a1b";
    // The editor's rights are refused even with the loss confirmed. `confirmLossy` must be a real
    // boolean, so "yes" and 1 are both turned down with 422. A type that is not a text gives 400
    // instead, with the list of supported types in the message.
    expect_refusals({
        {editor, "GET", "/api/fields/" + box + "/convertible-types", nullptr, 403,
         zh("do_not_permission_modify_field"), "forbidden"},
        {admin, "GET", "/api/fields/" + missing + "/convertible-types", nullptr, 403,
         zh("do_not_permission_modify_field"), "forbidden"},
        {admin, "GET", "/api/fields/not-an-id/convertible-types", nullptr, 404, zh("not_found"),
         "not_found", true},
        {editor,
         "PUT",
         "/api/fields/" + dt,
         {{"type", "date"}, {"confirmLossy", true}},
         403,
         zh("do_not_permission_modify_field"),
         "forbidden"},
        {admin,
         "PUT",
         "/api/fields/" + dt,
         {{"type", "date"}, {"confirmLossy", "yes"}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "confirmLossy"},
        {admin,
         "PUT",
         "/api/fields/" + dt,
         {{"type", "date"}, {"confirmLossy", 1}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "confirmLossy"},
        {admin,
         "PUT",
         "/api/fields/" + dt,
         {{"type", 7}},
         400,
         zh("invalid_field_type_supported_types", json::array({[] {
                // Joins the names with ", " as the message shows them, with no separator before
                // the first.
                std::string all;
                for (const auto& t : core::field_types()) all += (all.empty() ? "" : ", ") + t;
                return all;
            }()})),
         ""},
        {admin,
         "PUT",
         "/api/fields/" + dt,
         {{"type", "date"}, {"options", "x"}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "options"},
    });
    // Several of the refused requests asked for a change to date, one of them with the loss
    // confirmed, and none may have taken effect.
    EXPECT_EQ(ok(admin, "GET", "/api/fields/" + dt)["data"]["type"], "date_time");
}

}  // namespace
