// Searching a table's records: which records match (a field's value as text contains the query,
// letter case ignored, "%", "_" and "\" taken literally, values of every kind as the database
// gives their text), the order (oldest first), and the pages and totals the database counts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "records_fixture.h"
#include "store/record_search.h"
#include "store/unit_of_work.h"
#include "tables/field_service.h"
#include "tables/records_service.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvel::testing::records_tests {
namespace {

using tables::RecordService;

class Search : public RecordsTest {
  protected:
    void SetUp() override {
        owner = make_user("search");
        table = create_table(owner, create_base(owner));
        for (const char* name : {"T", "U", "L"})
            fields[name] =
                create_field(owner, table, {{"name", name}, {"type", "single_line_text"}});
        fields["N"] = create_field(owner, table, {{"name", "N"}, {"type", "number"}});
        fields["C"] = create_field(owner, table, {{"name", "C"}, {"type", "checkbox"}});
    }
    void add(const std::string& label, const std::string& field, const json& value) {
        ids[label] = create_record(owner, table, {{fields[field], value}})["id"];
        labels[ids[label]] = label;
    }
    // Overwrites a record's stored values with raw JSON text, as another program could write it.
    void store_raw(const std::string& label, const std::string& values_text) {
        store::session().execute("UPDATE records SET \"values\" = ? WHERE id = ?",
                                 {values_text, ids[label]});
        store::end_session();
    }
    std::vector<std::string> labels_of(const std::vector<json>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(labels[r["id"].get<std::string>()]);
        return out;
    }

    User owner;
    std::string table;
    std::map<std::string, std::string> fields, ids, labels;
};

TEST_F(Search, MatchesPagesAndTotalsOnEveryKindOfValue) {
    add("pie", "T", "Apple pie");
    add("juice", "U", "APPLE juice");
    add("off", "T", "50% off");
    add("500", "T", "500");
    add("a_b", "T", "a_b");
    add("ab", "T", "ab");
    add("slash", "T", "back\\slash");
    add("creme", "T", "Crème brûlée");
    add("number", "N", 42.5);
    add("yes", "C", true);
    add("list", "L", json::array({"red", "blue"}));
    // Values the database cannot read are never found (SQLite: nested too deep; PostgreSQL: a
    // text holding U+0000), and a member named twice is read as each database reads it.
    add("unreadable", "T", "apple");
    add("twice", "T", "");
    add("escaped", "T", "");
    const std::string t = fields["T"];
    store_raw("unreadable", on_postgres()
                                ? R"({")" + t + R"(":"apple\u0000"})"
                                : R"({")" + t + R"(":"apple",")" + fields["U"] + R"(":)" +
                                      std::string(2001, '[') + std::string(2001, ']') + "}");
    store_raw("twice", R"({")" + t + R"(":"apple first",")" + t + R"(":"kiwi"})");
    store_raw("escaped", R"({")" + t + R"(":"caf\u00e9 \"quoted\""})");

    const bool pg = on_postgres();
    using Labels = std::vector<std::string>;
    const std::vector<std::pair<std::string, Labels>> cases = {
        {"apple", pg ? Labels{"pie", "juice"} : Labels{"pie", "juice", "twice"}},
        {"kiwi", pg ? Labels{"twice"} : Labels{}},
        {"APPLE J", {"juice"}},
        {"50%", {"off"}},
        {"%", {"off"}},
        {"_", {"a_b"}},
        {"a_b", {"a_b"}},
        {"\\", {"slash"}},
        {"k\\s", {"slash"}},
        {"CRème brû", {"creme"}},
        {"é \"QUO", {"escaped"}},
        {"42.5", {"number"}},
        // A checkbox's text is "true" on PostgreSQL and 1 on SQLite.
        {"true", pg ? Labels{"yes"} : Labels{}},
        {"1", pg ? Labels{} : Labels{"yes"}},
        // Lists are searched in their JSON text.
        {"d\",\"bl", {"list"}},
        {"zzz", {}},
    };
    for (const auto& [query, expected] : cases) {
        SCOPED_TRACE(query);
        EXPECT_EQ(labels_of(RecordService::search_records(table, query)), expected);
        const long long total = static_cast<long long>(expected.size());
        Labels paged;
        for (long long page = 1; page <= total / 2 + 1; ++page) {
            tables::RecordPage p = RecordService::search_page(table, query, page, 2);
            EXPECT_EQ(p.total, total) << "page " << page;
            for (const auto& label : labels_of(p.records)) paged.push_back(label);
        }
        EXPECT_EQ(paged, expected);
        tables::RecordPage beyond = RecordService::search_page(table, query, total + 3, 2);
        EXPECT_EQ(beyond.total, total);
        EXPECT_TRUE(beyond.records.empty());
    }

