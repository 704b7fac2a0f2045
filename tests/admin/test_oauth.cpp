// Client applications: registration, the token endpoint's replies and refusals, secret reset,
// revocation into the blocklist and the Redis set, deletion, the audit log and the limits.
#include <regex>
#include <set>

#include "admin_fixture.h"
#include "cache/redis.h"
#include "util/fernet.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::admin_tests;

namespace {

// Binds the cases below to the admin fixture. Each case creates its own administrator and
// applications, so the counts checked on audit rows and tokens are taken per application id, not
// over the whole table.
class OAuthApps : public AdminTest {};

// Gives the actions of one application's audit log, oldest first. Sorting by id after created_at
// keeps a fixed order for entries that share a timestamp.
std::vector<std::string> audit_actions(const std::string& app_id) {
    std::vector<std::string> out;
    for (const auto& e :
         AdminTest::rows("api_app_audit_logs", "app_id = ?", {app_id}, "created_at, id"))
        out.push_back(e["action"]);
    return out;
}

// Builds an Authorization header value: the pair "id:secret" in base64 after the word Basic. The
// id must hold no colon, because a reader splits the pair at the first one; client ids are "oa_"
// and hex digits, so they qualify.
std::string basic(const std::string& id, const std::string& secret) {
    return "Basic " + util::base64_encode(id + ":" + secret, false);
}

// Registers one application from untidy input, follows its secret through the reply, the database
// and the logs, then tries bodies that must be refused and callers or ids that must not get
// through.
TEST_F(OAuthApps, RegistrationFiltersBasesAndScopes) {
    auto admin = make_user("admin");
    const std::string base = create_base(admin);
    // The same base id in capitals, to show how registration treats two spellings of one UUID. The
    // cast to unsigned char is needed because std::toupper is undefined for negative char values.
    const std::string upper = [&] {
        std::string u = base;
        for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return u;
    }();
    auto r =
        call("POST", "/api/oauth/apps",
             {{"app_name", "  Sync  "},
              {"allowed_bases", {base, "00000000-0000-4000-8000-000000000000", "nope", upper, 7}},
              {"scopes", {"base:read", "foo", " base:read ", "record:read"}},
              {"callback_url", "https://cb.example.com/x"}},
             admin.token);
    expect_reply(r, 201, zh("oauth_app_created"));
    json app = r.body_json()["data"];
    EXPECT_EQ(app["app_name"], "Sync");
    // Five entries were sent and two survive. The unknown UUID, the word "nope" and the number 7
    // are dropped without an error. The capital spelling is found as an existing base, yet it is
    // kept as sent and not merged with the first, which is why "Plan" appears twice in the names.
    EXPECT_EQ(app["allowed_bases"], json::array({base, upper}));
    EXPECT_EQ(app["allowed_base_names"], json::array({"Plan", "Plan"}));
    // Of four scopes sent, "foo" is dropped and the padded " base:read " adds no second entry, so
    // two remain.
    EXPECT_EQ(app["scopes"], json::array({"base:read", "record:read"}));
    EXPECT_EQ(app["owner_id"], admin.id);
    EXPECT_EQ(app["is_active"], true);
    EXPECT_TRUE(
        std::regex_match(app["client_id"].get<std::string>(), std::regex("oa_[0-9a-f]{32}")));
    const std::string secret = app["client_secret"];
    // 46 characters are the three of the "os_" prefix and 43 more.
    EXPECT_EQ(secret.size(), 46u);
    EXPECT_EQ(secret.rfind("os_", 0), 0u);
    auto stored = rows("oauth_apps", "id = ?", {app["id"]});
    ASSERT_EQ(stored.size(), 1u);
    const std::string hash = stored[0]["client_secret_hash"];
    // The stored form has three decimal parameters after "scrypt", then a 16-character
    // alphanumeric part and a hex part, separated by dollar signs. A change of hash format has to
    // be matched here.
    EXPECT_TRUE(
        std::regex_match(hash, std::regex("scrypt:\\d+:\\d+:\\d+\\$[A-Za-z0-9]{16}\\$[0-9a-f]+")))
        << hash;
    EXPECT_EQ(hash.find(secret), std::string::npos);

    auto one = call("GET", "/api/oauth/apps/" + app["id"].get<std::string>(), nullptr, admin.token);
    expect_reply(one, 200, zh("fetch_success"));
    // The secret is part of the registration reply but not of later reads, so a client that loses
    // it needs a reset.
    EXPECT_FALSE(one.body_json()["data"].contains("client_secret"));
    auto all = call("GET", "/api/oauth/apps", nullptr, admin.token).body_json()["data"];
    // Stops the test on an empty list, because the lines below index its first element.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0]["id"], app["id"]);
    EXPECT_FALSE(all[0].contains("client_secret"));
    auto bases = call("GET", "/api/oauth/bases", nullptr, admin.token).body_json()["data"];
    // Compares the whole object, so a further key in the reply would fail this check as well as a
    // wrong value.
    EXPECT_EQ(bases[0], json({{"id", base}, {"name", "Plan"}, {"owner_id", admin.id}}));

    // The operation log keeps no copy of the reply that holds the secret.
    auto logs = rows("operation_logs", "user_id = ? AND action = ? AND entity_type = ?",
                     {admin.id, "create", "oauth_app"});
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0]["new_value"].is_null());
    // The reads made above, of the application and of the lists, add nothing to its audit log;
    // registration is the single entry.
    EXPECT_EQ(audit_actions(app["id"]), std::vector<std::string>{"app_create"});

    // Bodies are kept as raw text with their own content type, since several of them are not valid
    // JSON or not JSON at all. The field is the one that the first entry of "details" must name.
    struct Case {
        std::string name;
        std::string body, content_type;
        std::string field;
    } cases[] = {
        {"no name", R"({"scopes":["base:read"]})", "application/json", "app_name"},
        {"blank name", R"({"app_name":"   "})", "application/json", "app_name"},
        {"name not text", R"({"app_name":5})", "application/json", "app_name"},
        {"not JSON", "app_name=x", "text/plain", "app_name"},
        {"malformed", "{\"app_name\":", "application/json", "app_name"},
        {"list body", "[1]", "application/json", "app_name"},
        {"long name", json({{"app_name", std::string(101, 'a')}}).dump(), "application/json",
         "app_name"},
        {"bases not list", R"({"app_name":"a","allowed_bases":"x"})", "application/json",
         "allowed_bases"},
        {"callback not text", R"({"app_name":"a","callback_url":1})", "application/json",
         "callback_url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = raw("POST", "/api/oauth/apps", c.body, c.content_type, admin.token);
        expect_reply(reply, 422, zh("validation_error"), "validation_error");
        EXPECT_EQ(reply.body_json()["details"][0]["field"], c.field);
        // A body that is plain text, cut short or a list counts as one without a name and gets the
        // "required" message. The name of 101 characters is reported on the same field but for
        // another reason, so its message is left out of the comparison.
        if (c.field == "app_name" && c.name != "long name") {
            EXPECT_EQ(reply.body_json()["details"][0]["message"], zh("oauth_app_name_required"));
        }
    }
    // Administrators only.
    auto editor = make_user("editor");
    // The editor is signed in, so the expected answer is 403 and not 401.
    for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/oauth/apps"}, {"POST", "/api/oauth/apps"}, {"GET", "/api/oauth/bases"}})
        EXPECT_EQ(call(m, p, json::object(), editor.token).status, 403);
    // A well-formed UUID that belongs to no application. Each route that takes an id must answer
    // 404 for it, and the last entry below shows that text which is no UUID gets the same reply
    // instead of an error.
    const std::string missing = "/api/oauth/apps/00000000-0000-4000-8000-000000000000";
    for (auto [m, p] :
         std::vector<std::pair<std::string, std::string>>{{"GET", missing},
                                                          {"PUT", missing},
                                                          {"DELETE", missing},
                                                          {"POST", missing + "/reset-secret"},
                                                          {"GET", missing + "/tokens"},
                                                          {"POST", missing + "/tokens/revoke"},
                                                          {"GET", missing + "/audit"},
                                                          {"GET", "/api/oauth/apps/not-an-id"}})
        expect_reply(call(m, p, json::object(), admin.token), 404, zh("oauth_app_not_found"),
                     "not_found");
}

