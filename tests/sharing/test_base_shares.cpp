// Base share links over HTTP: creation and its expiry forms, changes, deletion, the anonymous
// summary, joining a base by link and the lists of shared bases.
#include "sharing_fixture.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::sharing_tests;

namespace {

// Drives the share-link routes over HTTP as owners, members, outsiders and anonymous callers, then
// checks the replies and, where a reply alone would not prove the effect, the stored rows. Each
// test makes its own users and base, so none relies on links left by another. Within a test the
// order of calls matters: later counters, list lengths and roles build on the earlier requests.
// Direct work on the store is closed with store::end_session() before the test goes on to its next
// HTTP call. Expected messages go through zh() by key, so the assertions follow the translated
// text instead of repeating it.
class BaseSharesTest : public SharingTest {};

// Posts one body per case to the same base and checks either the stored expiry or the refusal's
// message. The time is read once, so that inputs and expected values derive from the same second.
TEST_F(BaseSharesTest, CreationConvertsTheExpiryFormsAndRefusesBadValues) {
    User owner = make_user("owner");
    const std::string b = create_base(owner);
    const std::string path = "/api/bases/" + b + "/shares";
    const long long now = unix_now();
    const long long next_year = now + 365LL * 24 * 3600;
    struct Case {
        json body;
        int status;
        // For a 201 this is compared with the reply's expires_at, where null means the link has no
        // expiry. For other statuses it is a string key that is translated before the comparison.
        json expires;  // stored expiry, or the refusal's key
    };
    // Accepted expiries come back in whole seconds whatever form was sent: next_year * 1000 + 999
    // is above 100000000000, so it is divided by 1000 and loses the 999, and now + 3600.9 loses
    // its fraction. Numeric text is accepted like a number, while "soon" and an array are refused
    // as no timestamp at all, with a different message from a time that is merely past.
    std::vector<Case> cases{
        {json::object(), 201, nullptr},
        {{{"expires_at", next_year}}, 201, next_year},
        {{{"expires_at", next_year * 1000 + 999}}, 201, next_year},
        {{{"expires_at", std::to_string(next_year)}}, 201, next_year},
        {{{"expires_at", now + 3600.9}}, 201, now + 3600},
        {{{"expires_at", "soon"}}, 400, "expiry_time_valid_unix_timestamp"},
        {{{"expires_at", json::array()}}, 400, "expiry_time_valid_unix_timestamp"},
        {{{"expires_at", now - 5}}, 400, "expiry_time_past"},
        // Read as seconds (year 5138): further than the column holds.
        {{{"expires_at", 100000000000LL}}, 400, "expiry_time_valid_unix_timestamp"},
        // One more is milliseconds: 100000000 seconds, long past.
        {{{"expires_at", 100000000001LL}}, 400, "expiry_time_past"},
        {{{"permission", "admin"}}, 400, "permission_type_view_edit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        HttpReply r = call(owner, "POST", path, c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        const json j = r.body_json();
        if (c.status != 201) {
            EXPECT_EQ(j["message"], zh(c.expires.get<std::string>()));
            // A refusal has no share to inspect, so the checks on data below must not run for it.
            continue;
        }
        EXPECT_EQ(j["message"], zh("share_link_created_successfully"));
        EXPECT_EQ(j["data"]["expires_at"], c.expires);
        // None of the accepted cases sends a permission, so this pins the default.
        EXPECT_EQ(j["data"]["permission"], "view");
        EXPECT_EQ(j["data"]["access_count"], 0);
        EXPECT_EQ(j["data"]["is_active"], true);
        const std::string token = j["data"]["share_token"];
        // The token has the textual form of a version 4 UUID: 32 hex digits and 4 hyphens make 36
        // characters, and index 14, the first character of the third group, is the version digit.
        EXPECT_EQ(token.size(), 36u);
        EXPECT_EQ(token[14], '4');
    }
    // The current second is accepted; a trimmed, upper-case permission is read.
    // (A call that the second's end overtook is refused as past, and made again.)
    const HttpReply now_share = within_one_second([&](long long second) {
        return call(owner, "POST", path, {{"expires_at", second}, {"permission", " EDIT "}});
    });
    ASSERT_EQ(now_share.status, 201) << now_share.body;
    EXPECT_EQ(now_share.body_json()["data"]["permission"], "edit");
}

// Walks one link through its life: changed by an admin, refused to others, listed beside a second
// link, then deleted. Deletion has to come last, because the 403 cases need the link to exist;
// otherwise they could end in 404 instead.
TEST_F(BaseSharesTest, ChangesDeletionAndTheirRefusals) {
    User owner = make_user("owner"), admin = make_user("admin"), editor = make_user("editor"),
         outsider = make_user("outsider");
    const std::string b = create_base(owner);
    add_member(owner, b, admin, "admin");
    add_member(owner, b, editor, "editor");
    const json share =
        ok(owner, "POST", "/api/bases/" + b + "/shares", json::object(), 201)["data"];
    const std::string id = share["id"];
    const std::string one = "/api/shares/" + id;

    // is_active is sent as the number 0 here and as the text "yes" below; both must come back as
    // real booleans.
    json changed = ok(admin, "PUT", one,
                      {{"is_active", 0}, {"permission", "edit"}, {"expires_at", unix_now() + 60}});
    EXPECT_EQ(changed["data"]["is_active"], false);
    EXPECT_EQ(changed["data"]["permission"], "edit");
    // An explicit null removes the expiry set by the previous change, which is different from
    // leaving the field out.
    changed = ok(admin, "PUT", one, {{"expires_at", nullptr}, {"is_active", "yes"}});
    EXPECT_EQ(changed["data"]["expires_at"], nullptr);
    EXPECT_EQ(changed["data"]["is_active"], true);
    // A refused change stores nothing.
    expect_refusals({
        {admin,
         "PUT",
         one,
         {{"is_active", false}, {"permission", "own"}},
         400,
         zh("permission_type_view_edit"),
         ""},
        {admin,
         "PUT",
         one,
         {{"is_active", false}, {"expires_at", 1}},
         400,
         zh("expiry_time_past"),
         ""},
    });
    // Both refused bodies paired a valid is_active of false with one bad value. The flag still
    // being true shows that the valid half was not written before the other half was rejected.
    EXPECT_EQ(row("base_shares", id)["is_active"], true);

    // A well-formed id that matches no link. Together with the non-UUID text and the encoded quote
    // expression below, it shows that unknown and malformed ids get the same 404. A permission of
    // the wrong JSON type gives 422, whereas a string outside view and edit gave 400 above.
    const std::string missing = "/api/shares/" + util::uuid4();
    expect_refusals({
        {editor, "POST", "/api/bases/" + b + "/shares", json::object(), 403,
         zh("do_not_permission_create_share_link"), "forbidden"},
        {editor, "GET", "/api/bases/" + b + "/shares", nullptr, 403,
         zh("do_not_permission_view_share_list"), "forbidden"},
        {editor, "PUT", one, json::object(), 403, zh("do_not_permission_update_share_link"),
         "forbidden"},
        {outsider, "DELETE", one, nullptr, 403, zh("do_not_permission_delete_share_link"),
         "forbidden"},
        {owner, "PUT", missing, json::object(), 404, zh("share_link"), "not_found"},
        {owner, "DELETE", missing, nullptr, 404, zh("share_link"), "not_found"},
        {owner, "PUT", "/api/shares/not-a-uuid", json::object(), 404, zh("share_link"),
         "not_found"},
        {owner, "DELETE", "/api/shares/%27%20OR%201=1", nullptr, 404, zh("share_link"),
         "not_found"},
        {owner, "GET", "/api/share/unknown-token", nullptr, 404, zh("share_link"), "not_found"},
        // Malformed bodies.
        {owner,
         "POST",
         "/api/bases/" + b + "/shares",
         {{"permission", 5}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "permission"},
        {owner,
         "PUT",
         one,
         {{"permission", json::array()}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "permission"},
    });
    // Here the body itself is an array, not an object with a bad field, and the answer is 400
    // instead of 422.
    HttpReply bad = call(owner, "POST", "/api/bases/" + b + "/shares", json::array({1}));
    EXPECT_EQ(bad.status, 400) << bad.body;

    ok(owner, "POST", "/api/bases/" + b + "/shares", json::object(), 201);
    json list = ok(admin, "GET", "/api/bases/" + b + "/shares");
    // Exactly two links also proves that none of the refused creations above left a row behind.
    ASSERT_EQ(list["data"].size(), 2u);
    // Newest first, compared as text. Equality is allowed because both links may carry the same
    // creation time.
    EXPECT_GE(list["data"][0]["created_at"].get<std::string>(),
              list["data"][1]["created_at"].get<std::string>());
    EXPECT_EQ(list["message"], zh("fetched_share_list_successfully"));

    json deleted = ok(admin, "DELETE", one);
    EXPECT_EQ(deleted["message"], zh("share_link_deleted_successfully"));
    // row() yields null when nothing matches, so the link's row is really gone and not just marked
    // inactive.
    EXPECT_TRUE(row("base_shares", id).is_null());
}

// Opens a link twice without signing in, then closes it in two ways, by flag and by expiry, and
// checks that only the successful visits were counted.
TEST_F(BaseSharesTest, AnonymousSummaryCountsAccessesAndRefusesClosedLinks) {
    User owner = make_user("owner");
    const std::string b = create_base(owner);
    // Gives the base one table, so that table_count in the summary has a value other than zero to
    // report.
    create_table(owner, b);
    const json share =
        ok(owner, "POST", "/api/bases/" + b + "/shares", {{"permission", "edit"}}, 201)["data"];
    const std::string token = share["share_token"];
    for (int i = 1; i <= 2; ++i) {
        HttpReply r = anon("GET", "/api/share/" + token);
        ASSERT_EQ(r.status, 200) << r.body;
        const json j = r.body_json();
        EXPECT_EQ(j["message"], zh("access_succeeded"));
        EXPECT_EQ(j["data"]["permission"], "edit");
        EXPECT_EQ(j["data"]["share_token"], token);
        EXPECT_EQ(j["data"]["base"]["id"], b);
        EXPECT_EQ(j["data"]["base"]["table_count"], 1);
        EXPECT_EQ(j["data"]["base"]["share_count"], 1);
        // The loop variable doubles as the expected counter: 1 after the first visit, 2 after the
        // second. Reading the row after each reply shows that the count is already stored by then.
        EXPECT_EQ(row("base_shares", share["id"])["access_count"], i);
    }
    EXPECT_FALSE(row("base_shares", share["id"])["last_accessed_at"].is_null());

    ok(owner, "PUT", "/api/shares/" + share["id"].get<std::string>(), {{"is_active", false}});
    expect_refusal(anon("GET", "/api/share/" + token),
                   {403, zh("share_link_been_invalidated"), ""});
    // An expired link (stored directly: the routes refuse a past expiry).
    auto& s = store::session();
    // The flag is switched back on in the same update, so expiry is the only ground left for
    // refusing the link.
    store::update_row(s, "base_shares", share["id"],
                      {{"is_active", true}, {"expires_at", unix_now() - 1}});
    store::end_session();
    expect_refusal(anon("GET", "/api/share/" + token), {403, zh("share_link_expired_2"), ""});
    // Still 2 after four requests: the inactive and the expired attempt added nothing.
    EXPECT_EQ(row("base_shares", share["id"])["access_count"], 2);
}

// Checks which role a link grants when a signed-in user opens a base with share_token, and what
// the shared lists then show. The memberships made in the first half are the data for the second.
TEST_F(BaseSharesTest, JoiningByLinkAndTheSharedLists) {
    User owner = make_user("owner"), viewer = make_user("viewer"), joiner = make_user("joiner"),
         stranger = make_user("stranger"), other_owner = make_user("other");
    const std::string b = create_base(owner, "Shared");
    const std::string other = create_base(other_owner, "Other");
    add_member(owner, b, viewer, "viewer");
    // The edit link is created before the view link; the newest-first check on shared-by-me
    // depends on this order.
    const std::string edit = ok(owner, "POST", "/api/bases/" + b + "/shares",
                                {{"permission", "edit"}}, 201)["data"]["share_token"];
    const std::string view = ok(owner, "POST", "/api/bases/" + b + "/shares", json::object(),
                                201)["data"]["share_token"];
    const std::string foreign = ok(other_owner, "POST", "/api/bases/" + other + "/shares",
                                   {{"permission", "edit"}}, 201)["data"]["share_token"];

    // Reads the membership straight from the table and gives null for a user who is no member, so
    // "not joined" can be told apart from any role.
    auto role_of = [&](const User& u) -> json {
        auto rows = store::select_rows(store::session(), "base_members",
                                       "base_id = ? AND user_id = ?", {b, u.id});
        store::end_session();
        return rows.empty() ? json() : rows.front()["role"];
    };
    // A token of another base joins nobody.
    HttpReply r = call(stranger, "GET", "/api/bases/" + b + "?share_token=" + foreign);
    // The foreign token is itself valid and grants edit, but on the other base. The refusal names
    // both the missing access and the reason, joined by a colon.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body_json()["message"],
              zh("no_permission_access_base") + ": " + zh("share_token_does_not_exist"));
    EXPECT_TRUE(role_of(stranger).is_null());

    ok(joiner, "GET", "/api/bases/" + b + "?share_token=" + edit);
    EXPECT_EQ(role_of(joiner), "editor");
    // The user refused a moment ago now joins with a proper token, so the failed try has no
    // lasting effect. An edit link gives the editor role, a view link the viewer role.
    ok(stranger, "GET", "/api/bases/" + b + "?share_token=" + view);
    EXPECT_EQ(role_of(stranger), "viewer");
    // An existing viewer keeps its role.
    ok(viewer, "GET", "/api/bases/" + b + "?share_token=" + edit);
    // The edit link would make a newcomer an editor, but it does not raise someone who is already
    // a member.
    EXPECT_EQ(role_of(viewer), "viewer");

    json with_me = ok(joiner, "GET", "/api/bases/shared-with-me");
    EXPECT_EQ(with_me["message"], zh("fetched_bases_shared_successfully"));
    ASSERT_EQ(with_me["data"].size(), 1u);
    EXPECT_EQ(with_me["data"][0]["id"], b);
    EXPECT_TRUE(with_me["data"][0].contains("member_count"));
    // The owner's own bases are never listed; a user without memberships gets the empty list.
    User lonely = make_user("lonely");
    json none = ok(lonely, "GET", "/api/bases/shared-with-me");
    EXPECT_EQ(none["message"], zh("no_bases_been_shared_yet"));
    EXPECT_EQ(none["data"], json::array());
    json own = ok(owner, "GET", "/api/bases/shared-with-me");
    EXPECT_EQ(own["data"], json::array());

    json by_me = ok(owner, "GET", "/api/bases/shared-by-me");
    EXPECT_EQ(by_me["message"], zh("fetched_shares_created_successfully"));
    // This list holds links, not bases: the owner's single base appears twice, once for each of
    // its two links.
    ASSERT_EQ(by_me["data"].size(), 2u);
    EXPECT_EQ(by_me["data"][0]["share_token"], view);  // newest first
    EXPECT_EQ(by_me["data"][0]["base"]["id"], b);
    // Joining through a link does not make the joiner its creator.
    EXPECT_EQ(ok(joiner, "GET", "/api/bases/shared-by-me")["data"], json::array());

    // The join counted no access; the literal routes are not read as base ids.
    EXPECT_EQ(store::select_rows(store::session(), "base_shares", "share_token = ?", {edit})
                  .front()["access_count"],
              0);
    store::end_session();
    // A default-constructed user has not signed in, so the route answers 401 instead of an empty
    // list.
    EXPECT_EQ(call(User{}, "GET", "/api/bases/shared-with-me").status, 401);
}

}  // namespace
