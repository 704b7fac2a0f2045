// Link fields over HTTP: two-way links with their inverse field, links kept in step on both
// sides, relationship changes and refusals that leave nothing half-written, deletion, and
// the link view of a record with its display texts and cache.
#include "cache/cache.h"
#include "links/link_service.h"
#include "tables/tables_fixture.h"

namespace quorvel::testing::tables_tests {
namespace {

// Drives link fields mainly through the HTTP API, with two tables in one base that a single user
// owns. A typical test creates a link from the first table to the second, changes records or
// fields through one side, then reads the other side back to see that it followed. Row counts in
// the store show what the replies cannot: leftover link rows after a removal, or partial writes
// after a refusal. Tests write to the store directly where the API offers no way to the state they
// need.
class LinkFieldsTest : public TablesTest {
  protected:
    // Both tables start without link fields, so the first relation a test creates cannot conflict
    // with another. A test may call this again to get a new pair.
    void SetUp() override {
        owner = make_user("lowner");
        base = create_base(owner);
        a = create_table(owner, base, {{"name", "Alpha"}});
        b = create_table(owner, base, {{"name", "Beta"}});
        a_id = a["id"];
        b_id = b["id"];
    }
    // Hands back the raw reply without checking its status, so it serves for refusals as well as
    // for accepted requests.
    HttpReply link(const json& body, const std::string& lang = "") {
        return call(owner, "POST", "/api/fields/link", body, lang);
    }
    // Leaves "bidirectional" out and so relies on two-way being the default. A refused request is
    // reported here, but the test goes on with whatever data the reply holds.
    json two_way(const std::string& type = "one_to_many", const std::string& lang = "") {
        HttpReply r = link({{"table_id", a_id},
                            {"target_table_id", b_id},
                            {"relationship_type", type},
                            {"name", "Refs"}},
                           lang);
        EXPECT_EQ(r.status, 201) << r.body;
        return r.body_json()["data"];
    }
    // Creates the record over HTTP and insists on status 201, so an id that comes back belongs to
    // a stored record.
    std::string record(const std::string& table, const json& values = json::object()) {
        return ok(owner, "POST", "/api/tables/" + table + "/records", {{"values", values}},
                  201)["data"]["id"];
    }
    // Reads through the API and not from the table, so a test sees the link values a client would
    // get.
    json values_of(const std::string& record_id) {
        return ok(owner, "GET", "/api/records/" + record_id)["data"]["values"];
    }
    // Turns a link value into a set, so neither order nor repeats matter in a comparison. Anything
    // that is not a list, such as the null of a field without a value, becomes the empty set.
    static std::set<std::string> ids(const json& list) {
        std::set<std::string> out;
        if (list.is_array())
            for (const auto& x : list) out.insert(x.get<std::string>());
        return out;
    }
    // Counts across the whole database, so a test compares it with a count it took earlier, not
    // with a fixed number.
    std::size_t fields_total() { return count_rows("fields"); }
    std::size_t relations_total() { return count_rows("link_relations"); }

