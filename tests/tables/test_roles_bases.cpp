// Bases, members and roles over HTTP: the role table of the base, table and field routes,
// member management, joining by share link and base deletion.
#include <chrono>

#include "core/bases.h"
#include "tables/permissions.h"
#include "tables_fixture.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::tables_tests;

namespace {

// Runs bases, members and roles through their accepted and refused paths, partly over HTTP and
// partly by calling PermissionService directly. One test sends a list of requests as six people of
// different levels and derives the expected outcome from the level. The others follow permission
// checks, member batches, stars, share links and the defaults of a new base. State builds up
// within a test: members, stars and links made by one step are what the next steps rely on, so the
// order of the steps matters. Some rows are written or deleted straight in the store to reach
// states that the requests used here don't produce.
class RolesTest : public TablesTest {};

// Expected results are computed, not listed: a person passes a case when their level reaches the
// one required for the case's least role. The checks on deletion come last because they remove the
// base that everything else uses.
TEST_F(RolesTest, EachRoleGetsExactlyTheRoutesItsLevelAllows) {
    User owner = make_user("owner"), admin = make_user("admin"), editor = make_user("editor"),
         commenter = make_user("commenter"), viewer = make_user("viewer"),
         outsider = make_user("outsider");
    const std::string b = create_base(owner);
    add_member(owner, b, admin, "ADMIN");  // any letter case
    add_member(owner, b, editor, "editor");
    // The spaces and the capital must be dropped for this to count as the commenter role, whose
    // level 2 is expected in the loop below.
    add_member(owner, b, commenter, " Commenter ");
    add_member(owner, b, viewer, "viewer");
    // The owner's own membership row says viewer: the base's owner_id still makes it owner.
    ok(admin, "PUT", "/api/bases/" + b + "/members/" + owner.id, {{"role", "viewer"}});

    const json table = create_table(owner, b);
    const std::string t = table["id"];
    const std::string f = table["primary_field_id"];

    // One request together with the lowest role that may make it. The same case is sent by six
    // people, so its body has to stay valid when repeated.
    struct Case {
        std::string method, path;
        json body;
        std::string least;  // owner/admin/editor/viewer
        int status;         // on success
        // A message key, turned into the text of the reply by zh when compared.
        std::string refusal;
    };
    // Makes a new user for each invitation, because an address that is already a member is
    // refused. With one fixed address, the owner's request would succeed and the admin's would
    // then fail for the wrong reason.
    auto fresh_member = [](const std::string&) {
        return json{{"email", make_user("guest").email}};
    };
    // Holds no deletions, since the first allowed one would take away what the next person needs.
    // The star route flips its state from call to call but answers 200 either way. The empty body
    // of the members case is a placeholder that the loop replaces.
    std::vector<Case> cases{
        {"GET", "/api/bases/" + b, nullptr, "viewer", 200, "no_permission_access_base"},
        {"PUT",
         "/api/bases/" + b,
         {{"description", "d"}},
         "editor",
         200,
         "do_not_permission_modify_base"},
        {"POST", "/api/bases/" + b + "/star", nullptr, "viewer", 200, "no_permission_access_base"},
        {"GET", "/api/bases/" + b + "/members", nullptr, "viewer", 200,
         "no_permission_access_base"},
        {"POST", "/api/bases/" + b + "/members", {}, "admin", 201, "do_not_permission_add_members"},
        {"GET", "/api/bases/" + b + "/tables", nullptr, "viewer", 200, "no_permission_access_base"},
        {"POST",
         "/api/bases/" + b + "/tables",
         {{"name", "x"}},
         "admin",
         201,
         "do_not_permission_create_table_base"},
        {"POST",
         "/api/bases/" + b + "/tables/reorder",
         {{"orders", {{{"table_id", t}, {"order", 1}}}}},
         "admin",
         200,
         "do_not_permission_modify_base"},
        {"GET", "/api/tables/" + t, nullptr, "viewer", 200, "no_permission_access_table_2"},
        {"PUT",
         "/api/tables/" + t,
         {{"description", "d"}},
         "admin",
         200,
         "do_not_permission_modify_table"},
        {"POST",
         "/api/tables/" + t + "/duplicate",
         json::object(),
         "admin",
         201,
         "do_not_permission_copy_table"},
        {"GET", "/api/tables/" + t + "/fields", nullptr, "viewer", 200,
         "no_permission_access_table_2"},
        {"POST",
         "/api/tables/" + t + "/fields",
         {{"type", "number"}},
         "admin",
         201,
         "do_not_permission_create_field_table"},
        {"GET", "/api/fields/" + f, nullptr, "viewer", 200, "no_permission_access_field"},
        {"PUT",
         "/api/fields/" + f,
         {{"description", "d"}},
         "admin",
         200,
         "do_not_permission_modify_field"},
        {"POST",
         "/api/fields/" + f + "/duplicate",
         json::object(),
         "admin",
         201,
         "do_not_permission_copy_field"},
        {"POST",
         "/api/fields/" + f + "/validate",
         {{"value", "v"}},
         "viewer",
         200,
         "no_permission_access_field"},
        {"POST",
         "/api/fields/reorder",
         {{"table_id", t}, {"orders", {{{"field_id", f}, {"order", 0}}}}},
         "admin",
         200,
         "do_not_permission_modify_table"},
    };
    // The numbers must follow the same scale as tables::required_level. For the base update, which
    // needs "editor", the levels 5, 4 and 3 pass while 2, 1 and 0 are refused. The owner stands at
    // 5 although its membership row says viewer, and 0 means no membership.
    const std::vector<std::pair<User, int>> people{{owner, 5},     {admin, 4},  {editor, 3},
                                                   {commenter, 2}, {viewer, 1}, {outsider, 0}};
    // 18 cases times six people make 108 requests against one base, with the tables, fields and
    // members added on the way left in place.
    for (const auto& c : cases) {
        for (const auto& [who, level] : people) {
            // The match is on the path alone, so the GET of the member list is handed such a body
            // too. People who are to be refused also get a valid body, which leaves the role as
            // the only reason for their 403.
            json body = c.path.ends_with("/members") ? fresh_member(who.id) : c.body;
            HttpReply r = call(who, c.method, c.path, body);
            const bool allowed = level >= tables::required_level(c.least);
            // Adds the request and the level to a failure message, as the line of the check is the
            // same for the whole loop.
            SCOPED_TRACE(c.method + " " + c.path + " as level " + std::to_string(level));
            if (allowed) {
                EXPECT_EQ(r.status, c.status) << r.body;
            } else {
                EXPECT_EQ(r.status, 403) << r.body;
                EXPECT_EQ(r.body_json()["message"], zh(c.refusal));
                EXPECT_EQ(r.body_json()["error"], "forbidden");
            }
        }
    }

    // Deletion belongs to the user named by owner_id, even when an admin made someone "owner".
    ok(admin, "PUT", "/api/bases/" + b + "/members/" + editor.id, {{"role", "owner"}});
    // By role the editor is now an owner, and the service confirms it. This makes the refusal
    // below meaningful: deletion looks at owner_id and not at the role.
    EXPECT_TRUE(tables::PermissionService::check_permission(b, editor.id, "owner"));
    for (const User& who : {admin, editor}) {
        HttpReply r = call(who, "DELETE", "/api/bases/" + b);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body_json()["message"], zh("base_owner_delete"));
    }
    // Succeeds even though the owner's membership row was set to viewer above, because owner_id
    // decides.
    ok(owner, "DELETE", "/api/bases/" + b);
    // Deletion finds out first whether the base exists, so a repeat gives 404. Reading the same
    // base goes through the role check, which finds no role and answers 403.
    EXPECT_EQ(call(owner, "DELETE", "/api/bases/" + b).status, 404);
    // A missing base or a non-UUID path.
    EXPECT_EQ(call(owner, "GET", "/api/bases/" + b).status, 403);
    EXPECT_EQ(call(owner, "GET", "/api/bases/not-a-uuid").status, 404);
    // A default User has no token, so the request fails at sign-in before any role matters.
    EXPECT_EQ(call(User{}, "GET", "/api/bases").status, 401);
}

