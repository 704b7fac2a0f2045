// Databases of earlier releases, written here from their own table shapes or built with the
// early revisions, upgraded in place by the start-up's schema work on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "app/application.h"
#include "app/migrations.h"
#include "app/schema.h"
#include "revisions/chain.h"
#include "revisions/runner.h"
#include "store/ddl.h"
#include "store/schema.h"
#include "support/harness.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using store::Value;

// Must agree with revisions::HEAD_REVISION, which RevisionChain compares with it. Adding a
// revision therefore means changing this value, the list of ids in that test and the count of 31
// in LaterTablesOfTheChainMatchTheDeclarations together.
const char* const kHead = "20261218_0001";

// A connection of its own on a database, in autocommit mode.
class Sql {
  public:
    // The lease is taken from db_, so db_ has to be declared before lease_ in the private section:
    // members are initialised in declaration order, whatever order is written here.
    explicit Sql(const std::string& url) : db_(url, store::PoolOptions{}), lease_(db_.acquire()) {}
    ~Sql() {
        // Overwriting the lease with an empty one gives up the connection before the pool is
        // disposed of. Left to the members' own destructors, the lease would still be held while
        // dispose() runs, because those destructors run after this body.
        lease_ = store::Lease();
        db_.dispose();
    }
    bool pg() const { return db_.dialect() == store::Dialect::PostgreSQL; }
    store::Result q(const std::string& sql, const store::Params& p = {}) {
        return lease_->execute(sql, p);
    }
    // Statements separated by ";", with {uuid}, {ts} and {jtext} written as the dialect spells
    // them.
    void script(std::string text) {
        // The keys include their braces and the replacements contain none, so the search loop
        // below ends once the last placeholder is gone. For example "id {uuid} NOT NULL" becomes
        // "id UUID NOT NULL" on PostgreSQL and "id VARCHAR(36) NOT NULL" on SQLite.
        const std::map<std::string, std::string> types = {{"{uuid}", pg() ? "UUID" : "VARCHAR(36)"},
                                                          {"{ts}", pg() ? "TIMESTAMP" : "DATETIME"},
                                                          {"{jtext}", pg() ? "JSON" : "VARCHAR"}};
        for (const auto& [k, v] : types)
            for (auto at = text.find(k); at != std::string::npos; at = text.find(k))
                text.replace(at, k.size(), v);
        lease_->execute_script(text);
    }
    // Anything but exactly one version row comes back as text such as "rows: 2", which equals no
    // revision id, so a comparison with an id fails and prints the count. The alembic_version
    // table itself has to exist; a test that expects none asks has_table instead.
    std::string version() {
        auto r = q("SELECT version_num FROM alembic_version");
        return r.size() == 1 ? r.front().text("version_num") : "rows: " + std::to_string(r.size());
    }
    store::ddl::Inspector inspect() { return store::ddl::Inspector(*lease_); }
    bool has_table(const std::string& t) { return inspect().has_table(t); }
    bool has_column(const std::string& t, const std::string& c) {
        return inspect().has_column(t, c);
    }
    bool has_index(const std::string& t, const std::string& n) { return inspect().has_index(t, n); }
    store::Connection& connection() { return *lease_; }

    // Every row of every table (or of the given ones, limited to the given columns), as text.
    std::map<std::string, std::string> rows(const std::map<std::string, std::string>& only = {}) {
        // Maps a table's name to a JSON array of its rows, each row an array of cells in column
        // order, which expect_same_rows parses again. Cells carry no column names, so two results
        // can be compared only if they were read with the same column list.
        std::map<std::string, std::string> out;
        for (const auto& t : inspect().tables()) {
            // The templates the application seeds at every start are not the database's own rows.
            if (t == "alembic_version" || t == "email_templates" || t == "workflow_templates")
                continue;
            // A table named in `only` that the database does not have is passed over without an
            // error. If it is absent from the later reading alone, expect_same_rows reports it as
            // gone.
            if (!only.empty() && !only.count(t)) continue;
            // The column list matters when the upgrade adds columns to a table: with "*" the rows
            // read afterwards would be longer than those read before and none would match.
            // Keywords such as "values" and "order" must arrive already quoted, since the list
            // goes into the statement as it is.
            const std::string cols = only.empty() ? "*" : only.at(t);
            Value all = Value::array();
            for (const auto& row :
                 q("SELECT " + cols + " FROM " + store::ddl::quote(t) + " ORDER BY 1").rows)
                all.push_back(Value(row.cells));
            out[t] = all.dump();
        }
        return out;
    }
    // Tables, columns, indexes and foreign keys, as text.
    std::string schema() {
        // The text is meant to be compared as a whole. Columns appear in the order the inspector
        // gives them, so a different column order counts as a difference, as does another spelling
        // of a type or default.
        std::string out;
        auto in = inspect();
        for (const auto& t : in.tables()) {
            out += "table " + t + "\n";
            for (const auto& c : in.columns(t))
                out += "  " + c.name + " " + c.type + (c.nullable ? "" : " not null") +
                       (c.default_sql.empty() ? "" : " default " + c.default_sql) +
                       (c.pk ? " pk" : "") + "\n";
            // Indexes and foreign keys pass through a sorted set, so the order in which they were
            // created does not show in the text. Two with the same description collapse into one
            // line.
            std::set<std::string> extra;
            for (const auto& ix : in.indexes(t)) {
                std::string cols;
                for (const auto& c : ix.columns) cols += c + ",";
                // SQLite names the indexes of unique constraints itself, by their position.
                const bool own = ix.sql.empty() && !pg();
                extra.insert((own ? std::string("(constraint)") : ix.name) + " " + cols +
                             (ix.unique ? " unique" : ""));
            }
            for (const auto& fk : in.foreign_keys(t)) {
                std::string cols;
                for (const auto& c : fk.columns) cols += c + ",";
                // The name of a foreign key is left out, so two schemas that differ only there
                // compare as equal; a child's key reads "fk parent_id, -> parent CASCADE".
                // SqliteRebuild checks the names on its own for that reason.
                extra.insert("fk " + cols + " -> " + fk.ref_table + " " + fk.on_delete);
            }
            for (const auto& e : extra) out += "  " + e + "\n";
        }
        return out;
    }

  private:
    store::Database db_;
    store::Lease lease_;
};

// Every row of every table of `before` is in `after` as it was (rows the application seeds at
// start may join them).
void expect_same_rows(const std::map<std::string, std::string>& before,
                      const std::map<std::string, std::string>& after) {
    // Rows are looked up by value and not by position, so added rows and a changed order pass,
    // while one altered cell makes the old row unfindable. Tables that exist only in `after` are
    // not looked at, and equal rows are not counted.
    for (const auto& [t, rows] : before) {
        auto it = after.find(t);
        // A fatal assertion leaves this helper, not the test that called it, so the checks after
        // the call still run. It also keeps it->second below from being read at the end of the
        // map.
        ASSERT_TRUE(it != after.end()) << "table " << t << " is gone";
        const Value now = Value::parse(it->second);
        for (const auto& row : Value::parse(rows))
            EXPECT_NE(std::find(now.begin(), now.end(), row), now.end()) << t << ": " << row.dump();
    }
}

