// Record nodes: find-records with its sort, limit and stop; create-record with typed values;
// update-record with related tasks in one transaction; and their refusals: tables and records
// outside the workflow's base, reserved result variables.
#include "workflows_fixture.h"

namespace quorvel::testing::workflow_tests {
namespace {

// Runs workflows of record nodes on a fresh record of a main table and compares the stored
// instance, its logs and the touched rows with what each node should have done. SetUp() makes the
// owner, base, table and title field; run() stores the nodes, publishes, triggers by hand and
// returns the finished instance row. After run(), record_ names the record that run worked on, and
// failure() gives the message of a failed node. Tests that need a state the routes would not
// produce write rows through the store.
class RecordNodes : public WorkflowsTest {
  protected:
    void SetUp() override {
        owner_ = make_user("rnowner");
        base_ = create_base(owner_);
        table_ = create_table(owner_, base_, "Main");
        title_ = text_field(owner_, table_, "Title");
    }
    // Runs a manual workflow of these nodes on a fresh record of the main table.
    // The nodes go in through the node route, which stores settings unchecked, so the engine
    // meets malformed items too.
    core::Value run(const json& nodes, const json& values = json::object()) {
        // Created without nodes and left unpublished, because nodes can be replaced in a draft but
        // not in an active workflow.
        const std::string w =
            workflow(owner_, base_, table_, {{"trigger_type", "manual"}}, json::array(), false);
        ok(owner_, "PUT", "/api/workflows/" + w + "/nodes", {{"nodes", nodes}});
        ok(owner_, "POST", "/api/workflows/" + w + "/publish");
        // Each call replaces record_, so a check on it sees the latest run. The trigger is manual,
        // so creating the record does not start the workflow by itself.
        record_ = create_record(owner_, table_, values)["id"];
        json r = ok(owner_, "POST", "/api/tables/" + table_ + "/records/" + record_ + "/trigger",
                    {{"workflow_id", w}});
        settle();
        // The trigger answer names the instance; its final status and context are read from the
        // row once settle() has returned.
        return store::find_row(store::session(), "workflow_instances", r["data"]["instance_id"]);
    }
    // Returns the message of the first log with status error, or an empty text when no node
    // failed.
    std::string failure(const core::Value& instance) {
        for (const auto& l : logs_of(instance["id"]))
            if (l["status"] == "error") return l["error_message"];
        return "";
    }
    User owner_;
    std::string base_, table_, title_, record_;
};

// Keeps the order of the records, so comparing the lists checks the sort as well as the selection.
std::vector<json> ids_of(const json& records) {
    std::vector<json> out;
    for (const auto& r : records) out.push_back(r["id"]);
    return out;
}

// Six records cover the kinds of value a sort can meet: three numbers, a text, a boolean and a
// missing value. The cases then vary direction, limit and conditions over the same records.
TEST_F(RecordNodes, FindSortsLimitsAndKeepsEveryResult) {
    const std::string src = create_table(owner_, base_, "Src");
    const std::string n = text_field(owner_, src, "N");
    std::vector<json> made;
    // By index, made holds 3, 1, "x", no value, 2 and true; the expected lists below refer to
    // these positions.
    for (const json& v : {json(3), json(1), json("x"), json(nullptr), json(2), json(true)})
        made.push_back(
            create_record(owner_, src, v.is_null() ? json::object() : json{{n, v}})["id"]);
    // One record without any value under the sort field.
    store::update_row(store::session(), "records", made[3], {{"values", json::object()}});
    // Numbers come first as 1, 2, 3, then the text, then the boolean, then the record without a
    // value. true is not sorted as the number 1.
    const json asc = {made[1], made[4], made[0], made[2], made[5], made[3]};
    // Descending turns round the numbers alone, to 3, 2, 1; the text, the boolean and the missing
    // value keep their places at the end.
    const json desc = {made[0], made[4], made[1], made[2], made[5], made[3]};
    struct Case {
        json config;
        json want;
    };
    // A limit of 0 still returns one record, while 5000 and the unreadable "abc" both leave room
    // for the six. greaterThan 1 keeps 2 and 3 and passes over the text, the boolean and the
    // missing value.
    const std::vector<Case> cases = {
        {{{"sort_field_id", n}}, asc},
        {{{"sort_field_id", n}, {"sort_direction", "desc"}}, desc},
        {{{"sort_field_id", n}, {"limit", 0}}, {made[1]}},
        {{{"sort_field_id", n}, {"limit", 2}}, {made[1], made[4]}},
        {{{"sort_field_id", n}, {"limit", 5000}}, asc},
        {{{"sort_field_id", n}, {"limit", "abc"}}, asc},
        {{{"sort_field_id", n},
          {"conditions", {{{"field_id", n}, {"operator", "greaterThan"}, {"value", 1}}}}},
         {made[4], made[0]}},
    };
    for (const auto& c : cases) {
        json config = c.config;
        config["target_table_id"] = src;
        const core::Value i = run(chain({{{"node_type", "find_records"}, {"config", config}}}));
        ASSERT_EQ(i["status"], "completed") << config.dump();
        EXPECT_EQ(ids_of(i["context"]["records"]["records"]), c.want.get<std::vector<json>>())
            << config.dump();
        // The count is that of the records returned, not of those found: with a limit of 2 it is
        // 2, not 6.
        EXPECT_EQ(i["context"]["records"]["count"], c.want.size());
    }
    // Two finds under one name: the later result stands under the name, both under their nodes.
    json second = {{"target_table_id", src}, {"limit", 1}, {"sort_field_id", n}};
    const core::Value i =
        run(chain({{{"node_type", "find_records"}, {"config", {{"target_table_id", src}}}},
                   {{"node_type", "find_records"}, {"config", second}}}));
    EXPECT_EQ(i["context"]["records"]["count"], 1);
    const auto outputs = i["context"]["node_outputs"];
    // Outputs are stored under node ids that the test does not know, so the counts are gathered
    // and sorted instead of looked up.
    std::vector<std::size_t> counts;
    // The trigger node has an output too, but without a count.
    for (const auto& [id, out] : outputs.items())
        if (out.contains("count")) counts.push_back(out["count"]);
    std::sort(counts.begin(), counts.end());
    // The first find has no limit and returns all six records, the second returns one; the shared
    // name has not cost the first its own output.
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 6}));
    const json rec = i["context"]["records"]["records"][0];
    for (const char* k : {"id", "table_id", "values", "primary_value", "created_by", "updated_by",
                          "created_at", "updated_at"})
        EXPECT_TRUE(rec.contains(k)) << k;
}

