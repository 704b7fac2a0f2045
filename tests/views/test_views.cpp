// Views over HTTP: the role table of every route, creation and update rules, copies, order,
// the default flag, the type catalogue, the record tree and the automatic parent field.
#include "tables/tables_fixture.h"

namespace quorvel::testing::tables_tests {
namespace {

// Googletest builds a new fixture for each test, so every test starts from its own owner, base and
// table, and the table brings one default view with it.
class ViewsTest : public TablesTest {
  protected:
    // The order matters: the base needs its owner, and the table needs the base.
    void SetUp() override {
        owner = make_user("vowner");
        base = create_base(owner);
        table = create_table(owner, base)["id"];
    }
    json views() { return ok(owner, "GET", "/api/tables/" + table + "/views")["data"]; }
    // Returns the whole reply, so callers pick out "data" or "error" themselves. Passing 400 as
    // the status lets the same helper check refusals.
    json make_view(const json& body, int status = 201) {
        return ok(owner, "POST", "/api/tables/" + table + "/views", body, status);
    }
    // Changes the role on the user's own row, which is separate from the base role that add_member
    // gives.
    static void set_global_role(const User& u, const std::string& role) {
        auto& s = store::session();
        store::update_row(s, "users", u.id, {{"role", core::user_role_name(role)}});
    }
    // A record row written directly (the tree reads stored values only).
    std::string insert_record(const json& values) {
        // Going past the HTTP routes lets a test store parent links in whatever shape it needs,
        // including a loop.
        return store::insert_row(store::session(), "records",
                                 {{"table_id", table}, {"values", values}})["id"];
    }