    // The listing pages the same way; later writes are found at once.
    json second =
        ok(owner, "GET", "/api/tables/" + table + "/records?search=APPLE&per_page=1&page=2");
    EXPECT_EQ(second["meta"]["pagination"]["total"], pg ? 2 : 3);
    ASSERT_EQ(second["data"].size(), 1u);
    EXPECT_EQ(second["data"][0]["id"], ids["juice"]);
    ok(owner, "PUT", "/api/records/" + ids["pie"], {{"values", {{t, "Pear tart"}}}});
    ok(owner, "DELETE", "/api/records/" + ids["juice"]);
    EXPECT_EQ(labels_of(RecordService::search_page(table, "apple", 1, 20).records),
              pg ? Labels{} : Labels{"twice"});
    EXPECT_EQ(labels_of(RecordService::search_page(table, "pear t", 1, 20).records), Labels{"pie"});
}

TEST_F(Search, FieldsThatCannotBeSearched) {
    add("pie", "T", "Apple pie");
    add("juice", "U", "Apple juice");
    // Field ids that are not UUIDs find nothing; an empty list of fields finds every record.
    EXPECT_EQ(
        RecordService::search_page(table, "apple", 1, 20, std::vector<std::string>{"nope"}).total,
        0);
    tables::RecordPage all =
        RecordService::search_page(table, "zzz", 1, 1, std::vector<std::string>{});
    EXPECT_EQ(all.total, 2);
    EXPECT_EQ(labels_of(all.records), std::vector<std::string>{"pie"});
}

