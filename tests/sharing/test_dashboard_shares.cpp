// Dashboard shares over HTTP: creation, the access-code checks and lockout, the access limit,
// expiry, deactivation, the request limit of the validation route and the tables it serves.
#include "sharing/dashboard_shares.h"
#include "sharing_fixture.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::sharing_tests;

namespace {

// Drives shared dashboards through HTTP requests and compares the replies with the stored rows.
// Before a test body runs, the fixture makes an owner, a base, a table and a dashboard; the tests
// then create shares as the owner or an editor and open them anonymously by token. Wrong codes and
// validation requests are both counted per client address, so each scenario takes its addresses
// from one shared counter. Some steps depend on the counts and rows left by earlier ones, so their
// order within a test matters. Where HTTP cannot produce a state quickly, such as a past expiry,
// the row is edited directly.
class DashboardSharesTest : public SharingTest {
  protected:
    // Each request needs an id from the one before: the base needs the owner, the table needs the
    // base, and the widgets name the table. GoogleTest builds a new fixture for each test, so
    // every test gets its own dashboard.
    void SetUp() override {
        owner = make_user("owner");
        base = create_base(owner);
        const json t = create_table(owner, base, {{"name", "Sales"}});
        table = t["id"];
        // Two widgets name the same table and the third, a text widget, names none, so the
        // dashboard starts with both a repeated table and a widget without one.
        dash = ok(owner, "POST", "/api/bases/" + base + "/dashboards",
                  {{"name", "Board"},
                   {"widgets", {{{"tableId", table}}, {{"tableId", table}}, {{"kind", "text"}}}}},
                  201)["data"]["id"];
    }
    // Insists on a 201 and returns the new share's data. Callers that need the plain access code
    // must take it from this reply, because the list leaves it out.
    json share(const json& body = json::object()) {
        return ok(owner, "POST", "/api/dashboards/" + dash + "/shares", body, 201)["data"];
    }
    // A client address of its own per scenario, so the validation route's limit never mixes them.
    static std::string fresh_client() {
        static int n = 0;
        ++n;
        return "198.51." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
    }
    // The client argument may be a single address or a whole forwarded chain. The reply is
    // returned unchecked, since many callers expect a refusal.
    static HttpReply validate(const std::string& token, const json& body,
                              const std::string& client) {
        return anon("POST", "/api/shares/" + token + "/validate", body, client);
    }

    User owner;
    std::string base, table, dash;
};

// Behind a proxy that appends the address it saw, a guesser who writes a fresh first entry
// each time is still one client: the fifth wrong code locks it out.
TEST_F(DashboardSharesTest, AccessCodeLockoutHoldsWhateverTheForwardedChainBegins) {
    const json s = share({{"requireAccessCode", true}});
    const std::string token = s["share_token"];
    const std::string code = s["access_code"];
    // Picks a code that is sure to differ from the generated one: if that happens to be 000000,
    // the guess becomes 111111.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    const std::string guesser = fresh_client();
    std::vector<int> statuses;
    for (int i = 0; i < 8; ++i) {
        const std::string chain = "203.0.113." + std::to_string(i + 1) + ", " + guesser;
        statuses.push_back(validate(token, {{"accessCode", wrong}}, chain).status);
    }
    // The fifth wrong code is itself answered with 429, not only the ones after it. Comparing the
    // whole list shows the full sequence when the test fails.
    EXPECT_EQ(statuses, (std::vector<int>{400, 400, 400, 400, 429, 429, 429, 429}));
    // The right code from the same client is refused too while the lockout lasts.
    EXPECT_EQ(validate(token, {{"accessCode", code}}, "198.18.0.1, " + guesser).status, 429);
}

// Follows one coded share from creation to lockout. Three clients use the same token, which shows
// that wrong codes are counted by client and not by share.
TEST_F(DashboardSharesTest, AccessCodesLockOutGuessersPerClient) {
    const json s = share({{"requireAccessCode", true}, {"title", "Q4"}});
    const std::string code = s["access_code"];
    ASSERT_EQ(code.size(), 6u);
    // No character outside 0 to 9 is found, so with the size check above the code is exactly six
    // digits.
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(s["has_access_code"], true);
    // The row keeps only the code's digest; the list never shows the code.
    const json stored = row("dashboard_shares", s["id"]);
    EXPECT_TRUE(stored["access_code"].is_null());
    EXPECT_EQ(stored["access_code_hash"].get<std::string>().size(), 64u);
    // Searches the row's whole JSON text, so the plain code may not turn up in any other column
    // either.
    EXPECT_EQ(stored.dump().find(code), std::string::npos);
    const json list = ok(owner, "GET", "/api/dashboards/" + dash + "/shares")["data"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].contains("access_code"));
    EXPECT_EQ(list[0]["has_access_code"], true);

