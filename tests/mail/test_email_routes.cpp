// The administrators' e-mail routes: templates, their change and reset, the log and its
// statistics, guards and hostile input.
#include "mail/email_log.h"
#include "mail/queue.h"
#include "mail/services.h"
#include "mail_fixture.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::mail_tests;

namespace {

// Each test starts with the seeded default templates and an empty e-mail log. That is why the
// checks can name exact totals, such as 12 templates or 1 log row, whatever an earlier test left
// behind.
class EmailRoutes : public MailTest {
  protected:
    // The tables are emptied and committed before the seeding, since a template edited by an
    // earlier test would otherwise survive it. The ASSERT ends the set-up if seeding fails, and
    // GoogleTest then skips the test body.
    void SetUp() override {
        MailTest::SetUp();
        auto& s = store::session();
        s.begin();
        s.execute("DELETE FROM email_templates");
        s.execute("DELETE FROM email_logs");
        s.commit();
        store::end_session();
        ASSERT_TRUE(mail::init_default_email_templates());
        admin_ = make_user("admin");
    }
    // Made anew for each test; its token opens the routes that answer 403 to the plain users from
    // make_user().
    TestUser admin_;
};

TEST_F(EmailRoutes, TemplatesListChangeAndReset) {
    TestUser editor = make_user();
    // The short list is open to a plain user, while the full listing with the same token is
    // refused.
    auto r = call("GET", "/api/admin/email/templates/list", nullptr, editor.token);
    ASSERT_EQ(r.status, 200) << r.body;
    // 12 is the number of seeded defaults, so adding or removing a default template changes this
    // figure and the total below.
    EXPECT_EQ(r.body_json()["data"].size(), 12u);
    EXPECT_EQ(call("GET", "/api/admin/email/templates", nullptr, editor.token).status, 403);

    r = call("GET", "/api/admin/email/templates?per_page=5&is_default=TRUE", nullptr, admin_.token);
    ASSERT_EQ(r.status, 200) << r.body;
    // The total counts the matches, not the rows of the page: 12 although per_page is 5.
    EXPECT_EQ(r.body_json()["meta"]["pagination"]["total"], 12);
    EXPECT_EQ(r.body_json()["data"][0]["template_key"], "account_activated");

    const std::string path = "/api/admin/email/templates/password_reset";
    // The body also tries to clear is_default. The answer still has true, so a client can change
    // the subject but not the flag. The {{user_name}} placeholder must come back unexpanded.
    r = call("PUT", path, {{"subject", "New {{user_name}}"}, {"is_default", false}}, admin_.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body_json()["data"]["subject"], "New {{user_name}}");
    EXPECT_EQ(r.body_json()["data"]["is_default"], true);
    // The edit survives a restart's seeding.
    ASSERT_TRUE(mail::init_default_email_templates());
    // Asks the route again, because r still holds the answer to the PUT from before the seeding.
    EXPECT_EQ(call("GET", path, nullptr, admin_.token).body_json()["data"]["subject"],
              "New {{user_name}}");

    r = call("POST", path + "/reset", nullptr, admin_.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body_json()["data"]["subject"], "Quorvel 密码重置请求");
    // This key has no default content to go back to, so the reset answers with that message. Only
    // the message is compared here, not the status.
    r = call("POST", "/api/admin/email/templates/account_suspended/reset", nullptr, admin_.token);
    EXPECT_EQ(r.body_json()["message"], zh("default_content_template_not_found"));
    EXPECT_EQ(call("GET", "/api/admin/email/templates/none", nullptr, admin_.token).status, 404);
}

TEST_F(EmailRoutes, LogsAndStats) {
    // The row is written through the service with no mail sent, so nothing moves it on from
    // pending.
    in_session([] {
        return mail::EmailLogService::log_email("a@example.com", std::nullopt, "custom", "S");
    });
    // The filter is sent in upper case and the row comes back with "pending" in lower case; both
    // spellings are part of what clients see.
    auto r = call("GET", "/api/admin/email/logs?status=PENDING", nullptr, admin_.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body_json()["meta"]["pagination"]["total"], 1);
    EXPECT_EQ(r.body_json()["data"][0]["status"], "pending");
    r = call("GET", "/api/admin/email/stats", nullptr, admin_.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body_json()["data"]["total"], 1);
    // One logged mail and none sent: 0 of 1 gives 0.0, a number and not null.
    EXPECT_EQ(r.body_json()["data"]["success_rate"], 0.0);
}

TEST_F(EmailRoutes, QueueCountersAreReadAndCleared) {
    // A stopped queue keeps what is handed to it, so the counts below stay put.
    mail::shutdown_email_queue();
    const std::string stats = "/api/admin/email/queue/stats";
    // The queue belongs to the whole process and may already hold tasks, so the later counts are
    // compared with this reading plus one instead of with fixed numbers.
    auto before = call("GET", stats, nullptr, admin_.token);
    ASSERT_EQ(before.status, 200) << before.body;
    EXPECT_EQ(before.body_json()["message"], zh("fetched_email_queue_statistics_successfully"));
    mail::EmailTask task;
    task.task_id = "waiting";
    task.to_email = "reader@example.com";
    // The task goes straight into the process queue that the stats route reads. With an id and an
    // address alone it is accepted.
    ASSERT_TRUE(mail::email_queue().enqueue(task));
    json counted = call("GET", stats, nullptr, admin_.token).body_json()["data"];
    EXPECT_EQ(counted["queued"], before.body_json()["data"]["queued"].get<int>() + 1);
    EXPECT_EQ(counted["pending"], before.body_json()["data"]["pending"].get<int>() + 1);

    // This path ends in a slash and the refused call at the end of the test does not; both forms
    // have to reach the route.
    auto r = call("POST", "/api/admin/email/queue/clear/", nullptr, admin_.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body_json()["message"], zh("email_queue_statistics_cleared"));
    json cleared = call("GET", stats, nullptr, admin_.token).body_json()["data"];
    // Clearing resets the four running totals only. The waiting task is still there, so pending
    // keeps its value, and the running state is untouched.
    for (const char* k : {"queued", "sent", "failed", "retried"}) EXPECT_EQ(cleared[k], 0) << k;
    EXPECT_EQ(cleared["pending"], counted["pending"]);
    EXPECT_EQ(cleared["is_running"], counted["is_running"]);

    TestUser editor = make_user();
    EXPECT_EQ(call("GET", stats, nullptr, editor.token).status, 403);
    EXPECT_EQ(call("POST", "/api/admin/email/queue/clear", nullptr, editor.token).status, 403);
}

TEST_F(EmailRoutes, HostileInputGetsA4xx) {
    const std::string t = "/api/admin/email/templates/password_reset";
    // An empty body is also sent without a content type. Not every row expects a refusal: the last
    // one wants 200, as a NUL in the address filter and a page number beyond 32 bits must be coped
    // with, not rejected.
    struct Case {
        std::string method, path;
        std::string body;
        int status;
    } cases[] = {
        {"PUT", t, "", 400},
        {"PUT", t, "[1,2]", 400},
        {"PUT", t, "{}", 400},
        {"PUT", t, R"({"is_default": true})", 400},
        {"PUT", t, R"({"name": null})", 400},
        {"PUT", t, R"({"name": 5})", 400},
        {"PUT", t, "{\"name\": \"" + std::string(201, 'n') + "\"}", 400},
        {"PUT", t, R"({"subject": "a\u0000b"})", 400},
        {"PUT", "/api/admin/email/templates/%00", R"({"name": "x"})", 404},
        {"POST", "/api/admin/email/templates/%00/reset", "", 404},
        {"GET", "/api/admin/email/logs?status=done", "", 400},
        {"GET", "/api/admin/email/logs?start_date=x", "", 400},
        {"GET", "/api/admin/email/logs?end_date=2020-02-30", "", 400},
        {"GET", "/api/admin/email/logs?recipient_email=%00&page=99999999999999", "", 200},
    };
    for (const auto& c : cases) {
        // Names the failing row in the output, since every row runs through the same EXPECT.
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        // The body is passed as raw text, so that an empty string, an array or a NUL escape
        // reaches the route just as the table has it.
        auto r =
            raw(c.method, c.path, c.body, c.body.empty() ? "" : "application/json", admin_.token);
        EXPECT_EQ(r.status, c.status) << r.body;
    }
}

}  // namespace
