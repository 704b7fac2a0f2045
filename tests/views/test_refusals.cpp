// Every refusal of the view routes with its exact envelope: the routes' own 400 and 404 carry
// neither an error word nor a request id, their role refusals carry "forbidden", and the frame
// answers unreadable bodies and foreign content types. Values no column can hold are refused by
// the schemas instead of failing while the view is written.
#include "support/refusals.h"
#include "tables/tables_fixture.h"

namespace quorvel::testing::tables_tests {
namespace {

class ViewRefusals : public TablesTest {};

// One request and the answer it must get. The user is held by pointer, so the User objects have to
// outlive the table; here both are locals of the same test.
struct Case {
    const User* who;
    std::string method, path;
    json body;
    RefusalEnvelope want;
    // Null sends the reply through expect_refusal with the whole envelope. Otherwise the loop
    // checks a status of 400, the message, these texts and the absence of a request id.
    json error_object = nullptr;  // for "data_validation_failed": the per-field texts in `error`
    // Sent byte for byte in place of `body`, which allows text that is not JSON, such as a body
    // cut off after its first key.
    std::optional<std::string> raw = std::nullopt;
    // Goes out only when the request has a body; a case with neither `raw` nor `body` sends no
    // Content-Type header.
    std::string content_type = "application/json";
};

TEST_F(ViewRefusals, EveryRouteAnswersItsRefusalsExactly) {
    const User owner = make_user("wowner"), viewer = make_user("wviewer"),
               editor = make_user("weditor"), stranger = make_user("wstranger"),
               global_viewer = make_user("wglobal");
    const std::string base = create_base(owner);
    add_member(owner, base, viewer, "viewer");
    add_member(owner, base, editor, "editor");
    add_member(owner, base, global_viewer, "editor");
    // Lowers the global role while the base role stays editor, so a refused write by this user can
    // only come from the global role.
    store::update_row(store::session(), "users", global_viewer.id,
                      {{"role", core::user_role_name("viewer")}});
    store::end_session();
    // Both tables sit in one base with one owner, so a view of the second is refused for belonging
    // to the wrong table and not for lack of access.
    const std::string table = create_table(owner, base)["id"],
                      other = create_table(owner, base)["id"];
    // The view the table already has without one being created; its deletion is refused below as
    // that of the default view.
    const std::string first = ok(owner, "GET", "/api/tables/" + table + "/views")["data"][0]["id"];
    const std::string view = ok(owner, "POST", "/api/tables/" + table + "/views",
                                {{"name", "Grid"}, {"type", "table"}}, 201)["data"]["id"];
    const std::string foreign =
        ok(owner, "GET", "/api/tables/" + other + "/views")["data"][0]["id"];
    // A well-formed id that names no stored row, so these requests reach the lookup and get its
    // 404.
    const std::string nobody = util::uuid4();
    // Has an empty token, which makes the loop leave out the Authorization header.
    const User anonymous{};

    // Envelope with the translated message alone: the error word is empty and no request id is
    // expected.
    auto plain = [](int status, const std::string& key) {
        return RefusalEnvelope{status, zh(key), "", false};
    };
    // Same shape as `plain` but with the error word "forbidden", as the base role checks answer.
    auto forbidden = [](const std::string& key) {
        return RefusalEnvelope{403, zh(key), "forbidden", false};
    };
    // Shared by the schema refusals; what differs between them is the per-field text in
    // `error_object`.
    const RefusalEnvelope invalid = {400, zh("data_validation_failed"), "", false};
    // The bounds are those of a signed 32-bit integer. The cases send 2147483648, one above the
    // top, and -1e300, a floating-point number far below the bottom.
    const std::string range =
        "Must be greater than or equal to -2147483648 and less than or equal to 2147483647.";
    const std::string v = "/api/views/" + view, views = "/api/tables/" + table + "/views";

    // All cases run against the same rows, so each relies on the earlier ones having changed
    // nothing. The global viewer and the base viewer get the same message for the same PUT, but
    // only the latter's reply has the word "forbidden", which tells the two guards apart. Strings
    // with a null character are built with an explicit length, because the constructor from a
    // plain literal would stop at that character: "a\0b" would arrive as "a".
    const std::vector<Case> cases = {
        // Frame.
        {&owner,
         "POST",
         views,
         nullptr,
         {415, zh("http_error"), "http_error", true},
         nullptr,
         R"({"name":"a","type":"table"})",
         "text/plain"},
        {&owner,
         "PUT",
         v,
         nullptr,
         {415, zh("http_error"), "http_error", true},
         nullptr,
         "name=a",
         "application/x-www-form-urlencoded"},
        {&owner,
         "PUT",
         v,
         nullptr,
         {400, zh("bad_request"), "bad_request", true},
         nullptr,
         "{\"name\""},
        // Guards.
        {&anonymous,
         "GET",
         v,
         nullptr,
         {401, zh("invalid_authentication_token"), "unauthorized", false}},
        {&global_viewer,
         "PUT",
         v,
         {{"name", "x"}},
         plain(403, "insufficient_permissions_perform_operation")},
        // Not found, then the base role.
        {&owner, "GET", "/api/tables/" + nobody + "/views", nullptr,
         plain(404, "table_does_not_exist")},
        {&owner, "GET", "/api/views/" + nobody, nullptr, plain(404, "view_does_not_exist")},
        {&owner, "DELETE", "/api/views/" + nobody, nullptr, plain(404, "view_does_not_exist")},
        {&owner,
         "PUT",
         "/api/tables/" + nobody + "/views/reorder",
         {{"view_orders", json::array()}},
         plain(404, "table_does_not_exist")},
        {&owner, "PUT", views + "/" + foreign + "/set-default", nullptr,
         plain(404, "view_does_not_exist_does_not_belong_table")},
        {&stranger, "GET", v, nullptr, forbidden("no_permission_access_table")},
        {&stranger, "GET", v + "/tree-records", nullptr, forbidden("no_permission_access_table")},
        {&viewer,
         "PUT",
         v,
         {{"name", "x"}},
         forbidden("insufficient_permissions_perform_operation")},
        {&viewer,
         "POST",
         views,
         {{"name", "x"}, {"type", "table"}},
         forbidden("insufficient_permissions_perform_operation")},
        {&editor, "POST", v + "/auto-create-parent-field", nullptr,
         forbidden("do_not_permission_create_field_table")},
        // Bodies.
        {&owner, "POST", views, json::object(), plain(400, "request_data_empty")},
        {&owner, "PUT", v, json::object(), plain(400, "request_data_empty")},
        {&owner, "PUT", views + "/reorder", json::object(), plain(400, "view_orders_empty")},
        {&owner, "DELETE", "/api/views/" + first, nullptr, plain(400, "default_view_deleted")},
        {&owner, "POST", views, {{"type", "table"}}, invalid, {{"name", {"视图名称不能为空"}}}},
        {&owner,
         "POST",
         views,
         {{"name", "a"}, {"type", "table"}, {"parent_field_id", "nope"}},
         invalid,
         {{"parent_field_id", {"Not a valid UUID."}}}},
        {&owner,
         "PUT",
         v,
         {{"parent_field_id", 5}},
         invalid,
         {{"parent_field_id", {"Not a valid UUID."}}}},
        {&owner, "PUT", v, {{"order", 2147483648LL}}, invalid, {{"order", {range}}}},
        {&owner, "PUT", v, {{"order", -1e300}}, invalid, {{"order", {range}}}},
        {&owner,
         "PUT",
         v,
         {{"name", std::string("a\0b", 3)}},
         invalid,
         {{"name", {"Null characters are not allowed."}}}},
        {&owner,
         "PUT",
         v,
         {{"description", std::string("\0", 1)}},
         invalid,
         {{"description", {"Null characters are not allowed."}}}},
        {&owner, "PUT", v, {{"type", "kanban"}}, invalid, {{"type", {"Unknown field."}}}},
        {&owner,
         "POST",
         v + "/duplicate",
         {{"name", ""}},
         invalid,
         {{"name", {"Length must be between 1 and 100."}}}},
    };
    for (const auto& c : cases) {
        // The replace handler keeps the trace from throwing on text that is not valid UTF-8, which
        // dump does by default.
        SCOPED_TRACE(
            c.method + " " + c.path + " " +
            (c.raw ? *c.raw : c.body.dump(-1, ' ', false, json::error_handler_t::replace)));
        std::map<std::string, std::string> headers;
        if (!c.who->token.empty()) headers["Authorization"] = "Bearer " + c.who->token;
        if (c.raw || !c.body.is_null()) headers["Content-Type"] = c.content_type;
        // A null body is sent as an empty string, since dumping it would send the four letters
        // "null" as a JSON body.
        const HttpReply r = server_->request(
            c.method, c.path, c.raw ? *c.raw : (c.body.is_null() ? "" : c.body.dump()), headers);
        if (c.error_object.is_null()) {
            expect_refusal(r, c.want);
        } else {
            // The status is fixed at 400 here, and `error` is compared as a whole, so an extra
            // field in it fails the case too.
            const json j = r.body_json();
            EXPECT_EQ(r.status, 400) << r.body;
            EXPECT_EQ(j.value("message", json()), c.want.message);
            EXPECT_EQ(j.value("error", json()), c.error_object) << r.body;
            EXPECT_FALSE(j.contains("request_id"));
        }
    }
    // Nothing was changed by any refusal.
    json now = ok(owner, "GET", v)["data"];
    // "Grid" shows that the refused renames left no trace, and the null parent that the value 5
    // was not stored. Two views, the default one and Grid, mean that no refused POST added a view
    // and no refused DELETE removed one.
    EXPECT_EQ(now["name"], "Grid");
    EXPECT_TRUE(now["parent_field_id"].is_null());
    EXPECT_EQ(ok(owner, "GET", views)["data"].size(), 2u);
}

// Reordering uses the entries that name a view of the table with an order the column can hold,
// and skips the others instead of failing or storing what is not a number.
TEST_F(ViewRefusals, ReorderSkipsEntriesNoViewCouldTake) {
    const User owner = make_user("worder");
    const std::string base = create_base(owner), table = create_table(owner, base)["id"];
    const std::string view = ok(owner, "POST", "/api/tables/" + table + "/views",
                                {{"name", "A"}, {"type", "table"}}, 201)["data"]["id"];
    // The unusable entries come first, so the route must carry on past them to reach the last one.
    // They are an unknown id, text, 4294967296 (2 to the power 32, which would wrap to 0 if cut to
    // 32 bits), null, and a number where an object belongs.
    json entries = json::array({{{"id", "nope"}, {"order", 3}},
                                {{"id", view}, {"order", "abc"}},
                                {{"id", view}, {"order", 4294967296LL}},
                                {{"id", view}, {"order", nullptr}},
                                5,
                                {{"id", view}, {"order", 7}}});
    json list = ok(owner, "PUT", "/api/tables/" + table + "/views/reorder",
                   {{"view_orders", entries}})["data"];
    // 7 comes from the one usable entry; the three bad orders for the same view did not replace
    // it.
    EXPECT_EQ(ok(owner, "GET", "/api/views/" + view)["data"]["order"], 7);
    for (const auto& item : list) EXPECT_TRUE(item["order"].is_number_integer()) << item.dump();
}

}  // namespace
}  // namespace quorvel::testing::tables_tests