    const std::string token = s["share_token"];
    const std::string wrong = code == "000000" ? "111111" : "000000";
    const std::string a = fresh_client(), b = fresh_client(), c = fresh_client();
    // Without a code: the page learns it needs one; nothing is counted.
    HttpReply needs = validate(token, json::object(), a);
    // A missing code is answered with 200 and a flag, not with a refusal, and the share's title
    // already comes with it. Client a still gets four 400s below, so this request did not use up
    // an attempt.
    ASSERT_EQ(needs.status, 200) << needs.body;
    EXPECT_EQ(needs.body_json()["message"], zh("access_password_required"));
    EXPECT_EQ(needs.body_json()["data"]["requires_access_code"], true);
    EXPECT_EQ(needs.body_json()["data"]["share"]["title"], "Q4");
    // The code is held as JSON so that a step can send a number as well as text. Steps that expect
    // 200 leave message and error empty, as those are compared only for refusals.
    struct Step {
        std::string client;
        json code;
        int status;
        std::string message, error;
    };
    // The steps run in order and build on each other's counts. For c, three wrong codes are
    // followed by the right one, and then four more still answer 400 before the fifth gives 429.
    // Without the reset, the second wrong code after the success would already be the fifth in
    // total and lock c out.
    const std::vector<Step> steps{
        {a, wrong, 400, "访问密码错误", "access_code_invalid"},
        {a, 123456, 400, "访问密码错误", "access_code_invalid"},  // not text: a wrong code
        {a, "", 400, "访问密码错误", "access_code_invalid"},
        {a, wrong, 400, "访问密码错误", "access_code_invalid"},
        {a, wrong, 429, "密码尝试次数过多，请稍后再试", "access_code_locked"},
        {a, code, 429, "密码尝试次数过多，请稍后再试", "access_code_locked"},
        {b, code, 200, "", ""},  // another address is not affected
        // Three wrong, then the right code: the count starts again.
        {c, wrong, 400, "访问密码错误", "access_code_invalid"},
        {c, wrong, 400, "访问密码错误", "access_code_invalid"},
        {c, wrong, 400, "访问密码错误", "access_code_invalid"},
        {c, code, 200, "", ""},
        {c, wrong, 400, "访问密码错误", "access_code_invalid"},
        {c, wrong, 400, "访问密码错误", "access_code_invalid"},
        {c, wrong, 400, "访问密码错误", "access_code_invalid"},
        {c, wrong, 400, "访问密码错误", "access_code_invalid"},
        {c, wrong, 429, "密码尝试次数过多，请稍后再试", "access_code_locked"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& st = steps[i];
        SCOPED_TRACE(std::to_string(i) + " " + st.client + " " + st.code.dump());
        HttpReply r = validate(token, {{"accessCode", st.code}}, st.client);
        if (st.status == 200) {
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.body_json()["message"], zh("verification_succeeded"));
        } else {
            // Status, message and error code are all compared, so a wrong code and a lockout
            // cannot be mistaken for each other.
            expect_refusal(r, {st.status, st.message, st.error});
            // A lockout tells how long it lasts at most; a wrong code has nothing to wait for.
            EXPECT_EQ(r.header("retry-after"), st.status == 429 ? "900" : "");
        }
    }
    // Only the two successes, one by b and one by c, raised the access count. Wrong codes,
    // lockouts and the request without a code left it alone.
    EXPECT_EQ(row("dashboard_shares", s["id"])["current_access_count"], 2);
    // A coded share is never served by the dashboard route.
    expect_refusal(anon("GET", "/api/shares/" + token + "/dashboard"),
                   {401, zh("invalid_authentication_token"), "requires_access_code"});