// A BOOLEAN column may arrive as a boolean, a number or text, depending on the database, and this
// brings the forms together: true, 1 and "t" all count as true. Null is none of the three kinds
// and so counts as false.
bool truthy(const Value& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    return v.is_string() && (v == "t" || v == "true" || v == "1");
}

// The start-up's schema work on the database, in an application built over it.
void start(const std::string& url, const std::string& dir) {
    // The variables have to be set before create_app, and they stay set until the function
    // returns: env is declared first, so it is destroyed after the application.
    ScopedEnv env({{"DATA_DIR", dir + "/data"},
                   {"TEST_DATABASE_URL", url},
                   {"SECRET_KEY", "test-secret-key"},
                   {"JWT_SECRET_KEY", "test-jwt-secret-key"}});
    auto application = app::create_app("testing", false);
    // Ends any session that building the application left open, so that the schema work does not
    // run beside an older transaction.
    store::end_session();
    // Runs on both ways out, so a failed upgrade leaves neither an open session nor pending exit
    // hooks for the next start() in the same process. Several tests call start() two or three
    // times.
    auto finish = [] {
        store::end_session();
        app::run_exit_hooks();
    };
    try {
        app::run_migrations();
    } catch (...) {
        finish();
        // The exception is passed on with its type intact, which lets the tests tell a
        // RevisionFailed from another runtime error.
        throw;
    }
    finish();
}

// A database of today's declarations, without a version table, holding a few rows.
void declared_database(const std::string& url) {
    auto db = std::make_shared<store::Database>(url, store::PoolOptions{});
    // The steps depend on this order: the database must be the current one before store::session()
    // is asked for, and the tables must be registered before create_all can create them.
    store::set_database(db);
    app::register_all_tables();
    auto& s = store::session();
    store::create_all(s);
    // Rows go in parents first, since each later row carries the id that insert_row returned for
    // an earlier one: user, base, table, then the record, the workflow and what hangs on it.
    Value user = store::insert_row(
        s, "users", {{"email", "a@example.com"}, {"password_hash", "x"}, {"name", "A"}});
    Value base = store::insert_row(s, "bases", {{"name", "B"}, {"owner_id", user["id"]}});
    Value table = store::insert_row(s, "tables", {{"name", "T"}, {"base_id", base["id"]}});
    store::insert_row(s, "records", {{"table_id", table["id"]}, {"values", {{"f", "v"}}}});
    Value wf = store::insert_row(
        s, "workflows", {{"name", "W"}, {"base_id", base["id"]}, {"table_id", table["id"]}});
    Value node = store::insert_row(
        s, "workflow_nodes",
        {{"workflow_id", wf["id"]}, {"node_type", "send_email"}, {"name", "Mail"}});
    Value inst = store::insert_row(
        s, "workflow_instances",
        {{"workflow_id", wf["id"]}, {"version_number", 1}, {"trigger_type", "manual"}});
    // The log has its own node_name, "Old name", while its node is called "Mail". Tests that
    // compare whole rows before and after the upgrade would therefore notice if the filling in of
    // missing names also overwrote names already there.
    store::insert_row(s, "workflow_execution_logs",
                      {{"instance_id", inst["id"]},
                       {"node_id", node["id"]},
                       {"node_name", "Old name"},
                       {"node_type", "send_email"},
                       {"status", "success"}});
    // The session is ended before the pool is disposed of, so no connection is still in use when
    // the caller opens the same database again.
    store::end_session();
    db->dispose();
}

// expect_head_schema requires all of these after an upgrade, wherever the database started.
// "roles" also serves the tests of refused and failed upgrades, where its absence shows that the
// work did not get through.
const std::vector<std::string> kLaterTables = {"notifications",
                                               "oauth_apps",
                                               "api_app_tokens",
                                               "api_app_audit_logs",
                                               "plugins",
                                               "plugin_versions",
                                               "plugin_configs",
                                               "plugin_installations",
                                               "plugin_run_logs",
                                               "roles",
                                               "permission_rule_groups",
                                               "permission_rules",
                                               "data_permission_conditions",
                                               "role_permission_groups",
                                               "user_permission_groups",
                                               "data_permission_table_configs"};

// The indexes of records and of their history that every database holds: table, name, columns.
const std::vector<std::tuple<std::string, std::string, std::string>> kRecordIndexes = {
    {"records", "ix_records_table_id", "table_id"},
    {"records", "ix_records_is_deleted", "is_deleted"},
    {"records", "ix_records_created_at", "created_at"},
    {"records", "ix_records_updated_at", "updated_at"},
    {"records", "ix_records_table_created", "table_id,created_at"},
    {"records", "ix_records_table_updated", "table_id,updated_at"},
    {"record_history", "ix_record_history_record_id", "record_id"},
    {"record_history", "ix_record_history_table_id", "table_id"},
    {"record_history", "ix_record_history_action", "action"},
    {"record_history", "ix_record_history_changed_at", "changed_at"},
    {"record_history", "ix_record_history_record_changed", "record_id,changed_at"}};

// The columns of an index as the database's catalogue (sqlite_master, pg_indexes) gives its
// definition, "a,b"; empty when the table has no index of that name.
std::string catalogued_index(Sql& db, const std::string& table, const std::string& name) {
    // The definition is read from the catalogue and not through the inspector, so this check does
    // not depend on the code that the schema helpers use. Both queries call the definition "def",
    // which lets the rest treat the two dialects alike.
    const store::Result r =
        db.pg() ? db.q("SELECT indexdef AS def FROM pg_indexes WHERE tablename = ? AND "
                       "indexname = ? AND schemaname = current_schema()",
                       {table, name})
                : db.q("SELECT sql AS def FROM sqlite_master WHERE type = 'index' AND "
                       "tbl_name = ? AND name = ?",
                       {table, name});
    if (r.size() != 1) return "";
    const std::string def = r.front().text("def");
    // The last pair of brackets holds the columns: "... ON records USING btree (table_id,
    // created_at)" gives "table_id,created_at" once quotes and spaces are dropped. This suits
    // plain column indexes; an expression or a WHERE clause with brackets of its own would give
    // something else.
    const auto open = def.rfind('('), close = def.rfind(')');
    // A definition without a column list is returned behind a question mark, so it is not mistaken
    // for a missing index, which is the empty string, and the failed comparison shows the text
    // itself.
    if (open == std::string::npos || close < open) return "?" + def;
    std::string cols;
    for (char c : def.substr(open + 1, close - open - 1))
        if (c != '"' && c != ' ') cols += c;
    return cols;
}

void expect_record_indexes(Sql& db) {
    // The whole column list is compared, so an index of the right name on other columns, or on the
    // same columns in another order, fails just as a missing one does.
    for (const auto& [t, name, columns] : kRecordIndexes)
        EXPECT_EQ(catalogued_index(db, t, name), columns) << t << "." << name;
}

