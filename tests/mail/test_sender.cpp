// Mail sending against a real SMTP peer: every transport, the multipart message as it arrives,
// the log rows of each outcome and the refusals made before any SMTP command.
#include "mail/email_log.h"
#include "mail/sender.h"
#include "mail/services.h"
#include "mail_fixture.h"
#include "support/smtp_peer.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::mail_tests;
using mail::EmailSenderService;

namespace {

// Fixture for the sender tests. Only the peer's files are shared by the suite; each test starts
// its own SmtpPeer, since the mode differs from test to test, and points the settings at its port
// with configure(). Templates are deleted before each test, so a test that needs them must seed
// them first.
class MailSender : public MailTest {
  public:
    static void SetUpTestSuite() {
        MailTest::SetUpTestSuite();
        files_ = new SmtpPeerFiles();
    }
    static void TearDownTestSuite() {
        delete files_;
        MailTest::TearDownTestSuite();
    }

  protected:
    void SetUp() override {
        MailTest::SetUp();
        // OpenSSL reads its default certificate authorities from the file named by SSL_CERT_FILE.
        // Without this the TLS handshakes with the peer would fail on an unknown issuer, and the
        // tests that expect a refusal would pass for the wrong reason.
        trust_ = std::make_unique<ScopedEnv>(Env{{"SSL_CERT_FILE", files_->cert()}});
        auto& s = store::session();
        s.begin();
        s.execute("DELETE FROM email_logs");
        s.execute("DELETE FROM email_templates");
        s.commit();
        store::end_session();
    }
    void TearDown() override {
        // Ends the override before the base class tears down, the reverse of the order in SetUp.
        trust_.reset();
        MailTest::TearDown();
    }
    // Complete settings for a peer on `port`; `extra` overrides.
    static void configure(int port, const json& extra = json::object()) {
        json rows = {{"email_enabled", true},
                     {"smtp_host", "localhost"},
                     {"smtp_port", port},
                     {"smtp_username", "mailer"},
                     {"smtp_password", EmailConfigServiceToken("Pa55word")},
                     {"sender_email", "robot@example.com"},
                     {"sender_name", "Quorvel 通知"},
                     {"encryption_type", "none"}};
        // Runs after the defaults are filled in, so a key given in extra wins and a new key is
        // added.
        for (auto it = extra.begin(); it != extra.end(); ++it) rows[it.key()] = it.value();
        settings(rows);
    }
    // The password is stored encrypted, so each sign-in with these settings also depends on the
    // sender decrypting it properly.
    static std::string EmailConfigServiceToken(const std::string& plain) {
        return mail::EmailConfigService::encrypt_password(plain, "test-secret");
    }
    // Sends in a session of its own and returns the success flag with an optional error. The HTML
    // body is passed empty each time, so a mail has an HTML part only when a template key supplies
    // one.
    static mail::SendResult quick(const std::string& to, const std::optional<std::string>& name,
                                  const std::optional<std::string>& key = std::nullopt,
                                  const json& data = json::object(),
                                  const std::string& text = "plain text") {
        return in_session([&] {
            return EmailSenderService::send_email_quick(to, name, "Subject", "", text, key, data);
        });
    }
    // Ordered by creation time, so back() is the row of the latest send.
    static std::vector<store::Value> logs() { return rows("email_logs", "", {}, "created_at"); }