    User owner;
    std::string base, table;
};

TEST_F(ViewsTest, RoleTableOfEveryRoute) {
    const std::string view = make_view({{"name", "Grid"}, {"type", "table"}})["data"]["id"];
    // Deleted by the last route in the table, so that the view used by the other routes stays in
    // place.
    const std::string spare = make_view({{"name", "Spare"}, {"type", "list"}})["data"]["id"];
    User viewer = make_user("vviewer"), editor = make_user("veditor"),
         stranger = make_user("vstranger");
    User global_viewer = make_user("vglobal");
    add_member(owner, base, viewer, "viewer");
    add_member(owner, base, editor, "editor");
    // Editor in the base, viewer globally: the two roles disagree on writes, which shows which one
    // decides.
    add_member(owner, base, global_viewer, "editor");
    set_global_role(global_viewer, "viewer");

    // `write` marks the routes that a base viewer may not use, and `success` is the status the
    // base editor must get.
    struct Route {
        std::string method, path;
        json body;
        bool write;
        int success;
    };
    const std::vector<Route> routes = {
        {"GET", "/api/tables/" + table + "/views", nullptr, false, 200},
        {"POST",
         "/api/tables/" + table + "/views",
         {{"name", "N"}, {"type", "gallery"}},
         true,
         201},
        {"GET", "/api/views/" + view, nullptr, false, 200},
        {"PUT", "/api/views/" + view, {{"description", "d"}}, true, 200},
        {"POST", "/api/views/" + view + "/duplicate", nullptr, true, 201},
        {"PUT",
         "/api/tables/" + table + "/views/reorder",
         {{"view_orders", json::array()}},
         true,
         200},
        {"PUT", "/api/tables/" + table + "/views/" + view + "/set-default", nullptr, true, 200},
        {"GET", "/api/views/" + view + "/tree-records", nullptr, false, 200},
        {"DELETE", "/api/views/" + spare, nullptr, true, 200},
    };
    // The editor comes last for each route because it is the one caller whose writes go through.
    // For DELETE, the view must still exist while the other callers are being refused.
    for (const auto& r : routes) {
        SCOPED_TRACE(r.method + " " + r.path);
        // Base viewer: reads pass, writes are refused with the operation key.
        HttpReply v = call(viewer, r.method, r.path, r.body);
        if (r.write) {
            EXPECT_EQ(v.status, 403);
            EXPECT_EQ(v.body_json()["message"], zh("insufficient_permissions_perform_operation"));
            EXPECT_EQ(v.body_json()["error"], "forbidden");
        } else {
            EXPECT_EQ(v.status, 200);
        }
        // No role in the base at all.
        HttpReply s = call(stranger, r.method, r.path, r.body);
        EXPECT_EQ(s.status, 403);
        // For writes the stranger's status alone is checked; the message is pinned for reads.
        if (!r.write) {
            EXPECT_EQ(s.body_json()["message"], zh("no_permission_access_table"));
        }
        // Editor in the base but global viewer: the global role refuses writes first.
        HttpReply g = call(global_viewer, r.method, r.path, r.body);
        // Reads pass here because the base role of editor allows them and the global viewer role
        // refuses writes only.
        EXPECT_EQ(g.status, r.write ? 403 : 200);
        // Without a token.
        EXPECT_EQ(call(User{}, r.method, r.path, r.body).status, 401);
        // Base editor: everything.
        EXPECT_EQ(call(editor, r.method, r.path, r.body).status, r.success)
            << call(editor, "GET", r.path).body;
    }
    // The catalogue needs only a signed-in caller.
    EXPECT_EQ(call(stranger, "GET", "/api/views/types").status, 200);
}

TEST_F(ViewsTest, CreateOrdersAndStoredSettings) {
    json list = views();
    ASSERT_EQ(list.size(), 1u);  // the table's default view
    const int first = list[0]["order"];
    // Next order is one above the highest (or 1 when the highest is 0).
    json v1 = make_view({{"name", "A"}, {"type", "kanban"}})["data"];
    // The max with 0 covers a highest order of 0 or less: 0 gives 1, and 4 gives 5.
    EXPECT_EQ(v1["order"], std::max(first, 0) + 1);
    json v2 = make_view({{"name", "B"}, {"type", "form"}})["data"];
    EXPECT_EQ(v2["order"], v1["order"].get<int>() + 1);
    // An order of 0 is a real value and must be kept, not treated as missing and replaced by the
    // next free one.
    json v3 = make_view({{"name", "C"}, {"type", "table"}, {"order", 0}})["data"];
    EXPECT_EQ(v3["order"], 0);

    // Sets the optional settings in one request. "other" is not a form setting, so it must be gone
    // from the stored form settings.
    json full = make_view({{"name", "F"},
                           {"type", "form"},
                           {"config", {{"title", "T"}, {"columns", 2}, {"other", 1}}},
                           {"filters", {{{"f", 1}}}},
                           {"sorts", {{{"s", 1}}}},
                           {"group_bys", {"g1"}},
                           {"hidden_fields", {"h"}},
                           {"row_height", "large"},
                           {"field_widths", {{"x", 120}}},
                           {"description", "about"},
                           {"is_default", true}})["data"];
    EXPECT_EQ(full["form_config"], json({{"title", "T"}, {"columns", 2}}));
    // Several settings come back under two names: `config` repeats `form_config` for a form,
    // `sorts` repeats `sort_config`, and `group_bys` also appears inside `group_config`.
    EXPECT_EQ(full["config"], full["form_config"]);
    EXPECT_EQ(full["sorts"], full["sort_config"]);
    EXPECT_EQ(full["group_bys"], json({"g1"}));
    EXPECT_EQ(full["group_config"], json({{"group_bys", {"g1"}}}));
    EXPECT_EQ(full["hidden_fields"], json({"h"}));
    EXPECT_EQ(full["row_height"], "large");
    EXPECT_EQ(full["field_widths"], json({{"x", 120}}));
    EXPECT_EQ(full["description"], "about");
    // A second default view leaves the former one flagged too.
    int flagged = 0;
    // Each comparison adds 0 or 1. The two counted are the table's own default view and "F".
    for (const auto& v : views()) flagged += v["is_default"] == true;
    EXPECT_EQ(flagged, 2);
}

TEST_F(ViewsTest, RequestSchemasRefuse) {
    // `message` must be the first text listed under `field` in the reply's `error` object.
    struct Case {
        json body;
        std::string field;
        json message;
    };
    // The name is tested on both sides of its range of 1 to 100, with the empty string and with
    // 101 letters. `form_config` appears in replies but is refused in a request, where the form
    // settings travel as `config`.
    const std::vector<Case> cases = {
        {{{"type", "table"}}, "name", "视图名称不能为空"},
        {{{"name", "x"}}, "type", "视图类型不能为空"},
        {{{"name", "x"}, {"type", "grid"}},
         "type",
         "Must be one of: table, gallery, kanban, gantt, calendar, form, timeline, list."},
        {{{"name", ""}, {"type", "table"}}, "name", "Length must be between 1 and 100."},
        {{{"name", std::string(101, 'n')}, {"type", "table"}},
         "name",
         "Length must be between 1 and 100."},
        {{{"name", "x"}, {"type", "table"}, {"colour", 1}}, "colour", "Unknown field."},
        {{{"name", "x"}, {"type", "table"}, {"form_config", json::object()}},
         "form_config",
         "Unknown field."},
        {{{"name", "x"}, {"type", "table"}, {"row_height", "short"}},
         "row_height",
         "Must be one of: small, medium, large."},
        {{{"name", "x"}, {"type", "table"}, {"filters", "f"}}, "filters", "Not a valid list."},
        {{{"name", "x"}, {"type", "table"}, {"config", json::array()}},
         "config",
         "Not a valid mapping type."},
        {{{"name", "x"}, {"type", "table"}, {"order", "first"}}, "order", "Not a valid integer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        json r = make_view(c.body, 400);
        EXPECT_EQ(r["message"], zh("data_validation_failed"));
        // Stops the test when the field is absent, because the next line indexes into its list of
        // texts.
        ASSERT_TRUE(r["error"].contains(c.field)) << r.dump();
        EXPECT_EQ(r["error"][c.field][0], c.message);
    }
    // An empty object is refused as a whole, with its own message, and not field by field for the
    // missing name and type.
    EXPECT_EQ(make_view(json::object(), 400)["message"], zh("request_data_empty"));
    // The one view left is the table's default, so none of the refused bodies created anything.
    EXPECT_EQ(views().size(), 1u);
}

TEST_F(ViewsTest, UpdateMergesFormSettingsAndGroups) {
    json v = make_view({{"name", "F"},
                        {"type", "form"},
                        {"config", {{"title", "T"}, {"description", "D"}}}})["data"];
    const std::string path = "/api/views/" + v["id"].get<std::string>();
    // Form settings are merged key by key: the title becomes "T2", and the description, which is
    // not sent, stays "D".
    json u = ok(owner, "PUT", path, {{"config", {{"title", "T2"}}}})["data"];
    EXPECT_EQ(u["form_config"], json({{"title", "T2"}, {"description", "D"}}));

    // The type is fixed at creation. The update schema does not know the field, even though
    // "kanban" is a valid type for a new view.
    json refused = ok(owner, "PUT", path, {{"type", "kanban"}}, 400);
    EXPECT_EQ(refused["error"]["type"][0], "Unknown field.");

    // When both forms of grouping are sent, the list inside `group_config` wins: "b" is stored and
    // "a" is dropped, while `collapsed` is kept beside it.
    u = ok(owner, "PUT", path,
           {{"group_bys", {"a"}},
            {"group_config", {{"group_bys", {"b"}}, {"collapsed", true}}}})["data"];
    EXPECT_EQ(u["group_bys"], json({"b"}));
    EXPECT_EQ(u["group_config"]["collapsed"], true);
    // `sorts` must show up under `sort_config`, and an explicit null is accepted for the parent
    // field.
    u = ok(owner, "PUT", path,
           {{"sorts", {{{"k", 1}}}}, {"name", "Renamed"}, {"parent_field_id", nullptr}})["data"];
    EXPECT_EQ(u["sort_config"], json({{{"k", 1}}}));
    EXPECT_EQ(u["name"], "Renamed");
    EXPECT_EQ(ok(owner, "PUT", path, json::object(), 400)["message"], zh("request_data_empty"));
}

TEST_F(ViewsTest, DeleteDuplicateReorderAndDefault) {
    json def = views()[0];
    const std::string def_id = def["id"];
    // Sets the flag explicitly, so the refused deletion below does not depend on how the table's
    // first view was created.
    ok(owner, "PUT", "/api/views/" + def_id, {{"is_default", true}});
    json refused = ok(owner, "DELETE", "/api/views/" + def_id, nullptr, 400);
    EXPECT_EQ(refused["message"], zh("default_view_deleted"));
    EXPECT_EQ(views().size(), 1u);

    // The large row height and the frozen field differ from what the copy is expected to have, so
    // the checks below can tell copied settings from reset ones.
    json grid = make_view({{"name", "Grid"},
                           {"type", "table"},
                           {"row_height", "large"},
                           {"frozen_fields", {"f"}}})["data"];
    json copy = ok(owner, "POST", "/api/views/" + grid["id"].get<std::string>() + "/duplicate",
                   nullptr, 201)["data"];
    EXPECT_EQ(copy["name"], "Grid (复制)");
    // The copy goes one place after its source, is not a default view, and has medium rows and no
    // frozen fields instead of the source's values.
    EXPECT_EQ(copy["order"], grid["order"].get<int>() + 1);
    EXPECT_EQ(copy["is_default"], false);
    EXPECT_EQ(copy["row_height"], "medium");
    EXPECT_EQ(copy["frozen_fields"], json::array());
    // A name in the body replaces the one with the suffix. An empty name is refused and does not
    // fall back to the suffixed one.
    json named = ok(owner, "POST", "/api/views/" + grid["id"].get<std::string>() + "/duplicate",
                    {{"name", "Mine"}}, 201);
    EXPECT_EQ(named["data"]["name"], "Mine");
    EXPECT_EQ(ok(owner, "POST", "/api/views/" + grid["id"].get<std::string>() + "/duplicate",
                 {{"name", ""}}, 400)["message"],
              zh("data_validation_failed"));

    // Reorder: entries of another table and incomplete entries are skipped.
    const std::string other_table = create_table(owner, base, {{"name", "Other"}})["id"];
    // This view is in the same base and belongs to the same owner, so access is no obstacle; the
    // table it belongs to is what rules it out.
    const std::string foreign =
        ok(owner, "GET", "/api/tables/" + other_table + "/views")["data"][0]["id"];
    // Only the first of the three entries counts: the second names a view of the other table, and
    // the third has no order.
    json r = ok(owner, "PUT", "/api/tables/" + table + "/views/reorder",
                {{"view_orders",
                  {{{"id", grid["id"]}, {"order", 7}},
                   {{"id", foreign}, {"order", 9}},
                   {{"id", def_id}}}}});
    EXPECT_EQ(r["message"], zh("view_order_updated_successfully"));
    // With an order of 7, Grid is expected to close the list in the reply.
    EXPECT_EQ(r["data"].back()["id"], grid["id"]);
    EXPECT_EQ(r["data"].back()["order"], 7);
    EXPECT_NE(ok(owner, "GET", "/api/views/" + foreign)["data"]["order"], 9);
    EXPECT_EQ(
        ok(owner, "PUT", "/api/tables/" + table + "/views/reorder", json::object(), 400)["message"],
        zh("view_orders_empty"));

    // Default view: exactly one flagged afterwards; a view of another table is refused.
    make_view({{"name", "D2"}, {"type", "table"}, {"is_default", true}});
    json set =
        ok(owner, "PUT",
           "/api/tables/" + table + "/views/" + grid["id"].get<std::string>() + "/set-default");
    EXPECT_EQ(set["data"]["is_default"], true);
    int flagged = 0;
    for (const auto& v : views()) flagged += v["is_default"] == true;
    EXPECT_EQ(flagged, 1);
    // The answer is 404 and not 403, since the owner may use both tables and the view simply is
    // not one of this table's.
    EXPECT_EQ(ok(owner, "PUT", "/api/tables/" + table + "/views/" + foreign + "/set-default",
                 nullptr, 404)["message"],
              zh("view_does_not_exist_does_not_belong_table"));
    // The former default can go now.
    EXPECT_EQ(ok(owner, "DELETE", "/api/views/" + def_id)["data"], nullptr);
    EXPECT_EQ(ok(owner, "GET", "/api/views/" + def_id, nullptr, 404)["message"],
              zh("view_does_not_exist"));
}

TEST_F(ViewsTest, TypeCatalogue) {
    json types = ok(owner, "GET", "/api/views/types")["data"];
    // Stops the test on another size, because the entries are read by position up to index 5.
    ASSERT_EQ(types.size(), 6u);
    // The catalogue uses its own words. "grid" and "short" are listed here, while the create route
    // takes "table" and "small" and refuses these two, so a change to one list does not carry over
    // to the other.
    EXPECT_EQ(types[0]["type"], "grid");
    EXPECT_EQ(types[0]["config_schema"]["row_height"]["enum"], json({"short", "medium", "tall"}));
    EXPECT_EQ(types[2]["config_schema"]["group_by_field"]["required"], true);
    EXPECT_EQ(types[5]["type"], "form");
}

TEST_F(ViewsTest, FlatListWithoutParentField) {
    // 23 records are more than the 20 returned at once, so the length of the list and the total
    // must differ.
    for (int i = 0; i < 23; ++i) insert_record({{"n", i}});
    const std::string view = views()[0]["id"];
    json d = ok(owner, "GET", "/api/views/" + view + "/tree-records")["data"];
    // With no parent field set on the view, the records come as a flat list, and `tree` is an
    // empty array, not null.
    EXPECT_EQ(d["is_tree"], false);
    EXPECT_EQ(d["tree"], json::array());
    EXPECT_EQ(d["flat_records"].size(), 20u);
    EXPECT_EQ(d["total"], 23);
}

TEST_F(ViewsTest, ParentFieldOnceAndTheRecordTree) {
    const std::string view = views()[0]["id"];
    User editor = make_user("vtree");
    add_member(owner, base, editor, "editor");
    // An editor may not create the field...
    EXPECT_EQ(ok(editor, "POST", "/api/views/" + view + "/auto-create-parent-field", nullptr,
                 403)["message"],
              zh("do_not_permission_create_field_table"));
    // ...the admin does, and a second call (by the editor) reuses it.
    json made = ok(owner, "POST", "/api/views/" + view + "/auto-create-parent-field")["data"];
    EXPECT_EQ(made["field_name"], "父记录");
    // The editor was refused while the field had to be created. Now that it exists, the same call
    // creates nothing and therefore succeeds.
    json again = ok(editor, "POST", "/api/views/" + view + "/auto-create-parent-field")["data"];
    EXPECT_EQ(again["field_id"], made["field_id"]);
    const std::string parent_field = made["field_id"];
    // Two successful calls must leave a single link field in the table.
    EXPECT_EQ(count_rows("fields", "table_id = ? AND type = ?", {table, "link_to_record"}), 1u);
    json field = ok(owner, "GET", "/api/fields/" + parent_field)["data"];
    // The field links the table to itself, because a record's parent is another record of the same
    // table.
    EXPECT_EQ(field["config"]["linkedTableId"], table);
    EXPECT_EQ(field["config"]["bidirectional"], false);
    // The view keeps the field's id, and that is what turns its tree-records reply from a flat
    // list into a tree.
    EXPECT_EQ(ok(owner, "GET", "/api/views/" + view)["data"]["parent_field_id"], parent_field);

    // root <- child <- grandchild <- g3 <- g4 ; a lone root; a pair naming each other.
    const std::string root = insert_record({{"t", "root"}});
    const std::string child = insert_record({{"t", "child"}, {parent_field, {root}}});
    const std::string grand = insert_record({{"t", "needle"}, {parent_field, {child}}});
    // The parent is stored here as a bare id, while the other records hold it in a list; both
    // shapes must resolve to the same kind of link.
    const std::string g3 = insert_record({{"t", "g3"}, {parent_field, grand}});
    insert_record({{"t", "g4"}, {parent_field, {g3}}});
    insert_record({{"t", "sibling"}, {parent_field, {root}}});
    insert_record({{"t", "lone"}, {parent_field, json::array()}});
    // Stored without a parent at first, because the record it will point to needs this id to point
    // back.
    const std::string a = insert_record({{"t", "a"}});
    // The inner insert creates "b" with parent "a" and hands over its id, which then becomes the
    // parent of "a". Each has a parent, so neither can be a root, and no root leads to them.
    store::update_row(
        store::session(), "records", a,
        {{"values",
          {{"t", "a"}, {parent_field, {insert_record({{"t", "b"}, {parent_field, {a}}})}}}}});

    json tree = ok(owner, "GET", "/api/views/" + view + "/tree-records")["data"];
    EXPECT_EQ(tree["is_tree"], true);
    EXPECT_EQ(tree["parent_field_id"], parent_field);
    ASSERT_EQ(tree["tree"].size(), 2u);  // root and lone; the loop appears nowhere
    json r = tree["tree"][0];
    EXPECT_EQ(r["id"], root);
    EXPECT_EQ(r["depth"], 0);
    // The two children are "child" and "sibling".
    ASSERT_EQ(r["children"].size(), 2u);
    // Follows child, needle, g3 and g4. Depths run 0 for the root, 1, 2 and 3 for g3; g4 is still
    // nested below it but reports 0.
    json level4 = r["children"][0]["children"][0]["children"][0]["children"][0];
    EXPECT_EQ(r["children"][0]["children"][0]["children"][0]["depth"], 3);
    EXPECT_EQ(level4["depth"], 0);  // below depth 3

    // The record's text is "needle", so finding it with capitals shows that the search ignores
    // case. Its ancestors are kept to hold it in place, giving root, child and needle, while
    // "lone" drops out and leaves one root.
    json filtered =
        ok(owner, "GET", "/api/views/" + view + "/tree-records?search=NEEDLE")["data"]["tree"];
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0]["has_children"], true);
    ASSERT_EQ(filtered[0]["children"].size(), 1u);  // the sibling is dropped
    EXPECT_EQ(filtered[0]["children"][0]["children"][0]["id"], grand);
}

}  // namespace
}  // namespace quorvel::testing::tables_tests
