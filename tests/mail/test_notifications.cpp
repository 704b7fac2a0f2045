// send_notification against a real SMTP peer, and the notification operations of the users and
// the administrator.
#include "mail/notifications.h"
#include "mail/services.h"
#include "mail_fixture.h"
#include "support/smtp_peer.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::mail_tests;
using mail::NotificationRequest;
using mail::NotificationService;

namespace {

// One SMTP peer serves the whole suite and its record of mails grows from test to test. Tests
// therefore look at the newest mail or at the difference in count, never at the total alone.
class Notifications : public MailTest {
  public:
    // The base class comes first, and the files before the peer, which is built on a reference to
    // them.
    static void SetUpTestSuite() {
        MailTest::SetUpTestSuite();
        files_ = new SmtpPeerFiles();
        peer_ = new SmtpPeer("plain", *files_);
    }
    // Taken down in the reverse order: the peer refers to the files, so it has to go before them.
    static void TearDownTestSuite() {
        delete peer_;
        delete files_;
        MailTest::TearDownTestSuite();
    }

  protected:
    // The settings are written again before each test because some tests change them, switching
    // e-mail off or storing a wrong password. The port is asked of the running peer, not fixed.
    void SetUp() override {
        MailTest::SetUp();
        ASSERT_TRUE(mail::init_default_email_templates());
        settings({{"email_enabled", true},
                  {"smtp_host", "localhost"},
                  {"smtp_port", peer_->port()},
                  {"smtp_username", "mailer"},
                  {"smtp_password", "Pa55word"},
                  {"sender_email", "robot@example.com"},
                  {"encryption_type", "none"}});
    }
    // Runs the service in a session and returns its answer. Refusals arrive in that JSON as
    // "success" and "error", so tests have to look at it.
    static json send(const NotificationRequest& r) {
        return in_session([&] { return NotificationService::send_notification(r); });
    }
    // Reads the row that a send() result points to. at(0) throws when there is none, so this is
    // only for results that carry a notification_id.
    static store::Value stored(const json& result) {
        return rows("notifications", "id = ?", {result["notification_id"]}).at(0);
    }
    // Gives the first plain text part, or an empty string if the mail has none; a search in it
    // then fails as an ordinary expectation.
    static std::string text_part(const json& mail) {
        for (const auto& p : mail["parts"])
            if (p["type"] == "text/plain") return p["content"];
        return "";
    }
    // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite, and null
    // outside that span.
    static SmtpPeerFiles* files_;
    static SmtpPeer* peer_;
};

SmtpPeerFiles* Notifications::files_ = nullptr;
SmtpPeer* Notifications::peer_ = nullptr;

// The user id and the address belong to two different people. The id decides whose notification is
// stored, the address where the mail goes, and neither may replace the other.
TEST_F(Notifications, StoredForTheUserAndMailedToTheAddress) {
    TestUser ann = make_user("editor", "Ann <i>");
    TestUser other = make_user();
    NotificationRequest r;
    r.recipient_user_id = ann.id;
    r.recipient_email = other.email;
    r.template_key = "share_removed";
    // The name contains markup on purpose, to follow how the same value is written in the stored
    // HTML and in the mail header.
    r.template_data = {{"user_name", "Ann <i>"}, {"base_name", "计划"}, {"operator_name", "Bo"}};
    r.title = "Caller title";
    json out = send(r);
    EXPECT_EQ(out["success"], true) << out;
    EXPECT_EQ(out["email_sent"], true) << out;
    EXPECT_TRUE(out["email_error"].is_null());
    auto row = stored(out);
    EXPECT_EQ(core::text_of(row["recipient_user_id"]), ann.id);
    EXPECT_EQ(row["recipient_email"], other.email);
    EXPECT_EQ(row["status"], "SENT");
    // The caller's title stays in-app; the mail takes the template's subject.
    EXPECT_EQ(row["title"], "Caller title");
    // In the stored HTML the name from the template data is escaped: "Ann <i>" becomes "Ann
    // &lt;i&gt;".
    EXPECT_NE(row["content"].get<std::string>().find("Ann &lt;i&gt;"), std::string::npos);
    const json mail = files_->mails().back();
    EXPECT_EQ(mail["rcpt_tos"], json::array({other.email}));
    EXPECT_EQ(mail["subject"], "Quorvel - 您对多维表 计划 的访问权限已被移除");
    // The header is not HTML, so the name stands unescaped. It is quoted instead, which keeps its
    // angle brackets from being read as the address.
    EXPECT_EQ(mail["to"], "\"Ann <i>\" <" + other.email + ">");
}

TEST_F(Notifications, LinksReachTheMailOnly) {
    TestUser ann = make_user();
    NotificationRequest r;
    r.recipient_user_id = ann.id;
    r.recipient_email = ann.email;
    r.template_key = "password_reset";
    r.source = "auth";
    // The token is a word that occurs nowhere else, so a plain text search is enough to show where
    // the link ended up.
    const std::string link = "https://q.example.com/reset-password?token=SECRETTOKEN";
    r.template_data = {{"user_name", "Ann"}, {"reset_link", link}};
    json out = send(r);
    ASSERT_EQ(out["email_sent"], true) << out;
    // The reader needs the link, so the mail must carry it whole.
    EXPECT_NE(text_part(files_->mails().back()).find(link), std::string::npos);
    auto row = stored(out);
    // The reset_link entry is dropped, key and value, before the template data is stored; the
    // harmless user_name stays.
    EXPECT_EQ(row["extra_metadata"], json({{"user_name", "Ann"}}));
    // The rendered texts are searched as well, since a link could reach the row through the
    // template even when the metadata leaves it out.
    for (const char* c : {"title", "content", "content_text"})
        EXPECT_EQ(row[c].get<std::string>().find("SECRETTOKEN"), std::string::npos) << c;
}

// The cases run in order and share settings: from the point where e-mail is switched off, it stays
// off to the end of the test.
TEST_F(Notifications, OutcomesOfRecipientsAndMail) {
    TestUser ann = make_user();
    // The base for the cases below. It names no recipient, so each copy sets only what its case is
    // about.
    NotificationRequest plain;
    plain.title = "T";
    plain.content = "<p>C</p>";

    // An address that matches a user only without regard to case finds no user.
    NotificationRequest by_case = plain;
    std::string upper = ann.email;
    // Changes the case of one letter only. The address must begin with a letter, or the two
    // spellings would be equal and the case would prove nothing.
    upper[0] = static_cast<char>(std::toupper(upper[0]));
    by_case.recipient_email = upper;
    json out = send(by_case);
    // The mail alone makes this a success. With no matching user there is no row, hence the null
    // id.
    EXPECT_EQ(out["success"], true) << out;
    EXPECT_TRUE(out["notification_id"].is_null());

    // A refused recipient: the notification is failed with the sender's text.
    NotificationRequest refused = plain;
    refused.recipient_user_id = ann.id;
    refused.recipient_email = "refuse@example.com";
    out = send(refused);
    // The notification itself was stored, so success stays true; the failed mail shows only in
    // email_sent, email_error and the row's status.
    EXPECT_EQ(out["success"], true);
    EXPECT_EQ(out["email_sent"], false);
    auto row = stored(out);
    EXPECT_EQ(row["status"], "FAILED");
    EXPECT_EQ(row["error_message"], out["email_error"]);
    // rfind(text, 0) == 0 tests for a prefix. The message is built with an empty detail, so only
    // its fixed beginning is compared and not what the server said.
    EXPECT_EQ(out["email_error"].get<std::string>().rfind(zh("smtp_recipient_refused", {""}), 0),
              0u);

    NotificationRequest quiet = plain;
    quiet.recipient_user_id = ann.id;
    quiet.send_email = false;
    out = send(quiet);
    // The id is new on each run and so copied from the answer; everything else, including the null
    // error, is compared exactly.
    EXPECT_EQ(out, json({{"success", true},
                         {"notification_id", out["notification_id"]},
                         {"email_sent", false},
                         {"email_error", nullptr}}));

    // A title without content, and no template to supply it, is refused. The error is the bare key
    // here, whereas the unknown template below is answered with the text from zh().
    NotificationRequest empty;
    empty.recipient_user_id = ann.id;
    empty.title = "only a title";
    EXPECT_EQ(send(empty)["error"], "title_content_empty");

    // Title and content are both given, yet the unknown template still fails the request: there is
    // no fallback to the caller's own text.
    NotificationRequest unknown_template = plain;
    unknown_template.recipient_user_id = ann.id;
    unknown_template.template_key = "nope";
    EXPECT_EQ(send(unknown_template)["error"], zh("template_not_found", {"nope"}));

    // E-mail switched off: users keep their notifications; an address alone gets nothing.
    settings({{"email_enabled", "off"}});
    NotificationRequest off = plain;
    off.recipient_user_id = ann.id;
    out = send(off);
    EXPECT_EQ(out["success"], true);
    // The status is SENT although no mail could go out, because with e-mail off the in-app copy is
    // the whole delivery.
    EXPECT_EQ(stored(out)["status"], "SENT");
    NotificationRequest stranger = plain;
    stranger.recipient_email = "nobody@example.com";
    // Neither a user to store it for nor a mail to send: nothing was delivered, so this is the one
    // case here where an address alone fails.
    EXPECT_EQ(send(stranger)["success"], false);

    // A title beyond the column is cut, so the row is kept on every database.
    NotificationRequest long_title = plain;
    long_title.recipient_user_id = ann.id;
    // 600 letters against a limit of 500. They are single-byte letters, so the size() of the
    // stored title equals its number of characters.
    long_title.title = std::string(600, 'x');
    out = send(long_title);
    ASSERT_EQ(out["success"], true) << out;
    EXPECT_EQ(stored(out)["title"].get<std::string>().size(), 500u);
}

TEST_F(Notifications, UserOperationsAndStats) {
    TestUser ann = make_user();
    TestUser bob = make_user();
    NotificationRequest r;
    r.recipient_user_id = ann.id;
    r.send_email = false;
    r.title = "T";
    r.content = "C";
    std::vector<std::string> ids;
    // The request is reused with only the source changed. ids[0] is the system notification,
    // ids[1] and ids[2] are the admin ones.
    for (const char* source : {"system", "admin", "admin"}) {
        r.source = source;
        ids.push_back(send(r)["notification_id"]);
    }
    // Takes the query by value and runs it for Ann, so the q below can be altered between calls
    // without touching an earlier one.
    auto list = [&](mail::NotificationQuery q) {
        return in_session([&] { return NotificationService::get_notifications(ann.id, q); });
    };
    mail::NotificationQuery q;
    q.per_page = 2;
    json page = list(q);
    // 3 rows at 2 per page make 2 pages, the second only half full.
    EXPECT_EQ(page["pagination"],
              json({{"total", 3}, {"pages", 2}, {"current_page", 1}, {"per_page", 2}}));
    EXPECT_EQ(page["notifications"].size(), 2u);
    // A page past the end gives an empty list, not an error.
    q.page = 5;
    EXPECT_TRUE(list(q)["notifications"].empty());
    // Back to the defaults, so that page 5 and the page size of 2 do not carry over into the
    // filter checks.
    q = {};
    q.source = "admin";
    EXPECT_EQ(list(q)["pagination"]["total"], 2);
    q.status = "bogus";  // ignored
    EXPECT_EQ(list(q)["pagination"]["total"], 2);

    auto call_op = [](auto f) { return in_session(f); };
    EXPECT_EQ(call_op([&] { return NotificationService::get_unread_count(ann.id); })["count"], 3);
    // Bob is refused before Ann marks the same notification. Reading, marking and deleting each
    // have their own refusal key, so a mix-up between them would show.
    EXPECT_EQ(call_op([&] { return NotificationService::mark_as_read(ids[0], bob.id); })["error"],
              "no_permission_operate_notification");
    EXPECT_EQ(call_op([&] { return NotificationService::mark_as_read(ids[0], ann.id); })["message"],
              "marked_read");
    EXPECT_EQ(
        call_op([&] { return NotificationService::get_notification(ids[0], bob.id); })["error"],
        "no_permission_access_notification");
    // With no user id the ownership check does not apply. The result also shows that Ann's marking
    // was kept.
    EXPECT_EQ(call_op([&] {
                  return NotificationService::get_notification(ids[0], std::nullopt);
              })["notification"]["is_read"],
              true);
    // An id that cannot be one gets the general fetch failure, not the "does not exist" of a
    // well-formed id without a row.
    EXPECT_EQ(call_op([&] { return NotificationService::get_notification("x", ann.id); })["error"],
              "failed_fetch_notification_details_try_again_later");
    // ids[0] is read already, so 2 of the 3 change. The same call again finds nothing left and
    // reports 0, so repeating it does no harm.
    EXPECT_EQ(
        call_op([&] { return NotificationService::mark_all_as_read(ann.id); })["updated_count"], 2);
    EXPECT_EQ(
        call_op([&] { return NotificationService::mark_all_as_read(ann.id); })["updated_count"], 0);
    EXPECT_EQ(
        call_op([&] { return NotificationService::delete_notification(ids[1], bob.id); })["error"],
        "no_permission_delete_notification");
    EXPECT_EQ(call_op([&] {
                  return NotificationService::delete_notification(ids[1], ann.id);
              })["message"],
              "notification_deleted");
    // The second delete reports that the row does not exist, which also confirms that the first
    // one removed it.
    EXPECT_EQ(
        call_op([&] { return NotificationService::delete_notification(ids[1], ann.id); })["error"],
        "notification_does_not_exist");

    json stats = call_op([] { return NotificationService::get_stats(); });
    ASSERT_EQ(stats["success"], true) << stats;
    // Counted over all users, hence lower bounds: Ann still has 2 notifications, both read. The
    // sum is exact all the same, as each one is either read or unread.
    EXPECT_GE(stats["stats"]["total"].get<int>(), 2);
    EXPECT_EQ(stats["stats"]["total"].get<int>(),
              stats["stats"]["read"].get<int>() + stats["stats"]["unread"].get<int>());
    EXPECT_GE(stats["stats"]["read"].get<int>(), 2);
}

TEST_F(Notifications, AdministratorRetrySendsAFailedMailOnce) {
    TestUser admin = make_user("admin");
    TestUser ann = make_user();
    // The peer keeps running and only the stored password changes, so the login fails while the
    // server can still be reached.
    settings({{"smtp_password", "wrong"}});
    NotificationRequest r;
    r.recipient_user_id = ann.id;
    r.recipient_email = "reader@example.com";
    r.title = "T";
    r.content = "<p>C</p>";
    json out = send(r);
    // The failed login does not fail the request: the notification is stored, and its FAILED
    // status is what makes the retry possible.
    ASSERT_EQ(out["success"], true) << out;
    EXPECT_EQ(out["email_error"], zh("smtp_auth_failed_check_credentials"));
    EXPECT_EQ(stored(out)["status"], "FAILED");
    const std::string path =
        "/api/admin/notifications/" + out["notification_id"].get<std::string>() + "/retry";

    // Still refused: the attempt counts and the sender's text is answered.
    auto again = call("POST", path, nullptr, admin.token);
    EXPECT_EQ(again.status, 400) << again.body;
    EXPECT_EQ(again.body_json()["message"], zh("smtp_auth_failed_check_credentials"));
    // Only retries are counted. The first send is not among them, so after one of them the count
    // is 1.
    EXPECT_EQ(stored(out)["retry_count"], 1);

    settings({{"smtp_password", "Pa55word"}});
    // Taken after the refused attempts, so that the next retry must add exactly one mail.
    const std::size_t before = files_->mails().size();
    auto ok = call("POST", path, nullptr, admin.token);
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body_json()["message"], zh("notification_retry_processed_successfully"));
    EXPECT_EQ(files_->mails().size(), before + 1);
    EXPECT_EQ(stored(out)["status"], "SENT");
    // A retry that succeeds counts as well: one refused and one sent make 2.
    EXPECT_EQ(stored(out)["retry_count"], 2);
    // A sent notification is not retried again.
    auto done = call("POST", path, nullptr, admin.token);
    EXPECT_EQ(done.status, 400);
    EXPECT_EQ(done.body_json()["message"], zh("notification_status_not_retriable", {"sent"}));
    // The refusal comes before any sending, so the reader does not get the mail twice.
    EXPECT_EQ(files_->mails().size(), before + 1);
    // A malformed id is answered with 404 here, not with the 400 of the users' routes.
    EXPECT_EQ(call("POST", "/api/admin/notifications/bad/retry", nullptr, admin.token).status, 404);
    // Ann is the recipient, but a retry takes an administrator, so she gets 403.
    EXPECT_EQ(call("POST", path, nullptr, ann.token).status, 403);
}

}  // namespace