TEST_F(RecordNodes, CreateRendersTypedValues) {
    const std::string dest = create_table(owner_, base_, "Dest");
    const std::string tags = text_field(owner_, dest, "Tags"),
                      label = text_field(owner_, dest, "Label");
    // The node is sent in the action form, with its kind in action_type. A template that is one
    // placeholder and nothing else keeps the type of the value, so the list stays a list; with
    // text around it the result is a string. The mapping without a target field is passed over and
    // does not fail the run.
    const core::Value i = run(
        chain(
            {{{"node_type", "action"},
              {"config",
               {{"action_type", "create_record"},
                {"target_table_id", dest},
                {"field_mappings",
                 {{{"target_field_id", tags}, {"value_template", "{{record." + title_ + "}}"}},
                  {{"target_field_id", label}, {"value_template", "Re: {{record." + title_ + "}}"}},
                  {{"value_template", "skipped"}}}}}}}}),
        {{title_, json::array({"a", "b"})}});
    ASSERT_EQ(i["status"], "completed");
    const auto rows = records_of(dest);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["values"][tags], json::array({"a", "b"}));
    // Within text, a list is written with brackets and single quotes, unlike its JSON form.
    EXPECT_EQ(rows[0]["values"][label], "Re: ['a', 'b']");
    EXPECT_EQ(rows[0]["created_by"], workflows::SYSTEM_USER_ID);
    const auto logs = logs_of(i["id"]);
    // The first log belongs to the trigger node. The second shows the node under the kind it
    // named, not as an action.
    EXPECT_EQ(logs[1]["node_type"], "create_record");
    EXPECT_EQ(logs[1]["output_result"]["record_id"], rows[0]["id"]);
}

