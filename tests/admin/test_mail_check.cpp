// The SMTP check and the test mail against a real SMTP peer (aiosmtpd) over plain text,
// STARTTLS and TLS from the first byte, with a certificate made for this run alone; a greeting
// refusal and a silent peer come from a socket stub in the same script.
#include <chrono>
#include <regex>
#include <sstream>

#include "admin_fixture.h"
#include "support/smtp_peer.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::admin_tests;

namespace {

using Peer = SmtpPeer;

// Gives each test an administrator and an environment that trusts the run's certificate, while the
// peer's files are shared by the whole suite. Received mails therefore pile up across tests, which
// is why tests compare counts before and after or look at the last mail.
class MailCheck : public AdminTest {
  public:
    // A static function here hides the one in AdminTest, so GoogleTest calls only this one and the
    // base version must be called by hand. TearDownTestSuite undoes the steps in reverse order.
    static void SetUpTestSuite() {
        AdminTest::SetUpTestSuite();
        dir_ = new SmtpPeerFiles();
    }
    static void TearDownTestSuite() {
        delete dir_;
        AdminTest::TearDownTestSuite();
    }

  protected:
    void SetUp() override {
        admin_ = make_user("admin");
        // OpenSSL takes its trusted certificates from the file named by SSL_CERT_FILE. Pointing it
        // at the run's own certificate lets the TLS cases pass with verification on.
        trust_ = std::make_unique<ScopedEnv>(Env{{"SSL_CERT_FILE", dir_->cert()}});
    }
    void TearDown() override {
        // Restores the environment before the base class cleans up, so the variable does not
        // outlive the test.
        trust_.reset();
        AdminTest::TearDown();
    }

    static json settings(int port, bool tls, bool ssl, const std::string& password = "Pa55word",
                         const std::string& host = "localhost") {
        return {{"smtp_host", host},
                {"smtp_port", port},
                {"smtp_username", "mailer"},
                {"smtp_password", password},
                {"smtp_use_tls", tls},
                {"smtp_use_ssl", ssl},
                {"from_email", "sender@example.com"}};
    }
    HttpReply verify(const json& body) {
        return call("POST", "/api/admin/email/verify-config", body, admin_.token);
    }
    // Takes the body by value because it adds the recipient; the caller's settings stay as they
    // were and can be sent again.
    HttpReply send(json body, const std::string& to = "reader@example.com") {
        body["test_email"] = to;
        return call("POST", "/api/admin/email/test", body, admin_.token);
    }
    static std::vector<json> mails() { return dir_->mails(); }

