// The retry services over the e-mail log and the notifications: classification, scheduling,
// the batch passes (due times, outcomes), statistics, cancellation and the single e-mail retry,
// with mails going to a real SMTP peer.
#include "mail/email_log.h"
#include "mail/retry.h"
#include "mail/services.h"
#include "mail_fixture.h"
#include "support/smtp_peer.h"
#include "util/time.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::mail_tests;
using mail::EmailRetryService;
using mail::NotificationRetryService;

namespace {

// Fixture for the retry tests. One peer in "plain" mode serves the whole suite, while tables,
// settings and user_ are set anew for each test. A test inserts rows with entry(), calls a service
// through run() and reads the outcome back with row().
class MailRetry : public MailTest {
  public:
    // GoogleTest calls only the most derived static set-up, so the base one must be called by
    // hand. files_ has to exist before peer_, which is built on it.
    static void SetUpTestSuite() {
        MailTest::SetUpTestSuite();
        files_ = new SmtpPeerFiles();
        peer_ = new SmtpPeer("plain", *files_);
    }
    // Reverse order of the set-up: the peer goes before the files object it was built with.
    static void TearDownTestSuite() {
        delete peer_;
        delete files_;
        MailTest::TearDownTestSuite();
    }

  protected:
    void SetUp() override {
        MailTest::SetUp();
        auto& s = store::session();
        s.begin();
        // The batch passes and the statistics work on whole tables, so rows left by an earlier
        // test would change the processed counts and the stats expected below.
        s.execute("DELETE FROM email_logs");
        s.execute("DELETE FROM notifications");
        s.commit();
        store::end_session();
        // Log rows made by entry() carry the key password_reset and no body. Their mail can only
        // be rebuilt from a template, so the templates must be seeded before any resend.
        ASSERT_TRUE(mail::init_default_email_templates());
        settings({{"email_enabled", true},
                  {"smtp_host", "localhost"},
                  {"smtp_port", peer_->port()},
                  {"smtp_username", "mailer"},
                  {"smtp_password", "Pa55word"},
                  {"sender_email", "robot@example.com"},
                  {"encryption_type", "none"}});
        user_ = make_user();
    }
    // A row of `table` with the given status, count and age.
    std::string entry(const std::string& table, const std::string& status, int count,
                      int age_seconds, const std::string& address = "reader@example.com",
                      const std::string& key = "") {
        return in_session([&] {
            auto& s = store::session();
            s.begin();
            // The age decides whether a failed row is due. With a count of 0 the delay is 60
            // seconds, so an age of 120 is due and an age of 30 is not.
            const std::string created =
                util::db_time(util::now_utc() - std::chrono::seconds(age_seconds));
            // An empty key selects a template that can be rendered: password_reset for a log row,
            // notification for a notification. A test passes its own key to get a row whose mail
            // cannot be rebuilt.
            json values = {{"recipient_email", address},
                           {"status", status},
                           {"retry_count", count},
                           {"created_at", created},
                           {"template_key", !key.empty()            ? key
                                            : table == "email_logs" ? "password_reset"
                                                                    : "notification"}};
            if (table == "email_logs") {
                values["subject"] = "Logged subject";
            } else {
                values["recipient_user_id"] = user_.id;
                values["title"] = "Title";
                values["content"] = "<p>Content</p>";
                values["content_text"] = "Content";
                values["source"] = "system";
                // Deliberately different from the title column. The subject of the notification
                // template is {{notification_title}}, so a resent mail with the subject "Again"
                // shows that this stored data was used.
                values["extra_metadata"] = {{"notification_title", "Again"}};
            }
            json row = store::insert_row(s, table, values);
            s.commit();
            return core::text_of(row["id"]);
        });
    }
    static store::Value row(const std::string& table, const std::string& id) {
        // at(0) throws when the id matches nothing, so a lost row fails the test instead of
        // reading past the end of an empty vector.
        return rows(table, "id = ?", {id}).at(0);
    }
    template <typename F>
    static json run(F&& f) {
        return in_session(std::forward<F>(f));
    }

