// The account routes end to end: sign-up, sign-in, refresh, profile, password change, sign-out,
// forgotten password; the token check's plain 401 replies and the authenticate guard's refusals.
#include <regex>

#include "access/tokens.h"
#include "accounts_fixture.h"
#include "core/settings.h"
#include "core/users.h"
#include "mail/services.h"
#include "store/database.h"
#include "store/schema.h"
#include "support/smtp_peer.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::accounts_tests;

namespace {

// Walks users through the account routes over HTTP and compares each reply's status, message and
// error code, then looks behind the replies into the database, the cache and the token functions.
// Apart from the revocation check, each test registers its own user from a fresh address, takes
// the tokens out of the reply and spends them in later calls, so the order of calls within a test
// matters. A refusal has one of two shapes, and each has its helper: the token check's plain body
// with a request_id, and the common envelope with a code and a translated message. A MailCapture
// in scope points the stored mail settings at a local SMTP peer, from which the tests read the
// links.
class FlowTest : public AccountsTest {};

// Compares the whole body, so an extra or a missing field fails as well. The message is compared
// as the bare key, not as its translation.
void expect_plain_401(const HttpReply& r, const std::string& message, const std::string& error) {
    EXPECT_EQ(r.status, 401) << r.body;
    json b = r.body_json();
    EXPECT_EQ(b, json({{"success", false},
                       {"message", message},
                       {"error", error},
                       {"request_id", b["request_id"]}}));
    // The comparison above takes request_id from the reply itself, since its value can't be known
    // beforehand, and would therefore pass for a missing one (indexing a non-const json adds a
    // null). This line catches that.
    EXPECT_TRUE(b["request_id"].is_string() && !b["request_id"].get<std::string>().empty());
    EXPECT_FALSE(b.contains("code"));
}

// The message is compared with the translation of the key. Leaving out the last argument is a
// check of its own: the reply must then have no error field at all, rather than an error that goes
// unnoticed.
void expect_envelope(const HttpReply& r, int status, const std::string& key,
                     const json& error = nullptr) {
    EXPECT_EQ(r.status, status) << r.body;
    json b = r.body_json();
    EXPECT_EQ(b["success"], false);
    EXPECT_EQ(b["code"], status);
    EXPECT_EQ(b["message"], zh(key)) << r.body;
    if (error.is_null())
        EXPECT_FALSE(b.contains("error")) << r.body;
    else
        EXPECT_EQ(b["error"], error);
}

// Mail for the account flow goes to a plain SMTP peer of this test.
struct MailCapture {
    SmtpPeerFiles files;
    // Declared after files because members are built in declaration order and the peer takes files
    // in its constructor.
    SmtpPeer peer{"plain", files};
    // The peer is already built when this body runs, so its port can go into the settings. An
    // object of this type has to exist before the request whose mail is wanted.
    MailCapture() {
        mail::init_default_email_templates();
        auto& s = store::session();
        s.begin();
        for (auto& [key, value] :
             std::vector<std::pair<std::string, json>>{{"email_enabled", true},
                                                       {"smtp_host", "localhost"},
                                                       {"smtp_port", peer.port()},
                                                       {"smtp_username", "mailer"},
                                                       {"smtp_password", "Pa55word"},
                                                       {"sender_email", "robot@example.com"},
                                                       {"encryption_type", "none"}})
            core::set_config(s, key, value, "email");
        s.commit();
        store::end_session();
    }
    // Deletes the whole email group instead of putting earlier values back, so no mail setting
    // stored before or during the capture outlives it.
    ~MailCapture() {
        auto& s = store::session();
        s.begin();
        s.execute("DELETE FROM system_configs WHERE config_group = 'email'");
        s.commit();
        store::end_session();
    }
    // The text part of the last mail.
    std::string last_text() const {
        // Reads what the peer's files hold at this moment, so call it after the request that sends
        // the mail. With no mail, or none with a plain text part, the result is empty and the
        // caller's pattern match then fails.
        auto mails = files.mails();
        if (mails.empty()) return "";
        for (const auto& part : mails.back()["parts"])
            if (part["type"] == "text/plain") return part["content"];
        return "";
    }
};

// One user goes through every stage, and the password moves from Passw0rdA to NewPassw0rd to
// Reset3dPass. Each stage needs the tokens or the password the one before it left behind, so steps
// can't be reordered on their own.
TEST_F(FlowTest, SignUpSignInRefreshProfilePasswordSignOutAndReset) {
    const std::string ip = fresh_ip();
    // The capitals matter: the reply must carry the address in lower case, while sign-in must
    // still accept it as typed here.
    const std::string email = fresh_email("Flow.User");
    json reg = register_user(email, "Passw0rdA", ip);
    EXPECT_EQ(reg["message"], zh("register_success"));
    const std::string lower_email = core::lower(email);
    EXPECT_EQ(reg["data"]["user"]["email"], lower_email);
    EXPECT_EQ(reg["data"]["tokens"]["token_type"], "Bearer");
    // In seconds: the session timeout of 60 minutes gives 60 * 60 = 3600.
    EXPECT_EQ(reg["data"]["tokens"]["expires_in"], 3600);
    const std::string user_id = reg["data"]["user"]["id"];

    // Sign in with the address in another letter case.
    json in = login(email, "Passw0rdA", ip);
    EXPECT_EQ(in["message"], zh("login_success"));
    std::string access = in["data"]["tokens"]["access_token"];
    std::string refresh = in["data"]["tokens"]["refresh_token"];
    // The refresh below overwrites access. This copy of the sign-in token is kept to show later
    // that a password change revokes it along with the refreshed one.
    const std::string first_access = access;

    auto me = call("GET", "/api/auth/me", nullptr, {}, ip, access);
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(me.body_json()["data"]["id"], user_id);
    EXPECT_EQ(me.body_json()["message"], zh("fetched_successfully"));

    // The refresh token travels as the bearer token, not in a body. The reply has the token fields
    // directly under data, without the tokens level that sign-in uses.
    auto ref = call("POST", "/api/auth/refresh", nullptr, {}, ip, refresh);
    ASSERT_EQ(ref.status, 200) << ref.body;
    EXPECT_EQ(ref.body_json()["data"]["token_type"], "Bearer");
    EXPECT_EQ(ref.body_json()["data"]["expires_in"], 3600);
    access = ref.body_json()["data"]["access_token"];

    auto upd = call("PUT", "/api/auth/me", {{"name", "Tessa"}, {"avatar", "https://x.test/a.png"}},
                    {}, ip, access);
    ASSERT_EQ(upd.status, 200) << upd.body;
    EXPECT_EQ(upd.body_json()["data"]["name"], "Tessa");
    EXPECT_EQ(upd.body_json()["data"]["avatar"], "https://x.test/a.png");
    auto bad_avatar = call("PUT", "/api/auth/me", {{"avatar", "ftp://x"}}, {}, ip, access);
    EXPECT_EQ(bad_avatar.status, 422);
    EXPECT_EQ(bad_avatar.body_json()["details"][0],
              json({{"field", "avatar"}, {"message", zh("avatar_url_invalid")}}));
    // An explicit null clears the avatar, whereas the ftp address above is refused as a value.
    auto cleared = call("PUT", "/api/auth/me", {{"avatar", nullptr}}, {}, ip, access);
    EXPECT_TRUE(cleared.body_json()["data"]["avatar"].is_null());

    // Password change: a wrong old password leaves an activity entry; the right one revokes every
    // token.
    auto wrong =
        call("PUT", "/api/auth/password",
             {{"old_password", "Nope1234A"}, {"new_password", "NewPassw0rd"}}, {}, ip, access);
    expect_envelope(wrong, 400, "old_password_incorrect", "invalid_old_password");
    auto changed =
        call("PUT", "/api/auth/password",
             {{"old_password", "Passw0rdA"}, {"new_password", "NewPassw0rd"}}, {}, ip, access);
    ASSERT_EQ(changed.status, 200) << changed.body;
    {
        // Ordered by id, so the failed attempt comes before the successful change. Exactly two
        // rows also means that sign-up, sign-in and the profile edits left none under this user's
        // id in this table.
        auto rows = store::select_rows(store::session(), "operation_history", "resource_id = ?",
                                       {user_id}, "id");
        store::end_session();
        // Stops the test here when rows are missing, because the next lines index into the result.
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0]["operation_type"], "password_change_failed");
        EXPECT_EQ(rows[1]["operation_type"], "password_changed");
    }
    for (const auto& t : {access, first_access})
        expect_plain_401(call("GET", "/api/auth/me", nullptr, {}, ip, t),
                         "token_been_revoked_log_again", "token_revoked");
    expect_plain_401(call("POST", "/api/auth/refresh", nullptr, {}, ip, refresh),
                     "token_been_revoked_log_again", "token_revoked");
    // The same revoked token meets the other check on this route: the guard answers with the
    // envelope and a general message, not with token_revoked.
    expect_envelope(call("GET", "/api/users/search", nullptr, {}, ip, access), 401,
                    "invalid_authentication_token", "unauthorized");
    // The old password must stop working. The last argument is the status the helper expects.
    login(email, "Passw0rdA", ip, 401);

    // New sign-in, sign-out, and the signed-out token is refused.
    in = login(email, "NewPassw0rd", ip);
    access = in["data"]["tokens"]["access_token"];
    // A token issued after the password change has to pass the guard that has just turned the
    // older one down.
    EXPECT_EQ(call("GET", "/api/users/search", nullptr, {}, ip, access).status, 200);
    auto out = call("POST", "/api/auth/logout", nullptr, {}, ip, access);
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(out.body_json()["message"], zh("logged_out_successfully"));
    // A second sign-out with the same token isn't answered as a success: the token is checked
    // first and is already revoked.
    expect_plain_401(call("POST", "/api/auth/logout", nullptr, {}, ip, access),
                     "token_been_revoked_log_again", "token_revoked");
    in = login(email, "NewPassw0rd", ip);
    // Left valid on purpose until after the reset, where it must turn out to be revoked.
    access = in["data"]["tokens"]["access_token"];

    // Forgotten password: the link travels in the mail alone; the token works once.
    MailCapture capture;
    auto forgot =
        call("POST", "/api/auth/forgot-password",
             {{"email", email}, {"captcha", captcha_code("forgot_password", ip)}}, {}, ip);
    ASSERT_EQ(forgot.status, 200) << forgot.body;
    EXPECT_EQ(forgot.body_json()["message"],
              zh("if_email_registered_password_reset_email_will_sent"));
    // Holds the mail's whole text, not the link alone. The match object keeps iterators into this
    // string, so it has to stay alive and unchanged while m is in use.
    const std::string link = capture.last_text();
    std::smatch m;
    // The token must be exactly 43 letters, digits, dashes or underscores. The white space
    // demanded after it makes a longer token fail instead of being cut to 43.
    ASSERT_TRUE(
        std::regex_search(link, m, std::regex("/reset-password\\?token=([A-Za-z0-9_-]{43})\\s")))
        << link;
    // Newest first and limited to one row, so this is the notification of the request just made.
    auto stored = store::select_rows(store::session(), "notifications",
                                     "recipient_user_id = ? AND template_key = ?",
                                     {user_id, "password_reset"}, "created_at DESC", 1);
    store::end_session();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["status"], "SENT");
    // The stored copy must not hold what the mail holds: a token kept here would let whoever can
    // read the table set a new password. The columns checked next are searched for the token
    // itself, so a link in another form would be noticed too.
    EXPECT_FALSE(stored[0]["extra_metadata"].contains("reset_link"));
    for (const char* column : {"title", "content", "content_text"})
        EXPECT_EQ(stored[0][column].get<std::string>().find(std::string(m[1])), std::string::npos);
    const std::string reset_token = m[1];
    auto reset = call("POST", "/api/auth/reset-password",
                      {{"token", reset_token}, {"new_password", "Reset3dPass"}}, {}, ip);
    ASSERT_EQ(reset.status, 200) << reset.body;
    // Repeats the request that has just succeeded, so only the used-up token can be the reason for
    // the refusal.
    expect_envelope(call("POST", "/api/auth/reset-password",
                         {{"token", reset_token}, {"new_password", "Reset3dPass"}}, {}, ip),
                    400, "reset_token_invalid_expired", "invalid_token");
    // Sessions from before the reset end with it.
    expect_plain_401(call("GET", "/api/auth/me", nullptr, {}, ip, access),
                     "token_been_revoked_log_again", "token_revoked");
    in = login(email, "Reset3dPass", ip);
    // The reset changed the password of the same account and did not make a new one.
    EXPECT_EQ(in["data"]["user"]["id"], user_id);

    // An unknown address answers like a known one and still consumes the captcha.
    const std::string code = captcha_code("forgot_password", ip);
    auto unknown = call("POST", "/api/auth/forgot-password",
                        {{"email", "nobody@example.com"}, {"captcha", code}}, {}, ip);
    EXPECT_EQ(unknown.status, 200);
    // The cache key is "captcha:auth:", the purpose, a colon and the client address. If an unknown
    // address left the captcha in place, the two cases could be told apart by trying the answer
    // again.
    EXPECT_FALSE(cache::cache().get("captcha:auth:forgot_password:" + ip).has_value());
}