// What every upgraded database holds at the head, beside its own rows.
void expect_head_schema(Sql& db) {
    // If the version is wrong, the checks below still run, because EXPECT does not stop the
    // function. One failed upgrade can thus produce a long list, of which this first line is the
    // one to read.
    EXPECT_EQ(db.version(), kHead);
    expect_record_indexes(db);
    for (const auto& t : kLaterTables) EXPECT_TRUE(db.has_table(t)) << t;
    for (auto [t, c] :
         std::vector<std::pair<std::string, std::string>>{{"base_members", "role_id"},
                                                          {"base_shares", "role_id"},
                                                          {"base_shares", "allow_anonymous"},
                                                          {"views", "parent_field_id"},
                                                          {"form_shares", "columns"},
                                                          {"form_shares", "field_settings"},
                                                          {"workflow_execution_logs", "node_name"},
                                                          {"users", "must_change_password"}})
        EXPECT_TRUE(db.has_column(t, c)) << t << "." << c;
    EXPECT_TRUE(db.has_index("base_members", "ix_base_members_role_id"));
    EXPECT_TRUE(db.has_index("base_shares", "ix_base_shares_role_id"));
    EXPECT_TRUE(db.has_index("views", "ix_views_parent_field_id"));
    EXPECT_TRUE(db.has_index("permission_rule_groups", "ix_permission_rule_groups_base_id"));
    // Collects the delete rule of each matching key as "table rule". Comparing the whole set
    // catches a missing key and also a second key on the same column with another rule: a leftover
    // cascading one would add "views CASCADE". A key that spans several columns does not match.
    std::set<std::string> keys;
    for (const auto& [t, col, ref] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"views", "parent_field_id", "fields"},
             {"base_members", "role_id", "roles"},
             {"base_shares", "role_id", "roles"}})
        for (const auto& fk : db.inspect().foreign_keys(t))
            if (fk.columns == std::vector<std::string>{col} && fk.ref_table == ref)
                keys.insert(t + " " + fk.on_delete);
    EXPECT_EQ(keys, (std::set<std::string>{"views SET NULL", "base_members SET NULL",
                                           "base_shares SET NULL"}));
    // Logs outlive their nodes and may name nodes that were never rows, so no foreign key may
    // remain on node_id. The workflow test relies on this when it stores a 64-letter node id.
    for (const auto& fk : db.inspect().foreign_keys("workflow_execution_logs"))
        EXPECT_NE(fk.columns, std::vector<std::string>{"node_id"}) << "node_id keeps a foreign key";
    // PostgreSQL keeps node types in an enum type with a fixed set of labels, and a missing label
    // would make later inserts fail. SQLite has no such type, so there is nothing to look up.
    // Additional labels are accepted.
    if (db.pg()) {
        auto labels = db.inspect().enum_labels("workflownodetype");
        for (const char* l : {"loop", "find_records", "send_email", "update_record",
                              "create_record", "trigger_webhook", "script", "notify"})
            EXPECT_NE(std::find(labels.begin(), labels.end(), l), labels.end()) << l;
    }
}

TEST(RevisionChain, OneLineFromTheRootToTheHeadInParentOrder) {
    std::vector<std::string> ids;
    // chain() is taken to hand out the revisions in the order they run, so comparing the ids as
    // one list checks both membership and order.
    for (const auto* r : revisions::chain()) ids.push_back(r->id);
    // Ids are compared as plain strings, and their shape is not uniform. Other tests count on
    // positions here: "20250625_0011" is the twelfth entry, the baseline "20260718_0016" the
    // seventeenth, with fourteen after it, and the whole list has 31.
    const std::vector<std::string> want = {
        "20250403_0001", "20250405_0002", "20250406_0002", "20250406_0003", "20250409_0004",
        "20250412_0005", "20250414_0006", "20250414_0007", "20250416_0008", "20250518_0009",
        "20250518_0010", "20250625_0011", "20250629_0012", "20250705_0013", "20260718_0014",
        "20260718_0015", "20260718_0016", "20260727_163",  "20260801_0022", "20260803_0023",
        "20260806_0024", "20260807_0025", "20260818_0001", "20260818_0002", "20260906_0001",
        "20260907_0001", "20260909_0001", "20260911_0001", "20261216_0001", "20261217_0001",
        "20261218_0001"};
    EXPECT_EQ(ids, want);
    // The root is recognised by an empty parent.
    EXPECT_EQ(revisions::chain().front()->parent, "");
    EXPECT_EQ(revisions::BASELINE_REVISION, std::string("20260718_0016"));
    EXPECT_EQ(revisions::HEAD_REVISION, std::string(kHead));
}

TEST(ColumnNotation, WrittenAsEachDialectStoresIt) {
    using store::Dialect;
    struct Case {
        std::string notation, sqlite, pg;
    };
    // In the notation "!" means NOT NULL and "d=" gives a default, which is written to suit the
    // type: true becomes 1 on SQLite, a word such as active is quoted, and now turns into
    // CURRENT_TIMESTAMP. "pk" shows here only as NOT NULL. An enum becomes on SQLite a VARCHAR as
    // wide as its longest label: RETRYING has eight letters, hence VARCHAR(8).
    const std::vector<Case> cases = {
        {"id uuid pk", "\"id\" VARCHAR(36) NOT NULL", "\"id\" UUID NOT NULL"},
        {"parent_field_id guuid", "\"parent_field_id\" CHAR(32)", "\"parent_field_id\" UUID"},
        {"manifest jtext !", "\"manifest\" VARCHAR NOT NULL", "\"manifest\" JSON NOT NULL"},
        {"columns int ! d=1", "\"columns\" INTEGER NOT NULL DEFAULT 1",
         "\"columns\" INTEGER NOT NULL DEFAULT 1"},
        {"is_system bool ! d=true", "\"is_system\" BOOLEAN NOT NULL DEFAULT 1",
         "\"is_system\" BOOLEAN NOT NULL DEFAULT true"},
        {"status s20 ! d=active", "\"status\" VARCHAR(20) NOT NULL DEFAULT 'active'",
         "\"status\" VARCHAR(20) NOT NULL DEFAULT 'active'"},
        {"created_at ts d=now", "\"created_at\" DATETIME DEFAULT CURRENT_TIMESTAMP",
         "\"created_at\" TIMESTAMP WITHOUT TIME ZONE DEFAULT CURRENT_TIMESTAMP"},
        {"read_at tz", "\"read_at\" DATETIME", "\"read_at\" TIMESTAMP WITH TIME ZONE"},
        {"status enum:emailstatus:PENDING,SENT,FAILED,RETRYING !", "\"status\" VARCHAR(8) NOT NULL",
         "\"status\" \"emailstatus\" NOT NULL"},
    };
    for (const auto& c : cases) {
        // The parsed column belongs to no dialect, so one parse serves both renderings, and both
        // are checked whichever database the tests run on.
        auto col = store::ddl::parse_column(c.notation);
        EXPECT_EQ(store::ddl::column_sql(col, Dialect::SQLite), c.sqlite) << c.notation;
        EXPECT_EQ(store::ddl::column_sql(col, Dialect::PostgreSQL), c.pg) << c.notation;
    }
}