TEST_F(RecordNodes, UpdateWritesTheMainAndRelatedRecordsTogether) {
    const std::string links = text_field(owner_, table_, "Links");
    const std::string rel = create_table(owner_, base_, "Related");
    const std::string status = text_field(owner_, rel, "Status"),
                      flag = text_field(owner_, rel, "Flag");
    // Three candidates tell the two tests apart: r1 is linked and flagged yes, r2 is linked but
    // flagged no, and r3 is flagged yes but not linked. Only r1 passes both.
    const std::string r1 = create_record(owner_, rel, {{flag, "yes"}})["id"];
    const std::string r2 = create_record(owner_, rel, {{flag, "no"}})["id"];
    const std::string r3 = create_record(owner_, rel, {{flag, "yes"}})["id"];  // not linked
    const json task = {
        {"target_table_id", rel},
        {"link_field_id", links},
        {"field_mappings",
         {{{"target_field_id", status}, {"value_template", "done {{record." + title_ + "}}"}}}},
        {"conditions", {{{"field_id", flag}, {"operator", "equals"}, {"value", "yes"}}}}};
    // The text "junk" stands where an object belongs; the node skips it and still carries out the
    // task beside it.
    const json config = {
        {"updates", {{{"field_id", title_}, {"value_template", "{{record." + title_ + "}} ok"}}}},
        {"related_updates", {task, "junk"}}};
    // The link field names r1 by its bare id and r2 by an object with an id.
    core::Value i = run(chain({{{"node_type", "update_record"}, {"config", config}}}),
                        {{title_, "T"}, {links, {r1, {{"id", r2}}}}});
    ASSERT_EQ(i["status"], "completed") << failure(i);
    auto& s = store::session();
    EXPECT_EQ(store::find_row(s, "records", record_)["values"][title_], "T ok");
    // The related template sees the title as it was before this node changed it: "done T",
    // although the main record now reads "T ok".
    EXPECT_EQ(store::find_row(s, "records", r1)["values"][status], "done T");
    // The status may be missing from the values altogether, as the record was created with a flag
    // alone; the default makes both cases compare equal.
    EXPECT_EQ(store::find_row(s, "records", r2)["values"].value(status, json("")), "");
    EXPECT_EQ(store::find_row(s, "records", r3)["values"].value(status, json("")), "");
    EXPECT_EQ(logs_of(i["id"])[1]["output_result"],
              json({{"record_id", record_}, {"main_updated", true}, {"related_updated", 1}}));
    // Writes to related records leave history as well, one UPDATE row here, under the system user.
    const auto history =
        store::select_rows(s, "record_history", "record_id = ? AND action = ?", {r1, "UPDATE"});
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["changed_by"], workflows::SYSTEM_USER_ID);

    // A trigger condition no candidate meets updates nothing; without a link field every record
    // of the table that passes the conditions is a candidate.
    json gated = task;
    gated.erase("link_field_id");
    gated["trigger"] = "condition";
    gated["trigger_condition"] = {{{"field_id", flag}, {"operator", "equals"}, {"value", "maybe"}}};
    i = run(chain({{{"node_type", "update_record"}, {"config", {{"related_updates", {gated}}}}}}),
            {{title_, "G"}});
    EXPECT_EQ(logs_of(i["id"])[1]["output_result"]["related_updated"], 0);
    // The value is now a template, rendered from the title of the record the run works on, here
    // "G".
    gated["trigger_condition"][0]["value"] = "{{record." + title_ + "}}";
    // Replaces the values of r2, whose flag becomes "G". It now meets the trigger condition but
    // not the task's own condition, flag equals yes.
    store::update_row(s, "records", r2, {{"values", {{flag, "G"}}}});
    i = run(chain({{{"node_type", "update_record"}, {"config", {{"related_updates", {gated}}}}}}),
            {{title_, "G"}});
    // r2 opens the gate without being updated itself; r1 and r3, both flagged yes, are the two
    // that are written.
    EXPECT_EQ(logs_of(i["id"])[1]["output_result"]["related_updated"], 2);
    EXPECT_EQ(store::find_row(s, "records", r3)["values"][status], "done G");
}