TEST_F(FlowTest, SignUpMailCarriesAWorkingVerificationLink) {
    // Has to come before the sign-up, since that request sends the mail.
    MailCapture capture;
    const std::string ip = fresh_ip();
    json reg = register_user(fresh_email("verify.me"), "Passw0rdA", ip);
    const std::string user_id = reg["data"]["user"]["id"];
    const std::string text = capture.last_text();
    std::smatch m;
    // The host and port are part of the pattern, so the link must be absolute, with the base
    // address that applies in this fixture.
    ASSERT_TRUE(std::regex_search(
        text, m, std::regex("http://localhost:5000/verify-email\\?token=([A-Za-z0-9_-]{43})\\s")))
        << text;
    const std::string token = m[1];
    auto stored = store::select_rows(store::session(), "notifications",
                                     "recipient_user_id = ? AND template_key = ?",
                                     {user_id, "user_registration"}, "created_at DESC", 1);
    store::end_session();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_FALSE(stored[0]["extra_metadata"].contains("verification_link"));
    // As with the reset mail, the stored notification may hold neither the link nor its token.
    for (const char* column : {"title", "content", "content_text"})
        EXPECT_EQ(stored[0][column].get<std::string>().find(token), std::string::npos) << column;
    // Sent without a bearer token: the token in the link is enough to verify the address.
    auto verified = call("GET", "/api/auth/verify-email?token=" + token, nullptr, {}, ip);
    ASSERT_EQ(verified.status, 200) << verified.body;
    EXPECT_EQ(verified.body_json()["data"]["email_verified"], true);
    // The link works once. A second visit is an error, even though the address is verified by
    // then.
    expect_envelope(call("GET", "/api/auth/verify-email?token=" + token, nullptr, {}, ip), 400,
                    "verification_token_invalid", "invalid_token");
}

