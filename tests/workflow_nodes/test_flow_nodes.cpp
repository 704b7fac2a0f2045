// Condition, webhook, script and loop nodes run by the engine: branches and their legacy form,
// stored and inline webhooks with their refusals, script inputs, labels and failures, loop
// sources, skip and terminate, the iteration context and its nesting, the cycle guard, and
// stalled webhook runs filling the engine's workers.
#include "nodes_fixture.h"
#include "workflows/engine.h"

namespace quorvel::testing::workflow_tests {
namespace {

// Runs small graphs of condition, webhook, script and loop nodes through the engine and judges
// them by what they leave behind. names() gives the nodes that ran, in log order; node_logs()
// gives a node's output; the instance context holds script variables and node_outputs. Nodes of
// type "trigger" inside a graph serve as plain markers that only log that they were reached.
// Stored nodes have ids of their own, so node_id() maps a name to the id used in node_outputs and
// messages, for the workflow in workflow_, which run() replaces each time.
class FlowNodes : public NodesTest {
  protected:
    void SetUp() override {
        NodesTest::SetUp();
        // The receiver is shared by the whole suite, so requests kept from an earlier test would
        // spoil the counts of this one.
        peer_->clear();
    }
    // A node id of the stored workflow by its client id (the node's name).
    std::string node_id(const std::string& name) {
        // Searches only the workflow in workflow_, so it must be called before the next run()
        // replaces that. An unknown name gives an empty string.
        for (auto& n :
             store::select_rows(store::session(), "workflow_nodes", "workflow_id = ?", {workflow_}))
            if (n["name"] == name) return n["id"];
        return "";
    }
    // The message of the first failed log row, or an empty string if none failed. Tests compare it
    // with the expected error, or print it to explain an unexpected status.
    std::string failure(const core::Value& instance) {
        for (auto& l : logs_of(instance["id"]))
            if (l["status"] == "error") return l["error_message"];
        return "";
    }
    // A source table of records with the given values (stored as they are).
    std::string source_table(const std::vector<json>& values) {
        // The random suffix gives each source table a different name within the base.
        const std::string t = create_table(owner_, base_, "Src" + util::uuid4().substr(0, 6));
        auto& s = store::session();
        // Written straight to the store, because the values use keys such as "n" or "who" that are
        // not fields of the new table.
        for (const auto& v : values)
            store::insert_row(s, "records",
                              {{"table_id", t}, {"values", v}, {"created_by", owner_.id}});
        return t;
    }
    // Has the fixed id "f" and leads to "l", so a graph that uses it must name its loop "l", and
    // the loop's data source must point to "f". The limit of 1000 is far above the five records of
    // the largest source here.
    static json find_all(const std::string& table) {
        return node("f", "find_records", {"l"}, {{"target_table_id", table}, {"limit", 1000}});
    }
};

TEST_F(FlowNodes, ConditionBranches) {
    struct Case {
        std::string what;
        json config;
        std::vector<std::string> ran;
        json result;
    };
    // The record's title is "go" in all the cases, so when("go") holds and when("stop") does not.
    auto when = [&](const std::string& v) {
        return json::array({{{"field_id", title_}, {"operator", "equals"}, {"value", v}}});
    };
    // The first branch that holds wins, and a branch with an empty condition list holds. The
    // default is used only if no other branch does: with "stop" against the title "go", the run
    // goes to x. Taking the default still gives the result true, even when it has no target; only
    // a node where nothing matches gives false.
    const std::vector<Case> cases = {
        {"an empty branch first always wins",
         {{"branches",
           {{{"conditions", json::array()}, {"target_node_id", "x"}},
            {{"conditions", when("go")}, {"target_node_id", "y"}}}}},
         {"t", "c", "x"},
         true},
        {"the first true branch",
         {{"branches",
           {{{"conditions", when("stop")}, {"target_node_id", "x"}},
            {{"conditions", when("go")}, {"target_node_id", "y"}}}}},
         {"t", "c", "y"},
         true},
        {"the default when none holds",
         {{"branches",
           {{{"is_default", true}, {"target_node_id", "x"}},
            {{"conditions", when("stop")}, {"target_node_id", "y"}}}}},
         {"t", "c", "x"},
         true},
        {"a default without target ends the branch",
         {{"branches", {{{"is_default", true}}}}},
         {"t", "c"},
         true},
        {"none and no default",
         {{"branches", {{{"conditions", when("stop")}, {"target_node_id", "x"}}}}},
         {"t", "c"},
         false},
        {"legacy, holding", {{"conditions", when("go")}}, {"t", "c"}, true},
        {"legacy, not holding", {{"conditions", when("stop")}}, {"t", "c"}, false},
    };
    for (const auto& c : cases) {
        // The condition node lists z as its next node, yet z is in none of the expected runs: in
        // these cases only branch targets are followed, and the legacy form ends the path even
        // when its conditions hold.
        const core::Value i =
            run(graph("c", {node("c", "condition", {"z"}, c.config), node("x", "trigger"),
                            node("y", "trigger"), node("z", "trigger")}),
                {{title_, "go"}});
        // A condition that does not hold is a normal outcome, so the instance completes instead of
        // failing.
        EXPECT_EQ(i["status"], "completed") << c.what;
        EXPECT_EQ(names(i), c.ran) << c.what;
        EXPECT_EQ(node_logs(i, "c").at(0)["output_result"]["result"], c.result) << c.what;
    }
}

TEST_F(FlowNodes, WebhookNodesDeliverStoredAndInlineConfigurations) {
    // Stored with a secret through the route, so this first delivery uses a saved configuration;
    // the inline case further down has none.
    const std::string hook =
        ok(owner_, "POST", "/api/bases/" + base_ + "/webhooks",
           {{"name", "H"}, {"url", peer_->url("/ok")}, {"secret", "s"}}, 201)["data"]["id"];
    // The configuration is named by webhook_id here and by webhook_config_id in the next run; the
    // node accepts either key.
    core::Value i = run(graph("h", {node("h", "webhook", {"after"}, {{"webhook_id", hook}}),
                                    node("after", "trigger")}),
                        {{title_, "名字"}});
    ASSERT_EQ(i["status"], "completed") << failure(i);
    EXPECT_EQ(names(i), (std::vector<std::string>{"t", "h", "after"}));
    auto got = peer_->requests_to("/ok");
    ASSERT_EQ(got.size(), 1u);
    // The receiver keeps header names in lower case, so they have to be looked up that way.
    EXPECT_EQ(got[0].headers.at("x-quorvel-event"), "manual");
    const json body = json::parse(got[0].body);
    // The record's values are keyed by field id, not by field name, and the Chinese text must come
    // through the JSON body unchanged.
    EXPECT_EQ(body["record"][title_], "名字");
    EXPECT_EQ(body["instance"]["id"], i["id"]);
    EXPECT_EQ(body["event"]["event_type"], "manual");
    EXPECT_TRUE(body["event"].contains("node_outputs"));
    // Deliveries of a stored configuration can be listed for the instance and refer back to the
    // configuration by id.
    const json listed = ok(owner_, "GET",
                           "/api/workflows/" + workflow_ + "/instances/" +
                               i["id"].get<std::string>() + "/webhook-deliveries")["data"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["status"], "success");
    EXPECT_EQ(listed[0]["webhook_config_id"], hook);

    // A failed delivery is the node's output, not its failure; an inactive configuration sends.
    store::update_row(store::session(), "webhook_configs", hook,
                      {{"url", peer_->url("/fail")}, {"is_active", false}});
    // The row was changed directly in the store, so the same configuration now points to a path
    // that answers 500 and is inactive.
    i = run(graph("h", {node("h", "webhook", {"after"}, {{"webhook_config_id", hook}}),
                        node("after", "trigger")}));
    EXPECT_EQ(i["status"], "completed");
    EXPECT_EQ(names(i), (std::vector<std::string>{"t", "h", "after"}));
    EXPECT_EQ(node_logs(i, "h").at(0)["status"], "success");
    // The log row says "success" while the output says "failed". A later node that cares about the
    // delivery has to read the output, since the run goes on either way.
    EXPECT_EQ(i["context"]["node_outputs"][node_id("h")]["status"], "failed");
    EXPECT_EQ(i["context"]["node_outputs"][node_id("h")]["error_message"], "HTTP 500");

    // Inline: delivered unsigned and unstored.
    i = run(graph("h", {node("h", "webhook", json::array(),
                             {{"inline_webhook",
                               {{"url", peer_->url("/created")},
                                {"body_template", "{{record." + title_ + "}}"}}}})}),
            {{title_, "v1"}});
    EXPECT_EQ(i["status"], "completed");
    got = peer_->requests_to("/created");
    ASSERT_EQ(got.size(), 1u);
    // The template consists of nothing but a placeholder for the title field, so the rendered body
    // is exactly the value "v1", with no JSON around it.
    EXPECT_EQ(got[0].body, "v1");
    EXPECT_EQ(got[0].headers.count("x-quorvel-signature"), 0u);

    // Refusals: a configuration that is gone, one of another base, an inline one without URL.
    const User other = make_user("hother");
    // This configuration exists, but in a base of another user. It must be refused with the same
    // message as an id that does not exist.
    const std::string other_base = create_base(other);
    const std::string foreign = ok(other, "POST", "/api/bases/" + other_base + "/webhooks",
                                   {{"name", "F"}, {"url", peer_->url("/ok")}}, 201)["data"]["id"];
    // Forgets the deliveries made so far, so that the empty list after the loop proves that
    // neither refused node sent a request.
    peer_->clear();
    for (const std::string& id : {util::uuid4(), foreign}) {
        i = run(graph("h", {node("h", "webhook", json::array(), {{"webhook_id", id}})}));
        EXPECT_EQ(i["status"], "error");
        // The message arguments go in the order configuration id, node id, instance id. node_id()
        // is right here because workflow_ belongs to the run just made.
        EXPECT_EQ(failure(i),
                  zh("webhook_config_not_found_node", json::array({id, node_id("h"), i["id"]})));
    }
    EXPECT_TRUE(peer_->requests().empty());
    i = run(graph("h", {node("h", "webhook", json::array(), {{"inline_webhook", {{"url", ""}}}})}));
    // An inline configuration with an empty URL is treated as no configuration at all, hence the
    // message about a missing id.
    EXPECT_EQ(failure(i), zh("webhook_config_id_missing", json::array({node_id("h"), i["id"]})));
}

TEST_F(FlowNodes, ScriptNodesInputsLabelsAndFailures) {
    // Two predecessors give an object by their ids; the result lands under its variable.
    core::Value i = run(json::array(
        {node("t", "trigger", {"a", "b"}), node("a", "trigger", {"s"}), node("b", "trigger", {"s"}),
         node("s", "script", json::array(),
              {{"script_source", "result = sorted(input)"}, {"result_variable", "out"}})}));
    // With two predecessors the script's input is a dict keyed by their stored ids, and sorted()
    // over a dict returns its keys. The result is therefore the sorted list of the ids of "a" and
    // "b".
    ASSERT_EQ(i["status"], "completed") << failure(i);
    // The ids are only known after the run, and either may sort first, so the expected list is
    // sorted as the script sorts its own.
    std::vector<std::string> ids = {node_id("a"), node_id("b")};
    std::sort(ids.begin(), ids.end());
    // The result is stored twice: under the chosen variable at the top of the context, and under
    // the node's id in node_outputs.
    EXPECT_EQ(i["context"]["out"], json(ids));
    EXPECT_EQ(i["context"]["node_outputs"][node_id("s")]["result"], json(ids));

    struct Case {
        std::string what;
        json config;
        std::vector<std::string> ran;
        std::string status;
    };
    // y can be reached only through a branch and z is the ordinary next node. A label with a
    // target replaces z by y; a label whose target is empty falls back to z. An input node that
    // has not run does not fail the script. An exception, or a reserved variable name such as
    // "depth", stops the run before either of them.
    const std::vector<Case> cases = {
        {"input node that has not run",
         {{"script_source", "set_result(input is None)"}, {"input_node_id", util::uuid4()}},
         {"t", "s", "z"},
         "completed"},
        {"a label with its branch",
         {{"script_source", "set_branch('L')"},
          {"branches", {{{"label", "L"}, {"target_node_id", "y"}}}}},
         {"t", "s", "y"},
         "completed"},
        {"a label whose branch has no target",
         {{"script_source", "set_branch('L')"},
          {"branches", {{{"label", "L"}, {"target_node_id", ""}}}}},
         {"t", "s", "z"},
         "completed"},
        {"a failure", {{"script_source", "raise KeyError('k')"}}, {"t", "s"}, "error"},
        {"a reserved variable",
         {{"script_source", "result = 1"}, {"result_variable", "depth"}},
         {"t", "s"},
         "error"},
    };
    for (const auto& c : cases) {
        i = run(graph("s", {node("s", "script", {"z"}, c.config), node("y", "trigger"),
                            node("z", "trigger")}));
        EXPECT_EQ(i["status"], c.status) << c.what << failure(i);
        EXPECT_EQ(names(i), c.ran) << c.what;
    }
    i = run(graph(
        "s", {node("s", "script", json::array(), {{"script_source", "def f():\n  1/0\nf()"}})}));
    const std::string error = failure(i);
    // rfind with position 0 tests for a prefix. The message starts with the exception type and
    // text, followed by a separator line and the traceback, whose further lines are not compared.
    EXPECT_EQ(error.rfind("ZeroDivisionError: division by zero\n--- traceback ---\nTraceback", 0),
              0u)
        << error;
    i = run(graph("s", {node("s", "script", json::array(),
                             {{"script_source", "result = 1"}, {"result_variable", "depth"}})}));
    // The bare key is stored here, with no traceback, because the refusal concerns the variable
    // name and not the script.
    EXPECT_EQ(failure(i), "result_variable_reserved");
}

TEST_F(FlowNodes, LoopSourcesLimitsAndErrorHandling) {
    // Five records, so five possible rounds. The bodies never read "n"; only the number of
    // elements matters.
    std::vector<json> five;
    for (int k = 1; k <= 5; ++k) five.push_back({{"n", k}});
    const std::string src = source_table(five);
    struct Case {
        std::string what;
        json loop;  // the loop's settings besides its source and body
        json body;
        std::string status;
        json summary;                   // the summary row's output
        std::vector<std::string> tail;  // what ran after the loop
    };
    const json plain = json::array({{{"id", "b"}, {"node_type", "trigger"}, {"name", "b"}}});
    // The round counts from 1, so the script fails for the second and the fifth element. Skipping
    // errors gives 3 successes and 2 failures out of 5; terminating stops at the second element
    // with 1 success and 1 failure.
    const json failing =
        json::array({{{"id", "b"},
                      {"node_type", "script"},
                      {"name", "b"},
                      {"config",
                       {{"script_source",
                         "if context['loop']['round'] in (2, 5):\n  raise ValueError('no')"}}}}});
    // A limit of 5000 is accepted, and the five elements all run. A limit that is no number does
    // not fail the node either. Without an error_handling setting failures are skipped, as the
    // "skip" case shows. In the "cycle" case p leads to q and q back to p: the guard makes each
    // iteration fail, and since failures are skipped the run still completes with 5 failures.
    const std::vector<Case> cases = {
        {"limited",
         {{"max_iterations", 3}},
         plain,
         "completed",
         {{"total_iterations", 3},
          {"success_count", 3},
          {"failure_count", 0},
          {"early_terminated", false}},
         {"after"}},
        {"above the cap",
         {{"max_iterations", 5000}},
         plain,
         "completed",
         {{"total_iterations", 5},
          {"success_count", 5},
          {"failure_count", 0},
          {"early_terminated", false}},
         {"after"}},
        {"skip",
         {{"max_iterations", "x"}},
         failing,
         "completed",
         {{"total_iterations", 5},
          {"success_count", 3},
          {"failure_count", 2},
          {"early_terminated", false}},
         {"after"}},
        {"terminate",
         {{"error_handling", "terminate"}},
         failing,
         "error",
         {{"total_iterations", 2},
          {"success_count", 1},
          {"failure_count", 1},
          {"early_terminated", true}},
         {}},
        {"cycle",
         json::object(),
         json::array({{{"id", "p"}, {"node_type", "trigger"}, {"name", "p"}, {"next_nodes", {"q"}}},
                      {{"id", "q"},
                       {"node_type", "trigger"},
                       {"name", "q"},
                       {"next_nodes", {"p"}},
                       {"order", 1}}}),
         "completed",
         {{"total_iterations", 5},
          {"success_count", 0},
          {"failure_count", 5},
          {"early_terminated", false}},
         {"after"}},
    };
    for (const auto& c : cases) {
        json config = c.loop;
        // The source and the body are added here so that a case lists only the settings that
        // differ.
        config["data_source"] = {{"type", "find_records_all"}, {"node_id", "f"}};
        config["loop_body_nodes"] = c.body;
        const core::Value i = run(graph(
            "f", {find_all(src), node("l", "loop", {"after"}, config), node("after", "trigger")}));
        EXPECT_EQ(i["status"], c.status) << c.what << failure(i);
        const auto rows = node_logs(i, "l");
        ASSERT_EQ(rows.size(), 2u) << c.what;  // the engine's row and the summary
        // The test does not count on the order of the two rows: the summary is the one whose
        // output has total_iterations.
        const core::Value& summary =
            rows[0]["node_type"] == "loop" && rows[0]["output_result"].contains("total_iterations")
                ? rows[0]
                : rows[1];
        EXPECT_EQ(summary["output_result"], c.summary) << c.what;
        // This is the size of the source, not the number of rounds made: it is 5 even when
        // max_iterations stops the loop after 3.
        EXPECT_EQ(summary["input_context"]["array_length"], 5) << c.what;
        const auto after = node_logs(i, "after");
        // Only the number of runs is compared, so a tail is either one entry or none.
        EXPECT_EQ(after.size(), c.tail.size()) << c.what;
        // The iteration context must be gone after the loop, also when an error ended it early.
        EXPECT_TRUE(i["context"]["loop_context"].is_null()) << c.what;
    }
    // Each body run is logged with its iteration.
    json config = {{"data_source", {{"type", "find_records_all"}, {"node_id", "f"}}},
                   {"loop_body_nodes", plain}};
    core::Value i = run(graph("f", {find_all(src), node("l", "loop", json::array(), config)}));
    std::vector<json> indexes;
    for (auto& l : node_logs(i, "b")) indexes.push_back(l["input_context"]["iteration_index"]);
    // iteration_index counts from 0, while the round that scripts see counts from 1.
    EXPECT_EQ(indexes, (std::vector<json>{0, 1, 2, 3, 4}));
}

TEST_F(FlowNodes, LoopSourcesEmptyArraysAndTheIterationContext) {
    // Made to show how a column is flattened: u1 occurs in two records, {"n": 2} and "x" have no
    // id, and the third record has no "who" and a null "t".
    const std::string src =
        source_table({{{"who", {{{"id", "u1"}, {"n", 1}}, {{"id", "u2"}}}}, {"t", "a"}},
                      {{"who", {{{"id", "u1"}}, {{"n", 2}}, "x"}}, {"t", "b"}},
                      {{"t", nullptr}}});
    // Runs a loop over the given source and returns the elements it visited, in order. The body
    // appends the current element to "acc", which stays in the context between rounds; in the
    // first round it is missing, so "or []" starts the list.
    auto elements = [&](const json& source) {
        json config = {
            {"data_source", source},
            {"loop_body_nodes",
             json::array(
                 {{{"id", "b"},
                   {"node_type", "script"},
                   {"name", "b"},
                   {"config",
                    {{"script_source",
                      "result = (context.get('acc') or []) + [context['loop']['current_data']]"},
                     {"result_variable", "acc"}}}}})}};
        const core::Value i = run(graph("f", {find_all(src), node("l", "loop", {"after"}, config),
                                              node("after", "script", json::array(),
                                                   {{"script_source", "result = context['loop']"},
                                                    {"result_variable", "after_loop"}})}),
                                  {{title_, "solo"}});
        EXPECT_EQ(i["status"], "completed") << failure(i);
        // The script after the loop copies context['loop'], so null here means that later nodes no
        // longer see the last element.
        EXPECT_TRUE(i["context"]["after_loop"].is_null());
        // If the loop never ran a round, "acc" does not exist and null comes back, which no
        // expected list equals.
        return i["context"].value("acc", json());
    };
    // The lists of the records are joined and repeated ids dropped: u1 from the second record is
    // left out and its first form, with "n", is kept. Elements without an id are kept as they are.
    EXPECT_EQ(elements({{"type", "find_records_column"}, {"node_id", "f"}, {"field_id", "who"}}),
              json({{{"id", "u1"}, {"n", 1}}, {{"id", "u2"}}, {{"n", 2}}, "x"}));
    // The null and the missing value add nothing, so three records give two elements.
    EXPECT_EQ(elements({{"type", "find_records_column"}, {"node_id", "f"}, {"field_id", "t"}}),
              json({"a", "b"}));
    // A single value that is not a list becomes a list of one element.
    EXPECT_EQ(elements({{"type", "trigger_field"}, {"field_id", title_}}), json({"solo"}));

    // Empty arrays: a diagnostic row; "error" fails the node.
    for (const std::string action : {"skip", "error"}) {
        // No field is called "nothing", so the source resolves to an empty array. The loop needs
        // no body here because no round is ever started.
        json config = {{"data_source", {{"type", "trigger_field"}, {"field_id", "nothing"}}},
                       {"empty_result_action", action}};
        const core::Value i =
            run(graph("l", {node("l", "loop", {"after"}, config), node("after", "trigger")}));
        EXPECT_EQ(i["status"], action == "skip" ? "completed" : "error");
        const auto rows = node_logs(i, "l");
        ASSERT_EQ(rows.size(), 2u);
        // The diagnostic row is searched for by its skipped_reason, so the test does not depend on
        // which of the two rows comes first.
        bool diagnostic = false;
        for (auto& r : rows)
            if (r["output_result"].value("skipped_reason", "") == "data_array_empty") {
                diagnostic = true;
                EXPECT_EQ(r["status"], action == "skip" ? "success" : "error");
            }
        EXPECT_TRUE(diagnostic);
        if (action == "error") {
            // The bare key is stored, as the record and message nodes store theirs.
            EXPECT_EQ(failure(i), "loop_data_source_empty");
        }
    }

    // A webhook answer's array member, read as JSON.
    json config = {
        {"data_source", {{"type", "webhook_array"}, {"node_id", "h"}}},
        {"loop_body_nodes",
         json::array(
             {{{"id", "b"},
               {"node_type", "script"},
               {"name", "b"},
               {"config",
                {{"script_source",
                  "result = (context.get('acc') or []) + [context['loop']['current_data']]"},
                 {"result_variable", "acc"}}}}})}};
    // The loop names only the webhook node and gets its elements from the answer of that node, so
    // "h" has to run before "l".
    const core::Value i = run(graph(
        "h", {node("h", "webhook", {"l"}, {{"inline_webhook", {{"url", peer_->url("/array")}}}}),
              node("l", "loop", json::array(), config)}));
    EXPECT_EQ(i["context"]["acc"], json({"a", "b", "c"})) << failure(i);
}

TEST_F(FlowNodes, NestedLoopsRestoreTheOuterElement) {
    // Two records with different values, so that a mix-up of the inner and the outer element would
    // show in the result.
    const std::string src = source_table({{{"k", "A"}}, {{"k", "B"}}});
    // The inner loop goes over the same two records and ends on round 2 with "B". If that state
    // were left behind, the outer body would read it.
    const json inner = {
        {"data_source", {{"type", "find_records_all"}, {"node_id", "f"}}},
        {"loop_body_nodes", json::array({{{"id", "ib"}, {"node_type", "trigger"}}})}};
    // The inner loop runs first and "rec" follows it in the same outer round. "rec" then notes the
    // round and the record's "k" that it sees, which must be those of the outer loop.
    const json outer = {
        {"data_source", {{"type", "find_records_all"}, {"node_id", "f"}}},
        {"loop_body_nodes",
         json::array(
             {{{"id", "inner"}, {"node_type", "loop"}, {"config", inner}, {"next_nodes", {"rec"}}},
              {{"id", "rec"},
               {"node_type", "script"},
               {"order", 1},
               {"config",
                {{"script_source",
                  "result = (context.get('seen') or []) + [[context['loop']['round'], "
                  "context['loop']['current_data']['values']['k']]]"},
                 {"result_variable", "seen"}}}}})}};
    const core::Value i = run(graph("f", {find_all(src), node("l", "loop", json::array(), outer)}));
    ASSERT_EQ(i["status"], "completed") << failure(i);
    // Outer round 1 gives [1, "A"] although the inner loop has just passed through "B"; a context
    // that was not restored could not give this pair.
    EXPECT_EQ(i["context"]["seen"], json({{1, "A"}, {2, "B"}}));
    // Leaving the outer loop removes the context altogether instead of restoring an older one.
    EXPECT_TRUE(i["context"]["loop_context"].is_null());
}

TEST_F(FlowNodes, StalledWebhooksHoldTenWorkersAndTheEleventhWaits) {
    const json nodes = graph("h", {node("h", "webhook", json::array(),
                                        {{"inline_webhook", {{"url", peer_->url("/stall")}}}})});
    // run() starts a single instance and settles it before returning. Here eleven must be under
    // way at once, so the workflow is made once and triggered by hand.
    const std::string w = workflow(owner_, base_, table_, {{"trigger_type", "manual"}}, nodes);
    // node_id() searches the workflow in workflow_, which run() would normally have set.
    workflow_ = w;
    auto node_id_of = [&](const core::Value&, const std::string& name) { return node_id(name); };
    const std::string record = create_record(owner_, table_, json::object())["id"];
    std::vector<std::string> started;
    // One more than the ten runs that can be held, so that exactly one has to queue.
    for (int k = 0; k < 11; ++k)
        started.push_back(ok(owner_, "POST",
                             "/api/tables/" + table_ + "/records/" + record + "/trigger",
                             {{"workflow_id", w}})["data"]["instance_id"]);
    // Waits at most 200 times 50 ms, 10 seconds, and goes on as soon as ten requests have arrived.
    for (int k = 0; k < 200 && peer_->requests_to("/stall").size() < 10; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Gives an eleventh request time to arrive if the engine were to start one more run; without
    // the pause the count of 10 could be read too early to prove a limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(peer_->requests_to("/stall").size(), 10u);
    int waiting = 0;
    for (const auto& id : started) {
        const core::Value row = store::find_row(store::session(), "workflow_instances", id);
        EXPECT_EQ(row["status"], "running");
        // The queued run is already marked "running", so its status cannot tell it apart. It is
        // recognised by having no log rows, whereas the others have at least logged their trigger
        // node.
        if (logs_of(row["id"]).empty()) ++waiting;
    }
    EXPECT_EQ(waiting, 1);
    store::end_session();
    // Closes the held connections without an answer. The flag stays set, so the eleventh run,
    // which connects only once a worker is free, is not held for long either.
    peer_->release_stalls();
    auto& pool = workflows::workflow_execution_engine()->executor();
    // Waits at most 900 times 100 ms, 90 seconds. Both numbers must be zero: with idle workers
    // alone, a run could still be in the queue.
    for (int k = 0; k < 900 && (pool.busy() > 0 || pool.queued() > 0); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& id : started) {
        const core::Value row = store::find_row(store::session(), "workflow_instances", id);
        // A connection that closes without an answer is a failed delivery, which is the node's
        // output, so all eleven runs complete, the queued one included.
        EXPECT_EQ(row["status"], "completed");
        // Only the prefix is compared, because the rest of the message is the detail of the
        // connection error.
        EXPECT_EQ(row["context"]["node_outputs"][node_id_of(row, "h")]["error_message"]
                      .get<std::string>()
                      .rfind("请求异常: ", 0),
                  0u);
    }
}

}  // namespace
}  // namespace quorvel::testing::workflow_tests
