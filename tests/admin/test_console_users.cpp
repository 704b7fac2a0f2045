// The console's account routes: guards, refusals, listing filters, status changes with their
// notifications, temporary passwords and the operation-log rows they leave.
#include <algorithm>
#include <regex>
#include <set>
#include <tuple>

#include "access/tokens.h"
#include "admin_fixture.h"
#include "core/settings.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::admin_tests;

namespace {

// Adds nothing to AdminTest; it gives these tests a suite name of their own. The two helpers below
// are free functions, so they reach the database through the static AdminTest::rows.
class ConsoleUsers : public AdminTest {};

// Shaped like a real UUID, so the "no user" cases fail because no row matches, unlike the "bad id"
// case, which sends "abc".
const std::string kNoUser = "00000000-0000-4000-8000-000000000000";

// Newest row first, so callers may take index 0 as the latest entry. The old_value and new_value
// columns come back as JSON text or null, which is why callers run json::parse on them before
// looking at a field.
std::vector<store::Value> log_rows(const std::string& entity_id, const std::string& action) {
    return AdminTest::rows("operation_logs", "entity_id = ? AND action = ?", {entity_id, action},
                           "created_at DESC");
}

// Matches on recipient and template key together, so a count of 1 means that one event notified
// this user once. No order is requested; callers look at the number of rows and not at their
// position.
std::vector<store::Value> notifications(const std::string& user_id, const std::string& key) {
    return AdminTest::rows("notifications", "recipient_user_id = ? AND template_key = ?",
                           {user_id, key});
}

// Sends thirteen console requests with two tokens that lack the right and once with no token. The
// target user is real, so a 403 on its routes cannot be confused with the 404 for an unknown id.
TEST_F(ConsoleUsers, GuardsRefuseNonAdministrators) {
    auto editor = make_user("editor");
    auto owner = make_user("owner");
    // This role lies on the admitted side of the guard, while "owner" is refused with 403 although
    // the role list describes it as the highest one. Do not infer console access from the order of
    // the role list.
    auto wsadmin = make_user("workspace_admin");
    auto target = make_user();
    struct Case {
        std::string method, path;
    } cases[] = {{"GET", "/api/admin/users"},
                 {"POST", "/api/admin/users"},
                 {"GET", "/api/admin/users/" + target.id},
                 {"PUT", "/api/admin/users/" + target.id},
                 {"DELETE", "/api/admin/users/" + target.id},
                 {"PUT", "/api/admin/users/" + target.id + "/status"},
                 {"POST", "/api/admin/users/" + target.id + "/reset-password"},
                 {"GET", "/api/admin/roles"},
                 {"PUT", "/api/admin/settings"},
                 {"GET", "/api/admin/operation-logs"},
                 {"GET", "/api/admin/operation-logs/export"},
                 {"POST", "/api/admin/email/verify-config"},
                 {"POST", "/api/admin/email/test"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // Writing requests carry an empty object, which an administrator would get refused as an
        // empty body (400 on user creation). Getting 403 or 401 here therefore shows that the
        // guard answers before the body is judged.
        json body = c.method == "GET" || c.method == "DELETE" ? json() : json::object();
        for (const auto* u : {&editor, &owner})
            expect_reply(call(c.method, c.path, body, u->token), 403,
                         zh("insufficient_permissions_perform_operation"));
        // Without a token the answer is 401 and with a token of too low a role it is 403, so
        // clients can tell "sign in" from "not allowed".
        EXPECT_EQ(call(c.method, c.path, body).status, 401);
    }
    // The same route that refused the editor and the owner in the loop now answers, so the refusal
    // came from the role and not from the route.
    auto r = call("GET", "/api/admin/roles", nullptr, wsadmin.token);
    expect_reply(r, 200, zh("fetched_role_list_successfully"));
    json roles = r.body_json()["data"];
    // Both the number of roles and their order are pinned: "owner" comes first and "viewer" sixth.
    // Adding or moving a role has to be reflected here.
    ASSERT_EQ(roles.size(), 6u);
    EXPECT_EQ(roles[0], json({{"value", "owner"},
                              {"name", "所有者"},
                              {"description", "系统最高权限，可以执行所有操作"}}));
    EXPECT_EQ(roles[5]["value"], "viewer");
    // Every admitted request leaves its access entry.
    EXPECT_FALSE(rows("operation_logs", "user_id = ? AND action = ? AND entity_type = ?",
                      {wsadmin.id, "login", "system"})
                     .empty());
    // Anyone signed in reads the settings; nobody needs a token for the public subset.
    EXPECT_EQ(call("GET", "/api/admin/settings", nullptr, editor.token).status, 200);
    EXPECT_EQ(call("GET", "/api/admin/configs/public", nullptr).status, 200);
}

// Creates one user and checks the reply, the stored form and the log row, then sends bodies that
// must be refused. The first address is used again in the "taken" case, so the successful creation
// has to come first.
TEST_F(ConsoleUsers, CreationStoresTheUserAndRefusesBadBodies) {
    auto admin = make_user("admin");
    // Mixed case on purpose: the reply must hold the lowered address, and the "taken" case then
    // sends the mixed spelling again and must still collide with it.
    const std::string email = unique("New.Person") + "@Example.com";
    auto r =
        call("POST", "/api/admin/users",
             {{"email", email}, {"password", "Passw0rdA"}, {"name", "  Nina  "}, {"role", "Admin"}},
             admin.token);
    expect_reply(r, 201, zh("user_created_successfully"));
    json user = r.body_json()["data"];
    EXPECT_EQ(user["email"], core::lower(email));
    // Input is normalised before it is stored: the blanks around "  Nina  " are trimmed, and the
    // role "Admin" becomes "admin".
    EXPECT_EQ(user["name"], "Nina");
    EXPECT_EQ(user["role"], "admin");
    EXPECT_EQ(user["status"], "active");
    EXPECT_EQ(user["email_verified"], false);
    // An account made by an administrator starts with an unverified address and a password that
    // its user has to change.
    EXPECT_EQ(user["must_change_password"], true);
    // The row is found by the new user's id as entity_id. Creation has no earlier state, so
    // old_value is null, and new_value holds the stored, lower-case address.
    auto logs = log_rows(user["id"], "create");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0]["old_value"].is_null());
    EXPECT_EQ(json::parse(logs[0]["new_value"].get<std::string>())["email"], user["email"]);
    // user_id names the administrator who acted, whereas entity_id names the account acted upon.
    EXPECT_EQ(logs[0]["user_id"], admin.id);

