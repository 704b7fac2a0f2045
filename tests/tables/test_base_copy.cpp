// Copying a base: names, ownership, tables, fields, records, views and dashboards under new
// ids with every stored reference mapped, link fields recreated against the copies (a two-way
// pair once, with its link values), links to another base, and a failed copy that leaves
// nothing behind. Alike on SQLite and PostgreSQL.
#include "table_routes/base_copy.h"
#include "tables_fixture.h"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::tables_tests;

namespace {

// Two users take part: owner builds the source base, copier holds the viewer role there and asks
// for the copy. Sources are built partly over HTTP and partly by writing rows straight to the
// store, which allows states such as a value of a deleted field or a link to a missing record. The
// checks then read the copy's rows from the store.
class BaseCopyTest : public TablesTest {
  protected:
    // The suite shares one server and database, so each test makes its own pair. make_user appends
    // a running number to the stem: the first test of a run gets cpowner1 and cpcopier2, and no
    // address repeats.
    void SetUp() override {
        owner = make_user("cpowner");
        copier = make_user("cpcopier");
    }
    void TearDown() override {
        // The hook is set through the class, not through an object of this test, so it would stay
        // for the next test if this one stopped at an ASSERT before clearing it.
        table_routes::BaseCopy::set_copy_fault_hook(nullptr);
        TablesTest::TearDown();
    }

    // Answers the whole reply, so callers go on to "data" or "message". A wrong status is recorded
    // as a failure but does not stop the test.
    json copy(const std::string& base_id, const json& body = json::object(), int status = 201) {
        return ok(copier, "POST", "/api/bases/" + base_id + "/copy", body, status);
    }
    // Inserts the row without the records route, so `values` may hold any keys and ids. It opens
    // and commits a transaction of its own; call it before s.begin(), not inside that transaction.
    std::string record(const std::string& table_id, const json& values, bool deleted = false) {
        auto& s = store::session();
        s.begin();
        json r = store::insert_row(s, "records",
                                   {{"table_id", table_id},
                                    {"values", values},
                                    {"is_deleted", deleted},
                                    {"created_by", owner.id}});
        s.commit();
        return r["id"];
    }
    static json row(const std::string& table, const std::string& id) {
        return store::find_row(store::session(), table, id);
    }
    static std::vector<json> rows(const std::string& table, const std::string& where,
                                  const store::Params& params) {
        return store::select_rows(store::session(), table, where, params);
    }
    // The copy's table of a given name.
    static json table_named(const std::string& base_id, const std::string& name) {
        for (const json& t : rows("tables", "base_id = ?", {base_id}))
            if (t["name"] == name) return t;
        // Null lets a caller assert that the table exists. A caller that goes straight to ["id"]
        // fails when the null is converted to a string.
        return nullptr;
    }
    static json field_named(const std::string& table_id, const std::string& name) {
        for (const json& f : rows("fields", "table_id = ?", {table_id}))
            if (f["name"] == name) return f;
        return nullptr;
    }
    // Row counts of the nine tables listed here, over the whole database. Comparing two of these
    // maps shows whether a refused or failed copy left or removed rows; a row changed in place
    // would not show.
    std::map<std::string, std::size_t> counts() {
        std::map<std::string, std::size_t> c;
        for (const char* t : {"bases", "base_members", "tables", "fields", "records", "views",
                              "dashboards", "link_relations", "link_values"})
            c[t] = count_rows(t);
        return c;
    }