TEST_F(Search, TablesOfManyTextFields) {
    // 1,500 searched fields (tables that wide exist): the condition stays shallow enough for
    // either database, and a match in the first, a middle or the last field is found.
    add("first", "T", "Apple pie");
    add("last", "U", "apple juice");
    add("none", "L", "pear");
    std::vector<std::string> wide{fields["T"]};
    for (int i = 0; i < 1500; ++i) wide.push_back(util::uuid4());
    wide.push_back(fields["U"]);
    tables::RecordPage p = RecordService::search_page(table, "APPLE", 1, 20, wide);
    EXPECT_EQ(p.total, 2);
    EXPECT_EQ(labels_of(p.records), (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(RecordService::search_page(table, "zzz", 1, 20, wide).total, 0);
}

// The ids of `records`, in order.
std::vector<std::string> ids_of(const std::vector<json>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["id"].get<std::string>());
    return out;
}

// The search index answers exactly what the scan of the stored values answers: the same
// records, in the same order, with the same count, through every kind of write.
class IndexedSearch : public RecordsTest {
  protected:
    void SetUp() override {
        owner = make_user("indexed");
        table = create_table(owner, create_base(owner));
        for (const char* name : {"T", "U"})
            fields[name] =
                create_field(owner, table, {{"name", name}, {"type", "single_line_text"}});
        fields["N"] = create_field(owner, table, {{"name", "N"}, {"type", "number"}});
        fields["C"] = create_field(owner, table, {{"name", "C"}, {"type", "checkbox"}});
        fields["D"] = create_field(owner, table, {{"name", "D"}, {"type", "date"}});
        const json choices =
            json::array({{{"id", "red"}, {"name", "Red"}}, {{"id", "blue"}, {"name", "Blue"}}});
        fields["M"] = create_field(
            owner, table,
            {{"name", "M"}, {"type", "multi_select"}, {"options", {{"choices", choices}}}});
        fields["X"] = create_field(owner, table, {{"name", "X"}, {"type", "single_line_text"}});
    }
    std::string add(const json& values) { return create_record(owner, table, values)["id"]; }
    std::vector<std::string> all_field_ids() {
        std::vector<std::string> out;
        for (const auto& f : tables::FieldService::get_all_fields(table))
            out.push_back(f["id"].get<std::string>());
        return out;
    }
    // Compares the index with the scan (the same search over the table's field ids given
    // explicitly, which always scans) for every query; answers how many queries found records.
    int compare(const std::vector<std::string>& queries) {
        const std::vector<std::string> every = all_field_ids();
        int found = 0;
        for (const auto& q : queries) {
            SCOPED_TRACE("query \"" + q + "\"");
            EXPECT_EQ(RecordService::search_uses_index(table, q),
                      store::record_search_indexable(q));
            const std::vector<std::string> scanned =
                ids_of(RecordService::search_records(table, q, every));
            EXPECT_EQ(ids_of(RecordService::search_records(table, q)), scanned);
            for (long long page : {1, 2}) {
                tables::RecordPage indexed = RecordService::search_page(table, q, page, 2);
                tables::RecordPage scan = RecordService::search_page(table, q, page, 2, every);
                EXPECT_EQ(indexed.total, scan.total);
                EXPECT_EQ(indexed.total, static_cast<long long>(scanned.size()));
                EXPECT_EQ(ids_of(indexed.records), ids_of(scan.records));
            }
            found += scanned.empty() ? 0 : 1;
        }
        return found;
    }

    User owner;
    std::string table;
    std::map<std::string, std::string> fields;
};

TEST_F(IndexedSearch, AgreesWithTheScanThroughEveryChange) {
    const std::string T = fields["T"], U = fields["U"], N = fields["N"], X = fields["X"];
    add({{T, "Apple PIE"}, {U, "école ÉCOLE"}});
    const std::string creme = add({{T, "Crème brûlée"}, {U, "数据表格 🍎 data"}});
    add({{T, "50% off"}, {U, "a_b"}, {N, 42.5}});
    add({{T, "say \"hi\""}, {U, "it's back\\slash"}, {N, 1e20}});
    add({{N, 1000000}, {fields["C"], true}, {fields["D"], "2024-3-5"}});
    add({{fields["M"], json::array({"red", "blue"})}, {N, -0.25}});
    const std::string later = add({{T, "abc"}, {U, "def"}, {X, "hidden kiwi"}});
    // Every trigram of "abcde" but not the whole of it.
    add({{U, "xabcd bcdex"}});
    // A record marked deleted is still searched; a removed one is not.
    const std::string marked = add({{T, "Apple marked"}});
    store::session().execute("UPDATE records SET is_deleted = ? WHERE id = ?", {true, marked});
    ok(owner, "DELETE", "/api/records/" + add({{T, "apple removed"}}));
    // Stored values the database cannot read are skipped by both.
    const std::string raw = add({{T, "apple raw"}});
    store::session().execute(
        "UPDATE records SET \"values\" = ? WHERE id = ?",
        {on_postgres() ? R"({")" + T + R"(":"apple\u0000"})" : std::string("{\"") + T + "\":[}",
         raw});
    // A key written twice counts with the value the database's reader of a field takes.
    const std::string twice = add({{T, "grape"}});
    store::session().execute(
        "UPDATE records SET \"values\" = ? WHERE id = ?",
        {R"({")" + T + R"(":"grape one",")" + T + R"(":"grape two"})", twice});
    store::end_session();

    const std::vector<std::string> queries = {"apple",
                                              "APPLE",
                                              "pie",
                                              "App",
                                              "é",
                                              "école",
                                              "ÉCOLE",
                                              "Crème",
                                              "BRÛ",
                                              "数据表",
                                              "🍎 d",
                                              "42.5",
                                              "42",
                                              "1.0e+20",
                                              "1e+20",
                                              "100000",
                                              "0.25",
                                              "-0.",
                                              "true",
                                              "1",
                                              "2024-03-05",
                                              "red",
                                              "\"red\"",
                                              "d\",\"bl",
                                              "50%",
                                              "%",
                                              "0% o",
                                              "_",
                                              "a_b",
                                              "\"hi\"",
                                              "y \"h",
                                              "'s",
                                              "\\",
                                              "k\\s",
                                              "x",
                                              "zz",
                                              "zzz",
                                              "cde",
                                              "abcde",
                                              "bcd bc",
                                              "c\x1f"
                                              "d",
                                              "kiwi",
                                              "marked",
                                              "removed",
                                              "raw",
                                              "grape one",
                                              "grape two"};
    EXPECT_GE(compare(queries), 26);

    // Later writes: an update, a field renamed, a field converted, a field deleted, a field
    // added whose id some record already holds.
    ok(owner, "PUT", "/api/records/" + creme, {{"values", {{T, "Pear tart"}}}});
    ok(owner, "PUT", "/api/fields/" + fields["U"], {{"name", "Renamed"}});
    ok(owner, "PUT", "/api/fields/" + N, {{"type", "single_line_text"}});
    ok(owner, "DELETE", "/api/fields/" + X);
    const std::string orphan = util::uuid4();
    ok(owner, "PUT", "/api/records/" + later, {{"values", {{orphan, "Orphan plum"}}}});
    EXPECT_GE(compare({"kiwi", "plum", "pear t", "crème", "42.5", "1e+20", "100000", "abc"}), 3);
    EXPECT_TRUE(RecordService::search_records(table, "kiwi").empty());
    EXPECT_TRUE(RecordService::search_records(table, "plum").empty());
    // A field whose id a record already holds as a key makes its values searchable.
    store::session().execute(
        "INSERT INTO fields (id, table_id, name, type, \"order\", is_primary, is_required, "
        "options, config, created_at, updated_at) SELECT ?, table_id, 'Plum', type, 99, ?, ?, "
        "options, config, created_at, updated_at FROM fields WHERE id = ?",
        {orphan, false, false, T});
    store::end_session();
    EXPECT_GE(compare({"plum", "orphan", "pear"}), 2);
    EXPECT_EQ(RecordService::search_records(table, "plum").size(), 1u);

    // The listing answers the same through HTTP.
    json page = ok(owner, "GET", "/api/tables/" + table + "/records?search=APPLE&per_page=1");
    EXPECT_EQ(page["meta"]["pagination"]["total"], 2);
}

// A batch's texts go into SQLite's full-text index after the batch commits. Texts still waiting
// are found all the same, and a waiting row that is changed or removed leaves the index whole
// once the texts go in (at the latest at the next start).
TEST_F(IndexedSearch, TextsWaitingForTheIndexAreFoundAndKeptInStep) {
    const std::string T = fields["T"];
    add({{T, "melon indexed"}});
    const auto pending = [&] {
        if (on_postgres()) return 0;
        const auto n = store::session().execute("SELECT COUNT(*) FROM record_search_pending").rows.front()[0];
        store::end_session();
        return n.get<int>();
    };
    // Rows inserted as a batch inserts them, left waiting.
    std::vector<std::string> ids;
    const std::string now = util::db_time(util::now_utc());
    store::write_unit([&] {
        const bool deferred = store::defer_record_search_index(store::session());
        EXPECT_EQ(deferred, !on_postgres());
        for (const char* text : {"melon waiting", "melon changed", "melon removed", "lime"}) {
            ids.push_back(util::uuid4());
            store::session().execute(
                "INSERT INTO records (id, table_id, \"values\", is_deleted, created_by, "
                "updated_by, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {ids.back(), table, json{{T, text}}.dump(), false, owner.id, owner.id, now, now});
        }
        if (deferred) store::end_deferred_record_search_index(store::session());
    });
    store::end_session();
    EXPECT_EQ(pending(), on_postgres() ? 0 : 4);
    EXPECT_EQ(compare({"melon", "waiting", "lime", "changed", "nothing"}), 4);
    ok(owner, "PUT", "/api/records/" + ids[1], {{"values", {{T, "kiwi now"}}}});
    ok(owner, "DELETE", "/api/records/" + ids[2]);
    EXPECT_EQ(compare({"melon", "kiwi", "removed", "changed"}), 2);
    EXPECT_EQ(pending(), on_postgres() ? 0 : 3);

    store::ensure_record_search(store::session());
    store::end_session();
    EXPECT_EQ(pending(), 0);
    if (!on_postgres()) {
        // The index agrees with the texts it was built from (FTS5 throws when it does not).
        store::session().execute(
            "INSERT INTO record_search_fts (record_search_fts, rank) VALUES ('integrity-check', "
            "1)");
        store::end_session();
    }
    EXPECT_EQ(compare({"melon", "kiwi", "removed", "changed", "lime"}), 3);
    EXPECT_EQ(RecordService::search_records(table, "melon").size(), 2u);

    // A batch through the route leaves nothing waiting once it is answered.
    ok(owner, "POST", "/api/tables/" + table + "/records/batch",
       {{"records", json::array({{{"values", {{T, "papaya one"}}}},
                                 {{"values", {{T, "papaya two"}}}}})}});
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(compare({"papaya", "papaya two"}), 2);
    EXPECT_EQ(RecordService::search_records(table, "papaya").size(), 2u);
}

// A database whose index an earlier version set up (positions kept on SQLite; texts of inserted
// records written row by row on PostgreSQL) gets the index made again at start-up, texts and all.
TEST_F(IndexedSearch, AnIndexOfAnEarlierLayoutIsMadeAgain) {
    const std::string T = fields["T"];
    add({{T, "quince before"}});
    auto& s = store::session();
    if (on_postgres()) {
        s.execute("DROP TRIGGER record_search_insert ON records");
        s.execute("DROP TRIGGER record_search_sync ON records");
        s.execute(
            "CREATE TRIGGER record_search_sync AFTER INSERT OR DELETE OR UPDATE OF id, table_id, "
            "\"values\", created_at ON records FOR EACH ROW EXECUTE FUNCTION "
            "record_search_sync()");
    } else {
        s.execute("DROP TABLE record_search_fts");
        s.execute(
            "CREATE VIRTUAL TABLE record_search_fts USING fts5(body, content='record_search', "
            "content_rowid='id', tokenize='trigram case_sensitive 1')");
        s.execute("INSERT INTO record_search_fts (record_search_fts) VALUES ('rebuild')");
    }
    store::ensure_record_search(s);
    const std::string made_again =
        on_postgres() ? "SELECT COUNT(*) FROM pg_trigger WHERE tgname = 'record_search_insert'"
                      : "SELECT COUNT(*) FROM sqlite_master WHERE name = 'record_search_fts' AND "
                        "instr(sql, 'detail=none') > 0";
    EXPECT_EQ(s.execute(made_again).rows.front()[0], store::Value(1));
    store::end_session();
    add({{T, "quince after"}});
    EXPECT_TRUE(RecordService::search_uses_index(table, "quince"));
    EXPECT_EQ(compare({"quince", "quince before", "quince after", "nothing"}), 3);
    EXPECT_EQ(RecordService::search_records(table, "quince").size(), 2u);
}

// An update whose members name no field of the table keeps the record's search text as it is;
// one that names a field works it out again, also beside such members. An earlier release's
// update trigger, which worked it out again each time, is replaced in place at start-up.
TEST_F(IndexedSearch, UpdatesOfMembersThatNameNoFieldKeepTheText) {
    const std::string T = fields["T"];
    const std::string id = add({{T, "fig one"}});
    const std::string unknown = "0b1c2d3e-0000-4000-8000-000000000001";
    const std::vector<std::string> just_it{id};
    const auto check = [&](const std::string& stage) {
        SCOPED_TRACE(stage);
        ok(owner, "PUT", "/api/records/" + id, {{"values", {{unknown, "plum " + stage}}}});
        EXPECT_EQ(ids_of(RecordService::search_records(table, "fig")), just_it);
        EXPECT_TRUE(RecordService::search_records(table, "plum").empty());
        ok(owner, "PUT", "/api/records/" + id,
           {{"values", {{unknown, "plum again"}, {T, "pear " + stage}}}});
        EXPECT_TRUE(RecordService::search_records(table, "fig").empty());
        EXPECT_EQ(ids_of(RecordService::search_records(table, "pear")), just_it);
        EXPECT_EQ(compare({"fig", "pear", "plum"}), 1);
        ok(owner, "PUT", "/api/records/" + id, {{"values", {{T, "fig one"}}}});
        if (!on_postgres())
            EXPECT_EQ(store::session()
                          .execute("SELECT COUNT(*) FROM record_search_keeping")
                          .rows.front()[0],
                      store::Value(0));
        store::end_session();
    };
    check("fresh database");
    if (on_postgres()) return;

    // An update trigger without the mark (its texts stand for the earlier one's).
    auto& s = store::session();
    s.execute("DROP TRIGGER record_search_au");
    s.execute("DROP TABLE record_search_keeping");
    s.execute(
        "CREATE TRIGGER record_search_au AFTER UPDATE OF id, table_id, \"values\", created_at "
        "ON records BEGIN UPDATE record_search SET body = 'earlier' WHERE record_id = OLD.id; "
        "END");
    store::ensure_record_search(s);
    EXPECT_EQ(s.execute("SELECT COUNT(*) FROM sqlite_master WHERE name = 'record_search_au' AND "
                        "instr(sql, 'record_search_keeping') > 0")
                  .rows.front()[0],
              store::Value(1));
    store::end_session();
    check("database of the earlier layout");
}

// The statement a search over all fields runs, and the plan SQLite makes for it joined with the
// table's records as a subquery (the form most open to a poor plan): the table's waiting rows
// are found through their table, and neither the records nor the waiting rows are scanned.
std::string plan_of_joined_search(const std::string& table, const std::string& query) {
    const store::RecordSearchIndexSql q =
        store::record_search_index_sql(store::Dialect::SQLite, table, query, "%" + query + "%");
    store::Result r = store::session().execute(
        "EXPLAIN QUERY PLAN SELECT records.*, m.bad FROM records JOIN (" + q.rows +
            ") AS m ON m.id = records.id ORDER BY records.created_at, records.id",
        q.params);
    std::string plan;
    for (const auto& row : r.rows) plan += row.cells.back().get<std::string>() + "\n";
    store::end_session();
    return plan;
}

void expect_plan_by_table(const std::string& plan) {
    EXPECT_NE(plan.find("ix_record_search_pending_table"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN records"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN record_search_pending"), std::string::npos) << plan;
}

// A database whose waiting rows kept their ids alone gets them their tables in place at
// start-up; on a fresh database as on that one, a waiting row is found through its table, also
// after its record moved to another table, and the plan of a search never scans.
TEST_F(IndexedSearch, WaitingRowsAreFoundThroughTheirTables) {
    if (on_postgres()) GTEST_SKIP() << "PostgreSQL keeps its index at once: no row waits";
    const std::string T = fields["T"];
    add({{T, "fig indexed"}});
    const std::string other = create_table(owner, create_base(owner));
    const std::string other_name =
        ok(owner, "GET", "/api/tables/" + other)["data"]["primary_field_id"];
    // Rows inserted as a batch inserts them, left waiting; answers their ids.
    const auto insert_waiting = [&](const std::vector<json>& values) {
        std::vector<std::string> ids;
        const std::string now = util::db_time(util::now_utc());
        store::write_unit([&] {
            ASSERT_TRUE(store::defer_record_search_index(store::session()));
            for (const auto& v : values) {
                ids.push_back(util::uuid4());
                store::session().execute(
                    "INSERT INTO records (id, table_id, \"values\", is_deleted, created_by, "
                    "updated_by, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    {ids.back(), table, v.dump(), false, owner.id, owner.id, now, now});
            }
            store::end_deferred_record_search_index(store::session());
        });
        store::end_session();
        return ids;
    };
    const auto waiting_in = [&](const std::string& t) {
        const auto n =
            store::session()
                .execute("SELECT COUNT(*) FROM record_search_pending WHERE table_id = ?", {t})
                .rows.front()[0];
        store::end_session();
        return n.get<int>();
    };
    // `figs`: the records of the table that hold "fig" before.
    const auto check = [&](const std::string& stage, std::size_t figs) {
        SCOPED_TRACE(stage);
        expect_plan_by_table(plan_of_joined_search(table, "fig"));
        const std::vector<std::string> ids =
            insert_waiting({{{T, "fig waiting"}}, {{other_name, "fig moved"}}});
        EXPECT_EQ(waiting_in(table), 2);
        store::session().execute("UPDATE records SET table_id = ? WHERE id = ?", {other, ids[1]});
        store::end_session();
        EXPECT_EQ(waiting_in(table), 1);
        EXPECT_EQ(waiting_in(other), 1);
        EXPECT_EQ(compare({"fig", "fig waiting", "moved"}), 2);
        EXPECT_EQ(RecordService::search_records(table, "fig").size(), figs + 1);
        EXPECT_EQ(ids_of(RecordService::search_records(other, "fig")),
                  std::vector<std::string>{ids[1]});
        store::index_pending_record_search(store::session());
        store::end_session();
        EXPECT_EQ(waiting_in(table) + waiting_in(other), 0);
        EXPECT_EQ(RecordService::search_records(table, "fig").size(), figs + 1);
        EXPECT_EQ(RecordService::search_records(other, "fig").size(), 1u);
        ok(owner, "DELETE", "/api/records/" + ids[0]);
        ok(owner, "DELETE", "/api/records/" + ids[1]);
    };
    check("fresh database", 1);

    // The waiting rows as an earlier release kept them, one of them waiting now.
    auto& s = store::session();
    s.execute("DROP TRIGGER record_search_pend_au");
    s.execute("DROP TRIGGER record_search_fts_pend");
    s.execute("DROP TABLE record_search_pending");
    s.execute("CREATE TABLE record_search_pending (id INTEGER PRIMARY KEY)");
    s.execute(
        "CREATE TRIGGER record_search_fts_pend AFTER INSERT ON record_search WHEN EXISTS (SELECT "
        "1 FROM record_search_deferring) BEGIN INSERT OR IGNORE INTO record_search_pending (id) "
        "VALUES (NEW.id); END");
    store::end_session();
    insert_waiting({{{T, "fig before"}}});
    store::ensure_record_search(store::session());
    store::session().execute(
        "INSERT INTO record_search_fts (record_search_fts, rank) VALUES ('integrity-check', 1)");
    store::end_session();
    EXPECT_EQ(RecordService::search_records(table, "fig").size(), 2u);
    check("database of the earlier layout", 2);
}

// The index holds every table's texts; a search reads it only between its own table's first and
// last rows. Rows of two tables written in turns, and a record moved into the other table past
// its rows' ids, are each found through their table alone, through HTTP; a database without
// that bound's index gets it at start-up.
TEST_F(IndexedSearch, ATablesRowsAreFoundAmongOtherTablesRows) {
    const std::string other = create_table(owner, create_base(owner));
    const std::string other_name =
        ok(owner, "GET", "/api/tables/" + other)["data"]["primary_field_id"];
    std::vector<std::string> mine, others;
    for (int i = 0; i < 3; ++i) {
        mine.push_back(add({{fields["T"], "fig mine " + std::to_string(i)}}));
        others.push_back(
            create_record(owner, other, {{other_name, "fig other " + std::to_string(i)}})["id"]);
    }
    // This table's first record moves into the other table, and the other's last into this one.
    const auto move = [&](const std::string& id, const std::string& to, const std::string& field) {
        store::session().execute("UPDATE records SET table_id = ?, \"values\" = ? WHERE id = ?",
                                 {to, json{{field, "fig moved"}}.dump(), id});
        store::end_session();
    };
    move(mine[0], other, other_name);
    move(others[2], table, fields["T"]);
    const auto found = [&](const std::string& t) {
        std::set<std::string> ids;
        const json page = ok(owner, "GET", "/api/tables/" + t + "/records?search=fig");
        for (const auto& r : page["data"]) ids.insert(r["id"].get<std::string>());
        return ids;
    };
    const auto expect_each_table = [&](const std::string& stage) {
        SCOPED_TRACE(stage);
        EXPECT_EQ(found(table), (std::set<std::string>{mine[1], mine[2], others[2]}));
        EXPECT_EQ(found(other), (std::set<std::string>{mine[0], others[0], others[1]}));
        EXPECT_EQ(compare({"fig", "fig moved", "mine", "other"}), 3);
    };
    expect_each_table("fresh database");
    if (on_postgres()) return;

    store::session().execute("DROP INDEX ix_record_search_indexed");
    store::ensure_record_search(store::session());
    EXPECT_EQ(store::session()
                  .execute("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                           "'ix_record_search_indexed'")
                  .rows.front()[0],
              store::Value(1));
    store::end_session();
    expect_each_table("database of the earlier layout");
}

// Searches of a table of 10,000 records while another account keeps batches of long texts in
// flight and other users write small records, so that the batches leave texts waiting for
// SQLite's full-text index (a batch indexes its texts with its rows only while no one else waits
// to write): the linkable search and the listing's search each answer the right records, every
// time, well within their time budget.
TEST_F(IndexedSearch, SearchesAnswerWhileAnotherAccountsBatchesAreIndexed) {
    constexpr int kRecords = 10000, kBatch = 1000, kEvery = 500, kInFlight = 4, kTries = 6;
    if (on_postgres())
        GTEST_SKIP() << "PostgreSQL keeps its index in the writing transactions: no text waits";
    if (store::database()->url().sqlite_path == ":memory:")
        GTEST_SKIP() << "an in-memory database has no writer's turn";
    const std::string T = fields["T"];
    std::set<std::string> expected;
    for (int b = 0; b < kRecords / kBatch; ++b) {
        json records = json::array();
        for (int i = 0; i < kBatch; ++i) {
            const int n = b * kBatch + i;
            records.push_back(
                {{"values", {{T, "item " + std::to_string(n) + (n % kEvery ? "" : " kumquat")}}}});
        }
        const json r =
            ok(owner, "POST", "/api/tables/" + table + "/records/batch", {{"records", records}});
        for (int i = 0; i < kBatch; i += kEvery) expected.insert(r["data"]["record_ids"][i]);
    }
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kRecords / kEvery));

    // The other account's batches: a thousand records of 8 KB of varied text each (without the
    // letters of the term), several in flight all along.
    const User busy = make_user("busy");
    const std::string busy_table = create_table(busy, create_base(busy));
    const std::string body_field =
        create_field(busy, busy_table, {{"name", "Body"}, {"type", "long_text"}});
    std::string pool;
    std::uint32_t seed = 12345;
    while (pool.size() < 64 * 1024) {
        seed = seed * 1664525u + 1013904223u;
        pool += "abcdefghijlnoprstvwxyz "[(seed >> 16) % 23];
    }
    std::string batch = "{\"records\":[";
    for (int i = 0; i < kBatch; ++i)
        batch +=
            (i ? "," : "") +
            json{{"values", {{body_field, pool.substr((i * 61) % (56 * 1024), 8 * 1024)}}}}.dump();
    batch += "]}";
    // Eight users, each with a table of its own, write small records in turn, each within its
    // rate limit.
    std::vector<std::pair<User, std::string>> small;
    for (int k = 0; k < 8; ++k) {
        const User u = make_user("small" + std::to_string(k));
        small.emplace_back(u, create_table(u, create_base(u)));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::mutex mutex;
    std::map<int, int> busy_statuses;
    std::vector<std::thread> senders;
    for (int k = 0; k < kInFlight; ++k)
        senders.emplace_back([&] {
            while (!stop) {
                int status = 0;  // no answer within the client's time
                try {
                    status =
                        server_
                            ->request("POST", "/api/tables/" + busy_table + "/records/batch", batch,
                                      {{"Authorization", "Bearer " + busy.token},
                                       {"Content-Type", "application/json"},
                                       {"X-Forwarded-For", "10.78.0.1"}})
                            .status;
                } catch (const std::exception&) {
                }
                std::lock_guard lock(mutex);
                ++busy_statuses[status];
                if (status == 200) ++written;
            }
        });
    std::thread small_writer([&] {
        for (std::size_t n = 0; !stop; ++n) {
            const auto& [who, small_table] = small[n % small.size()];
            try {
                call(who, "POST", "/api/tables/" + small_table + "/records",
                     {{"values", json::object()}});
            } catch (const std::exception&) {
                // no answer within the client's time: the next one comes all the same
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Texts of the other account wait for the index.
    const auto texts_wait = [&] {
        const auto n =
            store::session().execute("SELECT COUNT(*) FROM record_search_pending").rows.front()[0];
        store::end_session();
        return n.get<int>() > 0;
    };
    const auto seconds_of = [](auto&& run) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    std::vector<double> linkable_s, listing_s;
    int tries_while_waiting = 0;
    for (int i = 0; i < kTries; ++i) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (!texts_wait() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        tries_while_waiting += texts_wait() ? 1 : 0;
        json linkable, listing;
        linkable_s.push_back(seconds_of([&] {
            linkable = ok(owner, "GET",
                          "/api/tables/" + table + "/records/search?keyword=Kumquat&per_page=100");
        }));
        listing_s.push_back(seconds_of([&] {
            listing =
                ok(owner, "GET", "/api/tables/" + table + "/records?search=kumquat&per_page=100");
        }));
        for (const json* reply : {&linkable, &listing}) {
            std::set<std::string> found;
            for (const auto& item : (*reply)["data"]) found.insert(item["id"]);
            EXPECT_EQ(found, expected);
            EXPECT_EQ((*reply)["meta"]["pagination"]["total"], expected.size());
        }
    }
    stop = true;
    for (auto& t : senders) t.join();
    small_writer.join();
    std::printf(
        "[ searches beside batches ] linkable max %.3f s, listing max %.3f s over %d tries "
        "(%d begun with texts waiting); the other account's batches answered %s\n",
        *std::max_element(linkable_s.begin(), linkable_s.end()),
        *std::max_element(listing_s.begin(), listing_s.end()), kTries, tries_while_waiting,
        json(busy_statuses).dump().c_str());
    EXPECT_EQ(tries_while_waiting, kTries);
    for (double s : linkable_s) EXPECT_LT(s, 2.0);
    for (double s : listing_s) EXPECT_LT(s, 2.0);
    EXPECT_GT(busy_statuses[200], 0);
}

// Large sets of matches are counted apart and their pages found either by reading the records
// in order (where matches are dense) or by ordering the matches: every page agrees with the
// scan, wherever the matches stand in the table's order.
class BroadSearch : public RecordsTest {
  protected:
    void SetUp() override {
        owner = make_user("broad");
        table = create_table(owner, create_base(owner));
        field = create_field(owner, table, {{"name", "T"}, {"type", "single_line_text"}});
    }
    // One batch (one creation time) of `n` records whose texts are `text(i)`.
    void batch(int n, const std::function<std::string(int)>& text) {
        json records = json::array();
        for (int i = 0; i < n; ++i) records.push_back({{"values", {{field, text(i)}}}});
        ok(owner, "POST", "/api/tables/" + table + "/records/batch", {{"records", records}});
    }

    User owner;
    std::string table, field;
};

TEST_F(BroadSearch, PagesOfLargeSetsAgreeWithTheScan) {
    // 1,500 records older than every "late" one, then 2,100 "late" ones; "rec" is in every text,
    // "odd" in every other one.
    for (int b = 0; b < 2; ++b)
        batch(750, [&](int i) { return "rec early " + std::string(i % 2 ? "odd" : "even"); });
    for (int b = 0; b < 3; ++b)
        batch(700, [&](int i) { return "rec LATE " + std::string(i % 2 ? "odd" : "even"); });
    const std::vector<std::string> every{field};
    struct Case {
        std::string query;
        long long total;
        std::vector<std::pair<long long, long long>> pages;  // page, per page
    };
    const std::vector<Case> cases = {
        // Dense from the start: the first pages come from the records in order, deep ones
        // from the ordered matches.
        {"REC", 3600, {{1, 100}, {3, 7}, {2, 200}, {40, 50}, {72, 50}, {73, 50}, {1, 500}}},
        {"odd", 1800, {{1, 100}, {18, 100}, {19, 100}}},
        // All in the later part of the order: the records read first hold none.
        {"rec late", 2100, {{1, 100}, {2, 20}, {21, 100}, {22, 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const std::vector<std::string> all =
            ids_of(RecordService::search_records(table, c.query, every));
        ASSERT_EQ(static_cast<long long>(all.size()), c.total);
        for (const auto& [page, per_page] : c.pages) {
            SCOPED_TRACE("page " + std::to_string(page) + " of " + std::to_string(per_page));
            tables::RecordPage indexed = RecordService::search_page(table, c.query, page, per_page);
            EXPECT_EQ(indexed.total, c.total);
            const long long from = std::min<long long>(c.total, (page - 1) * per_page);
            const long long to = std::min<long long>(c.total, from + per_page);
            EXPECT_EQ(ids_of(indexed.records),
                      std::vector<std::string>(all.begin() + from, all.begin() + to));
        }
    }
    // The listing answers the same page through HTTP.
    json listed =
        ok(owner, "GET", "/api/tables/" + table + "/records?search=rec%20late&per_page=3&page=2");
    EXPECT_EQ(listed["meta"]["pagination"]["total"], 2100);
    const std::vector<std::string> late =
        ids_of(RecordService::search_records(table, "rec late", every));
    ASSERT_EQ(listed["data"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(listed["data"][i]["id"], late[3 + i]);
}

}  // namespace
}  // namespace quorvel::testing::records_tests
