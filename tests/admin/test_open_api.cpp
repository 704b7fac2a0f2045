// The open API: every route with its scope, the service's refusals, paging, both body forms,
// the acting application id, audit entries, the shared limit and revocation without Redis.
#include <set>

#include "admin_fixture.h"
#include "cache/redis.h"
#include "util/fernet.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::admin_tests;

namespace {

// Separated by blanks, the form in which the token endpoint takes scopes. The route test lists the
// same six names again, and the two lists have to agree: asking for a scope the application
// doesn't hold is refused, so no token would come back.
const char* const kAllScopes =
    "base:read table:read table:write record:read record:write field:read";
// Well formed as a UUID but used by no base, table or record, so a refusal comes from the lookup
// or the permission check and not from parsing.
const std::string kNoId = "00000000-0000-4000-8000-000000000000";

// The cast to unsigned char keeps std::toupper defined for char values that are negative.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Reads the jti from the token's middle part. The first and the last dot are enough to find it,
// because the encoded parts of a JWT contain no dots.
std::string jti_of(const std::string& token) {
    auto first = token.find('.'), last = token.rfind('.');
    return json::parse(*util::base64_decode(token.substr(first + 1, last - first - 1)))["jti"];
}

// Sets up one administrator, an allowed and a hidden base with their tables, and an application
// with every scope but only the first base. SetUp runs before each test, so audit counts and the
// request limit start from a new application id every time.
class OpenApi : public AdminTest {
  public:
    void SetUp() override {
        admin = make_user("admin");
        base = create_base(admin, "Allowed");
        hidden = create_base(admin, "Hidden");
        table = create_table(admin, base, "Tasks");
        other_table = create_table(admin, base, "Other");
        hidden_table = create_table(admin, hidden, "Secret");
        // Records are written by field id, so the test needs the id of a field the new table
        // already has.
        auto fields = call("GET", "/api/tables/" + table + "/fields", nullptr, admin.token);
        field = fields.body_json()["data"][0]["id"];
        // Needs the base to exist, as registration keeps only known bases; the hidden one is left
        // out on purpose. The token comes last because it is issued for this application.
        app = create_app(admin, {base}, kAllScopes);
        token = app_token(app);
    }
    std::string open(const std::string& rest) const { return "/api/open/v1" + rest; }
    std::string records() const { return open("/bases/" + base + "/tables/" + table + "/records"); }
    // Creates the record through the open API, not as the administrator. The call therefore writes
    // an audit entry and makes the application the record's creator. A wrong status is reported
    // but doesn't end the test.
    json make_record(const std::string& name) {
        auto r = call("POST", records(), {{"values", {{field, name}}}}, token);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.body_json()["data"];
    }
    // Counts every entry of the application, including the ones for issued tokens. A count to
    // compare with must therefore be taken after the last token is requested.
    std::size_t audits() const {
        return rows("api_app_audit_logs", "app_id = ?", {app["id"]}).size();
    }

