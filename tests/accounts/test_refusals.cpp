// Every refusal of the account routes and of the user directory with its exact envelope, and the
// directory's search matching its query as written and only within the caller's own bases.
#include "accounts_fixture.h"
#include "support/refusals.h"
#include "util/uuid.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::accounts_tests;

namespace {

// Drives the server over HTTP through a table of bad requests, then through a set of directory
// queries. The first test registers one account and sends the rows in order with its token,
// comparing each reply with the envelope its row expects. Since the rows share that account, a row
// that wrongly succeeded could disturb later ones, so the test ends by checking the name and
// signing in with the first password. The second test registers two accounts and compares what
// searches and a batch lookup return for them.
class AccountRefusals : public AccountsTest {};

// Rows fill this by position, so the member order is part of the table: a new member belongs at
// the end with a default, or existing rows shift their values. A row that sets a late member must
// spell out the ones before it, as the signed-out search row does to reach `signed_in`.
struct Case {
    std::string method, path;
    json body;
    RefusalEnvelope want;
    std::string detail = "";  // a 422: the member its one `details` entry names
    // When set, these bytes are sent exactly as they are and `body` is ignored. An empty string
    // still counts as set, which is how the empty PUT body differs from a request that has no
    // body.
    std::optional<std::string> raw = std::nullopt;
    std::string content_type = "application/json";
    bool signed_in = true;
};

// The explicit length keeps the text past the U+0000: 9 characters, the NUL and "x" make 11. Built
// from the literal alone, the string would stop at the NUL and become the ordinary password
// "Passw0rdA", which these rows could not expect to be refused.
const std::string kNulPassword("Passw0rdA\0x", 11);

TEST_F(AccountRefusals, EveryRouteAnswersItsRefusalsExactly) {
    const std::string ip = fresh_ip();
    const std::string email = fresh_email("refuse");
    json reg = register_user(email, "Passw0rdA", ip);
    const std::string token = reg["data"]["tokens"]["access_token"];
    const std::string user_id = reg["data"]["user"]["id"];

    // `key` is the translation key of the message, not the message itself; rows that give no third
    // argument pass an empty error word.
    auto plain = [](int status, const std::string& key, const std::string& error = "") {
        return RefusalEnvelope{status, zh(key), error, false};
    };
    const RefusalEnvelope unsupported = {415, zh("http_error"), "http_error", true};
    const RefusalEnvelope malformed = {400, zh("bad_request"), "bad_request", true};
    const RefusalEnvelope invalid = {422, zh("validation_error"), "validation_error", false};
    json many = json::array();
    // All 101 entries repeat one real user's id, so the length of the list is what is left to
    // refuse, and the row also shows that repeats are counted one by one.
    for (int i = 0; i < 101; ++i) many.push_back(user_id);

    // The generated emails and ids are fixed once, when the table is built. A null `body` means
    // that none is sent, while `json::object()` is sent as "{}".
    const std::vector<Case> cases = {
        // Bodies: foreign content types, unreadable or empty JSON.
        {"POST", "/api/auth/register", nullptr, unsupported, "", R"({"email":"a@b.cd"})",
         "text/plain"},
        {"POST", "/api/auth/register", nullptr, unsupported, "", "email=a%40b.cd",
         "application/x-www-form-urlencoded"},
        {"POST", "/api/auth/login", nullptr, unsupported, "", "--b\r\n\r\n--b--\r\n",
         "multipart/form-data; boundary=b"},
        {"POST", "/api/auth/register", nullptr, malformed, "", R"({"email":)"},
        {"POST", "/api/auth/login", nullptr, malformed, "", "{"},
        {"PUT", "/api/auth/me", nullptr, malformed, "", ""},
        {"POST", "/api/auth/register", json::object(), plain(400, "request_body_empty_2")},
        {"PUT", "/api/auth/password", json::array(), plain(400, "request_body_empty_2")},
        // Schemas: undeclared members, nulls, wrong types, and texts holding U+0000.
        {"POST",
         "/api/auth/register",
         {{"email", fresh_email("r")}, {"password", "Passw0rdA"}, {"x", 1}},
         invalid,
         "x"},
        {"POST",
         "/api/auth/register",
         {{"email", fresh_email("r")}, {"password", kNulPassword}},
         invalid,
         "password"},
        {"POST",
         "/api/auth/register",
         {{"email", fresh_email("r")}, {"password", "Passw0rdA"}, {"name", std::string("a\0", 2)}},
         invalid,
         "name"},
        {"POST", "/api/auth/login", {{"email", email}, {"password", 5}}, invalid, "password"},
        {"PUT", "/api/auth/me", {{"name", nullptr}}, invalid, "name"},
        {"PUT", "/api/auth/me", {{"avatar", "ftp://x"}}, invalid, "avatar"},
        {"PUT",
         "/api/auth/password",
         {{"old_password", "Passw0rdA"}, {"new_password", kNulPassword}},
         invalid,
         "new_password"},
        {"POST",
         "/api/auth/reset-password",
         {{"token", "t"}, {"new_password", kNulPassword}},
         invalid,
         "new_password"},
        // The routes' own refusals.
        {"POST",
         "/api/auth/register",
         {{"email", fresh_email("r")}, {"password", "Passw0rdA"}},
         plain(403, "enter_captcha", "captcha_required")},
        {"POST",
         "/api/auth/login",
         {{"email", email}, {"password", "Passw0rdA"}},
         plain(403, "enter_captcha", "captcha_required")},
        {"PUT",
         "/api/auth/password",
         {{"old_password", "Wr0ngPassw"}, {"new_password", "Passw0rdB"}},
         plain(400, "old_password_incorrect", "invalid_old_password")},
        {"GET", "/api/auth/check-email?email=%20", nullptr, plain(400, "provide_email_address")},
        {"GET", "/api/auth/verify-email", nullptr, plain(400, "provide_verification_token")},
        {"GET", "/api/auth/verify-email?token=nope", nullptr,
         plain(400, "verification_token_invalid", "invalid_token")},
        {"POST",
         "/api/auth/forgot-password",
         {{"email", " "}},
         plain(400, "provide_email_address")},
        {"POST",
         "/api/auth/reset-password",
         {{"token", "nope"}, {"new_password", "Passw0rdB"}},
         plain(400, "reset_token_invalid_expired", "invalid_token")},
        // The user directory.
        {"GET", "/api/users/search", nullptr,
         plain(401, "invalid_authentication_token", "unauthorized"), "", std::nullopt, "", false},
        {"GET", "/api/users/" + util::uuid4(), nullptr, plain(404, "user_does_not_exist")},
        {"GET", "/api/users/not-an-id", nullptr, plain(404, "user_does_not_exist")},
        {"GET", "/api/users/search?base_id=" + util::uuid4(), nullptr,
         plain(403, "no_permission_access_base", "forbidden")},
        {"GET", "/api/users/search?base_id=not-an-id", nullptr,
         plain(403, "no_permission_access_base", "forbidden")},
        {"POST", "/api/users/batch", json::object(), plain(400, "missing_user_id_list")},
        {"POST", "/api/users/batch", {{"ids", "x"}}, plain(400, "ids_array")},
        {"POST", "/api/users/batch", {{"ids", many}}, plain(400, "search_most_users_time")},
        {"POST", "/api/users/batch", nullptr, unsupported, "", R"({"ids":[]})", "text/plain"},
        {"POST", "/api/users/batch", nullptr, malformed, "", "{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            c.method + " " + c.path + " " +
            (c.raw ? *c.raw : c.body.dump(-1, ' ', false, json::error_handler_t::replace)));
        // A new forwarded address for every row keeps anything the server counts by address from
        // building up down the table.
        std::map<std::string, std::string> headers{{"X-Forwarded-For", fresh_ip()}};
        if (c.signed_in) headers["Authorization"] = "Bearer " + token;
        // The empty raw body still goes out as application/json, so its row tests the reading of
        // JSON and not the content type. Bodiless GET rows carry no such header.
        if (c.raw || !c.body.is_null()) headers["Content-Type"] = c.content_type;
        const HttpReply r = server_->request(
            c.method, c.path, c.raw ? *c.raw : (c.body.is_null() ? "" : c.body.dump()), headers);
        expect_refusal(r, c.want);
        if (!c.detail.empty()) {
            const json details = r.body_json().value("details", json());
            // A reply without `details` yields null here and fails with its body printed, before
            // the index below is reached. The assertion leaves the whole test, so later rows are
            // not run.
            ASSERT_TRUE(details.is_array() && details.size() == 1) << r.body;
            EXPECT_EQ(details[0]["field"], c.detail);
        }
    }
    // The profile and the password are as they were.
    json me = call("GET", "/api/auth/me", nullptr, {}, ip, token).body_json()["data"];
    EXPECT_EQ(me["name"], "Tess");
    // Would fail if one of the refused password changes had taken effect.
    login(email, "Passw0rdA", fresh_ip());
}

TEST_F(AccountRefusals, DirectorySearchMatchesTheQueryAsWrittenWithinOwnBases) {
    const std::string ip = fresh_ip();
    // This stem holds both "_" and "%", so a search that took them as wildcards would show itself
    // by returning b as well.
    json a = register_user(fresh_email("dir_pct%"), "Passw0rdA", ip);
    json b = register_user(fresh_email("dirplain"), "Passw0rdA", ip);
    const std::string token = a["data"]["tokens"]["access_token"];
    const std::string b_token = b["data"]["tokens"]["access_token"];
    const std::string a_id = a["data"]["user"]["id"], b_id = b["data"]["user"]["id"];
    // `query` is appended as it is, so callers must percent-encode it themselves: "%25" arrives as
    // "%". The large page keeps a match from being left off the first page.
    auto search = [&](const std::string& query, const std::string& who) {
        HttpReply r = call("GET", "/api/users/search?per_page=100&" + query, nullptr, {}, ip, who);
        EXPECT_EQ(r.status, 200) << r.body;
        const json users = r.body_json()["data"]["users"];
        std::vector<std::string> ids;
        for (const auto& u : users) ids.push_back(u["id"]);
        return ids;
    };
    // "%" and "_" stand for themselves; b's address holds neither.
    EXPECT_EQ(search("query=dir_pct%25", token), std::vector<std::string>{a_id});
    EXPECT_EQ(search("query=%25", token), std::vector<std::string>{a_id});
    // Other accounts may hold "_" too, so just b's absence is checked; an empty result passes as
    // well.
    for (const auto& id : search("query=_", token)) EXPECT_NE(id, b_id);

    // A base of the caller's lists its members; another's base is refused (see the table above).
    HttpReply made = call("POST", "/api/bases", {{"name", "Dir"}}, {}, ip, b_token);
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string base = made.body_json()["data"]["id"];
    EXPECT_EQ(search("base_id=" + base, b_token), std::vector<std::string>{b_id});
    // The base exists this time, yet a gets the same 403 as for the unknown ids in the table.
    EXPECT_EQ(call("GET", "/api/users/search?base_id=" + base, nullptr, {}, ip, token).status, 403);

    // Batch entries that are no ids name no user.
    HttpReply batch =
        call("POST", "/api/users/batch", {{"ids", {nullptr, 5, "x", b_id}}}, {}, ip, token);
    ASSERT_EQ(batch.status, 200) << batch.body;
    // Of the four entries null, 5, "x" and b's id, one user remains; the size is asserted first
    // because the next line indexes the list.
    ASSERT_EQ(batch.body_json()["data"].size(), 1u);
    EXPECT_EQ(batch.body_json()["data"][0]["id"], b_id);

    // A page whose offset would not fit a whole number is empty.
    json far = call("GET", "/api/users/search?page=9223372036854775807", nullptr, {}, ip, token)
                   .body_json();
    // The page number is 2^63 - 1, so multiplying it by a page size of even 2 passes the signed
    // 64-bit range. The list must be present and empty, not null.
    EXPECT_EQ(far["data"]["users"], json::array());
}

}  // namespace
