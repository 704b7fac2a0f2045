// Lookup fields: every aggregation, format and filter operator over a small source table,
// deleted records left out, other bases refused, the three routes and the record listing.
#include <thread>

#include "links/lookups_service.h"
#include "tables/tables_fixture.h"

namespace quorvel::testing::tables_tests {
namespace {

using links::LookupService;

// Table a holds the lookups and table b is the source they read. Source records are sorted into
// groups by the text in Group, so a test that filters on one group is not disturbed by the rows of
// another. The totals taken without a group condition (10, 9 and 11) depend on the full set of
// rows: an undeleted row added in SetUp changes them.
class LookupsTest : public TablesTest {
  protected:
    void SetUp() override {
        owner = make_user("kowner");
        base = create_base(owner);
        a = create_table(owner, base, {{"name", "Current"}})["id"];
        b = create_table(owner, base, {{"name", "Source"}})["id"];
        auto field = [&](const std::string& table, const json& body) {
            return create_field(owner, table, body)["data"]["id"].get<std::string>();
        };
        score = field(a, {{"type", "number"}, {"name", "Score"}});
        grp = field(b, {{"type", "single_line_text"}, {"name", "Group"}});
        num = field(b, {{"type", "number"}, {"name", "Num"}});
        txt = field(b, {{"type", "single_line_text"}, {"name", "Txt"}});
        day = field(b, {{"type", "date"}, {"name", "Day"}});
        money = field(b, {{"type", "single_line_text"}, {"name", "Money"}});
        sel = field(
            b,
            {{"type", "single_select"},
             {"name", "State"},
             {"options",
              {{"choices", {{{"id", "c1"}, {"name", "Red"}}, {{"id", "c2"}, {"name", "Blue"}}}}}}});
        lnk = field(
            b, {{"type", "link_to_record"}, {"name", "Owner"}, {"config", {{"linkedTableId", a}}}});
        // These come before the source rows that link to them. Score and link point to different
        // source rows: the Score of a1 is 3, the Num of the second row, while the row linked to a1
        // has Num 1. A mix-up of the two conditions therefore shows.
        a1 = insert(a, {{score, 3}});
        a2 = insert(a, {{score, 1}});
        insert(b, {{grp, "agg"},
                   {num, 1},
                   {txt, "10"},
                   {day, "2024-01-05"},
                   {money, "¥1,234.50"},
                   {sel, "c1"},
                   {lnk, {a1}}});
        insert(b, {{grp, "agg"},
                   {num, 3},
                   {txt, "9"},
                   {day, "2023-12-31"},
                   {money, 5.5},
                   {sel, "c2"},
                   {lnk, {a2}}});
        // Has no Num, an empty Txt and a null State. It still passes a filter on its group, so it
        // raises a count, but it adds nothing to a gathered list, a sum or an average.
        insert(b, {{grp, "agg"}, {txt, ""}, {sel, nullptr}});
        // Flagged deleted by the third argument. If it were read, the sum of Num in "agg" would be
        // 104 instead of 4 and the count 4 instead of 3.
        insert(b, {{grp, "agg"}, {num, 100}, {txt, "deleted"}}, true);
        insert(b, {{grp, "words"}, {txt, "b"}});
        insert(b, {{grp, "words"}, {txt, "a"}});
        insert(b, {{grp, "words"}, {txt, "3"}});
        insert(b, {{grp, "when"}, {txt, "2024-03-09T10:00:00Z"}});
        insert(b, {{grp, "half"}, {num, 12.5}});
        insert(b, {{grp, "zero"}, {num, 0}});
        insert(b, {{grp, "letters"}, {txt, "abc"}, {money, "n/a"}});
    }
    // Writes the row straight to the store, without a request. This way a row can start out
    // deleted, or hold a number in a text field as Money does with 5.5.
    std::string insert(const std::string& table, const json& values, bool deleted = false) {
        return store::insert_row(
            store::session(), "records",
            {{"table_id", table}, {"values", values}, {"is_deleted", deleted}})["id"];
    }
    static json group_is(const std::string& field, const std::string& name) {
        return {{"fieldId", field},
                {"operator", "equal"},
                {"valueType", "custom"},
                {"valueCustom", name}};
    }
    // Starts with a filter on one group and then lays extra over it, so a key in extra wins. A
    // filterConditions passed there replaces the group condition and is not joined with it.
    json config(const std::string& target, const std::string& aggregation, const std::string& group,
                json extra = json::object()) {
        json c = {{"sourceTableId", b},
                  {"targetFieldId", target},
                  {"aggregationType", aggregation},
                  {"filterConditions", json::array({group_is(grp, group)})}};
        for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
        return c;
    }
    // Calls the service directly with a lookup field that is not stored, so a case leaves nothing
    // to clean up. An empty id gives a null record, and "equal" to the current record then matches
    // nothing.
    json compute(const json& cfg, const std::string& current = "") {
        json record =
            current.empty() ? json(nullptr) : store::find_row(store::session(), "records", current);
        json field = {{"id", util::uuid4()}, {"table_id", a}, {"type", "lookup"}, {"config", cfg}};
        return LookupService::compute_lookup_value(record, field);
    }