// A database at the root revision, written from the root's own table shapes, with a
// dashboard_shares table made beside the chain that has a title but no description.
TEST(Upgrade, RootDatabaseReachesTheHeadWithItsRows) {
    TempDir dir;
    const std::string url = fresh_database_url(dir.path());
    // Names only columns that exist at the root. The same map is used for the reading after the
    // upgrade, when these tables have more columns, so that the rows remain comparable.
    std::map<std::string, std::string> old_columns = {
        {"users", "id, email, username, password_hash, nickname, role, status"},
        {"bases", "id, name, owner_id, is_archived"},
        {"tables", "id, base_id, name, \"order\""},
        {"fields", "id, table_id, name, type, options"},
        {"records", "id, table_id, \"values\", created_by"},
        {"views", "id, table_id, name, type, filters"},
        {"dashboard_shares", "id, title"}};
    std::map<std::string, std::string> before;
    {
        // The block closes this connection before start() opens its own, so the upgrade does not
        // meet a database that the test still holds.
        Sql db(url);
        // The shapes are written out by hand and not taken from the declarations, which describe
        // the present tables. They must stay as they are when the declarations change, or the test
        // would no longer begin at the root.
        db.script(
            "CREATE TABLE users (id {uuid} NOT NULL, email VARCHAR(255) NOT NULL, username "
            "VARCHAR(80) NOT NULL, "
            "password_hash VARCHAR(255) NOT NULL, nickname VARCHAR(80), avatar_url VARCHAR(500), "
            "role VARCHAR(20), "
            "status VARCHAR(20), last_login_at {ts}, created_at {ts} DEFAULT CURRENT_TIMESTAMP, "
            "updated_at {ts} "
            "DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (id));"
            "CREATE UNIQUE INDEX ix_users_email ON users (email);"
            "CREATE UNIQUE INDEX ix_users_username ON users (username);"
            "CREATE TABLE bases (id {uuid} NOT NULL PRIMARY KEY, name VARCHAR(100) NOT NULL, "
            "description TEXT, "
            "icon VARCHAR(50), color VARCHAR(7), owner_id {uuid} NOT NULL REFERENCES users (id) ON "
            "DELETE CASCADE, "
            "is_archived BOOLEAN, created_at {ts} DEFAULT CURRENT_TIMESTAMP, updated_at {ts} "
            "DEFAULT "
            "CURRENT_TIMESTAMP);"
            "CREATE TABLE tables (id {uuid} NOT NULL PRIMARY KEY, base_id {uuid} NOT NULL "
            "REFERENCES bases (id) ON "
            "DELETE CASCADE, name VARCHAR(100) NOT NULL, description TEXT, \"order\" INTEGER, "
            "record_count INTEGER, "
            "created_at {ts} DEFAULT CURRENT_TIMESTAMP, updated_at {ts} DEFAULT CURRENT_TIMESTAMP);"
            "CREATE TABLE fields (id {uuid} NOT NULL PRIMARY KEY, table_id {uuid} NOT NULL "
            "REFERENCES tables (id) "
            "ON DELETE CASCADE, name VARCHAR(100) NOT NULL, type VARCHAR(50) NOT NULL, options "
            "{jtext}, \"order\" "
            "INTEGER, is_required BOOLEAN, is_unique BOOLEAN, is_system BOOLEAN, default_value "
            "TEXT, description "
            "TEXT, created_at {ts} DEFAULT CURRENT_TIMESTAMP, updated_at {ts} DEFAULT "
            "CURRENT_TIMESTAMP);"
            "CREATE TABLE records (id {uuid} NOT NULL PRIMARY KEY, table_id {uuid} NOT NULL "
            "REFERENCES tables (id) "
            "ON DELETE CASCADE, \"values\" {jtext}, created_by {uuid} REFERENCES users (id), "
            "updated_by {uuid} "
            "REFERENCES users (id), created_at {ts} DEFAULT CURRENT_TIMESTAMP, updated_at {ts} "
            "DEFAULT "
            "CURRENT_TIMESTAMP);"
            "CREATE TABLE views (id {uuid} NOT NULL PRIMARY KEY, table_id {uuid} NOT NULL "
            "REFERENCES tables (id) ON "
            "DELETE CASCADE, name VARCHAR(100) NOT NULL, type VARCHAR(50), description TEXT, "
            "config {jtext}, "
            "filters {jtext}, sorts {jtext}, hidden_fields {jtext}, field_widths {jtext}, "
            "\"order\" INTEGER, "
            "is_default BOOLEAN, created_at {ts} DEFAULT CURRENT_TIMESTAMP, updated_at {ts} "
            "DEFAULT "
            "CURRENT_TIMESTAMP);"
            "CREATE TABLE dashboard_shares (id {uuid} NOT NULL PRIMARY KEY, title VARCHAR(200));"
            "CREATE TABLE alembic_version (version_num VARCHAR(32) NOT NULL PRIMARY KEY);"
            "INSERT INTO alembic_version VALUES ('20250403_0001')");
        // The ids are chosen here so that the rows below can refer to one another. The inserts
        // follow the foreign keys: user, base, table, then the table's fields, records and views.
        const std::string u = "11111111-1111-4111-8111-111111111111",
                          b = "22222222-2222-4222-8222-222222222222",
                          t = "33333333-3333-4333-8333-333333333333";
        db.q(
            "INSERT INTO users (id, email, username, password_hash, nickname, role, status) VALUES "
            "(?, 'old@example.com', 'old', 'hash', 'Old', 'admin', 'active')",
            {u});
        // The boolean is bound as a parameter because a literal would have to be spelled
        // differently: PostgreSQL does not take 0 for a BOOLEAN column.
        db.q("INSERT INTO bases (id, name, owner_id, is_archived) VALUES (?, 'Base', ?, ?)",
             {b, u, false});
        db.q("INSERT INTO tables (id, base_id, name, \"order\") VALUES (?, ?, 'Table', 0)", {t, b});
        db.q(
            "INSERT INTO fields (id, table_id, name, type, options) VALUES "
            "('44444444-4444-4444-8444-444444444444', ?, 'Name', 'text', '{\"max\": 10}')",
            {t});
        db.q(
            "INSERT INTO records (id, table_id, \"values\", created_by) VALUES "
            "('55555555-5555-4555-8555-555555555555', ?, '{\"f\": \"x\"}', ?)",
            {t, u});
        db.q(
            "INSERT INTO views (id, table_id, name, type, filters) VALUES "
            "('66666666-6666-4666-8666-666666666666', ?, 'Grid', 'grid', '[]')",
            {t});
        db.q(
            "INSERT INTO dashboard_shares (id, title) VALUES "
            "('77777777-7777-4777-8777-777777777777', 'Shared')");
        before = db.rows(old_columns);
    }
    start(url, dir.path());
    Sql db(url);
    expect_head_schema(db);
    expect_same_rows(before, db.rows(old_columns));
    // The root's users table has no such column, so the value comes from the upgrade. An account
    // that was there before must not come out marked for a password change.
    EXPECT_FALSE(truthy(db.q("SELECT must_change_password FROM users").front()[0]));
    EXPECT_TRUE(db.has_column("dashboard_shares", "description"));
    // A required declared column with a default is added by the repair, so the table can be served.
    EXPECT_FALSE(truthy(db.q("SELECT is_deleted FROM records").front()[0]));
    // Checked here by itself because this table is not in kLaterTables.
    EXPECT_TRUE(db.has_table("workflow_record_time_triggers"));
}

