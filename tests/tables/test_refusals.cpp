// The refusals of the base, table and field routes, each with its status, message, error word
// and request id: role refusals carry "forbidden", not-found answers "not_found", the routes' own
// 400s neither an error word nor a request id, and the frame's answers (a path id that is no
// UUID, a malformed body, a body member of the wrong kind) carry the request id. Bad input is
// refused before anything is written, alike on both databases.
#include "tables_fixture.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::tables_tests;

namespace {

// Sends bad requests to the base, table and field routes, then checks both the answers and that
// the stored data stayed as it was. SetUp gives a test one base with an owner, a viewer and a user
// outside it, plus a table with its primary field. A test records row counts, passes a list of
// requests with their expected answers to expect_refusals, and compares counts and stored values
// afterwards. The rows of one list share that base, so a request that wrongly went through could
// change what later rows meet. The table and field tests end with accepted requests at the edge of
// a limit.
class RefusalsTest : public TablesTest {
  protected:
    // The order matters: the base needs its owner, and the membership and the table need the base.
    // The viewer is added by the owner because a viewer may not add members. The outsider is left
    // without a membership on purpose, so that its requests fail for want of any role rather than
    // for too low a role.
    void SetUp() override {
        owner = make_user("rowner");
        viewer = make_user("rviewer");
        outsider = make_user("routsider");
        base = create_base(owner);
        add_member(owner, base, viewer, "viewer");
        const json t = create_table(owner, base);
        table = t["id"];
        primary = t["primary_field_id"];
    }
    // Well formed as a UUID, so a path built with it gets past the path check that answers
    // "not-a-uuid" with 404 and reaches the role check. Being a plain character pointer, it can't
    // be added to a string literal, which is why the paths below wrap their first part in
    // std::string.
    static constexpr const char* missing = "5b0e7a52-3c1d-4e8f-9a6b-2d4c6e8f0a1b";
    // The zero is added as a single char because a literal such as "\0" appended as a C string
    // would end at once and add nothing. nul("plan") is six characters long: the four letters,
    // U+0000 and the x, which keeps the zero inside the text instead of at its end.
    static std::string nul(const std::string& text) { return text + '\0' + "x"; }
    // The frame's answers.
    static std::string not_a_path() { return zh("not_found"); }
    // The 422 rows share this one message, so what tells them apart is the body member named at
    // the end of the row.
    static std::string invalid() { return zh("validation_error"); }

