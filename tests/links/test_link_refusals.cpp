// The refusals of the link-field and lookup routes with status, message, error word and request
// id: link-field role refusals carry "forbidden", the lookup routes answer without an error
// word, the routes' 500s carry the request id, and bad input is refused before anything is
// written.
#include "tables/tables_fixture.h"

namespace quorvel::testing::tables_tests {
namespace {

// The owner makes the tables Alpha and Beta in one base, the viewer joins that base with the
// viewer role, and the outsider gets no membership. SetUp runs before each test, so a test works
// on a base of its own.
class LinkRefusalsTest : public TablesTest {
  protected:
    void SetUp() override {
        owner = make_user("lrowner");
        viewer = make_user("lrviewer");
        outsider = make_user("lroutsider");
        base = create_base(owner);
        add_member(owner, base, viewer, "viewer");
        const json a = create_table(owner, base, {{"name", "Alpha"}});
        a_id = a["id"];
        // Kept as a field that exists but is no link: the link route must refuse to change it as a
        // link and refuse to delete it as the primary field.
        primary = a["primary_field_id"];
        b_id = create_table(owner, base, {{"name", "Beta"}})["id"];
    }
    // Well formed as a UUID but given to no row here, so a request with it gets past the reading
    // of the path and is refused by the route's own checks. On the link routes "not-a-uuid" gets
    // the frame's 404 instead.
    static constexpr const char* missing = "5b0e7a52-3c1d-4e8f-9a6b-2d4c6e8f0a1b";
    // The NUL is added as a char, because a literal holding it would be cut off there when turned
    // into a string. nul("Refs") is six characters long: Refs, the NUL and x.
    static std::string nul(const std::string& text) { return text + '\0' + "x"; }