// A database at "20250625_0011" built with the chain, holding workflows of the single node type
// "action", their logs and the other rows of that release.
TEST(Upgrade, WorkflowDatabaseIsRewrittenToTheFineGrainedNodeTypes) {
    TempDir dir;
    const std::string url = fresh_database_url(dir.path());
    const std::string u = "11111111-1111-4111-8111-111111111111",
                      b = "22222222-2222-4222-8222-222222222222",
                      t = "33333333-3333-4333-8333-333333333333",
                      r = "55555555-5555-4555-8555-555555555555",
                      w = "88888888-8888-4888-8888-888888888888",
                      inst = "99999999-9999-4999-8999-999999999999";
    // Each key names the case its node stands for; the configurations that make the cases differ
    // are in node_rows below. The keys also form the nodes' names, "Node send" for example, which
    // the logs are later expected to carry.
    std::map<std::string, std::string> nodes = {
        {"send", "a0000000-0000-4000-8000-000000000001"},
        {"foo", "a0000000-0000-4000-8000-000000000002"},
        {"none", "a0000000-0000-4000-8000-000000000003"},
        {"loop", "a0000000-0000-4000-8000-000000000004"},
        {"loop_field", "a0000000-0000-4000-8000-000000000005"},
        {"loop_text", "a0000000-0000-4000-8000-000000000006"},
        {"gone", "a0000000-0000-4000-8000-000000000007"},
        {"bad", "a0000000-0000-4000-8000-000000000008"}};
    // Logs exist for four of the eight nodes: one whose type is rewritten, two that remain
    // "action", and one whose node is deleted before the upgrade.
    std::map<std::string, std::string> logs = {{"send", "b0000000-0000-4000-8000-000000000001"},
                                               {"foo", "b0000000-0000-4000-8000-000000000002"},
                                               {"none", "b0000000-0000-4000-8000-000000000003"},
                                               {"gone", "b0000000-0000-4000-8000-000000000007"}};
    // Lists the tables and columns whose contents must come through unaltered. workflow_nodes and
    // workflow_execution_logs are missing on purpose: the upgrade rewrites them, and they are
    // checked row by row further down.
    const std::map<std::string, std::string> unchanged = {
        {"users", "id, email, username, must_change_password"},
        {"bases", "id, name, owner_id"},
        {"tables", "id, base_id, name"},
        {"records", "id, table_id, \"values\""},
        {"form_shares", "id, table_id, share_token, is_active, title"},
        {"base_shares", "id, base_id, share_token, permission"},
        {"email_logs", "id, recipient_email, status, subject"},
        {"workflows", "id, base_id, name, status"},
        {"workflow_instances", "id, workflow_id, status"},
        {"webhook_configs", "id, base_id, name, url, method"},
        {"webhook_delivery_logs", "id, webhook_config_id, status, retry_count"}};
    std::map<std::string, std::string> before;
    {
        Sql db(url);
        {
            // The runner is used directly because start() would go straight to the head, whereas
            // this database has to stop at an early revision. The block drops the runner and its
            // pool before the rows are written.
            store::Database built(url, store::PoolOptions{});
            revisions::Runner runner(built);
            runner.backup = false;
            // upgrade() returns the revisions it ran. Starting from an empty database there are
            // twelve, the position of "20250625_0011" in the chain.
            EXPECT_EQ(runner.upgrade("20250625_0011").size(), 12u);
        }
        // Releases of that time stored loop nodes (their databases carried the label).
        if (db.pg()) db.q("ALTER TYPE workflownodetype ADD VALUE 'loop'");
        db.q(
            "INSERT INTO users (id, email, username, password_hash) VALUES (?, 'w@example.com', "
            "'w', 'h')",
            {u});
        db.q("INSERT INTO bases (id, name, owner_id) VALUES (?, 'Base', ?)", {b, u});
        db.q("INSERT INTO tables (id, base_id, name) VALUES (?, ?, 'Table')", {t, b});
        db.q("INSERT INTO records (id, table_id, \"values\") VALUES (?, ?, '{}')", {r, t});
        db.q(
            "INSERT INTO form_shares (id, table_id, share_token, created_by, is_active, "
            "allow_anonymous, "
            "require_captcha, current_submissions, title, created_at, updated_at) VALUES "
            "('c0000000-0000-4000-8000-000000000001', ?, 'form-token', ?, ?, ?, ?, 0, 'Form', "
            "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
            {t, u, true, true, false});
        db.q(
            "INSERT INTO base_shares (id, base_id, share_token, created_by, permission, "
            "access_count, is_active, "
            "created_at, updated_at) VALUES ('c0000000-0000-4000-8000-000000000002', ?, "
            "'share-token', ?, 'EDIT', "
            "0, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
            {b, u, true});
        db.q(
            "INSERT INTO email_logs (id, recipient_email, template_key, subject, status, "
            "retry_count, created_at) "
            "VALUES ('c0000000-0000-4000-8000-000000000003', 'w@example.com', 'welcome', 'Hi', "
            "'SENT', 0, "
            "CURRENT_TIMESTAMP)");
        db.q(
            "INSERT INTO workflows (id, base_id, table_id, name, status, current_version, "
            "created_at, updated_at, "
            "is_deleted) VALUES (?, ?, ?, 'Flow', 'active', 1, CURRENT_TIMESTAMP, "
            "CURRENT_TIMESTAMP, ?)",
            {w, b, t, false});
        // The cases in short: "send" has an action type with a node type of its own, "foo" an
        // unknown one and "none" none at all. "loop" has an empty field_id, "loop_field" a real
        // one, and "loop_text" a data source that is a string where the others have an object.
        const std::vector<std::tuple<std::string, std::string, std::string>> node_rows = {
            {"send", "action", R"({"action_type": "send_email", "to": "x@example.com"})"},
            {"foo", "action", R"({"action_type": "foo"})"},
            {"none", "action", R"({})"},
            {"loop", "loop",
             R"({"data_source": {"type": "find_records_column", "field_id": "", "node_id": "n-src", "extra": 1}, "max": 5})"},
            {"loop_field", "loop",
             R"({"data_source": {"type": "find_records_column", "field_id": "f1", "node_id": "n"}})"},
            {"loop_text", "loop", R"({"data_source": "find_records_column"})"},
            {"gone", "action", R"({"action_type": "send_email"})"},
            // A configuration the database cannot read as an object stops nothing.
            {"bad", "action", db.pg() ? R"("send_email")" : "{not json"}};
        // The order of node_rows does not matter, but the workflow has to exist already, and every
        // key must be in `nodes`, whose operator[] would otherwise insert an empty id.
        for (const auto& [key, type, config] : node_rows)
            db.q(
                "INSERT INTO workflow_nodes (id, workflow_id, node_type, name, config, \"order\", "
                "next_nodes) "
                "VALUES (?, ?, ?, ?, ?, 0, '[]')",
                {nodes[key], w, type, "Node " + key, config});
        db.q(
            "INSERT INTO workflow_instances (id, workflow_id, version_number, trigger_type, "
            "status, context, "
            "started_at) VALUES (?, ?, 1, 'manual', 'completed', '{}', CURRENT_TIMESTAMP)",
            {inst, w});
        // Each log is written with the type 'action' and without a name, so whatever else is found
        // after the upgrade was put there by it.
        for (const auto& [key, id] : logs)
            db.q(
                "INSERT INTO workflow_execution_logs (id, instance_id, node_id, node_type, status, "
                "input_context, "
                "output_result, started_at) VALUES (?, ?, ?, 'action', 'success', '{}', '{}', "
                "CURRENT_TIMESTAMP)",
                {id, inst, nodes[key]});
        // Must come after the logs are written. The log then names a node that is gone, so the
        // upgrade finds nothing from which to take a type or a name, and the log itself has to
        // survive.
        db.q("DELETE FROM workflow_nodes WHERE id = ?", {nodes["gone"]});
        db.q(
            "INSERT INTO webhook_configs (id, base_id, name, url, method, headers, retry_policy, "
            "is_active, "
            "created_at) VALUES ('c0000000-0000-4000-8000-000000000004', ?, 'Hook', "
            "'https://example.com', 'POST', "
            "'{}', '{}', ?, CURRENT_TIMESTAMP)",
            {b, true});
        db.q(
            "INSERT INTO webhook_delivery_logs (id, webhook_config_id, status, retry_count, "
            "created_at) VALUES "
            "('c0000000-0000-4000-8000-000000000005', 'c0000000-0000-4000-8000-000000000004', "
            "'success', 0, "
            "CURRENT_TIMESTAMP)");
        if (db.pg()) {
            // The history table of a release whose history went with its record.
            db.q(
                "CREATE TABLE record_history (id UUID PRIMARY KEY, record_id UUID NOT NULL "
                "REFERENCES records (id) "
                "ON DELETE CASCADE, table_id UUID NOT NULL, action VARCHAR(20) NOT NULL, "
                "changed_at TIMESTAMP NOT "
                "NULL)");
            db.q(
                "INSERT INTO record_history (id, record_id, table_id, action, changed_at) VALUES "
                "('d0000000-0000-4000-8000-000000000001', ?, ?, 'create', CURRENT_TIMESTAMP)",
                {r, t});
        }
        // Read last, after the deletion and the inserts for one dialect, so that it holds exactly
        // what the upgrade will find.
        before = db.rows(unchanged);
    }
    start(url, dir.path());
    Sql db(url);
    expect_head_schema(db);
    expect_same_rows(before, db.rows(unchanged));

    // Both columns are cast to text because PostgreSQL keeps them as an enum and as JSON. With the
    // cast, the checks below read the same on either database.
    auto node = [&](const std::string& key) {
        return db
            .q("SELECT CAST(node_type AS TEXT) AS node_type, CAST(config AS TEXT) AS config FROM "
               "workflow_nodes WHERE id = ?",
               {nodes[key]})
            .front();
    };
    // The action type moves out of the configuration into the node's own type where a matching
    // node type exists. The three nodes after it have an unknown, an absent and an unreadable
    // action type, and keep "action".
    EXPECT_EQ(node("send").text("node_type"), "send_email");
    EXPECT_EQ(node("foo").text("node_type"), "action");
    EXPECT_EQ(node("none").text("node_type"), "action");
    EXPECT_EQ(node("bad").text("node_type"), "action");
    // With an empty field_id there is no column to loop over, so the source becomes
    // "find_records_all" and keeps only its node_id; field_id and "extra" go, while "max", outside
    // the source, stays. Parsing both sides makes key order and spacing irrelevant.
    EXPECT_EQ(
        Value::parse(node("loop").text("config")),
        Value::parse(
            R"({"data_source": {"type": "find_records_all", "node_id": "n-src"}, "max": 5})"));
    // A field_id that is filled in, "f1", marks a loop over a real column, and such a source must
    // come through unaltered. So must the one below it, which is text and has no parts to rewrite.
    EXPECT_EQ(
        Value::parse(node("loop_field").text("config")),
        Value::parse(
            R"({"data_source": {"type": "find_records_column", "field_id": "f1", "node_id": "n"}})"));
    EXPECT_EQ(Value::parse(node("loop_text").text("config")),
              Value::parse(R"({"data_source": "find_records_column"})"));

    struct LogCase {
        std::string key, type;
        Value name;
    };
    // A log takes its type and name from its node: "send" becomes send_email and is called "Node
    // send". For "gone" no node is left, so the type stays "action" and the name is null, which
    // the nullptr stands for.
    for (const auto& c : std::vector<LogCase>{{"send", "send_email", "Node send"},
                                              {"foo", "action", "Node foo"},
                                              {"none", "action", "Node none"},
                                              {"gone", "action", nullptr}}) {
        auto row = db.q("SELECT node_type, node_name FROM workflow_execution_logs WHERE id = ?",
                        {logs[c.key]});
        // Fatal, because front() below needs a row. It also proves that the log of the deleted
        // node was kept.
        ASSERT_EQ(row.size(), 1u) << c.key;
        EXPECT_EQ(row.front().text("node_type"), c.type) << c.key;
        EXPECT_EQ(row.front().at("node_name"), c.name) << c.key;
    }
    // Logs may now name nodes inside a loop's body and deliveries of webhooks that are no rows.
    db.q(
        "INSERT INTO workflow_execution_logs (id, instance_id, node_id, node_type, status, "
        "input_context, "
        "output_result, started_at) VALUES ('b0000000-0000-4000-8000-0000000000ff', ?, ?, 'loop', "
        "'success', '{}', "
        "'{}', CURRENT_TIMESTAMP)",
        {inst, std::string(64, 'n')});
    db.q(
        "INSERT INTO webhook_delivery_logs (id, webhook_config_id, status, retry_count, "
        "created_at) VALUES "
        "('c0000000-0000-4000-8000-0000000000ff', NULL, 'failed', 0, CURRENT_TIMESTAMP)");

    // The form share was written before this column existed, so the 1 is the default that the
    // upgrade gave to existing rows.
    EXPECT_EQ(db.q("SELECT columns FROM form_shares").front()[0], 1);
    EXPECT_FALSE(truthy(db.q("SELECT must_change_password FROM users").front()[0]));
    // PostgreSQL checks a value against the labels of an enum type, so these inserts show that the
    // upgraded columns take values the older rows did not use, such as 'VIEW' and 'PENDING'.
    if (db.pg()) {
        db.q(
            "INSERT INTO base_shares (id, base_id, share_token, created_by, permission, "
            "access_count, is_active, "
            "created_at, updated_at) VALUES ('c0000000-0000-4000-8000-000000000012', ?, "
            "'view-token', ?, 'VIEW', 0, "
            "true, now(), now())",
            {b, u});
        db.q(
            "INSERT INTO email_logs (id, recipient_email, template_key, subject, status, "
            "retry_count, created_at) "
            "VALUES ('c0000000-0000-4000-8000-000000000013', 'p@example.com', 'k', 's', 'PENDING', "
            "0, now())");
        db.q(
            "INSERT INTO notifications (id, recipient_user_id, title, content, source, status, "
            "is_read, "
            "created_at, retry_count) VALUES ('c0000000-0000-4000-8000-000000000014', ?, 't', 'c', "
            "'system', "
            "'SENT', false, now(), 0)",
            {u});
        // The old history table deleted its entries along with the record. The entry is still
        // counted after this deletion, so the cascading key must have gone in the upgrade.
        db.q("DELETE FROM records WHERE id = ?", {r});
        EXPECT_EQ(db.q("SELECT COUNT(*) AS n FROM record_history").front().integer("n"), 1);
    }
}

