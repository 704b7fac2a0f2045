// The workflow routes: representations with their exact members, node and trigger replacement,
// publishing and pausing, run listings, the manual trigger, roles, and a table of malformed
// requests that each get a 4xx envelope.
#include "support/refusals.h"
#include "workflows/entities.h"
#include "workflows_fixture.h"

namespace quorvel::testing::workflow_tests {
namespace {

// Calls the workflow routes as different users and fixes what they answer: the exact members of
// each representation, the effect of replacing nodes and triggers, the moves between draft, active
// and paused, and the envelope of each refusal. Each test builds its own users, base and tables.
// Where a route cannot produce a state, such as an old row or a deleted workflow, the test writes
// it through the store and then asks the route again. Runs are started through the manual trigger
// and read after settle().
class Routes : public WorkflowsTest {};

// Gives the member names in sorted order, so a comparison fails on an added member as well as on a
// missing one, whatever order the object keeps.
std::vector<std::string> keys(const json& j) {
    std::vector<std::string> out;
    for (const auto& [k, _] : j.items()) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
}
// Takes the list by value, so that expected names can be written inline in a readable order and
// sorted here to match keys().
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(Routes, RepresentationsAndRuns) {
    const User owner = make_user("Owner");
    const std::string base = create_base(owner);
    const std::string t = create_table(owner, base, "T");
    const std::string record = create_record(owner, t, json::object())["id"];
    // Left to its default, the last argument of workflow() has the workflow published, which is
    // why it is active below.
    const std::string w = workflow(owner, base, t, {{"trigger_type", "manual"}}, chain({}));
    const json detail = ok(owner, "GET", "/api/workflows/" + w)["data"];
    EXPECT_EQ(keys(detail), sorted({"workflow", "current_version", "nodes", "triggers"}));
    EXPECT_EQ(keys(detail["workflow"]),
              sorted({"id", "base_id", "table_id", "name", "description", "status",
                      "current_version", "created_by", "created_at", "updated_at", "is_deleted"}));
    EXPECT_EQ(detail["workflow"]["status"], "active");
    const json version = detail["current_version"];
    EXPECT_EQ(keys(version), sorted({"id", "workflow_id", "version_number", "config_snapshot",
                                     "created_by", "created_by_name", "created_at"}));
    EXPECT_EQ(version["created_by_name"], "Owner");
    // The version carries its own copy of name, description, nodes and triggers.
    EXPECT_EQ(keys(version["config_snapshot"]),
              sorted({"name", "description", "nodes", "triggers"}));
    const std::string created = detail["workflow"]["created_at"];
    // The last six characters are the offset: times leave the route marked as UTC.
    EXPECT_EQ(created.substr(created.size() - 6), "+00:00");
    EXPECT_EQ(keys(detail["nodes"][0]), sorted({"id", "workflow_id", "node_type", "name", "config",
                                                "order", "next_nodes", "ui_layout"}));
    EXPECT_EQ(keys(detail["triggers"][0]),
              sorted({"id", "workflow_id", "trigger_type", "filter_config", "field_ids"}));

    json started = ok(owner, "POST", "/api/tables/" + t + "/records/" + record + "/trigger",
                      {{"workflow_id", w}});
    EXPECT_EQ(keys(started["data"]), sorted({"instance_id", "workflow_id", "version_number"}));
    EXPECT_EQ(started["data"]["version_number"], 1);
    // The trigger answers with the instance id before the result is known; the status and logs
    // below are read after the run has ended.
    settle();
    const std::string id = started["data"]["instance_id"];
    const json run = ok(owner, "GET", "/api/workflows/" + w + "/instances/" + id)["data"];
    EXPECT_EQ(keys(run["instance"]),
              sorted({"id", "workflow_id", "version_number", "trigger_type", "trigger_record_id",
                      "status", "context", "started_at", "completed_at"}));
    EXPECT_EQ(run["instance"]["trigger_type"], "manual");
    EXPECT_EQ(run["instance"]["status"], "completed");
    // Exact members again: a run without a find node has no result variable beside the engine's
    // own entries.
    EXPECT_EQ(keys(run["instance"]["context"]), sorted({"trigger_event", "trigger_chain", "depth",
                                                        "visited_node_ids", "node_outputs"}));
    const json event = run["instance"]["context"]["trigger_event"];
    EXPECT_EQ(keys(event), sorted({"event_type", "table_id", "record_id", "changes", "actor_id",
                                   "timestamp", "metadata"}));
    // The origin of a manual start is recorded in the event, and the actor is the user who called
    // the route.
    EXPECT_EQ(event["metadata"], json({{"workflow_source", "manual_api"}}));
    EXPECT_EQ(event["actor_id"], owner.id);
    // chain({}) yields a workflow with a single node, hence one log.
    ASSERT_EQ(run["execution_logs"].size(), 1u);
    EXPECT_EQ(
        keys(run["execution_logs"][0]),
        sorted({"id", "instance_id", "node_id", "node_name", "node_type", "status", "input_context",
                "output_result", "error_message", "started_at", "completed_at"}));
    EXPECT_EQ(run["execution_logs"][0]["output_result"], json({{"status", "success"}}));

    // Listing pages: per_page held between 1 and 500.
    for (int k = 0; k < 2; ++k)
        ok(owner, "POST", "/api/tables/" + t + "/records/" + record + "/trigger",
           {{"workflow_id", w}});
    settle();
    // 1000 is cut to 500, while 0 and the unreadable x give the default of 20. The total stays 3,
    // one run from above and two from the loop, whatever the page size.
    for (const auto& [query, per_page] :
         std::vector<std::pair<std::string, int>>{{"per_page=1000", 500},
                                                  {"per_page=0", 20},
                                                  {"per_page=x", 20},
                                                  {"per_page=2&page=2", 2}}) {
        const json page = ok(owner, "GET", "/api/workflows/" + w + "/instances?" + query);
        EXPECT_EQ(page["meta"]["pagination"]["per_page"], per_page) << query;
        EXPECT_EQ(page["meta"]["pagination"]["total"], 3) << query;
    }
    // Three runs at two to a page leave one for the second page.
    EXPECT_EQ(
        ok(owner, "GET", "/api/workflows/" + w + "/instances?per_page=2&page=2")["data"].size(),
        1u);

    // The manual trigger lists only active workflows; a paused one is not found.
    const std::string draft =
        workflow(owner, base, t, {{"trigger_type", "manual"}}, chain({}), false);
    // Without a workflow id the route starts nothing and lists what could be started for the
    // record.
    const json listed =
        ok(owner, "POST", "/api/tables/" + t + "/records/" + record + "/trigger", json::object());
    // The draft has the same table and a manual trigger, yet is left out because it is not active.
    ASSERT_EQ(listed["data"]["available_workflows"].size(), 1u);
    EXPECT_EQ(listed["data"]["available_workflows"][0]["workflow_id"], w);
    // Pausing takes the workflow out of reach of the manual trigger, and the answer is the one for
    // a workflow that does not exist.
    ok(owner, "POST", "/api/workflows/" + w + "/pause");
    expect_refusal(call(owner, "POST", "/api/tables/" + t + "/records/" + record + "/trigger",
                        {{"workflow_id", w}}),
                   {404, zh("specified_workflow_does_not_exist_manually_triggered"), "not_found"});
    (void)draft;
}

// Follows one workflow from draft to its second version. It first replaces the nodes, whose
// temporary ids have to be exchanged for stored ones in each place that refers to them, then the
// trigger, and then checks which changes each status allows.
TEST_F(Routes, NodesTriggerPublishAndPause) {
    const User owner = make_user("nowner");
    const std::string base = create_base(owner);
    const std::string t = create_table(owner, base, "T");
    const std::string w =
        workflow(owner, base, t, {{"trigger_type", "record_created"}}, json::array(), false);
    // The ids a to d are the client's own. They are referred to from next nodes, branch targets
    // and data sources, one of them inside a loop body; "ghost" and "outside" name no node of the
    // list.
    const json nodes = {
        {{"id", "a"}, {"node_type", "trigger"}, {"next_nodes", {"b", "ghost"}}},
        {{"id", "b"},
         {"node_type", "condition"},
         {"config",
          {{"branches",
            {{{"id", "x"}, {"target_node_id", "c"}},
             {{"id", "y"}, {"target_node_id", "outside"}}}}}}},
        {{"id", "c"},
         {"node_type", "loop"},
         {"config",
          {{"data_source", {{"node_id", "a"}}},
           {"loop_body_nodes",
            {{{"id", "body1"},
              {"next_nodes", {"body2"}},
              {"config", {{"data_source", {{"node_id", "b"}}}}}}}}}}},
        {{"id", "d"}, {"node_type", "action"}, {"config", {{"action_type", "trigger_webhook"}}}},
    };
    const json stored =
        ok(owner, "PUT", "/api/workflows/" + w + "/nodes", {{"nodes", nodes}})["data"];
    ASSERT_EQ(stored.size(), 4u);
    // The stored ids, by position in the list that was sent; the checks below expect them in place
    // of a, b and c.
    const json a = stored[0]["id"], b = stored[1]["id"], c = stored[2]["id"];
    // "ghost" is dropped from the next nodes, as it names nothing that was stored.
    EXPECT_EQ(stored[0]["next_nodes"], json::array({b}));
    // A node sent without a name gets one from its position, counted from 1.
    EXPECT_EQ(stored[0]["name"], "节点 1");
    EXPECT_EQ(stored[1]["config"]["branches"][0]["target_node_id"], c);
    // Unlike a next node, a branch target that matches no node is kept as it was sent.
    EXPECT_EQ(stored[1]["config"]["branches"][1]["target_node_id"], "outside");
    EXPECT_EQ(stored[2]["config"]["data_source"]["node_id"], a);
    const json body = stored[2]["config"]["loop_body_nodes"][0];
    // Nodes in a loop body keep their own ids and the links among themselves.
    EXPECT_EQ(body["id"], "body1");
    EXPECT_EQ(body["next_nodes"], json::array({"body2"}));
    // A reference from the body to a node of the outer list is exchanged like the others, here b
    // for its stored id.
    EXPECT_EQ(body["config"]["data_source"]["node_id"], b);
    // A node sent as an action is stored under the kind its settings name.
    EXPECT_EQ(stored[3]["node_type"], "trigger_webhook");

    // Legacy action rows show the kind they name.
    auto& s = store::session();
    // Written through the store, because the route would replace the action kind on the way in.
    // The settings of this row still name trigger_webhook.
    store::update_row(s, "workflow_nodes", stored[3]["id"], {{"node_type", "action"}});
    store::update_row(s, "workflow_nodes", stored[2]["id"],
                      {{"node_type", "action"}, {"config", {{"action_type", "fly"}}}});
    const json shown = ok(owner, "GET", "/api/workflows/" + w + "/nodes")["data"];
    // Read back from an action row, trigger_webhook is shown as webhook, while the row written by
    // the route above was shown under the longer name.
    EXPECT_EQ(shown[3]["node_type"], "webhook");
    // "fly" is no known kind, so the row keeps showing the kind it was stored with.
    EXPECT_EQ(shown[2]["node_type"], "action");

    // The trigger: a cleaned filter, then removed by an empty body.
    json trig = ok(owner, "PUT", "/api/workflows/" + w + "/trigger",
                   {{"trigger_type", "record_updated"},
                    {"filter_config", {{"conditions", json::array()}}}})["data"];
    EXPECT_EQ(trig["filter_config"], json::object());
    // A trigger sent without watched fields gets an empty list, not null.
    EXPECT_EQ(trig["field_ids"], json::array());
    EXPECT_TRUE(
        ok(owner, "PUT", "/api/workflows/" + w + "/trigger", json::object())["data"].is_null());
    // A missing trigger is a normal answer with null data, not a 404.
    EXPECT_TRUE(ok(owner, "GET", "/api/workflows/" + w + "/trigger")["data"].is_null());

    // Publish from draft, refuse from active, pause, edit while paused, publish again.
    EXPECT_EQ(ok(owner, "POST",
                 "/api/workflows/" + w + "/publish")["data"]["current_version"]["version_number"],
              1);
    // Publishing needs a workflow that is not already active; the message names the status that
    // stood in the way.
    expect_refusal(call(owner, "POST", "/api/workflows/" + w + "/publish"),
                   {400, zh("workflow_publish_status_invalid", "active"), "bad_request"});
    // Nodes and trigger are both closed to changes while the workflow is active. The bodies sent
    // are ones the routes accept in other states, so the status alone is refused.
    expect_refusal(call(owner, "PUT", "/api/workflows/" + w + "/nodes", {{"nodes", json::array()}}),
                   {400, zh("workflows_draft_paused_status_edit_nodes"), "bad_request"});
    expect_refusal(call(owner, "PUT", "/api/workflows/" + w + "/trigger", json::object()),
                   {400, zh("workflows_draft_paused_status_edit_triggers"), "bad_request"});
    EXPECT_EQ(ok(owner, "POST", "/api/workflows/" + w + "/pause")["data"]["workflow"]["status"],
              "paused");
    ok(owner, "PUT", "/api/workflows/" + w + "/nodes", {{"nodes", json::array()}});
    // Editing leaves the workflow paused; it takes another publish to make it active.
    EXPECT_EQ(ok(owner, "GET", "/api/workflows/" + w)["data"]["workflow"]["status"], "paused");
    const json again = ok(owner, "POST", "/api/workflows/" + w + "/publish")["data"];
    // Publishing again adds a version instead of changing the first: the number goes from 1 to 2,
    // and both rows remain.
    EXPECT_EQ(again["current_version"]["version_number"], 2);
    EXPECT_EQ(again["workflow"]["status"], "active");
    EXPECT_EQ(store::select_rows(s, "workflow_versions", "workflow_id = ?", {w}).size(), 2u);

    // Created workflows chain: next nodes name the stored ids.
    const std::string chained = workflow(owner, base, t, {{"trigger_type", "manual"}},
                                         chain({{{"node_type", "trigger"}}}), false);
    const json made = ok(owner, "GET", "/api/workflows/" + chained + "/nodes")["data"];
    // The links made at creation have to name stored ids too, as the temporary ones mean nothing
    // afterwards.
    EXPECT_EQ(made[0]["next_nodes"], json::array({made[1]["id"]}));
}

// Sets up one workflow for each state the refusals need, then sends a table of requests that are
// each wrong in one way. At the end it counts the stored workflows, so that a refusal that had
// still written something would show.
TEST_F(Routes, RolesAndMalformedRequests) {
    const User owner = make_user("rowner"), viewer = make_user("rviewer"),
               editor = make_user("reditor"), stranger = make_user("rstranger");
    const std::string base = create_base(owner);
    // Pointers keep the pairs from copying the users. The stranger is not added, and so has no
    // role in the base.
    for (const auto& [u, role] : {std::pair{&viewer, "viewer"}, std::pair{&editor, "editor"}})
        ok(owner, "POST", "/api/bases/" + base + "/members", {{"email", u->email}, {"role", role}},
           201);
    const std::string t = create_table(owner, base, "T");
    // The owner has this base as well, so a refusal of its table or record comes from the wrong
    // base and not from missing rights.
    const std::string other_base = create_base(owner);
    const std::string foreign_table = create_table(owner, other_base, "F");
    const std::string record = create_record(owner, t, json::object())["id"];
    const std::string foreign_record = create_record(owner, foreign_table, json::object())["id"];
    // Stays a draft. One of the cases below tries to start it by hand and must be told that it
    // does not exist.
    const std::string w = workflow(owner, base, t, {{"trigger_type", "manual"}}, chain({}), false);
    // Published, so that it can have an instance. Asking for that instance under the path of w
    // must give a 404.
    const std::string other_w = workflow(owner, base, t, {{"trigger_type", "manual"}}, chain({}));
    const std::string other_instance =
        ok(owner, "POST", "/api/tables/" + t + "/records/" + record + "/trigger",
           {{"workflow_id", other_w}})["data"]["instance_id"];
    const std::string deleted =
        workflow(owner, base, t, {{"trigger_type", "manual"}}, chain({}), false);
    // Sets the mark alone: the row remains in the table and counts in the last check, but the
    // routes must treat it as gone.
    store::update_row(store::session(), "workflows", deleted, {{"is_deleted", true}});
    // Lets the run started above finish before the requests begin.
    settle();

    // Readers read; changes need admin.
    for (const auto& path : {"", "/nodes", "/trigger", "/instances"})
        ok(viewer, "GET", "/api/workflows/" + w + path);

    const std::string create = "/api/bases/" + base + "/workflows";
    const std::string W = "/api/workflows/" + w;
    // Two shapes of refusal: plain expects an empty error word, word expects a given one. The
    // message is compared in both.
    auto plain = [](int status, const std::string& message) {
        return RefusalEnvelope{status, message, "", false};
    };
    auto word = [](int status, const std::string& message, const std::string& error) {
        return RefusalEnvelope{status, message, error, false};
    };
    const json good = {{"name", "N"}, {"table_id", t}};
    // Starts from a body the route would accept and overrides the named members, so that each case
    // has one thing wrong.
    auto with = [&](json patch) {
        json b = good;
        b.update(patch);
        return b;
    };
    struct Case {
        const User* who;
        std::string method, path;
        json body;
        RefusalEnvelope want;
    };
    // Names of blanks, null or 201 characters are refused, and a table id that is malformed, a
    // number or from another base gets one and the same answer. Node positions count from 1: after
    // two empty objects, the text "t" is node 3. The description with a zero byte gives its
    // length, 3, as the literal would otherwise end after "a". A bad trigger is reported inside
    // the creation message when sent along with a new workflow, but on its own by the trigger
    // route.
    const std::vector<Case> cases = {
        {&editor, "POST", create, good,
         word(403, zh("do_not_permission_create_workflow_base"), "forbidden")},
        {&stranger, "GET", W, nullptr, word(403, zh("no_permission_access_workflow"), "forbidden")},
        {&viewer,
         "PUT",
         W + "/nodes",
         {{"nodes", json::array()}},
         word(403, zh("do_not_permission_modify_workflow"), "forbidden")},
        {&editor, "POST", W + "/publish", json::object(),
         word(403, zh("do_not_permission_publish_workflow"), "forbidden")},
        {&viewer, "POST", W + "/pause", json::object(),
         word(403, zh("do_not_permission_pause_workflow"), "forbidden")},
        {&owner, "POST", create, with({{"name", "  "}}), plain(400, zh("workflow_name_empty"))},
        {&owner, "POST", create, with({{"name", nullptr}}), plain(400, zh("workflow_name_empty"))},
        {&owner, "POST", create, with({{"name", std::string(201, 'n')}}),
         plain(400, zh("workflow_name_exceed_characters"))},
        {&owner, "POST", create, {{"name", "N"}}, plain(400, zh("select_linked_data_table"))},
        {&owner, "POST", create, with({{"table_id", "abc"}}),
         plain(400, zh("linked_table_does_not_exist_does_not_belong_current_base"))},
        {&owner, "POST", create, with({{"table_id", 12}}),
         plain(400, zh("linked_table_does_not_exist_does_not_belong_current_base"))},
        {&owner, "POST", create, with({{"table_id", foreign_table}}),
         plain(400, zh("linked_table_does_not_exist_does_not_belong_current_base"))},
        {&owner, "POST", create, with({{"nodes_config", "x"}}),
         plain(400, zh("nodes_config_array"))},
        {&owner, "POST", create, with({{"nodes_config", {json::object(), json::object(), "t"}}}),
         plain(400, zh("node_must_be_object", 3))},
        {&owner, "POST", create, with({{"nodes_config", {{{"node_type", "bogus"}}}}}),
         plain(400, zh("node_type_invalid", 1))},
        {&owner, "POST", create, with({{"nodes_config", {{{"name", std::string(201, 'x')}}}}}),
         plain(400, zh("param_error"))},
        {&owner, "POST", create, with({{"nodes_config", {{{"name", 5}}}}}),
         plain(400, zh("param_error"))},
        {&owner, "POST", create, with({{"nodes_config", {{{"order", 1e12}}}}}),
         plain(400, zh("param_error"))},
        {&owner, "POST", create, with({{"description", 5}}), plain(400, zh("param_error"))},
        {&owner, "POST", create, with({{"description", std::string("a\0b", 3)}}),
         plain(400, zh("param_error"))},
        {&owner, "POST", create, with({{"trigger_config", {{"trigger_type", "bogus"}}}}),
         plain(400, zh("workflow_creation_failed", zh("param_error")))},
        {&owner,
         "PUT",
         W + "/nodes",
         {{"nodes", "x"}},
         word(400, zh("param_error"), "bad_request")},
        {&owner,
         "PUT",
         W + "/nodes",
         {{"nodes", {{{"node_type", "bogus"}}}}},
         word(400, zh("node_type_invalid", 1), "bad_request")},
        {&owner,
         "PUT",
         W + "/nodes",
         {{"nodes", {7}}},
         word(400, zh("node_must_be_object", 1), "bad_request")},
        {&owner,
         "PUT",
         W + "/trigger",
         {{"trigger_type", "bogus"}},
         word(400, zh("param_error"), "bad_request")},
        {&owner,
         "PUT",
         W + "/trigger",
         {{"trigger_type", 5}},
         word(400, zh("param_error"), "bad_request")},
        {&owner, "GET", "/api/workflows/" + deleted, nullptr,
         word(404, zh("workflow"), "not_found")},
        {&owner, "POST", "/api/workflows/" + deleted + "/publish", json::object(),
         word(404, zh("workflow"), "not_found")},
        {&owner, "GET", W + "/instances/" + other_instance, nullptr,
         word(404, zh("instance"), "not_found")},
        {&owner, "POST", "/api/tables/abc/records/" + record + "/trigger", json::object(),
         word(404, zh("table_does_not_exist"), "not_found")},
        {&owner, "POST", "/api/tables/" + t + "/records/abc/trigger", json::object(),
         word(404, zh("record_does_not_exist"), "not_found")},
        {&owner, "POST", "/api/tables/" + t + "/records/" + foreign_record + "/trigger",
         json::object(), plain(400, zh("record_does_not_belong_table"))},
        {&editor, "POST", "/api/tables/" + t + "/records/" + record + "/trigger", json::object(),
         word(403, zh("do_not_permission_trigger_workflow_record"), "forbidden")},
        {&owner,
         "POST",
         "/api/tables/" + t + "/records/" + record + "/trigger",
         {{"workflow_id", 5}},
         word(404, zh("specified_workflow_does_not_exist_manually_triggered"), "not_found")},
        {&owner,
         "POST",
         "/api/tables/" + t + "/records/" + record + "/trigger",
         {{"workflow_id", w}},
         word(404, zh("specified_workflow_does_not_exist_manually_triggered"), "not_found")},
    };
    for (const auto& c : cases) {
        // Adds the request to any failure inside expect_refusal(), which would otherwise not show
        // which case it came from.
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
        expect_refusal(call(*c.who, c.method, c.path, c.body), c.want);
    }
    // The frame's answers: ids that are no ids, bodies that are not objects or not JSON.
    EXPECT_EQ(call(owner, "GET", "/api/workflows/not-an-id").status, 404);
    EXPECT_EQ(call(owner, "GET", W + "/instances/not-an-id").status, 404);
    EXPECT_EQ(call(owner, "POST", create, json::array({1})).status, 400);
    EXPECT_EQ(call(owner, "PUT", W + "/nodes", json::array()).status, 400);
    // The body breaks off in the middle and so cannot be given to call() as a json value; the
    // request is put together here with its own headers.
    EXPECT_EQ(server_
                  ->request("POST", create, "{\"name\":",
                            {{"Authorization", "Bearer " + owner.token},
                             {"Content-Type", "application/json"},
                             {"X-Forwarded-For", next_ip()}})
                  .status,
              400);
    // The body is a good one, so the refusal rests on the stranger having no role in the base.
    EXPECT_EQ(call(stranger, "POST", create, good).status, 403);
    // Nothing of the refused requests was stored.
    EXPECT_EQ(store::select_rows(store::session(), "workflows", "base_id = ?", {base}).size(), 3u);
}

// Runs a workflow once, so that it has versions, nodes, a trigger, an instance and logs, and then
// removes its row and looks for leftovers in each of those tables.
TEST_F(Routes, DeletingAWorkflowRowTakesEverythingOfItAlong) {
    const User owner = make_user("downer");
    const std::string base = create_base(owner);
    const std::string t = create_table(owner, base, "T");
    const std::string record = create_record(owner, t, json::object())["id"];
    const std::string w = workflow(owner, base, t, {{"trigger_type", "manual"}}, chain({}));
    ok(owner, "POST", "/api/tables/" + t + "/records/" + record + "/trigger", {{"workflow_id", w}});
    settle();
    auto& s = store::session();
    // Logs are found by instance, not by workflow, so the id has to be taken while the instance
    // row still exists.
    const std::string instance = instances_of(w).at(0)["id"];
    // Without logs beforehand, the empty result after the deletion would prove nothing.
    ASSERT_FALSE(logs_of(instance).empty());
    // The caller opens and commits the transaction around the deletion, so the row and what hangs
    // on it go together.
    s.begin();
    workflows::delete_workflow_row(s, w);
    s.commit();
    for (const char* table :
         {"workflow_versions", "workflow_nodes", "workflow_triggers", "workflow_instances"})
        EXPECT_TRUE(store::select_rows(s, table, "workflow_id = ?", {w}).empty()) << table;
    // Logs have to go with their instance, one step further from the workflow than the tables
    // above.
    EXPECT_TRUE(logs_of(instance).empty());
    EXPECT_TRUE(store::find_row(s, "workflows", w).is_null());
}

}  // namespace
}  // namespace quorvel::testing::workflow_tests