// Calls the service without HTTP, so the messages compared here are bare keys and not the texts
// that zh returns.
TEST_F(RolesTest, PermissionServiceRules) {
    User owner = make_user("powner"), member = make_user("pmember"), other = make_user("pother");
    const std::string b = create_base(owner);
    // Belongs to someone else, so that a link made for the first base can be tried on a base it
    // doesn't fit.
    const std::string b2 = create_base(other);
    // Commenter sits between viewer and editor, which lets the next three checks ask for one role
    // below, the same role and one role above.
    add_member(owner, b, member, "commenter");
    using P = tables::PermissionService;
    EXPECT_TRUE(P::check_permission(b, member.id, "viewer"));
    EXPECT_TRUE(P::check_permission(b, member.id, "commenter"));
    EXPECT_FALSE(P::check_permission(b, member.id, "editor"));
    // This user owns the second base, but a role in one base gives none in another.
    EXPECT_FALSE(P::check_permission(b, other.id, "viewer"));
    EXPECT_FALSE(P::check_permission("8d3b9c4e-1f2a-4b5c-9d6e-7f8091a2b3c4", owner.id, "viewer"));
    EXPECT_EQ(P::can_edit_base(b, member.id).message, "do_not_edit_permission");
    // A person without membership and a member whose role is too low get different messages, as
    // this line and the next show.
    EXPECT_EQ(P::can_manage_members(b, other.id).message, "not_member_base");
    EXPECT_EQ(P::can_manage_members(b, member.id).message, "do_not_permission_manage_members");

    // Share links: validity, expiry at the second, base match, access count.
    auto& s = store::session();
    // One clock reading serves the links below. Links meant to be valid or expired stay so while
    // the test runs; only the one that ends at this very second needs special care.
    const auto now = unix_seconds();
    // Writes a link row in a transaction of its own and returns the token. The commit comes before
    // the token is handed out, so the link is stored by the time a check looks for it. The expiry
    // is a json value so that nullptr can stand for a link without an end.
    auto share = [&](const std::string& base, const char* perm, json expires, bool active) {
        s.begin();
        core::Value row = store::insert_row(s, "base_shares",
                                            {{"base_id", base},
                                             {"share_token", util_token()},
                                             {"created_by", owner.id},
                                             {"permission", perm},
                                             {"expires_at", expires},
                                             {"is_active", active}});
        s.commit();
        return row["share_token"].get<std::string>();
    };
    const std::string edit = share(b, "EDIT", now + 3600, true);
    // A link expiring this very second is still valid.
    const std::string boundary = share(b, "VIEW", now, true);
    // Writing the expiry and checking the link must happen within the same second, or a correct
    // check would already see the link as expired. The lambda therefore sets expires_at to the
    // second it is given each time it runs, instead of trusting the time read earlier.
    EXPECT_TRUE(within_one_second([&](long long second) {
        s.execute("UPDATE base_shares SET expires_at = ? WHERE share_token = ?",
                  {second, boundary});
        return P::validate_share_token(boundary).valid;
    }));
    // One second in the past is enough, and a slow run only makes the link older, so no care with
    // the clock is needed here.
    EXPECT_EQ(P::validate_share_token(share(b, "VIEW", now - 1, true)).message,
              "share_link_expired_2");
    // Has no expiry, so the inactive flag is the only thing that can make it invalid.
    EXPECT_EQ(P::validate_share_token(share(b, "VIEW", nullptr, false)).message,
              "share_link_been_invalidated");
    EXPECT_EQ(P::validate_share_token("nope").message, "share_link_does_not_exist");
    // The link itself is valid, and no user is given, so the refusal comes from the base alone.
    EXPECT_EQ(P::can_access_base(b2, std::nullopt, edit).message, "share_link_does_not_match_base");
    auto a = P::can_edit_base(b, std::nullopt, edit);
    EXPECT_TRUE(a.allowed);
    // The row stores "EDIT", while the level comes back in lower case.
    EXPECT_EQ(*a.level, "edit");
    // The link was presented twice, first for the wrong base and then for the right one. A count
    // of 1 shows that the mismatch was not counted as an access.
    EXPECT_EQ(
        store::select_rows(s, "base_shares", "share_token = ?", {edit}).front()["access_count"], 1);
}