    TestUser admin_;
    std::unique_ptr<ScopedEnv> trust_;
    static SmtpPeerFiles* dir_;
};

SmtpPeerFiles* MailCheck::dir_ = nullptr;

TEST_F(MailCheck, CheckAndTestMailSucceedOverEveryTransport) {
    // The last case sets both flags against a peer that speaks TLS from the first byte and must
    // succeed, so smtp_use_ssl wins over smtp_use_tls.
    struct Case {
        std::string mode;
        bool tls, ssl;
    } cases[] = {{"plain", false, false},
                 {"starttls", true, false},
                 {"ssl", false, true},
                 {"ssl", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + (c.tls ? " tls" : ""));
        Peer peer(c.mode, *dir_);
        expect_reply(verify(settings(peer.port(), c.tls, c.ssl)), 200,
                     zh("email_configuration_verified_successfully"));
        // Counted after the check and just before the test mail, so the one extra mail belongs to
        // the send.
        const std::size_t before = mails().size();
        expect_reply(send(settings(peer.port(), c.tls, c.ssl)), 200,
                     zh("test_email_sent_to", "reader@example.com"));
        EXPECT_EQ(mails().size(), before + 1);
    }
    // The mail of the last case stands for the rest; its text does not depend on the transport.
    json mail = mails().back();
    EXPECT_EQ(mail["mail_from"], "sender@example.com");
    EXPECT_EQ(mail["rcpt_tos"], json::array({"reader@example.com"}));
    EXPECT_EQ(mail["from"], "Quorvel <sender@example.com>");
    EXPECT_EQ(mail["subject"], "Quorvel 邮件配置测试");
    std::vector<std::string> lines;
    std::stringstream body(mail["body"].get<std::string>());
    // The body travels in canonical form (CR LF line ends).
    for (std::string line; std::getline(body, line);) {
        // getline splits at LF only, so the CR of each CR LF pair is still at the end of the line
        // and has to go before the texts are compared.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Trailing blank lines were dropped above, so 12 counts the text itself, including the four
    // blank separators at 1, 3, 8 and 10. This assertion also keeps the indexes below in range.
    ASSERT_EQ(lines.size(), 12u) << mail["body"];
    EXPECT_EQ(lines[0], "您好！");
    EXPECT_EQ(lines[2], "这是一封测试邮件，用于验证 Quorvel 系统的邮件配置是否正确。");
    EXPECT_EQ(lines[4], "配置信息：");
    // The port differs from run to run and the time from mail to mail, so these two lines are
    // matched by pattern.
    EXPECT_TRUE(std::regex_match(lines[5], std::regex("- SMTP 服务器：localhost:\\d+")))
        << lines[5];
    EXPECT_EQ(lines[6], "- 发件人：sender@example.com");
    EXPECT_TRUE(std::regex_match(
        lines[7], std::regex("- 发送时间：\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC")))
        << lines[7];
    EXPECT_EQ(lines[9], "如果您收到此邮件，说明邮件配置已成功生效。");
    EXPECT_EQ(lines[11], "此邮件由系统自动发送，请勿回复。");
    for (int i : {1, 3, 8, 10}) EXPECT_EQ(lines[static_cast<std::size_t>(i)], "");
    // The test mail leaves its operation-log entry; the check leaves none.
    auto entries =
        rows("operation_logs", "user_id = ? AND action = ?", {admin_.id, "config_change"});
    // One entry for each of the four sends. The administrator is made anew for each test, so
    // entries of other tests do not count.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(json::parse(entries[0]["new_value"].get<std::string>()),
              json({{"action", "send_test_email"}, {"test_email", "reader@example.com"}}));
}

TEST_F(MailCheck, SenderNameIsAnEncodedDisplayName) {
    Peer peer("plain", *dir_);
    json body = settings(peer.port(), false, false);
    // The comma and the quotes would break an unquoted display name and the other letters are not
    // ASCII. The raw header must therefore hold a Base64 encoded word, and the decoded form a
    // quoted name with its inner quotes escaped.
    body["from_name"] = "Zoë, \"Ops\" 团队";
    ASSERT_EQ(send(body).status, 200);
    json mail = mails().back();
    EXPECT_NE(mail["raw_from"].get<std::string>().find("=?UTF-8?B?"), std::string::npos);
    EXPECT_EQ(mail["from"], "\"Zoë, \\\"Ops\\\" 团队\" <sender@example.com>");
    // A null sender name falls back to "Quorvel", as if the key were absent.
    body["from_name"] = nullptr;
    ASSERT_EQ(send(body).status, 200);
    EXPECT_EQ(mails().back()["from"], "Quorvel <sender@example.com>");
}

TEST_F(MailCheck, RefusalsMapToTheirKeys) {
    // Three peers run side by side, because the cases need a server that works, one that refuses
    // at the greeting and one that speaks TLS at once.
    Peer plain("plain", *dir_), greeting("greeting", *dir_), tls("ssl", *dir_);
    const std::string bad_check = "invalid_email_config", bad_send = "send_test_email_failed";
    // The check and the test mail may report the same fault differently: for a wrong password the
    // check names the authentication, the test mail only a connection error. An empty check_key
    // skips the check, since a refused recipient can show up only when a mail is sent.
    struct Case {
        std::string name;
        json body;
        std::string check_key, send_key;
        std::string to = "reader@example.com";
    } cases[] = {
        {"greeting", settings(greeting.port(), false, false),
         "connect_smtp_server_check_server_address_port",
         "connect_smtp_server_check_server_address_port"},
        {"password", settings(plain.port(), false, false, "wrong"),
         "smtp_authentication_failed_check_username_password",
         "smtp_connection_error_check_configuration"},
        {"recipient", settings(plain.port(), false, false), "", "recipient_address_was_rejected",
         "refuse@example.com"},
        {"no starttls", settings(plain.port(), true, false),
         "smtp_connection_error_check_configuration", "smtp_connection_error_check_configuration"},
        {"host", settings(25, false, false, "Pa55word", "no-such-host.invalid"),
         "verification_failed_try_again_later", "sending_failed_try_again_later"},
        {"refused port", settings(free_port(), false, false), "verification_failed_try_again_later",
         "sending_failed_try_again_later"},
        {"host name mismatch", settings(tls.port(), false, true, "Pa55word", "127.0.0.1"),
         "verification_failed_try_again_later", "sending_failed_try_again_later"},
    };
    const std::size_t before = mails().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.check_key.empty()) expect_reply(verify(c.body), 400, zh(c.check_key), bad_check);
        expect_reply(send(c.body, c.to), 400, zh(c.send_key), bad_send);
    }
    // A certificate that this run does not trust.
    {
        // Overrides the fixture's variable until the closing brace. The same peer and host would
        // pass with the trusted file, so the failure is due to the certificate alone.
        ScopedEnv distrust(Env{{"SSL_CERT_FILE", "/nonexistent/ca.pem"}});
        expect_reply(verify(settings(tls.port(), false, true)), 400,
                     zh("verification_failed_try_again_later"), bad_check);
    }
    // Compared once at the end: not one of the refused sends may have delivered a mail.
    EXPECT_EQ(mails().size(), before);
}