    TestUser admin;
    std::string base, hidden, table, other_table, hidden_table, field;
    json app;
    std::string token;
};

// Calls each route twice: first with a token that has every scope but the needed one, then with
// the full token, and compares the audit log around the pair.
TEST_F(OpenApi, EveryRouteWithItsScope) {
    const json record = make_record("first");
    const std::string rid = record["id"];
    const std::string t = "/bases/" + base + "/tables/" + table;
    // The rows run in order on one record, so DELETE has to stay last: the rows that read and
    // change the record need it to exist.
    struct Case {
        std::string method, path;
        json body;
        std::string scope;
        int status;
        std::string message;
        std::string audit;  // "" when the route writes none
    } cases[] = {
        {"GET", "/bases", nullptr, "base:read", 200, "fetch_success", "GET bases"},
        {"GET", "/bases/" + base, nullptr, "base:read", 200, "fetch_success", "GET base " + base},
        {"GET", "/bases/" + base + "/tables", nullptr, "table:read", 200, "fetch_success",
         "GET tables base=" + base},
        {"GET", t, nullptr, "table:read", 200, "fetch_success", ""},
        {"GET", t + "/fields", nullptr, "field:read", 200, "fetch_success",
         "GET fields table=" + table},
        {"GET", t + "/records?page=1", nullptr, "record:read", 200, "fetch_success",
         "GET records table=" + table + " page=1"},
        {"GET", t + "/records/search?q=%20fir%20", nullptr, "record:read", 200, "fetch_success",
         "SEARCH records table=" + table + " q=fir"},
        {"GET", t + "/records/" + rid, nullptr, "record:read", 200, "fetch_success",
         "GET record " + rid},
        {"POST",
         t + "/records",
         {{"values", {{field, "x"}}}},
         "record:write",
         201,
         "resource_created",
         "POST records " + base + "/" + table},
        {"PUT",
         t + "/records/" + rid,
         {{field, "y"}},
         "record:write",
         200,
         "operation_success",
         "PUT record " + base + "/" + table + "/" + rid},
        {"DELETE", t + "/records/" + rid, nullptr, "record:write", 200, "operation_success",
         "DELETE record " + base + "/" + table + "/" + rid},
    };
    std::set<std::string> all;
    for (const char* s :
         {"base:read", "table:read", "table:write", "record:read", "record:write", "field:read"})
        all.insert(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // Without the route's scope: refused before any work, and not audited.
        std::string others;
        // Joins the five other scopes with blanks. For base:read this gives "field:read
        // record:read record:write table:read table:write", in the sorted order of the set.
        for (const auto& s : all)
            if (s != c.scope) others += (others.empty() ? "" : " ") + s;
        const std::string narrow = app_token(app, others);
        // Taken after the narrow token is issued, since issuing writes an entry of its own that
        // would otherwise be counted as the route's.
        const std::size_t before = audits();
        expect_reply(call(c.method, open(c.path), c.body, narrow), 403,
                     zh("missing_required_scope", c.scope), "forbidden");
        auto r = call(c.method, open(c.path), c.body, token);
        expect_reply(r, c.status, zh(c.message));
        // The pattern leaves out token_issue and the like, and the descending order puts the entry
        // of the call just made first.
        auto entries = rows("api_app_audit_logs", "app_id = ? AND action LIKE ?",
                            {app["id"], "api_%"}, "created_at DESC, id DESC");
        if (c.audit.empty()) {
            EXPECT_EQ(audits(), before);
        } else {
            // One more than before covers both calls: the refused one wrote nothing and the
            // allowed one wrote a single entry.
            ASSERT_EQ(audits(), before + 1);
            // The detail shows values as the route understood them; the search sent as "%20fir%20"
            // is logged as q=fir, without its blanks.
            EXPECT_EQ(entries.at(0)["detail"], c.audit);
            EXPECT_EQ(entries.at(0)["action"], c.method == "GET" ? "api_read" : "api_write");
            EXPECT_TRUE(entries.at(0)["ip"].is_string());
        }
    }
    auto listed = call("GET", open("/bases"), nullptr, token).body_json()["data"];
    // Only the allowed base is listed, although the administrator who owns the application also
    // owns the hidden one.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], base);
    auto tables =
        call("GET", open("/bases/" + base + "/tables"), nullptr, token).body_json()["data"];
    ASSERT_EQ(tables.size(), 2u);
    // Tables come in the order of their creation; by name, "Other" would stand before "Tasks".
    EXPECT_EQ(tables[0]["id"], table);
    EXPECT_EQ(tables[1]["id"], other_table);
}

// Checks which refusal wins for each kind of wrong id, and that refused calls stay out of the
// audit log.
TEST_F(OpenApi, RefusalsOfTheService) {
    const json record = make_record("r");
    json elsewhere;
    {
        // A record in the second table of the same base, so the base check passes and only the
        // match between record and table can refuse it.
        auto r = call("POST", "/api/tables/" + other_table + "/records",
                      {{"values", json::object()}}, admin.token);
        ASSERT_EQ(r.status, 201) << r.body;
        elsewhere = r.body_json()["data"];
    }
    const std::string gone = create_base(admin, "Gone");
    // The base has to be allowed while it still exists, because registration drops unknown ids; it
    // is deleted afterwards. That leaves an application whose permission points at nothing.
    json wide = create_app(admin, {base, gone}, kAllScopes, "Wide");
    ASSERT_EQ(call("DELETE", "/api/bases/" + gone, nullptr, admin.token).status, 200);
    const std::string wide_token = app_token(wide);
    // The base is settled in steps. Text that is no UUID gives 404, a UUID outside the allowed
    // list gives 403 whether or not such a base exists, and an allowed base that was deleted gives
    // 404. A blank search gives 400 even for the hidden base, so the query is checked before the
    // base.
    struct Case {
        std::string name, path, token;
        int status;
        std::string message, error;
    } cases[] = {
        {"base not an id", "/bases/nope", token, 404, "oauth_base_not_authorized", "not_found"},
        {"base not allowed", "/bases/" + hidden, token, 403, "oauth_base_not_authorized",
         "forbidden"},
        {"base allowed but gone", "/bases/" + gone, wide_token, 404, "oauth_base_not_authorized",
         "not_found"},
        {"unknown base", "/bases/" + kNoId + "/tables", token, 403, "oauth_base_not_authorized",
         "forbidden"},
        {"table of another base", "/bases/" + base + "/tables/" + hidden_table, token, 404,
         "resource_not_found", "not_found"},
        {"table not an id", "/bases/" + base + "/tables/x/fields", token, 404, "resource_not_found",
         "not_found"},
        {"no table", "/bases/" + base + "/tables/" + kNoId + "/records", token, 404,
         "resource_not_found", "not_found"},
        {"record not an id", "/bases/" + base + "/tables/" + table + "/records/x", token, 404,
         "resource_not_found", "not_found"},
        {"record of another table",
         "/bases/" + base + "/tables/" + table + "/records/" + elsewhere["id"].get<std::string>(),
         token, 404, "resource_not_found", "not_found"},
        {"upper-case base, table route", "/bases/" + upper(base) + "/tables/" + table, token, 404,
         "resource_not_found", "not_found"},
        {"blank search, hidden base",
         "/bases/" + hidden + "/tables/" + hidden_table + "/records/search?q=%20%20", token, 400,
         "param_error", "bad_request"},
        {"no search query", "/bases/" + base + "/tables/" + table + "/records/search", token, 400,
         "param_error", "bad_request"},
    };
    const std::size_t before = audits();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("GET", open(c.path), nullptr, c.token);
        expect_reply(r, c.status, zh(c.message), c.error);
        // These replies carry no request_id, unlike those of the token endpoint.
        EXPECT_FALSE(r.body_json().contains("request_id")) << r.body;
    }
    EXPECT_EQ(audits(), before);
    // The base check reads the id as a UUID, so upper case passes it.
    expect_reply(call("GET", open("/bases/" + upper(base)), nullptr, token), 200,
                 zh("fetch_success"));
    // Listing the tables accepts capitals as well, while the route for a single table in the cases
    // above answers 404 for the same spelling.
    expect_reply(call("GET", open("/bases/" + upper(base) + "/tables"), nullptr, token), 200,
                 zh("fetch_success"));
    // The write routes refuse the same way.
    expect_reply(call("DELETE",
                      open("/bases/" + hidden + "/tables/" + hidden_table + "/records/" +
                           record["id"].get<std::string>()),
                      nullptr, token),
                 403, zh("oauth_base_not_authorized"), "forbidden");
    // An application without allowed bases lists none.
    json none = create_app(admin, json::array(), kAllScopes, "None");
    const std::string none_token = app_token(none);
    // The list is empty rather than refused; a request for a particular base is what gets 403.
    EXPECT_EQ(call("GET", open("/bases"), nullptr, none_token).body_json()["data"], json::array());
    expect_reply(call("GET", open("/bases/" + base), nullptr, none_token), 403,
                 zh("oauth_base_not_authorized"), "forbidden");
}