    static SmtpPeerFiles* files_;
    std::unique_ptr<ScopedEnv> trust_;
};

SmtpPeerFiles* MailSender::files_ = nullptr;

TEST_F(MailSender, TransportFollowsTheSettings) {
    // A missing encryption row must behave like "tls", which needs a peer that speaks STARTTLS.
    // The value " SSL " shows that case and surrounding blanks are ignored.
    struct Case {
        const char* mode;
        json encryption;  // null: no row
    } cases[] = {{"starttls", nullptr},
                 {"starttls", "tls"},
                 {"ssl", "ssl"},
                 {"ssl", " SSL "},
                 {"plain", "none"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.encryption.dump());
        SmtpPeer peer(c.mode, *files_);
        // Each round has a new peer, usually on a new port, so the settings are rebuilt from
        // nothing and no encryption type carries over from the round before.
        clear_settings();
        configure(peer.port());
        // configure() has just written "none", so the row has to be deleted to test the default.
        // The session is ended so that the send starts with a fresh one.
        if (c.encryption.is_null()) {
            auto& s = store::session();
            s.begin();
            s.execute("DELETE FROM system_configs WHERE config_key = 'encryption_type'");
            s.commit();
            store::end_session();
        } else {
            settings({{"encryption_type", c.encryption}});
        }
        const std::size_t before = files_->mails().size();
        auto [ok, error] = quick("reader@example.com", std::nullopt);
        EXPECT_TRUE(ok) << error.value_or("");
        EXPECT_EQ(files_->mails().size(), before + 1);
    }
    // A port that does not read becomes 587, where nothing listens.
    clear_settings();
    // The port 0 is only a filler: the smtp_port in the second argument replaces it before
    // anything is stored.
    configure(0, {{"smtp_port", "abc"}, {"smtp_host", "127.0.0.1"}});
    EXPECT_EQ(quick("reader@example.com", std::nullopt).second, "SMTP 连接失败，请检查配置");
}

TEST_F(MailSender, CertificateForAnotherHostIsRefusedBeforeSignIn) {
    SmtpPeer peer("ssl", *files_);
    // The same mode works with "localhost" in the transport test. Only the host name differs here,
    // so the refusal comes from the name check and not from an unknown issuer.
    configure(peer.port(), {{"encryption_type", "ssl"}, {"smtp_host", "127.0.0.1"}});
    EXPECT_EQ(quick("reader@example.com", std::nullopt).second, "SMTP 连接失败，请检查配置");
    // A failure before the mail is handed over leaves no log row.
    EXPECT_TRUE(logs().empty());
}

TEST_F(MailSender, TemplateMailArrivesAsMultipartWithEncodedHeaders) {
    SmtpPeer peer("starttls", *files_);
    configure(peer.port(), {{"encryption_type", "tls"}});
    ASSERT_TRUE(mail::init_default_email_templates());
    // The sharer's name holds markup, so raw and escaped use of the same value can be told apart
    // in the subject, the text part and the HTML part.
    const json data = {{"sharer_name", "<b>Eve</b>"},
                       {"base_name", "计划"},
                       {"base_description", "d"},
                       {"permission", "editor"},
                       {"base_link", "https://q.example.com/base/1"}};
    auto [ok, error] = quick("Reader@Example.com", "名", "share_invitation", data);
    ASSERT_TRUE(ok) << error.value_or("");
    const json mail = files_->mails().back();
    EXPECT_EQ(mail["content_type"], "multipart/alternative");
    // The To header keeps the address as the caller wrote it, while the log row checked below
    // holds it in lower case.
    EXPECT_EQ(mail["to"], "名 <Reader@Example.com>");
    EXPECT_EQ(mail["from"], "Quorvel 通知 <robot@example.com>");
    EXPECT_EQ(mail["mail_from"], "robot@example.com");
    // Subject and text take values raw; the HTML body escapes them.
    EXPECT_EQ(mail["subject"], "<b>Eve</b> 邀请您协作编辑多维表 - 计划");
    ASSERT_EQ(mail["parts"].size(), 2u);
    // The order matters: in multipart/alternative the last part is the preferred one, so HTML must
    // follow the plain text or mail programs would show the text.
    EXPECT_EQ(mail["parts"][0]["type"], "text/plain");
    EXPECT_EQ(mail["parts"][1]["type"], "text/html");
    for (const auto& part : mail["parts"]) EXPECT_EQ(part["encoding"], "base64");
    const std::string html = mail["parts"][1]["content"];
    EXPECT_NE(html.find("&lt;b&gt;Eve&lt;/b&gt; 邀请您协作编辑多维表"), std::string::npos);
    EXPECT_EQ(html.find("<b>Eve</b>"), std::string::npos);
    EXPECT_NE(mail["parts"][0]["content"].get<std::string>().find("<b>Eve</b>"), std::string::npos);
    const std::string raw = mail["raw"];
    // The peer's "subject" field is already decoded, so only the raw message can show that the
    // header travelled encoded.
    EXPECT_NE(raw.find("Subject: =?UTF-8?B?"), std::string::npos);

    auto rows = logs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "SENT");
    EXPECT_EQ(rows[0]["recipient_email"], "reader@example.com");
    EXPECT_EQ(rows[0]["recipient_name"], "名");
    EXPECT_EQ(rows[0]["template_key"], "share_invitation");

    // Only a plain-text body: one text/plain part; the log says "custom".
    ASSERT_TRUE(quick("reader@example.com", std::nullopt).first);
    EXPECT_EQ(files_->mails().back()["parts"].size(), 1u);
    EXPECT_EQ(logs().back()["template_key"], "custom");
}

