// The template gallery: the built-ins seeded once, listing with its filters and paging, saving a
// workflow's published content, drafts made from templates, and the refusals of each route.
#include "support/refusals.h"
#include "workflows/templates.h"
#include "workflows_fixture.h"

namespace quorvel::testing::workflow_tests {
namespace {

class Templates : public WorkflowsTest {};

// The steps build on each other: three seeded templates, then two saved ones make the total of
// five that the paging checks and the check after the refusals rely on. The last steps overwrite
// the saved template's snapshot, so anything that needs its real content must come before them.
TEST_F(Templates, SeededListedSavedAndInstantiated) {
    // The owner holds the base, the viewer is a member who may only read, and the loner belongs to
    // no base. Listing as the loner shows that the gallery does not depend on membership.
    const User owner = make_user("towner"), viewer = make_user("tviewer"), loner = make_user("tl");
    const std::string base = create_base(owner);
    ok(owner, "POST", "/api/bases/" + base + "/members",
       {{"email", viewer.email}, {"role", "viewer"}}, 201);
    const std::string t = create_table(owner, base, "T");

    // Seeded once: a second build skips all three.
    EXPECT_TRUE(workflows::init_default_templates());
    store::end_session();
    const json first = ok(loner, "GET", "/api/workflow-templates");
    EXPECT_EQ(first["meta"]["pagination"]["total"], 3);
    std::vector<std::string> names;
    for (const auto& x : first["data"]) names.push_back(x["name"]);
    std::vector<std::string> built_in = {"请假审批", "报销审批", "记录状态自动同步"};
    // Both lists are sorted because only the set of names matters here, not the order in which the
    // built-ins are listed.
    std::sort(names.begin(), names.end());
    std::sort(built_in.begin(), built_in.end());
    EXPECT_EQ(names, built_in);
    const json sync = [&] {
        for (const auto& x : first["data"])
            if (x["name"] == "记录状态自动同步") return x;
        return json();
    }();
    EXPECT_EQ(sync["category"], "automation");
    EXPECT_EQ(sync["is_system"], true);
    // Built-in templates belong to no user, so their creator is null.
    EXPECT_TRUE(sync["created_by"].is_null());
    EXPECT_EQ(sync["config_snapshot"]["triggers"][0]["field_ids"], json::array({"status"}));
    EXPECT_EQ(sync["config_snapshot"]["nodes"][1]["config"]["action_type"], "update_record");

    // Save a published workflow that was paused and edited: the published content is saved.
    const json nodes = {
        {{"id", "a"}, {"node_type", "trigger"}, {"name", "Start"}, {"next_nodes", {"b"}}},
        {{"id", "b"}, {"node_type", "action"}, {"name", "Then"}}};
    // Published by default; the draft further down passes false as the last argument to stay
    // unpublished.
    const std::string w = workflow(owner, base, t, {{"trigger_type", "manual"}}, nodes);
    ok(owner, "POST", "/api/workflows/" + w + "/pause");
    // Empties the live nodes, so that live and published content differ. The two nodes found in
    // the snapshot later can then only come from the published version.
    ok(owner, "PUT", "/api/workflows/" + w + "/nodes", {{"nodes", json::array()}});
    const std::string saved = ok(owner, "POST", "/api/workflow-templates",
                                 {{"workflow_id", w}, {"name", " Mine "}, {"category", "ops"}},
                                 201)["data"]["template_id"];
    // A draft without versions saves its live content.
    const std::string draft =
        workflow(owner, base, t, {{"trigger_type", "record_created"}}, nodes, false);
    const std::string live = ok(owner, "POST", "/api/workflow-templates",
                                {{"workflow_id", draft}, {"name", "Live"}, {"description", "d"}},
                                201)["data"]["template_id"];
    // Reads the stored row directly, so the checks see what was saved and not how a route presents
    // it.
    auto snapshot_of = [](const std::string& id) {
        return store::find_row(store::session(), "workflow_templates", id)["config_snapshot"];
    };
    const json published = snapshot_of(saved);
    // The snapshot takes the name given to the template, with the spaces around " Mine " removed.
    EXPECT_EQ(published["name"], "Mine");
    // No description was sent with this save, and it is stored as null rather than left out or
    // filled in.
    EXPECT_TRUE(published["description"].is_null());
    ASSERT_EQ(published["nodes"].size(), 2u);
    EXPECT_EQ(snapshot_of(live)["triggers"][0]["trigger_type"], "record_created");
    EXPECT_EQ(snapshot_of(live)["description"], "d");

    // Listing: system first, filters, paging.
    const json all = ok(loner, "GET", "/api/workflow-templates?per_page=500");
    // A page size above the maximum is lowered to 100 and not refused.
    EXPECT_EQ(all["meta"]["pagination"]["per_page"], 100);
    EXPECT_EQ(all["meta"]["pagination"]["total"], 5);
    // Positions 2 and 3 are the border: the last of three system templates and the first of two
    // saved ones.
    EXPECT_EQ(all["data"][2]["is_system"], true);
    EXPECT_EQ(all["data"][3]["is_system"], false);
    // The value decodes to " Yes", so the filter has to ignore both the leading space and the
    // case.
    EXPECT_EQ(ok(loner, "GET", "/api/workflow-templates?is_system=%20Yes")["data"].size(), 3u);
    EXPECT_EQ(ok(loner, "GET", "/api/workflow-templates?is_system=no")["data"].size(), 2u);
    EXPECT_EQ(ok(loner, "GET", "/api/workflow-templates?category=ops")["data"].size(), 1u);
    // Five templates at two a page make pages of 2, 2 and 1, so page 3 is the last and holds one.
    const json page = ok(loner, "GET", "/api/workflow-templates?per_page=2&page=3");
    EXPECT_EQ(page["data"].size(), 1u);
    EXPECT_EQ(page["meta"]["pagination"]["has_prev"], true);
    EXPECT_EQ(page["meta"]["pagination"]["has_next"], false);
    // Whole numbers below the range are raised to 1, which gives five pages of one template.
    // Values that are not whole numbers are refused instead, as the first refusal cases show.
    EXPECT_EQ(ok(loner, "GET", "/api/workflow-templates?per_page=0&page=-4")["meta"]["pagination"],
              json({{"page", 1},
                    {"per_page", 1},
                    {"total", 5},
                    {"total_pages", 5},
                    {"has_next", true},
                    {"has_prev", false}}));

    // A draft from the saved template: next nodes map to the new nodes, whatever their order.
    const std::string made = ok(owner, "POST", "/api/workflow-templates/" + saved + "/instantiate",
                                {{"table_id", t}}, 201)["data"]["workflow_id"];
    const json detail = ok(owner, "GET", "/api/workflows/" + made)["data"];
    // The new workflow starts as a draft even though the template was saved from a published one.
    EXPECT_EQ(detail["workflow"]["status"], "draft");
    EXPECT_EQ(detail["workflow"]["name"], "Mine");
    ASSERT_EQ(detail["nodes"].size(), 2u);
    // In the snapshot node "a" points to "b". The nodes get new ids when the draft is made, so the
    // link has to name the second node's new id and not "b".
    EXPECT_EQ(detail["nodes"][0]["next_nodes"], json::array({detail["nodes"][1]["id"]}));
    EXPECT_EQ(detail["triggers"][0]["trigger_type"], "manual");
    // A built-in template as it is listed.
    const std::string leave = [&] {
        for (const auto& x : first["data"])
            if (x["name"] == "请假审批") return x["id"].get<std::string>();
        return std::string();
    }();
    const std::string from_builtin =
        ok(owner, "POST", "/api/workflow-templates/" + leave + "/instantiate", {{"table_id", t}},
           201)["data"]["workflow_id"];
    const json b = ok(owner, "GET", "/api/workflows/" + from_builtin)["data"];
    EXPECT_EQ(b["workflow"]["name"], "请假审批");
    // The built-in's nodes arrive with their type and config, so the approval mode is carried over
    // as well.
    EXPECT_EQ(b["nodes"][0]["node_type"], "approval");
    EXPECT_EQ(b["nodes"][0]["config"]["approval_mode"], "any");

    // Refusals, in each route's order.
    auto plain = [](int status, const std::string& key) {
        // Only the status and the message key differ between the cases; the other two parts of the
        // envelope are the same for all of them.
        return RefusalEnvelope{status, zh(key), "", false};
    };
    const std::string save = "/api/workflow-templates";
    const std::string inst = "/api/workflow-templates/" + leave + "/instantiate";
    struct Case {
        // Points at the users declared at the top of the test, which outlive the cases.
        const User* who;
        std::string method, path;
        json body;
        RefusalEnvelope want;
    };
    // Body checks answer 400 and come before the access checks, which answer 403. A malformed id,
    // an id of the wrong type and a user without the right to write all get the same 403 message,
    // so the reply does not tell them apart. In the last case the id of a workflow stands where a
    // template id belongs, and it matches no template.
    const std::vector<Case> cases = {
        {&loner, "GET", save + "?page=x", nullptr, plain(400, "pagination_parameters_integers")},
        {&loner, "GET", save + "?per_page=1.5", nullptr,
         plain(400, "pagination_parameters_integers")},
        {&owner, "POST", save, {{"name", "N"}}, plain(400, "provide_workflow_id")},
        {&owner,
         "POST",
         save,
         {{"workflow_id", ""}, {"name", "N"}},
         plain(400, "provide_workflow_id")},
        {&owner,
         "POST",
         save,
         {{"workflow_id", w}, {"name", "  "}},
         plain(400, "provide_template_name")},
        {&owner,
         "POST",
         save,
         {{"workflow_id", w}, {"name", std::string(201, 'n')}},
         plain(400, "template_name_exceed_characters")},
        {&owner,
         "POST",
         save,
         {{"workflow_id", w}, {"name", "N"}, {"category", std::string(101, 'c')}},
         plain(400, "param_error")},
        {&owner,
         "POST",
         save,
         {{"workflow_id", "xyz"}, {"name", "N"}},
         plain(403, "failed_save_template_check_whether_workflow_exists_whether_permi")},
        {&owner,
         "POST",
         save,
         {{"workflow_id", 5}, {"name", "N"}},
         plain(403, "failed_save_template_check_whether_workflow_exists_whether_permi")},
        {&viewer,
         "POST",
         save,
         {{"workflow_id", w}, {"name", "N"}},
         plain(403, "failed_save_template_check_whether_workflow_exists_whether_permi")},
        {&owner, "POST", inst, json::object(), plain(400, "provide_table_id")},
        {&owner,
         "POST",
         inst,
         {{"table_id", "xyz"}},
         plain(403, "failed_create_workflow_template_check_whether_template_table_exi")},
        {&viewer,
         "POST",
         inst,
         {{"table_id", t}},
         plain(403, "failed_create_workflow_template_check_whether_template_table_exi")},
        {&owner,
         "POST",
         "/api/workflow-templates/" + w + "/instantiate",
         {{"table_id", t}},
         plain(403, "failed_create_workflow_template_check_whether_template_table_exi")},
    };
    for (const auto& c : cases) {
        // Several cases share a method and path, so the body is added to the trace to tell which
        // one failed.
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
        expect_refusal(call(*c.who, c.method, c.path, c.body), c.want);
    }
    // The total is still five, so none of the refused saves left a template behind.
    EXPECT_EQ(ok(loner, "GET", save)["meta"]["pagination"]["total"], 5);

    // A snapshot without a name (or with a null one) takes the template's name.
    for (const json& name : {json(nullptr), json("absent")}) {
        // The string "absent" is just a marker for the second pass: the name key is then left out
        // altogether, while the first pass sets it to null.
        json snap = {{"nodes", json::array()}, {"triggers", json::array()}};
        if (name.is_null()) snap["name"] = nullptr;
        // Written straight to the stored row, because saving through the route puts the template's
        // name into the snapshot and could not produce this state.
        store::update_row(store::session(), "workflow_templates", saved,
                          {{"config_snapshot", snap}});
        const std::string id =
            ok(owner, "POST", "/api/workflow-templates/" + saved + "/instantiate",
               {{"table_id", t}}, 201)["data"]["workflow_id"];
        // "Mine" can only come from the template's own name here, as the snapshot no longer holds
        // one.
        EXPECT_EQ(ok(owner, "GET", "/api/workflows/" + id)["data"]["workflow"]["name"], "Mine");
    }

    // A template naming a type outside the enumerations stores nothing.
    store::update_row(store::session(), "workflow_templates", saved,
                      {{"config_snapshot", {{"nodes", {{{"node_type", "teleport"}}}}}}});
    // The steps above have already made workflows in this base, so the count is compared with
    // itself and not with a fixed number.
    const auto before =
        store::select_rows(store::session(), "workflows", "base_id = ?", {base}).size();
    // The owner, the template and the table are all valid, so the answer is 400 for the bad
    // content and not the 403 of the access checks.
    EXPECT_EQ(
        call(owner, "POST", "/api/workflow-templates/" + saved + "/instantiate", {{"table_id", t}})
            .status,
        400);
    // An unchanged count shows that no workflow without its nodes is left behind when a node's
    // type is refused.
    EXPECT_EQ(store::select_rows(store::session(), "workflows", "base_id = ?", {base}).size(),
              before);
}

}  // namespace
}  // namespace quorvel::testing::workflow_tests