    User owner, copier;
};

// The role of viewer is enough to copy, and the copy belongs to whoever asked for it. Covers how a
// free name is chosen, then the refusals.
TEST_F(BaseCopyTest, NamesOwnershipAndRefusals) {
    const std::string b = create_base(owner, "Plan");
    add_member(owner, b, copier, "viewer");
    // The star sits on the owner's membership. The copy starts with a single new membership for
    // copier, which must not be starred.
    ok(owner, "POST", "/api/bases/" + b + "/star");
    // The first copy takes the plain suffix and numbering starts at 2, so three copies in a row
    // end in nothing, (2) and (3).
    for (const std::string want : {"Plan 副本", "Plan 副本(2)", "Plan 副本(3)"}) {
        json base = copy(b)["data"];
        EXPECT_EQ(base["name"], want);
        EXPECT_EQ(base["owner_id"], copier.id);
        EXPECT_FALSE(base.contains("table_count"));
        auto members = rows("base_members", "base_id = ?", {base["id"]});
        ASSERT_EQ(members.size(), 1u);
        EXPECT_EQ(members[0]["user_id"], copier.id);
        EXPECT_EQ(members[0]["role"], "owner");
        EXPECT_EQ(members[0]["is_starred"], false);
    }
    // A name with LIKE wildcards is compared exactly.
    const std::string odd = create_base(owner, "50%_off");
    add_member(owner, odd, copier, "viewer");
    EXPECT_EQ(copy(odd)["data"]["name"], "50%_off 副本");
    // A given name is trimmed and used without the suffix.
    EXPECT_EQ(copy(b, {{"name", "  Mine  "}})["data"]["name"], "Mine");
    // A name of blanks counts as none given. Three default copies exist by now, so the next free
    // number is 4.
    EXPECT_EQ(copy(b, {{"name", "   "}})["data"]["name"], "Plan 副本(4)");
    // "Mine" was taken by the copy above, so a given name is numbered too: "Mine(2)".
    json reply = copy(b, {{"name", "Mine"}});
    EXPECT_EQ(reply["data"]["name"], "Mine(2)");
    EXPECT_EQ(reply["message"], zh("copied_successfully"));

    User outsider = make_user("cpoutsider");
    // Well-formed, but no base has this id. The answer is the same 403 an outsider gets for a real
    // base, so the reply does not tell whether the base exists; an id that is no UUID gets 404
    // instead.
    const std::string missing = "5b0e7a52-3c1d-4e8f-9a6b-2d4c6e8f0a1b";
    const auto before = counts();
    // The two 403 cases and the failed copy leave request_id at its default, false, which
    // expect_refusal reads as "must be absent". The last string of the 422 cases is the member
    // that the first `details` entry has to name.
    expect_refusals({
        {outsider, "POST", "/api/bases/" + b + "/copy", json::object(), 403,
         zh("do_not_permission_copy_base"), "forbidden"},
        {copier, "POST", "/api/bases/" + missing + "/copy", json::object(), 403,
         zh("do_not_permission_copy_base"), "forbidden"},
        {copier, "POST", "/api/bases/not-a-base/copy", json::object(), 404, zh("not_found"),
         "not_found", true},
        {copier,
         "POST",
         "/api/bases/" + b + "/copy",
         {{"name", 5}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "name"},
        {copier,
         "POST",
         "/api/bases/" + b + "/copy",
         {{"name", json::array()}},
         422,
         zh("validation_error"),
         "validation_error",
         true,
         "name"},
        {copier, "POST", "/api/bases/" + b + "/copy", json::array({1}), 400, zh("bad_request"),
         "bad_request", true},
        // Too long for the name column: the copy fails whole, on every database.
        {copier,
         "POST",
         "/api/bases/" + b + "/copy",
         {{"name", std::string(101, 'n')}},
         400,
         zh("copy_failed_try_again_later"),
         ""},
    });
    // Compared once after all the cases, so a row left by any one of them fails here. The outsider
    // was made before the snapshot.
    EXPECT_EQ(counts(), before);
}

// Fills one table with every kind of stored reference the copy has to map, copies the base, then
// finds the new fields by name and compares each setting with the new ids in place. Ids that
// belong to nothing in the base have to come through unchanged.
TEST_F(BaseCopyTest, TablesRecordsViewsAndDashboards) {
    const std::string b = create_base(owner, "Src");
    add_member(owner, b, copier, "viewer");
    json t = create_table(owner, b, {{"name", "Tasks"}});
    const std::string tid = t["id"], primary = t["primary_field_id"];
    // The choice ids live inside the field's options and cells refer to them, so options and the
    // cell value "c1" are both expected unchanged in the copy.
    const json choices = {{"choices", {{{"id", "c1"}, {"name", "Red"}, {"color", "red"}}}}};
    const std::string sel = create_field(
        owner, tid, {{"type", "single_select"}, {"name", "S"}, {"options", choices}})["data"]["id"];
    const std::string num =
        create_field(owner, tid, {{"type", "number"}, {"name", "N"}})["data"]["id"];
    // Deleted again at once, while r1 still gets a value under its id. The value has no field to
    // map to, so the copy has to keep the key as it was.
    const std::string gone =
        create_field(owner, tid, {{"type", "number"}, {"name", "Gone"}})["data"]["id"];
    ok(owner, "DELETE", "/api/fields/" + gone);
    const std::string r1 = record(tid, {{primary, "one"}, {sel, "c1"}, {num, 5}, {gone, 9}});
    // A deleted record. It is copied as well and is live in the copy: two records are expected
    // there, both with is_deleted false.
    record(tid, {{primary, "two"}}, true);

    // A one-way link from the table to itself, which gives the view a real field id for its
    // parent_field_id.
    const std::string parent = ok(owner, "POST", "/api/fields/link",
                                  {{"table_id", tid},
                                   {"target_table_id", tid},
                                   {"relationship_type", "one_to_many"},
                                   {"bidirectional", false},
                                   {"name", "Parent"}},
                                  201)["data"]["field"]["id"];
    // An id that no field or table has. It stands beside real ids in the view and the dashboard to
    // show that unknown ids are kept and not dropped.
    const std::string other = "7c1e7a52-3c1d-4e8f-9a6b-2d4c6e8f0a1b";
    auto& s = store::session();
    s.begin();
    // Written to the store directly, with field ids in each shape a view holds them: inside
    // objects (filters, sort_config), in lists (group_bys, hidden_fields, frozen_fields), as
    // object keys (field_visibility, field_widths) and as a plain column (parent_field_id).
    store::insert_row(
        s, "views",
        {{"table_id", tid},
         {"name", "Grid"},
         {"type", "table"},
         {"order", 3},
         {"is_public", true},
         {"row_height", "tall"},
         {"filters",
          {{{"field_id", num}, {"operator", "gt"}, {"value", 1}}, {{"field_id", other}}}},
         {"sort_config", {{{"field_id", sel}, {"direction", "asc"}}}},
         {"group_config", {{"group_bys", {sel, other}}, {"collapsed", true}}},
         {"hidden_fields", {num}},
         {"frozen_fields", {primary}},
         {"form_config", {{"fields", {num, sel}}, {"title", "F"}}},
         {"field_visibility", {{num, false}, {other, true}}},
         {"field_widths", {{primary, 200}}},
         {"parent_field_id", parent}});
    // The same table and field ids appear at the top level of layout and widgets and once more
    // nested under "grid" and "config", so the checks can tell how deep the mapping goes.
    store::insert_row(s, "dashboards",
                      {{"base_id", b},
                       {"user_id", owner.id},
                       {"name", "Board"},
                       {"description", "d"},
                       {"is_default", true},
                       {"is_public", true},
                       {"layout", {{"table_id", tid}, {"grid", {{"table_id", tid}}}}},
                       {"widgets",
                        {{{"table_id", tid}, {"field_id", num}, {"config", {{"field_id", num}}}},
                         {{"table_id", other}, {"type", "text"}}}}});
    s.commit();
    // Taken after the last change to the source's fields, so it serves both for the copy and for
    // showing that the source gained none.
    const std::size_t source_fields = count_rows("fields", "table_id = ?", {tid});

    const std::string nb = copy(b)["data"]["id"];
    json nt = table_named(nb, "Tasks");
    ASSERT_FALSE(nt.is_null());
    const std::string ntid = nt["id"];
    // "文本" is the name of the primary field that create_table made along with the table; the test
    // never names it itself.
    const std::string nprimary = field_named(ntid, "文本")["id"];
    const std::string nsel = field_named(ntid, "S")["id"];
    const std::string nnum = field_named(ntid, "N")["id"];
    const std::string nparent = field_named(ntid, "Parent")["id"];
    EXPECT_EQ(nt["primary_field_id"], nprimary);
    EXPECT_NE(ntid, tid);
    EXPECT_EQ(field_named(ntid, "S")["options"], choices);
    EXPECT_EQ(count_rows("fields", "table_id = ?", {ntid}), source_fields);
    EXPECT_EQ(count_rows("fields", "table_id = ?", {tid}), source_fields);

    auto recs = rows("records", "table_id = ?", {ntid});
    ASSERT_EQ(recs.size(), 2u);
    for (const json& r : recs) {
        EXPECT_EQ(r["is_deleted"], false);
        // The source rows carry owner's id as created_by; the copies name nobody.
        EXPECT_TRUE(r["created_by"].is_null());
        // The rows come in no stated order, so the record is recognised by its primary value, read
        // under the new field id.
        if (r["values"][nprimary] != "one") continue;
        // Three keys are mapped and their values kept; the deleted field's 9 stays under its old
        // id.
        EXPECT_EQ(r["values"], json({{nprimary, "one"}, {nsel, "c1"}, {nnum, 5}, {gone, 9}}));
        // Read over HTTP as well: primary_value can be "one" only if the table's primary field and
        // the record's keys were mapped to the same id.
        EXPECT_EQ(ok(copier, "GET",
                     "/api/records/" + r["id"].get<std::string>())["data"]["primary_value"],
                  "one");
    }
    EXPECT_EQ(row("records", r1)["values"][num], 5);

    auto views = rows("views", "table_id = ? AND name = ?", {ntid, "Grid"});
    ASSERT_EQ(views.size(), 1u);
    const json v = views[0];
    // The first filter changes its field id and nothing else; the second, on the unknown id, stays
    // in place.
    EXPECT_EQ(v["filters"], json({{{"field_id", nnum}, {"operator", "gt"}, {"value", 1}},
                                  {{"field_id", other}}}));
    EXPECT_EQ(v["sort_config"], json({{{"field_id", nsel}, {"direction", "asc"}}}));
    EXPECT_EQ(v["group_config"], json({{"group_bys", {nsel, other}}, {"collapsed", true}}));
    EXPECT_EQ(v["hidden_fields"], json({nnum}));
    EXPECT_EQ(v["frozen_fields"], json({nprimary}));
    EXPECT_EQ(v["form_config"], json({{"fields", {nnum, nsel}}, {"title", "F"}}));
    // Here the ids are keys: the known one is replaced, the unknown one and both values are kept.
    EXPECT_EQ(v["field_visibility"], json({{nnum, false}, {other, true}}));
    EXPECT_EQ(v["field_widths"], json({{nprimary, 200}}));
    EXPECT_EQ(v["parent_field_id"], nparent);
    // A view keeps its public flag, unlike the dashboard checked below.
    EXPECT_EQ(v["is_public"], true);
    EXPECT_EQ(v["row_height"], "tall");
    EXPECT_EQ(v["order"], 3);
    EXPECT_EQ(count_rows("views", "table_id = ?", {ntid}),
              count_rows("views", "table_id = ?", {tid}));

    auto boards = rows("dashboards", "base_id = ?", {nb});
    ASSERT_EQ(boards.size(), 1u);
    const json d = boards[0];
    // The board passes from owner to copier and stops being public, but stays the default one.
    EXPECT_EQ(d["user_id"], copier.id);
    EXPECT_EQ(d["is_public"], false);
    EXPECT_EQ(d["is_default"], true);
    // The mapping reaches the top level only: the outer table_id is the new table, the one inside
    // "grid" is still the source's. Widgets follow the same rule, where the field_id inside
    // "config" stays.
    EXPECT_EQ(d["layout"], json({{"table_id", ntid}, {"grid", {{"table_id", tid}}}}));
    EXPECT_EQ(d["widgets"],
              json({{{"table_id", ntid}, {"field_id", nnum}, {"config", {{"field_id", num}}}},
                    {{"table_id", other}, {"type", "text"}}}));

    // A base without tables: only the owner membership and its dashboards.
    const std::string empty = create_base(owner, "Empty");
    add_member(owner, empty, copier, "viewer");
    const std::string ne = copy(empty)["data"]["id"];
    EXPECT_EQ(count_rows("tables", "base_id = ?", {ne}), 0u);
    // The source has two members, owner and copier; the copy has one.
    EXPECT_EQ(count_rows("base_members", "base_id = ?", {ne}), 1u);
}

// A two-way link between A and B with stored values and a lookup through it. The first copy is
// made to fail and must leave no rows; the second succeeds and must hold the pair once, with both
// relations, both cell sides and the lookup pointing at the copies.
TEST_F(BaseCopyTest, LinkFieldsAndFailures) {
    const std::string b = create_base(owner, "Linked");
    add_member(owner, b, copier, "viewer");
    const std::string ta = create_table(owner, b, {{"name", "A"}})["id"];
    const std::string tb = create_table(owner, b, {{"name", "B"}})["id"];
    json made = ok(owner, "POST", "/api/fields/link",
                   {{"table_id", ta},
                    {"target_table_id", tb},
                    {"relationship_type", "one_to_many"},
                    {"bidirectional", true},
                    {"name", "Items"}},
                   201)["data"];
    const std::string fa = made["field"]["id"], fb = made["inverse_field"]["id"];
    // Renamed so that the inverse field in the copy has to carry its present name, and not one
    // given when a link is created.
    ok(owner, "PUT", "/api/fields/" + fb, {{"name", "Owner"}});
    // A lookup through the link: its settings name the copies.
    const std::string bname = ok(owner, "GET", "/api/tables/" + tb + "/fields")["data"][0]["id"];
    const std::string look = create_field(owner, ta,
                                          {{"type", "lookup"},
                                           {"name", "Names"},
                                           {"config",
                                            {{"sourceTableId", tb},
                                             {"targetFieldId", bname},
                                             {"aggregationType", "original"}}}})["data"]["id"];
    // Starts with an empty link cell, because b1 and b2 do not exist yet; the update below fills
    // it.
    const std::string a1 = record(ta, {{fa, json::array()}});
    const std::string b1 = record(tb, json::object());
    const std::string b2 = record(tb, json::object());
    auto& s = store::session();
    // A two-way link has a relation for each direction, each found by the field it starts from.
    const json forward = rows("link_relations", "source_field_id = ?", {fa})[0];
    const json reverse = rows("link_relations", "source_field_id = ?", {fb})[0];
    s.begin();
    const std::string dangling = "9d1e7a52-3c1d-4e8f-9a6b-2d4c6e8f0a1b";
    // A link is stored twice: as ids in the cells and as link_values rows. Written past the
    // routes, both have to be set here. The dangling id goes into a1's cell alone, without a
    // link_values row.
    store::update_row(s, "records", a1, {{"values", {{fa, {b1, b2, dangling}}}}});
    store::update_row(s, "records", b1, {{"values", {{fb, {a1}}}}});
    store::update_row(s, "records", b2, {{"values", {{fb, {a1}}}}});
    for (const std::string& target : {b1, b2})
        store::insert_row(s, "link_values",
                          {{"link_relation_id", forward["id"]},
                           {"source_record_id", a1},
                           {"target_record_id", target}});
    for (const std::string& source : {b1, b2})
        store::insert_row(s, "link_values",
                          {{"link_relation_id", reverse["id"]},
                           {"source_record_id", source},
                           {"target_record_id", a1}});
    s.commit();
    const auto before = counts();
    const std::size_t fields_a = count_rows("fields", "table_id = ?", {ta});
    const std::size_t fields_b = count_rows("fields", "table_id = ?", {tb});

    // A failure after a recreated link field leaves nothing behind.
    table_routes::BaseCopy::set_copy_fault_hook([](const std::string& step) {
        // The hook is called with the name of each step and throws at this one. The reply must be
        // the general "copy failed" message, not the injected text.
        if (step == "link_field") throw std::runtime_error("injected");
    });
    HttpReply r = call(copier, "POST", "/api/bases/" + b + "/copy", json::object());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body_json()["message"], zh("copy_failed_try_again_later"));
    EXPECT_EQ(counts(), before);
    // Cleared before the next copy, which passes the same step and has to succeed.
    table_routes::BaseCopy::set_copy_fault_hook(nullptr);

    const std::string nb = copy(b)["data"]["id"];
    const std::string na = table_named(nb, "A")["id"], nbt = table_named(nb, "B")["id"];
    // The source gained nothing; the copy holds one pair with two relations.
    EXPECT_EQ(count_rows("fields", "table_id = ?", {ta}), fields_a);
    EXPECT_EQ(count_rows("fields", "table_id = ?", {tb}), fields_b);
    EXPECT_EQ(count_rows("link_relations", "source_table_id = ? OR source_table_id = ?", {ta, tb}),
              2u);
    // Two targets in the forward relation and two sources in the reverse one: still 4, so the copy
    // moved no link value away from the source.
    EXPECT_EQ(count_rows("link_values", "link_relation_id = ? OR link_relation_id = ?",
                         {forward["id"], reverse["id"]}),
              4u);
    // Recreating the pair from A and again from B would leave surplus link fields; equal counts on
    // both tables rule that out.
    EXPECT_EQ(count_rows("fields", "table_id = ?", {na}),
              count_rows("fields", "table_id = ?", {ta}));
    EXPECT_EQ(count_rows("fields", "table_id = ?", {nbt}),
              count_rows("fields", "table_id = ?", {tb}));
    const json nfa = field_named(na, "Items"), nfb = field_named(nbt, "Owner");
    ASSERT_FALSE(nfa.is_null());
    ASSERT_FALSE(nfb.is_null());
    EXPECT_EQ(nfa["config"]["linkedTableId"], nbt);
    EXPECT_EQ(nfa["config"]["inverseFieldId"], nfb["id"]);
    EXPECT_EQ(nfb["config"]["linkedTableId"], na);
    // The type is turned round on the inverse side: one_to_many seen from A is many_to_one seen
    // from B.
    EXPECT_EQ(nfa["config"]["relationshipType"], "one_to_many");
    EXPECT_EQ(nfb["config"]["relationshipType"], "many_to_one");
    auto nforward = rows("link_relations", "source_field_id = ?", {nfa["id"]});
    auto nreverse = rows("link_relations", "source_field_id = ?", {nfb["id"]});
    ASSERT_EQ(nforward.size(), 1u);
    ASSERT_EQ(nreverse.size(), 1u);
    EXPECT_EQ(count_rows("link_relations", "source_table_id = ? OR source_table_id = ?", {na, nbt}),
              2u);

    // A has a single record, so the first row is the copy of a1.
    const std::string na1 = rows("records", "table_id = ?", {na})[0]["id"];
    std::set<std::string> nbs;
    for (const json& rec : rows("records", "table_id = ?", {nbt})) {
        nbs.insert(rec["id"].get<std::string>());
        // The whole cell map is compared, so a leftover key of the source's field would fail too.
        EXPECT_EQ(rec["values"], json({{nfb["id"].get<std::string>(), {na1}}}));
    }
    std::set<std::string> listed;
    const json na1_values = row("records", na1)["values"];
    // The source cell held three ids. Sets are compared because the order of the ids is not part
    // of the check.
    for (const json& id : na1_values[nfa["id"].get<std::string>()])
        listed.insert(id.get<std::string>());
    EXPECT_EQ(listed, nbs);  // the dangling id is dropped
    std::set<std::string> linked;
    for (const json& lv : rows("link_values", "link_relation_id = ?", {nforward[0]["id"]})) {
        EXPECT_EQ(lv["source_record_id"], na1);
        linked.insert(lv["target_record_id"].get<std::string>());
    }
    EXPECT_EQ(linked, nbs);
    for (const json& lv : rows("link_values", "link_relation_id = ?", {nreverse[0]["id"]})) {
        EXPECT_EQ(lv["target_record_id"], na1);
        EXPECT_TRUE(nbs.count(lv["source_record_id"].get<std::string>()));
    }
    // The loop above accepts any subset of B's records, even none; the count makes sure both rows
    // are there.
    EXPECT_EQ(count_rows("link_values", "link_relation_id = ?", {nreverse[0]["id"]}), 2u);
    const json nlook = field_named(na, "Names");
    // Both settings have to move together: the table id to the new B, the field id to the primary
    // field of that table.
    EXPECT_EQ(nlook["config"]["sourceTableId"], nbt);
    EXPECT_EQ(nlook["config"]["targetFieldId"], field_named(nbt, "文本")["id"]);
    // The source's own lookup still names the old B.
    EXPECT_EQ(row("fields", look)["config"]["sourceTableId"], tb);
}

// The linked table X lies outside the copied base, so it is not copied itself. What becomes of the
// link field depends on copier's role in X's base, hence two copies: before and after that role is
// given.
TEST_F(BaseCopyTest, LinksToAnotherBase) {
    const std::string b = create_base(owner, "Here");
    add_member(owner, b, copier, "viewer");
    const std::string elsewhere = create_base(owner, "There");
    const std::string tx = create_table(owner, elsewhere, {{"name", "X"}})["id"];
    const std::string ta = create_table(owner, b, {{"name", "A"}})["id"];
    const std::string fa = ok(owner, "POST", "/api/fields/link",
                              {{"table_id", ta},
                               {"target_table_id", tx},
                               {"relationship_type", "many_to_many"},
                               {"bidirectional", true},
                               {"name", "Far"}},
                              201)["data"]["field"]["id"];
    const std::string x1 = record(tx, json::object());
    // As in the test above, the link is written by hand in both places: in the cell here and as a
    // link_values row below.
    const std::string a1 = record(ta, {{fa, {x1}}});
    const json forward = rows("link_relations", "source_field_id = ?", {fa})[0];
    auto& s = store::session();
    s.begin();
    store::insert_row(
        s, "link_values",
        {{"link_relation_id", forward["id"]}, {"source_record_id", a1}, {"target_record_id", x1}});
    s.commit();
    // Counted after the two-way link was made, so X's inverse field is already included.
    const std::size_t x_fields = count_rows("fields", "table_id = ?", {tx});

    // Without the admin role there: a plain copy of the field, no relation.
    std::string nb = copy(b)["data"]["id"];
    std::string na = table_named(nb, "A")["id"];
    json nf = field_named(na, "Far");
    EXPECT_EQ(nf["type"], "link_to_record");
    EXPECT_EQ(nf["config"]["linkedTableId"], tx);
    EXPECT_EQ(count_rows("link_relations", "source_field_id = ?", {nf["id"]}), 0u);
    // The cell moves to the new field's key but still names x1, which both copies share with the
    // source.
    EXPECT_EQ(rows("records", "table_id = ?", {na})[0]["values"][nf["id"].get<std::string>()],
              json({x1}));

    // As admin there: recreated one way, its values naming the same records of X.
    add_member(owner, elsewhere, copier, "admin");
    // From here nb, na and nf stand for the second copy.
    nb = copy(b)["data"]["id"];
    na = table_named(nb, "A")["id"];
    nf = field_named(na, "Far");
    EXPECT_EQ(nf["config"]["linkedTableId"], tx);
    // The source field was made two-way. A two-way copy would need another inverse field in X, a
    // table outside the copy.
    EXPECT_EQ(nf["config"]["bidirectional"], false);
    auto rel = rows("link_relations", "source_field_id = ?", {nf["id"]});
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0]["target_table_id"], tx);
    auto lvs = rows("link_values", "link_relation_id = ?", {rel[0]["id"]});
    ASSERT_EQ(lvs.size(), 1u);
    // Just one end is mapped: the target stays x1, the source is the new record of A.
    EXPECT_EQ(lvs[0]["target_record_id"], x1);
    const std::string na1 = rows("records", "table_id = ?", {na})[0]["id"];
    EXPECT_EQ(lvs[0]["source_record_id"], na1);
    EXPECT_EQ(row("records", na1)["values"][nf["id"].get<std::string>()], json({x1}));
    // Checked after both copies, so neither may have added a field to X.
    EXPECT_EQ(count_rows("fields", "table_id = ?", {tx}), x_fields);
}

}  // namespace
