// Approval nodes and routes: any, all and serial modes, rejection, transfer, double actions,
// approver sources, notices and history, a node without approvers, a failed continuation, and
// the routes' refusals.
#include <future>

#include "nodes_fixture.h"

namespace quorvel::testing::workflow_tests {
namespace {

// Runs approval nodes through the real routes and watches whether the workflow gets past them.
// approval() runs the graph t, ap, after and returns the instance row as it stood when the run
// halted at the approval; the tests then find a user's task with task_for, act on it over HTTP,
// and count the log rows of "after" to see how often the run went on. Tasks and logs are looked up
// by instance id, so that early row stays usable for them, but its status and context are a
// snapshot and need reload after an action.
class Approvals : public NodesTest {
  protected:
    // Only a_ and b_ join the base, as viewers. c_ stays outside it, and the transfer test needs
    // that to show that an assignee can act without a base role.
    void SetUp() override {
        NodesTest::SetUp();
        a_ = make_user("apa");
        b_ = make_user("apb");
        c_ = make_user("apc");
        for (const User* u : {&a_, &b_})
            ok(owner_, "POST", "/api/bases/" + base_ + "/members",
               {{"email", u->email}, {"role", "viewer"}}, 201);
    }
    // An empty after_config makes "after" a plain trigger node that just logs its run. A non-empty
    // one makes it a send_email node with those settings, which is how a test gets a continuation
    // that fails.
    core::Value approval(const json& config, const json& after_config = json::object()) {
        return run(graph("ap", {node("ap", "approval", {"after"}, config),
                                node("after", after_config.empty() ? "trigger" : "send_email",
                                     json::array(), after_config)}));
    }
    // Rows come back in id order. No test here takes that for the order of creation: they count
    // the rows, search them by assignee, or expect at most one.
    std::vector<core::Value> tasks(const core::Value& instance) {
        return store::select_rows(store::session(), "workflow_tasks", "instance_id = ?",
                                  {instance["id"]}, "id");
    }
    // Gives the first task of this user in this status, pending unless told otherwise. A task
    // already acted on is therefore not found by default and has to be asked for by its new
    // status, such as "approved".
    core::Value task_for(const core::Value& instance, const User& u,
                         const std::string& status = "pending") {
        for (auto& t : tasks(instance))
            if (t["assignee_id"] == u.id && t["status"] == status) return t;
        // Becomes a null Value, which the serial tests check with is_null to see whether an
        // approver has been given a task yet.
        return nullptr;
    }
    // Returns the reply unchecked, so that the same helper serves accepted actions and refusals.
    HttpReply act(const User& u, const core::Value& task, const std::string& action,
                  const json& body = json::object()) {
        return call(u, "POST", "/api/approvals/" + task["id"].get<std::string>() + "/" + action,
                    body);
    }
    // Needed after an action, because the row returned by approval() was read before it and still
    // holds the old status and context.
    core::Value reload(const core::Value& instance) {
        return store::find_row(store::session(), "workflow_instances", instance["id"]);
    }
    // 0 means the run is still held at the approval, 1 that it went on once; 2 would mean that two
    // approvals each continued it.
    std::size_t after_runs(const core::Value& instance) {
        return node_logs(instance, "after").size();
    }
    // The ids keep the given order, which serial mode follows: {a, b, c} asks a first and c last.
    static json fixed(std::vector<std::string> ids, const std::string& mode) {
        return {{"approvers", {{"source", "fixed_users"}, {"user_ids", ids}}}, {"mode", mode}};
    }
    User a_, b_, c_;
};

TEST_F(Approvals, AnyModeContinuesOnceAndRefusesASecondAction) {
    // Four ids, two tasks: the repeated a_ counts once and "nope", which is no user, is dropped.
    core::Value i = approval(fixed({a_.id, b_.id, a_.id, "nope"}, "any"));
    // The instance reads "completed" although both tasks are pending. The status alone does not
    // show that an approval is open, hence the check that "after" has not run.
    EXPECT_EQ(i["status"], "completed");
    ASSERT_EQ(tasks(i).size(), 2u);
    EXPECT_EQ(after_runs(i), 0u);
    // The assignee was told; the node's log row shows the tasks.
    const auto notes = store::select_rows(store::session(), "notifications",
                                          "recipient_user_id = ? AND source = 'approval'", {a_.id});
    // One notice, although a_ is listed twice in the settings.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["title"], "您有一条待审批任务");
    const core::Value ta = task_for(i, a_), tb = task_for(i, b_);
    HttpReply r = act(a_, ta, "approve", {{"comment", "fine"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body_json()["message"], zh("approval_approved"));
    EXPECT_EQ(r.body_json()["data"]["task"]["status"], "approved");
    EXPECT_EQ(after_runs(i), 1u);
    // The initiator (the caller who ran the workflow) hears of the approval.
    const auto told =
        store::select_rows(store::session(), "notifications",
                           "recipient_user_id = ? AND source = 'approval'", {owner_.id});
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["title"], "审批任务已通过");
    // ta was read before the approval, but only its id goes into the request, so this is a second
    // action on a task that is already closed.
    r = act(a_, ta, "approve");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body_json()["message"], zh("task_already_been_processed_does_not_exist"));
    // In "any" mode the other task stays open after the first approval and still accepts an
    // action. That late approval must not run "after" again, so the count stays at 1.
    EXPECT_EQ(act(b_, tb, "approve").status, 200);
    EXPECT_EQ(after_runs(i), 1u);
    // History of the run, newest first, in the task's details.
    json details = ok(a_, "GET", "/api/approvals/" + ta["id"].get<std::string>())["data"];
    // Two entries for a run with two tasks; the refused second try of a_ added none.
    ASSERT_EQ(details["history"].size(), 2u);
    EXPECT_EQ(details["record"]["id"], record_);
    EXPECT_EQ(details["instance"]["id"], i["id"]);
}

TEST_F(Approvals, ApprovalsArrivingTogetherContinueOnce) {
    core::Value i = approval(fixed({a_.id, b_.id}, "any"));
    const core::Value ta = task_for(i, a_), tb = task_for(i, b_);
    // std::launch::async puts each request on a thread of its own. With the default policy a call
    // could be deferred until get(), and the two approvals might then run one after the other and
    // never meet.
    auto fa = std::async(std::launch::async, [&] { return act(a_, ta, "approve").status; });
    auto fb = std::async(std::launch::async, [&] { return act(b_, tb, "approve").status; });
    // Both requests must succeed: the one that comes second is not refused, it merely does not
    // continue the run. Both get() calls come before the count, so neither action is still under
    // way when it is read.
    EXPECT_EQ(fa.get(), 200);
    EXPECT_EQ(fb.get(), 200);
    EXPECT_EQ(after_runs(i), 1u);
    EXPECT_EQ(reload(i)["status"], "completed");
}

TEST_F(Approvals, AllAndSerialModes) {
    core::Value i = approval(fixed({a_.id, b_.id}, "all"));
    EXPECT_EQ(act(a_, task_for(i, a_), "approve").status, 200);
    // One approval of two is not enough in "all" mode; the second one, below, releases the run.
    EXPECT_EQ(after_runs(i), 0u);
    EXPECT_EQ(act(b_, task_for(i, b_), "approve").status, 200);
    EXPECT_EQ(after_runs(i), 1u);
    // A rejection keeps "all" from going on.
    i = approval(fixed({a_.id, b_.id}, "all"));
    EXPECT_EQ(act(a_, task_for(i, a_), "reject").status, 200);
    // The rejection by a_ does not close the task of b_, whose approval is still accepted with
    // 200. The run is held because one answer was a rejection, not because an answer is lacking.
    EXPECT_EQ(act(b_, task_for(i, b_), "approve").status, 200);
    EXPECT_EQ(after_runs(i), 0u);

    i = approval(fixed({a_.id, b_.id, c_.id}, "serial"));
    // Serial mode creates only the first approver's task; the next one appears when the task
    // before it is approved.
    ASSERT_EQ(tasks(i).size(), 1u);
    EXPECT_EQ(act(a_, task_for(i, a_), "approve").status, 200);
    ASSERT_FALSE(task_for(i, b_).is_null());
    // The key under approval_serial is not known here, so the first entry is taken. The index
    // counts from 0: after a_ approves it is 1, the place of b_ in {a, b, c}.
    EXPECT_EQ(reload(i)["context"]["approval_serial"].begin().value()["current_index"], 1);
    EXPECT_EQ(act(b_, task_for(i, b_), "approve").status, 200);
    // Two of three have approved, so the run still waits for c_.
    EXPECT_EQ(after_runs(i), 0u);
    EXPECT_EQ(act(c_, task_for(i, c_), "approve").status, 200);
    EXPECT_EQ(after_runs(i), 1u);
    // A rejection at the second leaves the third without a task.
    i = approval(fixed({a_.id, b_.id, c_.id}, "serial"));
    act(a_, task_for(i, a_), "approve");
    EXPECT_EQ(act(b_, task_for(i, b_), "reject", {{"comment", "no"}}).body_json()["message"],
              zh("approval_rejected"));
    EXPECT_TRUE(task_for(i, c_).is_null());
    EXPECT_EQ(after_runs(i), 0u);
}

TEST_F(Approvals, TransferAndActionRefusals) {
    core::Value i = approval(fixed({a_.id}, "any"));
    const core::Value t = task_for(i, a_);
    struct Case {
        const User* who;
        std::string action;
        json body;
        int status;
        std::string message;
    };
    // None of these refusals may change the task, since one task serves them all and is
    // transferred for real further down. b_ is a viewer of the base but not the assignee, which
    // gives 403 even with a valid new assignee. A missing and an empty id share one message; a
    // malformed id and a well-formed one that belongs to nobody share another.
    const std::vector<Case> cases = {
        {&b_, "approve", json::object(), 403, "no_permission_process_approval_task"},
        {&b_, "transfer", {{"new_assignee_id", c_.id}}, 403, "no_permission_process_approval_task"},
        {&a_, "transfer", json::object(), 400, "missing_new_assignee_id_parameter"},
        {&a_, "transfer", {{"new_assignee_id", ""}}, 400, "missing_new_assignee_id_parameter"},
        {&a_, "transfer", {{"new_assignee_id", "x"}}, 400, "new_assignee_id_invalid"},
        {&a_, "transfer", {{"new_assignee_id", util::uuid4()}}, 400, "new_assignee_id_invalid"},
    };
    for (const auto& c : cases) {
        HttpReply r = act(*c.who, t, c.action, c.body);
        EXPECT_EQ(r.status, c.status) << c.action << c.body.dump() << r.body;
        EXPECT_EQ(r.body_json()["message"], zh(c.message)) << c.body.dump();
    }
    // An id that is no UUID is answered like an unknown one, with 404 and not with a server error.
    for (const std::string& path : std::vector<std::string>{
             "/api/approvals/nope/approve", "/api/approvals/" + util::uuid4() + "/reject"})
        EXPECT_EQ(call(a_, "POST", path).status, 404);
    // A malformed body counts as empty.
    HttpReply r = server_->request(
        "POST", "/api/approvals/" + t["id"].get<std::string>() + "/transfer", "{oops",
        {{"Authorization", "Bearer " + a_.token},
         {"Content-Type", "application/json"},
         {"X-Forwarded-For", next_ip()}});
    EXPECT_EQ(r.body_json()["message"], zh("missing_new_assignee_id_parameter"));

    // A transfer closes the old task as "transferred" and opens a new one for c_ that points back
    // to it through transferred_from_id.
    r = act(a_, t, "transfer", {{"new_assignee_id", c_.id}, {"comment", "yours"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json data = r.body_json()["data"];
    EXPECT_EQ(data["task"]["status"], "transferred");
    EXPECT_EQ(data["new_task"]["assignee_id"], c_.id);
    EXPECT_EQ(data["new_task"]["transferred_from_id"], t["id"]);
    EXPECT_EQ(
        store::select_rows(store::session(), "notifications", "recipient_user_id = ? AND title = ?",
                           {c_.id, "审批任务已转交给您"})
            .size(),
        1u);
    // The new assignee acts without any base role, and may read the task.
    EXPECT_EQ(call(c_, "GET", "/api/approvals/" + data["new_task"]["id"].get<std::string>()).status,
              200);
    // Finds the new task, the only pending one of c_. The transferred task does not hold the run
    // back: one approval is enough to go on.
    EXPECT_EQ(act(c_, task_for(i, c_), "approve").status, 200);
    EXPECT_EQ(after_runs(i), 1u);
}

TEST_F(Approvals, ApproverSourcesAndNodesWithoutApprovers) {
    // A plain text field that holds a user id, so the field_member source can read its approver
    // from the record.
    const std::string who = text_field(owner_, table_, "Who");
    // Makes c_ the one editor. The role source matches that role exactly: neither the viewers a_
    // and b_ nor the owner get a task for "editor".
    ok(owner_, "POST", "/api/bases/" + base_ + "/members",
       {{"email", c_.email}, {"role", "editor"}}, 201);
    struct Case {
        json approvers;
        json values;
        std::vector<std::string> assignees;  // empty: the node fails
    };
    // The same stored value, one id as plain text, resolves for field_member but not for
    // field_members. An unknown role and an unknown source also resolve to nobody. record_creator
    // gives owner_, because run() creates the record as that user.
    const std::vector<Case> cases = {
        {{{"source", "base_role"}, {"role", "editor"}}, json::object(), {c_.id}},
        {{{"source", "base_role"}, {"role", "boss"}}, json::object(), {}},
        {{{"source", "field_member"}, {"field_id", who}}, {{who, b_.id}}, {b_.id}},
        {{{"source", "field_members"}, {"field_id", who}}, {{who, b_.id}}, {}},
        {{{"source", "record_creator"}}, json::object(), {owner_.id}},
        {{{"source", "elsewhere"}}, json::object(), {}},
    };
    for (const auto& c : cases) {
        const core::Value i =
            run(graph("ap", {node("ap", "approval", {"after"}, {{"approvers", c.approvers}}),
                             node("after", "trigger")}),
                c.values);
        std::vector<std::string> got;
        for (auto& t : tasks(i)) got.push_back(t["assignee_id"]);
        EXPECT_EQ(got, c.assignees) << c.approvers.dump();
        if (c.assignees.empty()) {
            // Nobody to approve: the run does not pass the approval.
            EXPECT_EQ(i["status"], "error") << c.approvers.dump();
            EXPECT_EQ(after_runs(i), 0u);
            // The log stores the bare key, not the translated text, so it is compared without
            // zh().
            EXPECT_EQ(node_logs(i, "ap").at(0)["error_message"], "no_assignee_resolved");
        }
    }
}

TEST_F(Approvals, AFailedContinuationMarksTheRunAndRoutesRefuse) {
    // The settings choose template mode but name no template, so the send_email node after the
    // approval fails.
    core::Value i = approval(fixed({a_.id}, "any"), {{"content_mode", "template"}});
    HttpReply r = act(a_, task_for(i, a_), "approve");
    // The approver still gets 200: the approval itself stands, and the later failure shows only in
    // the instance status and in the log of "after".
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(reload(i)["status"], "error");
    EXPECT_EQ(node_logs(i, "after").at(0)["error_message"], "missing_email_template_key");

    const std::string list = "/api/bases/" + base_ + "/approvals";
    EXPECT_EQ(ok(a_, "GET", list + "?status=approved")["data"].size(), 1u);
    // An empty status means no filter, while an unknown one such as "done" is refused with 400 in
    // the table below.
    EXPECT_EQ(ok(a_, "GET", list + "?status=")["data"].size(), 1u);
    EXPECT_EQ(ok(a_, "GET", list + "?status=pending")["data"].size(), 0u);
    // b_ may open the list as a member of the base but has no task in it, so the answer is an
    // empty list and not a 403.
    EXPECT_EQ(ok(b_, "GET", list)["data"].size(), 0u);
    const User stranger = make_user("apstranger");
    // The task is no longer pending, so it has to be looked up by its new status.
    const std::string task = task_for(i, a_, "approved")["id"];
    struct Case {
        const User* who;
        std::string method, path;
        int status;
        std::string message;
    };
    // The messages are already translated here, unlike in the transfer test, because one of them
    // takes an argument. b_ can read a task assigned to a_ through base membership; the stranger,
    // who has none, gets 403 for the list, the task and the record's history. Malformed ids give
    // the same 404 as unknown ones.
    const std::vector<Case> cases = {
        {&a_, "GET", list + "?status=done", 400, zh("invalid_status_value_detail", "done")},
        {&stranger, "GET", list, 403, zh("no_permission_access_base_3")},
        {&a_, "GET", "/api/bases/" + util::uuid4() + "/approvals", 404, zh("base_does_not_exist")},
        {&a_, "GET", "/api/bases/x/approvals", 404, zh("base_does_not_exist")},
        {&a_, "GET", "/api/approvals/x", 404, zh("approval_task_does_not_exist")},
        {&stranger, "GET", "/api/approvals/" + task, 403, zh("no_permission_view_approval_task")},
        {&b_, "GET", "/api/approvals/" + task, 200,
         zh("fetched_approval_task_details_successfully")},
        {&stranger, "GET", "/api/records/" + record_ + "/approval-history", 403,
         zh("no_permission_access_record")},
        {&a_, "GET", "/api/records/" + util::uuid4() + "/approval-history", 404,
         zh("record_does_not_exist")},
        {&a_, "GET", "/api/records/1/approval-history", 404, zh("record_does_not_exist")},
    };
    for (const auto& c : cases) {
        HttpReply r2 = call(*c.who, c.method, c.path);
        EXPECT_EQ(r2.status, c.status) << c.path << r2.body;
        EXPECT_EQ(r2.body_json()["message"], c.message) << c.path;
    }
    json history = ok(a_, "GET", "/api/records/" + record_ + "/approval-history")["data"];
    // One entry for one run on the record, with that run's tasks nested inside it.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["tasks"].size(), 1u);
    // A record that no workflow has run on gives an empty array, not null and not an error.
    const std::string quiet = create_record(owner_, table_, json::object())["id"];
    EXPECT_EQ(ok(a_, "GET", "/api/records/" + quiet + "/approval-history")["data"], json::array());
}

}  // namespace
}  // namespace quorvel::testing::workflow_tests
