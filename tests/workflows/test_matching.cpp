// Which record events start which workflows: watched fields, filters (cleaned and not), paused
// workflows, deletions, batch creation, unchanged updates, the engine's own writes, and the
// record lock with Redis present, held, absent and failing.
#include "cache/redis.h"
#include "workflows_fixture.h"

namespace quorvel::testing::workflow_tests {
namespace {

// Drives record writes and counts the workflow instances that follow, to fix which events start
// which workflows. One test runs a table of steps against five workflows on one table; each step
// builds on the record and the totals left by the steps before it, so their order matters. The
// other lets workflows write records themselves and checks that those writes start no further
// runs. Counts are read after settle(), so that runs still under way are included.
class Matching : public WorkflowsTest {};

TEST_F(Matching, EventsStartTheWorkflowsWhoseTriggersTheyMeet) {
    const User owner = make_user("mowner");
    const std::string base = create_base(owner);
    const std::string t = create_table(owner, base, "Orders");
    const std::string a = text_field(owner, t, "A"), b = text_field(owner, t, "B");
    const json nodes = chain({});

    const std::string on_a =
        workflow(owner, base, t, {{"trigger_type", "record_updated"}, {"field_ids", {a}}}, nodes);
    const std::string on_x =
        workflow(owner, base, t,
                 {{"trigger_type", "record_created"},
                  {"filter_config",
                   {{"conditions", {{{"field_id", a}, {"operator", "equals"}, {"value", "x"}}}}}}},
                 nodes);
    // The route cleans an "or" filter without conditions to an empty object, and the trigger then
    // takes a created record whatever its values.
    const std::string any =
        workflow(owner, base, t,
                 {{"trigger_type", "record_created"},
                  {"filter_config", {{"conditions", json::array()}, {"conjunction", "or"}}}},
                 nodes);
    const std::string paused =
        workflow(owner, base, t, {{"trigger_type", "record_created"}}, nodes);
    ok(owner, "POST", "/api/workflows/" + paused + "/pause");
    const std::string uncleaned =
        workflow(owner, base, t, {{"trigger_type", "record_created"}}, nodes);
    // Written past the route, the same filter stays as it is. With "or" and no conditions it
    // matches nothing, so no step expects this workflow to start, while the cleaned one starts on
    // both single creations.
    store::update_row(store::session(), "workflow_triggers",
                      store::select_rows(store::session(), "workflow_triggers", "workflow_id = ?",
                                         {uncleaned})[0]["id"],
                      {{"filter_config", {{"conditions", json::array()}, {"conjunction", "or"}}}});
    EXPECT_EQ(ok(owner, "GET", "/api/workflows/" + any + "/trigger")["data"]["filter_config"],
              json::object());

    const std::vector<std::string> all = {on_a, on_x, any, paused, uncleaned};
    std::map<std::string, std::size_t> seen;
    for (const auto& w : all) seen[w] = 0;
    std::string r1;
    auto redis = cache::redis_client();
    // Later steps dereference the client, so the test cannot go on without it.
    ASSERT_TRUE(redis) << "the tests need a Redis server (REDIS_URL)";

    struct Step {
        std::string what;
        std::function<void()> act;
        // A workflow missing from the map must gain no instance in that step.
        std::map<std::string, int> started;  // workflows that start one instance each
    };
    const std::vector<Step> steps = {
        {"create with A=x",
         [&] {
             r1 = create_record(owner, t, {{a, "x"}})["id"];
         },
         {{on_x, 1}, {any, 1}}},
        {"create with A=y",
         [&] {
             create_record(owner, t, {{a, "y"}});
         },
         {{any, 1}}},
        {"update of B only",
         [&] {
             update_record(owner, r1, {{b, "1"}});
         },
         {}},
        {"update of A and B",
         [&] {
             update_record(owner, r1, {{a, "x2"}, {b, "2"}});
         },
         {{on_a, 1}}},
        {"unchanged update",
         [&] {
             // A is already x2 from the step before, so the watched field is written but does not
             // change.
             update_record(owner, r1, {{a, "x2"}});
         },
         {}},
        {"batch create",
         [&] {
             // Created singly, both records would pass the filter of on_x; created as a batch they
             // start nothing.
             ok(owner, "POST", "/api/tables/" + t + "/records/batch",
                {{"records", {{{"values", {{a, "x"}}}}, {{"values", {{a, "x"}}}}}}});
         },
         {}},
        {"held record lock",
         [&] {
             redis->command({"SET", "workflow:lock:record:" + r1, "1", "EX", "30"});
             update_record(owner, r1, {{a, "held"}});
             // The lock has to be held while the engine matches this update; deleted before
             // settle(), it might be gone too early.
             settle();
             redis->command({"DEL", "workflow:lock:record:" + r1});
         },
         {}},
        {"lock released",
         [&] {
             // One start, not two: the update made under the held lock was dropped, not queued.
             update_record(owner, r1, {{a, "free"}});
         },
         {{on_a, 1}}},
        {"no Redis",
         [&] {
             cache::set_redis_client(nullptr);
             update_record(owner, r1, {{a, "no redis"}});
             // The client comes back after settle(), so that the matching itself runs without
             // Redis.
             settle();
             cache::set_redis_client(redis);
         },
         {{on_a, 1}}},
        {"Redis failing",
         [&] {
             // A client pointed at an unused port, so that its commands fail; the workflow must
             // start all the same.
             cache::set_redis_client(std::make_shared<cache::RedisClient>(
                 "redis://127.0.0.1:" + std::to_string(free_port()) + "/0"));
             update_record(owner, r1, {{a, "failing"}});
             settle();
             cache::set_redis_client(redis);
         },
         {{on_a, 1}}},
        {"delete", [&] { ok(owner, "DELETE", "/api/records/" + r1); }, {}},
    };
    for (const auto& step : steps) {
        step.act();
        settle();
        for (const auto& w : all) {
            // For the workflow any this gives 0 + 1 after the first step, 1 + 1 after the second,
            // and 2 from then on.
            const std::size_t want = seen[w] + (step.started.count(w) ? step.started.at(w) : 0);
            EXPECT_EQ(instances_of(w).size(), want) << step.what << ", workflow " << w;
            // Taking the real count, not the wanted one, keeps a failed step from failing the
            // steps after it.
            seen[w] = instances_of(w).size();
        }
    }
    EXPECT_FALSE(redis->command({"EXISTS", "workflow:lock:record:" + r1}).get<long long>());
    for (const auto& w : all)
        for (const auto& i : instances_of(w)) EXPECT_EQ(i["status"], "completed") << w;
}

TEST_F(Matching, WritesOfTheEngineStartNothing) {
    const User owner = make_user("mself");
    const std::string base = create_base(owner);
    const std::string t = create_table(owner, base, "Loop");
    const std::string a = text_field(owner, t, "A");
    // Creating a record of its own table, and updating the trigger record: the system actor's
    // writes must not start the workflows again.
    const std::string created = workflow(
        owner, base, t, {{"trigger_type", "record_created"}},
        chain({{{"node_type", "create_record"},
                {"config",
                 {{"target_table_id", t},
                  {"field_mappings", {{{"target_field_id", a}, {"value_template", "copy"}}}}}}}}));
    // Each run appends one "!", so a workflow that set itself off again would leave more than one
    // behind "two".
    const std::string updated = workflow(
        owner, base, t, {{"trigger_type", "record_updated"}},
        chain(
            {{{"node_type", "update_record"},
              {"config",
               {{"updates", {{{"field_id", a}, {"value_template", "{{record." + a + "}}!"}}}}}}}}));
    const std::string r = create_record(owner, t, {{a, "one"}})["id"];
    settle();
    EXPECT_EQ(instances_of(created).size(), 1u);
    // The record made above and the one the workflow added; a loop would show as more.
    EXPECT_EQ(records_of(t).size(), 2u);
    update_record(owner, r, {{a, "two"}});
    settle();
    ASSERT_EQ(instances_of(updated).size(), 1u);
    EXPECT_EQ(instances_of(updated)[0]["status"], "completed");
    EXPECT_EQ(instances_of(created).size(), 1u);
    const auto row = store::find_row(store::session(), "records", r);
    EXPECT_EQ(row["values"][a], "two!");
    EXPECT_EQ(row["updated_by"], workflows::SYSTEM_USER_ID);
    for (const auto& rec : records_of(t))
        if (rec["id"] != r) {
            EXPECT_EQ(rec["created_by"], workflows::SYSTEM_USER_ID);
        }
}

}  // namespace
}  // namespace quorvel::testing::workflow_tests
