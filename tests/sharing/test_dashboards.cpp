// Dashboards over HTTP: defaults and the default flag, the list order, layout merging, widget
// rows and their batch, copies, include_widgets and the role refusals.
#include "sharing_fixture.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::sharing_tests;

namespace {

// Drives dashboards, their layouts and their widgets through HTTP as users of different roles, and
// checks rows directly where a reply cannot show the effect. The fixture supplies only an owner
// and a base, and each test creates the dashboards it needs. Widgets appear in three separate
// places: a list on the dashboard itself, a list inside its layout, and rows with ids and an
// order. Later checks often rely on rows, orders or flags left by earlier requests, so the steps
// within a test cannot be freely moved.
class DashboardsTest : public SharingTest {
  protected:
    // Makes no dashboard, so a test knows exactly how many the base holds and can check list sizes
    // and default flags.
    void SetUp() override {
        owner = make_user("owner");
        base = create_base(owner);
    }
    // An empty body is valid and gives a dashboard made wholly of defaults. The helper insists on
    // 201, so it cannot be used for refusals.
    json dashboard(const json& body = json::object()) {
        return ok(owner, "POST", "/api/bases/" + base + "/dashboards", body, 201)["data"];
    }
    User owner;
    std::string base;
};

// Moves the default flag between dashboards by creating, by set-default and by updating. After
// each move the rows are counted, since a reply about one dashboard cannot show that another lost
// the flag.
TEST_F(DashboardsTest, DefaultsTheDefaultFlagAndTheListOrder) {
    json first = dashboard();
    EXPECT_EQ(first["name"], "未命名仪表盘");
    EXPECT_EQ(first["layout"], json::object());
    EXPECT_EQ(first["widgets"], json::array());
    EXPECT_EQ(first["is_default"], false);
    EXPECT_EQ(first["is_public"], false);
    EXPECT_EQ(first["user_id"], owner.id);
    // Spaces around the name are trimmed before it is stored.
    json a = dashboard({{"name", "  A  "}, {"is_default", true}});
    EXPECT_EQ(a["name"], "A");
    // Created as default while a still holds the flag, so b must take it over.
    json b = dashboard({{"name", "B"}, {"is_default", true}});
    json c = dashboard({{"name", "C"}});
    json list = ok(owner, "GET", "/api/bases/" + base + "/dashboards")["data"];
    ASSERT_EQ(list.size(), 4u);
    // Creation ran first, a, b, c. The default b leads the list, and the rest follow from newest
    // to oldest as c, a, first.
    EXPECT_EQ(list[0]["id"], b["id"]);  // the default, then newest first
    EXPECT_EQ(list[1]["id"], c["id"]);
    EXPECT_EQ(list[2]["id"], a["id"]);
    EXPECT_EQ(list[3]["id"], first["id"]);
    // List entries leave the widgets out; a client has to fetch a single dashboard to get them.
    EXPECT_FALSE(list[0].contains("widgets"));
    EXPECT_EQ(count_rows("dashboards", "base_id = ? AND is_default = ?", {base, true}), 1u);

    // The flag passes from b to the oldest dashboard, and the count below stays at one.
    json set =
        ok(owner, "POST", "/api/dashboards/" + first["id"].get<std::string>() + "/set-default");
    EXPECT_EQ(set["message"], zh("default_dashboard_set_successfully"));
    EXPECT_EQ(set["data"]["is_default"], true);
    EXPECT_FALSE(set["data"].contains("widgets"));
    EXPECT_EQ(count_rows("dashboards", "base_id = ? AND is_default = ?", {base, true}), 1u);
    // An ordinary update can also take the default flag, here from the first dashboard, and change
    // other fields in the same request.
    json changed =
        ok(owner, "PUT", "/api/dashboards/" + c["id"].get<std::string>(),
           {{"is_default", true}, {"widgets", {{{"tableId", "x"}}}}, {"description", "d"}});
    EXPECT_EQ(changed["data"]["widgets"], json({{{"tableId", "x"}}}));
    EXPECT_EQ(count_rows("dashboards", "base_id = ? AND is_default = ?", {base, true}), 1u);
    // Taking the flag away promotes no other dashboard, so a base may have no default at all.
    ok(owner, "PUT", "/api/dashboards/" + c["id"].get<std::string>(), {{"is_default", false}});
    EXPECT_EQ(count_rows("dashboards", "base_id = ? AND is_default = ?", {base, true}), 0u);

    // include_widgets: only the word true, in any case, or its absence includes them.
    const std::string one = "/api/dashboards/" + c["id"].get<std::string>();
    // Each query is appended to the same path. The empty one stands for a missing parameter.
    for (const auto& [query, included] :
         std::vector<std::pair<std::string, bool>>{{"", true},
                                                   {"?include_widgets=TRUE", true},
                                                   {"?include_widgets=0", false},
                                                   {"?include_widgets=no", false}}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(ok(owner, "GET", one + query)["data"].contains("widgets"), included);
    }
}

// Checks layout updates first, then single widget rows, then a batch over them. The orders
// expected later follow from the rows created before.
TEST_F(DashboardsTest, LayoutMergeWidgetRowsAndTheBatch) {
    // The layout holds a key named extra besides type, config and widgets, to see whether a
    // partial update keeps it.
    json d = dashboard({{"layout",
                         {{"type", "grid"},
                          {"config", {{"cols", 12}}},
                          {"widgets", {{{"id", "w"}}}},
                          {"extra", 1}}}});
    const std::string one = "/api/dashboards/" + d["id"].get<std::string>();
    // Only type is sent, and the other three keys must survive unchanged.
    json merged = ok(owner, "PUT", one + "/layout", {{"type", "free"}})["data"]["layout"];
    EXPECT_EQ(merged, json({{"type", "free"},
                            {"config", {{"cols", 12}}},
                            {"widgets", {{{"id", "w"}}}},
                            {"extra", 1}}));
    merged = ok(owner, "PUT", one + "/layout", {{"config", {{"cols", 6}}}})["data"]["layout"];
    EXPECT_EQ(merged["config"], json({{"cols", 6}}));
    // The type set by the previous request is still there, so each update builds on the stored
    // layout and not on the one given at creation.
    EXPECT_EQ(merged["type"], "free");
    EXPECT_EQ(ok(owner, "PUT", one + "/layout", {{"type", "flow"}}, 400)["message"],
              zh("layout_type_grid_free"));

    json w1 = ok(owner, "POST", one + "/widgets", {{"type", "chart"}}, 201)["data"];
    // The first row gets order 1 although the layout already lists a widget, so entries in the
    // layout do not count as rows.
    EXPECT_EQ(w1["order"], 1);
    EXPECT_EQ(w1["title"], "未命名组件");
    EXPECT_EQ(w1["config"], json::object());
    EXPECT_EQ(w1["width"], 6);
    json w7 = ok(owner, "POST", one + "/widgets", {{"type", "chart"}, {"order", 7}, {"title", "T"}},
                 201)["data"];
    // An order given by the caller is kept even if it leaves a gap.
    EXPECT_EQ(w7["order"], 7);
    // Without an order the widget goes after the highest one, 7 + 1 = 8. Counting the rows would
    // have given 3.
    EXPECT_EQ(ok(owner, "POST", one + "/widgets", {{"type", "chart"}}, 201)["data"]["order"], 8);
    // The title and config set here replace the defaults that w1 was created with.
    json upd = ok(owner, "PUT", one + "/widgets/" + w1["id"].get<std::string>(),
                  {{"title", "New"}, {"config", {{"k", 1}}}});
    EXPECT_EQ(upd["data"]["title"], "New");
    EXPECT_EQ(upd["data"]["config"], json({{"k", 1}}));

    // A batch whose second entry names a row of another dashboard.
    json other = dashboard({{"name", "Other"}});
    const std::string other_one = "/api/dashboards/" + other["id"].get<std::string>();
    json foreign = ok(owner, "POST", other_one + "/widgets", {{"type", "chart"}}, 201)["data"];
    // Orders come from the position in the request, so w7 gets 1 despite asking for 99. The second
    // entry is skipped but still uses up position 2, which gives the third entry order 3. That one
    // has no id and becomes a new widget.
    json batch = ok(owner, "PUT", one + "/widgets",
                    {{"widgets",
                      {{{"id", w7["id"]}, {"title", "moved"}, {"order", 99}},
                       {{"id", foreign["id"]}, {"title", "stolen"}},
                       {{"type", "kpi"}}}}})["data"];
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0]["id"], w7["id"]);
    EXPECT_EQ(batch[0]["order"], 1);
    EXPECT_EQ(batch[0]["title"], "moved");
    EXPECT_EQ(batch[1]["order"], 3);
    EXPECT_EQ(batch[1]["type"], "kpi");
    // The reply leaves the other dashboard's widget out; reading its row shows that its title was
    // not changed either.
    EXPECT_EQ(row("dashboard_widgets", foreign["id"])["title"], "未命名组件");

    // w1 was not named in the batch but can still be deleted, so a batch does not remove the rows
    // it leaves out.
    EXPECT_EQ(ok(owner, "DELETE", one + "/widgets/" + w1["id"].get<std::string>())["message"],
              zh("widget_deleted_successfully"));
    // The second delete of w1 relies on the one just above having succeeded. A widgets value that
    // is not an array is a 400, while an array with a number in it is a 422 blaming widgets. The
    // order 1LL << 40 is a whole number but far beyond 32 bits, and is refused.
    expect_refusals({
        {owner,
         "PUT",
         one + "/widgets/" + foreign["id"].get<std::string>(),
         {{"title", "x"}},
         404,
         zh("widget"),
         "not_found"},
        {owner, "DELETE", one + "/widgets/" + w1["id"].get<std::string>(), nullptr, 404,
         zh("widget"), "not_found"},
        {owner, "POST", one + "/widgets", json::object(), 400, zh("provide_widget_type"), ""},
        {owner, "PUT", one + "/widgets", {{"widgets", "x"}}, 400, zh("widgets_array"), ""},
        {owner,
         "PUT",
         one + "/widgets",
         {{"widgets", {1}}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "widgets"},
        {owner,
         "POST",
         one + "/widgets",
         {{"type", "chart"}, {"order", "first"}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "order"},
        {owner,
         "POST",
         one + "/widgets",
         {{"type", "chart"}, {"order", 1LL << 40}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "order"},
        {owner,
         "POST",
         one + "/widgets",
         {{"type", std::string(51, 'x')}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "type"},
        {owner, "PUT", one + "/layout", {{"type", 3}}, 400, zh("layout_type_grid_free"), ""},
    });
}

// The source is the default dashboard and has widgets, so one copy shows both what is carried over
// and what is not.
TEST_F(DashboardsTest, CopiesAndTheirNames) {
    json d =
        dashboard({{"name", "Sales"}, {"is_default", true}, {"widgets", {{{"tableId", "t"}}}}});
    const std::string one = "/api/dashboards/" + d["id"].get<std::string>();
    json copy = ok(owner, "POST", one + "/duplicate", json::object(), 201);
    EXPECT_EQ(copy["message"], zh("dashboard_copied_successfully"));
    EXPECT_EQ(copy["data"]["name"], "Sales 副本");
    // A copy never takes the default flag from its source.
    EXPECT_EQ(copy["data"]["is_default"], false);
    EXPECT_EQ(copy["data"]["widgets"], d["widgets"]);
    EXPECT_NE(copy["data"]["id"], d["id"]);
    // A name given by the caller is trimmed and used as it is, without the copy suffix.
    EXPECT_EQ(ok(owner, "POST", one + "/duplicate", {{"name", "  Q4  "}}, 201)["data"]["name"],
              "Q4");
    // A name that the caller gives is not shortened: 101 characters are refused, unlike the
    // generated name below.
    EXPECT_EQ(
        ok(owner, "POST", one + "/duplicate", {{"name", std::string(101, 'n')}}, 400)["message"],
        zh("name_exceed_characters"));
    // A source named with 100 characters still copies: the suffix fits the name column.
    json long_one = dashboard({{"name", std::string(100, 'L')}});
    json long_copy =
        ok(owner, "POST", "/api/dashboards/" + long_one["id"].get<std::string>() + "/duplicate",
           json::object(), 201)["data"];
    // The suffix is a space and two Chinese characters, three in all, so the source name is cut to
    // 97 and the result is exactly 100. The limit counts characters, as the suffix alone takes
    // seven bytes in UTF-8.
    EXPECT_EQ(long_copy["name"], std::string(97, 'L') + " 副本");
}

// Uses one user of each role and one outside the base. The requests in the table must all fail, so
// the dashboard and widget stay in place until the admin deletes them at the end.
TEST_F(DashboardsTest, RolesAreCheckedAfterTheDashboardIsFound) {
    User admin = make_user("admin"), editor = make_user("editor"), viewer = make_user("viewer"),
         outsider = make_user("outsider");
    add_member(owner, base, admin, "admin");
    add_member(owner, base, editor, "editor");
    add_member(owner, base, viewer, "viewer");
    json d = dashboard();
    const std::string one = "/api/dashboards/" + d["id"].get<std::string>();
    // A well-formed random id that matches no row. It differs from not-an-id below, which is also
    // a 404 but with another message.
    const std::string missing = "/api/dashboards/" + util::uuid4();
    // An admin who is not the owner may add widgets. The row gives the editor's update and delete
    // a real target, so only the role can refuse them.
    const json w = ok(admin, "POST", one + "/widgets", {{"type", "chart"}}, 201)["data"];
    const std::string wpath = one + "/widgets/" + w["id"].get<std::string>();
    // A viewer may open a dashboard and list those of the base, though neither viewer nor editor
    // may change them.
    EXPECT_EQ(ok(viewer, "GET", one)["message"], zh("fetched_dashboard_successfully"));
    EXPECT_EQ(ok(viewer, "GET", "/api/bases/" + base + "/dashboards")["data"].size(), 1u);
    // The outsider gets 403 on the existing dashboard but 404 on the missing one, which shows the
    // order of the checks. In the last rows an explicit null is not the same as leaving a field
    // out: null for name or order is a 422, while an empty body is valid elsewhere. A name of 101
    // characters is a 400, but a name that is a number is a 422.
    expect_refusals({
        {outsider, "GET", "/api/bases/" + base + "/dashboards", nullptr, 403,
         zh("no_permission_access_base"), "forbidden"},
        {editor, "POST", "/api/bases/" + base + "/dashboards", json::object(), 403,
         zh("do_not_permission_create_dashboard"), "forbidden"},
        {outsider, "GET", one, nullptr, 403, zh("no_permission_access_dashboard"), "forbidden"},
        {editor,
         "PUT",
         one,
         {{"name", "x"}},
         403,
         zh("do_not_permission_modify_dashboard"),
         "forbidden"},
        {editor, "DELETE", one, nullptr, 403, zh("do_not_permission_delete_dashboard"),
         "forbidden"},
        {editor,
         "POST",
         one + "/widgets",
         {{"type", "x"}},
         403,
         zh("do_not_permission_modify_dashboard"),
         "forbidden"},
        {editor,
         "PUT",
         one + "/widgets",
         {{"widgets", json::array()}},
         403,
         zh("do_not_permission_modify_dashboard"),
         "forbidden"},
        {editor, "PUT", wpath, json::object(), 403, zh("do_not_permission_modify_dashboard"),
         "forbidden"},
        {editor, "DELETE", wpath, nullptr, 403, zh("do_not_permission_modify_dashboard"),
         "forbidden"},
        {editor, "PUT", one + "/layout", json::object(), 403,
         zh("do_not_permission_modify_dashboard"), "forbidden"},
        {editor, "POST", one + "/duplicate", json::object(), 403,
         zh("do_not_permission_copy_dashboard"), "forbidden"},
        {editor, "POST", one + "/set-default", nullptr, 403,
         zh("do_not_permission_modify_dashboard"), "forbidden"},
        // A missing dashboard answers 404 before any role check, to anyone.
        {outsider, "GET", missing, nullptr, 404, zh("dashboard"), "not_found"},
        {outsider, "PUT", missing, json::object(), 404, zh("dashboard"), "not_found"},
        {outsider, "DELETE", missing, nullptr, 404, zh("dashboard"), "not_found"},
        {outsider, "POST", missing + "/duplicate", json::object(), 404, zh("dashboard"),
         "not_found"},
        {outsider, "PUT", missing + "/layout", json::object(), 404, zh("dashboard"), "not_found"},
        // Malformed ids and bodies.
        {owner, "GET", "/api/dashboards/not-an-id", nullptr, 404, zh("not_found"), "not_found",
         true},
        {owner,
         "PUT",
         one,
         {{"name", 7}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "name"},
        {owner,
         "PUT",
         one,
         {{"layout", "grid"}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "layout"},
        {owner,
         "PUT",
         one,
         {{"widgets", {{"a", 1}}}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "widgets"},
        {owner,
         "PUT",
         one,
         {{"name", std::string(101, 'x')}},
         400,
         zh("name_exceed_characters"),
         ""},
        {owner,
         "POST",
         "/api/bases/" + base + "/dashboards",
         {{"name", std::string(101, 'x')}},
         400,
         zh("name_exceed_characters"),
         ""},
        {owner,
         "PUT",
         one,
         {{"name", nullptr}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "name"},
        {owner,
         "PUT",
         wpath,
         {{"order", nullptr}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "order"},
    });
    // Must come last, since the refusals above need the dashboard. It also shows that deleting is
    // open to an admin and not just to the owner.
    EXPECT_EQ(ok(admin, "DELETE", one)["message"], zh("dashboard_deleted_successfully"));
    EXPECT_TRUE(row("dashboards", d["id"]).is_null());
}

}  // namespace