// Sends requests that each differ from a working one in one respect, checks which refusals reach
// the audit log, then checks the granted scopes and the ways to pass credentials. The order
// matters, because the audit and token counts depend on what was sent before them.
TEST_F(OAuthApps, TokenEndpointRepliesAndRefusals) {
    auto admin = make_user("admin");
    json app = create_app(admin, json::array(), "record:read record:write");
    // This application has a valid id and secret and is then switched off, so its refusal below
    // can only come from its state.
    json idle = create_app(admin, json::array(), "record:read", "Idle");
    ASSERT_EQ(call("PUT", "/api/oauth/apps/" + idle["id"].get<std::string>(),
                   {{"is_active", false}}, admin.token)
                  .status,
              200);
    const std::string id = app["client_id"], secret = app["client_secret"];
    // The request that succeeds as it stands; the cases are made from copies of it.
    const json good = {
        {"grant_type", "client_credentials"}, {"client_id", id}, {"client_secret", secret}};
    // Returns a copy of the body with one key replaced, or removed when the value is null. The
    // body is taken by value, so "good" stays unchanged; with(good, "grant_type", nullptr) is a
    // request with no grant type at all.
    auto with = [&](json body, const char* key, const json& value) {
        if (value.is_null())
            body.erase(key);
        else
            body[key] = value;
        return body;
    };
    // The description column holds a message key that zh() turns into the expected text. An absent
    // id, an unknown id, a wrong secret and an inactive application share one error and one
    // description, so the reply doesn't tell a caller which of them applied.
    struct Case {
        std::string name;
        json body;
        int status;
        std::string error, description;
    } cases[] = {
        {"password grant", with(good, "grant_type", "password"), 400, "unsupported_grant_type",
         "oauth_unsupported_grant"},
        {"no grant", with(good, "grant_type", nullptr), 400, "unsupported_grant_type",
         "oauth_unsupported_grant"},
        {"no id", with(good, "client_id", nullptr), 401, "invalid_client", "oauth_invalid_client"},
        {"empty secret", with(good, "client_secret", ""), 401, "invalid_client",
         "oauth_invalid_client"},
        {"wrong secret", with(good, "client_secret", "os_wrong"), 401, "invalid_client",
         "oauth_invalid_client"},
        {"unknown id", with(good, "client_id", "oa_unknown"), 401, "invalid_client",
         "oauth_invalid_client"},
        {"inactive",
         with(with(good, "client_id", idle["client_id"]), "client_secret", idle["client_secret"]),
         401, "invalid_client", "oauth_invalid_client"},
        {"scope", with(good, "scope", "record:read table:write"), 403, "invalid_scope",
         "oauth_invalid_scope"},
        {"id not text", with(good, "client_id", 5), 401, "invalid_client", "oauth_invalid_client"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = token_request(c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        json b = r.body_json();
        EXPECT_EQ(b["error"], c.error);
        EXPECT_EQ(b["error_description"], zh(c.description));
        EXPECT_TRUE(b["request_id"].is_string());
        // Exactly three members: error, error_description and request_id. Anything added to the
        // refusal would break this count.
        EXPECT_EQ(b.size(), 3u) << r.body;
    }
    auto fails = rows("api_app_audit_logs", "app_id = ? AND action = ?", {app["id"], "token_fail"},
                      "created_at, id");
    // Of the nine cases only two leave an entry on this application: the wrong secret and the
    // excessive scope. The unsupported grants and the empty secret write none although the client
    // id is right, and an absent or unknown id has no application to be logged on.
    ASSERT_EQ(fails.size(), 2u);
    EXPECT_EQ(fails[0]["detail"], "invalid_client: 密钥校验失败");
    // The entry quotes the whole requested scope, including record:read, which the application
    // does hold; table:write is the part that caused the refusal.
    EXPECT_EQ(fails[1]["detail"], "invalid_scope: scope 越权: record:read table:write");
    EXPECT_TRUE(fails[0]["ip"].is_string());
    // The inactive application sent its correct secret, yet the entry reads like the one for a
    // wrong secret.
    EXPECT_EQ(rows("api_app_audit_logs", "app_id = ? AND action = ?", {idle["id"], "token_fail"})
                  .at(0)["detail"],
              "invalid_client: 密钥校验失败");
    // JSON that cannot be parsed is refused before the grant is looked at, so it gets the general
    // bad_request message and not unsupported_grant_type.
    expect_reply(raw("POST", "/api/oauth/token", "{\"grant_type\":", "application/json"), 400,
                 zh("bad_request"));

    // Scopes: the requested ones in ascending order, or every granted one.
    struct Scope {
        std::string requested, effective;
    } scopes[] = {{"record:read", "record:read"},
                  {"", "record:read record:write"},
                  {"record:write record:read record:write", "record:read record:write"}};
    for (const auto& s : scopes) {
        SCOPED_TRACE(s.requested);
        json body = good;
        if (!s.requested.empty()) body["scope"] = s.requested;
        auto r = token_request(body);
        ASSERT_EQ(r.status, 200) << r.body;
        json b = r.body_json();
        EXPECT_EQ(b["scope"], s.effective);
        EXPECT_EQ(b["token_type"], "Bearer");
        // A lifetime of 7200 seconds, with 7199 accepted too, so that a clock second ending while
        // the token is made doesn't fail the test.
        EXPECT_TRUE(b["expires_in"] == 7200 || b["expires_in"] == 7199) << b["expires_in"];
        EXPECT_TRUE(b["request_id"].is_string());
    }
    // HTTP Basic wins over body credentials; form bodies work too.
    auto r = token_request(with(good, "client_secret", "os_wrong"), "",
                           {{"Authorization", basic(id, secret)}});
    EXPECT_EQ(r.status, 200) << r.body;
    // The reverse of the request above: a good body with a wrong header must fail. Without it, an
    // endpoint that accepts whichever pair is valid would pass as well.
    r = token_request(good, "", {{"Authorization", basic(id, "os_wrong")}});
    EXPECT_EQ(r.status, 401) << r.body;
    // %3A is the encoded colon, so the scope arrives as "record:write", one of the two granted.
    r = raw("POST", "/api/oauth/token",
            "grant_type=client_credentials&client_id=" + id + "&client_secret=" + secret +
                "&scope=record%3Awrite",
            "application/x-www-form-urlencoded");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body_json()["scope"], "record:write");
    auto issued = rows("api_app_tokens", "app_id = ?", {app["id"]});
    // Five tokens: three from the scope loop, one through the Basic header and one from the form
    // body. The request refused with 401 between them adds neither a token nor a token_issue
    // entry.
    EXPECT_EQ(issued.size(), 5u);
    EXPECT_EQ(
        rows("api_app_audit_logs", "app_id = ? AND action = ?", {app["id"], "token_issue"}).size(),
        5u);

    // An application without scopes gets tokens with an empty scope.
    json bare = create_app(admin, json::array(), json::array(), "Bare");
    r = token_request({{"grant_type", "client_credentials"},
                       {"client_id", bare["client_id"]},
                       {"client_secret", bare["client_secret"]}});
    EXPECT_EQ(r.body_json()["scope"], "");
}

// Uses up the allowance of one address with requests that are themselves refused, then sends a
// valid one.
TEST_F(OAuthApps, TheSixtyFirstTokenRequestIsRefused) {
    auto admin = make_user("admin");
    json app = create_app(admin, json::array(), "base:read");
    // An address of its own keeps this count apart from the requests that other tests send.
    const std::string ip = fresh_ip();
    const json wrong = {{"grant_type", "password"}};
    // Refused requests count too: these 60 each get 400 for the grant type, and the next request,
    // which would otherwise earn a token, gets 429. The loop index is printed to show where the
    // limit set in if it came early.
    for (int i = 0; i < 60; ++i) ASSERT_EQ(token_request(wrong, ip).status, 400) << i;
    auto r = token_request({{"grant_type", "client_credentials"},
                            {"client_id", app["client_id"]},
                            {"client_secret", app["client_secret"]}},
                           ip);
    expect_reply(r, 429, zh("request_too_frequent", "1 分钟"), "too_many_requests");
}

// Takes one application through its whole life. The steps build on each other: the token counts
// and the exact audit sequence further down follow from the calls made here, so a call added in
// the middle changes both.
TEST_F(OAuthApps, SecretResetRevocationAndDeletion) {
    auto admin = make_user("admin");
    const std::string base = create_base(admin);
    json app = create_app(admin, {base}, "base:read");
    json other = create_app(admin, {base}, "base:read", "Other");
    const std::string app_id = app["id"], path = "/api/oauth/apps/" + app_id;
    // Issued under the first secret and left unrevoked until the revocation of all tokens, where
    // it is the one still counted.
    const std::string before_reset = app_token(app);

    auto r = call("POST", path + "/reset-secret", nullptr, admin.token);
    expect_reply(r, 200, zh("oauth_secret_reset"));
    const std::string fresh = r.body_json()["data"]["client_secret"];
    EXPECT_NE(fresh, app["client_secret"]);
    // The old secret stops working at once. This refusal is also the single token_fail entry in
    // the audit sequence below.
    EXPECT_EQ(token_request({{"grant_type", "client_credentials"},
                             {"client_id", app["client_id"]},
                             {"client_secret", app["client_secret"]}})
                  .status,
              401);
    // Later calls of app_token(app) take the secret from this object, so it has to carry the new
    // one.
    app["client_secret"] = fresh;
    // A reset closes the way to new tokens but leaves issued ones valid. The read is logged as
    // api_read and appears in the sequence below.
    EXPECT_EQ(call("GET", "/api/open/v1/bases", nullptr, before_reset).status, 200);
    auto reset_log =
        rows("operation_logs", "action = ? AND entity_id = ?", {"reset_secret", app_id});
    ASSERT_EQ(reset_log.size(), 1u);
    EXPECT_TRUE(reset_log[0]["new_value"].is_null());

    // One token, by id; a token of another application through this one's path.
    const std::string second = app_token(app);
    const std::string foreign = app_token(other);
    // Takes the payload between the two dots of the token and reads its jti. In "aaa.bbb.ccc" the
    // dots are at 3 and 7, so the part starts at 4 and is 7 - 3 - 1 = 3 characters long. The
    // signature isn't checked here.
    auto jti_of = [](const std::string& token) {
        auto payload = util::base64_decode(
            token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
        return json::parse(*payload)["jti"].get<std::string>();
    };
    r = call("POST", path + "/tokens/revoke", {{"jti", jti_of(second)}}, admin.token);
    expect_reply(r, 200, zh("oauth_token_revoked"));
    EXPECT_TRUE(r.body_json()["data"].is_null());
    expect_reply(call("GET", "/api/open/v1/bases", nullptr, second), 401,
                 zh("invalid_access_token"));
    // Revoking twice is refused with the same message text as the success; the status and the
    // error code tell the two apart. An unknown jti gets this reply as well.
    expect_reply(call("POST", path + "/tokens/revoke", {{"jti", jti_of(second)}}, admin.token), 404,
                 zh("oauth_token_revoked"), "not_found");
    expect_reply(call("POST", path + "/tokens/revoke", {{"jti", "no-such"}}, admin.token), 404,
                 zh("oauth_token_revoked"), "not_found");
    ASSERT_EQ(call("POST", path + "/tokens/revoke", {{"jti", jti_of(foreign)}}, admin.token).status,
              200);
    EXPECT_EQ(call("GET", "/api/open/v1/bases", nullptr, foreign).status, 401);
    auto block = rows("token_blocklist", "jti = ?", {jti_of(second)});
    ASSERT_EQ(block.size(), 1u);
    // The blocklist row carries the application's id in its user_id column, and token_type "app"
    // marks it as such.
    EXPECT_EQ(block[0]["user_id"], app_id);
    EXPECT_EQ(block[0]["token_type"], "app");
    // These checks are skipped when no Redis client is configured; the replies checked above must
    // hold either way.
    if (auto redis = cache::redis_client()) {
        EXPECT_EQ(redis->command({"SISMEMBER", "oauth:revoked_jti", jti_of(second)}), 1);
        // The expiry belongs to the whole set, as a Redis set has none for single members. It must
        // therefore last as long as the longest-lived token in it, 7200 seconds; the lower bound
        // allows 100 seconds for time passed since the revocation.
        const long long ttl = redis->command({"TTL", "oauth:revoked_jti"}).get<long long>();
        EXPECT_GE(ttl, 7100);
        EXPECT_LE(ttl, 7200);
    }

    // Revoking a token that has expired already keeps the set alive for the fresh ones.
    {
        // The endpoint issues tokens that are valid for two hours, so an expired one has to be
        // written straight into the table. The commit makes the row visible to the request that
        // follows, and the piece of the application id in its jti keeps it distinct between runs.
        auto& s = store::session();
        s.begin();
        store::insert_row(s, "api_app_tokens",
                          {{"jti", "expired-" + app_id.substr(0, 8)},
                           {"app_id", app_id},
                           {"scope", "base:read"},
                           {"expires_at", "2020-01-01 00:00:00.000000"}});
        s.commit();
        store::end_session();
    }
    ASSERT_EQ(call("POST", path + "/tokens/revoke", {{"jti", "expired-" + app_id.substr(0, 8)}},
                   admin.token)
                  .status,
              200);
    if (auto redis = cache::redis_client()) {
        // The remaining life of the expired token is below zero. Were that value given to the set,
        // Redis would delete the key and the fresh revocations in it, so the expiry must still be
        // near 7200.
        EXPECT_GE(redis->command({"TTL", "oauth:revoked_jti"}).get<long long>(), 7100);
    }
    EXPECT_EQ(call("GET", "/api/open/v1/bases", nullptr, second).status, 401);

    // All tokens, twice.
    r = call("POST", path + "/tokens/revoke", nullptr, admin.token);
    expect_reply(r, 200, zh("oauth_token_revoked"));
    EXPECT_EQ(r.body_json()["data"]["revoked"], 1);  // the one from before the reset
    EXPECT_EQ(call("GET", "/api/open/v1/bases", nullptr, before_reset).status, 401);
    // An empty object means the same as no body: without a jti, every remaining token of the
    // application is revoked. Nothing is left the second time, and the answer is a count of 0, not
    // a 404.
    r = call("POST", path + "/tokens/revoke", json::object(), admin.token);
    EXPECT_EQ(r.body_json()["data"]["revoked"], 0);
    auto listed = call("GET", path + "/tokens", nullptr, admin.token).body_json()["data"];
    // Revocation keeps the records. The three are the token from before the reset, the one revoked
    // by id and the expired one; the other application's token isn't listed here.
    ASSERT_EQ(listed.size(), 3u);
    for (const auto& t : listed) EXPECT_EQ(t["revoked"], true);
    // This list gives the scope as an array, while the token endpoint gives it as a string.
    EXPECT_EQ(listed[0]["scope"], json::array({"base:read"}));
    auto audit = call("GET", path + "/audit", nullptr, admin.token).body_json()["data"];
    std::vector<std::string> newest_first;
    for (const auto& e : audit) newest_first.push_back(e["action"]);
    // Read from the end, this is the order of the calls above. Calls made with revoked tokens and
    // revocations answered with 404 leave no entry. Three single revocations succeeded, yet this
    // application's log holds two token_revoke entries.
    EXPECT_EQ(newest_first,
              (std::vector<std::string>{"token_revoke_all", "token_revoke_all", "token_revoke",
                                        "token_revoke", "token_issue", "api_read", "token_fail",
                                        "secret_reset", "token_issue", "app_create"}));
    // Newest first, so entry 0 is the second call, which found no tokens left, and entry 1 the
    // first, which revoked one.
    EXPECT_EQ(audit[0]["detail"], "撤销全部令牌（0 个）");
    EXPECT_EQ(audit[1]["detail"], "撤销全部令牌（1 个）");
    EXPECT_EQ(audit[0]["ip"], nullptr);

    // Change: narrowed scopes and deactivation act on tokens already issued.
    const std::string live = app_token(app);
    r = call("PUT", path, {{"is_active", false}, {"app_name", " Renamed "}}, admin.token);
    expect_reply(r, 200, zh("oauth_app_updated"));
    // A change keeps the blanks around the name, whereas registration turned "  Sync  " into
    // "Sync". The text of the deletion entry below depends on this.
    EXPECT_EQ(r.body_json()["data"]["app_name"], " Renamed ");
    expect_reply(call("GET", "/api/open/v1/bases", nullptr, live), 403,
                 zh("application_been_disabled"));
    // The number 1 is accepted as true. With the application active again and its scopes emptied,
    // the refusal changes from "disabled" to "missing scope", although the token was issued with
    // base:read: the application's present scopes decide.
    ASSERT_EQ(call("PUT", path, {{"is_active", 1}, {"scopes", json::array()}}, admin.token).status,
              200);
    expect_reply(call("GET", "/api/open/v1/bases", nullptr, live), 403,
                 zh("missing_required_scope", "base:read"), "forbidden");

    // Deletion takes the token records with it; the token is refused as of an unknown application.
    expect_reply(call("DELETE", path, nullptr, admin.token), 200, zh("oauth_app_deleted"));
    EXPECT_TRUE(rows("api_app_tokens", "app_id = ?", {app_id}).empty());
    expect_reply(call("GET", "/api/open/v1/bases", nullptr, live), 401,
                 zh("application_does_not_exist_been_deleted"));
    // The entry is found by its text, because deletion leaves its app_id null. The two blanks in
    // the detail are the one after the verb and the one that begins the stored name.
    auto deleted = rows("api_app_audit_logs", "action = ? AND detail = ?",
                        {"app_delete", "删除应用  Renamed "});
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_TRUE(deleted[0]["app_id"].is_null());
}

// Application tokens and user tokens are kept apart in both directions, and malformed
// Authorization headers are refused like an invalid token.
TEST_F(OAuthApps, TokensOfTheWrongKindAreRefused) {
    auto admin = make_user("admin");
    json app = create_app(admin, json::array(), "base:read");
    const std::string token = app_token(app);
    // An application token names no user.
    EXPECT_EQ(call("GET", "/api/admin/settings", nullptr, token).status, 401);
    // A user's token is not for the open API.
    expect_reply(call("GET", "/api/open/v1/bases", nullptr, admin.token), 403,
                 zh("token_not_applicable_open_api"));
    // An empty header, the scheme without a token, three parts that don't decode to a token, and
    // another scheme.
    for (std::string bad : {"", "Bearer", "Bearer x.y.z", "Basic abc"})
        expect_reply(call("GET", "/api/open/v1/bases", nullptr, "", {{"Authorization", bad}}), 401,
                     zh("invalid_access_token"));
}

}  // namespace

namespace {

// Sends control characters, invalid UTF-8, wrong JSON types and deep nesting, and expects a
// definite status for each, so that a server error shows up as a mismatch.
TEST_F(OAuthApps, HostileInputNeverFailsTheServer) {
    auto admin = make_user("admin");
    json app = create_app(admin, json::array(), "base:read");
    const std::string path = "/api/oauth/apps/" + app["id"].get<std::string>();
    // The length is given explicitly because a string built from the literal "\0" alone would be
    // empty.
    const std::string nul(1, '\0');
    // A type error in a list is refused or ignored depending on where it stands: an object in
    // place of the scopes list gives 422, while unusable entries inside allowed_bases are dropped
    // and the application is created with 201. A text body on PUT changes nothing and gives 200. A
    // jti that is an array is answered like an unknown one, with 404.
    struct Case {
        std::string method, path, body, type;
        int status;
    } cases[] = {
        {"POST", "/api/oauth/token", "grant_type=client_credentials&client_id=%00&client_secret=x",
         "application/x-www-form-urlencoded", 401},
        {"POST", "/api/oauth/token", "grant_type=client_credentials&client_id=%FF&client_secret=x",
         "application/x-www-form-urlencoded", 401},
        {"POST", "/api/oauth/token",
         json({{"grant_type", "client_credentials"},
               {"client_id", {{"a", 1}}},
               {"client_secret", 5}})
             .dump(),
         "application/json", 401},
        {"POST", "/api/oauth/token", "[1,2]", "application/json", 400},
        {"POST", "/api/oauth/token", std::string(200, '[') + std::string(200, ']'),
         "application/json", 400},
        {"POST", "/api/oauth/apps", json({{"app_name", "a" + nul + "b"}}).dump(),
         "application/json", 422},
        {"POST", "/api/oauth/apps", json({{"app_name", "a"}, {"scopes", {{"x", 1}}}}).dump(),
         "application/json", 422},
        {"POST", "/api/oauth/apps",
         json({{"app_name", "a"}, {"allowed_bases", {{{"x", 1}}, nullptr, 3.5}}}).dump(),
         "application/json", 201},
        {"PUT", path, json({{"app_name", 5}}).dump(), "application/json", 422},
        {"PUT", path, json({{"callback_url", std::string(600, 'c')}}).dump(), "application/json",
         422},
        {"PUT", path, json({{"is_active", "yes"}, {"scopes", 7}}).dump(), "application/json", 422},
        {"PUT", path, "not json", "text/plain", 200},
        {"POST", path + "/tokens/revoke", json({{"jti", "a" + nul}}).dump(), "application/json",
         404},
        {"POST", path + "/tokens/revoke", json({{"jti", {1, 2}}}).dump(), "application/json", 404},
        {"GET", "/api/oauth/apps/%00/tokens", "", "", 404},
    };
    for (const auto& c : cases) {
        // The body is cut to 60 characters in the trace, since some cases are hundreds of
        // characters long.
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
        auto r = raw(c.method, c.path, c.body, c.type, admin.token);
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    }
}

}  // namespace