    User owner, viewer, outsider;
    std::string base, a_id, b_id, primary;
};

TEST_F(LinkRefusalsTest, LinkFields) {
    // A valid link must exist first. The PUT and DELETE rows need a real link field to aim at, and
    // the many_to_many row is refused because this one_to_many link already joins the same two
    // tables.
    const json made = ok(owner, "POST", "/api/fields/link",
                         {{"table_id", a_id},
                          {"target_table_id", b_id},
                          {"relationship_type", "one_to_many"},
                          {"name", "Refs"}},
                         201)["data"];
    const std::string link = "/api/fields/" + made["field"]["id"].get<std::string>() + "/link";
    const json body = {
        {"table_id", a_id}, {"target_table_id", b_id}, {"relationship_type", "one_to_many"}};
    // Copies the body and sets one member, adding it where the body has none, as with name or
    // description. A nullptr is stored as JSON null, so target_table_id is then present but null,
    // not left out.
    auto with = [&](const char* key, const json& value) {
        json b = body;
        b[key] = value;
        return b;
    };
    // Taken after Refs is made, so its rows belong to the starting numbers. Taken earlier, the
    // comparison at the end would fail although no refused request had written a row.
    const std::size_t fields_before = count_rows("fields"),
                      relations = count_rows("link_relations");
    const std::string fb = "forbidden", ve = "validation_error";

    // Broken rules answer 400 with an empty error word, lacking rights 403 with "forbidden", and
    // the frame's 404 and 422 set the flag for the request id; the text after the flag names the
    // member at fault. A missing target table or field gets the same 403 and message as the
    // viewer's request, so the reply does not tell absence from lack of rights. The kind of a
    // member is not judged in one place: a number as relationship_type is a 400, a number as name
    // a 422.
    expect_refusals({
        {User{}, "POST", "/api/fields/link", body, 401, zh("invalid_authentication_token"),
         "unauthorized"},
        {owner, "POST", "/api/fields/link", with("table_id", ""), 400, zh("provide_table_id_2"),
         ""},
        {owner, "POST", "/api/fields/link", with("target_table_id", nullptr), 400,
         zh("provide_target_table_id"), ""},
        {owner, "POST", "/api/fields/link", with("relationship_type", ""), 400,
         zh("provide_link_type"), ""},
        {owner, "POST", "/api/fields/link", with("relationship_type", 2), 400,
         zh("link_type_must_be", {"one_to_one, one_to_many, many_to_one, many_to_many"}), ""},
        {viewer, "POST", "/api/fields/link", body, 403, zh("do_not_permission_create_field_table"),
         fb},
        {owner, "POST", "/api/fields/link", with("target_table_id", missing), 403,
         zh("do_not_permission_create_field_table"), fb},
        {owner, "POST", "/api/fields/link", with("name", std::string(101, 'l')), 400,
         zh("field_name_exceed_characters_2"), ""},
        {owner, "POST", "/api/fields/link", with("relationship_type", "many_to_many"), 400,
         zh("link_relationship_conflict",
            {zh("link_conflict_existing_type", {"Refs", "one_to_many"})}),
         ""},
        {viewer, "PUT", link, {{"name", "x"}}, 403, zh("do_not_permission_modify_field"), fb},
        {owner,
         "PUT",
         std::string("/api/fields/") + missing + "/link",
         {{"name", "x"}},
         403,
         zh("do_not_permission_modify_field"),
         fb},
        {owner,
         "PUT",
         "/api/fields/" + primary + "/link",
         {{"name", "x"}},
         400,
         zh("field_not_link_field"),
         ""},
        {owner,
         "PUT",
         link,
         {{"relationship_type", "several"}},
         400,
         zh("invalid_link_type", {"several"}),
         ""},
        {viewer, "DELETE", link, nullptr, 403, zh("do_not_permission_delete_field"), fb},
        {owner, "DELETE", "/api/fields/" + primary + "/link", nullptr, 400,
         zh("primary_field_deleted"), ""},
        {outsider, "GET", "/api/tables/" + a_id + "/links", nullptr, 403,
         zh("no_permission_access_table_2"), fb},
        // The frame's answers.
        {owner,
         "PUT",
         "/api/fields/not-a-uuid/link",
         {{"name", "x"}},
         404,
         zh("not_found"),
         "not_found",
         true},
        {owner, "GET", "/api/tables/not-a-uuid/links", nullptr, 404, zh("not_found"), "not_found",
         true},
        {owner, "POST", "/api/fields/link", with("description", {{"a", 1}}), 422,
         zh("validation_error"), ve, true, "description"},
        {owner, "POST", "/api/fields/link", with("name", nul("Refs")), 422, zh("validation_error"),
         ve, true, "name"},
        {owner, "POST", "/api/fields/link", with("display_field_id", nul(primary)), 422,
         zh("validation_error"), ve, true, "display_field_id"},
        {owner,
         "PUT",
         link,
         {{"bidirectional", "yes"}},
         422,
         zh("validation_error"),
         ve,
         true,
         "bidirectional"},
        {owner, "PUT", link, {{"name", 12}}, 422, zh("validation_error"), ve, true, "name"},
    });
    EXPECT_EQ(count_rows("fields"), fields_before);
    EXPECT_EQ(count_rows("link_relations"), relations);
    // Counts cannot show a rename, so the name is read back: a PUT row that took effect could have
    // left "x" in place of "Refs".
    EXPECT_EQ(
        ok(owner, "GET", "/api/fields/" + made["field"]["id"].get<std::string>())["data"]["name"],
        "Refs");
}

TEST_F(LinkRefusalsTest, InverseFieldOfALongTableNameFitsItsColumn) {
    const std::string long_name(100, 'A');
    ok(owner, "PUT", "/api/tables/" + a_id, {{"name", long_name}});
    // The table is renamed before this request because the inverse field's name is built from the
    // table's name. The words before it are two Chinese characters and a space, so 3 + 97 = 100.
    // In UTF-8 that is 7 + 97 = 104 bytes: the limit counts characters, not bytes.
    const json d =
        ok(owner, "POST", "/api/fields/link",
           {{"table_id", a_id}, {"target_table_id", b_id}, {"relationship_type", "one_to_one"}},
           201)["data"];
    // 100 characters: the words before the name and the first 97 letters of the name.
    EXPECT_EQ(d["inverse_field"]["name"], "来自 " + std::string(97, 'A'));
}

// The rows also fix the order of the checks. A create for a missing table sends no config and
// still gets the 404, so the table is looked up before the configuration. The outsider's preview
// names a record that does not exist and gets the 403, so access is checked before the record.
TEST_F(LinkRefusalsTest, Lookups) {
    const std::string num =
        create_field(owner, b_id, {{"type", "number"}, {"name", "N"}})["data"]["id"];
    // A valid configuration, with the target field taken from the source table. The viewer's
    // create and update are therefore refused for the role, and the blank or overlong name for the
    // name, not for the config.
    const json cfg = {{"sourceTableId", b_id}, {"targetFieldId", num}, {"aggregationType", "sum"}};
    const std::string create = "/api/tables/" + a_id + "/fields/lookup";
    const std::string lookup =
        ok(owner, "POST", create, {{"name", "Total"}, {"config", cfg}})["data"]["id"];
    const std::string update = "/api/fields/" + lookup + "/lookup";
    const std::string preview = update + "/preview";
    const std::size_t fields_before = count_rows("fields");

    // Every refusal of these routes comes without error word and request id.
    expect_refusals({
        {User{},
         "POST",
         create,
         {{"name", "x"}},
         401,
         zh("invalid_authentication_token"),
         "unauthorized"},
        // A path value that is no UUID names nothing, as a missing table or field does.
        {owner,
         "POST",
         "/api/tables/not-a-uuid/fields/lookup",
         {{"name", "x"}},
         404,
         zh("table_does_not_exist"),
         ""},
        {owner,
         "POST",
         std::string("/api/tables/") + missing + "/fields/lookup",
         {{"name", "x"}},
         404,
         zh("table_does_not_exist"),
         ""},
        {owner,
         "PUT",
         "/api/fields/not-a-uuid/lookup",
         {{"config", cfg}},
         404,
         zh("field_does_not_exist"),
         ""},
        {owner,
         "POST",
         "/api/fields/not-a-uuid/lookup/preview",
         {{"record_id", missing}},
         404,
         zh("field_does_not_exist"),
         ""},
        {viewer,
         "POST",
         create,
         {{"name", "x"}, {"config", cfg}},
         403,
         zh("no_permission_create_field"),
         ""},
        {viewer, "PUT", update, {{"config", cfg}}, 403, zh("no_permission_update_field"), ""},
        {outsider,
         "POST",
         preview,
         {{"record_id", missing}},
         403,
         zh("no_permission_access_field_2"),
         ""},
        {owner, "POST", create, {{"name", " "}, {"config", cfg}}, 400, zh("field_name_empty"), ""},
        {owner, "POST", create, {{"name", "x"}}, 400, zh("configuration_empty"), ""},
        {owner,
         "POST",
         create,
         {{"name", "x"}, {"config", {{"sourceTableId", a_id}}}},
         400,
         zh("reference_current_data_table_choose_another_table"),
         ""},
        {owner,
         "POST",
         create,
         {{"name", "x"}, {"config", {{"sourceTableId", "nope"}}}},
         400,
         zh("source_data_table_same_base_current_table"),
         ""},
        {owner, "PUT", update, json::object(), 400, zh("configuration_empty"), ""},
        {owner, "POST", preview, json::object(), 400, zh("record_id_empty"), ""},
        // The frame's answer to a member of the wrong kind carries the request id.
        {owner,
         "POST",
         create,
         {{"name", std::string(101, 'k')}, {"config", cfg}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "name"},
        {owner,
         "POST",
         create,
         {{"name", "x"},
          {"config", {{"sourceTableId", b_id}, {"targetFieldId", num}, {"k", nul("v")}}}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "config"},
        {owner,
         "PUT",
         update,
         {{"config", cfg}, {"description", 3}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "description"},
    });
    // A create that stored its field before it was refused would make this number higher.
    EXPECT_EQ(count_rows("fields"), fields_before);
}

}  // namespace
}  // namespace quorvel::testing::tables_tests