// One long sequence on two bases of the same owner. The user a is added by a batch, raised to
// admin and removed again, and each step needs the one before it.
TEST_F(RolesTest, MembersBatchesAndShareLinks) {
    User owner = make_user("mowner"), a = make_user("ma"), b_user = make_user("mb"),
         joiner = make_user("mj");
    const std::string b = create_base(owner);

    // Member list: the owner first, with a synthetic entry when the owner has no row.
    json members = ok(owner, "GET", "/api/bases/" + b + "/members")["data"];
    // An assertion that stops the test, because the next lines read the first element.
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0]["role"], "owner");
    EXPECT_EQ(members[0]["user"]["id"], owner.id);

    // A request body for the batch route with the message key it must be refused with.
    struct Refusal {
        json body;
        std::string key;
    };
    const std::string batch = "/api/bases/" + b + "/members/batch";
    json too_many = json::array();
    for (int i = 0; i < 101; ++i) too_many.push_back({{"email", "x@example.com"}});
    for (const auto& c :
         std::vector<Refusal>{{{{"members", json::array()}}, "provide_member_list"},
                              {{{"members", too_many}}, "add_most_members_time"},
                              // A malformed element refuses the batch before anyone is added.
                              {{{"members", {{{"email", a.email}}, 7}}}, "provide_member_list"}}) {
        HttpReply r = call(owner, "POST", batch, c.body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.body_json()["message"], zh(c.key));
    }
    // Just the owner's row. The batch that ended in 7 began with a valid entry for a, so a second
    // row here would mean the batch was worked through before it was checked.
    EXPECT_EQ(count_rows("base_members", "base_id = ?", {b}), 1u);

    // Unlike a malformed batch, entries that are well formed but can't be added don't stop the
    // others. The first succeeds once its spaces are trimmed and its role lowercased. The fifth
    // repeats that address and fails because the first has by then made the user a member.
    json report = ok(owner, "POST", batch,
                     {{"members",
                       {{{"email", " " + a.email + " "}, {"role", "Viewer"}},
                        {{"email", "nobody@example.com"}},
                        {{"role", "viewer"}},
                        {{"email", owner.email}},
                        {{"email", a.email}},
                        {{"email", b_user.email}, {"role", "boss"}}}}});
    // Six entries were sent, of which one was added and five failed.
    EXPECT_EQ(report["message"], zh("batch_add_completed", {1, 5}));
    EXPECT_EQ(report["data"]["success_count"], 1);
    EXPECT_EQ(report["data"]["successful"][0]["role"], "viewer");
    std::vector<std::string> errors;
    // The report carries plain keys for the entries, while its own message is translated. The
    // failures keep the order of the request, which the comparison depends on.
    for (const auto& f : report["data"]["failed"]) errors.push_back(f["error"]);
    // The owner holds the membership row made with the base, so it is already a member.
    EXPECT_EQ(errors, (std::vector<std::string>{"user_does_not_exist", "email_address_empty",
                                                "user_already_member", "user_already_member",
                                                "invalid_role_type"}));
    // Index 1 is the entry that had no address, so a fixed text is reported in its place.
    EXPECT_EQ(report["data"]["failed"][1]["email"], "未知");

    // Role changes and removals.
    const std::string m = "/api/bases/" + b + "/members/";
    EXPECT_EQ(call(owner, "PUT", m + owner.id, {{"role", "viewer"}}).body_json()["message"],
              zh("change_own_role"));
    EXPECT_EQ(call(owner, "PUT", m + a.id, json::object()).body_json()["message"],
              zh("provide_new_role"));
    EXPECT_EQ(call(owner, "PUT", m + a.id, {{"role", "king"}}).body_json()["message"],
              zh("invalid_role_type"));
    // This user was refused in the batch for the role "boss" and so never became a member.
    EXPECT_EQ(call(owner, "PUT", m + b_user.id, {{"role", "viewer"}}).body_json()["message"],
              zh("member_does_not_exist"));
    // Needed for the next steps as well: as admin, a may remove members, so the refusals that
    // follow come from the rules on whom one may remove and not from a low role.
    EXPECT_EQ(ok(owner, "PUT", m + a.id, {{"role", "ADMIN"}})["data"]["role"], "admin");
    EXPECT_EQ(call(a, "DELETE", m + owner.id).body_json()["message"], zh("remove_base_owner"));
    EXPECT_EQ(call(a, "DELETE", m + a.id).body_json()["message"],
              zh("remove_yourself_use_other_methods_leave"));
    EXPECT_EQ(call(a, "DELETE", m + b_user.id).body_json()["message"],
              zh("member_does_not_exist_removal_failed"));
    ok(owner, "DELETE", m + a.id);
    EXPECT_FALSE(tables::PermissionService::check_permission(b, a.id, "viewer"));

    // Stars: the list shows the caller's own star; the owner's first star creates its row.
    const std::string b2 = create_base(owner, "Second");
    // Leaves a base whose only tie to its owner is owner_id, the state in which a star has no row
    // to be stored in.
    store::session().execute("DELETE FROM base_members WHERE base_id = ?", {b2});
    EXPECT_EQ(ok(owner, "POST", "/api/bases/" + b2 + "/star")["data"]["is_starred"], true);
    EXPECT_EQ(count_rows("base_members", "base_id = ? AND role = 'owner'", {b2}), 1u);
    // The star has just made the row again. With it in place, inviting the owner would be answered
    // as for any existing member; without it, the owner gets a message of its own.
    store::session().execute("DELETE FROM base_members WHERE base_id = ?", {b2});
    EXPECT_EQ(call(owner, "POST", "/api/bases/" + b2 + "/members", {{"email", owner.email}})
                  .body_json()["message"],
              zh("owner_owner_base_added_member"));
    ok(owner, "POST", "/api/bases/" + b2 + "/star");
    json list = ok(owner, "GET", "/api/bases")["data"];
    // The first base was never starred, so exactly the second one may show a star.
    for (const auto& base : list) EXPECT_EQ(base["is_starred"], base["id"] == b2) << base.dump();
    EXPECT_EQ(ok(owner, "GET", "/api/bases/" + b2)["data"]["is_starred"],
              false);  // the stored flag
    // Starring is a switch. The row created by the previous call already holds a star, so this
    // call takes it away.
    EXPECT_EQ(ok(owner, "POST", "/api/bases/" + b2 + "/star")["data"]["is_starred"], false);

    // Joining by share link.
    auto& s = store::session();
    const auto now = unix_seconds();
    // Like the helper in the previous test but without is_active, so the column's default applies;
    // the link used for joining below shows that this default lets a link work.
    auto share = [&](const std::string& base, const char* perm, json expires) {
        s.begin();
        core::Value row = store::insert_row(s, "base_shares",
                                            {{"base_id", base},
                                             {"share_token", util_token()},
                                             {"created_by", owner.id},
                                             {"permission", perm},
                                             {"expires_at", expires}});
        s.commit();
        return row["share_token"].get<std::string>();
    };
    const std::string path = "/api/bases/" + b + "?share_token=";
    // The link is real but belongs to the second base. The route says that the token does not
    // exist, where the service called directly reports that it doesn't match the base.
    HttpReply r = call(joiner, "GET", path + share(b2, "EDIT", nullptr));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body_json()["message"],
              zh("no_permission_access_base") + ": " + zh("share_token_does_not_exist"));
    // The reply joins two texts: the general refusal and, after a colon, the reason the link
    // failed.
    r = call(joiner, "GET", path + share(b, "EDIT", now - 5));
    EXPECT_EQ(r.body_json()["message"],
              zh("no_permission_access_base") + ": " + zh("share_link_expired"));
    const std::string edit = share(b, "EDIT", now + 100);
    // The same person was refused on this base twice just before, so the valid link alone makes
    // the difference.
    EXPECT_EQ(call(joiner, "GET", path + edit).status, 200);
    // Opening the base with the link left a lasting role: "EDIT" on the link becomes "editor" in
    // the base.
    EXPECT_EQ(tables::PermissionService::get_user_role(b, joiner.id), "editor");
    // Joining does not raise the count, unlike the check through can_edit_base in the previous
    // permission test, which sets it to 1.
    EXPECT_EQ(
        store::select_rows(s, "base_shares", "share_token = ?", {edit}).front()["access_count"], 0);
}