// Covers three things in turn: how page values are corrected, which id is stored as the author,
// and what odd bodies lead to. Paging comes first because it relies on exactly three records, and
// the later steps add more.
TEST_F(OpenApi, PagingBodiesAndTheActingApplication) {
    for (int i = 0; i < 3; ++i) make_record("n" + std::to_string(i));
    // Values out of range are moved to the nearest bound, so 500 becomes 200 and 0 becomes 1. Text
    // that is no number falls back to page 1 and 20 per page, and a negative page becomes 1. Page
    // 2 with 2 per page holds the 3 - 2 = 1 record left over.
    struct Paging {
        std::string query;
        long long page, per_page;
        std::size_t count;
    } paging[] = {{"per_page=500", 1, 200, 3},
                  {"per_page=0", 1, 1, 1},
                  {"page=x", 1, 20, 3},
                  {"page=2&per_page=2", 2, 2, 1},
                  {"page=-3&per_page=y", 1, 20, 3}};
    for (const auto& p : paging) {
        SCOPED_TRACE(p.query);
        auto r = call("GET", records() + "?" + p.query, nullptr, token);
        ASSERT_EQ(r.status, 200) << r.body;
        json b = r.body_json();
        EXPECT_EQ(b["meta"]["pagination"]["page"], p.page);
        EXPECT_EQ(b["meta"]["pagination"]["per_page"], p.per_page);
        // The total counts the whole table, whatever the page size.
        EXPECT_EQ(b["meta"]["pagination"]["total"], 3);
        EXPECT_EQ(b["data"].size(), p.count);
    }
    // Both body forms store the same values, with the application as the acting id.
    json a = call("POST", records(), {{"values", {{field, "same"}}}}, token).body_json()["data"];
    json b = call("POST", records(), {{field, "same"}}, token).body_json()["data"];
    // One body wraps the fields in "values" and the other gives them at the top level; both must
    // end up the same.
    EXPECT_EQ(a["values"], b["values"]);
    EXPECT_EQ(a["values"][field], "same");
    EXPECT_EQ(a["created_by"], app["id"]);
    auto stored = rows("records", "id = ?", {b["id"]});
    EXPECT_EQ(stored.at(0)["created_by"], app["id"]);
    auto r = call("PUT", records() + "/" + a["id"].get<std::string>(),
                  {{"values", {{field, "changed"}}}}, token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body_json()["data"]["updated_by"], app["id"]);
    auto history = rows("record_history", "record_id = ?", {a["id"]}, "changed_at");
    // One row for the creation and one for the change, both under the application's id and not
    // under the administrator who registered it.
    ASSERT_EQ(history.size(), 2u);
    for (const auto& h : history) EXPECT_EQ(h["changed_by"], app["id"]);
    // An absent or non-JSON body creates a record with the defaults.
    EXPECT_EQ(raw("POST", records(), "", "", token).status, 201);
    EXPECT_EQ(raw("POST", records(), "not json", "text/plain", token).status, 201);

    // Hostile bodies are refused or stored, never a server failure.
    std::string deep(100, '[');
    deep += std::string(100, ']');
    // The status is the one for POST. In the "nul" body the character is written as a JSON escape,
    // so the text itself contains no zero byte and the character appears only after parsing.
    struct Body {
        std::string name, text;
        int status;
    } bodies[] = {{"list", "[1,2]", 400},
                  {"number", "7", 400},
                  {"deep", deep, 400},
                  {"nul", "{\"" + field + "\":\"a\\u0000b\"}", 400},
                  {"values not object", "{\"values\":[1]}", 201}};
    for (const auto& h : bodies) {
        SCOPED_TRACE(h.name);
        auto reply = raw("POST", records(), h.text, "application/json", token);
        EXPECT_EQ(reply.status, h.status) << reply.body;
        reply = raw("PUT", records() + "/" + a["id"].get<std::string>(), h.text, "application/json",
                    token);
        // PUT must judge each body as POST does; only the success code differs, 200 in place of
        // 201.
        EXPECT_EQ(reply.status, h.status == 201 ? 200 : h.status) << reply.body;
    }
}

