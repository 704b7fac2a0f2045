// The execution engine over HTTP: chains run depth first with each node once, retries share one
// log row, failures end the run unless a node continues on error, a workflow without nodes or
// without a trigger node, branches ended by a node's result, next nodes that vanished or belong
// to another workflow, the pool's limit of ten runs and its draining at shutdown.
#include <latch>

#include "util/thread.h"
#include "workflows_fixture.h"

namespace quorvel::testing::workflow_tests {
namespace {

class Engine : public WorkflowsTest {
  protected:
    void SetUp() override {
        if (!owner_.id.empty()) return;
        owner_ = make_user("eowner");
        base_ = create_base(owner_);
        table_ = create_table(owner_, base_, "Runs");
        field_ = text_field(owner_, table_, "F");
        record_ = create_record(owner_, table_, {{field_, "v"}})["id"];
    }
    // A published manual workflow with these nodes.
    static std::string manual(const json& nodes) {
        return workflow(owner_, base_, table_, {{"trigger_type", "manual"}}, nodes);
    }
    // Starts the workflow on the record and waits for the run to end; answers the instance row.
    static core::Value run(const std::string& workflow_id) {
        json r = ok(owner_, "POST", "/api/tables/" + table_ + "/records/" + record_ + "/trigger",
                    {{"workflow_id", workflow_id}});
        settle();
        return store::find_row(store::session(), "workflow_instances", r["data"]["instance_id"]);
    }
    static std::vector<std::string> names(const core::Value& instance) {
        std::vector<std::string> out;
        for (const auto& l : logs_of(instance["id"]))
            out.push_back(l["node_name"].is_null() ? "-" : l["node_name"].get<std::string>());
        return out;
    }
    static User owner_;
    static std::string base_, table_, field_, record_;
};
User Engine::owner_;
std::string Engine::base_, Engine::table_, Engine::field_, Engine::record_;

json node(const std::string& id, const std::string& type, json next = json::array(),
          json config = json::object()) {
    return {
        {"id", id}, {"name", id}, {"node_type", type}, {"next_nodes", next}, {"config", config}};
}

TEST_F(Engine, ADiamondRunsDepthFirstAndEachNodeOnce) {
    const std::string w = manual({node("a", "trigger", {"b", "c"}), node("b", "trigger", {"d"}),
                                  node("c", "trigger", {"d"}), node("d", "trigger")});
    const core::Value i = run(w);
    EXPECT_EQ(i["status"], "completed");
    EXPECT_EQ(names(i), (std::vector<std::string>{"a", "b", "d", "c"}));
    EXPECT_EQ(i["context"]["visited_node_ids"].size(), 4u);
    EXPECT_EQ(i["version_number"], 1);
}

TEST_F(Engine, RetriesFailuresAndContinuing) {
    const std::string failing = manual(
        {node("t", "trigger", {"x"}),
         node("x", "send_email", {"after"}, {{"max_retries", 2}, {"content_mode", "template"}}),
         node("after", "trigger")});
    core::Value i = run(failing);
    EXPECT_EQ(i["status"], "error");
    auto logs = logs_of(i["id"]);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1]["status"], "error");
    EXPECT_EQ(logs[1]["node_type"], "send_email");
    EXPECT_EQ(logs[1]["error_message"], "missing_email_template_key");
    EXPECT_FALSE(logs[1]["completed_at"].is_null());

    const std::string continuing =
        manual({node("t", "trigger", {"x"}),
                node("x", "send_email", {"after"},
                     {{"continue_on_error", true}, {"content_mode", "template"}}),
                node("after", "trigger")});
    i = run(continuing);
    EXPECT_EQ(i["status"], "completed");
    EXPECT_EQ(names(i), (std::vector<std::string>{"t", "x", "after"}));
    EXPECT_EQ(logs_of(i["id"])[1]["status"], "error");

    // A legacy action node naming no known action fails with its own message.
    i = run(manual({node("t", "trigger", {"x"}),
                    node("x", "action", json::array(), {{"action_type", "fly"}})}));
    EXPECT_EQ(i["status"], "error");
    EXPECT_EQ(logs_of(i["id"])[1]["error_message"], zh("unknown_action_type", "fly"));
}

TEST_F(Engine, NoNodesAndNoTriggerNode) {
    core::Value i = run(manual(json::array()));
    EXPECT_EQ(i["status"], "error");
    auto logs = logs_of(i["id"]);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["node_type"], "trigger");
    EXPECT_EQ(logs[0]["status"], "error");
    EXPECT_EQ(logs[0]["error_message"], "未找到触发节点");
    EXPECT_TRUE(logs[0]["node_id"].is_null());
    EXPECT_TRUE(logs[0]["node_name"].is_null());

    json second = node("second", "create_record", json::array(), {{"target_table_id", table_}});
    second["order"] = 1;
    json first = node("first", "find_records", json::array(), {{"target_table_id", table_}});
    first["order"] = 0;
    i = run(manual({second, first}));
    EXPECT_EQ(i["status"], "completed");
    EXPECT_EQ(names(i), std::vector<std::string>{"first"});
}

