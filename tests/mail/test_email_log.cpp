// The e-mail log's writers, the administrators' listing and the statistics.
#include "mail/email_log.h"
#include "mail_fixture.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::mail_tests;
using mail::EmailLogService;

namespace {

// Rows are written through EmailLogService and then checked by reading the table, by to_dict, or
// through the statistics and the listing. Each service call runs in its own session, so a later
// step sees only what the earlier one really stored. The tests count exact totals and therefore
// start from an empty log.
class EmailLog : public MailTest {
  protected:
    // The override replaces the base SetUp, which has to be called by hand to clear the settings
    // too.
    void SetUp() override {
        MailTest::SetUp();
        auto& s = store::session();
        s.begin();
        s.execute("DELETE FROM email_logs");
        s.commit();
        store::end_session();
    }
    // Adds one pending row and returns its id for the mark_as calls. EXPECT is used because the
    // fatal ASSERT macros don't compile in a function that returns a value.
    static std::string log(const std::string& to, const std::string& key = "custom",
                           const std::string& subject = "S") {
        json r =
            in_session([&] { return EmailLogService::log_email(to, std::nullopt, key, subject); });
        EXPECT_EQ(r["success"], true) << r;
        return r["log_id"];
    }
};

TEST_F(EmailLog, WritersKeepTheirStatusesAndTexts) {
    // The subject has 501 characters and is cut to 500, which keeps the first Chinese one whole. A
    // cut at 500 bytes would leave one of its three bytes.
    json r = in_session([] {
        return EmailLogService::log_email(" Ann.Lee@Example.COM ", std::string(150, 'n') + "名",
                                          "custom", std::string(499, 's') + "题目");
    });
    ASSERT_EQ(r["success"], true) << r;
    const std::string id = r["log_id"];
    auto row = rows("email_logs", "id = ?", {id}).at(0);
    EXPECT_EQ(row["recipient_email"], "ann.lee@example.com");
    EXPECT_EQ(row["status"], "PENDING");
    // Cut to the columns' widths in characters, so PostgreSQL keeps the row.
    EXPECT_EQ(row["recipient_name"], std::string(100, 'n'));
    EXPECT_EQ(row["subject"], std::string(499, 's') + "题");

    // The row goes from failed through two retries to sent. The retries add up to 2, and the error
    // text of the failure remains after the success.
    EXPECT_EQ(in_session([&] { return EmailLogService::mark_as_failed(id, "boom"); }),
              json({{"success", true}, {"message", "marked_sending_failed"}}));
    in_session([&] { return EmailLogService::mark_as_retrying(id); });
    in_session([&] { return EmailLogService::mark_as_retrying(id); });
    EXPECT_EQ(in_session([&] { return EmailLogService::mark_as_sent(id); })["message"],
              "marked_sent_successfully");
    json d = EmailLogService::to_dict(rows("email_logs", "id = ?", {id}).at(0));
    // The table holds upper-case statuses, while to_dict gives them in lower case.
    EXPECT_EQ(d["status"], "sent");
    EXPECT_EQ(d["retry_count"], 2);
    EXPECT_EQ(d["error_message"], "boom");
    EXPECT_TRUE(d["sent_at"].is_string());

    const std::string missing = "7d0f3c9e-1111-4222-8333-944455556666";
    // A well-formed id without a row and a text that is no UUID get the same answer.
    for (const std::string& bad : {missing, std::string("not-a-uuid")}) {
        json m = in_session([&] { return EmailLogService::mark_as_sent(bad); });
        EXPECT_EQ(m, json({{"success", false}, {"error", zh("email_log_not_found", {bad})}}));
    }
}

TEST_F(EmailLog, StatsOfAnEmptyAndAMixedLog) {
    // An empty log gives a rate of 0.0 instead of a division by zero. All four statuses are listed
    // with 0, whereas templates appear only once they have rows.
    json empty = in_session([] { return EmailLogService::stats(); });
    EXPECT_EQ(empty["total"], 0);
    EXPECT_EQ(empty["success_rate"], 0.0);
    EXPECT_EQ(empty["by_template"], json::object());
    EXPECT_EQ(empty["by_status"],
              json({{"pending", 0}, {"sent", 0}, {"failed", 0}, {"retrying", 0}}));

    const std::string a = log("a@example.com", "invitation");
    const std::string b = log("b@example.com", "invitation");
    log("c@example.com");
    in_session([&] { return EmailLogService::mark_as_sent(a); });
    in_session([&] { return EmailLogService::mark_as_failed(b, "x"); });
    json st = in_session([] { return EmailLogService::stats(); });
    EXPECT_EQ(st["total"], 3);
    EXPECT_EQ(st["sent"], 1);
    EXPECT_EQ(st["failed"], 1);
    EXPECT_EQ(st["pending"], 1);
    // One sent out of three rows, the pending one included, is 33.333, rounded to two places.
    EXPECT_EQ(st["success_rate"], 33.33);
    EXPECT_EQ(st["by_template"]["invitation"],
              json({{"total", 2}, {"sent", 1}, {"failed", 1}, {"pending", 0}, {"retrying", 0}}));
    EXPECT_EQ(st["by_template"]["custom"]["pending"], 1);
}

// Filters narrow together: the address pattern, matched without case, finds ann_x and annax, and
// the template then leaves only ann_x.
TEST_F(EmailLog, ListingFiltersAndPages) {
    log("ann_x@example.com", "invitation");
    log("annax@example.com");
    log("bob@example.com");
    auto list = [](mail::EmailLogQuery q) {
        return in_session([&] { return EmailLogService::list_logs(q); });
    };
    mail::EmailLogQuery q;
    EXPECT_EQ(list(q)["total"], 3);
    q.recipient_email = "ANN_";  // "_" matches any one character
    EXPECT_EQ(list(q)["total"], 2);
    q.template_key = "invitation";
    EXPECT_EQ(list(q)["total"], 1);
    // Resetting the query drops the earlier filters, which would otherwise still apply.
    q = {};
    q.status = "sent";
    EXPECT_EQ(list(q)["total"], 0);
    q = {};
    // Three rows at two per page leave one for page 2, while total still counts all the matches.
    q.per_page = 2;
    q.page = 2;
    json page = list(q);
    EXPECT_EQ(page["total"], 3);
    ASSERT_EQ(page["items"].size(), 1u);
    q.start_date = "2999-01-01 00:00:00";
    EXPECT_EQ(list(q)["total"], 0);
}

}  // namespace
