// The execution engine over HTTP: chains run depth first with each node once, retries share one
// log row, failures end the run unless a node continues on error, a workflow without nodes or
// without a trigger node, branches ended by a node's result, next nodes that vanished or belong
// to another workflow, the pool's limit of ten runs, its turns by owner and its stop, the bound on
// each owner's runs, the bound on retries, and one owner's flood of slow scripts.
#include <iostream>
#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>

#include "util/thread.h"
#include "workflows/worker_pool.h"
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
    // Starts the workflow on the record; answers the new instance's id.
    static json trigger(const std::string& workflow_id) {
        return ok(owner_, "POST", "/api/tables/" + table_ + "/records/" + record_ + "/trigger",
                  {{"workflow_id", workflow_id}})["data"]["instance_id"];
    }
    // Starts the workflow on the record and waits for the run to end; answers the instance row.
    static core::Value run(const std::string& workflow_id) {
        const json id = trigger(workflow_id);
        settle();
        return store::find_row(store::session(), "workflow_instances", id);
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

// Every worker of `pool` held by a task of its own until release() (or the end of the object),
// so that runs started meanwhile wait in the queue.
class BusyWorkers {
  public:
    explicit BusyWorkers(workflows::WorkerPool& pool) {
        for (std::size_t k = 0; k < pool.size(); ++k)
            pool.submit([held = held_] {
                ++held->started;
                held->release.wait();
            });
        while (held_->started < pool.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~BusyWorkers() { release(); }
    BusyWorkers(const BusyWorkers&) = delete;
    BusyWorkers& operator=(const BusyWorkers&) = delete;
    void release() {
        if (!released_) held_->release.count_down();
        released_ = true;
    }

  private:
    // Shared with the tasks, which may still be leaving wait() when the object goes.
    struct Held {
        std::latch release{1};
        std::atomic<std::size_t> started{0};
    };
    std::shared_ptr<Held> held_ = std::make_shared<Held>();
    bool released_ = false;
};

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
    BusyWorkers busy(pool);
    const json id = trigger(w);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(store::find_row(store::session(), "workflow_instances", id)["status"], "running");
    EXPECT_TRUE(logs_of(id).empty());
    EXPECT_EQ(pool.queued(), 1u);
    busy.release();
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

TEST_F(Engine, ShutdownEndsUnfinishedRunsAndJoinsTheWorkers) {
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
    // Runs under way end; queued ones are not run but ended with the reason, none left running.
    for (const auto& id : ids) {
        const core::Value i = store::find_row(store::session(), "workflow_instances", id);
        if (i["status"] == "completed") continue;
        EXPECT_EQ(i["status"], "error");
        const auto logs = logs_of(id);
        ASSERT_FALSE(logs.empty()) << i.dump();
        EXPECT_EQ(logs.back()["error_message"], zh("workflow_run_server_stopped"));
    }
    for (const auto& name : util::running_thread_names())
        EXPECT_NE(name.rfind("workflow-exec-", 0), 0u) << name;
    EXPECT_EQ(engine->executor().threads(), 0u);
    // The pool takes work again afterwards.
    EXPECT_EQ(run(w)["status"], "completed");
}

TEST(EnginePool, KeysTakeTurns) {
    workflows::WorkerPool pool(1, "turns-");
    std::latch release(1);
    std::mutex mutex;
    std::vector<std::string> order;
    pool.submit([&] { release.wait(); }, "first");
    auto note = [&](std::string what) {
        return [&, what] {
            std::lock_guard lock(mutex);
            order.push_back(what);
        };
    };
    for (int k = 1; k <= 4; ++k) pool.submit(note("a" + std::to_string(k)), "a");
    pool.submit(note("b1"), "b");
    pool.submit(note("c1"), "c");
    pool.submit(note("b2"), "b");
    release.count_down();
    pool.shutdown();
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3", "a4"}));
}

TEST_F(Engine, RetriesAreBoundedWhereNodesAreSaved) {
    const std::string w =
        workflow(owner_, base_, table_, {{"trigger_type", "manual"}}, json::array(), false);
    const std::string refusal = i18n::translate_to("zh-CN", "max_retries_between", 10);
    auto with_retries = [](json retries) {
        return node("x", "send_email", json::array(), {{"max_retries", retries}});
    };
    json loop = node("l", "loop", json::array(),
                     {{"loop_body_nodes", {with_retries(11)}}});
    const std::vector<std::pair<json, int>> cases = {
        {with_retries(10), 200}, {with_retries(0), 200},   {with_retries(11), 400},
        {with_retries(-1), 400}, {with_retries(1000000), 400}, {loop, 400},
    };
    for (const auto& [n, status] : cases) {
        HttpReply r = call(owner_, "PUT", "/api/workflows/" + w + "/nodes", {{"nodes", {n}}});
        EXPECT_EQ(r.status, status) << n.dump() << r.body;
        if (status == 400) {
            EXPECT_EQ(r.body_json()["error"], "bad_request") << r.body;
        }
    }
    // Creating with such a node is refused too; nothing is stored.
    HttpReply r = call(owner_, "POST", "/api/bases/" + base_ + "/workflows",
                       {{"name", "R"}, {"table_id", table_}, {"nodes_config", {with_retries(11)}}});
    EXPECT_EQ(r.status, 400) << r.body;
}

TEST_F(Engine, AnOwnerBeyondItsBoundHasNewRunsSkippedWithTheReason) {
    auto* application = workflows::workflow_execution_engine()->application();
    {
        ScopedEnv bound(std::map<std::string, std::string>{{"WORKFLOW_OWNER_MAX_RUNS", "3"}});
        workflows::init_workflow_execution_engine(application);
    }
    struct Restore {
        app::Application* application;
        ~Restore() { workflows::init_workflow_execution_engine(application); }
    } restore{application};
    const std::string w = manual(json::array({node("t", "trigger")}));
    auto engine = workflows::workflow_execution_engine();
    EXPECT_EQ(engine->owner_max_runs(), 3u);
    // Every worker is busy, so the runs wait.
    BusyWorkers busy(engine->executor());
    std::vector<json> ids;
    for (int k = 0; k < 5; ++k)
        ids.push_back(trigger(w));
    EXPECT_EQ(engine->runs_of_owner(workflows::workflow_owner_key(
                  store::find_row(store::session(), "workflows", w))),
              3u);
    busy.release();
    settle();
    std::vector<std::string> statuses;
    for (const auto& id : ids)
        statuses.push_back(store::find_row(store::session(), "workflow_instances", id)["status"]);
    EXPECT_EQ(statuses, (std::vector<std::string>{"completed", "completed", "completed",
                                                  "cancelled", "cancelled"}));
    const auto logs = logs_of(ids.back());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["status"], "skipped");
    EXPECT_EQ(logs[0]["error_message"], zh("workflow_run_skipped_owner_limit", 3));
    // Once its runs ended, the owner's new runs go again.
    EXPECT_EQ(run(w)["status"], "completed");
}

// One owner creates 60 records one by one, each starting a workflow whose script sleeps: the
// engine's workers do not wait for script slots, so another owner's workflows, with and without
// a script, complete while the flood is still far from done.
TEST_F(Engine, OneOwnersSleepingScriptsLeaveOtherOwnersServed) {
    const User flooder = make_user("eflood");
    const std::string flood_base = create_base(flooder);
    const std::string flood_table = create_table(flooder, flood_base, "F");
    const std::string flood_field = text_field(flooder, flood_table, "F");
    auto script = [](const std::string& source) {
        return node("s", "script", json::array(),
                    {{"language", "python"}, {"script_source", source}, {"timeout", 60}});
    };
    const std::string slow = workflow(
        flooder, flood_base, flood_table, {{"trigger_type", "record_created"}},
        {node("t", "trigger", {"s"}), script("import time\ntime.sleep(4)\nresult = 1")});
    const User other = make_user("eother");
    const std::string other_base = create_base(other);
    const std::string other_table = create_table(other, other_base, "O");
    const std::string other_field = text_field(other, other_table, "F");
    const std::string plain = workflow(other, other_base, other_table,
                                       {{"trigger_type", "record_created"}},
                                       json::array({node("t", "trigger")}));
    const std::string scripted =
        workflow(other, other_base, other_table, {{"trigger_type", "record_created"}},
                 {node("t", "trigger", {"s"}), script("result = 2")});

    for (int k = 0; k < 60; ++k) create_record(flooder, flood_table, {{flood_field, "v"}});
    const auto asked = std::chrono::steady_clock::now();
    create_record(other, other_table, {{other_field, "v"}});
    auto done = [&](const std::string& w) {
        const auto rows = instances_of(w);
        return rows.size() == 1 && rows[0]["status"] == "completed";
    };
    std::optional<double> plain_took, scripted_took;
    for (auto deadline = asked + std::chrono::seconds(90);
         std::chrono::steady_clock::now() < deadline && !(plain_took && scripted_took);) {
        const std::chrono::duration<double> now = std::chrono::steady_clock::now() - asked;
        if (!plain_took && done(plain)) plain_took = now.count();
        if (!scripted_took && done(scripted)) scripted_took = now.count();
        store::end_session();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(plain_took && scripted_took);
    std::cout << "[ measure  ] under the flood, the other owner's workflow completed after "
              << *plain_took << " s, with a script " << *scripted_took << " s" << std::endl;
    // About half a second each on an idle machine; the flood alone lasts two minutes.
    EXPECT_LT(*plain_took, 20.0);
    EXPECT_LT(*scripted_took, 30.0);
    std::size_t unfinished = 0;
    for (const auto& i : instances_of(slow)) unfinished += i["status"] == "running";
    EXPECT_GT(unfinished, 30u) << "the flood was still far from done";
    // The rest of the flood is ended rather than waited for.
    workflows::shutdown_workflow_execution_engine();
    for (const auto& i : instances_of(slow)) EXPECT_NE(i["status"], "running");
}

}  // namespace
}  // namespace quorvel::testing::workflow_tests