TEST(Upgrade, DeclaredAndEmptyDatabasesReachTheSameHeadSchema) {
    TempDir dir_c, dir_d;
    const std::string declared = fresh_database_url(dir_c.path()),
                      empty = fresh_database_url(dir_d.path());
    declared_database(declared);
    std::map<std::string, std::string> before;
    {
        Sql db(declared);
        // Makes sure of the starting point: with no version table, the start-up has to work out by
        // itself which revisions the database already has.
        EXPECT_FALSE(db.has_table("alembic_version"));
        // Whole rows can be compared here, without a column list, because a database made from
        // today's declarations already has its final columns.
        before = db.rows();
    }
    start(declared, dir_c.path());
    start(empty, dir_d.path());
    Sql c(declared), d(empty);
    expect_head_schema(c);
    expect_head_schema(d);
    expect_same_rows(before, c.rows());
    // One database began with all tables and rows, the other with nothing. Equal text means that
    // the two ways lead to the same columns in the same order, with the same indexes, defaults and
    // foreign keys.
    EXPECT_EQ(c.schema(), d.schema());
}

// A database whose records and history lack their indexes and whose batch-created CREATE
// entries have no snapshot (as batch creations and revision 20261216_0001 left them), at the
// baseline and at 20261216_0001: the upgrade brings every index back and gives each such entry
// its record's values.
TEST(Upgrade, RecordIndexesAndCreateSnapshotsComeBack) {
    // From the baseline fourteen revisions are left to run, from "20261216_0001" two. The shorter
    // way shows that the last revisions can do the work without help from earlier ones.
    for (const char* from : {"20260718_0016", "20261216_0001"}) {
        SCOPED_TRACE(from);
        TempDir dir;
        const std::string url = fresh_database_url(dir.path());
        declared_database(url);
        // The database is first brought to the head and then set back by hand below. The revisions
        // after `from` thus run against a schema that already has their tables and columns, and
        // have to cope with that.
        start(url, dir.path());
        std::string record;
        {
            Sql db(url);
            // Index names are unique within a SQLite database and within a PostgreSQL schema, so
            // DROP INDEX needs no table name and the rest of the tuple goes unused.
            for (const auto& [t, name, columns] : kRecordIndexes)
                db.q("DROP INDEX " + store::ddl::quote(name));
            const store::Row row = db.q("SELECT id, table_id FROM records").front();
            record = row.text("id");
            // No snapshot is given, so the entry has none, as in the case under test. The record
            // is the one that declared_database wrote, whose values are {"f": "v"}.
            db.q("INSERT INTO record_history (id, record_id, table_id, action, changed_at) VALUES "
                 "('88888888-8888-4888-8888-888888888888', ?, ?, 'CREATE', CURRENT_TIMESTAMP)",
                 {row.at("id"), row.at("table_id")});
            db.q("UPDATE alembic_version SET version_num = ?", {std::string(from)});
            // Confirms that the indexes are really gone. Without this, the check after the upgrade
            // could pass on indexes that had never been dropped.
            for (const auto& [t, name, columns] : kRecordIndexes)
                ASSERT_EQ(catalogued_index(db, t, name), "") << name;
        }
        start(url, dir.path());
        Sql db(url);
        expect_head_schema(db);
        const store::Result h =
            db.q("SELECT snapshot FROM record_history WHERE record_id = ?", {record});
        // One row means that the existing entry was completed and no second one was written beside
        // it; front() below also needs it.
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(Value::parse(h.front().text("snapshot")), Value({{"f", "v"}}));
    }
}