    // A deleted user's address stays taken.
    auto gone = make_user();
    // The deletion has to succeed first, or the "deleted owner" case would only repeat the "taken"
    // one with a live account.
    ASSERT_EQ(call("DELETE", "/api/admin/users/" + gone.id, nullptr, admin.token).status, 200);
    auto weak_reason = zh("password_too_short");
    // The status tells the kind of refusal: 409 for an address in use, 500 for an unknown role,
    // 400 for an empty object or list, and 422 for a body of the wrong shape. The last kind covers
    // missing and unknown keys, wrong types and a name of 101 characters. Cases without an error
    // code pass null.
    struct Case {
        std::string name;
        json body;
        int status;
        std::string message;
        json error;
    } cases[] = {
        {"taken",
         {{"email", email}, {"password", "Passw0rdA"}, {"name", "x"}},
         409,
         zh("email_already_registered"),
         "email_already_exists"},
        {"deleted owner",
         {{"email", gone.email}, {"password", "Passw0rdA"}, {"name", "x"}},
         409,
         zh("email_already_registered"),
         "email_already_exists"},
        {"role",
         {{"email", unique("r") + "@e.com"},
          {"password", "Passw0rdA"},
          {"name", "x"},
          {"role", "boss"}},
         500,
         zh("invalid_role", "boss"),
         nullptr},
        {"empty object", json::object(), 400, zh("request_body_empty_2"), nullptr},
        {"empty list", json::array(), 400, zh("request_body_empty_2"), nullptr},
        {"missing",
         {{"email", unique("m") + "@e.com"}},
         422,
         zh("validation_error"),
         "validation_error"},
        {"bad email",
         {{"email", "nope"}, {"password", "Passw0rdA"}, {"name", "x"}},
         422,
         zh("validation_error"),
         "validation_error"},
        {"long name",
         {{"email", unique("l") + "@e.com"},
          {"password", "Passw0rdA"},
          {"name", std::string(101, 'n')}},
         422,
         zh("validation_error"),
         "validation_error"},
        {"unknown key",
         {{"email", unique("u") + "@e.com"},
          {"password", "Passw0rdA"},
          {"name", "x"},
          {"admin", true}},
         422,
         zh("validation_error"),
         "validation_error"},
        {"wrong type",
         {{"email", 5}, {"password", "Passw0rdA"}, {"name", "x"}},
         422,
         zh("validation_error"),
         "validation_error"},
        {"body is a number", json(7), 422, zh("validation_error"), "validation_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_reply(call("POST", "/api/admin/users", c.body, admin.token), c.status, c.message,
                     c.error);
    }
    // Kept out of the table because the exact text is not compared. The status is 500, but the
    // message must differ from the general "try again later" one, so the administrator learns that
    // something about the input was refused.
    auto weak = call("POST", "/api/admin/users",
                     {{"email", unique("w") + "@e.com"}, {"password", "short"}, {"name", "x"}},
                     admin.token);
    EXPECT_EQ(weak.status, 500) << weak.body;
    EXPECT_NE(weak.body_json()["message"], zh("failed_create_user_try_again_later"));
    // raw sends the text as it stands, which call cannot do with a json value. A body that breaks
    // off in the middle is a 400, not a 422, because there is nothing parsed to validate.
    EXPECT_EQ(
        raw("POST", "/api/admin/users", "{\"email\":", "application/json", admin.token).status,
        400);
    // A form body is turned away for its content type with 415, before its fields matter.
    EXPECT_EQ(
        raw("POST", "/api/admin/users", "email=x", "application/x-www-form-urlencoded", admin.token)
            .status,
        415);
    // The literal null counts as an empty body and gets the same 400 as {} and [], while the
    // number 7 in the table above is a 422.
    auto null_body = raw("POST", "/api/admin/users", "null", "application/json", admin.token);
    expect_reply(null_body, 400, zh("request_body_empty_2"));
}