    User owner;
    // The ids are kept as strings next to the full replies because request paths are built by
    // joining strings.
    std::string base, a_id, b_id;
    json a, b;
};

// The inverse field is made by the server, so its name and description have to come from the
// translations for the language of the request, with the source table's name filled in.
TEST_F(LinkFieldsTest, TwoWayLinkGetsItsInverseFieldInTheRequestLanguage) {
    for (const std::string lang : {"zh-CN", "en-US"}) {
        SCOPED_TRACE(lang);
        // Starts each language with new tables. On the old pair the second round would find four
        // relations where two are expected below.
        SetUp();
        json d = two_way("one_to_many", lang);
        json f = d["field"], inv = d["inverse_field"];
        EXPECT_EQ(f["name"], "Refs");
        EXPECT_EQ(f["table_id"], a_id);
        EXPECT_EQ(f["config"]["relationshipType"], "one_to_many");
        EXPECT_EQ(inv["table_id"], b_id);
        EXPECT_EQ(inv["type"], "link_to_record");
        EXPECT_EQ(inv["name"],
                  i18n::translate_to(lang, "inverse_link_field_name", {{"table", "Alpha"}}));
        EXPECT_EQ(inv["description"],
                  i18n::translate_to(lang, "inverse_link_field_description", {{"table", "Alpha"}}));
        // The type is mirrored for the other side: one_to_many seen from Alpha is many_to_one seen
        // from Beta.
        EXPECT_EQ(inv["config"]["relationshipType"], "many_to_one");
        EXPECT_EQ(inv["config"]["linkedTableId"], a_id);
        EXPECT_EQ(inv["config"]["inverseFieldId"], f["id"]);
        // No display field was asked for, so the inverse shows Alpha's records through Alpha's
        // primary field.
        EXPECT_EQ(inv["config"]["displayFieldId"], a["primary_field_id"]);
        // The stored forward field names its inverse (the reply shows it as created).
        EXPECT_EQ(
            ok(owner, "GET",
               "/api/fields/" + f["id"].get<std::string>())["data"]["config"]["inverseFieldId"],
            inv["id"]);
        // The relation holds both field ids, which is how a change on one side finds the field to
        // update on the other.
        EXPECT_EQ(d["link_relation"]["target_field_id"], inv["id"]);
        json rels = ok(owner, "GET", "/api/tables/" + a_id + "/links")["data"];
        // A two-way link is stored as two relations, one for each direction, and the listing for
        // Alpha returns both: the one it starts and the one that points at it.
        ASSERT_EQ(rels.size(), 2u);
        for (const auto& r : rels) {
            EXPECT_EQ(r["bidirectional"], true);
            EXPECT_TRUE(r.contains("source_field") && r.contains("target_field") &&
                        r.contains("target_table"));
            // The two relations may come in either order, so the expected type is chosen by the
            // source table.
            EXPECT_EQ(r["relationship_type"],
                      r["source_table_id"] == a_id ? "one_to_many" : "many_to_one");
        }
    }
    // A one-way link: one relation, no inverse field.
    json one = link({{"table_id", a_id},
                     {"target_table_id", b_id},
                     {"relationship_type", "one_to_many"},
                     {"bidirectional", false}})
                   .body_json()["data"];
    EXPECT_EQ(one["inverse_field"], nullptr);
    EXPECT_EQ(one["link_relation"]["target_field_id"], nullptr);
    // With neither a name nor a language given, the field gets the default name in Chinese.
    EXPECT_EQ(one["field"]["name"], "关联字段");
}

TEST_F(LinkFieldsTest, RecordLinkRoutesKeepBothSidesInStep) {
    json d = two_way("many_to_many");
    const std::string f = d["field"]["id"], inv = d["inverse_field"]["id"];
    const std::string a1 = record(a_id), b1 = record(b_id), b2 = record(b_id);

    // The PUT sends the complete list of targets for this field, not an addition to it.
    ok(owner, "PUT", "/api/records/" + a1 + "/links/" + f, {{"target_record_ids", {b1, b2}}});
    EXPECT_EQ(ids(values_of(a1)[f]), (std::set<std::string>{b1, b2}));
    // Nothing was written to the B records directly; their inverse field was filled by the write
    // on the A side.
    EXPECT_EQ(ids(values_of(b1)[inv]), std::set<std::string>{a1});
    EXPECT_EQ(ids(values_of(b2)[inv]), std::set<std::string>{a1});
    json groups = ok(owner, "GET", "/api/records/" + b1 + "/links")["data"];
    // Seen from b1, the single link turns up in both groups, because each direction has a relation
    // of its own. Both are filed under b1's own field.
    EXPECT_EQ(groups["outbound"][0]["field_id"], inv);
    EXPECT_EQ(groups["inbound"][0]["field_id"], inv);

    ok(owner, "PUT", "/api/records/" + a1 + "/links/" + f, {{"target_record_ids", {b2}}});
    // b1 was left out of the new list, so its side has to be emptied as well, while b2 keeps its
    // link.
    EXPECT_TRUE(ids(values_of(b1)[inv]).empty());
    EXPECT_EQ(ids(values_of(b2)[inv]), std::set<std::string>{a1});

    // Takes away the one target named in the query; the field's other targets would stay.
    ok(owner, "DELETE", "/api/records/" + a1 + "/links/" + f + "?target_record_id=" + b2);
    EXPECT_TRUE(ids(values_of(a1)[f]).empty());
    EXPECT_TRUE(ids(values_of(b2)[inv]).empty());
    // Checks the stored rows too, as a row left behind for the reverse direction need not show in
    // the values.
    EXPECT_EQ(count_rows("link_values"), 0u);
}

// A link field written through the plain record values (create, update, their batches) gets
// the link routes' checks and keeps the link rows and the other side in step; a refused write
// stores nothing.
TEST_F(LinkFieldsTest, LinkFieldsWrittenAsPlainValuesAreCheckedAndKeptInStep) {
    // With many_to_many, several records may share a target, so the refusals below can come only
    // from the ids or the shape of the value.
    json d = two_way("many_to_many");
    const std::string f = d["field"]["id"], inv = d["inverse_field"]["id"];
    const std::string a1 = record(a_id), b1 = record(b_id), b2 = record(b_id);
    // The foreign record really exists, but in another user's table. That separates "not in the
    // target table" from "does not exist", which uses an id with no record behind it.
    User other = make_user("lvother");
    const std::string foreign_base = create_base(other, "Theirs");
    const std::string foreign_table = create_table(other, foreign_base)["id"];
    const std::string foreign = ok(other, "POST", "/api/tables/" + foreign_table + "/records",
                                   {{"values", json::object()}}, 201)["data"]["id"];
    const std::string missing = "5b0e7a52-3c1d-4e8f-9a6b-2d4c6e8f0a1b";
    const std::string records_a = "/api/tables/" + a_id + "/records";

    // Taken after the setup records are stored and before the first refused request, so any
    // difference later comes from a refusal.
    const std::size_t records_before = count_rows("records");
    const json a1_before = values_of(a1);
    // Wraps any value, a list, a plain string or null, as the link field's entry in a request
    // body, so each case shows just what differs.
    auto values = [&](const json& v) { return json{{"values", {{f, v}}}}; };
    const std::string not_in = zh("target_record_not_in_target_table", {foreign});
    const std::string none = zh("target_record_not_exist", {missing});
    // Each way of writing is tried with a bad id. The list that mixes b1 with a missing id, and
    // the batch whose first record is fine, show that one bad id refuses the whole request. A
    // record of table A is refused as well, since the link points to B.
    expect_refusals({
        {owner, "POST", records_a, values({foreign}), 400, not_in, ""},
        {owner, "POST", records_a, values({b1, missing}), 400, none, ""},
        {owner, "POST", records_a, values({a1}), 400, zh("target_record_not_in_target_table", {a1}),
         ""},
        {owner, "POST", records_a, values("not a list"), 400, zh("target_record_ids_array"), ""},
        {owner, "PUT", "/api/records/" + a1, values({foreign}), 400, not_in, ""},
        {owner, "PUT", "/api/records/" + a1, values({missing}), 400, none, ""},
        {owner,
         "PUT",
         "/api/records/batch",
         {{"record_ids", {a1}}, {"values", {{f, {foreign}}}}},
         400,
         not_in,
         ""},
        {owner,
         "POST",
         records_a + "/batch",
         {{"records", {{{"values", {{f, {b1}}}}}, {{"values", {{f, {missing}}}}}}}},
         400,
         none,
         ""},
    });
    // Had the batch stored its valid first record before reaching the bad second one, this count
    // would be one higher.
    EXPECT_EQ(count_rows("records"), records_before);
    EXPECT_EQ(count_rows("link_values"), 0u);
    EXPECT_EQ(values_of(a1), a1_before);

    // Accepted writes set the link rows and the paired field of the other side.
    ok(owner, "PUT", "/api/records/" + a1, values({b1, b2, b1}));
    // The list sent names b1 twice. That is accepted, and the value reads back as b1 and b2.
    EXPECT_EQ(ids(values_of(a1)[f]), (std::set<std::string>{b1, b2}));
    EXPECT_EQ(ids(values_of(b1)[inv]), std::set<std::string>{a1});
    EXPECT_EQ(ids(values_of(b2)[inv]), std::set<std::string>{a1});
    const std::string a2 = ok(owner, "POST", records_a, values({b2}), 201)["data"]["id"];
    // The inverse value gathers sources: a2 is added beside a1 and does not replace it.
    EXPECT_EQ(ids(values_of(b2)[inv]), (std::set<std::string>{a1, a2}));
    ok(owner, "PUT", "/api/records/batch", {{"record_ids", {a1}}, {"values", {{f, {b1}}}}});
    // The batch update gave a1 the list {b1}, replacing {b1, b2}, so b2 loses a1 and keeps a2.
    EXPECT_EQ(ids(values_of(b2)[inv]), std::set<std::string>{a2});
    // A batch create is answered with the new ids in record_ids, from which the third record's id
    // is taken.
    const json made =
        ok(owner, "POST", records_a + "/batch", {{"records", {{{"values", {{f, {b1}}}}}}}})["data"];
    const std::string a3 = made["record_ids"][0];
    EXPECT_EQ(ids(values_of(a3)[f]), std::set<std::string>{b1});
    EXPECT_EQ(ids(values_of(b1)[inv]), (std::set<std::string>{a1, a3}));
    json groups = ok(owner, "GET", "/api/records/" + a3 + "/links")["data"];
    // The link view is built from the link rows, so this shows that the batch wrote rows and not
    // just a value in the record.
    ASSERT_EQ(groups["outbound"].size(), 1u);
    EXPECT_EQ(groups["outbound"][0]["linked_records"][0]["record_id"], b1);
    // Clearing through the values removes the rows on both sides.
    ok(owner, "PUT", "/api/records/" + a3, values(nullptr));
    // Null clears the field just as the empty list in the next request does.
    EXPECT_TRUE(ids(values_of(a3)[f]).empty());
    EXPECT_EQ(ids(values_of(b1)[inv]), std::set<std::string>{a1});
    // Clears two records at once. a1 was linked to b1 and a2 to b2, so both B records must end up
    // empty.
    ok(owner, "PUT", "/api/records/batch",
       {{"record_ids", {a1, a2}}, {"values", {{f, json::array()}}}});
    EXPECT_TRUE(ids(values_of(b1)[inv]).empty());
    EXPECT_TRUE(ids(values_of(b2)[inv]).empty());
    // Three records and two targets were linked and unlinked in different ways; no row may remain
    // in either direction.
    EXPECT_EQ(count_rows("link_values"), 0u);
}

TEST_F(LinkFieldsTest, RefusalsAnswerAndWriteNothing) {
    // This first pair takes both directions between the tables, so later requests can conflict
    // from either side.
    json first = two_way("one_to_many");
    const std::string first_name = first["field"]["name"];
    User other = make_user("lother");
    const std::string foreign_base = create_base(other, "Theirs");
    const std::string foreign_table = create_table(other, foreign_base)["id"];
    // The user is a member of the foreign base, but as an editor. The 403 for its table is thus
    // about the role, not about being a stranger there.
    add_member(other, foreign_base, owner, "editor");
    // Counted after the first link exists, so the checks after the loop see just what the cases
    // and the one accepted link add.
    const std::size_t fields_before = fields_total(), relations_before = relations_total();

    // Holds the exact message as well as the status, because several different refusals share the
    // code 400.
    struct Case {
        json body;
        int status;
        std::string message;
    };
    // The cases leave out one required value at a time, then break one rule at a time. A target
    // table that does not exist gets the same 403 and message as one without admin rights, so the
    // reply does not reveal which it was. The name of 101 characters is one over the limit.
    const std::vector<Case> cases = {
        {{{"target_table_id", b_id}, {"relationship_type", "one_to_one"}},
         400,
         zh("provide_table_id_2")},
        {{{"table_id", a_id}, {"relationship_type", "one_to_one"}},
         400,
         zh("provide_target_table_id")},
        {{{"table_id", a_id}, {"target_table_id", b_id}}, 400, zh("provide_link_type")},
        {{{"table_id", a_id}, {"target_table_id", b_id}, {"relationship_type", "many"}},
         400,
         zh("link_type_must_be", {"one_to_one, one_to_many, many_to_one, many_to_many"})},
        // Another type in the same direction conflicts with the first field.
        {{{"table_id", a_id}, {"target_table_id", b_id}, {"relationship_type", "many_to_many"}},
         400,
         zh("link_relationship_conflict",
            {zh("link_conflict_existing_type", {first_name, "one_to_many"})})},
        // The reverse relation (many_to_one) rules the other direction.
        {{{"table_id", b_id}, {"target_table_id", a_id}, {"relationship_type", "one_to_many"}},
         400,
         zh("link_relationship_conflict",
            {zh("link_conflict_existing_type", {first["inverse_field"]["name"], "many_to_one"})})},
        // Admin rights are needed in the target table's base too.
        {{{"table_id", a_id},
          {"target_table_id", foreign_table},
          {"relationship_type", "one_to_many"}},
         403,
         zh("do_not_permission_create_field_table")},
        {{{"table_id", a_id},
          {"target_table_id", "6f1d7e2a-0000-4000-8000-000000000000"},
          {"relationship_type", "one_to_many"}},
         403,
         zh("do_not_permission_create_field_table")},
        {{{"table_id", a_id},
          {"target_table_id", b_id},
          {"relationship_type", "one_to_many"},
          {"name", std::string(101, 'x')}},
         400,
         zh("field_name_exceed_characters_2")},
    };
    // The cases share one database. They stay independent because none is expected to store
    // anything.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        HttpReply r = link(c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.body_json()["message"], c.message);
    }
    // The same type in the same direction is no conflict.
    EXPECT_EQ(
        link({{"table_id", a_id}, {"target_table_id", b_id}, {"relationship_type", "one_to_many"}})
            .status,
        201);
    // The one accepted request adds a field and its inverse, and two relations below. Exactly two
    // more of each means the refused requests added none.
    EXPECT_EQ(fields_total(), fields_before + 2);
    EXPECT_EQ(relations_total(), relations_before + 2);