TEST_F(MailSender, FailuresAndTheirLogRows) {
    SmtpPeer peer("plain", *files_);
    configure(peer.port(), {{"smtp_password", EmailConfigServiceToken("wrong")}});
    EXPECT_EQ(quick("reader@example.com", std::nullopt).second,
              zh("smtp_auth_failed_check_credentials"));
    // Nothing was offered to a recipient yet, so a failed sign-in is not logged. The refused
    // recipient below is the first failure to leave a row.
    EXPECT_TRUE(logs().empty());

    configure(peer.port());
    auto refused = quick("refuse@example.com", std::nullopt);
    EXPECT_FALSE(refused.first);
    ASSERT_TRUE(refused.second);
    // rfind with position 0 is a starts-with test. The message is built with an empty detail,
    // which leaves its fixed beginning; the peer's own reply follows it in the real error.
    EXPECT_EQ(refused.second->rfind(zh("smtp_recipient_refused", {""}), 0), 0u) << *refused.second;
    auto rows = logs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "FAILED");
    EXPECT_EQ(rows[0]["error_message"], *refused.second);

    settings({{"sender_email", "refuse-me@example.com"}});
    EXPECT_EQ(
        quick("reader@example.com", std::nullopt).second->rfind(zh("smtp_sender_refused", {""}), 0),
        0u);

    // Empty bodies and a switched-off service touch neither the network nor the log.
    EXPECT_EQ(quick("reader@example.com", std::nullopt, std::nullopt, json::object(), "").second,
              "email_content_empty");
    settings({{"email_enabled", false}});
    EXPECT_EQ(quick("reader@example.com", std::nullopt).second, "邮件服务未启用");
    // The two rows are the refused recipient and the refused sender. The failed sign-in, the empty
    // mail and the disabled service added none.
    EXPECT_EQ(logs().size(), 2u);
}

TEST_F(MailSender, LineBreaksInAddressesAndNamesInjectNothing) {
    SmtpPeer peer("plain", *files_);
    configure(peer.port());
    const std::size_t before = files_->mails().size();
    // One address for each character that could end or split an SMTP command: a line break, a
    // space, a closing bracket and a NUL. The last needs an explicit length, because building it
    // from a plain literal would stop at "a@ex".
    for (const std::string& to :
         {std::string("a@example.com\r\nRCPT TO:<x@example.com>"), std::string("a b@example.com"),
          std::string("a@example.com>"), std::string("a@ex\0ample.com", 15)}) {
        auto r = quick(to, std::nullopt);
        EXPECT_FALSE(r.first);
        EXPECT_EQ(r.second, zh("email_send_failed", {"invalid email address"}));
    }
    // Comparing the peer's records shows that the addresses were rejected before any mail was
    // handed over, not merely reported as errors afterwards.
    EXPECT_EQ(files_->mails().size(), before);

    // Names are treated differently from addresses: a line break in one does not stop the mail,
    // but is turned into a blank.
    settings({{"sender_name", "Evil\r\nBcc: x@example.com"}});
    ASSERT_TRUE(quick("reader@example.com", "Ann\r\nBcc: y@example.com").first);
    const json mail = files_->mails().back();
    // The envelope decides who gets the mail, so it is checked as well as the headers: neither Bcc
    // address may appear among the recipients.
    EXPECT_EQ(mail["rcpt_tos"], json::array({"reader@example.com"}));
    const std::string raw = mail["raw"];
    EXPECT_EQ(raw.find("\r\nBcc:"), std::string::npos) << raw;
    // The name travels as one encoded word.
    EXPECT_EQ(mail["to"], "\"Ann Bcc: y@example.com\" <reader@example.com>");
}