// Keeps one token throughout and changes the application behind it. Scopes, allowed bases and the
// active flag are looked up for each request and not taken from the moment of issue.
TEST_F(OpenApi, ScopesAndStateOfTheApplicationActOnIssuedTokens) {
    const std::string path = "/api/oauth/apps/" + app["id"].get<std::string>();
    ASSERT_EQ(call("PUT", path, {{"scopes", "base:read record:read"}}, admin.token).status, 200);
    expect_reply(call("POST", records(), {{field, "x"}}, token), 403,
                 zh("missing_required_scope", "record:write"), "forbidden");
    // Reading still works, so the narrowed list removes only the scope that was taken away.
    EXPECT_EQ(call("GET", records(), nullptr, token).status, 200);
    ASSERT_EQ(call("PUT", path, {{"allowed_bases", json::array()}}, admin.token).status, 200);
    expect_reply(call("GET", records(), nullptr, token), 403, zh("oauth_base_not_authorized"),
                 "forbidden");
    // Gives the base back in the same change that disables the application, so the refusal that
    // follows can only come from the flag.
    ASSERT_EQ(
        call("PUT", path, {{"allowed_bases", {base}}, {"is_active", false}}, admin.token).status,
        200);
    expect_reply(call("GET", records(), nullptr, token), 403, zh("application_been_disabled"));
    ASSERT_EQ(call("PUT", path, {{"is_active", true}}, admin.token).status, 200);
    // Disabling didn't revoke the token; it works again without a new one.
    EXPECT_EQ(call("GET", records(), nullptr, token).status, 200);
}