TEST(Upgrade, RunningAgainChangesNothing) {
    TempDir dir;
    const std::string url = fresh_database_url(dir.path());
    declared_database(url);
    start(url, dir.path());
    // Taken at the head, after the first start, and then used to judge the later ones: the second
    // start repeats the revisions after the baseline, the third finds the version already at the
    // head.
    std::map<std::string, std::string> rows;
    std::string schema;
    {
        Sql db(url);
        rows = db.rows();
        schema = db.schema();
        // Only the recorded version is set back; the tables stay as they are at the head. The
        // fourteen later revisions will therefore run again over their own results. rows() leaves
        // out the version table, so this change does not show up in the comparison.
        db.q("UPDATE alembic_version SET version_num = '20260718_0016'");
    }
    start(url, dir.path());
    {
        Sql db(url);
        EXPECT_EQ(db.version(), kHead);
        expect_same_rows(rows, db.rows());
        EXPECT_EQ(db.schema(), schema);
    }
    start(url, dir.path());
    Sql db(url);
    EXPECT_EQ(db.schema(), schema);
    store::Database again(url, store::PoolOptions{});
    revisions::Runner runner(again);
    // Without a target, upgrade() goes to the head, and the empty result shows that a database
    // already there gets no revision at all.
    EXPECT_TRUE(runner.upgrade().empty());
}

TEST(Upgrade, AFailingRevisionIsNamedAndLeavesTheDataAsItWas) {
    TempDir dir;
    const std::string url = fresh_database_url(dir.path());
    declared_database(url);
    std::map<std::string, std::string> before;
    bool pg = false;
    {
        Sql db(url);
        pg = db.pg();
        // Occupies the name of an index that the upgrade has to create on permission_rule_groups.
        // Since index names are shared by all tables of a SQLite database or a PostgreSQL schema,
        // the revision that creates the index must fail.
        db.script(
            "CREATE TABLE dummy(x int); CREATE INDEX ix_permission_rule_groups_base_id ON "
            "dummy(x)");
        before = db.rows();
    }
    try {
        start(url, dir.path());
        // Reached only if nothing was thrown. An exception of another type is not caught below and
        // fails the test by itself.
        ADD_FAILURE() << "the upgrade went through";
    } catch (const revisions::RevisionFailed& e) {
        EXPECT_EQ(e.revision(), "20260807_0025");
        EXPECT_NE(std::string(e.what()).find("20260807_0025"), std::string::npos) << e.what();
        // The database's address can contain a user name and password, so it must not appear in a
        // message that may end up in logs.
        EXPECT_EQ(std::string(e.what()).find(url), std::string::npos);
    }
    {
        Sql db(url);
        // On PostgreSQL the whole upgrade is undone, back to the baseline. On SQLite the four
        // revisions that went through, up to "20260806_0024", remain recorded, and only the
        // failing one after them is missing.
        EXPECT_EQ(db.version(), pg ? "20260718_0016" : "20260806_0024");
        EXPECT_FALSE(db.has_table("roles"));
        // Has to run before the table is dropped: `before` includes the empty dummy table, which
        // would otherwise be reported as gone.
        expect_same_rows(before, db.rows());
        // Dropping the table drops its index and so frees the name, which is all the next start
        // needs in order to succeed.
        db.q("DROP TABLE dummy");
    }
    if (!pg) {
        // On SQLite the upgrade leaves a copy beside the database, named after the version it
        // started from. The path assumes that fresh_database_url calls the file test.db.
        const std::string backup = dir.path() + "/test.db.pre-20260718_0016.bak";
        ASSERT_TRUE(fs::exists(backup));
        Sql copy("sqlite:///" + backup);
        // The copy already holds a version although the database had no version table, so the
        // baseline is recorded before the copy is made.
        EXPECT_EQ(copy.version(), "20260718_0016");
        expect_same_rows(before, copy.rows());
    }
    // The upgrade can be taken up again after a failure: on SQLite it goes on behind
    // "20260806_0024", on PostgreSQL it starts once more from the baseline.
    start(url, dir.path());
    Sql db(url);
    expect_head_schema(db);
}