// Covers what a base gets when nothing is sent, and how the length of a name is measured.
TEST_F(RolesTest, BaseCreationRulesAndNames) {
    User u = make_user("names");
    json base = ok(u, "POST", "/api/bases", json::object(), 201)["data"];
    EXPECT_EQ(base["name"], "未命名基础数据");
    EXPECT_EQ(base["color"], "#6366F1");
    // The creator is the one member, through the row made together with the base.
    EXPECT_EQ(base["member_count"], 1);
    EXPECT_EQ(tables::PermissionService::get_user_role(base["id"], u.id), "owner");
    const std::string hundred(100, 'x');
    // 104 characters are sent, but the four spaces are trimmed before the length is checked, so
    // 100 remain and pass.
    EXPECT_EQ(ok(u, "POST", "/api/bases", {{"name", "  " + hundred + "  "}}, 201)["data"]["name"],
              hundred);
    HttpReply r = call(u, "POST", "/api/bases", {{"name", hundred + "y"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body_json()["message"], zh("name_exceed_characters"));
    // Refusals made by the route itself carry a message but no error word, unlike those for a
    // missing role.
    EXPECT_FALSE(r.body_json().contains("error"));
    // Characters, not bytes: 100 Chinese characters fit.
    std::string cjk;
    // The character takes three bytes in UTF-8, so the name is 300 bytes long but only 100
    // characters. A limit counted in bytes would refuse it.
    for (int i = 0; i < 100; ++i) cjk += "表";
    EXPECT_EQ(call(u, "POST", "/api/bases", {{"name", cjk}}).status, 201);
}

}  // namespace