// Reads and writes draw on one allowance per application. The 300 reads use it up and the write,
// request 301, is refused. No record is made beforehand, as make_record would use up part of it.
TEST_F(OpenApi, ThreeHundredReadsLeaveNoRoomForAWrite) {
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(call("GET", open("/bases"), nullptr, token).status, 200) << i;
    auto r = call("POST", records(), {{field, "x"}}, token);
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(r.body_json()["error"], "too_many_requests");
    // Refusals of the guards are not counted: another application is unaffected.
    json fresh = create_app(admin, {base}, kAllScopes, "Fresh");
    EXPECT_EQ(call("POST", records(), {{field, "x"}}, app_token(fresh)).status, 201);
}

// A revocation is recorded in several places. This removes them one after another and checks that
// the token's own record is enough to refuse it.
TEST_F(OpenApi, RevokedTokenStaysRefusedWithoutRedis) {
    const std::string path = "/api/oauth/apps/" + app["id"].get<std::string>();
    // Shows that the token works at first, so the later 401 is due to the revocation.
    ASSERT_EQ(call("GET", open("/bases"), nullptr, token).status, 200);
    ASSERT_EQ(call("POST", path + "/tokens/revoke", {{"jti", jti_of(token)}}, admin.token).status,
              200);
    // Without the Redis client and without the blocklist row, the token record still refuses.
    auto& s = store::session();
    s.execute("DELETE FROM token_blocklist WHERE jti = ?", {jti_of(token)});
    store::end_session();
    // Redis absent, then a Redis server that no longer answers.
    auto client = cache::redis_client();
    cache::set_redis_client(nullptr);
    auto r = call("GET", open("/bases"), nullptr, token);
    expect_reply(r, 401, zh("invalid_access_token"));
    // Points at a free local port, so connecting fails. An unreachable server must neither let the
    // token through nor turn the request into a server error.
    cache::set_redis_client(std::make_shared<cache::RedisClient>(
        "redis://127.0.0.1:" + std::to_string(free_port()) + "/0"));
    r = call("GET", open("/bases"), nullptr, token);
    // The working client is back in place before the last reply is checked.
    cache::set_redis_client(client);
    expect_reply(r, 401, zh("invalid_access_token"));
}

}  // namespace

namespace {

// Sends zero bytes, invalid UTF-8 and numbers beyond the integer range in paths and queries, and
// expects an ordinary refusal or a corrected page.
TEST_F(OpenApi, HostileInputNeverFailsTheServer) {
    const std::string t = "/bases/" + base + "/tables/" + table;
    // The first page number is larger than a 64-bit integer can hold. The second is exactly the
    // largest one, so it parses, but multiplying it by the page size to find an offset would
    // overflow. Both must give 200.
    struct Case {
        std::string method, path;
        int status;
    } cases[] = {
        {"GET", t + "/records/search?q=%00", 400},
        {"GET", t + "/records/search?q=%FF%FE", 400},
        {"GET", t + "/records/%00", 404},
        {"GET", "/bases/%FF/tables", 404},
        {"GET", "/bases/" + base + "/tables/%00", 404},
        {"GET", t + "/records?page=99999999999999999999&per_page=-5", 200},
        {"GET", t + "/records?page=9223372036854775807", 200},
        {"DELETE", t + "/records/" + kNoId, 404},
        {"PUT", t + "/records/not-an-id", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // The path is sent with its escapes as written, so the decoding of %00 and %FF is part of
        // what is tested.
        auto r = call(c.method, open(c.path), nullptr, token);
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    }
}

}  // namespace