TEST(Upgrade, AVersionOutsideTheChainRunsNothing) {
    TempDir dir;
    const std::string url = fresh_database_url(dir.path());
    declared_database(url);
    {
        Sql db(url);
        db.script(
            "CREATE TABLE alembic_version (version_num VARCHAR(32) NOT NULL PRIMARY KEY);"
            "INSERT INTO alembic_version VALUES ('20260725_0017')");
    }
    // The recorded version is not an id in the chain, so there is no place to continue from. The
    // upgrade must refuse and not fall back on the baseline, which the checks below confirm by the
    // unchanged version and the missing roles table.
    EXPECT_THROW(start(url, dir.path()), std::runtime_error);
    Sql db(url);
    EXPECT_EQ(db.version(), "20260725_0017");
    EXPECT_FALSE(db.has_table("roles"));
    // The refusal has to come before the copy is made, so no .bak file may lie beside the
    // database.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().string().find(".bak"), std::string::npos) << entry.path();
}

// The tables that the later revisions create have the shape today's declarations give them, so
// a database stamped at the baseline matches what those revisions expect.
TEST(Upgrade, LaterTablesOfTheChainMatchTheDeclarations) {
    TempDir dir_chain, dir_declared;
    const std::string chained = fresh_database_url(dir_chain.path());
    const std::string declared = fresh_database_url(dir_declared.path());
    {
        // This side is built by the chain alone and the other by the declarations alone. Neither
        // goes through start(), whose repair of missing columns could hide a difference between
        // them.
        store::Database db(chained, store::PoolOptions{});
        revisions::Runner runner(db);
        runner.backup = false;
        // An empty database runs the full chain, so this number grows with every revision added.
        EXPECT_EQ(runner.upgrade().size(), 31u);
    }
    declared_database(declared);
    Sql a(chained), b(declared);
    for (const auto& t :
         {"notifications", "oauth_apps", "api_app_tokens", "api_app_audit_logs", "plugins",
          "plugin_versions", "plugin_configs", "plugin_installations", "plugin_run_logs",
          "workflow_record_time_triggers", "record_attachments"}) {
        // Names and nullability, which the guards and later revisions rely on (types differ in
        // spelling only: JSON text, and the notifications' times, which the entity keeps with
        // zone).
        auto columns = [&](Sql& db) {
            std::string out;
            for (const auto& c : db.inspect().columns(t))
                out += c.name + (c.nullable ? "" : " not null") + "\n";
            return out;
        };
        auto index_names = [&](Sql& db) {
            std::set<std::string> out;
            for (const auto& ix : db.inspect().indexes(t)) out.insert(ix.name);
            return out;
        };
        // The lists are compared as text, so the order of the columns has to agree as well.
        EXPECT_EQ(columns(a), columns(b)) << t;
        const auto declared_indexes = index_names(b);
        // Goes one way only: an index of the chain whose name begins with "ix_" must also be
        // declared, while a declared index that the chain lacks is not reported. Other names, such
        // as those the database gives to constraints, are passed over. rfind with position 0 tests
        // for the prefix.
        for (const auto& n : index_names(a))
            EXPECT_TRUE(n.rfind("ix_", 0) != 0 || declared_indexes.count(n)) << t << ": " << n;
    }
}

TEST(SqliteRebuild, KeepsEveryUntouchedPartOfTheTable) {
    if (on_postgres()) GTEST_SKIP() << "tables are rebuilt on SQLite only";
    TempDir dir;
    Sql db("sqlite:///" + dir.path() + "/rebuild.db");
    // The table brings together what a rebuild could lose: defaults, a named and an unnamed unique
    // constraint, a named and an unnamed foreign key, a plain and a unique index, and rows that
    // partly rely on the defaults.
    db.script(
        "CREATE TABLE parent (id VARCHAR(36) NOT NULL PRIMARY KEY);"
        "CREATE TABLE child (id VARCHAR(36) NOT NULL, parent_id VARCHAR(36) NOT NULL, code "
        "VARCHAR(10) NOT NULL "
        "DEFAULT 'x', amount INTEGER DEFAULT 3, note TEXT, kind VARCHAR(5) NOT NULL, PRIMARY KEY "
        "(id), "
        "CONSTRAINT uq_child_code UNIQUE (parent_id, code), UNIQUE (note), CONSTRAINT "
        "fk_child_parent FOREIGN "
        "KEY(parent_id) REFERENCES parent (id) ON DELETE CASCADE, FOREIGN KEY(note) REFERENCES "
        "parent (id));"
        "CREATE INDEX ix_child_kind ON child (kind);"
        "CREATE UNIQUE INDEX ix_child_amount ON child (amount, kind);"
        "INSERT INTO parent VALUES ('p');"
        "INSERT INTO child (id, parent_id, code, note, kind) VALUES ('c1', 'p', 'a', 'n1', 'k');"
        "INSERT INTO child (id, parent_id, amount, kind) VALUES ('c2', 'p', 7, 'kk')");
    // The expected text is the present schema with one type exchanged, so any other difference
    // fails the test. The 15 is the length of "kind VARCHAR(5)" and has to follow if that text
    // changes.
    std::string want = db.schema();
    want.replace(want.find("kind VARCHAR(5)"), 15, "kind VARCHAR(20)");
    const auto rows = db.rows();
    // The connection is in autocommit mode, so the test opens the transaction itself. The
    // rebuild's steps then take effect together at the COMMIT.
    db.connection().execute_script("BEGIN");
    // The callback alters a description of the existing table, and rebuild makes the new table
    // from it. Parts that the callback does not touch are expected back as they were.
    store::ddl::rebuild(db.connection(), "child",
                        [](store::ddl::LiveTable& t) { t.column("kind")->type = "VARCHAR(20)"; });
    db.connection().execute_script("COMMIT");
    EXPECT_EQ(db.schema(), want);
    expect_same_rows(rows, db.rows());
    // schema() shows neither the names of foreign keys nor those of unique constraints, so a lost
    // name would pass the comparison above. The unnamed constraint and the unnamed key both give
    // the empty string, which the set holds once.
    std::set<std::string> names;
    for (const auto& u : db.inspect().unique_constraints("child")) names.insert(u.name);
    for (const auto& fk : db.inspect().foreign_keys("child")) names.insert(fk.name);
    EXPECT_EQ(names, (std::set<std::string>{"", "uq_child_code", "fk_child_parent"}));
    // Row c2 was inserted without a code and with an amount of 7. It must still have 'x', the
    // default stored at that time, and 7, not the column's default of 3.
    EXPECT_EQ(db.q("SELECT code, amount FROM child WHERE id = 'c2'").front().cells,
              (std::vector<Value>{"x", 7}));
}

}  // namespace
}  // namespace quorvel::testing