TEST_F(MailCheck, SilentPeerTimesOut) {
    Peer silent("silent", *dir_);
    const auto start = std::chrono::steady_clock::now();
    expect_reply(verify(settings(silent.port(), false, false)), 400,
                 zh("verification_failed_try_again_later"), "invalid_email_config");
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the check really waited for the peer instead of failing at once,
    // the upper bound that it gives up by itself. The steady clock keeps changes of the system
    // time out of the measurement.
    EXPECT_GE(waited, std::chrono::seconds(9));
    EXPECT_LE(waited, std::chrono::seconds(20));
}

TEST_F(MailCheck, StoredTokenIsDecipheredForTheTestMailOnly) {
    Peer peer("plain", *dir_);
    auto w =
        call("PUT", "/api/admin/settings",
             {{"configs", {{{"key", "smtp_password"}, {"value", "Pa55word"}, {"group", "email"}}}}},
             admin_.token);
    ASSERT_EQ(w.status, 200) << w.body;
    // The settings route returns a token in place of the password. The check passes this token on
    // as if it were the password, so the peer refuses it; the test mail deciphers it first and
    // signs in.
    const std::string token = w.body_json()["data"]["configs"][0]["value"];
    EXPECT_NE(token, "Pa55word");
    expect_reply(verify(settings(peer.port(), false, false, token)), 400,
                 zh("smtp_authentication_failed_check_username_password"), "invalid_email_config");
    expect_reply(send(settings(peer.port(), false, false, token)), 200,
                 zh("test_email_sent_to", "reader@example.com"));
}

TEST_F(MailCheck, BodiesAreCheckedBeforeAnyConnection) {
    // A working peer on purpose: a bad body that slipped through could deliver a mail, and the
    // count at the end would show it.
    Peer peer("plain", *dir_);
    const std::size_t before = mails().size();
    // Returns valid settings with one key replaced or added, so that a refusal can be traced to
    // that key.
    auto with = [&](const char* key, const json& value) {
        json b = settings(peer.port(), false, false);
        b[key] = value;
        return b;
    };
    struct Case {
        std::string name;
        json body;
        int status;
        std::string message;
        // Compared in order as well as content: for "line breaks" from_email has to come before
        // from_name. It stays empty for the 400 cases, whose details are not looked at.
        std::vector<std::string> fields;  // the details entries expected
    } cases[] = {
        {"empty", json::object(), 400, zh("request_body_empty_2"), {}},
        {"empty host", with("smtp_host", ""), 400, zh("missing_required_field", "smtp_host"), {}},
        {"port zero", with("smtp_port", 0), 422, zh("validation_error"), {"smtp_port"}},
        {"port text", with("smtp_port", "abc"), 422, zh("validation_error"), {"smtp_port"}},
        {"port too big", with("smtp_port", 70000), 422, zh("validation_error"), {"smtp_port"}},
        {"tls text", with("smtp_use_tls", "yes"), 422, zh("validation_error"), {"smtp_use_tls"}},
        {"bad sender", with("from_email", "nobody"), 422, zh("validation_error"), {"from_email"}},
        {"unknown", with("smtp_timeout", 3), 422, zh("validation_error"), {"smtp_timeout"}},
        {"line breaks",
         [&] {
             // The line breaks try to add a header of their own. Both fields are spoiled at once
             // to show that one reply lists both.
             json b = with("from_name", "Ops\r\nBcc: victim@example.com");
             b["from_email"] = "a@example.com\nBcc: x@example.com";
             return b;
         }(),
         422,
         zh("validation_error"),
         {"from_email", "from_name"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = verify(c.body);
        expect_reply(r, c.status, c.message);
        if (!c.fields.empty()) {
            std::vector<std::string> fields;
            const json details = r.body_json()["details"];
            for (const auto& d : details) fields.push_back(d["field"]);
            EXPECT_EQ(fields, c.fields) << r.body;
        }
        auto s = send(c.body.is_object() && !c.body.empty() ? c.body : json::object());
        // send adds test_email, so an empty body is no longer empty when it arrives. It fails on
        // its missing fields with 422, where the check answers 400.
        if (c.body.empty())
            expect_reply(s, 422, zh("validation_error"));
        else
            expect_reply(s, c.status, c.message);
    }
    json b = settings(peer.port(), false, false);
    // The recipient is set directly here because this field itself carries the line break; the
    // other settings are valid.
    b["test_email"] = "x@example.com\r\nBcc: victim@example.com";
    auto r = call("POST", "/api/admin/email/test", b, admin_.token);
    expect_reply(r, 422, zh("validation_error"));
    EXPECT_EQ(r.body_json()["details"][0]["field"], "test_email");
    EXPECT_EQ(mails().size(), before);
}

}  // namespace