// Builds a small set of users under one unique stem, so that searches by that stem can be compared
// with exact results whatever other users exist. The paging part has no such stem and therefore
// checks only the meta values and an upper limit on the rows.
TEST_F(ConsoleUsers, ListingPagesSearchesAndFilters) {
    auto admin = make_user("admin");
    const std::string stem = unique("zq");
    // This name and the next differ only in the character between "a" and "b", which is what the
    // underscore search below depends on.
    auto axb = make_user("viewer", stem + "axb");
    auto other = make_user("commenter", stem + "a_b");
    auto suspended = make_user("viewer", stem + "susp", "suspended");
    // Deleted right away; it must never show up in a result, so the stem matches three listed
    // users and not four.
    auto removed = make_user("viewer", stem + "gone");
    ASSERT_EQ(call("DELETE", "/api/admin/users/" + removed.id, nullptr, admin.token).status, 200);

    // Returns the names as a set, so neither the order of the rows nor a repeated name is noticed.
    // The query is appended as written, so callers must pass text that needs no URL escaping.
    auto names = [&](const std::string& query) {
        auto r = call("GET", "/api/admin/users?" + query, nullptr, admin.token);
        EXPECT_EQ(r.status, 200) << r.body;
        std::set<std::string> out;
        const json users = r.body_json()["data"];
        for (const auto& u : users) out.insert(u["name"].get<std::string>());
        return out;
    };
    // An underscore in the search matches any single character, as in SQL LIKE: "a_b" finds both
    // "axb" and "a_b". Escaping the underscore would drop the first name and break this
    // expectation.
    EXPECT_EQ(names("search=" + stem + "a_b"), (std::set<std::string>{stem + "axb", stem + "a_b"}));
    // Filter values are compared without regard to case; "COMMENTER" selects the one user with the
    // role "commenter".
    EXPECT_EQ(names("search=" + stem + "&role=COMMENTER"), (std::set<std::string>{stem + "a_b"}));
    // Asking for deleted users does not reveal them. The filter is dropped just like an unknown
    // value, leaving the three live users: axb, a_b and susp.
    EXPECT_EQ(names("search=" + stem + "&status=deleted").size(), 3u);
    EXPECT_EQ(names("search=" + stem + "&status=Suspended"),
              (std::set<std::string>{stem + "susp"}));
    // An unknown status or role is ignored instead of giving an error or an empty list, so the
    // result is the same three users as with the stem alone.
    EXPECT_EQ(names("search=" + stem + "&status=nonsense").size(), 3u);
    EXPECT_EQ(names("search=" + stem + "&role=nonsense").size(), 3u);
    // A search in upper case finds the same users.
    std::string upper = stem;
    // The cast to unsigned char is needed because std::toupper has undefined behaviour for
    // negative values, which a plain char may hold.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(names("search=" + upper + "SUSP").size(), 1u);

    // Each bad value falls back to its own default and is not clamped: per_page=101 becomes 20,
    // not 100, and page=0&per_page=2 becomes page 1 but keeps the size 2. The limits themselves
    // are accepted, as per_page=100 shows.
    struct Paging {
        std::string query;
        int page, per_page;
    } paging[] = {{"per_page=101", 1, 20},
                  {"per_page=0", 1, 20},
                  {"page=0&per_page=2", 1, 2},
                  {"page=x&per_page=y", 1, 20},
                  {"page=999&per_page=100", 999, 100}};
    for (const auto& p : paging) {
        SCOPED_TRACE(p.query);
        auto r = call("GET", "/api/admin/users?" + p.query, nullptr, admin.token);
        ASSERT_EQ(r.status, 200) << r.body;
        json b = r.body_json();
        EXPECT_EQ(b["message"], zh("fetched_user_list_successfully"));
        EXPECT_EQ(b["meta"]["pagination"]["page"], p.page) << r.body.substr(0, 300);
        EXPECT_EQ(b["meta"]["pagination"]["per_page"], p.per_page);
        // Only an upper bound, since the number of users in the database is not fixed by this
        // test.
        EXPECT_LE(b["data"].size(), static_cast<std::size_t>(p.per_page));
        // A page beyond the end keeps its number in the meta data and returns an empty list with
        // 200. Here 998 pages of 100, or 99800 users, would have to come before it.
        if (p.page == 999) {
            EXPECT_TRUE(b["data"].empty());
        }
    }
}