    // A row holding a plain code from before keeps working.
    store::update_row(store::session(), "dashboard_shares", s["id"],
                      {{"access_code", "654321"}, {"access_code_hash", nullptr}});
    store::end_session();
    EXPECT_EQ(validate(token, {{"accessCode", "654321"}}, fresh_client()).status, 200);
    // The generated code no longer opens the share, because its digest was cleared and another
    // plain code was put in the row. Fresh clients keep earlier failures out of both checks.
    EXPECT_EQ(validate(token, {{"accessCode", code}}, fresh_client()).status, 400);
}

// Walks through the ways a share stops working and the tables it hands out. One client sends every
// validation here, six in all, which stays well under the twenty that the route allows an address.
TEST_F(DashboardSharesTest, LimitsExpiryDeactivationAndTheServedTables) {
    // Tables: one named twice, one of another base, one deleted.
    User stranger = make_user("stranger");
    const std::string foreign = create_table(stranger, create_base(stranger))["id"];
    const std::string gone = create_table(owner, base, {{"name", "Gone"}})["id"];
    for (int i = 0; i < 3; ++i)
        ok(owner, "POST", "/api/tables/" + table + "/records", {{"values", json::object()}}, 201);
    // Of these five widgets only the first two lead to a served table, and it is the same one. The
    // others name a stranger's table, a table about to be deleted, and a number instead of an id.
    ok(owner, "PUT", "/api/dashboards/" + dash,
       {{"widgets",
         {{{"tableId", table}},
          {{"tableId", table}},
          {{"tableId", foreign}},
          {{"tableId", gone}},
          {{"tableId", 5}}}}});
    // Deleted only after the widgets were saved, so the dashboard is left with a reference to a
    // table that is gone.
    ok(owner, "DELETE", "/api/tables/" + gone);

    // Zero hours means no expiry at all, not an immediate one: expires_at comes back null and the
    // share can still be opened.
    const json s = share({{"maxAccessCount", 2}, {"expiresInHours", 0}, {"permission", "edit"}});
    EXPECT_EQ(s["expires_at"], nullptr);
    EXPECT_EQ(s["permission"], "edit");
    EXPECT_FALSE(s.contains("access_code"));
    const std::string token = s["share_token"];
    const std::string client = fresh_client();
    for (int i = 1; i <= 2; ++i) {
        // A code sent to a share that asks for none does no harm; the request succeeds.
        HttpReply r = validate(token, {{"accessCode", "ignored"}}, client);
        ASSERT_EQ(r.status, 200) << r.body;
        const json data = r.body_json()["data"];
        // The reply carries the count after this visit was added, so the first visit already reads
        // 1.
        EXPECT_EQ(data["share"]["current_access_count"], i);
        EXPECT_EQ(data["dashboard"]["id"], dash);
        ASSERT_EQ(data["tables"].size(), 1u);
        EXPECT_EQ(data["tables"][0]["id"], table);
        EXPECT_EQ(data["tables"][0]["records"].size(), 3u);
        EXPECT_FALSE(data["tables"][0]["fields"].empty());
    }
    // Two visits have used up the limit of 2, so the third is refused.
    expect_refusal(validate(token, json::object(), client),
                   {401, zh("invalid_authentication_token"), "share_access_limit"});
    // The dashboard route counts nothing and ignores the limit.
    HttpReply d = anon("GET", "/api/shares/" + token + "/dashboard", nullptr, client);
    ASSERT_EQ(d.status, 200) << d.body;
    EXPECT_EQ(d.body_json()["message"], zh("fetched_successfully"));
    EXPECT_EQ(d.body_json()["data"]["id"], dash);

    const json hours = share({{"expiresInHours", 1.5}, {"maxAccessCount", 0}});
    // Fractions of an hour count: 1.5 hours is 5400 seconds. The two seconds of tolerance allow
    // for the time between the server's clock reading and this one.
    EXPECT_NEAR(hours["expires_at"].get<double>(), unix_now() + 5400, 2);
    // Moves the expiry one second into the past instead of waiting. Both public routes must then
    // refuse the share with the same error.
    store::update_row(store::session(), "dashboard_shares", hours["id"],
                      {{"expires_at", unix_now() - 1}});
    store::end_session();
    expect_refusal(validate(hours["share_token"], json::object(), client),
                   {401, zh("invalid_authentication_token"), "share_expired"});
    expect_refusal(
        anon("GET", "/api/shares/" + hours["share_token"].get<std::string>() + "/dashboard"),
        {401, zh("invalid_authentication_token"), "share_expired"});

    // Deactivation goes by the share's id, while the public routes go by its token. Afterwards
    // validation says the share was deactivated, but the dashboard route answers as if it did not
    // exist.
    const json off = share();
    EXPECT_EQ(
        ok(owner, "POST", "/api/shares/" + off["id"].get<std::string>() + "/deactivate")["message"],
        zh("share_link_been_disabled"));
    expect_refusal(validate(off["share_token"], json::object(), client),
                   {401, zh("invalid_authentication_token"), "share_deactivated"});
    expect_refusal(
        anon("GET", "/api/shares/" + off["share_token"].get<std::string>() + "/dashboard"),
        {401, zh("invalid_authentication_token"), "share_not_found"});
    expect_refusal(validate("no-such-token", json::object(), client),
                   {401, zh("invalid_authentication_token"), "share_not_found"});

    EXPECT_EQ(
        ok(owner, "DELETE", "/api/dashboard-shares/" + off["id"].get<std::string>())["message"],
        zh("share_link_deleted_successfully"));
    EXPECT_TRUE(row("dashboard_shares", off["id"]).is_null());
    // Deleting the dashboard deletes its shares.
    ok(owner, "DELETE", "/api/dashboards/" + dash);
    // The first share and the expired one still belonged to the dashboard before it was deleted,
    // so a count of zero shows that they went with it.
    EXPECT_EQ(count_rows("dashboard_shares", "dashboard_id = ?", {dash}), 0u);
}