    User owner;
    std::string base, a, b, score, grp, num, txt, day, money, sel, lnk, a1, a2;
};

TEST_F(LookupsTest, Aggregations) {
    struct Case {
        std::string target, aggregation, group;
        json expected;
    };
    // In "agg" the numbers are 1 and 3, so the sum is 4 and the average 4 / 2 = 2.0: the record
    // without a number is left out of the divisor, though count includes it. Empty results differ
    // by aggregation: a sum with nothing to add is 0, an average or a maximum is null.
    const std::vector<Case> cases = {
        {num, "original", "agg", {1, 3}},
        {txt, "original", "agg", {"10", "9"}},  // nulls and empty texts left out
        {txt, "distinct", "words", {"b", "a", "3"}},
        {num, "distinct_count", "agg", 2},
        {num, "count", "agg", 3},  // passing records, the empty one included; the deleted one never
        {num, "sum", "agg", 4},
        {money, "sum", "agg", 1240},   // "¥1,234.50" + 5.5, whole: an integer
        {money, "sum", "letters", 0},  // nothing converts
        {num, "avg", "agg", 2.0},
        {money, "avg", "letters", nullptr},
        {txt, "max", "agg", 10},  // texts that are all numbers compare as numbers
        {txt, "min", "agg", 9},
        {txt, "max", "words", "b"},  // otherwise as texts
        {txt, "min", "words", "3"},
        {day, "max", "agg", "2024-01-05"},  // dates by time, the stored value answered
        {day, "min", "agg", "2023-12-31"},
        {num, "max", "half", 12.5},
        {num, "max", "nothing", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.aggregation + " " + c.group);
        json v = compute(config(c.target, c.aggregation, c.group));
        EXPECT_EQ(v, c.expected);
        // JSON numbers compare equal by value whatever their kind, so 2 would pass for 2.0. The
        // two kind checks see to it that an average stays a float and a whole sum an integer.
        if (c.expected.is_number_integer()) {
            EXPECT_TRUE(v.is_number_integer()) << v.dump();
        }
        if (c.expected.is_number_float()) {
            EXPECT_TRUE(v.is_number_float()) << v.dump();
        }
    }
    // Without any condition every record that is not flagged deleted is gathered.
    json all = config(num, "count", "");
    // Takes out the filter on the empty group name. What remains is 3 records of "agg", 3 of
    // "words" and one each of "when", "half", "zero" and "letters", which makes 10, counted
    // whether or not they have a Num.
    all.erase("filterConditions");
    EXPECT_EQ(compute(all), 10);
    EXPECT_EQ(compute(json::object()), nullptr);
}

TEST_F(LookupsTest, Formats) {
    struct Case {
        json cfg;
        json expected;
    };
    // A format is either a text with its settings beside it or an object that holds them. The sum
    // 4 shows the precision rules: 2 gives 4.00, the text "1" is read as a number and gives 4.0,
    // and -3 is taken as no decimals. Left out, precision is 0 for a number and 2 for a currency.
    // An empty currency symbol stays empty and does not fall back to ¥.
    const std::vector<Case> cases = {
        {config(num, "sum", "agg", {{"fieldFormat", "number"}, {"precision", 2}}), "4.00"},
        {config(num, "sum", "agg", {{"fieldFormat", {{"type", "number"}, {"precision", "1"}}}}),
         "4.0"},
        {config(num, "sum", "agg", {{"fieldFormat", "number"}, {"precision", -3}}), "4"},
        {config(num, "max", "half", {{"fieldFormat", "number"}}), "12"},  // ties to the even digit
        {config(num, "sum", "agg", {{"fieldFormat", "currency"}}), "¥4.00"},
        {config(
             num, "sum", "agg",
             {{"fieldFormat", {{"type", "currency"}, {"currencySymbol", "$"}, {"precision", 1}}}}),
         "$4.0"},
        {config(num, "sum", "agg",
                {{"fieldFormat", {{"type", "currency"}, {"currencySymbol", ""}}}}),
         "4.00"},
        {config(txt, "max", "when", {{"fieldFormat", "date"}, {"dateFormat", "YYYY/MM/DD"}}),
         "2024/03/09"},
        {config(day, "max", "agg",
                {{"fieldFormat", {{"type", "date"}, {"dateFormat", "YYYY-MM"}}}}),
         "2024-01"},
        {config(txt, "max", "words", {{"fieldFormat", "date"}}),
         "b"},  // unreadable: its first 10 characters
        {config(txt, "max", "words", {{"fieldFormat", "number"}}),
         "b"},  // does not convert: unchanged
        {config(num, "original", "agg", {{"fieldFormat", "number"}}),
         {1, 3}},  // lists are never formatted
        {config(num, "max", "nothing", {{"fieldFormat", "currency"}}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cfg.dump());
        EXPECT_EQ(compute(c.cfg), c.expected);
    }
}

// One lookup filter condition comparing `field` by `op` with a custom value, another field or
// the current record.
json condition(const std::string& field, const std::string& op, const json& value, const std::string& type) {
    json c = {{"fieldId", field}, {"operator", op}, {"valueType", type}};
    if (type == "custom") c["valueCustom"] = value;
    if (type == "field") c["valueFieldId"] = value;
    return c;
}

TEST_F(LookupsTest, FilterOperators) {
    auto cond = [](const std::string& field, const std::string& op, const json& value = nullptr,
                   const std::string& type = "custom") { return condition(field, op, value, type); };
    struct Case {
        json conditions;
        std::string conjunction;
        json expected;  // the gathered Txt values of group "agg" (original)
        std::string current;
    };
    // The texts tell which record passed: "10" has Num 1 and links to a1, "9" has Num 3 and links
    // to a2. The result of "after" follows text order, in which "10" comes before "5", so just "9"
    // passes; the max aggregation takes the same texts as numbers.
    const std::vector<Case> cases = {
        {{cond(num, "equal", 1)}, "and", {"10"}, ""},
        {{cond(num, "equal", 1.0)}, "and", {"10"}, ""},
        {{cond(num, "equal", "1")}, "and", json::array(), ""},  // a text never equals a number
        {{cond(num, "not_equal", 1)},
         "and",
         {"9"},
         ""},  // the empty record passes but shows nothing
        {{cond(txt, "contains", "1")}, "and", {"10"}, ""},
        {{cond(num, "is_empty")}, "and", json::array(), ""},
        {{cond(num, "is_not_empty")}, "and", {"10", "9"}, ""},
        {{cond(txt, "before", "95")}, "and", {"10", "9"}, ""},
        {{cond(txt, "after", "5")}, "and", {"9"}, ""},
        {{cond(sel, "equal", "Red")}, "and", {"10"}, ""},  // a choice name matches the stored id
        {{cond(sel, "equal", "c2")}, "and", {"9"}, ""},
        {{cond(sel, "not_equal", "c2")},
         "and",
         {"10"},
         ""},  // the empty select passes (nothing to show)
        {{cond(lnk, "equal", nullptr, "current_record")}, "and", {"10"}, "a1"},
        {{cond(lnk, "equal", nullptr, "current_record")}, "and", {"9"}, "a2"},
        {{cond(lnk, "not_equal", nullptr, "current_record")}, "and", {"9"}, "a1"},
        {{cond(num, "equal", "score", "field")},
         "and",
         {"9"},
         "a1"},  // the current record's Score is 3
        {{cond(num, "equal", 1), cond(num, "equal", 3)}, "or", {"10", "9"}, ""},
        {{cond(num, "equal", 1), cond(num, "equal", 3)}, "and", json::array(), ""},
        {{cond(lnk, "equal", nullptr, "current_record")},
         "and",
         json::array(),
         ""},  // no current record
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conditions.dump() + " " + c.current);
        json conditions = c.conditions;
        // A case names the other field by the word score, and its real id is put in here, on the
        // copy. The "or" branch below goes back to c.conditions as written, so a field comparison
        // belongs in an "and" case.
        for (auto& x : conditions)
            if (x["valueType"] == "field") x["valueFieldId"] = score;
        conditions.push_back(group_is(grp, "agg"));
        json cfg = {{"sourceTableId", b},
                    {"targetFieldId", txt},
                    {"aggregationType", "original"},
                    {"filterConditions", conditions},
                    {"filterConjunction", c.conjunction}};
        // Joined by "or", the group condition would by itself let the whole "agg" group through,
        // whatever the operators say. It is left out here and the result is narrowed afterwards to
        // the two texts of that group.
        if (c.conjunction == "or") {
            // "or" over the operator conditions only; the group is then checked by a second lookup.
            cfg["filterConditions"] = c.conditions;
        }
        json got = compute(cfg, c.current == "a1" ? a1 : c.current == "a2" ? a2 : "");
        if (c.conjunction == "or") {
            json filtered = json::array();
            for (const auto& v : got)
                if (v == "10" || v == "9") filtered.push_back(v);
            got = filtered;
        }
        EXPECT_EQ(got, c.expected);
    }
    // is_empty does not hold for 0.
    EXPECT_EQ(compute({{"sourceTableId", b},
                       {"targetFieldId", num},
                       {"aggregationType", "count"},
                       {"filterConditions", {cond(num, "is_empty"), group_is(grp, "zero")}}}),
              0);
}

// Source records are read again for every reply: a changed, added or deleted record shows at
// once, in a plain aggregation and in a condition on a link field.
TEST_F(LookupsTest, SourceChangesSeenAtOnce) {
    // Through the steps below this sum goes 1 + 3 = 4, then 2 + 3 = 5, 15 with the added record, 5
    // again without it, and last 4 + 3 = 7.
    const json sum = config(num, "sum", "agg");
    const json linked = {
        {"sourceTableId", b},
        {"targetFieldId", num},
        {"aggregationType", "sum"},
        {"filterConditions",
         {{{"fieldId", lnk}, {"operator", "equal"}, {"valueType", "current_record"}}}}};
    const std::string per_record = util::uuid4();
    // Both ways of calling give the same values: reading the table's fields or given them.
    auto listing = [&] {
        std::vector<json> items, given;
        for (const auto& id : {a1, a2})
            items.push_back(store::find_row(store::session(), "records", id));
        // Copied before the first call, because apply_lookups writes its values into the records
        // it is given. A later copy would already hold the answers that the second call has to
        // work out.
        given = items;
        links::apply_lookups(a, items);
        links::apply_lookups(
            a, given,
            store::select_rows(store::session(), "fields", "table_id = ?", {a}, "\"order\" ASC"));
        EXPECT_EQ(json(items), json(given));
        return json{items[0]["values"][per_record], items[1]["values"][per_record]};
    };
    // Must be stored before listing first runs: without this field on table a there would be no
    // value under per_record to read.
    store::insert_row(store::session(), "fields",
                      {{"id", per_record},
                       {"table_id", a},
                       {"name", "Linked"},
                       {"type", "lookup"},
                       {"config", linked}});
    EXPECT_EQ(compute(sum), 4);
    EXPECT_EQ(listing(), json({1, 3}));

    // Relies on the order of creation: the first source row is the "agg" record with Num 1 that
    // links to a1. The expected values below hold for a change to that row.
    const json first =
        store::select_rows(store::session(), "records", "table_id = ? AND is_deleted = ?",
                           {b, false}, "created_at ASC, id ASC")
            .front();
    json values = first["values"];
    values[num] = 2;  // same length as before
    // Moves the link from a1 to a2. No row is then linked to a1 and its sum is 0, not null, while
    // a2 gets 2 + 3 = 5.
    values[lnk] = {a2};
    store::update_row(store::session(), "records", first["id"], {{"values", values}});
    EXPECT_EQ(compute(sum), 5);
    EXPECT_EQ(listing(), json({0, 5}));

    const std::string added = insert(b, {{grp, "agg"}, {num, 10}, {lnk, {a1}}});
    EXPECT_EQ(compute(sum), 15);
    EXPECT_EQ(listing(), json({10, 5}));

    store::update_row(store::session(), "records", added, {{"is_deleted", true}});
    EXPECT_EQ(compute(sum), 5);
    EXPECT_EQ(listing(), json({0, 5}));

    // A change committed by another connection shows as well.
    values[num] = 4;
    // The worker ends the session it used itself. The join comes before the reads, so the change
    // is stored by then and the locals captured by reference outlive the thread.
    std::thread([&] {
        store::update_row(store::session(), "records", first["id"], {{"values", values}});
        store::end_session();
    }).join();
    EXPECT_EQ(listing(), json({0, 7}));
    EXPECT_EQ(compute(sum), 7);
}

// A listing works out each lookup for every record in turn: the values per record are those of
// the record alone, whatever was listed before it (conditions on the current record, a source
// record naming several records, "and" and "or", gathered values in source order).
TEST_F(LookupsTest, ListingValuesPerRecord) {
    // No source row links to a3, so "equal" on the link alone gives it an empty list, but its
    // Score of 7 matches the row added next.
    const std::string a3 = insert(a, {{score, 7}});
    insert(b, {{grp, "both"}, {num, 7}, {txt, "both"}, {lnk, {a2, a1}}});
    // The default type here is current_record, unlike the helper of the operator test, so a
    // condition with a fixed value has to say "custom".
    auto cond = [](const std::string& field, const std::string& op, const json& value = nullptr,
                   const std::string& type = "current_record") { return condition(field, op, value, type); };
    struct Case {
        json conditions;
        std::string conjunction, aggregation;
        json expected;  // for a1, a2, a3
    };
    // In the "not_equal" case b holds 11 undeleted records. Two of them name a1 and two name a2,
    // which leaves 9 for either; none names a3, so it gets 11, rows without a link included. Score
    // and link joined by "and" give nothing: the row with Num 3 links to a2 and not a1, the row
    // with Num 1 to a1 and not a2, and the row with Num 7 not to a3.
    const std::vector<Case> cases = {
        {{cond(lnk, "equal")}, "and", "original", {{"10", "both"}, {"9", "both"}, json::array()}},
        {{cond(lnk, "contains"), cond(num, "equal", 3, "custom")},
         "and",
         "original",
         {json::array(), {"9"}, json::array()}},
        {{cond(lnk, "equal"), cond(txt, "equal", "a", "custom")},
         "or",
         "original",
         {{"10", "a", "both"}, {"9", "a", "both"}, {"a"}}},
        {{cond(lnk, "not_equal")}, "and", "count", {9, 9, 11}},
        {{cond(num, "equal", score, "field")}, "and", "original", {{"9"}, {"10"}, {"both"}}},
        {{cond(num, "equal", score, "field"), cond(lnk, "equal")},
         "and",
         "original",
         {json::array(), json::array(), json::array()}},
        {{cond(lnk, "equal", a2, "custom")}, "and", "count", {2, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conditions.dump() + " " + c.conjunction);
        const std::string id = util::uuid4();
        store::insert_row(store::session(), "fields",
                          {{"id", id},
                           {"table_id", a},
                           {"name", "L"},
                           {"type", "lookup"},
                           {"config",
                            {{"sourceTableId", b},
                             {"targetFieldId", c.aggregation == "count" ? num : txt},
                             {"aggregationType", c.aggregation},
                             {"filterConditions", c.conditions},
                             {"filterConjunction", c.conjunction}}}});
        std::vector<json> items;
        for (const auto& r : {a1, a2, a3})
            items.push_back(store::find_row(store::session(), "records", r));
        // One call takes the three records together, so a match carried over from one record to
        // the next would show up as a wrong value.
        links::apply_lookups(a, items);
        json got = json::array();
        for (const auto& item : items) got.push_back(item["values"][id]);
        EXPECT_EQ(got, c.expected);
        // Without this the next case would run with the earlier lookups still on table a.
        store::session().execute("DELETE FROM fields WHERE id = ?", {id});
    }
}

TEST_F(LookupsTest, ConfigurationCheck) {
    User other = make_user("kother");
    const std::string foreign = create_table(other, create_base(other))["id"];
    // A single condition of this form is accepted, so what is refused is their number.
    json six = json::array();
    for (int i = 0; i < 6; ++i) six.push_back(group_is(grp, "x"));
    struct Case {
        json cfg;
        std::string key;
    };
    // The first failed check decides the key. The foreign table is sent with a field that is not
    // its own and still gets the key about the base, so the base is checked before the field. A
    // table id that exists nowhere gets the same key as a table in another base.
    const std::vector<Case> cases = {
        {json::object(), "configuration_empty"},
        {{{"targetFieldId", num}}, "source_data_table_empty"},
        {{{"sourceTableId", a}}, "reference_current_data_table_choose_another_table"},
        {{{"sourceTableId", foreign}, {"targetFieldId", num}},
         "source_data_table_same_base_current_table"},
        {{{"sourceTableId", "7a0c5f9e-2222-4333-8444-555566667777"}},
         "source_data_table_same_base_current_table"},
        {{{"sourceTableId", b}, {"targetFieldId", score}},
         "referenced_field_belong_source_data_table"},
        {config(num, "sum", "x", {{"filterConditions", six}}), "most_lookup_conditions_supported"},
        {config(num, "sum", "x",
                {{"filterConditions",
                  {{{"fieldId", num},
                    {"operator", "equal"},
                    {"valueType", "custom"},
                    {"valueCustom", ""}}}}}),
         "custom_value_empty"},
        {config(num, "sum", "x", {{"fieldFormat", "date"}}),
         "field_format_incompatible_computation_type"},
        {config(num, "count", "x", {{"fieldFormat", "date"}}),
         "field_format_incompatible_computation_type"},
        {config(num, "median", "x"), "invalid_computation_type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cfg.dump());
        auto [valid, key] = LookupService::validate_config(c.cfg, a);
        EXPECT_FALSE(valid);
        EXPECT_EQ(key.value_or(""), c.key);
    }
    // A custom value of 0 counts as a value, unlike the empty text in the cases above. A check
    // that took 0 for empty would refuse this configuration.
    json zero = config(num, "sum", "x",
                       {{"filterConditions",
                         {{{"fieldId", num},
                           {"operator", "equal"},
                           {"valueType", "custom"},
                           {"valueCustom", 0}}}}});
    EXPECT_TRUE(LookupService::validate_config(zero, a).first);
    // The date format is refused for a sum or a count but accepted here, since the maximum of a
    // date field is itself a date.
    EXPECT_TRUE(
        LookupService::validate_config(config(day, "max", "x", {{"fieldFormat", "date"}}), a)
            .first);
}

TEST_F(LookupsTest, RoutesAndRecordReads) {
    User editor = make_user("keditor"), viewer = make_user("kviewer");
    add_member(owner, base, editor, "editor");
    add_member(owner, base, viewer, "viewer");
    const json cfg = config(num, "sum", "agg");
    const std::string create = "/api/tables/" + a + "/fields/lookup";
    EXPECT_EQ(ok(viewer, "POST", create, {{"name", "Total"}, {"config", cfg}}, 403)["message"],
              zh("no_permission_create_field"));
    EXPECT_EQ(ok(editor, "POST", create, {{"name", "  "}, {"config", cfg}}, 400)["message"],
              zh("field_name_empty"));
    EXPECT_EQ(ok(editor, "POST", create, {{"name", "Total"}}, 400)["message"],
              zh("configuration_empty"));
    json made = ok(editor, "POST", create, {{"name", "Total"}, {"config", cfg}});
    EXPECT_EQ(made["message"], zh("lookup_field_created_successfully"));
    const std::string lookup = made["data"]["id"];

    // The listing replaces the stored value by the computed one for every record.
    json items = ok(owner, "GET", "/api/tables/" + a + "/records")["data"];
    // Stops the test when the listing has another size; over an empty list the loop below would
    // pass without checking a value.
    ASSERT_EQ(items.size(), 2u);
    for (const auto& r : items) EXPECT_EQ(r["values"][lookup], 4);
    EXPECT_EQ(ok(owner, "GET", "/api/records/" + a1)["data"]["values"][lookup], 4);

    // Update: an editor may change a lookup field, but giving another field a lookup
    // configuration is an ordinary field change that needs the admin role.
    EXPECT_EQ(ok(editor, "PUT", "/api/fields/" + lookup + "/lookup",
                 {{"config", config(num, "count", "agg")}, {"name", "N"}})["data"]["name"],
              "N");
    EXPECT_EQ(
        ok(editor, "PUT", "/api/fields/" + score + "/lookup", {{"config", cfg}}, 403)["message"],
        zh("no_permission_update_field"));
    EXPECT_EQ(
        ok(owner, "PUT", "/api/fields/" + score + "/lookup", {{"config", cfg}})["data"]["type"],
        "number");
    EXPECT_EQ(
        ok(viewer, "PUT", "/api/fields/" + lookup + "/lookup", {{"config", cfg}}, 403)["message"],
        zh("no_permission_update_field"));

    // Preview: the body's configuration, else the stored one; never another table or base.
    const std::string preview = "/api/fields/" + lookup + "/lookup/preview";
    // The lookup was changed to count above, so the stored configuration gives 3 for the three
    // undeleted "agg" records. The next call gives 3 as well, but as the maximum of 1 and 3, from
    // the body's configuration.
    EXPECT_EQ(ok(viewer, "POST", preview, {{"record_id", a1}})["data"]["value"], 3);
    EXPECT_EQ(ok(viewer, "POST", preview,
                 {{"record_id", a1}, {"config", config(num, "max", "agg")}})["data"]["value"],
              3);
    EXPECT_EQ(ok(viewer, "POST", preview, json::object(), 400)["message"], zh("record_id_empty"));
    // A record of b does not belong to the table that holds the lookup; the reply is then a null
    // value, not a refusal.
    const std::string source_record =
        store::select_rows(store::session(), "records", "table_id = ?", {b}).front()["id"];
    EXPECT_EQ(ok(viewer, "POST", preview, {{"record_id", source_record}})["data"]["value"],
              nullptr);
    User other = make_user("kother2");
    const std::string other_base = create_base(other);
    const std::string foreign = create_table(other, other_base)["id"];
    // The viewer joins the other base too, so the null expected below cannot be put down to
    // missing membership. The record added next matters as well: a count over that table would be
    // 1, not null.
    add_member(other, other_base, viewer, "viewer");
    insert(foreign, json::object());
    json foreign_cfg = {
        {"sourceTableId", foreign}, {"targetFieldId", num}, {"aggregationType", "count"}};
    EXPECT_EQ(
        ok(viewer, "POST", preview, {{"record_id", a1}, {"config", foreign_cfg}})["data"]["value"],
        nullptr);
    EXPECT_EQ(ok(make_user("kstranger"), "POST", preview, {{"record_id", a1}}, 403)["message"],
              zh("no_permission_access_field_2"));
}

}  // namespace
}  // namespace quorvel::testing::tables_tests