    static SmtpPeerFiles* files_;
    static SmtpPeer* peer_;
    TestUser user_;
};

SmtpPeerFiles* MailRetry::files_ = nullptr;
SmtpPeer* MailRetry::peer_ = nullptr;

TEST_F(MailRetry, ErrorsAreRetriedUnlessKnownToBeFinal) {
    // The two services judge the same text differently. A refused recipient is final for a mail
    // but not for a notification, and a duplicate key or a parameter error is the other way round.
    // Empty and unknown texts count as retryable for both.
    struct Case {
        const char* error;
        bool mail, notification;
    } cases[] = {
        {"smtprecipientsrefused: {'a@b': (550, ...)}", false, true},
        {"", true, true},
        {"Connection timed out", true, true},
        {"something nobody listed", true, true},
        {"IntegrityError: duplicate key", true, false},
        {"参数错误：title", true, false},
        {"Invalid Email Address", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(EmailRetryService::should_retry(c.error), c.mail);
        EXPECT_EQ(NotificationRetryService::should_retry(c.error), c.notification);
    }
}

TEST_F(MailRetry, SchedulingMarksTheEntryAndReportsTheDelay) {
    // The delay is picked by the count passed in: of 60, 300 and 1800 seconds, index 2 gives 1800.
    // The stored count then goes from 2 to 3, which is still allowed because the limit is checked
    // against the count before the increase.
    const std::string id = entry("email_logs", "FAILED", 2, 0);
    json r = run([&] { return EmailRetryService::schedule_retry(id, 2); });
    EXPECT_EQ(r["success"], true) << r;
    EXPECT_EQ(r["delay_seconds"], 1800);
    EXPECT_EQ(r["retry_count"], 3);
    EXPECT_TRUE(util::parse_time(r["scheduled_at"].get<std::string>()));
    EXPECT_EQ(row("email_logs", id)["status"], "RETRYING");
    EXPECT_EQ(row("email_logs", id)["retry_count"], 3);

    // A count of 5 is past the maximum of 3. The whole object is compared, so a refusal must carry
    // no delay or time.
    r = run([&] { return EmailRetryService::schedule_retry(id, 5); });
    EXPECT_EQ(r, json({{"success", false},
                       {"should_retry", false},
                       {"error", "maximum_retry_count_reached"}}));
    // A well-formed id that matches no row, so the error comes from the lookup and names the id.
    // The notification service below gets "x", which is not even shaped like an id, and must also
    // answer with an error rather than throw.
    const std::string missing = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(run([&] { return EmailRetryService::schedule_retry(missing, 0); })["error"],
              zh("email_log_not_found", {missing}));
    EXPECT_EQ(run([&] { return NotificationRetryService::schedule_retry("x", 0); })["error"],
              "notification_does_not_exist");
    // A pending entry can be scheduled as well as a failed one. Count 0 gives the first delay, 60
    // seconds, and the row then holds 1.
    const std::string note = entry("notifications", "PENDING", 0, 0);
    r = run([&] { return NotificationRetryService::schedule_retry(note, 0); });
    EXPECT_EQ(r["delay_seconds"], 60);
    EXPECT_EQ(row("notifications", note)["retry_count"], 1);
}

TEST_F(MailRetry, NotificationPassTakesPendingAndDueFailedEntries) {
    // The peer's files are shared by the suite and keep the mails of earlier tests, so mail counts
    // are compared with this starting value.
    const std::size_t before = files_->mails().size();
    const std::string pending = entry("notifications", "PENDING", 0, 5);
    const std::string fresh = entry("notifications", "FAILED", 0, 30);
    const std::string due = entry("notifications", "FAILED", 0, 120);
    const std::string spent = entry("notifications", "FAILED", 3, 9000);
    const std::string refused = entry("notifications", "PENDING", 0, 1, "refuse@example.com");
    const std::string waiting = entry("notifications", "RETRYING", 1, 9000);
    json r = run([] { return NotificationRetryService::process_pending_notifications(); });
    ASSERT_EQ(r["success"], true) << r;
    // The four are pending, fresh, due and refused. Pending and due are sent; fresh is looked at
    // but is only 30 of its 60 seconds old, and refused is put back for later, so both count as
    // skipped. The entry with 3 retries and the one already RETRYING are not taken.
    EXPECT_EQ(r["results"]["processed"], 4);
    EXPECT_EQ(r["results"]["sent"], 2);
    EXPECT_EQ(r["results"]["skipped"], 2);
    EXPECT_EQ(r["message"], "处理完成：成功 2，失败 0，跳过 2");
    EXPECT_EQ(row("notifications", pending)["status"], "SENT");
    EXPECT_EQ(row("notifications", due)["status"], "SENT");
    // A retry of a failed entry counts as an attempt even when it succeeds, so the count goes from
    // 0 to 1.
    EXPECT_EQ(row("notifications", due)["retry_count"], 1);
    EXPECT_EQ(row("notifications", fresh)["status"], "FAILED");
    EXPECT_EQ(row("notifications", spent)["status"], "FAILED");
    EXPECT_EQ(row("notifications", waiting)["status"], "RETRYING");
    // A refused mail is never reported as sent: the entry waits for another attempt.
    EXPECT_EQ(row("notifications", refused)["status"], "RETRYING");
    EXPECT_EQ(row("notifications", refused)["retry_count"], 1);
    // Must be an ASSERT: back() below is undefined on an empty list. Both delivered mails come
    // from the same stored data, so it does not matter which one arrived last.
    ASSERT_EQ(files_->mails().size(), before + 2);
    // The mail is rendered again from the stored data.
    EXPECT_EQ(files_->mails().back()["subject"], "Again");

    // With e-mail off the pass still marks the in-app notification delivered.
    settings({{"email_enabled", false}});
    const std::string quiet = entry("notifications", "PENDING", 0, 1);
    // The false argument leaves failed entries out. The fresh row is still FAILED with count 0
    // here, yet the second call with the same arguments finds nothing to do.
    r = run([] { return NotificationRetryService::process_pending_notifications(10, false); });
    EXPECT_EQ(r["results"]["sent"], 1) << r;
    EXPECT_EQ(row("notifications", quiet)["status"], "SENT");
    EXPECT_EQ(files_->mails().size(), before + 2);
    r = run([] { return NotificationRetryService::process_pending_notifications(10, false); });
    EXPECT_EQ(r["message"], "no_pending_notifications");
}

TEST_F(MailRetry, EmailPassResendsThroughOneSession) {
    const std::size_t before = files_->mails().size();
    const std::string pending = entry("email_logs", "PENDING", 0, 5);
    // Count 1 means a delay of 300 seconds, so an age of 400 is due. The attempt raises the count
    // to 2 and the new schedule raises it to 3. The key "custom" has no template, and log rows
    // from entry() hold no body to fall back on.
    const std::string bodiless =
        entry("email_logs", "FAILED", 1, 400, "reader@example.com", "custom");
    const std::string fresh = entry("email_logs", "FAILED", 0, 10);
    json r = run([] { return EmailRetryService::process_pending_emails(); });
    ASSERT_EQ(r["success"], true) << r;
    EXPECT_EQ(r["results"]["processed"], 3);
    EXPECT_EQ(r["results"]["sent"], 1);
    EXPECT_EQ(r["results"]["skipped"], 2);
    EXPECT_EQ(row("email_logs", pending)["status"], "SENT");
    // No template and no body: scheduled again, one count for the attempt and one for the plan.
    EXPECT_EQ(row("email_logs", bodiless)["status"], "RETRYING");
    EXPECT_EQ(row("email_logs", bodiless)["retry_count"], 3);
    EXPECT_EQ(row("email_logs", fresh)["status"], "FAILED");
    EXPECT_EQ(files_->mails().size(), before + 1);
    // A resend updates the row it came from. A fourth row would mean that the sender had logged
    // the retry as a new mail.
    EXPECT_EQ(rows("email_logs", "", {}).size(), 3u);

    settings({{"email_enabled", false}});
    // Unlike the notification pass, which can still deliver in the application, the mail pass has
    // nothing to do without e-mail and fails as a whole.
    EXPECT_EQ(run([] { return EmailRetryService::process_pending_emails(); }),
              json({{"success", false}, {"error", "email_service_not_enabled"}}));
}

TEST_F(MailRetry, SingleEmailRetryAndItsRefusals) {
    // The row is 0 seconds old, so a retry asked for by id does not wait for the delay that the
    // batch pass observes.
    const std::string failed = entry("email_logs", "FAILED", 0, 0);
    json r = run([&] { return EmailRetryService::retry_failed_email(failed); });
    EXPECT_EQ(r, json({{"success", true}, {"message", "email_retry_sent_successfully"}}));
    EXPECT_EQ(row("email_logs", failed)["status"], "SENT");

    // RETRYING is accepted as well as FAILED. After another refusal the row becomes FAILED, not
    // RETRYING: this path counts the attempt, 1 to 2, and stores the error it returns, but plans
    // no further one.
    const std::string refused = entry("email_logs", "RETRYING", 1, 0, "refuse@example.com");
    r = run([&] { return EmailRetryService::retry_failed_email(refused); });
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(row("email_logs", refused)["status"], "FAILED");
    EXPECT_EQ(row("email_logs", refused)["error_message"], r["error"]);
    EXPECT_EQ(row("email_logs", refused)["retry_count"], 2);

    const std::string spent = entry("email_logs", "FAILED", 3, 0);
    EXPECT_EQ(run([&] { return EmailRetryService::retry_failed_email(spent); })["error"],
              "maximum_retry_count_reached");
    // The first row is SENT by now, so the same call that succeeded above is refused because of
    // its status.
    EXPECT_EQ(run([&] { return EmailRetryService::retry_failed_email(failed); })["error"],
              zh("email_status_not_retriable", {"sent"}));
    EXPECT_EQ(rows("email_logs", "", {}).size(), 3u);
}

TEST_F(MailRetry, StatisticsAndCancellation) {
    entry("notifications", "PENDING", 0, 0);
    const std::string retrying = entry("notifications", "RETRYING", 1, 0);
    entry("notifications", "FAILED", 0, 0);
    entry("notifications", "FAILED", 3, 0);
    const std::string sent = entry("notifications", "SENT", 0, 0);
    json r = run([] { return NotificationRetryService::get_retry_stats(); });
    ASSERT_EQ(r["success"], true) << r;
    // The total of 3 is pending, retrying and retryable failed together. The distribution covers
    // only failed and retrying rows: three rows have a count of 0, but the pending and the sent
    // one are left out, which leaves 1. Counts without rows are listed with 0.
    EXPECT_EQ(r["stats"], json({{"pending", 1},
                                {"retrying", 1},
                                {"retryable_failed", 1},
                                {"non_retryable_failed", 1},
                                {"total_to_process", 3},
                                {"retry_distribution",
                                 {{{"retry_count", 0}, {"count", 1}},
                                  {{"retry_count", 1}, {"count", 1}},
                                  {{"retry_count", 2}, {"count", 0}},
                                  {{"retry_count", 3}, {"count", 1}}}},
                                {"max_retries", 3},
                                {"retry_delays", {60, 300, 1800}}}));
    // The mail statistics read email_logs, which is empty here, so the pending notification must
    // not show up in them.
    EXPECT_EQ(run([] { return EmailRetryService::get_retry_stats(); })["stats"]["pending"], 0);

    EXPECT_EQ(run([&] { return NotificationRetryService::cancel_retry(sent); })["error"],
              zh("notification_status_not_cancellable", {"sent"}));
    EXPECT_EQ(run([&] { return NotificationRetryService::cancel_retry(retrying); }),
              json({{"success", true}, {"message", "retry_cancelled"}}));
    // Cancelling raises the count from 1 to the maximum of 3 besides setting FAILED. Status alone
    // would not stop the entry, since a later pass takes failed rows that have retries left.
    auto cancelled = row("notifications", retrying);
    EXPECT_EQ(cancelled["status"], "FAILED");
    EXPECT_EQ(cancelled["retry_count"], 3);
    EXPECT_EQ(cancelled["error_message"], "用户取消重试");
    const std::string log = entry("email_logs", "SENT", 0, 0);
    EXPECT_EQ(run([&] { return EmailRetryService::cancel_retry(log); })["error"],
              zh("email_status_not_cancellable", {"sent"}));
}

}  // namespace