TEST_F(DashboardSharesTest, TheTwentyFirstValidationFromOneAddressIsRefused) {
    const std::string token = share()["share_token"];
    const std::string client = fresh_client();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(validate(token, json::object(), client).status, 200) << i;
    // The token names no share, yet the answer is 429 and not the 401 for an unknown share. The
    // request limit is therefore applied before the share is looked up, and it covers all tokens
    // used from one address.
    HttpReply r = validate("not-even-a-share", json::object(), client);
    EXPECT_EQ(r.status, 429) << r.body;
    // rfind with position 0 tests only whether the message starts with this text, so whatever
    // follows it may vary.
    EXPECT_EQ(r.body_json()["message"].get<std::string>().rfind("请求过于频繁", 0), 0u) << r.body;
    EXPECT_EQ(r.body_json()["error"], "too_many_requests") << r.body;
    EXPECT_EQ(validate(token, json::object(), fresh_client()).status, 200);
}

// An editor may create shares, while a viewer may not list, create, delete or deactivate them. The
// share made by the editor gives the viewer's requests a real target, so they fail on the role and
// not on a missing row.
TEST_F(DashboardSharesTest, RefusalsOfTheSignedInRoutes) {
    User editor = make_user("editor"), viewer = make_user("viewer");
    add_member(owner, base, editor, "editor");
    add_member(owner, base, viewer, "viewer");
    const json s =
        ok(editor, "POST", "/api/dashboards/" + dash + "/shares", json::object(), 201)["data"];
    const std::string id = s["id"];
    const std::string missing = util::uuid4();
    // Counted after the editor's share exists, so that the comparison at the end sees only what
    // the refused requests did.
    const std::size_t before = count_rows("dashboard_shares");
    // Entries for bad input end with the field that the reply must blame. A limit of 1.5 visits is
    // refused although 1.5 hours is a valid expiry, and 1e12 hours is refused although it is a
    // number.
    expect_refusals({
        {viewer, "GET", "/api/dashboards/" + dash + "/shares", nullptr, 403,
         zh("do_not_permission_manage_shares_dashboard"), "forbidden"},
        {viewer, "POST", "/api/dashboards/" + dash + "/shares", json::object(), 403,
         zh("do_not_permission_create_share_link"), "forbidden"},
        {viewer, "DELETE", "/api/dashboard-shares/" + id, nullptr, 403,
         zh("do_not_permission_delete_share_link"), "forbidden"},
        {viewer, "POST", "/api/shares/" + id + "/deactivate", nullptr, 403,
         zh("do_not_permission_disable_share_link"), "forbidden"},
        {owner, "GET", "/api/dashboards/" + missing + "/shares", nullptr, 404, zh("dashboard"),
         "not_found"},
        {owner, "DELETE", "/api/dashboard-shares/" + missing, nullptr, 404, zh("share_link"),
         "not_found"},
        {owner, "POST", "/api/shares/" + missing + "/deactivate", nullptr, 404, zh("share_link"),
         "not_found"},
        {owner,
         "POST",
         "/api/dashboards/" + dash + "/shares",
         {{"expiresInHours", "soon"}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "expiresInHours"},
        {owner,
         "POST",
         "/api/dashboards/" + dash + "/shares",
         {{"expiresInHours", 1e12}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "expiresInHours"},
        {owner,
         "POST",
         "/api/dashboards/" + dash + "/shares",
         {{"maxAccessCount", 1.5}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "maxAccessCount"},
        {owner,
         "POST",
         "/api/dashboards/" + dash + "/shares",
         {{"permission", 1}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "permission"},
        {owner,
         "POST",
         "/api/dashboards/" + dash + "/shares",
         {{"title", std::string(201, 't')}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "title"},
    });
    // The word passes as text, unlike the number 1 above, and is answered with 500 instead of a
    // 422 that names the field.
    HttpReply bad =
        call(owner, "POST", "/api/dashboards/" + dash + "/shares", {{"permission", "admin"}});
    expect_refusal(
        bad, {500, zh("failed_create_share_link_try_again_later"), "internal_server_error", true});
    // The count is unchanged, so no refused creation left a row behind and the viewer's delete
    // removed nothing.
    EXPECT_EQ(count_rows("dashboard_shares"), before);
    // Public routes under malformed bodies.
    EXPECT_EQ(anon("POST", "/api/shares/" + s["share_token"].get<std::string>() + "/validate",
                   json::array())
                  .status,
              400);
    // Sent through the server object because the body is broken JSON, which a json value cannot
    // express. The token x names no share, so a 400 shows that the body is parsed before the share
    // is looked up.
    HttpReply raw = server_->request(
        "POST", "/api/shares/x/validate", "{",
        {{"Content-Type", "application/json"}, {"X-Forwarded-For", fresh_client()}});
    EXPECT_EQ(raw.status, 400) << raw.body;
}

}  // namespace