TEST_F(Engine, BranchesEndedByResultsAndMissingNextNodes) {
    const json never = {
        {"target_table_id", table_},
        {"conditions", {{{"field_id", field_}, {"operator", "equals"}, {"value", "nothing"}}}},
        {"empty_result_action", "stop"}};
    core::Value i =
        run(manual({node("t", "trigger", {"find"}), node("find", "find_records", {"after"}, never),
                    node("after", "trigger")}));
    EXPECT_EQ(i["status"], "completed");
    EXPECT_EQ(names(i), (std::vector<std::string>{"t", "find"}));
    EXPECT_EQ(i["context"]["records"], json({{"count", 0}, {"records", json::array()}}));

    json go_on = never;
    go_on["empty_result_action"] = "continue";
    i = run(manual({node("t", "trigger", {"find"}), node("find", "find_records", {"after"}, go_on),
                    node("after", "trigger")}));
    EXPECT_EQ(names(i), (std::vector<std::string>{"t", "find", "after"}));

    // A next node that no longer exists, and one of another workflow, are skipped.
    const std::string other = manual(json::array({node("o", "trigger")}));
    const core::Value other_node =
        store::select_rows(store::session(), "workflow_nodes", "workflow_id = ?", {other})[0];
    const std::string w = manual(
        {node("t", "trigger", {"gone", "last"}), node("gone", "trigger"), node("last", "trigger")});
    auto nodes =
        store::select_rows(store::session(), "workflow_nodes", "workflow_id = ?", {w}, "\"order\"");
    store::delete_with_cascades(store::session(), "workflow_nodes", nodes[1]["id"]);
    store::update_row(store::session(), "workflow_nodes", nodes[0]["id"],
                      {{"next_nodes", {nodes[1]["id"], other_node["id"], nodes[2]["id"]}}});
    i = run(w);
    EXPECT_EQ(i["status"], "completed");
    EXPECT_EQ(names(i), (std::vector<std::string>{"t", "last"}));
    EXPECT_TRUE(instances_of(other).empty());
}

TEST_F(Engine, AnEleventhRunWaitsForAFreeWorker) {
    const std::string w = manual(json::array({node("t", "trigger")}));
    auto& pool = workflows::workflow_execution_engine()->executor();
    std::latch release(1);
    std::atomic<int> started{0};
    for (int k = 0; k < 10; ++k)
        pool.submit([&] {
            ++started;
            release.wait();
        });
    while (started < 10) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    json r = ok(owner_, "POST", "/api/tables/" + table_ + "/records/" + record_ + "/trigger",
                {{"workflow_id", w}});
    const json id = r["data"]["instance_id"];
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(store::find_row(store::session(), "workflow_instances", id)["status"], "running");
    EXPECT_TRUE(logs_of(id).empty());
    EXPECT_EQ(pool.queued(), 1u);
    release.count_down();
    settle();
    EXPECT_EQ(store::find_row(store::session(), "workflow_instances", id)["status"], "completed");
    EXPECT_LE(pool.threads(), 10u);
}

// A run's end finds the instance changed by someone else since the run read it: another
// writer's context keys stay beside the run's, an instance no longer running keeps its status,
// and one that is gone gets nothing; the log rows are stored wherever the instance is.
TEST_F(Engine, TheEndOfARunKeepsWhatOthersChangedMeanwhile) {
    const std::string w = manual({node("a", "trigger", {"b"}), node("b", "trigger")});
    auto engine = workflows::workflow_execution_engine();
    const core::Value workflow = store::find_row(store::session(), "workflows", w);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> meanwhile;
        const char* status;  // null: the instance is gone
        bool other_key;
    };
    const std::vector<Case> cases = {
        {"context changed",
         [](const std::string& id) { workflows::merge_instance_context(id, {{"other", 1}}); },
         "completed", true},
        {"cancelled",
         [](const std::string& id) {
             store::update_row(store::session(), "workflow_instances", id,
                               {{"status", "cancelled"}});
         },
         "cancelled", false},
        {"removed",
         [](const std::string& id) {
             store::delete_with_cascades(store::session(), "workflow_instances", id);
         },
         nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row as the run got it, from before the change.
        const core::Value started = engine->start_instance(
            workflow, workflows::WorkflowEvent::make("manual", table_, record_));
        const std::string id = started["id"];
        // The started row is the row as stored.
        EXPECT_EQ(started, store::find_row(store::session(), "workflow_instances", id));
        c.meanwhile(id);
        store::end_session();
        engine->run_instance(id, false, started, workflow);
        store::end_session();
        const core::Value i = store::find_row(store::session(), "workflow_instances", id);
        if (!c.status) {
            EXPECT_TRUE(i.is_null());
            EXPECT_TRUE(logs_of(id).empty());
            continue;
        }
        ASSERT_FALSE(i.is_null());
        EXPECT_EQ(i["status"], c.status);
        EXPECT_EQ(i["context"]["visited_node_ids"].size(), 2u);
        EXPECT_EQ(i["context"].contains("other"), c.other_key);
        EXPECT_EQ(names(i), (std::vector<std::string>{"a", "b"}));
    }
}

TEST_F(Engine, ShutdownFinishesQueuedRunsAndJoinsTheWorkers) {
    const std::string w =
        manual(chain({{{"node_type", "find_records"}, {"config", {{"target_table_id", table_}}}}}));
    auto engine = workflows::workflow_execution_engine();
    const core::Value workflow = store::find_row(store::session(), "workflows", w);
    std::vector<json> ids;
    for (int k = 0; k < 30; ++k) {
        const core::Value i = engine->start_instance(
            workflow, workflows::WorkflowEvent::make("manual", table_, record_));
        ids.push_back(i["id"]);
        engine->submit(i["id"]);
    }
    workflows::shutdown_workflow_execution_engine();
    for (const auto& id : ids)
        EXPECT_EQ(store::find_row(store::session(), "workflow_instances", id)["status"],
                  "completed");
    for (const auto& name : util::running_thread_names())
        EXPECT_NE(name.rfind("workflow-exec-", 0), 0u) << name;
    EXPECT_EQ(engine->executor().threads(), 0u);
    // The pool takes work again afterwards.
    EXPECT_EQ(run(w)["status"], "completed");
}

}  // namespace
}  // namespace quorvel::testing::workflow_tests