// Follows one user from an edit through refused requests, deactivation, activation and suspension
// to deletion. The order matters: each transition relies on the state left by the one before, and
// the log and notification counts add up over the whole test.
TEST_F(ConsoleUsers, EditingStatusAndDeletion) {
    auto admin = make_user("admin");
    auto user = make_user("viewer", "Vic");
    // Exists only to own an address that the edited user must not be able to take.
    auto other = make_user();
    const std::string path = "/api/admin/users/" + user.id;

    // An edit normalises like a creation: the name is trimmed and the role lowered. A null email
    // is accepted and does not make the edit fail.
    auto r = call("PUT", path, {{"name", " Victor "}, {"role", "EDITOR"}, {"email", nullptr}},
                  admin.token);
    expect_reply(r, 200, zh("user_information_updated_successfully"));
    EXPECT_EQ(r.body_json()["data"]["name"], "Victor");
    EXPECT_EQ(r.body_json()["data"]["role"], "editor");
    // The update row holds both sides of the change, the name "Vic" before and the trimmed
    // "Victor" after.
    auto upd = log_rows(user.id, "update");
    ASSERT_EQ(upd.size(), 1u);
    EXPECT_EQ(json::parse(upd[0]["old_value"].get<std::string>())["name"], "Vic");
    EXPECT_EQ(json::parse(upd[0]["new_value"].get<std::string>())["name"], "Victor");

    // None of these requests may succeed, so the user is still active afterwards; "already active"
    // relies on that too. The status route refuses "inactive" with 400, although a plain edit
    // accepts it. For an unknown user it answers 404 even when the status is "weird", so the user
    // is looked up before the value is judged.
    struct Case {
        std::string name, method, path;
        json body;
        int status;
        std::string message;
    } cases[] = {
        {"email of another",
         "PUT",
         path,
         {{"email", other.email}},
         500,
         zh("email_already_used_another_user")},
        {"bad role", "PUT", path, {{"role", "chief"}}, 500, zh("invalid_role", "chief")},
        {"status deleted",
         "PUT",
         path,
         {{"status", "deleted"}},
         500,
         zh("directly_set_user_status_deleted")},
        {"bad status", "PUT", path, {{"status", "gone"}}, 500, zh("invalid_status", "gone")},
        {"empty", "PUT", path, json::object(), 400, zh("request_body_empty_2")},
        {"unknown key", "PUT", path, {{"avatar", "x"}}, 422, zh("validation_error")},
        {"no user", "PUT", "/api/admin/users/" + kNoUser, {{"name", "x"}}, 404, zh("user")},
        {"bad id", "GET", "/api/admin/users/abc", nullptr, 404, zh("user")},
        {"status value",
         "PUT",
         path + "/status",
         {{"status", "inactive"}},
         400,
         zh("invalid_status_value")},
        {"status no user",
         "PUT",
         "/api/admin/users/" + kNoUser + "/status",
         {{"status", "weird"}},
         404,
         zh("user")},
        {"status missing",
         "PUT",
         path + "/status",
         {{"state", "active"}},
         422,
         zh("validation_error")},
        {"already active",
         "PUT",
         path + "/status",
         {{"status", "ACTIVE"}},
         500,
         zh("user_already_active")},
        {"reset no user", "POST", "/api/admin/users/" + kNoUser + "/reset-password", json::object(),
         404, zh("user")},
        {"reset bad type",
         "POST",
         path + "/reset-password",
         {{"temporary_password", 5}},
         422,
         zh("validation_error")},
        {"reset weak",
         "POST",
         path + "/reset-password",
         {{"temporary_password", "abc"}},
         500,
         zh("password_too_short")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = call(c.method, c.path, c.body, admin.token);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // For the weak temporary password only the status is compared, not the message.
        if (c.name != "reset weak") expect_reply(reply, c.status, c.message);
    }

    // Editing may set "inactive" without a notification; the status route re-activates.
    ASSERT_EQ(call("PUT", path, {{"status", "inactive"}}, admin.token).status, 200);
    EXPECT_TRUE(notifications(user.id, "account_activated").empty());
    // This works because the edit above left the user inactive; from "active" the same request is
    // refused, as the "already active" case shows.
    expect_reply(call("PUT", path + "/status", {{"status", "active"}}, admin.token), 200,
                 zh("user_status_updated_successfully"));
    EXPECT_EQ(notifications(user.id, "account_activated").size(), 1u);
    // The status value is lowered before use, so "Suspended" is stored and returned as
    // "suspended".
    r = call("PUT", path + "/status", {{"status", "Suspended"}}, admin.token);
    expect_reply(r, 200, zh("user_status_updated_successfully"));
    EXPECT_EQ(r.body_json()["data"]["status"], "suspended");
    EXPECT_EQ(notifications(user.id, "account_suspended").size(), 1u);
    // Suspending twice is an error and not a silent success.
    expect_reply(call("PUT", path + "/status", {{"status", "suspended"}}, admin.token), 500,
                 zh("user_been_suspended"));
    // Read after the refused repeat, so a single row also shows that the second attempt was not
    // logged. The old status is "active", which comes from the activation just before.
    auto suspend_log = log_rows(user.id, "suspend");
    ASSERT_EQ(suspend_log.size(), 1u);
    EXPECT_EQ(json::parse(suspend_log[0]["old_value"].get<std::string>())["status"], "active");
    EXPECT_EQ(json::parse(suspend_log[0]["new_value"].get<std::string>())["status"], "suspended");
    // One row for the activation through the status route; the earlier refused attempt left none.
    EXPECT_EQ(log_rows(user.id, "activate").size(), 1u);
    // The suspended user's own token is refused.
    EXPECT_EQ(call("GET", "/api/admin/settings", nullptr, user.token).status, 401);

    // A suspended user can be deleted directly, without being activated first.
    expect_reply(call("DELETE", path, nullptr, admin.token), 200, zh("user_deleted_successfully"));
    EXPECT_EQ(notifications(user.id, "account_deleted").size(), 1u);
    auto del = log_rows(user.id, "delete");
    ASSERT_EQ(del.size(), 1u);
    // The mirror image of creation: nothing remains after the change, so new_value is null.
    EXPECT_TRUE(del[0]["new_value"].is_null());
    // Every route now answers 404 for the deleted user; the row stays.
    for (auto [method, p, body] : std::vector<std::tuple<std::string, std::string, json>>{
             {"GET", path, nullptr},
             {"PUT", path, {{"name", "x"}}},
             {"DELETE", path, nullptr},
             {"PUT", path + "/status", {{"status", "active"}}},
             {"POST", path + "/reset-password", json::object()}})
        expect_reply(call(method, p, body, admin.token), 404, zh("user"));
    // Deletion is a mark on the row and not its removal. That is also why the address of a deleted
    // user cannot be registered again.
    EXPECT_EQ(rows("users", "id = ?", {user.id}).size(), 1u);
}

// The console sets no length limit of its own on passwords: a long one is stored and signs in.
TEST_F(ConsoleUsers, LongPasswordsAreTakenWhole) {
    auto admin = make_user("admin");
    // 3 + 197 = 200 characters. The prefix supplies an upper-case letter, a lower-case letter and
    // a digit, so the length is the only unusual thing about it.
    const std::string long_password = "Aa1" + std::string(197, 'x');
    auto created = call("POST", "/api/admin/users",
                        {{"email", unique("long.pass") + "@example.com"},
                         {"password", long_password},
                         {"name", "Lee"}},
                        admin.token);
    expect_reply(created, 201, zh("user_created_successfully"));
    const std::string id = created.body_json()["data"]["id"];
    // Reads the row from the database instead of trusting the reply; check_password receives the
    // whole row and the plain text.
    EXPECT_TRUE(core::check_password(rows("users", "id = ?", {id}).at(0), long_password));

    // 153 characters that differ from the first password from the first letter on, so the old
    // password left in place could not pass the check below.
    const std::string temporary = "Bb2" + std::string(150, 'y');
    auto reset = call("POST", "/api/admin/users/" + id + "/reset-password",
                      {{"temporary_password", temporary}}, admin.token);
    expect_reply(reset, 200,
                 zh("password_reset_successfully_notify_user_change_password_promptly"));
    EXPECT_TRUE(core::check_password(rows("users", "id = ?", {id}).at(0), temporary));
}

// A user id is looked up as written: the canonical text finds the user everywhere; other
// spellings of the same UUID find it on PostgreSQL only, whose uuid type reads them, while
// SQLite compares the stored text; a text that is no UUID finds no user.
TEST_F(ConsoleUsers, UserIdsAreLookedUpAsWritten) {
    auto admin = make_user("admin");
    auto user = make_user();
    std::string upper = user.id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string bare = user.id;
    // std::remove only moves the kept characters to the front and returns the new end; erase then
    // cuts off the rest, leaving 32 hex digits.
    bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
    // "found" depends on the database for the spellings with capitals, without hyphens and in
    // braces. An id with one extra character is no UUID and must give 404 on both, not a database
    // error.
    struct Case {
        std::string id;
        bool found;
    } cases[] = {{user.id, true},        {upper, on_postgres()},
                 {bare, on_postgres()},  {"{" + user.id + "}", on_postgres()},
                 {user.id + "x", false}, {"not-a-uuid", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The console route and the user directory are asked with the same text, so the two
        // lookups cannot drift apart unnoticed. They differ in the wording of their 404 message.
        auto console = call("GET", "/api/admin/users/" + c.id, nullptr, admin.token);
        auto directory = call("GET", "/api/users/" + c.id, nullptr, admin.token);
        if (c.found) {
            expect_reply(console, 200, zh("fetched_user_information_successfully"));
            // Whatever spelling was sent, the reply carries the canonical id.
            EXPECT_EQ(console.body_json()["data"]["id"], user.id);
            EXPECT_EQ(directory.status, 200) << directory.body;
            EXPECT_EQ(directory.body_json()["data"]["id"], user.id);
        } else {
            expect_reply(console, 404, zh("user"));
            EXPECT_EQ(directory.status, 404) << directory.body;
            EXPECT_EQ(directory.body_json()["message"], zh("user_does_not_exist"));
        }
    }
    // The URN spelling passes the identifier check but matches no stored text on either database.
    EXPECT_EQ(call("GET", "/api/users/urn:uuid:" + user.id, nullptr, admin.token).status, 404);
    EXPECT_EQ(call("GET", "/api/admin/users/urn:uuid:" + user.id, nullptr, admin.token).status, 404);
}

// Resets one user's password three times: with a generated password, with a generated one under a
// raised minimum length, and with a given one. The checks on log rows and notifications belong to
// the first reset, so they stand before the others.
TEST_F(ConsoleUsers, TemporaryPasswordEndsOldSessions) {
    auto admin = make_user("admin");
    auto user = make_user();
    const std::string path = "/api/admin/users/" + user.id + "/reset-password";
    // Shows that the token works before the reset; without this the 401 further down could have
    // another cause.
    ASSERT_EQ(call("GET", "/api/auth/me", nullptr, user.token).status, 200);

    // An empty object is valid on this route and means "generate a password", while user creation
    // and editing refuse it with 400.
    auto r = call("POST", path, json::object(), admin.token);
    expect_reply(r, 200, zh("password_reset_successfully_notify_user_change_password_promptly"));
    const std::string pw = r.body_json()["data"]["temporary_password"];
    EXPECT_TRUE(std::regex_match(pw, std::regex("^[A-Za-z0-9!@#$%^&*]{12}$"))) << pw;
    // The pattern above fixes the length at 12 and the permitted characters; these four searches
    // demand at least one of each kind, which random picks alone would not guarantee.
    EXPECT_TRUE(std::regex_search(pw, std::regex("[A-Z]")) &&
                std::regex_search(pw, std::regex("[a-z]")) &&
                std::regex_search(pw, std::regex("[0-9]")) &&
                std::regex_search(pw, std::regex("[!@#$%^&*]")));
    // The token was issued before the reset and is refused at once, without waiting for it to
    // expire.
    EXPECT_EQ(call("GET", "/api/auth/me", nullptr, user.token).status, 401);
    auto stored = rows("users", "id = ?", {user.id});
    EXPECT_TRUE(core::check_password(stored.at(0), pw));
    EXPECT_EQ(stored.at(0)["must_change_password"], true);
    EXPECT_EQ(notifications(user.id, "password_changed").size(), 1u);
    auto logs = log_rows(user.id, "reset_password");
    ASSERT_EQ(logs.size(), 1u);
    // The log row records that a reset took place and carries no password in any form.
    EXPECT_EQ(json::parse(logs[0]["old_value"].get<std::string>()),
              json({{"password_reset", true}}));
    EXPECT_EQ(json::parse(logs[0]["new_value"].get<std::string>()),
              json({{"password_reset", true}, {"must_change_password", true}}));
    // An empty condition reads the whole table, so a password written under another user or action
    // would be found as well. Null columns are skipped.
    for (const auto& entry : rows("operation_logs", "", {}))
        for (const char* col : {"old_value", "new_value"})
            if (entry[col].is_string()) {
                EXPECT_EQ(entry[col].get<std::string>().find(pw), std::string::npos);
            }

    // A raised minimum length lengthens the generated password instead of failing.
    auto& s = store::session();
    // The setting is written straight through the store and has to be committed before the next
    // request, which should already generate by the new minimum.
    s.begin();
    core::set_config(s, "password_min_length", 16, "security");
    s.commit();
    store::end_session();
    // A literal null body also means "generate", like the empty object above. The result must have
    // 16 characters instead of the usual 12.
    r = raw("POST", path, "null", "application/json", admin.token);
    EXPECT_EQ(r.status, 200) << r.body;
    // A plain if and no ASSERT: a failed ASSERT would leave the test here and the minimum of 16 in
    // force, and passwords such as "Passw0rdA", with 9 characters, would then be refused in later
    // tests.
    if (r.status == 200) {
        EXPECT_EQ(r.body_json()["data"]["temporary_password"].get<std::string>().size(), 16u);
    }
    auto& s2 = store::session();
    s2.begin();
    // Puts the minimum back to 8 before the last request. "Given-Passw0rd" has 14 characters and
    // would fall short of 16.
    core::set_config(s2, "password_min_length", 8, "security");
    s2.commit();
    store::end_session();
    // A password chosen by the administrator is returned unchanged, in the same field as a
    // generated one.
    auto given = call("POST", path, {{"temporary_password", "Given-Passw0rd"}}, admin.token);
    EXPECT_EQ(given.body_json()["data"]["temporary_password"], "Given-Passw0rd");
}

}  // namespace

namespace {

// Malformed queries and bodies on the console routes get a 4xx (or an empty listing), never a
// server failure, on either database.
TEST_F(ConsoleUsers, HostileInputNeverFailsTheServer) {
    auto admin = make_user("admin");
    auto user = make_user();
    const std::string u = "/api/admin/users/" + user.id;
    // The body is ready text, so bytes and shapes that a json value could not carry can be sent.
    // Page 9223372036854775807 is the largest signed 64-bit number; multiplied by a page size of
    // 100 it would overflow, yet the listing must answer 200. Strings with a NUL inside are built
    // with an explicit length, since "Pass\0w0rdA" would otherwise end after 4 of its 10
    // characters. The temporary password of 5002 characters is meant to be accepted.
    struct Case {
        std::string method, path;
        std::string body;
        int status;
    } cases[] = {
        {"GET", "/api/admin/users?search=%00", "", 200},
        {"GET", "/api/admin/users?search=%FF%FE", "", 200},
        {"GET", "/api/admin/users?role=%00&status=%FF&page=99999999999999999999", "", 200},
        {"GET", "/api/admin/users?page=9223372036854775807&per_page=100", "", 200},
        {"GET", "/api/admin/operation-logs?action=%00&entity_type=%FF", "", 200},
        {"GET", "/api/admin/operation-logs?user_id=%00&start_date=%FF", "", 400},
        {"GET", "/api/admin/operation-logs/export?action=%FF", "", 200},
        {"GET", "/api/admin/users/%00", "", 404},
        {"POST", "/api/admin/users",
         json({{"email", std::string(300, 'a') + "@example.com"},
               {"password", "Passw0rdA"},
               {"name", "x"}})
             .dump(),
         422},
        {"POST", "/api/admin/users",
         json({{"email", "a@example.com"},
               {"password", std::string("Pass\0w0rdA", 10)},
               {"name", "x"}})
             .dump(),
         422},
        {"PUT", u, json({{"name", std::string(101, 'n')}}).dump(), 422},
        {"PUT", u, json({{"email", std::string(300, 'e') + "@example.com"}}).dump(), 422},
        {"PUT", u,
         "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]"
         "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
         400},
        {"PUT", u + "/status", json({{"status", 5}}).dump(), 422},
        {"POST", u + "/reset-password",
         json({{"temporary_password", std::string(5000, 'A') + "a1"}}).dump(), 200},
        {"PUT", "/api/admin/settings",
         json({{"configs", {{{"key", std::string(101, 'k')}, {"value", 1}}}}}).dump(), 422},
        {"PUT", "/api/admin/settings",
         json({{"configs", {{{"key", "k"}, {"value", 1}, {"group", std::string(51, 'g')}}}}})
             .dump(),
         422},
        {"PUT", "/api/admin/settings",
         json({{"configs", {{{"key", "k"}, {"value", {{"a", std::string("x\0y", 3)}}}}}}}).dump(),
         422},
        {"POST", "/api/admin/email/test", json({{"smtp_host", json::array()}}).dump(), 422},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
        // Requests without a body are sent without a content type; the others claim JSON even
        // where the text is malformed.
        auto r =
            raw(c.method, c.path, c.body, c.body.empty() ? "" : "application/json", admin.token);
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    }
}

}  // namespace
