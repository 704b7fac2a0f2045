// Tables and fields over HTTP and through the services: creation in each language, orders,
// every field type with its defaults and value checks, updates, auto numbers and deletions.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "cache/redis.h"
#include "tables/field_service.h"
#include "tables/table_service.h"
#include "tables_fixture.h"
#include "web/errors.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::tables_tests;

namespace {

// Drives tables and fields mostly over HTTP and compares the replies with rows read straight from
// the store; the auto number test calls the field service directly. A test first makes a user,
// then a base, then tables, then fields, since each later call needs the id from the one before.
// Rows that the tests write themselves go in between begin and commit on the session of the
// calling thread. The type change hook and the Redis client are shared by the whole process, so a
// test that swaps one puts it back before it ends. The last test adds a second database connection
// that holds a deletion open while a request runs.
class TableFieldTest : public TablesTest {};

// Runs the same creation twice in one base, so the view texts must come from the language sent
// with the request and not from the user or the base. The tables built here are reused by the
// ordering, update and duplicate steps further down, which makes the sequence of creations matter.
TEST_F(TableFieldTest, NewTablesGetTheirViewAndPrimaryFieldInTheRequestLanguage) {
    User u = make_user("lang");
    const std::string b = create_base(u);
    struct Case {
        std::string lang, view, description;
    };
    // Orders count from 1 within a base: the English table gets 1 and the Chinese one 2. The name
    // is sent with blanks around it and must come back trimmed.
    std::int64_t expected_order = 1;
    for (const auto& c : std::vector<Case>{{"en-US", "Table View", "Default table view"},
                                           {"zh-CN", "表格视图", "默认表格视图"}}) {
        json t = create_table(u, b, {{"name", "  Sales  "}}, c.lang);
        EXPECT_EQ(t["name"], "Sales");
        EXPECT_EQ(t["order"], expected_order++);
        EXPECT_EQ(t["field_count"], 1);
        auto views = store::select_rows(store::session(), "views", "table_id = ?", {t["id"]});
        ASSERT_EQ(views.size(), 1u);
        EXPECT_EQ(views[0]["name"], c.view);
        EXPECT_EQ(views[0]["description"], c.description);
        EXPECT_EQ(views[0]["is_default"], true);
        EXPECT_EQ(views[0]["is_public"], true);
        EXPECT_EQ(views[0]["type"], "table");
        json primary =
            ok(u, "GET", "/api/fields/" + t["primary_field_id"].get<std::string>())["data"];
        // The primary field is expected to have the same name in both passes, unlike the view,
        // whose name and description change with the language.
        EXPECT_EQ(primary["name"], "文本");
        EXPECT_EQ(primary["type"], "single_line_text");
        EXPECT_EQ(primary["is_primary"], true);
        EXPECT_EQ(primary["is_required"], true);
        EXPECT_EQ(primary["order"], 0);
        EXPECT_EQ(primary["description"], "索引字段：用来标识每条记录。不能被删除、移动或隐藏。");
    }
    // Without default fields: no primary field, still the default view. Named primary field.
    json bare = create_table(u, b, {{"create_default_fields", false}});
    // The id is null rather than absent or empty, so a caller has to test for null before using it
    // in a path. The missing name is filled with a default one.
    EXPECT_TRUE(bare["primary_field_id"].is_null());
    EXPECT_EQ(bare["name"], "未命名表格");
    EXPECT_EQ(count_rows("views", "table_id = ?", {bare["id"]}), 1u);
    json named = create_table(u, b, {{"name", "N"}, {"primary_field_name", "Title"}});
    EXPECT_EQ(ok(u, "GET",
                 "/api/tables/" + named["id"].get<std::string>() + "/fields")["data"][0]["name"],
              "Title");

    // Orders: max + 1, reorder skips another base's table, name limits.
    json t1 = ok(u, "GET", "/api/bases/" + b + "/tables")["data"][0];
    User other = make_user("lang-other");
    const std::string ob = create_base(other);
    json foreign = create_table(other, ob);
    // The reorder is sent by a user who has no part in the other base. The foreign entry must be
    // passed over without failing the request, so the two valid entries still take effect and the
    // foreign table keeps order 1.
    ok(u, "POST", "/api/bases/" + b + "/tables/reorder",
       {{"orders",
         {{{"table_id", t1["id"]}, {"order", 0}},
          {{"table_id", named["id"]}, {"order", 3}},
          {{"table_id", foreign["id"]}, {"order", 9}}}}});
    // The four tables had orders 1, 2, 3 and 4 until the reorder set the first to 0 and the named
    // one to 3. The new order follows the highest value, 3 + 1 = 4, not the number of tables, and
    // ties are allowed to stand.
    EXPECT_EQ(create_table(u, b)["order"], 4);  // orders now 0, 2, 3, 3
    EXPECT_EQ(ok(other, "GET", "/api/tables/" + foreign["id"].get<std::string>())["data"]["order"],
              1);
    HttpReply r = call(u, "POST", "/api/bases/" + b + "/tables/reorder", json::object());
    EXPECT_EQ(r.body_json()["message"], zh("provide_sort_data"));
    r = call(u, "POST", "/api/bases/" + b + "/tables", {{"name", std::string(101, 'n')}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body_json()["message"], zh("table_name_exceed_characters"));

    // Update changes only name and description; duplicate copies the fields only.
    const std::string tid = named["id"];
    // The body also carries an order of 77, which must be ignored without a refusal: the table
    // keeps the 3 given by the reorder, while its name is trimmed and stored.
    json updated =
        ok(u, "PUT", "/api/tables/" + tid, {{"name", " Renamed "}, {"order", 77}})["data"];
    EXPECT_EQ(updated["name"], "Renamed");
    EXPECT_EQ(updated["order"], 3);
    create_field(u, tid, {{"type", "number"}, {"name", "Price"}});
    json copy = ok(u, "POST", "/api/tables/" + tid + "/duplicate", json::object(), 201)["data"];
    EXPECT_EQ(copy["name"], "Renamed 副本");
    // Two fields are the primary one and the Price field added just before, so fields created
    // after the table are copied as well.
    EXPECT_EQ(copy["field_count"], 2);
    EXPECT_EQ(count_rows("views", "table_id = ?", {copy["id"]}), 0u);
    json copied_fields =
        ok(u, "GET", "/api/tables/" + copy["id"].get<std::string>() + "/fields")["data"];
    // The primary id of the copy has to name a field in the copy's own list, in first place. An id
    // carried over from the source table would fail here.
    EXPECT_EQ(copied_fields[0]["id"], copy["primary_field_id"]);
    EXPECT_EQ(copied_fields[1]["name"], "Price");
    // A table id that names no table: the route's refusal.
    EXPECT_EQ(
        call(u, "PUT", "/api/tables/8d3b9c4e-1f2a-4b5c-9d6e-7f8091a2b3c4", {{"name", "x"}}).status,
        403);
}

// Takes each type through one cycle: a refused default, an accepted default, a duplicate, then
// deletion of both fields. The case list is also the expected text of the unsupported type
// message, so its order matters, and a new type needs a row here and a change to both counts of
// 29.
TEST_F(TableFieldTest, EveryFieldTypeWithDefaultsValueChecksCopiesAndDeletion) {
    User u = make_user("types");
    const std::string b = create_base(u);
    json table = create_table(u, b);
    const std::string t = table["id"];
    json source = create_table(u, b, {{"name", "Source"}});
    const std::string src = source["id"];
    const json choices = {{"choices", {{{"id", "c1"}, {"name", "One"}, {"color", "#f00"}}}}};

    // Null in good, stored or bad switches the matching check off, so a type without defaults
    // still runs through creation, duplication and deletion. The key is read only where bad is
    // set, which is why the other rows leave it empty.
    struct Case {
        std::string type;
        json extra;       // options / config
        json good;        // a default that passes (null: none)
        json stored;      // the stored default (null: as given)
        json bad;         // a default that fails (null: none)
        std::string key;  // its refusal key
    };
    const json lookup_config = {{"sourceTableId", src},
                                {"targetFieldId", source["primary_field_id"]},
                                {"aggregationType", "original"}};
    // Some values look wrong but are meant to pass: percent takes true as a number, lookup takes a
    // plain string and barcode takes 123. For the date row the stored value differs from the sent
    // one, as the time is cut off and "2024-05-01 08:30:00" becomes "2024-05-01". The currency row
    // fails with "now" because a dynamic default is refused for that type, not because it is text.
    std::vector<Case> cases{
        {"single_line_text", {}, "abc", nullptr, 5, "field_default_value_must_be_string"},
        {"long_text", {}, "t", nullptr, json::array(), "field_default_value_must_be_string"},
        {"rich_text", {}, "<b>x</b>", nullptr, true, "field_default_value_must_be_string"},
        {"number", {}, 3, nullptr, "3", "field_default_value_must_be_number"},
        {"currency", {}, 2.5, nullptr, "now", "field_type_no_dynamic_default"},
        {"percent", {}, true, nullptr, json::object(), "field_default_value_must_be_number"},
        {"rating", {}, 4, nullptr, "x", "field_default_value_must_be_number"},
        {"date",
         {},
         "2024-05-01 08:30:00",
         "2024-05-01",
         "2024-13-01",
         "field_default_value_must_be_valid_date_format"},
        {"date_time",
         {},
         "2024-05-01T08:30:00+08:00",
         "2024-05-01T08:30:00Z",
         5,
         "field_default_value_must_be_date_string"},
        {"duration", {}, 60, nullptr, "1h", "field_default_value_must_be_number"},
        {"single_select",
         {{"options", choices}},
         "c1",
         nullptr,
         "c9",
         "field_default_value_option_not_exist"},
        {"multi_select",
         {{"options", choices}},
         {"c1"},
         nullptr,
         {"c1", "c9"},
         "field_default_value_contains_nonexistent_options"},
        {"checkbox", {}, true, nullptr, "yes", "field_default_value_must_be_boolean"},
        {"link_to_record",
         {{"config", {{"linkedTableId", src}}}},
         {"r1"},
         nullptr,
         "r1",
         "field_default_value_must_be_array"},
        {"link",
         {{"config", {{"linked_table_id", src}}}},
         {"r1"},
         nullptr,
         1,
         "field_default_value_must_be_array"},
        {"lookup", {{"config", lookup_config}}, "anything", nullptr, nullptr, ""},
        {"rollup", {}, nullptr, nullptr, nullptr, ""},
        {"created_by", {}, nullptr, nullptr, nullptr, ""},
        {"last_modified_by", {}, nullptr, nullptr, nullptr, ""},
        {"collaborator", {}, {"u1"}, nullptr, "u1", "field_default_value_must_be_array"},
        {"attachment",
         {},
         {{{"name", "a.png"}}},
         nullptr,
         json::object(),
         "field_default_value_must_be_array"},
        {"formula", {{"config", {{"formula", "1+1"}}}}, nullptr, nullptr, nullptr, ""},
        {"auto_number",
         {{"config", {{"prefix", "INV-"}, {"digitLength", 4}}}},
         nullptr,
         nullptr,
         nullptr,
         ""},
        {"barcode", {}, 123, nullptr, nullptr, ""},
        {"email", {}, "a@b.co", nullptr, 5, "field_default_value_must_be_string"},
        {"phone", {}, "+86 10", nullptr, 86, "field_default_value_must_be_string"},
        {"url", {}, "https://example.com", nullptr, false, "field_default_value_must_be_string"},
        {"button", {}, nullptr, nullptr, nullptr, ""},
        {"geolocation",
         {},
         {{"address", "Beijing"}},
         nullptr,
         "Beijing",
         "field_default_value_must_be_object"},
    };
    ASSERT_EQ(cases.size(), 29u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Rows without extra settings hold a null here, which turns into an object at the first
        // assignment by key.
        json body = c.extra;
        body["type"] = c.type;
        body["name"] = "F " + c.type;
        if (!c.bad.is_null()) {
            // The refused default goes into a copy of the body, so it cannot leak into the
            // creation that follows and must succeed.
            json bad = body;
            bad["default_value"] = c.bad;
            HttpReply r = call(u, "POST", "/api/tables/" + t + "/fields", bad);
            EXPECT_EQ(r.status, 400) << r.body;
            EXPECT_EQ(r.body_json()["message"], zh(c.key, json::array({c.type})));
        }
        if (!c.good.is_null()) body["default_value"] = c.good;
        json field = create_field(u, t, body)["data"];
        EXPECT_EQ(field["type"], c.type);
        if (!c.good.is_null()) {
            // Requests name the default default_value while replies name it defaultValue. When the
            // row gives no separate stored value, the reply must equal what was sent.
            EXPECT_EQ(field["defaultValue"], c.stored.is_null() ? c.good : c.stored);
            EXPECT_EQ(field["config"]["defaultType"], "static");
            EXPECT_TRUE(field["config"]["updatedAt"].get<std::string>().ends_with("+00:00"));
        }
        const std::string fid = field["id"];
        json copy = ok(u, "POST", "/api/fields/" + fid + "/duplicate", json::object(), 201)["data"];
        EXPECT_EQ(copy["name"], "F " + c.type + " 副本");
        EXPECT_EQ(copy["config"], field["config"]);
        EXPECT_EQ(copy["is_primary"], false);
        // The copy is deleted under the same rule as its source, so duplicating a system field
        // does not give a deletable one. The three refused types therefore leave both of their
        // fields in the table.
        for (const std::string& id : {fid, copy["id"].get<std::string>()}) {
            HttpReply r = call(u, "DELETE", "/api/fields/" + id);
            if (c.type == "created_by" || c.type == "last_modified_by" || c.type == "auto_number") {
                EXPECT_EQ(r.status, 400);
                EXPECT_EQ(r.body_json()["message"],
                          zh("system_field_type_cannot_delete", json::array({c.type})));
            } else {
                EXPECT_EQ(r.status, 200) << r.body;
            }
        }
    }

    // Type and option refusals.
    struct Refusal {
        // The body is sent as it stands, with no name or other key filled in, so a refusal can
        // depend on a missing key as well as on a bad value.
        json body;
        std::string message;
    };
    // Joins the type names in case order with ", " and no leading separator. The refusal for
    // "matrix" has to list the types in exactly this order.
    std::string all_types;
    for (const auto& c : cases) all_types += (all_types.empty() ? "" : ", ") + c.type;
    // The third row shows that a type is trimmed and lowercased before use: " Single_Select " is
    // refused under the name single_select, and for its empty choices, not for its spelling. The
    // lookup row names the very table that the field would belong to.
    for (const auto& c : std::vector<Refusal>{
             {{{"type", ""}}, zh("field_type_empty")},
             {{{"type", "matrix"}},
              zh("invalid_field_type_supported_types", json::array({all_types}))},
             {{{"type", " Single_Select "}, {"options", {{"choices", json::array()}}}},
              zh("options_required_for_field_type", json::array({"single_select"}))},
             {{{"type", "lookup"}, {"config", {{"sourceTableId", t}}}},
              zh("reference_current_data_table_choose_another_table")},
             {{{"type", "text"}, {"name", std::string(101, 'x')}},
              zh("field_name_exceed_characters_2")},
         }) {
        HttpReply r = call(u, "POST", "/api/tables/" + t + "/fields", c.body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.body_json()["message"], c.message);
    }
    EXPECT_EQ(
        call(u, "POST", "/api/tables/" + t + "/fields", json::object()).body_json()["message"],
        zh("field_type_empty"));
    // A name made of blanks is trimmed to an empty string and kept that way. The default name is
    // used when the key is missing altogether, as the checkbox field created next shows.
    EXPECT_EQ(
        create_field(
            u, t,
            {{"type", " Single_Select "}, {"options", choices}, {"name", "   "}})["data"]["name"],
        "");
    // false given as defaultValue on creation is no default.
    json cb = create_field(u, t, {{"type", "checkbox"}, {"defaultValue", false}})["data"];
    EXPECT_FALSE(cb.contains("defaultValue"));
    EXPECT_EQ(cb["name"], "未命名字段");

    // Single-value checks.
    const std::string number =
        create_field(u, t, {{"type", "number"}, {"name", "N"}})["data"]["id"];
    const std::string email = create_field(u, t, {{"type", "email"}, {"name", "E"}})["data"]["id"];
    const std::string url = create_field(u, t, {{"type", "url"}, {"name", "U"}})["data"]["id"];
    const std::string required = create_field(
        u, t, {{"type", "single_line_text"}, {"name", "R"}, {"is_required", true}})["data"]["id"];
    struct Check {
        std::string field;
        json value;
        std::string error;  // "" when valid
    };
    // Null and the empty email pass because those fields are not required; the same null fails on
    // the required field. The number check takes true but not the string "5", so no text is
    // converted. An ftp address is refused, although it has the form of a URL.
    for (const auto& c :
         std::vector<Check>{{number, 5, ""},
                            {number, true, ""},
                            {number, nullptr, ""},
                            {number, "5", "字段 \"N\" 必须是数字"},
                            {email, "a.b@example.com", ""},
                            {email, "", ""},
                            {email, "not-mail", "字段 \"E\" 必须是有效的邮箱地址"},
                            {url, "https://example.com/x", ""},
                            {url, "ftp://example.com", "字段 \"U\" 必须是有效的 URL"},
                            {required, "x", ""},
                            {required, nullptr, "字段 \"R\" 为必填项"}}) {
        // A failed check answers 400 with the field's own name in the message; a passed one
        // answers 200 with a fixed text. An empty error in the row selects the second pair.
        HttpReply r = call(u, "POST", "/api/fields/" + c.field + "/validate", {{"value", c.value}});
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(r.status, c.error.empty() ? 200 : 400) << r.body;
        EXPECT_EQ(r.body_json()["message"], c.error.empty() ? zh("verified") : c.error);
    }
    // The primary field stays.
    HttpReply r = call(u, "DELETE", "/api/fields/" + table["primary_field_id"].get<std::string>());
    EXPECT_EQ(r.body_json()["message"], zh("primary_field_deleted"));

    // Catalogue.
    json types = ok(u, "GET", "/api/fields/types")["data"];
    ASSERT_EQ(types.size(), 29u);
    EXPECT_EQ(types[0]["name"], "单行文本");
    // Counted from zero, position 22 is auto_number in the case list above, one of the types that
    // cannot be deleted.
    EXPECT_EQ(types[22]["system"], true);
    // An unknown type is answered with a stand-by entry, the given name and a help icon, instead
    // of an error, so a client can still draw it.
    json unknown = ok(u, "GET", "/api/fields/types/matrix")["data"];
    EXPECT_EQ(unknown["icon"], "help-circle");
    EXPECT_EQ(unknown["name"], "matrix");
}

// Works on a few fields through successive updates, so later steps depend on earlier ones: the
// number field becomes a currency field, then gets a stored value, and keeps its default name up
// to the end. Moving a step changes what the following ones start from.
TEST_F(TableFieldTest, FieldUpdatesDefaultsAndReferences) {
    User u = make_user("upd"), stranger = make_user("stranger");
    const std::string b = create_base(u);
    json table = create_table(u, b);
    const std::string t = table["id"], primary = table["primary_field_id"];
    const std::string foreign_base = create_base(stranger);
    const std::string foreign = create_table(stranger, foreign_base)["id"];
    // Hands back the raw reply without checking its status, because accepted and refused updates
    // both go through it.
    auto put = [&](const std::string& id, const json& body) {
        return call(u, "PUT", "/api/fields/" + id, body);
    };

    // Defaults on update: false is stored; null removes it; "now" is dynamic for dates only.
    const std::string cb = create_field(u, t, {{"type", "checkbox"}})["data"]["id"];
    json f = put(cb, {{"defaultValue", false}}).body_json()["data"];
    EXPECT_EQ(f["defaultValue"], false);
    EXPECT_EQ(f["config"]["defaultType"], "static");
    f = put(cb, {{"default_value", nullptr}}).body_json()["data"];
    EXPECT_FALSE(f.contains("defaultValue"));
    // Removing the default still leaves the time of the change in the config, so that key alone
    // does not prove that a default exists.
    EXPECT_TRUE(f["config"].contains("updatedAt"));
    const std::string d = create_field(u, t, {{"type", "date"}})["data"]["id"];
    f = put(d, {{"defaultValue", "now"}}).body_json()["data"];
    EXPECT_EQ(f["defaultValue"], "now");
    EXPECT_EQ(f["config"]["defaultType"], "dynamic");
    EXPECT_EQ(put(cb, {{"defaultValue", "now"}}).body_json()["message"],
              zh("field_type_no_dynamic_default", json::array({"checkbox"})));
    // A body config wins over defaultValue.
    f = put(d, {{"defaultValue", "2024-01-02"}, {"config", {{"x", 1}}}}).body_json()["data"];
    // The config from the body replaces the stored one whole: the dynamic default type set two
    // steps earlier is gone as well. The extra parentheses keep the macro from splitting the
    // braces at the comma.
    EXPECT_EQ(f["config"], (json{{"x", 1}}));
    // The default is checked against the stored choices.
    const std::string sel = create_field(
        u, t,
        {{"type", "single_select"}, {"options", {{"choices", {{{"id", "a"}}}}}}})["data"]["id"];
    // The body adds choice "b" and makes it the default in one request. Since the stored choices
    // still hold just "a", this is refused; a client has to save the new choice first and set the
    // default in a second update.
    HttpReply r = put(
        sel, {{"options", {{"choices", {{{"id", "a"}}, {{"id", "b"}}}}}}, {"defaultValue", "b"}});
    EXPECT_EQ(r.body_json()["message"],
              zh("field_default_value_option_not_exist", json::array({"single_select"})));
    EXPECT_EQ(put(sel, {{"options", {{"choices", json::array()}}}}).body_json()["message"],
              zh("options_required_for_field_type", json::array({"single_select"})));
    // Primary flag.
    EXPECT_EQ(put(primary, {{"is_primary", false}}).body_json()["message"],
              zh("primary_key_status_primary_field_removed"));
    const std::string num = create_field(u, t, {{"type", "number"}})["data"]["id"];
    // Asking for the primary flag is ignored without an error, whereas taking it from the primary
    // field, just above, is refused.
    EXPECT_EQ(put(num, {{"is_primary", true}}).body_json()["data"]["is_primary"], false);
    // Formula text mirrored into both objects.
    const std::string fx =
        create_field(u, t, {{"type", "formula"}, {"config", {{"formula", "1"}}}})["data"]["id"];
    f = put(fx, {{"options", {{"formula", "{A}+1"}}}}).body_json()["data"];
    // The formula was sent in options alone, yet the config, which held "1", must now carry the
    // new text too. Otherwise the two objects would give different formulas for one field.
    EXPECT_EQ(f["config"]["formula"], "{A}+1");
    EXPECT_EQ(f["options"]["formula"], "{A}+1");

    // A field may point only at tables whose base the caller administers.
    for (const json& config : {json{{"linkedTableId", foreign}}, json{{"linked_table_id", foreign}},
                               json{{"sourceTableId", foreign}}}) {
        r = call(u, "POST", "/api/tables/" + t + "/fields",
                 {{"type", "link_to_record"}, {"config", config}});
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_EQ(r.body_json()["message"], zh("do_not_permission_create_field_table"));
        r = put(num, {{"config", config}});
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_EQ(r.body_json()["message"], zh("do_not_permission_modify_field"));
    }
    // The same body that was refused above is now accepted, which shows that the refusal came from
    // the missing role and not from the config itself.
    add_member(stranger, foreign_base, u, "admin");
    EXPECT_EQ(call(u, "POST", "/api/tables/" + t + "/fields",
                   {{"type", "link_to_record"}, {"config", {{"linkedTableId", foreign}}}})
                  .status,
              201);

    // Type changes: an empty field changes; one holding data only along the conversion rules,
    // and a refused change leaves the rest of the body unstored.
    f = put(num, {{"type", " Currency "}}).body_json()["data"];
    EXPECT_EQ(f["type"], "currency");
    EXPECT_EQ(put(num, {{"type", "spreadsheet"}}).status, 400);
    auto& s = store::session();
    s.begin();
    // The value is written straight to the store, keyed by the field id. From here on the field
    // counts as holding data, so the conversion rules apply to it.
    store::insert_row(s, "records", {{"table_id", t}, {"values", {{num, 7}}}});
    s.commit();
    r = put(num, {{"type", "checkbox"}, {"name", "Renamed"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body_json()["error"], "field_type_conversion_blocked_lossy");
    EXPECT_EQ(ok(u, "GET", "/api/fields/" + num)["data"]["name"], "未命名字段");

    // A refused type change rolls back what it wrote.
    tables::FieldService::set_type_change_hook(
        [](core::Value& field, const std::string&, const core::Value&) {
            store::session().execute("UPDATE records SET \"values\" = ? WHERE table_id = ?",
                                     {"{}", field["table_id"]});
            throw web::Refusal("field_type_conversion_incompatible_values", 400,
                               "field_type_conversion_incompatible_values",
                               json::array({{{"incompatibleCount", 1}, {"samples", {"7"}}}}));
        });
    // This target type gets past the rule that stopped checkbox, so the hook is reached. The hook
    // is taken out right after the one request, before later type changes can meet it.
    r = put(num, {{"type", "single_line_text"}});
    tables::FieldService::set_type_change_hook(nullptr);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body_json()["error"], "field_type_conversion_incompatible_values");
    EXPECT_EQ(r.body_json()["details"][0]["incompatibleCount"], 1);
    auto rows = store::select_rows(s, "records", "table_id = ?", {t});
    ASSERT_EQ(rows.size(), 1u);
    // The 7 must be back although the hook had overwritten the values with an empty object, which
    // shows that the refusal undid the whole transaction.
    EXPECT_EQ(rows[0]["values"][num], 7);

    // Reorder: body checks come before the role check.
    EXPECT_EQ(
        call(stranger, "POST", "/api/fields/reorder", {{"table_id", t}}).body_json()["message"],
        zh("provide_sort_data"));
    EXPECT_EQ(
        call(stranger, "POST", "/api/fields/reorder", {{"orders", {1}}}).body_json()["message"],
        zh("provide_table_id_2"));
    ok(u, "POST", "/api/fields/reorder",
       {{"table_id", t}, {"orders", {{{"field_id", num}, {"order", 42}}}}});
    EXPECT_EQ(ok(u, "GET", "/api/fields/" + num)["data"]["order"], 42);
}

// Covers two sources of numbers: the Redis counter and the highest number found in stored records.
// The first part is left out when no client is there, while the database part runs either way.
TEST_F(TableFieldTest, AutoNumbersAreDistinctAndFollowTheStoredNumbersWithoutTheCounter) {
    User u = make_user("auto");
    const std::string b = create_base(u);
    const std::string t = create_table(u, b)["id"];
    json field = create_field(
        u, t,
        {{"type", "auto_number"},
         {"config", {{"prefix", "INV-"}, {"digitLength", 4}, {"suffix", "-A"}}}})["data"];
    const std::string fid = field["id"];
    const core::Value row = tables::FieldService::get_field(fid);

    auto redis = cache::redis_client();
    if (redis) {
        // Each thread writes to its own slot, so the vector needs no lock. A thread also ends its
        // own store session before it finishes, because sessions belong to threads.
        std::vector<std::int64_t> numbers(50);
        std::vector<std::thread> threads;
        for (int i = 0; i < 50; ++i)
            threads.emplace_back([&, i] {
                numbers[i] = tables::FieldService::next_auto_number_sequence(t, fid, row);
                store::end_session();
            });
        for (auto& th : threads) th.join();
        std::set<std::int64_t> distinct(numbers.begin(), numbers.end());
        // Fifty distinct values with a lowest of 1 and a highest of 50 leave no room for a gap or
        // a repeat.
        EXPECT_EQ(distinct.size(), 50u);
        EXPECT_EQ(*distinct.begin(), 1);
        EXPECT_EQ(*distinct.rbegin(), 50);
    }

    auto& s = store::session();
    s.begin();
    for (const char* v : {"INV-0007-A", "INV-0042-A", "no digits", ""})
        store::insert_row(s, "records", {{"table_id", t}, {"values", {{fid, v}}}});
    s.commit();
    // The prefix, the leading zeros and the suffix are stripped, so "INV-0042-A" counts as 42.
    // Values without digits and empty values add nothing and must not raise an error.
    EXPECT_EQ(tables::FieldService::max_sequence_from_db(t, fid, row), 42);
    if (redis) {
        // The threads left the counter at 50, which would give 51 next. With the key gone it is
        // seeded again from the records, so the next number is 42 + 1 = 43. The 44 after it comes
        // from the counter, as no record with 43 was stored.
        redis->command({"DEL", "auto_number:seq:" + t + ":" + fid});
        EXPECT_EQ(tables::FieldService::next_auto_number_sequence(t, fid, row), 43);
        EXPECT_EQ(tables::FieldService::next_auto_number_sequence(t, fid, row), 44);
        // A start number raised above the counter.
        core::Value raised = row;
        // The counter stands at 44 here, so the higher start takes over and gives 100. The
        // following call must go on to 101 instead of returning the start again.
        raised["config"]["startNumber"] = 100;
        EXPECT_EQ(tables::FieldService::next_auto_number_sequence(t, fid, raised), 100);
        EXPECT_EQ(tables::FieldService::next_auto_number_sequence(t, fid, raised), 101);
    }
    // Without a client: the highest stored number + 1, never below the start.
    cache::set_redis_client(nullptr);
    // The counter in Redis has reached 101 by now if it was used, but without a client the answer
    // rests on the stored records, 42 + 1.
    EXPECT_EQ(tables::FieldService::next_auto_number_sequence(t, fid, row), 43);
    core::Value raised = row;
    // The start number is now given in options instead of config, and a fresh copy of the row
    // makes sure that no start from the earlier step is left in config. Of 43 and 500 the higher
    // one wins.
    raised["options"] = {{"startNumber", 500}};
    EXPECT_EQ(tables::FieldService::next_auto_number_sequence(t, fid, raised), 500);
    // The client is put back before the skip, which returns from the test at once; later tests
    // would otherwise run without Redis. The skip comes last so that the database checks above
    // have already run.
    cache::set_redis_client(redis);
    if (!redis) GTEST_SKIP() << "REDIS_URL names no Redis server: the counter part did not run";
}

// Builds links that cross the border between two bases, then deletes a table and afterwards a
// base. The member and the share are there so that those child tables have rows to lose.
TEST_F(TableFieldTest, DeletingTablesAndBasesLeavesNoRowBehind) {
    User u = make_user("del"), member = make_user("delm");
    const std::string b = create_base(u);
    add_member(u, b, member, "editor");
    json t1 = create_table(u, b), t2 = create_table(u, b);
    const std::string other_base = create_base(u, "Other");
    json t3 = create_table(u, other_base);
    const std::string f1 = create_field(
        u, t1["id"],
        {{"type", "link_to_record"}, {"config", {{"linkedTableId", t2["id"]}}}})["data"]["id"];
    const std::string f3 = create_field(
        u, t3["id"],
        {{"type", "link_to_record"}, {"config", {{"linkedTableId", t1["id"]}}}})["data"]["id"];
    auto& s = store::session();
    s.begin();
    auto record = [&](const json& t) {
        return store::insert_row(s, "records", {{"table_id", t["id"]}})["id"];
    };
    core::Value r1 = record(t1), r2 = record(t2), r3 = record(t3);
    // The first table is the source of one relation and the target of the other. A deletion that
    // looked at source_table_id alone would leave the second relation and its value behind.
    core::Value rel12 = store::insert_row(s, "link_relations",
                                          {{"source_table_id", t1["id"]},
                                           {"target_table_id", t2["id"]},
                                           {"source_field_id", f1}})["id"];
    core::Value rel31 = store::insert_row(s, "link_relations",
                                          {{"source_table_id", t3["id"]},
                                           {"target_table_id", t1["id"]},
                                           {"source_field_id", f3}})["id"];
    store::insert_row(
        s, "link_values",
        {{"link_relation_id", rel12}, {"source_record_id", r1}, {"target_record_id", r2}});
    store::insert_row(
        s, "link_values",
        {{"link_relation_id", rel31}, {"source_record_id", r3}, {"target_record_id", r1}});
    store::insert_row(s, "base_shares",
                      {{"base_id", b}, {"share_token", util_token()}, {"created_by", u.id}});
    // Committed before the requests, since rows still in an open transaction are not visible to
    // other sessions.
    s.commit();

    // Deleting t1 takes the relations and values on both of its sides, also from the other base.
    ok(u, "DELETE", "/api/tables/" + t1["id"].get<std::string>());
    EXPECT_EQ(count_rows("link_relations"), 0u);
    EXPECT_EQ(count_rows("link_values"), 0u);
    EXPECT_EQ(count_rows("fields", "table_id = ?", {t1["id"]}), 0u);
    EXPECT_EQ(count_rows("records", "table_id = ?", {t1["id"]}), 0u);
    EXPECT_EQ(count_rows("views", "table_id = ?", {t1["id"]}), 0u);
    // The record at the far end of the link survives: deleting a table removes the link to it, not
    // the linked record.
    EXPECT_EQ(count_rows("records", "table_id = ?", {t3["id"]}), 1u);

    s.begin();
    core::Value r2b = record(t2);
    // This relation starts in the other base and ends in the one about to be deleted. Deleting the
    // base therefore has to clear links that its own tables do not start, while the table in the
    // other base stays.
    core::Value rel = store::insert_row(s, "link_relations",
                                        {{"source_table_id", t3["id"]},
                                         {"target_table_id", t2["id"]},
                                         {"source_field_id", f3}})["id"];
    store::insert_row(
        s, "link_values",
        {{"link_relation_id", rel}, {"source_record_id", r3}, {"target_record_id", r2b}});
    s.commit();
    ok(u, "DELETE", "/api/bases/" + b);
    EXPECT_EQ(count_rows("bases", "id = ?", {b}), 0u);
    EXPECT_EQ(count_rows("base_members", "base_id = ?", {b}), 0u);
    EXPECT_EQ(count_rows("base_shares", "base_id = ?", {b}), 0u);
    EXPECT_EQ(count_rows("tables", "base_id = ?", {b}), 0u);
    for (const char* child : {"fields", "records", "views"})
        EXPECT_EQ(count_rows(child, "table_id = ?", {t2["id"]}), 0u) << child;
    EXPECT_EQ(count_rows("link_relations"), 0u);
    EXPECT_EQ(count_rows("link_values"), 0u);
    EXPECT_EQ(count_rows("tables", "base_id = ?", {other_base}), 1u);
}

// A table deleted on a connection of its own, its transaction left open until `commit`.
class OutsideTableDeletion {
  public:
    // Leaves the row deletions done but uncommitted, so the locks are held from the moment the
    // object exists. Requests that write to the table should start after this and before commit.
    OutsideTableDeletion(const std::string& data_dir, const std::string& table_id) {
        const std::string id = "'" + table_id + "'";
        if (on_postgres()) {
            pg_ = PQconnectdb(std::getenv("TEST_DATABASE_URL"));
            pg_exec(pg_, "BEGIN");
            // Its fields and views go with it by cascade.
            pg_exec(pg_, "DELETE FROM tables WHERE id = " + id);
        } else {
            EXPECT_EQ(sqlite3_open((data_dir + "/test.db").c_str(), &lite_), SQLITE_OK);
            // The immediate form takes the write lock at once rather than at the first write.
            // Fields and views are deleted by hand because SQLite does not enforce foreign keys on
            // a new connection unless told to, so no cascade can be relied on.
            const std::string sql = "BEGIN IMMEDIATE; DELETE FROM fields WHERE table_id = " + id +
                                    "; DELETE FROM views WHERE table_id = " + id +
                                    "; DELETE FROM tables WHERE id = " + id;
            EXPECT_EQ(sqlite3_exec(lite_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
                << sqlite3_errmsg(lite_);
        }
    }
    // Closing a connection with an open transaction rolls it back, so a test that leaves early
    // without commit does not lose the table or keep the locks.
    ~OutsideTableDeletion() {
        if (pg_) PQfinish(pg_);
        if (lite_) sqlite3_close(lite_);
    }
    // Waits until a statement of the server waits for this transaction's locks (PostgreSQL), or
    // a moment (SQLite, where a writer waits without a trace another connection could read).
    void await_waiter() {
        if (!pg_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return;
        }
        // A separate connection is used because the first one is inside the open transaction. Here
        // each query is a transaction of its own and sees fresh activity data.
        PGconn* watch = PQconnectdb(std::getenv("TEST_DATABASE_URL"));
        // The limit of 20 seconds turns a request that never waits into a failed check rather than
        // a hanging test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool waiting = false;
        while (!waiting && std::chrono::steady_clock::now() < deadline) {
            PGresult* r =
                PQexec(watch,
                       "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                       "AND wait_event_type = 'Lock'");
            // The status is tested first, so the value is read only from a result that has rows.
            // The count arrives as text, hence the comparison with "0"; a failed query counts as
            // nobody waiting and is tried again.
            waiting =
                PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) != "0";
            PQclear(r);
            if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        PQfinish(watch);
        // Fails without leaving the caller, which still has to commit and join its client thread.
        EXPECT_TRUE(waiting) << "no statement waited for the deletion";
    }
    void commit() {
        if (pg_) {
            pg_exec(pg_, "COMMIT");
        } else {
            EXPECT_EQ(sqlite3_exec(lite_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        }
    }

  private:
    // Accepts only statements that return no rows, as a SELECT would end with another status and
    // be reported as a failure. The error text belongs to the result, so it is read before the
    // result is cleared.
    static void pg_exec(PGconn* conn, const std::string& sql) {
        PGresult* r = PQexec(conn, sql.c_str());
        EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(r);
        PQclear(r);
    }
    // One of the two handles is set, depending on the database under test, and the null one tells
    // the other methods which branch to take.
    PGconn* pg_ = nullptr;
    sqlite3* lite_ = nullptr;
};

// A copy of a field, or a new field, asked for while the table is being deleted waits for the
// deletion and then answers that the field or table is gone, and leaves no field behind.
TEST_F(TableFieldTest, FieldWritesMeetingTheDeletionOfTheirTable) {
    User u = make_user("race");
    const std::string b = create_base(u);
    struct Case {
        const char* label;
        // A function rather than a string, because the path needs the id of a table made inside
        // the loop, and the copy case first has to create a field in it. An empty message in a
        // case means that the text is not checked.
        std::function<std::string(const std::string& table)> path;
        json body;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"copy",
         [&](const std::string& t) {
             return "/api/fields/" +
                    create_field(u, t, {{"name", "N"}, {"type", "number"}})["data"]["id"]
                        .get<std::string>() +
                    "/duplicate";
         },
         json::object(), 404, ""},
        {"new field",
         [](const std::string& t) { return "/api/tables/" + t + "/fields"; },
         {{"name", "N"}, {"type", "number"}},
         400,
         zh("table_does_not_exist")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string table = create_table(u, b)["id"];
        // Must run before the deletion starts: the copy case creates its field here, and that
        // request would itself wait for the locks with nobody left to commit.
        const std::string path = c.path(table);
        // Ends this thread's own session first, so that it holds nothing open that could get in
        // the way of the outside transaction.
        store::end_session();
        OutsideTableDeletion deletion(server_->data_dir(), table);
        HttpReply reply;
        // The request runs in its own thread because it is expected to block. Committing before
        // the join is essential, since the client can finish only after the locks are released;
        // the join also makes it safe to read the reply afterwards.
        std::thread client([&] { reply = call(u, "POST", path, c.body); });
        deletion.await_waiter();
        deletion.commit();
        client.join();
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.message.empty()) {
            EXPECT_EQ(reply.body_json()["message"], c.message);
        }
        // The status alone would not show a field written for a table that is gone, so the rows
        // are counted as well.
        EXPECT_EQ(count_rows("fields", "table_id = ?", {table}), 0u);
    }
}

}  // namespace