    // The owner made the base, the viewer holds the lowest role in it, and the outsider has an
    // account and a valid sign-in but no role there.
    User owner, viewer, outsider;
    // Ids as text, ready to be joined into paths and bodies; primary is the field that
    // create_table reports as made along with the table.
    std::string base, table, primary;
};

// Pairs of rows show which check comes first. The viewer's batch with an empty member list expects
// 403, while the same body from the owner expects 400, so the role is checked before the list is
// looked at.
TEST_F(RefusalsTest, Bases) {
    const std::string b = "/api/bases/" + base;
    const std::string m = b + "/members/";
    // Has an account but no membership. With this address, the rows with the role "king" or 5 can
    // fail for the role alone, and the rows that change or remove a member hit an existing user
    // who isn't one.
    User stranger = make_user("rstranger");
    // Becomes a list of 101 entries that is refused for its length. An unknown address in a
    // shorter batch would merely be reported as one failed entry, so the 400 shows that the length
    // is judged before the entries are.
    json too_many = json::array();
    for (int i = 0; i < 101; ++i) too_many.push_back({{"email", "x@example.com"}});
    // Counted after SetUp, so the base made there is included and the later comparison needs no
    // fixed number.
    const std::size_t bases_before = count_rows("bases");
    const std::string fb = "forbidden", nf = "not_found", ve = "validation_error";

    // A row gives caller, method, path, body, status, message and error word, with an empty error
    // word where the reply has none. The eighth value, when true, expects a request id, and the
    // ninth names the body member at fault. Lengths lie just past a limit where possible: the
    // colour "#6366F1F" has eight characters against the seven of "#6366F1". The updated name with
    // a leading space still has 101 characters once trimmed, so trimming can't rescue it.
    expect_refusals({
        // Signing in: the guard's own 401, without request id.
        {User{}, "GET", "/api/bases", nullptr, 401, zh("invalid_authentication_token"),
         "unauthorized"},
        {User{"", "", "not-a-token"}, "PUT", b, json::object(), 401,
         zh("invalid_authentication_token"), "unauthorized"},
        // Role refusals.
        {outsider, "GET", b, nullptr, 403, zh("no_permission_access_base"), fb},
        {outsider, "GET", b + "?share_token=nope", nullptr, 403,
         zh("no_permission_access_base") + ": " + zh("share_token_does_not_exist"), fb},
        {viewer, "PUT", b, json::object(), 403, zh("do_not_permission_modify_base"), fb},
        {viewer, "DELETE", b, nullptr, 403, zh("base_owner_delete"), fb},
        {outsider, "POST", b + "/star", nullptr, 403, zh("no_permission_access_base"), fb},
        {outsider, "GET", b + "/members", nullptr, 403, zh("no_permission_access_base"), fb},
        {viewer,
         "POST",
         b + "/members",
         {{"email", stranger.email}},
         403,
         zh("do_not_permission_add_members"),
         fb},
        {viewer,
         "POST",
         b + "/members/batch",
         {{"members", json::array()}},
         403,
         zh("do_not_permission_add_members"),
         fb},
        {viewer,
         "PUT",
         m + owner.id,
         {{"role", "viewer"}},
         403,
         zh("do_not_permission_change_member_roles"),
         fb},
        {viewer, "DELETE", m + owner.id, nullptr, 403, zh("do_not_permission_remove_members"), fb},
        // A base that does not exist fails the role check, except for deletion.
        {owner, "GET", std::string("/api/bases/") + missing, nullptr, 403,
         zh("no_permission_access_base"), fb},
        {owner, "DELETE", std::string("/api/bases/") + missing, nullptr, 404, zh("base"), nf},
        // The routes' own refusals.
        {owner,
         "POST",
         "/api/bases",
         {{"name", std::string(101, 'n')}},
         400,
         zh("name_exceed_characters"),
         ""},
        {owner,
         "PUT",
         b,
         {{"name", " " + std::string(101, 'n')}},
         400,
         zh("name_exceed_characters"),
         ""},
        {owner,
         "POST",
         b + "/members",
         {{"role", "viewer"}},
         400,
         zh("provide_email_address_invited_user"),
         ""},
        {owner,
         "POST",
         b + "/members",
         {{"email", "nobody@example.com"}},
         400,
         zh("user_does_not_exist"),
         ""},
        {owner,
         "POST",
         b + "/members",
         {{"email", stranger.email}, {"role", "king"}},
         400,
         zh("invalid_role_type"),
         ""},
        {owner,
         "POST",
         b + "/members/batch",
         {{"members", json::array()}},
         400,
         zh("provide_member_list"),
         ""},
        {owner,
         "POST",
         b + "/members/batch",
         {{"members", too_many}},
         400,
         zh("add_most_members_time"),
         ""},
        {owner, "PUT", m + owner.id, {{"role", "viewer"}}, 400, zh("change_own_role"), ""},
        {owner, "PUT", m + viewer.id, json::object(), 400, zh("provide_new_role"), ""},
        {owner, "PUT", m + stranger.id, {{"role", "editor"}}, 400, zh("member_does_not_exist"), ""},
        {owner, "DELETE", m + owner.id, nullptr, 400, zh("remove_yourself_use_other_methods_leave"),
         ""},
        {owner, "DELETE", m + stranger.id, nullptr, 400, zh("member_does_not_exist_removal_failed"),
         ""},
        // The frame's answers carry the request id.
        {owner, "GET", "/api/bases/not-a-uuid", nullptr, 404, not_a_path(), nf, true},
        {owner, "DELETE", m + "not-a-uuid", nullptr, 404, not_a_path(), nf, true},
        {owner, "POST", "/api/bases", json::array({1}), 400, zh("bad_request"), "bad_request",
         true},
        // Members of the wrong kind, text the columns cannot hold, U+0000 (which PostgreSQL
        // cannot store) and huge numbers are refused before anything is written.
        {owner, "POST", "/api/bases", {{"name", {{"a", 1}}}}, 422, invalid(), ve, true, "name"},
        {owner,
         "POST",
         "/api/bases",
         {{"name", 12345678901234567890ull}},
         422,
         invalid(),
         ve,
         true,
         "name"},
        {owner, "POST", "/api/bases", {{"name", nul("plan")}}, 422, invalid(), ve, true, "name"},
        {owner, "POST", "/api/bases", {{"color", "#6366F1F"}}, 422, invalid(), ve, true, "color"},
        {owner,
         "POST",
         "/api/bases",
         {{"icon", std::string(51, 'i')}},
         422,
         invalid(),
         ve,
         true,
         "icon"},
        {owner,
         "POST",
         "/api/bases",
         {{"description", std::string(501, 'd')}},
         422,
         invalid(),
         ve,
         true,
         "description"},
        {owner,
         "POST",
         "/api/bases",
         {{"is_personal", "yes"}},
         422,
         invalid(),
         ve,
         true,
         "is_personal"},
        {owner, "PUT", b, {{"color", 1e300}}, 422, invalid(), ve, true, "color"},
        {owner,
         "POST",
         b + "/members",
         {{"email", nul(stranger.email)}},
         422,
         invalid(),
         ve,
         true,
         "email"},
        // A role that is no text is refused rather than read as the default role.
        {owner,
         "POST",
         b + "/members",
         {{"email", stranger.email}, {"role", 5}},
         422,
         invalid(),
         ve,
         true,
         "role"},
        {owner, "PUT", m + viewer.id, {{"role", {"admin"}}}, 422, invalid(), ve, true, "role"},
        {owner,
         "POST",
         b + "/members/batch",
         {{"members", {{{"email", nul(stranger.email)}}}}},
         422,
         invalid(),
         ve,
         true,
         "members"},
    });
    // Several refused rows were attempts to create a base with a bad name, colour, icon,
    // description or flag. An unchanged count shows that none of them left a row behind.
    EXPECT_EQ(count_rows("bases"), bases_before);
    // This is the colour a base gets when none is sent. It still stands after the update that sent
    // 1e300 as colour.
    EXPECT_EQ(ok(owner, "GET", b)["data"]["color"], "#6366F1");
    // The two rows are the owner's, made with the base, and the viewer's from SetUp. A third would
    // mean that a refused invitation added the stranger after all.
    EXPECT_EQ(count_rows("base_members", "base_id = ?", {base}), 2u);

    // A malformed JSON body is the frame's 400 with the request id.
    HttpReply r = server_->request(
        "POST", "/api/bases", "{\"name\": ",
        {{"Authorization", "Bearer " + owner.token}, {"Content-Type", "application/json"}});
    // The body is sent as raw text through server_ because a json value, as the other requests
    // use, can't express broken JSON. The answer matches the one for the body [1] in the list
    // above, which parses but is no object.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body_json()["error"], "bad_request");
    // Only the presence of the id is checked, not its value.
    EXPECT_TRUE(r.body_json().contains("request_id"));
}

// Works like the base test, but with the role taken from the base that holds the table. A table id
// that leads to no base therefore gives no role, and even the owner gets 403 instead of 404.
TEST_F(RefusalsTest, Tables) {
    const std::string t = "/api/tables/" + table;
    const std::string gone = std::string("/api/tables/") + missing;
    // The base's table collection, used for listing and creating; the reorder route hangs below
    // it.
    const std::string bt = "/api/bases/" + base + "/tables";
    const std::string fb = "forbidden", ve = "validation_error";
    // Kept whole so that name and order can be compared later, since the row count alone would not
    // reveal a refused update that had been written partly.
    const json table_before = ok(owner, "GET", t)["data"];
    const std::size_t tables_before = count_rows("tables");

    // The viewer's bodies are valid, so only the role can refuse them. In the reorder bodies the
    // outermost braces after "orders" make the list and the next pair the object; with one pair
    // fewer, the entry itself would take the place of the list. The bad orders fail for different
    // reasons: 1e12 is beyond a 32-bit column, 1.5 is no whole number, and "2" is text that is not
    // converted.
    expect_refusals({
        {User{}, "PUT", t, json::object(), 401, zh("invalid_authentication_token"), "unauthorized"},
        // The public-form guard of the table read: no token, then no role in the base.
        {User{}, "GET", t, nullptr, 401, "authentication_required", ""},
        {outsider, "GET", t, nullptr, 403, zh("no_permission_access_table_2"), fb},
        {outsider, "GET", bt, nullptr, 403, zh("no_permission_access_base"), fb},
        {viewer, "POST", bt, {{"name", "x"}}, 403, zh("do_not_permission_create_table_base"), fb},
        {viewer,
         "POST",
         bt + "/reorder",
         {{"orders", {{{"table_id", table}, {"order", 1}}}}},
         403,
         zh("do_not_permission_modify_base"),
         fb},
        {viewer, "PUT", t, {{"name", "x"}}, 403, zh("do_not_permission_modify_table"), fb},
        {viewer, "DELETE", t, nullptr, 403, zh("do_not_permission_delete_table"), fb},
        {viewer, "POST", t + "/duplicate", json::object(), 403, zh("do_not_permission_copy_table"),
         fb},
        // A table that does not exist fails the role check before its 404 could apply.
        {owner, "GET", gone, nullptr, 403, zh("no_permission_access_table_2"), fb},
        {owner, "PUT", gone, {{"name", "x"}}, 403, zh("do_not_permission_modify_table"), fb},
        {owner, "DELETE", gone, nullptr, 403, zh("do_not_permission_delete_table"), fb},
        {owner, "POST", gone + "/duplicate", json::object(), 403,
         zh("do_not_permission_copy_table"), fb},
        // The routes' own refusals.
        {owner,
         "POST",
         bt,
         {{"name", std::string(101, 't')}},
         400,
         zh("table_name_exceed_characters"),
         ""},
        {owner,
         "PUT",
         t,
         {{"name", std::string(101, 't')}},
         400,
         zh("table_name_exceed_characters"),
         ""},
        {owner,
         "POST",
         bt + "/reorder",
         {{"orders", json::array()}},
         400,
         zh("provide_sort_data"),
         ""},
        // A copy's name is taken as sent, but must fit the name column.
        {owner,
         "POST",
         t + "/duplicate",
         {{"name", std::string(101, 't')}},
         400,
         zh("table_name_exceed_characters"),
         ""},
        // The frame's answers.
        {owner, "GET", "/api/tables/not-a-uuid", nullptr, 404, not_a_path(), "not_found", true},
        {owner, "POST", "/api/bases/not-a-uuid/tables", json::object(), 404, not_a_path(),
         "not_found", true},
        {owner, "POST", bt, {{"name", json::array({"x"})}}, 422, invalid(), ve, true, "name"},
        {owner, "POST", bt, {{"description", {{"a", 1}}}}, 422, invalid(), ve, true, "description"},
        {owner,
         "POST",
         bt,
         {{"primary_field_name", std::string(101, 'p')}},
         422,
         invalid(),
         ve,
         true,
         "primary_field_name"},
        {owner, "PUT", t, {{"name", nul("T")}}, 422, invalid(), ve, true, "name"},
        {owner, "PUT", t, {{"description", nul("d")}}, 422, invalid(), ve, true, "description"},
        {owner, "POST", t + "/duplicate", {{"name", 7}}, 422, invalid(), ve, true, "name"},
        // Reorder entries: a list of objects with UUID texts and orders the column holds.
        {owner, "POST", bt + "/reorder", {{"orders", "first"}}, 422, invalid(), ve, true, "orders"},
        {owner, "POST", bt + "/reorder", {{"orders", {7}}}, 422, invalid(), ve, true, "orders"},
        {owner,
         "POST",
         bt + "/reorder",
         {{"orders", {{{"table_id", "nope"}, {"order", 1}}}}},
         422,
         invalid(),
         ve,
         true,
         "orders"},
        {owner,
         "POST",
         bt + "/reorder",
         {{"orders", {{{"table_id", table}, {"order", 1e12}}}}},
         422,
         invalid(),
         ve,
         true,
         "orders"},
        {owner,
         "POST",
         bt + "/reorder",
         {{"orders", {{{"table_id", table}, {"order", 1.5}}}}},
         422,
         invalid(),
         ve,
         true,
         "orders"},
        {owner,
         "POST",
         bt + "/reorder",
         {{"orders", {{{"table_id", table}, {"order", "2"}}}}},
         422,
         invalid(),
         ve,
         true,
         "orders"},
    });
    // Covers the refused creations and copies alike, as either would have added a table.
    EXPECT_EQ(count_rows("tables"), tables_before);
    const json after = ok(owner, "GET", t)["data"];
    // Two refused updates aimed at this table, one with a name of 101 characters and one with
    // U+0000 in the name. Neither may show up here.
    EXPECT_EQ(after["name"], table_before["name"]);
    // The refused reorder requests with 1e12, 1.5 and "2" all named this table, so a rounded,
    // clipped or converted order would be seen here.
    EXPECT_EQ(after["order"], table_before["order"]);

    // The default name of a copy is cut so that it fits with its suffix.
    const std::string long_name(100, 'L');
    // Exactly 100 characters are accepted, where the list above has 101 refused.
    ok(owner, "PUT", t, {{"name", long_name}});
    // The suffix is a space and two Chinese characters, three in all, so 97 letters are kept: 97 +
    // 3 = 100. The limit counts characters; in UTF-8 the same name takes 97 + 1 + 6 = 104 bytes,
    // so cutting by bytes would give a shorter name.
    EXPECT_EQ(ok(owner, "POST", t + "/duplicate", json::object(), 201)["data"]["name"],
              std::string(97, 'L') + " 副本");
    // An order at the edge of the column is taken.
    ok(owner, "POST", bt + "/reorder",
       {{"orders", {{{"table_id", table}, {"order", 2147483647}}}}});
    // 2147483647 is 2^31 - 1, the largest signed 32-bit number. Reading it back shows that it was
    // stored unchanged and not merely accepted.
    EXPECT_EQ(ok(owner, "GET", t)["data"]["order"], 2147483647);
}

// Uses two fields because the primary one has rules of its own: it can't be deleted or lose its
// primary status, whoever asks.
TEST_F(RefusalsTest, Fields) {
    const std::string tf = "/api/tables/" + table + "/fields";
    const std::string f = "/api/fields/" + primary;
    const std::string gone = std::string("/api/fields/") + missing;
    // An ordinary field beside the primary one. The viewer's deletion is tried on it so that the
    // 403 can't be mixed up with the refusal to delete a primary field, and its number type is
    // what makes the default "now" invalid.
    const std::string number =
        create_field(owner, table, {{"type", "number"}, {"name", "N"}})["data"]["id"];
    const std::string n = "/api/fields/" + number;
    const std::string fb = "forbidden", ve = "validation_error";
    // Taken after the number field was created, so the count already includes it.
    const std::size_t fields_before = count_rows("fields");

    // The type "Single_Select" comes back as "single_select" in the message, so the type is
    // lowercased before its options are checked, and an empty choices list counts as no options.
    // Reordering has no table in its path and takes table_id from the body, hence its own 400 when
    // that is absent. The order -3e9 lies below -2147483648, the lower end of a signed 32-bit
    // column. Unlike a missing base, a missing field answers deletion with 403.
    expect_refusals({
        {User{},
         "POST",
         tf,
         {{"type", "number"}},
         401,
         zh("invalid_authentication_token"),
         "unauthorized"},
        {User{}, "GET", tf, nullptr, 401, "authentication_required", ""},
        {outsider, "GET", tf, nullptr, 403, zh("no_permission_access_table_2"), fb},
        {viewer,
         "POST",
         tf,
         {{"type", "number"}},
         403,
         zh("do_not_permission_create_field_table"),
         fb},
        {outsider, "GET", f, nullptr, 403, zh("no_permission_access_field"), fb},
        {viewer, "PUT", f, {{"name", "x"}}, 403, zh("do_not_permission_modify_field"), fb},
        {viewer, "DELETE", n, nullptr, 403, zh("do_not_permission_delete_field"), fb},
        {viewer, "POST", f + "/duplicate", json::object(), 403, zh("do_not_permission_copy_field"),
         fb},
        {outsider,
         "POST",
         f + "/validate",
         {{"value", "v"}},
         403,
         zh("no_permission_access_field"),
         fb},
        {viewer,
         "POST",
         "/api/fields/reorder",
         {{"table_id", table}, {"orders", {{{"field_id", primary}, {"order", 3}}}}},
         403,
         zh("do_not_permission_modify_table"),
         fb},
        {owner, "GET", gone, nullptr, 403, zh("no_permission_access_field"), fb},
        {owner, "DELETE", gone, nullptr, 403, zh("do_not_permission_delete_field"), fb},
        // The routes' and the service's own refusals: 400 without error word.
        {owner, "POST", tf, {{"name", "x"}}, 400, zh("field_type_empty"), ""},
        {owner,
         "POST",
         tf,
         {{"type", "number"}, {"name", std::string(101, 'f')}},
         400,
         zh("field_name_exceed_characters_2"),
         ""},
        {owner,
         "POST",
         tf,
         {{"type", "Single_Select"}, {"options", {{"choices", json::array()}}}},
         400,
         zh("options_required_for_field_type", {"single_select"}),
         ""},
        {owner,
         "PUT",
         f,
         {{"name", std::string(101, 'f')}},
         400,
         zh("field_name_exceed_characters_2"),
         ""},
        {owner,
         "PUT",
         f,
         {{"is_primary", false}},
         400,
         zh("primary_key_status_primary_field_removed"),
         ""},
        {owner,
         "PUT",
         n,
         {{"defaultValue", "now"}},
         400,
         zh("field_type_no_dynamic_default", {"number"}),
         ""},
        {owner, "DELETE", f, nullptr, 400, zh("primary_field_deleted"), ""},
        {owner,
         "POST",
         "/api/fields/reorder",
         {{"orders", {{{"field_id", primary}}}}},
         400,
         zh("provide_table_id_2"),
         ""},
        {owner,
         "POST",
         "/api/fields/reorder",
         {{"table_id", table}},
         400,
         zh("provide_sort_data"),
         ""},
        {owner,
         "POST",
         f + "/duplicate",
         {{"name", std::string(101, 'f')}},
         400,
         zh("field_name_exceed_characters_2"),
         ""},
        // The frame's answers.
        {owner, "GET", "/api/fields/not-a-uuid", nullptr, 404, not_a_path(), "not_found", true},
        {owner, "GET", "/api/tables/not-a-uuid/fields", nullptr, 404, not_a_path(), "not_found",
         true},
        {owner,
         "POST",
         tf,
         {{"type", "number"}, {"is_required", "yes"}},
         422,
         invalid(),
         ve,
         true,
         "is_required"},
        {owner,
         "POST",
         tf,
         {{"type", "number"}, {"options", "wide"}},
         422,
         invalid(),
         ve,
         true,
         "options"},
        {owner,
         "POST",
         tf,
         {{"type", "number"}, {"config", {{"precision", nul("2")}}}},
         422,
         invalid(),
         ve,
         true,
         "config"},
        {owner,
         "POST",
         tf,
         {{"type", "single_line_text"}, {"defaultValue", nul("d")}},
         422,
         invalid(),
         ve,
         true,
         "defaultValue"},
        {owner, "PUT", n, {{"description", 5}}, 422, invalid(), ve, true, "description"},
        {owner, "PUT", n, {{"is_required", 1e300}}, 422, invalid(), ve, true, "is_required"},
        {owner, "PUT", n, {{"name", nul("N")}}, 422, invalid(), ve, true, "name"},
        {owner, "POST", f + "/duplicate", {{"name", {"x"}}}, 422, invalid(), ve, true, "name"},
        {owner,
         "POST",
         "/api/fields/reorder",
         {{"table_id", table}, {"orders", {{{"field_id", 5}, {"order", 1}}}}},
         422,
         invalid(),
         ve,
         true,
         "orders"},
        {owner,
         "POST",
         "/api/fields/reorder",
         {{"table_id", table}, {"orders", {{{"field_id", primary}, {"order", -3e9}}}}},
         422,
         invalid(),
         ve,
         true,
         "orders"},
    });
    // Holds for refused creations and copies, which would raise the count, and for the refused
    // deletions, which would lower it.
    EXPECT_EQ(count_rows("fields"), fields_before);
    const json stored = ok(owner, "GET", n)["data"];
    EXPECT_EQ(stored["name"], "N");
    // The update that sent 1e300 must not have been read as true just because the number isn't
    // zero.
    EXPECT_EQ(stored["is_required"], false);

    // The default name of a copy is cut so that it fits with its suffix.
    ok(owner, "PUT", n, {{"name", std::string(100, 'F')}});
    // The same sum as for tables: 97 letters and the three characters of the suffix make 100, the
    // longest name a field may have.
    EXPECT_EQ(ok(owner, "POST", n + "/duplicate", json::object(), 201)["data"]["name"],
              std::string(97, 'F') + " 副本");
}

}  // namespace