    // A refused type change leaves the field's other changes unwritten too.
    const std::string f = first["field"]["id"];
    // A second link of the same type is allowed. It is one-way, so it has no inverse field of its
    // own.
    const std::string second = link({{"table_id", a_id},
                                     {"target_table_id", b_id},
                                     {"relationship_type", "one_to_many"},
                                     {"bidirectional", false}})
                                   .body_json()["data"]["field"]["id"];
    // Sends a valid name together with a type that conflicts with the first field. The request has
    // to be judged as a whole before the name is stored.
    json refused = ok(owner, "PUT", "/api/fields/" + second + "/link",
                      {{"name", "Changed"}, {"relationship_type", "one_to_one"}}, 400);
    EXPECT_EQ(refused["message"],
              zh("link_relationship_conflict",
                 {zh("link_conflict_existing_type", {first_name, "one_to_many"})}));
    EXPECT_NE(ok(owner, "GET", "/api/fields/" + second)["data"]["name"], "Changed");
    json bad = ok(owner, "PUT", "/api/fields/" + f + "/link",
                  {{"name", "Changed"}, {"relationship_type", "several"}}, 400);
    // An unknown type is answered differently here than on creation: the message repeats the given
    // value instead of listing the allowed ones.
    EXPECT_EQ(bad["message"], zh("invalid_link_type", {"several"}));
    EXPECT_EQ(ok(owner, "GET", "/api/fields/" + f)["data"]["name"], first_name);
    // A field that is no link field.
    EXPECT_EQ(ok(owner, "PUT", "/api/fields/" + a["primary_field_id"].get<std::string>() + "/link",
                 {{"name", "x"}}, 400)["message"],
              zh("field_not_link_field"));
}

// A type is kept in several places: the config of both fields and both relations. All of them have
// to change together, or the two sides would disagree.
TEST_F(LinkFieldsTest, RelationshipChangesOnBothSides) {
    json d = two_way("one_to_many");
    const std::string f = d["field"]["id"], inv = d["inverse_field"]["id"];
    // Changes the type and the description in one request; both must take effect.
    json r = ok(owner, "PUT", "/api/fields/" + f + "/link",
                {{"relationship_type", "many_to_many"}, {"description", "d"}});
    EXPECT_EQ(r["data"]["config"]["relationshipType"], "many_to_many");
    EXPECT_EQ(r["data"]["description"], "d");
    // many_to_many is its own mirror image, so both sides show the same word after the change.
    EXPECT_EQ(ok(owner, "GET", "/api/fields/" + inv)["data"]["config"]["relationshipType"],
              "many_to_many");
    for (const auto& rel : ok(owner, "GET", "/api/tables/" + a_id + "/links")["data"])
        EXPECT_EQ(rel["relationship_type"], "many_to_many");
    // Unchanged type: nothing to do, the field is answered.
    EXPECT_EQ(ok(owner, "PUT", "/api/fields/" + f + "/link",
                 {{"relationship_type", "many_to_many"}})["data"]["id"],
              f);

    // A one-way field changes only its own side.
    const std::string c_id = create_table(owner, base, {{"name", "Gamma"}})["id"];
    // Points to a third table, so the relation between Alpha and Beta cannot conflict with the new
    // type.
    json one = link({{"table_id", a_id},
                     {"target_table_id", c_id},
                     {"relationship_type", "one_to_many"},
                     {"bidirectional", false}})
                   .body_json()["data"];
    const std::string one_id = one["field"]["id"];
    ok(owner, "PUT", "/api/fields/" + one_id + "/link", {{"relationship_type", "one_to_one"}});
    EXPECT_EQ(ok(owner, "GET", "/api/fields/" + one_id)["data"]["config"]["relationshipType"],
              "one_to_one");
    // Changing a one-way link must not create the reverse relation it never had.
    EXPECT_EQ(
        count_rows("link_relations", "source_table_id = ? AND target_table_id = ?", {c_id, a_id}),
        0u);

    // The display field: stored in config, and the cached link views are dropped.
    ok(owner, "PUT", "/api/fields/" + f + "/link", {{"display_field_id", b["primary_field_id"]}});
    // The config keeps the id of the display field, which belongs to the target table B, not to
    // the table that holds the link.
    EXPECT_EQ(ok(owner, "GET", "/api/fields/" + f)["data"]["config"]["displayFieldId"],
              b["primary_field_id"]);
}

TEST_F(LinkFieldsTest, DeletingALinkFieldTakesItsRelationAndKeepsTheInverse) {
    json d = two_way("many_to_many");
    const std::string f = d["field"]["id"], inv = d["inverse_field"]["id"];
    const std::string a1 = record(a_id), b1 = record(b_id);
    ok(owner, "PUT", "/api/records/" + a1 + "/links/" + f, {{"target_record_ids", {b1}}});
    // One link between two records makes two rows, one for each direction.
    EXPECT_EQ(count_rows("link_values"), 2u);
    ok(owner, "DELETE", "/api/fields/" + f + "/link");
    EXPECT_EQ(count_rows("fields", "id = ?", {f}), 0u);
    // Looks for relations that start from the deleted field. The reverse one starts from the
    // inverse field and is treated separately below.
    EXPECT_EQ(count_rows("link_relations", "source_field_id = ?", {f}), 0u);
    // The reverse relation names the deleted field as its target: PostgreSQL's declared cascade
    // takes it with its value, SQLite (no foreign-key enforcement) keeps it.
    EXPECT_EQ(count_rows("link_values"), on_postgres() ? 0u : 1u);
    // The field in the other table survives the deletion, so its users do not lose a column
    // through a change made elsewhere.
    EXPECT_EQ(ok(owner, "GET", "/api/fields/" + inv)["data"]["id"], inv);
    // Deleting again is answered with 403 and the permission message, not with a "not found".
    EXPECT_EQ(ok(owner, "DELETE", "/api/fields/" + f + "/link", nullptr, 403)["message"],
              zh("do_not_permission_delete_field"));

    // A refused field deletion keeps the relation: a primary field turned into a link field.
    const std::string primary = a["primary_field_id"];
    // Written straight to the store, because this test needs a primary field of the link type
    // whatever the API would allow.
    store::update_row(store::session(), "fields", primary,
                      {{"type", "link_to_record"}, {"config", {{"linkedTableId", b_id}}}});
    // Gives the primary field a relation that the deletion could take. Without this row the count
    // at the end would prove nothing.
    store::insert_row(
        store::session(), "link_relations",
        {{"source_table_id", a_id}, {"target_table_id", b_id}, {"source_field_id", primary}});
    EXPECT_EQ(ok(owner, "DELETE", "/api/fields/" + primary + "/link", nullptr, 400)["message"],
              zh("primary_field_deleted"));
    // The deletion was refused, so the relation must still be there. Removing it first and
    // checking the field afterwards would leave a link field without its relation.
    EXPECT_EQ(count_rows("link_relations", "source_field_id = ?", {primary}), 1u);
}

TEST_F(LinkFieldsTest, LinkViewDisplayTextsAndCache) {
    // B has a single select (display field), a multi select, and plain fields.
    json sel = create_field(
        owner, b_id,
        {{"type", "single_select"},
         {"name", "State"},
         {"options",
          {{"choices",
            {{{"id", "c1"}, {"name", "Red"}}, {{"id", "c2"}, {"name", "Blue"}}}}}}})["data"];
    // Has the same choices as the single select, but is not the display field. It serves the
    // formatting calls further down.
    json multi = create_field(
        owner, b_id,
        {{"type", "multi_select"},
         {"name", "Tags"},
         {"options",
          {{"choices",
            {{{"id", "c1"}, {"name", "Red"}}, {{"id", "c2"}, {"name", "Blue"}}}}}}})["data"];
    // The display field belongs to Beta, the target, and decides the text shown for each linked
    // Beta record.
    json d = link({{"table_id", a_id},
                   {"target_table_id", b_id},
                   {"relationship_type", "many_to_many"},
                   {"display_field_id", sel["id"]}})
                 .body_json()["data"];
    const std::string f = d["field"]["id"], inv = d["inverse_field"]["id"];
    const std::string sid = sel["id"], mid = multi["id"], bp = b["primary_field_id"],
                      ap = a["primary_field_id"];
    const std::string a1 = record(a_id, {{ap, "Alpha one"}});
    // Stores the id of a choice, not its name, so the view has to look up "Red".
    const std::string by_choice = record(b_id, {{sid, "c1"}});
    // The id "zz" matches no choice and should be shown as it is.
    const std::string unknown_choice = record(b_id, {{sid, "zz"}});
    // Has no State at all, so the display falls back to the record's primary field, "Plain".
    const std::string fallback = record(b_id, {{bp, "Plain"}});
    ok(owner, "PUT", "/api/records/" + a1 + "/links/" + f,
       {{"target_record_ids", {by_choice, unknown_choice, fallback}}});

    json view = links::LinkService::get_record_links(a1, false);
    // A two-way pair is listed twice: outgoing (own relation), then incoming (the reverse one).
    ASSERT_EQ(view[f].size(), 6u);
    // Filled from the first three entries and read for the last three, so the loop relies on the
    // outgoing entries coming first.
    std::map<std::string, std::string> shown;
    // Three links listed once in each direction make six. In an incoming entry the B record is the
    // source, so its text must equal the one shown when it was the target.
    for (std::size_t i = 0; i < 6; ++i) {
        const json& e = view[f][i];
        EXPECT_EQ(e["direction"], i < 3 ? "outgoing" : "incoming");
        if (i < 3)
            shown[e["target_record_id"]] = e["target_record"];
        else
            EXPECT_EQ(e["source_record"], shown[e["source_record_id"]]);
    }
    EXPECT_EQ(shown[by_choice], "Red");
    EXPECT_EQ(shown[unknown_choice], "zz");
    EXPECT_EQ(shown[fallback], "Plain");
    // The other side: outgoing and incoming under the inverse field, shown through A's primary
    // field.
    json back = links::LinkService::get_record_links(by_choice, false);
    // One link, listed outgoing and incoming, from the B record's point of view.
    ASSERT_EQ(back[inv].size(), 2u);
    EXPECT_EQ(back[inv][0]["target_record"], "Alpha one");
    EXPECT_EQ(back[inv][1]["source_record"], "Alpha one");
    // The id map lists each link once.
    json map = links::LinkService::batch_get_record_link_ids({by_choice});
    // Compared as an exact list and not as a set, so an id repeated for the second direction would
    // fail here.
    EXPECT_EQ(map[by_choice][inv], json({a1}));

    // Loads the field row as stored, because the formatting needs its choices to turn ids into
    // names.
    json multi_field = store::find_row(store::session(), "fields", mid);
    EXPECT_EQ(
        links::LinkService::format_select_display_value(json::array({"c1", "c2"}), multi_field),
        "Red, Blue");
    // Text is split at the comma and each piece may be a name or an id: "Red" stays, "c2" becomes
    // "Blue".
    EXPECT_EQ(links::LinkService::format_select_display_value("Red, c2", multi_field), "Red, Blue");

    // The cache: stored on a cached read, cleared by a link change, not stored for a missing
    // record.
    auto& cache = cache::cache();
    const std::string key = links::LinkService::record_links_key(a1);
    // Starts without an entry, so finding one after the next call shows that this call stored it.
    cache.remove(key);
    // The result is dropped on purpose; the call is made for what it leaves in the cache.
    links::LinkService::get_record_links(a1);
    EXPECT_TRUE(cache.get(key).has_value());
    ok(owner, "PUT", "/api/records/" + a1 + "/links/" + f, {{"target_record_ids", {fallback}}});
    // The PUT shortened the list to one target. An entry that survived would go on showing the two
    // removed links.
    EXPECT_FALSE(cache.get(key).has_value());
    const std::string missing = "0b7a5c1e-1111-4222-8333-444455556666";
    EXPECT_EQ(links::LinkService::get_record_links(missing), json::object());
    // The empty answer for an unknown record is not kept, so unknown ids do not fill the cache.
    EXPECT_FALSE(cache.get(links::LinkService::record_links_key(missing)).has_value());
}

}  // namespace
}  // namespace quorvel::testing::tables_tests
