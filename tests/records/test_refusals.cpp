// Every refusal of the record routes with its exact envelope: the routes' own 400, 403 and 404
// carry neither an error word nor a request id, the guards' refusals carry theirs, and the
// frame answers unreadable bodies and foreign content types.
#include "records_fixture.h"
#include "support/refusals.h"

namespace quorvel::testing::records_tests {
namespace {

// Sends requests to the server and checks the replies to ones it must turn down and ones at the
// edge of what it accepts. The first test builds one small base, lists its requests as data and
// runs them through a single loop, then reads the record back to show that it is unchanged. The
// second sends a JSON null body and page numbers near the top of the 64-bit range. Each test
// creates its own users and tables through the fixture's helpers, and the requests of a test share
// that data.
class RecordRefusals : public RecordsTest {};

// Filled by position, so a case that needs `raw` or `content_type` must also write out the members
// before it, with nullptr for an unused `body` or `error_object`. New members belong at the end
// with a default, or the existing cases shift.
struct Case {
    // Points at a user local to the test, which must outlive the table of cases.
    const User* who;
    std::string method, path;
    json body;  // sent as JSON unless `raw` is set
    RefusalEnvelope want;
    json error_object = nullptr;  // for "data_validation_failed": the per-field texts in `error`
    std::optional<std::string> raw = std::nullopt;
    std::string content_type = "application/json";
};

TEST_F(RecordRefusals, EveryRouteAnswersItsRefusalsExactly) {
    const User owner = make_user("rowner"), viewer = make_user("rviewer"),
               stranger = make_user("rstranger"), global_viewer = make_user("rglobal");
    const std::string base = create_base(owner);
    // Two different limits are set up here: `viewer` may only view in this base, while
    // `global_viewer` is an editor in it and is held back by the account-wide role set below. On
    // the same link route the first gets "no_permission_modify_record" and the second
    // "insufficient_permissions_perform_operation", so the two must not be merged.
    for (const auto& [u, role] :
         {std::pair{&viewer, "viewer"}, std::pair{&global_viewer, "editor"}})
        ok(owner, "POST", "/api/bases/" + base + "/members", {{"email", u->email}, {"role", role}},
           201);
    store::update_row(store::session(), "users", global_viewer.id,
                      {{"role", core::user_role_name("viewer")}});
    store::end_session();

    const std::string table = create_table(owner, base, "T"),
                      other = create_table(owner, base, "U");
    const std::string text =
        create_field(owner, table, {{"name", "Text"}, {"type", "single_line_text"}});
    // The link leads from `table` to `other`, not back to `table`. The child-record case that
    // expects "field_not_self_referencing_link_field_pointing_table" depends on that.
    const std::string link = create_field(
        owner, table,
        {{"name", "Link"}, {"type", "link_to_record"}, {"config", {{"linkedTableId", other}}}});
    // The only record in the table. The checks after the loop rely on there being one row and on
    // its text being "a".
    const std::string record = create_record(owner, table, {{text, "a"}})["id"];
    // A well-formed id that belongs to nothing, used in turn as a table, a record and a field. It
    // gets as far as the route's own 404, whereas "not-an-id" is answered by the frame with an
    // error word.
    const std::string nobody = util::uuid4();
    // Its token is empty, which makes the loop leave out the Authorization header altogether.
    const User anonymous{};

    // Builds the envelope of a route's own refusal: the translated text of `key`, with `args`
    // filled in where the text takes them, and no error word.
    auto plain = [](int status, const std::string& key, const json& args = nullptr) {
        return RefusalEnvelope{status, zh(key, args), "", false};
    };
    // Holds only the general message. The texts for each field differ by case and go in
    // `error_object`.
    const RefusalEnvelope invalid = {400, zh("data_validation_failed"), "", false};
    json many = json::array();
    // Each entry is a valid empty record, so the number of entries is what the batch route objects
    // to.
    for (int i = 0; i < 1001; ++i) many.push_back({{"values", json::object()}});
    const std::string rec = "/api/records/" + record;

    // The cases run in order on the same record, so if a DELETE were wrongly accepted, later cases
    // could fail too; look at the first failure first. Some expectations also fix the order of
    // checks: a child request with both an unsuitable link field and "values" of 5 must answer
    // "values_object", so the values are judged first. Texts written without zh(), such as
    // "authentication_required", are expected as the bare key.
    const std::vector<Case> cases = {
        // Frame: bodies that are not JSON, JSON that does not parse, ids that are no ids.
        {&owner,
         "POST",
         "/api/tables/" + table + "/records",
         nullptr,
         {415, zh("http_error"), "http_error", true},
         nullptr,
         R"({"values":{}})",
         "text/plain"},
        {&owner,
         "PUT",
         rec,
         nullptr,
         {415, zh("http_error"), "http_error", true},
         nullptr,
         "values=1",
         "application/x-www-form-urlencoded"},
        {&owner,
         "POST",
         "/api/tables/" + table + "/records/batch",
         nullptr,
         {415, zh("http_error"), "http_error", true},
         nullptr,
         "--b\r\n\r\n--b--\r\n",
         "multipart/form-data; boundary=b"},
        {&owner,
         "POST",
         "/api/tables/" + table + "/records",
         nullptr,
         {400, zh("bad_request"), "bad_request", true},
         nullptr,
         "{\"values\":"},
        {&owner,
         "POST",
         rec + "/compute",
         nullptr,
         {400, zh("bad_request"), "bad_request", true},
         nullptr,
         "[1,"},
        {&owner,
         "GET",
         "/api/records/not-an-id",
         nullptr,
         {404, zh("not_found"), "not_found", true}},
        // Guards.
        {&anonymous,
         "GET",
         rec,
         nullptr,
         {401, zh("invalid_authentication_token"), "unauthorized", false}},
        {&global_viewer,
         "PUT",
         rec + "/links/" + link,
         {{"target_record_ids", json::array()}},
         plain(403, "insufficient_permissions_perform_operation")},
        {&stranger,
         "GET",
         "/api/tables/" + table + "/records/search",
         nullptr,
         {403, zh("no_permission_access_table_2"), "forbidden", false}},
        {&anonymous,
         "GET",
         "/api/tables/" + table + "/records/search",
         nullptr,
         {401, "authentication_required", "", false}},
        // Listing, creating, reading, updating, deleting.
        {&owner, "GET", "/api/tables/" + nobody + "/records", nullptr,
         plain(404, "table_does_not_exist")},
        {&stranger, "GET", "/api/tables/" + table + "/records", nullptr,
         plain(403, "no_permission_access_table")},
        {&viewer,
         "POST",
         "/api/tables/" + table + "/records",
         {{"values", json::object()}},
         plain(403, "no_permission_create_records_table")},
        {&owner, "POST", "/api/tables/" + table + "/records", json::object(),
         plain(400, "request_data_empty")},
        {&owner,
         "POST",
         "/api/tables/" + table + "/records",
         {{"values", 1}, {"extra", true}},
         invalid,
         {{"extra", {"Unknown field."}}, {"values", {"Not a valid mapping type."}}}},
        {&owner,
         "POST",
         "/api/tables/" + table + "/records/batch",
         {{"records", many}},
         plain(400, "batch_create_more_than_records_time")},
        {&owner,
         "POST",
         "/api/tables/" + table + "/records/batch",
         {{"records", {1}}},
         invalid,
         {{"records", {{"0", {"Invalid input type."}}}}}},
        {&owner, "GET", "/api/records/" + nobody, nullptr, plain(404, "record_does_not_exist")},
        {&stranger, "GET", rec, nullptr, plain(403, "no_permission_access_record")},
        {&viewer,
         "PUT",
         rec,
         {{"values", json::object()}},
         plain(403, "no_permission_modify_record")},
        {&owner,
         "PUT",
         rec,
         {{"values", nullptr}},
         invalid,
         {{"values", {"Field may not be null."}}}},
        {&viewer, "DELETE", rec, nullptr, plain(403, "no_permission_delete_record")},
        {&owner, "PUT", "/api/records/batch", json::object(), plain(400, "request_data_empty")},
        {&owner,
         "PUT",
         "/api/records/batch",
         {{"values", json::object()}},
         invalid,
         {{"record_ids", {"record_id_list_empty"}}}},
        {&viewer,
         "PUT",
         "/api/records/batch",
         {{"record_ids", {record}}, {"values", json::object()}},
         plain(403, "no_permission_modify_records_in_table", {table})},
        {&owner,
         "DELETE",
         "/api/records/batch",
         {{"record_ids", json::array()}},
         plain(400, "record_id_list_empty")},
        {&viewer,
         "DELETE",
         "/api/records/batch",
         {{"record_ids", {record}}},
         plain(403, "no_permission_delete_records_in_table", {table})},
        // History.
        {&owner, "GET", "/api/records/" + nobody + "/history", nullptr,
         plain(404, "record_does_not_exist")},
        {&stranger, "GET", "/api/tables/" + table + "/history", nullptr,
         plain(403, "no_permission_access_table")},
        {&owner, "GET", "/api/tables/" + table + "/history?start_time=yesterday", nullptr,
         plain(400, "invalid_start_time_format_use_iso_format")},
        {&owner, "GET", "/api/tables/" + table + "/history?end_time=2020-13-45", nullptr,
         plain(400, "invalid_end_time_format_use_iso_format")},
        {&owner, "GET", "/api/tables/" + table + "/history?start_time=2020-01-01T10:00:00junk",
         nullptr, plain(400, "invalid_start_time_format_use_iso_format")},
        // Links.
        {&owner,
         "POST",
         "/api/records/links/batch",
         {{"record_ids", json::array()}},
         plain(400, "record_ids_empty")},
        {&stranger,
         "POST",
         "/api/records/links/batch",
         {{"record_ids", {record}}},
         plain(403, "no_permission_access_record")},
        {&viewer,
         "PUT",
         rec + "/links/" + link,
         {{"target_record_ids", json::array()}},
         plain(403, "no_permission_modify_record")},
        {&owner,
         "PUT",
         rec + "/links/" + nobody,
         {{"target_record_ids", json::array()}},
         plain(404, "field_does_not_exist")},
        {&owner,
         "PUT",
         rec + "/links/" + text,
         {{"target_record_ids", json::array()}},
         plain(400, "field_not_link_field")},
        {&owner,
         "PUT",
         rec + "/links/" + link,
         {{"target_record_ids", "x"}},
         plain(400, "target_record_ids_array")},
        {&owner, "DELETE", rec + "/links/" + link, nullptr,
         plain(400, "missing_target_record_id_parameter")},
        {&owner,
         "POST",
         rec + "/links/" + link + "/records",
         {{"values", 5}},
         plain(400, "values_object")},
        // Child records.
        {&owner,
         "POST",
         "/api/records/" + nobody + "/child",
         {{"field_id", link}},
         plain(404, "parent_record_does_not_exist")},
        {&owner,
         "POST",
         rec + "/child",
         {{"values", json::object()}},
         plain(400, "field_id_empty")},
        {&owner,
         "POST",
         rec + "/child",
         {{"field_id", link}},
         plain(400, "field_not_self_referencing_link_field_pointing_table")},
        {&owner,
         "POST",
         rec + "/child",
         {{"field_id", link}, {"values", 5}},
         plain(400, "values_object")},
    };
    for (const auto& c : cases) {
        // All cases share the assertions below, so the trace is what tells them apart. It prints
        // the raw text when there is one, because `body` is then null.
        SCOPED_TRACE(c.method + " " + c.path + " " + (c.raw ? *c.raw : c.body.dump()));
        std::map<std::string, std::string> headers{{"X-Forwarded-For", next_ip()}};
        if (!c.who->token.empty()) headers["Authorization"] = "Bearer " + c.who->token;
        // A null `body` means that nothing is sent, while an empty object is sent as "{}" and can
        // be refused with "request_data_empty". To send the JSON text null, a case would have to
        // put it in `raw`.
        const bool has_body = c.raw || !c.body.is_null();
        // Left out when there is no body, so that GET and bare DELETE requests declare no type.
        if (has_body) headers["Content-Type"] = c.content_type;
        const HttpReply r = server_->request(
            c.method, c.path, c.raw ? *c.raw : (c.body.is_null() ? "" : c.body.dump()), headers);
        // A null `error_object` means the whole envelope is compared by the shared helper.
        // Otherwise `error` holds an object of texts by field instead of a word, and the parts are
        // checked one by one.
        if (c.error_object.is_null()) {
            expect_refusal(r, c.want);
        } else {
            RefusalEnvelope want = c.want;
            want.error = "";
            const json j = r.body_json();
            EXPECT_EQ(r.status, 400) << r.body;
            // The null default turns a missing member into a failed comparison that shows the
            // expected text, rather than an exception that would end the test before the remaining
            // cases.
            EXPECT_EQ(j.value("message", json()), want.message);
            EXPECT_EQ(j.value("error", json()), c.error_object) << r.body;
            EXPECT_FALSE(j.contains("request_id"));
        }
    }
    // Nothing was written by any refusal.
    EXPECT_EQ(count_rows("records", "table_id = ?", {table}), 1u);
    // The row count would miss a refused PUT that had still changed the record, so the stored
    // value is read back as well.
    EXPECT_EQ(get_record(owner, record)["values"][text], "a");
}

// Page numbers whose offset would not fit a whole number answer empty pages, and an optional
// body may be JSON null.
TEST_F(RecordRefusals, HugePageNumbersAndNullBodies) {
    const User owner = make_user("rpages");
    const std::string base = create_base(owner), table = create_table(owner, base);
    // With a record in the table, the plain listing has something to show on page 1, so its empty
    // answer below is due to the page number.
    const std::string record = create_record(owner, table, {{"x", 1}})["id"];
    std::map<std::string, std::string> headers{{"Authorization", "Bearer " + owner.token},
                                               {"Content-Type", "application/json"}};
    // Here the four characters "null" really are sent as JSON, unlike a null `body` in the table
    // of cases above, which sends nothing.
    EXPECT_EQ(
        server_->request("POST", "/api/records/" + record + "/compute", "null", headers).status,
        200);

    // The largest signed 64-bit number, 2^63 - 1. It still parses as a page, but (page - 1) * 500
    // is far beyond 64 bits, and an offset that wrapped round could turn negative or land on real
    // rows.
    const std::string huge = "9223372036854775807";
    for (const std::string& path :
         {"/api/tables/" + table + "/records?per_page=500&page=" + huge,
          "/api/tables/" + table + "/records?per_page=500&search=1&page=" + huge,
          "/api/tables/" + table + "/records/search?per_page=500&keyword=1&page=" + huge,
          "/api/tables/" + table + "/history?size=100&page=" + huge,
          "/api/records/" + record + "/history?page=" + huge}) {
        SCOPED_TRACE(path);
        json page = ok(owner, "GET", path);
        // The list must be present and empty; a null or missing "data" fails.
        EXPECT_EQ(page["data"], json::array());
        // The page comes back exactly as asked, so lowering it to the last real page or passing it
        // through a floating-point number would fail here.
        EXPECT_EQ(page["meta"]["pagination"]["page"], 9223372036854775807LL);
    }
}

}  // namespace
}  // namespace quorvel::testing::records_tests
