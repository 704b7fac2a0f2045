// Workflow lifecycle through the routes: versions and snapshots, editing rules by status,
// cloning, deletion, listings, refusals in their check order, and the scan statistics route.
#include "core/users.h"
#include "support/refusals.h"
#include "workflows/record_time_scan.h"
#include "workflows/scheduler.h"
#include "workflows/workflow_service.h"
#include "workflows_fixture.h"

namespace quorvel::testing::workflow_tests {
namespace {

// Each test builds its own users, base and tables, then drives the workflow routes and compares
// the replies with rows read straight from the store. The cases inside a test share state and
// build on one another, so version numbers, counts and list orders expected late in a test depend
// on every earlier step; adding or moving a request can shift them.
class Lifecycle : public WorkflowsTest {};

// Holds one sample of each way a node can refer to another: next_nodes (a to b, b to c), a branch
// target (b to c, d to b) and a loop's data source (c to a). The short ids only tie the nodes
// together within the request; the server stores ids of its own and rewrites the references to
// match, which is what the tests look for.
json linked_nodes() {
    return {{{"id", "a"}, {"node_type", "trigger"}, {"next_nodes", {"b"}}},
            {{"id", "b"},
             {"node_type", "condition"},
             {"config", {{"branches", {{{"id", "x"}, {"target_node_id", "c"}}}}}},
             {"next_nodes", {"c"}}},
            {{"id", "c"},
             {"node_type", "loop"},
             {"config",
              {{"data_source", {{"node_id", "a"}}},
               {"loop_body_nodes", {{{"id", "body"}, {"node_type", "action"}}}}}}},
            {{"id", "d"},
             {"node_type", "script"},
             {"config",
              {{"language", "python"},
               {"script_source", "x = 1"},
               {"branches", {{{"label", "ok"}, {"target_node_id", "b"}}}}}}}};
}

// Follows one workflow's version number from 1, given when the helper publishes it, to 4: the
// rename gives 2, the replaced nodes give 3 and publishing again gives 4. The snapshots in between
// that answer null must not use up a number, or the later expectations fail.
TEST_F(Lifecycle, VersionsSnapshotsAndEditingRules) {
    const User owner = make_user("lowner");
    const std::string base = create_base(owner);
    const std::string t = create_table(owner, base, "T");
    const std::string other = create_table(owner, base, "U");
    const std::string w = workflow(owner, base, t, {{"trigger_type", "manual"}}, linked_nodes());
    const std::string W = "/api/workflows/" + w;

    // Snapshots only while paused.
    expect_refusal(call(owner, "POST", W + "/snapshot"),
                   {400, zh("workflows_paused_status_save_version_snapshots"), "bad_request"});
    // The workflow stays paused from here until it is published again below, since a snapshot is
    // refused in the active status.
    ok(owner, "POST", W + "/pause");
    // Unchanged since the published version, and a layout change is no change.
    json same = ok(owner, "POST", W + "/snapshot");
    EXPECT_EQ(same["message"], zh("no_content_changes_skipping_version_snapshot_creation"));
    EXPECT_TRUE(same["data"].is_null());
    // The layout is written directly to the row, so nothing but ui_layout changes. Sending the
    // nodes through the route would also replace their ids, and that alone counts as a change.
    auto& s = store::session();
    const auto nodes = store::select_rows(s, "workflow_nodes", "workflow_id = ?", {w}, "\"order\"");
    store::update_row(s, "workflow_nodes", nodes[0]["id"], {{"ui_layout", {{"x", 40}}}});
    EXPECT_TRUE(ok(owner, "POST", W + "/snapshot")["data"].is_null());
    // A name change (allowed in any status) makes one version; a second snapshot makes none.
    ok(owner, "PUT", W, {{"name", "  Renamed "}, {"description", nullptr}});
    // The name went in with spaces around it and the snapshot holds it trimmed. The answer carries
    // the new version itself, whereas a skipped snapshot answers null data with status 200, so a
    // caller has to look at the data and not just at the status.
    const json saved = ok(owner, "POST", W + "/snapshot");
    EXPECT_EQ(saved["message"], zh("version_snapshot_saved", 2));
    EXPECT_EQ(saved["data"]["version_number"], 2);
    EXPECT_EQ(saved["data"]["config_snapshot"]["name"], "Renamed");
    EXPECT_TRUE(ok(owner, "POST", W + "/snapshot")["data"].is_null());
    // The node route gives new ids, so linked nodes differ afterwards.
    ok(owner, "PUT", W + "/nodes", {{"nodes", linked_nodes()}});
    // The node list has the same content as before, yet version 3 is made: next_nodes, branch
    // targets and the data source now name new ids, and the comparison sees those.
    EXPECT_EQ(ok(owner, "POST", W + "/snapshot")["data"]["version_number"], 3);
    // Publishing a paused workflow adds a version; versions list highest first.
    EXPECT_EQ(ok(owner, "POST", W + "/publish")["data"]["current_version"]["version_number"], 4);
    std::vector<int> numbers;
    const json versions = ok(owner, "GET", W + "/versions")["data"];
    for (const auto& v : versions) numbers.push_back(v["version_number"]);
    EXPECT_EQ(numbers, (std::vector<int>{4, 3, 2, 1}));

    // Editing rules of an active workflow.
    EXPECT_EQ(ok(owner, "PUT", W, {{"name", "Live"}})["data"]["name"], "Live");
    // The bodies of these three refusals are valid in themselves: the other table is in the same
    // base, and an empty list and an empty object have the right types. That matters because body
    // checks run before the status check, so a faulty body would get a different message.
    expect_refusal(call(owner, "PUT", W, {{"table_id", other}}),
                   {400, zh("workflows_draft_status_change_linked_data_table"), ""});
    expect_refusal(call(owner, "PUT", W, {{"nodes_config", json::array()}}),
                   {400, zh("workflows_draft_status_edit_nodes_triggers"), ""});
    expect_refusal(call(owner, "PUT", W, {{"trigger_config", json::object()}}),
                   {400, zh("workflows_draft_status_edit_nodes_triggers"), ""});

    // A draft: table, trigger and nodes change through PUT W; resuming makes no version.
    const std::string d =
        workflow(owner, base, t, {{"trigger_type", "manual"}}, json::array(), false);
    const json changed = ok(owner, "PUT", "/api/workflows/" + d,
                            {{"table_id", other},
                             {"nodes_config", linked_nodes()},
                             {"trigger_config", {{"trigger_type", "manual"}}}})["data"];
    EXPECT_EQ(changed["table_id"], other);
    const json stored = ok(owner, "GET", "/api/workflows/" + d + "/nodes")["data"];
    // The request said that a leads to b; the stored first node must name the id the second one
    // was given, not the letter b.
    EXPECT_EQ(stored[0]["next_nodes"], json::array({stored[1]["id"]}));
    const json resumed = ok(owner, "POST", "/api/workflows/" + d + "/resume")["data"];
    EXPECT_EQ(resumed["workflow"]["status"], "active");
    // Resuming turns the draft active while its version stays 0 and no version row exists. A run
    // started in that state still reports version 1, as the trigger request below shows.
    EXPECT_EQ(resumed["workflow"]["current_version"], 0);
    EXPECT_TRUE(resumed["current_version"].is_null());
    // The record is made in the second table because the draft was moved there above; the trigger
    // route names that table and the record together.
    const std::string record = create_record(owner, other, json::object())["id"];
    EXPECT_EQ(ok(owner, "POST", "/api/tables/" + other + "/records/" + record + "/trigger",
                 {{"workflow_id", d}})["data"]["version_number"],
              1);
}

// Works on three workflows: the original, its copy and a copy of that copy. The original is
// deleted halfway, so the listing at the end must show just the two drafts.
TEST_F(Lifecycle, CloneDeleteAndList) {
    const User owner = make_user("cowner"), viewer = make_user("cviewer"),
               stranger = make_user("cstranger");
    const std::string base = create_base(owner);
    ok(owner, "POST", "/api/bases/" + base + "/members",
       {{"email", viewer.email}, {"role", "viewer"}}, 201);
    const std::string t = create_table(owner, base, "T");
    const std::string w = workflow(owner, base, t, {{"trigger_type", "manual"}}, linked_nodes());
    ok(owner, "PUT", "/api/workflows/" + w, {{"name", "Orders sync"}});

    const json copy =
        ok(owner, "POST", "/api/workflows/" + w + "/clone", json::object(), 201)["data"];
    EXPECT_EQ(copy["name"], "Orders sync-副本");
    EXPECT_EQ(copy["status"], "draft");
    EXPECT_EQ(copy["current_version"], 0);
    const std::string c = copy["id"];
    const json n = ok(owner, "GET", "/api/workflows/" + c + "/nodes")["data"];
    ASSERT_EQ(n.size(), 4u);
    // The copy's nodes come in the same order as the original's, so positions 0 to 3 stand for a
    // to d. Each kind of reference must lead to a node of the copy: d's branch, for instance, has
    // to name n[1], the copy of b. A reference copied unchanged would still hold an id from the
    // original workflow.
    EXPECT_EQ(n[0]["next_nodes"], json::array({n[1]["id"]}));
    EXPECT_EQ(n[1]["config"]["branches"][0]["target_node_id"], n[2]["id"]);
    EXPECT_EQ(n[2]["config"]["data_source"]["node_id"], n[0]["id"]);
    EXPECT_EQ(n[3]["config"]["branches"][0]["target_node_id"], n[1]["id"]);
    EXPECT_TRUE(ok(owner, "GET", "/api/workflows/" + c + "/versions")["data"].empty());
    EXPECT_EQ(ok(owner, "GET", "/api/workflows/" + c + "/trigger")["data"]["trigger_type"],
              "manual");
    // A long name is cut so that the copy's name fits 200 characters.
    std::string long_name;
    for (int i = 0; i < 200; ++i) long_name += "名";
    ok(owner, "PUT", "/api/workflows/" + c, {{"name", long_name}});
    const std::string cut =
        ok(owner, "POST", "/api/workflows/" + c + "/clone", json::object(), 201)["data"]["name"];
    // The suffix takes three characters, so 197 of the 200 remain. Each of them is three bytes in
    // UTF-8, hence substr with 591 bytes; cutting by bytes at 200 would split a character.
    EXPECT_EQ(cut, long_name.substr(0, 197 * 3) + "-副本");

    // Deleting cancels only the running run.
    auto& s = store::session();
    // The rows are inserted directly, with no run behind them, so the engine cannot finish the
    // running one before the deletion reaches it.
    for (const char* status : {"running", "completed"})
        store::insert_row(s, "workflow_instances",
                          {{"workflow_id", w},
                           {"version_number", 1},
                           {"trigger_type", "manual"},
                           {"status", status},
                           {"context", json::object()}});
    ok(owner, "DELETE", "/api/workflows/" + w);
    std::map<std::string, int> statuses;
    // The run rows outlive the deleted workflow. The running one becomes cancelled and gets an end
    // time, while the completed one keeps its status.
    for (const auto& i : instances_of(w)) {
        ++statuses[i["status"].get<std::string>()];
        if (i["status"] == "cancelled") {
            EXPECT_FALSE(i["completed_at"].is_null());
        }
    }
    EXPECT_EQ(statuses, (std::map<std::string, int>{{"cancelled", 1}, {"completed", 1}}));
    // Even the owner gets not found on each of these routes, a second deletion included, although
    // the workflow's runs are still stored.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", ""}, {"PUT", ""}, {"DELETE", ""}, {"POST", "/clone"}, {"GET", "/versions"}})
        expect_refusal(call(owner, method, "/api/workflows/" + w + path, json::object()),
                       {404, zh("workflow"), "not_found"});

    // Listing: not deleted, filtered by status and table, newest change first.
    const std::string list = "/api/bases/" + base + "/workflows";
    std::vector<std::string> ids;
    const json listed = ok(viewer, "GET", list)["data"];
    for (const auto& x : listed) ids.push_back(x["id"]);
    ASSERT_EQ(ids.size(), 2u);
    // The first copy was last changed by its renaming, before the second copy was created, so it
    // comes last.
    EXPECT_EQ(ids.back(), c);
    // The original was the only active workflow here and it is deleted, so this filter finds
    // nothing.
    EXPECT_TRUE(ok(viewer, "GET", list + "?status=active")["data"].empty());
    EXPECT_EQ(ok(viewer, "GET", list + "?status=draft&table_id=" + t)["data"].size(), 2u);
    const std::string other_table = create_table(owner, base, "Other");
    EXPECT_TRUE(ok(viewer, "GET", list + "?table_id=" + other_table)["data"].empty());
    // A filter value that is not accepted is refused and does not give an empty list. Status names
    // are matched by case, and deleted cannot be asked for.
    for (const auto& query : {"?status=deleted", "?status=ACTIVE", "?table_id=xyz"})
        expect_refusal(call(viewer, "GET", list + query), {400, zh("param_error"), "bad_request"});
    expect_refusal(call(stranger, "GET", list),
                   {403, zh("no_permission_access_base"), "forbidden"});
}

TEST_F(Lifecycle, RefusalsInTheirOrderAndTheStatisticsRoute) {
    // The user called admin is an ordinary account without membership until the role is written
    // near the end of the test. That is why the case table expects it to be refused the versions
    // of this workflow.
    const User owner = make_user("oowner"), editor = make_user("oeditor"),
               viewer = make_user("oviewer"), admin = make_user("oadmin");
    const std::string base = create_base(owner);
    for (const auto& [u, role] : {std::pair{&viewer, "viewer"}, std::pair{&editor, "editor"}})
        ok(owner, "POST", "/api/bases/" + base + "/members", {{"email", u->email}, {"role", role}},
           201);
    const std::string t = create_table(owner, base, "T");
    // This table has the same owner but lives in a second base, so it is refused for its base and
    // not for missing rights.
    const std::string foreign = create_table(owner, create_base(owner), "F");
    const std::string w = workflow(owner, base, t, {{"trigger_type", "manual"}}, json::array());
    const std::string draft =
        workflow(owner, base, t, {{"trigger_type", "manual"}}, json::array(), false);
    const std::string W = "/api/workflows/" + w, D = "/api/workflows/" + draft;
    auto word = [](int status, const std::string& key, const std::string& error) {
        return RefusalEnvelope{status, zh(key), error, false};
    };
    // The pointer refers to the users declared above, which outlive the table of cases. The body
    // is null where a request needs none.
    struct Case {
        const User* who;
        std::string method, path;
        json body;
        RefusalEnvelope want;
    };
    // Several cases are wrong in more than one way, and the expected answer shows which check
    // comes first. The viewer's body has two bad fields and still gets 403; an empty name together
    // with a null table reports the name. Most body cases use the draft, where the status check
    // cannot be the one refusing. Node positions in messages count from 1.
    const std::vector<Case> cases = {
        // The role check comes before the status and the body.
        {&viewer,
         "PUT",
         W,
         {{"table_id", 5}, {"name", ""}},
         word(403, "do_not_permission_modify_workflow", "forbidden")},
        {&editor, "DELETE", W, nullptr,
         word(403, "do_not_permission_delete_workflow", "forbidden")},
        {&editor, "POST", W + "/snapshot", nullptr,
         word(403, "do_not_permission_modify_workflow", "forbidden")},
        {&editor, "POST", W + "/resume", nullptr,
         word(403, "do_not_permission_resume_workflow", "forbidden")},
        {&editor, "POST", W + "/clone", nullptr,
         word(403, "do_not_permission_clone_workflow", "forbidden")},
        {&admin, "GET", W + "/versions", nullptr,
         word(403, "no_permission_access_workflow", "forbidden")},
        // Then the body, in its order.
        {&owner,
         "PUT",
         D,
         {{"name", ""}, {"table_id", nullptr}},
         word(400, "workflow_name_empty", "")},
        {&owner, "PUT", D, {{"name", nullptr}}, word(400, "workflow_name_empty", "")},
        {&owner,
         "PUT",
         D,
         {{"name", std::string(201, 'n')}},
         word(400, "workflow_name_exceed_characters", "")},
        {&owner, "PUT", D, {{"description", 5}}, word(400, "param_error", "")},
        {&owner, "PUT", D, {{"table_id", nullptr}}, word(400, "linked_data_table_empty", "")},
        {&owner, "PUT", D, {{"table_id", ""}}, word(400, "linked_data_table_empty", "")},
        {&owner,
         "PUT",
         D,
         {{"table_id", "abc"}},
         word(400, "linked_table_does_not_exist_does_not_belong_current_base", "")},
        {&owner,
         "PUT",
         D,
         {{"table_id", foreign}},
         word(400, "linked_table_does_not_exist_does_not_belong_current_base", "")},
        {&owner, "PUT", D, {{"trigger_config", "x"}}, word(400, "param_error", "")},
        {&owner,
         "PUT",
         D,
         {{"trigger_config", {{"trigger_type", "hourly"}}}},
         word(400, "param_error", "")},
        {&owner, "PUT", D, {{"nodes_config", {{"a", 1}}}}, word(400, "nodes_config_array", "")},
        {&owner,
         "PUT",
         D,
         {{"nodes_config", {1}}},
         RefusalEnvelope{400, zh("node_must_be_object", 1), "", false}},
        {&owner,
         "PUT",
         D,
         {{"nodes_config", {{{"node_type", "x"}}}}},
         RefusalEnvelope{400, zh("node_type_invalid", 1), "", false}},
        // A body check comes before the status check.
        {&owner,
         "PUT",
         W,
         {{"table_id", "abc"}},
         word(400, "linked_table_does_not_exist_does_not_belong_current_base", "")},
        {&owner, "POST", W + "/snapshot", nullptr,
         word(400, "workflows_paused_status_save_version_snapshots", "bad_request")},
        {&editor, "GET", "/api/admin/record-time-scanner/stats", nullptr,
         word(403, "insufficient_permissions_perform_operation", "forbidden")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
        expect_refusal(call(*c.who, c.method, c.path, c.body), c.want);
    }
    // The refused edits to the draft left its name as it was created.
    EXPECT_EQ(ok(owner, "GET", D)["data"]["workflow"]["name"], "W");

    // The role is set in the store directly, which turns the same account into an administrator
    // for the statistics route; the editor was refused there above.
    store::update_row(store::session(), "users", admin.id,
                      {{"role", core::user_role_name("admin")}});
    const json stats = ok(admin, "GET", "/api/admin/record-time-scanner/stats")["data"];
    for (const char* key : {"last_scan_at", "last_scan_utc", "scanned_workflows",
                            "triggered_instances", "errors", "last_error", "scheduler_running",
                            "scan_interval_seconds", "server_time_utc", "server_time_local"})
        EXPECT_TRUE(stats.contains(key)) << key;
    EXPECT_EQ(stats["scheduler_running"], true);
    EXPECT_EQ(stats["scan_interval_seconds"], 60);
    const std::string utc = stats["server_time_utc"];
    EXPECT_EQ(utc.substr(utc.size() - 6), "+00:00");
}

}  // namespace
}  // namespace quorvel::testing::workflow_tests

namespace quorvel::testing::workflow_tests {
namespace {

// Version numbers taken by concurrent units of work never repeat.
TEST_F(Lifecycle, ConcurrentVersionNumbersAreDistinct) {
    const User owner = make_user("vnowner");
    const std::string base = create_base(owner);
    const std::string t = create_table(owner, base, "T");
    // An unpublished workflow starts at version 0, so eight numbers taken must be exactly 1 to 8.
    const std::string w =
        workflow(owner, base, t, {{"trigger_type", "manual"}}, json::array(), false);
    // The vector has its full size before any thread starts, and each thread writes only its own
    // element, so no lock is needed. The results are read after all threads have joined.
    std::vector<std::int64_t> taken(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < taken.size(); ++i)
        threads.emplace_back([&, i] {
            auto& s = store::session();
            // The whole unit from begin to commit lies inside the retried function, so a repeated
            // attempt opens a fresh transaction and reads the counter again. Beginning immediately
            // takes the write lock before the number is read; otherwise two threads could read the
            // same value.
            taken[i] = store::retrying([&] {
                s.begin_immediate();
                try {
                    const std::int64_t n = workflows::take_version_number(s, w);
                    s.commit();
                    return n;
                } catch (...) {
                    // The transaction may already be over when commit is what failed, hence the
                    // check. Rolling back before rethrowing lets the next attempt begin on a
                    // session without an open transaction.
                    if (s.in_transaction()) s.rollback();
                    throw;
                }
            });
            store::end_session();
        });
    for (auto& th : threads) th.join();
    // Threads finish in no fixed order, so only the set of numbers is compared. Sorted, it shows
    // both a repeated number and a gap.
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(store::find_row(store::session(), "workflows", w)["current_version"], 8);
}

}  // namespace
}  // namespace quorvel::testing::workflow_tests