// The order of the checks shows in the replies. The malformed bodies have no captcha and are still
// refused for their fields, so the captcha is only asked for once the body is valid.
TEST_F(FlowTest, SignUpRefusals) {
    const std::string ip = fresh_ip();
    const std::string email = fresh_email("dup");
    register_user(email, "Passw0rdA", ip);
    // Only the letter case could differ from the first sign-up, so an address counts as taken
    // however it is written.
    json again = register_user(core::lower(email), "Passw0rdA", ip, 409);
    EXPECT_EQ(again["message"], zh("email_already_registered"));
    EXPECT_EQ(again["error"], "email_already_exists");

    auto post = [&](const json& body) { return call("POST", "/api/auth/register", body, {}, ip); };
    expect_envelope(post(json::object()), 400, "request_body_empty_2");
    auto unknown = post({{"email", fresh_email("u")}, {"password", "Passw0rdA"}, {"extra", 1}});
    EXPECT_EQ(unknown.status, 422);
    EXPECT_EQ(unknown.body_json()["details"],
              json::array({{{"field", "extra"}, {"message", "Unknown field."}}}));
    // A name of nothing but spaces is treated as missing.
    auto blank = post({{"email", fresh_email("u")}, {"password", "Passw0rdA"}, {"name", "   "}});
    EXPECT_EQ(blank.body_json()["details"][0]["message"], zh("name_required"));
    // Both fields are reported in one reply, the address first. password1 is long enough and has a
    // small letter and a digit, so only the capital is missing.
    auto weak = post({{"email", "not-an-email"}, {"password", "password1"}});
    EXPECT_EQ(weak.body_json()["details"],
              json::array({{{"field", "email"}, {"message", zh("email_invalid")}},
                           {{"field", "password"}, {"message", zh("password_need_uppercase")}}}));
    expect_envelope(post({{"email", fresh_email("u")}, {"password", "Passw0rdA"}}), 403,
                    "enter_captcha", "captcha_required");
    // No captcha is waiting for this address at this point, so the reason after the colon is the
    // expired one and not a wrong answer.
    auto bad = post({{"email", fresh_email("u")}, {"password", "Passw0rdA"}, {"captcha", "ZZZZ"}});
    EXPECT_EQ(bad.status, 403);
    EXPECT_EQ(bad.body_json()["message"],
              zh("incorrect_captcha") + ": " + zh("captcha_expired_refresh_try_again"));
    EXPECT_EQ(bad.body_json()["error"], "captcha_invalid");
    auto text =
        server_->request("POST", "/api/auth/register", "email=x", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(text.status, 415);

    // A username alone names the user.
    auto named = post({{"email", fresh_email("n")},
                       {"password", "Passw0rdA"},
                       {"username", "uname"},
                       {"captcha", captcha_code("register", ip)}});
    ASSERT_EQ(named.status, 201) << named.body;
    EXPECT_EQ(named.body_json()["data"]["user"]["name"], "uname");
}

// Goes through the causes one by one: no token, an unreadable one, a changed one, one of the wrong
// type, an expired one and revoked ones. Wrong type and damage share one reply, so a caller can't
// tell them apart.
TEST_F(FlowTest, TokenLibraryCheckBodies) {
    const std::string ip = fresh_ip();
    json reg = register_user(fresh_email("tok"), "Passw0rdA", ip);
    const std::string user_id = reg["data"]["user"]["id"];
    const std::string refresh = reg["data"]["tokens"]["refresh_token"];
    const std::string access = reg["data"]["tokens"]["access_token"];

    expect_plain_401(call("GET", "/api/auth/me", nullptr, {}, ip),
                     "request_missing_authentication_token", "authorization_required");
    // Any scheme but Bearer would be read as a token of another kind; here Token gets the same
    // reply as a missing header.
    expect_plain_401(server_->request("GET", "/api/auth/me", "", {{"Authorization", "Token abc"}}),
                     "request_missing_authentication_token", "authorization_required");
    expect_plain_401(call("GET", "/api/auth/me", nullptr, {}, ip, "not.a.token"), "invalid_token",
                     "invalid_token");
    expect_plain_401(call("GET", "/api/auth/me", nullptr, {}, ip, access + "x"), "invalid_token",
                     "invalid_token");
    // Types don't mix: a refresh token opens no profile, and the next check shows that an access
    // token can't be used to refresh.
    expect_plain_401(call("GET", "/api/auth/me", nullptr, {}, ip, refresh), "invalid_token",
                     "invalid_token");
    expect_plain_401(call("POST", "/api/auth/refresh", nullptr, {}, ip, access), "invalid_token",
                     "invalid_token");
    // The negative lifetime puts the expiry before the present, while the token is otherwise well
    // formed, so expiry is the only reason to refuse it.
    const std::string expired = access::create_token(user_id, "access", -5, {{"token_version", 0}});
    expect_plain_401(call("GET", "/api/auth/me", nullptr, {}, ip, expired),
                     "token_expired_log_again", "token_expired");

    // After signing out everywhere every earlier token is revoked, access and refresh alike.
    ASSERT_EQ(call("POST", "/api/auth/logout-all", nullptr, {}, ip, access).status, 200);
    expect_plain_401(call("GET", "/api/auth/me", nullptr, {}, ip, access),
                     "token_been_revoked_log_again", "token_revoked");
    expect_plain_401(call("POST", "/api/auth/refresh", nullptr, {}, ip, refresh),
                     "token_been_revoked_log_again", "token_revoked");
}

// Calls the check directly with a fixed id, so no account or request is involved. The cached
// version is removed at the start and at the end, because a leftover one would shift the numbers
// below.
TEST_F(FlowTest, RevocationCheckByVersionAndBlocklist) {
    const std::string uid = "5b0c6c8e-3c1d-4d8e-9f10-2a3b4c5d6e7f";
    cache::cache().remove(access::token_version_key(uid));
    // No version cached: version 0 or none passes.
    EXPECT_FALSE(access::is_token_revoked_by_claims("jti-a", uid, 0));
    // With nothing cached the count starts from 0, so two raises give 2. Tokens of version 0 and 1
    // are then revoked, and one of version 2 passes.
    access::raise_token_version(uid);
    access::raise_token_version(uid);
    EXPECT_EQ(access::current_token_version(uid), 2);
    EXPECT_TRUE(access::is_token_revoked_by_claims("jti-a", uid, 1));
    EXPECT_TRUE(access::is_token_revoked_by_claims("jti-a", uid, 0));
    EXPECT_FALSE(access::is_token_revoked_by_claims("jti-a", uid, 2));
    // A blocklist row refuses the token whatever its version.
    store::insert_row(store::session(), "token_blocklist",
                      {{"jti", "jti-b"},
                       {"token_type", "access"},
                       {"user_id", uid},
                       {"expires_at", "2999-01-01 00:00:00"}});
    store::end_session();
    // Version 2 is the current one and would pass by itself, so the refusal must come from the
    // row.
    EXPECT_TRUE(access::is_token_revoked_by_claims("jti-b", uid, 2));
    cache::cache().remove(access::token_version_key(uid));
}

TEST_F(FlowTest, AuthenticateRefusals) {
    const std::string ip = fresh_ip();
    json reg = register_user(fresh_email("auth"), "Passw0rdA", ip);
    const std::string user_id = reg["data"]["user"]["id"];
    const std::string access = reg["data"]["tokens"]["access_token"];
    const std::string refresh = reg["data"]["tokens"]["refresh_token"];
    auto search = [&](const std::string& token) {
        return call("GET", "/api/users/search", nullptr, {}, ip, token);
    };
    EXPECT_EQ(search(access).status, 200);
    // Besides the envelope, this checks that request_id is absent, which tells the guard's reply
    // from the plain 401.
    auto refused = [&](const HttpReply& r, const std::string& key) {
        expect_envelope(r, 401, key, "unauthorized");
        EXPECT_FALSE(r.body_json().contains("request_id"));
    };
    refused(search(""), "invalid_authentication_token");
    // The scheme alone, with no token after it, counts as an invalid token.
    refused(server_->request("GET", "/api/users/search", "", {{"Authorization", "Bearer"}}),
            "invalid_authentication_token");
    refused(search(refresh), "invalid_authentication_token");
    refused(search(access::create_token(user_id, "access", -5)),
            "authentication_token_expired_log_again");
    // The id has the right form but belongs to no user, which gets its own message. The next
    // token's subject doesn't have the form of a user id and is refused as invalid.
    refused(search(access::create_token("8d3b9c4e-1f2a-4b5c-9d6e-7f8091a2b3c4", "access", 60)),
            "user_does_not_exist");
    refused(search(access::create_token("client-app", "access", 60)),
            "invalid_authentication_token");

    // Changed in the database and not through a route, so the tokens themselves stay valid and the
    // refusals below come from the user's status.
    store::update_row(store::session(), "users", user_id, {{"status", "SUSPENDED"}});
    store::end_session();
    refused(search(access), "user_account_disabled");
    // The account routes' own check looks at the token only; verify-token and refresh look at the
    // user.
    EXPECT_EQ(call("GET", "/api/auth/me", nullptr, {}, ip, access).status, 200);
    expect_envelope(call("GET", "/api/auth/verify-token", nullptr, {}, ip, access), 401,
                    "user_account_disabled", "unauthorized");
    expect_envelope(call("POST", "/api/auth/refresh", nullptr, {}, ip, refresh), 401,
                    "user_account_disabled", "unauthorized");
    // The password and the captcha are both right, so the account's status is the only reason
    // left.
    auto disabled = call("POST", "/api/auth/login",
                         {{"email", reg["data"]["user"]["email"]},
                          {"password", "Passw0rdA"},
                          {"captcha", captcha_code("login", ip)}},
                         {}, ip);
    expect_envelope(disabled, 401, "account_disabled_contact_administrator",
                    "authentication_failed");
}

}  // namespace
