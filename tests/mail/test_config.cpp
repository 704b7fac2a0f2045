// SMTP settings as the senders read them: the transport from `encryption_type`, the port, the
// password cipher, the enabled check and the link base.
#include <cstdio>
#include <fstream>

#include "mail/smtp_client.h"
#include "mail_fixture.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::mail_tests;
using mail::EmailConfigService;

namespace {

// Apart from the cipher round trip and the disabled check, the tests write settings rows, read
// them back through EmailConfigService inside in_session, and compare the result. SetUp runs once
// per test, not once per table entry, so the loops that need a clean slate call clear_settings
// themselves.
class MailConfig : public MailTest {};

// Without an encryption_type row the answer is TLS, even though the stored flags say the opposite.
// A value that is present but not text, such as 1, doesn't fall back to that default: both flags
// come out false. Text is trimmed and compared without case, so " SSL " counts as ssl.
TEST_F(MailConfig, TransportFollowsEncryptionType) {
    struct Case {
        const char* name;
        json rows;
        bool tls, ssl;
    } cases[] = {
        {"absent, stored flags ignored",
         {{"smtp_use_ssl", true}, {"smtp_use_tls", false}},
         true,
         false},
        {"tls", {{"encryption_type", "tls"}}, true, false},
        {"ssl", {{"encryption_type", "ssl"}}, false, true},
        {"SSL with blanks", {{"encryption_type", " SSL "}}, false, true},
        {"not a text", {{"encryption_type", 1}}, false, false},
        {"other", {{"encryption_type", "none"}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_settings();
        settings(c.rows);
        // The lambda returns its JSON by value, so the result outlives the session that in_session
        // ends on the way out.
        json smtp = in_session([] { return EmailConfigService::get_smtp_config(); });
        EXPECT_EQ(smtp["use_tls"], c.tls);
        EXPECT_EQ(smtp["use_ssl"], c.ssl);
        EXPECT_EQ(smtp["timeout"], 30);
    }
}

// Text that is no number gives the usual port of the transport: "abc" under tls becomes 587 and ""
// under ssl 465. A stored 0 is not treated like such text: under tls it ends as 25, under ssl as
// 465. Other numbers are kept, whether stored as text or as a number.
TEST_F(MailConfig, PortIsAWholeNumberOrTheTransportDefault) {
    struct Case {
        json stored;
        const char* encryption;
        int port;
    } cases[] = {{"465", "ssl", 465}, {"abc", "tls", 587}, {0, "tls", 25},
                 {0, "ssl", 465},     {2525, "tls", 2525}, {"", "ssl", 465}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        clear_settings();
        settings({{"smtp_port", c.stored}, {"encryption_type", c.encryption}});
        // The stored value passes through both the reader and smtp_settings_from, so the port
        // checked is the one handed to the client.
        auto client = in_session(
            [] { return mail::smtp_settings_from(EmailConfigService::get_smtp_config()); });
        EXPECT_EQ(client.port, c.port);
    }
    clear_settings();
    // With no rows at all the reader itself already answers 587.
    EXPECT_EQ(in_session([] { return EmailConfigService::get_smtp_config(); })["port"], 587);
}

TEST_F(MailConfig, PasswordIsDecipheredElseSentAsStored) {
    // The reader is given no secret, so this one has to equal the secret the fixture's application
    // is configured with.
    const std::string token = EmailConfigService::encrypt_password("s3cret", "test-secret");
    settings({{"smtp_password", token}, {"smtp_host", "mx"}, {"sender_email", "a@example.com"}});
    json smtp = in_session([] { return EmailConfigService::get_smtp_config(); });
    EXPECT_EQ(smtp["password"], "s3cret");
    EXPECT_EQ(smtp["host"], "mx");

    // A token made under a different secret can't be deciphered, so it comes back unchanged, just
    // like a password stored in plain text.
    const std::string other = EmailConfigService::encrypt_password("old", "earlier-secret");
    // No clearing here: each pass overwrites only smtp_password, and the sender_email row written
    // above is still needed below.
    for (const std::string& stored : {std::string("plain-pass"), other}) {
        settings({{"smtp_password", stored}});
        EXPECT_EQ(in_session([] { return EmailConfigService::get_smtp_config(); })["password"],
                  stored);
    }
    // No sender name is stored, so the default name appears. Comparing the whole object also
    // catches an extra key.
    json sender = in_session([] { return EmailConfigService::get_sender_config(); });
    EXPECT_EQ(sender, json({{"email", "a@example.com"}, {"name", "Quorvel"}}));
    // Nothing but the readers' own keys leave the flat map's narrower views.
    EXPECT_EQ(in_session([] { return EmailConfigService::get_email_config(); })["from_name"],
              "Quorvel");
}

// Runs the reference Fernet of Debian's python3-cryptography: "decrypt SECRET TOKEN" prints the
// plain text, "encrypt SECRET TEXT" a token; the key is the URL-safe Base64 SHA-256 of the secret.
std::string reference_fernet(const std::string& op, const std::string& secret,
                             const std::string& value) {
    // The script lives in this directory, so it must stay in scope until the child process has
    // finished.
    TempDir dir;
    const std::string script = dir.path() + "/fernet.py";
    // The stream is a temporary, closed at the end of this statement, so the script is completely
    // on disk before Python opens it. A failed decryption prints a marker, which keeps it apart
    // from the empty output of a script that never got that far.
    std::ofstream(script) << "import base64, hashlib, sys\n"
                             "from cryptography.fernet import Fernet\n"
                             "op, secret, value = sys.argv[1], sys.argv[2], sys.argv[3]\n"
                             "f = Fernet(base64.urlsafe_b64encode(hashlib.sha256("
                             "secret.encode()).digest()))\n"
                             "try:\n"
                             "    out = f.decrypt(value.encode()) if op == 'decrypt' else "
                             "f.encrypt(value.encode())\n"
                             "    sys.stdout.write(out.decode())\n"
                             "except Exception:\n"
                             "    sys.stdout.write('<refused>')\n";
    // The values hold no single quote, so they pass quoted as they are.
    const std::string cmd =
        "/usr/bin/python3 " + script + " '" + op + "' '" + secret + "' '" + value + "'";
    std::string out;
    // If the pipe can't be opened the result stays empty.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// A Fernet token holds a random vector, so two tokens for the same text differ and can't be
// compared. Instead each side decrypts what the other encrypted. The password mixes multi-byte
// characters, a blank and punctuation to show that its bytes survive.
TEST_F(MailConfig, CipherAgreesWithTheReferenceFernet) {
    const std::string secret = "test-secret", password = "密码 p@ss:word";
    const std::string ours = EmailConfigService::encrypt_password(password, secret);
    EXPECT_EQ(reference_fernet("decrypt", secret, ours), password);
    EXPECT_EQ(reference_fernet("decrypt", "another-secret", ours), "<refused>");

    const std::string theirs = reference_fernet("encrypt", secret, password);
    // Stops here on an empty token, because size() - 5 below would wrap around to a huge index.
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(EmailConfigService::decrypt_password(theirs, secret), password);
    EXPECT_EQ(EmailConfigService::decrypt_password(theirs, "another-secret"), std::nullopt);
    // One flipped character of the signature or cipher text is refused, never half-read.
    for (std::size_t at : {theirs.size() - 5, theirs.size() / 2}) {
        // The password is 16 bytes, padded to 32, which makes a token of 89 bytes or 120
        // characters. Index 115 then falls in the signature and index 60 in the cipher text.
        std::string damaged = theirs;
        // An 'A' turns into 'B' and anything else into 'A', so the character is sure to change.
        damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
        EXPECT_EQ(EmailConfigService::decrypt_password(damaged, secret), std::nullopt) << at;
    }
}

TEST_F(MailConfig, EnabledNeedsTheSwitchAndEveryRequiredSetting) {
    const json complete = {{"smtp_host", "mx"},
                           {"smtp_username", "u"},
                           {"smtp_password", "p"},
                           {"sender_email", "a@example.com"}};
    // The switch is read by meaning, not by JSON type: " OFF ", "0" and "no" are off like false,
    // and so is an empty text.
    struct Case {
        json enabled;
        bool on;
    } cases[] = {{true, true}, {1, true},     {"yes", true},  {"false", false}, {" OFF ", false},
                 {"0", false}, {"no", false}, {false, false}, {0, false},       {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enabled.dump());
        clear_settings();
        // Any group counts for the enabled check.
        settings(complete, "basic");
        settings({{"email_enabled", c.enabled}});
        EXPECT_EQ(in_session([] { return EmailConfigService::is_email_enabled(); }), c.on);
    }
    // One setting is blanked at a time with the switch on, so a false answer can only come from
    // that setting. Blanks alone count as missing.
    for (const char* missing : {"smtp_host", "smtp_username", "smtp_password", "sender_email"}) {
        SCOPED_TRACE(missing);
        clear_settings();
        json rows = complete;
        rows[missing] = "  ";
        settings(rows);
        settings({{"email_enabled", true}});
        EXPECT_FALSE(in_session([] { return EmailConfigService::is_email_enabled(); }));
    }
    // Rows of another group are invisible to the transport reader.
    clear_settings();
    // The host is stored, but under "basic", so the transport reader answers with an empty text.
    settings(complete, "basic");
    EXPECT_EQ(in_session([] { return EmailConfigService::get_smtp_config(); })["host"], "");
}

TEST_F(MailConfig, FrontendUrl) {
    struct Case {
        json domain, legacy;
        const char* url;
    } cases[] = {{"example.com/", nullptr, "https://example.com"},
                 {" http://intra.local:8080// ", nullptr, "http://intra.local:8080"},
                 {nullptr, "app.example.org", "https://app.example.org"},
                 {"   ", "app.example.org", "https://app.example.org"},
                 {nullptr, nullptr, "http://localhost:5000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        clear_settings();
        // A null in the table means that the row is not written at all, rather than stored as
        // null.
        if (!c.domain.is_null()) settings({{"system_domain", c.domain}}, "basic");
        if (!c.legacy.is_null()) settings({{"frontend_url", c.legacy}}, "basic");
        EXPECT_EQ(in_session([] { return EmailConfigService::get_frontend_url(); }), c.url);
    }
}

// SetUp has left no settings, so the refusal arrives as a result object with an error code, not as
// an exception.
TEST_F(MailConfig, TestConfigRefusesWhenDisabled) {
    json r = in_session([] { return EmailConfigService::test_config(); });
    EXPECT_EQ(r, json({{"success", false},
                       {"error", "email_service_not_enabled_configuration_incomplete"}}));
}

}  // namespace