// A database trigger rejects any update whose values contain a marker. The related write carries
// it and the main write does not, so the run fails after the main record could already have been
// written, and the checks show whether both went back together.
TEST_F(RecordNodes, ARelatedFailureLeavesTheMainRecordUnchanged) {
    const std::string rel = create_table(owner_, base_, "Fragile");
    const std::string status = text_field(owner_, rel, "Status");
    const std::string r1 = create_record(owner_, rel, {{status, "a"}})["id"];
    const std::string r2 = create_record(owner_, rel, {{status, "b"}})["id"];
    auto& s = store::session();
    // The database refuses the second related write.
    if (on_postgres()) {
        // Postgres needs a function for the trigger to call. OR REPLACE lets the statement pass
        // when an earlier run left the function in the database.
        s.execute(
            "CREATE OR REPLACE FUNCTION refuse_marked() RETURNS trigger AS $$ BEGIN IF "
            "NEW.\"values\"::text LIKE "
            "'%FAIL-ME%' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE "
            "plpgsql");
        s.execute(
            "CREATE TRIGGER refuse_marked BEFORE UPDATE ON records FOR EACH ROW EXECUTE FUNCTION "
            "refuse_marked()");
    } else {
        s.execute(
            "CREATE TRIGGER refuse_marked BEFORE UPDATE ON records WHEN NEW.\"values\" LIKE "
            "'%FAIL-ME%' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    // The condition picks r2 alone, by its status "b", and the text written to it ends in the
    // marker the trigger looks for.
    const json task = {
        {"target_table_id", rel},
        {"field_mappings",
         {{{"target_field_id", status}, {"value_template", "{{" + status + "}}" + "-FAIL-ME"}}}},
        {"conditions", {{{"field_id", status}, {"operator", "equals"}, {"value", "b"}}}}};
    const core::Value i =
        run(chain({{{"node_type", "update_record"},
                    {"config",
                     {{"updates", {{{"field_id", title_}, {"value_template", "changed"}}}},
                      {"related_updates", {task}}}}}}),
            {{title_, "before"}});
    // Dropped before the checks, so that the trigger does not outlive this test and refuse updates
    // elsewhere. Postgres wants the table named in the statement.
    s.execute("DROP TRIGGER refuse_marked" + std::string(on_postgres() ? " ON records" : ""));
    EXPECT_EQ(i["status"], "error");
    // The message raised in the database has to reach the log of the failed node.
    EXPECT_NE(failure(i).find("refused"), std::string::npos) << failure(i);
    EXPECT_EQ(store::find_row(s, "records", record_)["values"][title_], "before");
    EXPECT_EQ(store::find_row(s, "records", r1)["values"][status], "a");
    EXPECT_EQ(store::find_row(s, "records", r2)["values"][status], "b");
    // The history entry shares the transaction with the write it describes, so none may remain for
    // a main update that was undone.
    EXPECT_TRUE(
        store::select_rows(s, "record_history", "record_id = ? AND action = ?", {record_, "UPDATE"})
            .empty());
}

TEST_F(RecordNodes, RefusalsKeepRunsInsideTheirBase) {
    const std::string foreign_base = create_base(owner_);
    const std::string foreign = create_table(owner_, foreign_base, "Elsewhere");
    const std::string foreign_record = create_record(owner_, foreign, json::object())["id"];
    // Taken before the runs, to show at the end that none of them changed the foreign record.
    const json foreign_values =
        store::find_row(store::session(), "records", foreign_record)["values"];
    struct Case {
        json node;
        std::string error;
    };
    // The same owner has both bases, so the refusals rest on the base of the workflow and not on
    // the user's rights. An id that is no id is answered like an unknown table. Related updates
    // are counted from 1 in their message, and the two reserved names are members of the run's own
    // context.
    const std::vector<Case> cases = {
        {{{"node_type", "find_records"}, {"config", {{"target_table_id", foreign}}}},
         zh("target_table_not_found", foreign)},
        {{{"node_type", "find_records"}, {"config", {{"target_table_id", "not-an-id"}}}},
         zh("target_table_not_found", "not-an-id")},
        {{{"node_type", "find_records"}, {"config", json::object()}}, "missing_target_table_id"},
        {{{"node_type", "create_record"}, {"config", {{"target_table_id", foreign}}}},
         zh("target_table_not_found", foreign)},
        {{{"node_type", "create_record"}, {"config", json::object()}}, "missing_target_table_id"},
        {{{"node_type", "update_record"}, {"config", {{"record_id", foreign_record}}}},
         zh("record_not_found", foreign_record)},
        {{{"node_type", "update_record"},
          {"config",
           {{"related_updates",
             {{{"target_table_id", foreign}, {"field_mappings", {{{"target_field_id", "x"}}}}}}}}}},
         zh("target_table_not_found", foreign)},
        {{{"node_type", "update_record"}, {"config", {{"related_updates", {json::object()}}}}},
         zh("related_update_missing_target_table", 1)},
        {{{"node_type", "find_records"},
          {"config", {{"target_table_id", table_}, {"result_variable", "node_outputs"}}}},
         "result_variable_reserved"},
        {{{"node_type", "find_records"},
          {"config", {{"target_table_id", table_}, {"result_variable", "depth"}}}},
         "result_variable_reserved"},
    };
    for (const auto& c : cases) {
        const core::Value i = run(chain({c.node}));
        EXPECT_EQ(i["status"], "error") << c.node.dump();
        EXPECT_EQ(failure(i), c.error) << c.node.dump();
        // The result variable "depth" is refused before anything is stored under it, so the run's
        // own value is still there.
        EXPECT_EQ(i["context"]["depth"], 1) << c.node.dump();
    }
    EXPECT_EQ(records_of(foreign).size(), 1u);
    EXPECT_EQ(store::find_row(store::session(), "records", foreign_record)["values"],
              foreign_values);
    // "record" stays a result variable a run may use.
    const core::Value i =
        run(chain({{{"node_type", "find_records"},
                    {"config", {{"target_table_id", table_}, {"result_variable", "record"}}}}}));
    EXPECT_EQ(i["status"], "completed");
    // Each call of run() adds one record to the main table: ten for the refused cases and one for
    // this run, so the find returns eleven.
    EXPECT_EQ(i["context"]["record"]["count"], records_of(table_).size());
}

}  // namespace
}  // namespace quorvel::testing::workflow_tests
