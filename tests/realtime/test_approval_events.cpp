// Approval tasks announce themselves in the base's room: a created task, then its approval.
#include <gtest/gtest.h>

#include "realtime/realtime_fixture.h"
#include "workflows/engine.h"

namespace quorvel::testing::realtime_tests {
namespace {

// Runs a one-step approval workflow from set-up to decision and checks what the owner's connection
// hears in the base's room. The set-up goes through the HTTP API: table, published workflow,
// record, and only then the connection joins the room. Triggering the workflow on the record must
// bring a created task, whose task_id is then used to approve it and to match the second event.
class ApprovalEventsTest : public RealtimeTest {};

TEST_F(ApprovalEventsTest, TaskCreatedAndApprovedReachTheBaseRoom) {
    User owner = make_user("apowner");
    User approver = make_user("apuser");
    const std::string base = create_base(owner);
    const std::string table = api(*server_, owner, "POST", "/api/bases/" + base + "/tables",
                                  {{"name", "T"}}, 201)["data"]["id"];
    // The trigger leads to the approval node through next_nodes, and fixed_users names the
    // approver by id, which is why the event's assignee_id can be compared with approver.id.
    const json nodes = {
        {{"id", "t"}, {"node_type", "trigger"}, {"name", "t"}, {"next_nodes", {"ap"}}},
        {{"id", "ap"},
         {"node_type", "approval"},
         {"name", "Sign-off"},
         {"config", {{"approvers", {{"source", "fixed_users"}, {"user_ids", {approver.id}}}}}}}};
    const std::string w = api(*server_, owner, "POST", "/api/bases/" + base + "/workflows",
                              {{"name", "Flow"},
                               {"table_id", table},
                               {"trigger_config", {{"trigger_type", "manual"}}},
                               {"nodes_config", nodes}},
                              201)["data"]["id"];
    api(*server_, owner, "POST", "/api/workflows/" + w + "/publish");
    const std::string record = api(*server_, owner, "POST", "/api/tables/" + table + "/records",
                                   {{"values", json::object()}}, 201)["data"]["id"];
    // The room is joined before the trigger request, because an event sent to the room earlier
    // would not reach this connection.
    const std::string c = connect(owner);
    peer_->emit(c, "room:join", {{"base_id", base}});
    peer_->event(c, "room:joined");

    api(*server_, owner, "POST", "/api/tables/" + table + "/records/" + record + "/trigger",
        {{"workflow_id", w}});
    json m = peer_->event(c, "workflow:task_created");
    EXPECT_EQ(m["assignee_id"], approver.id);
    EXPECT_EQ(m["node_name"], "Sign-off");
    EXPECT_EQ(m["workflow_name"], "Flow");
    const std::string task = m["task_id"];
    // The approver has no connection here, so the approval event the owner hears comes from the
    // HTTP request alone.
    api(*server_, approver, "POST", "/api/approvals/" + task + "/approve", {{"comment", "ok"}});
    m = peer_->event(c, "workflow:task_approved");
    EXPECT_EQ(m["task_id"], task);
    EXPECT_EQ(m["action"], "approved");
    EXPECT_EQ(m["comment"], "ok");
}

}  // namespace
}  // namespace quorvel::testing::realtime_tests