TEST_F(MailSender, ScriptedPeerFailures) {
    // log_rows is 0 where the exchange ends before a mail is offered and 1 where it breaks during
    // the mail. An empty error means that the table does not fix the text; for "greeting" it is
    // built in the loop, since it contains the port.
    struct Case {
        const char* mode;
        const char* encryption;
        std::string error;
        std::size_t log_rows;
    } cases[] = {
        // A refused greeting: nothing more is said.
        {"greeting", "none", "", 0},
        // No STARTTLS on offer: the credentials never travel in clear.
        {"nostarttls", "tls", "SMTP 连接失败，请检查配置", 0},
        // The line drops where the end of the mail should be answered.
        {"dropdata", "none", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        SmtpPeer peer(c.mode, *files_);
        clear_settings();
        configure(peer.port(), {{"encryption_type", c.encryption}});
        {
            auto& s = store::session();
            s.begin();
            // Rows are counted per case, so those of the case before must go.
            s.execute("DELETE FROM email_logs");
            s.commit();
            store::end_session();
        }
        const std::size_t before = files_->mails().size();
        auto [ok, error] = quick("reader@example.com", std::nullopt);
        EXPECT_FALSE(ok);
        ASSERT_TRUE(error);
        if (std::string(c.mode) == "greeting") {
            EXPECT_EQ(*error,
                      zh("smtp_connection_failed", {"localhost", std::to_string(peer.port())}));
        }
        if (!c.error.empty()) {
            EXPECT_EQ(*error, c.error);
        }
        auto rows = logs();
        ASSERT_EQ(rows.size(), c.log_rows);
        if (c.log_rows) {
            EXPECT_EQ(rows[0]["status"], "FAILED");
            EXPECT_EQ(rows[0]["error_message"], *error);
        }
        int dropped = 0;
        auto mails = files_->mails();
        // Starts at the old size because the records are shared by all peers of the suite. In
        // "nostarttls" mode a record holds a command the client sent, and none of them may begin
        // with AUTH.
        for (std::size_t i = before; i < mails.size(); ++i) {
            if (mails[i].contains("dropped")) ++dropped;
            if (std::string(c.mode) == "nostarttls") {
                EXPECT_NE(mails[i]["command"].get<std::string>().rfind("AUTH", 0), 0u)
                    << "credentials sent in clear";
            }
        }
        // Exactly one, so the sender did not offer the mail again after the line dropped. A second
        // try could deliver it twice.
        EXPECT_EQ(dropped, std::string(c.mode) == "dropdata" ? 1 : 0);
    }
}

TEST_F(MailSender, MembershipMailThroughTheBaseRoute) {
    SmtpPeer peer("plain", *files_);
    configure(peer.port());
    ASSERT_TRUE(mail::init_default_email_templates());
    // The owner's name reaches the subject and both bodies of the invitation, so the line break
    // tests the headers and the markup tests the HTML.
    TestUser owner = make_user("editor", "Eve <b>\r\nBcc: spy@example.com");
    TestUser invitee = make_user("editor", "名");
    auto base = call("POST", "/api/bases", {{"name", "计划 <i>"}}, owner.token);
    ASSERT_EQ(base.status, 201) << base.body;
    const std::string base_id = base.body_json()["data"]["id"];
    // Taken after the base is created, so the single mail counted below can only come from adding
    // the member.
    const std::size_t before = files_->mails().size();
    auto added = call("POST", "/api/bases/" + base_id + "/members",
                      {{"email", invitee.email}, {"role", "editor"}}, owner.token);
    ASSERT_EQ(added.status, 201) << added.body;
    // The mail is there as soon as the response is, so the route sends it within the request.
    ASSERT_EQ(files_->mails().size(), before + 1);

    const json mail = files_->mails().back();
    EXPECT_EQ(mail["rcpt_tos"], json::array({invitee.email}));
    EXPECT_EQ(mail["to"], "名 <" + invitee.email + ">");
    EXPECT_EQ(mail["content_type"], "multipart/alternative");
    const std::string raw = mail["raw"];
    // Only the display name is an encoded word; the address stays plain.
    EXPECT_NE(raw.find("\r\nTo: =?UTF-8?B?5ZCN?= <" + invitee.email + ">\r\n"), std::string::npos)
        << raw;
    EXPECT_NE(raw.find("\r\nSubject: =?UTF-8?B?"), std::string::npos);
    EXPECT_EQ(raw.find("\r\nBcc:"), std::string::npos) << raw;
    ASSERT_EQ(mail["parts"].size(), 2u);
    EXPECT_EQ(mail["parts"][0]["type"], "text/plain");
    EXPECT_EQ(mail["parts"][1]["type"], "text/html");
    for (const auto& part : mail["parts"]) EXPECT_EQ(part["encoding"], "base64");
    const std::string subject = mail["subject"];
    EXPECT_NE(subject.find("邀请您协作编辑多维表 - 计划 <i>"), std::string::npos) << subject;
    EXPECT_EQ(subject.find_first_of("\r\n"), std::string::npos);
    const std::string html = mail["parts"][1]["content"];
    EXPECT_NE(html.find("计划 &lt;i&gt;"), std::string::npos);
    EXPECT_NE(html.find("Eve &lt;b&gt;"), std::string::npos);
    // This searches the whole HTML body, so the share_invitation template itself must not use
    // plain <i> or <b> tags, or both checks fail although the values are escaped.
    EXPECT_EQ(html.find("<i>"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);

    auto rows = logs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "SENT");
    EXPECT_EQ(rows[0]["template_key"], "share_invitation");
    EXPECT_EQ(rows[0]["recipient_name"], "名");
    // Adding a member also stores a notification for the invitee. It is marked SENT along with the
    // mail, and its content holds the base name escaped, like the HTML body.
    auto notes = in_session([&] {
        return store::select_rows(store::session(), "notifications", "recipient_user_id = ?",
                                  {invitee.id});
    });
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["status"], "SENT");
    EXPECT_EQ(notes[0]["template_key"], "share_invitation");
    EXPECT_NE(notes[0]["content"].get<std::string>().find("计划 &lt;i&gt;"), std::string::npos);
}

}  // namespace
