#include "store/record_search.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/schema.h"
#include "store/unit_of_work.h"

namespace quorvel::store {

namespace {

// `term` n times joined by OR, as a balanced tree: a chain of N ORs is an expression N deep,
// and SQLite refuses expressions deeper than 1000, which a table of that many fields reaches;
// the tree is only about log2(N) deep. Its placeholders stand in the order of the terms.
std::string any_of(const std::string& term, std::size_t n) {
    if (n <= 1) return n == 1 ? term : std::string("FALSE");
    return "(" + any_of(term, n / 2) + " OR " + any_of(term, n - n / 2) + ")";
}

}  // namespace

RecordSearchSql record_search_sql(Dialect d, const std::string& pattern,
                                  const std::vector<std::string>& fields) {
    RecordSearchSql out;
    const std::string readable = json_readable_sql(d, "values");
    std::string match;
    if (d == Dialect::PostgreSQL) {
        // A field's value is that of the last member with its key, as ->> reads it; one pass
        // over the members reads the document once instead of once per field. Before it, the
        // document's own text is looked at: ->> gives lists, objects, numbers and booleans as
        // they are written there, and texts too unless they hold an escape, which is written
        // with a backslash; so a record the members can match has the query in its text or a
        // backslash in it.
        match =
            "CASE WHEN LOWER(\"values\"::text) LIKE LOWER(?) ESCAPE '\\' OR "
            "strpos(\"values\"::text, '\\') > 0 THEN CASE WHEN json_typeof(\"values\") = 'object' "
            "THEN EXISTS (SELECT 1 FROM "
            "json_each_text(\"values\") WITH ORDINALITY AS m(key, value, n) WHERE LOWER(m.value) "
            "LIKE LOWER(?) ESCAPE '\\' AND m.key IN (" +
            placeholders(fields.size()) +
            ") AND NOT EXISTS (SELECT 1 FROM json_each_text(\"values\") WITH ORDINALITY AS "
            "later(key, value, n) WHERE later.key = m.key AND later.n > m.n)) ELSE FALSE END ELSE "
            "FALSE END";
        out.params.push_back(pattern);
        out.params.push_back(pattern);
        out.params.insert(out.params.end(), fields.begin(), fields.end());
    } else {
        // A field's value is that of the first member whose key is written as the field id, as
        // json_extract reads it. One pass over the members comes first: it reads the document
        // once instead of once per field and admits every record the per-field test selects
        // (SQLite's LOWER and LIKE both fold ASCII letters only, so LIKE alone ignores case the
        // same way).
        Params per_field_params;
        for (const auto& id : fields) {
            per_field_params.push_back("$.\"" + id + "\"");
            per_field_params.push_back(pattern);
        }
        const std::string per_field =
            any_of("LOWER(json_extract(\"values\", ?)) LIKE LOWER(?) ESCAPE '\\'", fields.size());
        match =
            "CASE WHEN EXISTS (SELECT 1 FROM json_each(\"values\") AS m WHERE m.value LIKE ? "
            "ESCAPE '\\' AND m.key IN (" +
            placeholders(fields.size()) + ")) THEN (" + per_field + ") ELSE FALSE END";
        out.params.push_back(pattern);
        out.params.insert(out.params.end(), fields.begin(), fields.end());
        out.params.insert(out.params.end(), per_field_params.begin(), per_field_params.end());
    }
    // The document is read only when the database can read it.
    out.selects = "CASE WHEN " + readable + " THEN " + match + " ELSE TRUE END";
    out.unreadable = "CASE WHEN " + readable + " THEN 0 ELSE 1 END";
    return out;
}

}  // namespace quorvel::store

// ------------------------------------------------------------------ the search index

namespace quorvel::store {

namespace {

// The full-text index keeps which texts hold each trigram, not where: it is a fifth of the
// size with positions and cheaper to keep up, and a match is confirmed in the text itself.
constexpr const char* kFtsOptions =
    "detail=none, columnsize=0, tokenize='trigram case_sensitive 1'";
// The bytes of new entries the full-text index gathers in memory before it writes them out as a
// segment of its own (SQLite's default is a megabyte, which texts of some ten kilobytes fill
// every sixty or so). Fewer, larger segments cost a fifth less work to write and merge, and a
// search reads fewer of them; a writing transaction holds up to this much of them in memory.
constexpr long long kFtsHashBytes = 4 * 1024 * 1024;

const char* const kSqliteTriggers[] = {
    "record_search_ai",       "record_search_au",       "record_search_ad",
    "record_search_fts_ai",   "record_search_fts_au",   "record_search_fts_ad",
    "record_search_fts_pend", "record_search_field_ai", "record_search_field_ad",
    "record_search_order_au"};
const char* const kSqliteTables[] = {"record_search",          "record_search_stale",
                                     "record_search_fts",      "record_search_versions",
                                     "record_search_pending",  "record_search_deferring"};

// Texts of pending rows put into the full-text index by one transaction: a short hold of the
// database's one writer, between which other writes take their turns.
constexpr long long kPendingChunkBytes = 512 * 1024;
constexpr int kPendingChunkRows = 256;
// A transaction indexes further chunks while no other writer waits, until it has held the writer
// this long: few transactions when the writer is free, and still short holds of it (a chunk
// takes about a tenth of a second on an idle machine).
constexpr std::chrono::milliseconds kPendingStepTime{300};

// Moves on the version of the record order of table `t` (an expression): inserted, deleted and
// moved records change where each listed position of the table falls.
std::string bump_order(const std::string& t) {
    return "INSERT INTO record_search_versions (table_id, version) VALUES (" + t +
           ", 1) ON CONFLICT (table_id) DO UPDATE SET version = version + 1";
}

// The search text of the record row `r` (a table alias or NEW), as the scan reads its values.
std::string sqlite_body(const std::string& r) {
    return "CASE WHEN json_valid(" + r +
           ".\"values\") THEN COALESCE((SELECT group_concat(LOWER("
           "json_extract(" +
           r +
           ".\"values\", '$.\"' || f.id || '\"')), char(31)) FROM fields f "
           "WHERE f.table_id = " +
           r + ".table_id), '') END";
}

// A field that some record of its table names (a key of the values, or any text holding the
// id) makes the table's texts stale when it is added or removed.
std::string sqlite_field_trigger(const std::string& name, const std::string& event,
                                 const std::string& row) {
    return "CREATE TRIGGER " + name + " AFTER " + event +
           " ON fields WHEN EXISTS (SELECT 1 FROM "
           "records WHERE table_id = " +
           row + ".table_id AND instr(\"values\", " + row +
           ".id) > 0) BEGIN INSERT INTO record_search_stale (table_id, gen) VALUES (" + row +
           ".table_id, 1) ON CONFLICT (table_id) DO UPDATE SET gen = gen + 1; END";
}

// The waiting rows' tables: an index that finds a table's waiting rows, the trigger that adds a
// row waiting with its table, and the one that moves a waiting row with its record to another
// table.
void create_sqlite_pending_by_table(Session& s) {
    s.execute(
        "CREATE INDEX IF NOT EXISTS ix_record_search_pending_table ON record_search_pending "
        "(table_id)");
    s.execute(
        "CREATE TRIGGER record_search_fts_pend AFTER INSERT ON record_search WHEN EXISTS "
        "(SELECT 1 FROM record_search_deferring) BEGIN INSERT OR IGNORE INTO "
        "record_search_pending (id, table_id) VALUES (NEW.id, NEW.table_id); END");
    s.execute(
        "CREATE TRIGGER record_search_pend_au AFTER UPDATE OF table_id ON record_search WHEN "
        "OLD.table_id IS NOT NEW.table_id BEGIN UPDATE record_search_pending SET table_id = "
        "NEW.table_id WHERE id = NEW.id; END");
}

// The trigger that keeps a record's search row in step with its updates, unless the writing
// transaction keeps the texts as they are (KeptSearchTexts), and the table that says so.
void create_sqlite_update_trigger(Session& s) {
    s.execute("CREATE TABLE IF NOT EXISTS record_search_keeping (flag INTEGER NOT NULL)");
    s.execute(
        "CREATE TRIGGER record_search_au AFTER UPDATE OF id, table_id, \"values\", "
        "created_at ON records WHEN NOT EXISTS (SELECT 1 FROM record_search_keeping) BEGIN "
        "UPDATE record_search SET record_id = NEW.id, table_id = NEW.table_id, created_at = "
        "NEW.created_at, body = " +
        sqlite_body("NEW") + " WHERE record_id = OLD.id; END");
}

// Whether the schema holds both of the two entries that `where` picks (those that a later layout
// of the index added).
bool sqlite_has_both(Session& s, const std::string& where) {
    return s.execute("SELECT COUNT(*) FROM sqlite_master WHERE " + where).rows.front()[0] ==
           Value(2);
}

// Whether updates may keep the search texts (a database of an earlier release worked each
// one out again).
bool sqlite_keeps_texts(Session& s) {
    return sqlite_has_both(s,
                           "name = 'record_search_keeping' OR (name = 'record_search_au' AND "
                           "instr(sql, 'record_search_keeping') > 0)");
}

// Gives an earlier release's database the update trigger that texts may be kept from, in place.
void add_sqlite_kept_texts(Session& s) {
    s.execute("DROP TRIGGER IF EXISTS record_search_au");
    create_sqlite_update_trigger(s);
}

// Whether the waiting rows carry their tables (a database of an earlier release kept their ids
// alone).
bool sqlite_pending_by_table(Session& s) {
    return sqlite_has_both(s,
                           "name IN ('ix_record_search_pending_table', 'record_search_pend_au')");
}

// Gives the waiting rows of an earlier release's database their tables, in place: the rest of
// the index stays as it is.
void add_sqlite_pending_tables(Session& s) {
    s.execute("DROP TRIGGER IF EXISTS record_search_fts_pend");
    s.execute("DROP TRIGGER IF EXISTS record_search_pend_au");
    if (s.execute("SELECT 1 FROM pragma_table_info('record_search_pending') WHERE name = "
                  "'table_id'")
            .rows.empty())
        s.execute("ALTER TABLE record_search_pending ADD COLUMN table_id VARCHAR(36)");
    s.execute(
        "UPDATE record_search_pending SET table_id = (SELECT s.table_id FROM record_search s "
        "WHERE s.id = record_search_pending.id)");
    create_sqlite_pending_by_table(s);
}

// The index of each table's rows whose texts the full-text index may hold, in the order of
// their ids. It bounds a search of the full-text index, which is one for all tables, to the ids
// of the searched table's first and last such row: a search then reads little of the matches in
// other tables, each of which it would otherwise look up in its row only to leave. It is partial,
// so that a statement uses it only where it asks for such rows; the unreadable rows keep theirs.
void create_sqlite_indexed_by_table(Session& s) {
    s.execute(
        "CREATE INDEX IF NOT EXISTS ix_record_search_indexed ON record_search (table_id) WHERE "
        "body IS NOT NULL");
}

// Gives the full-text index its in-memory size (kept in the index's own settings, so every
// connection that writes to it uses it); a no-op once it has it.
void set_sqlite_fts_hash_size(Session& s) {
    Result r = s.execute("SELECT v FROM record_search_fts_config WHERE k = 'hashsize'");
    if (!r.rows.empty() && r.rows.front()[0] == Value(kFtsHashBytes)) return;
    s.execute("INSERT INTO record_search_fts (record_search_fts, rank) VALUES ('hashsize', ?)",
              {Value(kFtsHashBytes)});
}

void create_sqlite(Session& s) {
    for (const char* t : kSqliteTriggers) s.execute(std::string("DROP TRIGGER IF EXISTS ") + t);
    s.execute("DROP TRIGGER IF EXISTS record_search_pend_au");
    s.execute("DROP TABLE IF EXISTS record_search_fts");
    s.execute("DROP TABLE IF EXISTS record_search_keeping");
    for (const char* t : kSqliteTables) s.execute(std::string("DROP TABLE IF EXISTS ") + t);
    s.execute(
        "CREATE TABLE record_search_versions (table_id VARCHAR(36) PRIMARY KEY, version "
        "INTEGER NOT NULL)");
    s.execute(
        "CREATE TABLE record_search (id INTEGER PRIMARY KEY, record_id VARCHAR(36) NOT NULL "
        "UNIQUE, table_id VARCHAR(36) NOT NULL, created_at DATETIME, body TEXT)");
    s.execute(
        "CREATE TABLE record_search_stale (table_id VARCHAR(36) PRIMARY KEY, gen INTEGER "
        "NOT NULL)");
    s.execute(
        "INSERT INTO record_search (record_id, table_id, created_at, body) SELECT r.id, "
        "r.table_id, r.created_at, " +
        sqlite_body("r") + " FROM records r");
    s.execute(
        "CREATE INDEX ix_record_search_unreadable ON record_search (table_id) WHERE body "
        "IS NULL");
    create_sqlite_indexed_by_table(s);
    // Rows whose texts are not in the full-text index yet (see defer_record_search_index), with
    // their tables, so that a search reads only its own table's.
    s.execute("CREATE TABLE record_search_pending (id INTEGER PRIMARY KEY, table_id VARCHAR(36))");
    s.execute("CREATE TABLE record_search_deferring (flag INTEGER NOT NULL)");
    s.execute(
        "CREATE VIRTUAL TABLE record_search_fts USING fts5(body, content='record_search', "
        "content_rowid='id', " +
        std::string(kFtsOptions) + ")");
    set_sqlite_fts_hash_size(s);
    s.execute("INSERT INTO record_search_fts (record_search_fts) VALUES ('rebuild')");
    s.execute(
        "CREATE TRIGGER record_search_fts_ai AFTER INSERT ON record_search WHEN NOT EXISTS "
        "(SELECT 1 FROM record_search_deferring) BEGIN INSERT INTO record_search_fts (rowid, "
        "body) VALUES (NEW.id, NEW.body); END");
    create_sqlite_pending_by_table(s);
    // A pending row is not in the index, which is told to forget only texts it holds.
    s.execute(
        "CREATE TRIGGER record_search_fts_ad AFTER DELETE ON record_search BEGIN INSERT "
        "INTO record_search_fts (record_search_fts, rowid, body) SELECT 'delete', OLD.id, "
        "OLD.body WHERE NOT EXISTS (SELECT 1 FROM record_search_pending WHERE id = OLD.id); "
        "DELETE FROM record_search_pending WHERE id = OLD.id; END");
    s.execute(
        "CREATE TRIGGER record_search_fts_au AFTER UPDATE OF body ON record_search WHEN "
        "OLD.body IS NOT NEW.body AND NOT EXISTS (SELECT 1 FROM record_search_pending WHERE id "
        "= OLD.id) BEGIN INSERT INTO record_search_fts (record_search_fts, rowid, body) VALUES "
        "('delete', OLD.id, OLD.body); INSERT INTO record_search_fts (rowid, body) VALUES "
        "(NEW.id, NEW.body); END");
    // A row left by a replaced record goes first, so the unique record id never refuses a write.
    s.execute(
        "CREATE TRIGGER record_search_ai AFTER INSERT ON records BEGIN DELETE FROM "
        "record_search WHERE record_id = NEW.id; INSERT INTO record_search (record_id, "
        "table_id, created_at, body) VALUES (NEW.id, NEW.table_id, NEW.created_at, " +
        sqlite_body("NEW") + "); " + bump_order("NEW.table_id") + "; END");
    create_sqlite_update_trigger(s);
    s.execute(
        "CREATE TRIGGER record_search_ad AFTER DELETE ON records BEGIN DELETE FROM "
        "record_search WHERE record_id = OLD.id; " +
        bump_order("OLD.table_id") + "; END");
    s.execute("CREATE TRIGGER record_search_order_au AFTER UPDATE OF id, table_id, created_at ON "
              "records BEGIN " +
              bump_order("OLD.table_id") + "; " + bump_order("NEW.table_id") + "; END");
    s.execute(sqlite_field_trigger("record_search_field_ai", "INSERT", "NEW"));
    s.execute(sqlite_field_trigger("record_search_field_ad", "DELETE", "OLD"));
}

bool sqlite_complete(Session& s) {
    std::string names;
    for (const char* t : kSqliteTables) names += std::string(names.empty() ? "'" : ", '") + t + "'";
    for (const char* t : kSqliteTriggers) names += std::string(", '") + t + "'";
    Result r = s.execute("SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + names + ")");
    if (r.rows.front()[0] != Value(std::size(kSqliteTables) + std::size(kSqliteTriggers)))
        return false;
    // An index made with other options (one that kept positions) is made again.
    Result fts = s.execute(
        "SELECT 1 FROM sqlite_master WHERE name = 'record_search_fts' AND instr(sql, ?) > 0",
        {Value(kFtsOptions)});
    return !fts.rows.empty();
}

// PostgreSQL: the search text of stored values `v` of table `t`, in a function the triggers and
// the fill share. The document is read once, member by member (->> per field would parse it
// again for every field); a key written twice counts with its last value, as ->> reads it.
// PL/pgSQL keeps the query's plan for the connection's later calls; a SQL function that is not
// inlined is planned again at every statement that calls it, which cost a single-record write
// twenty times the work of building its text.
std::string pg_body_function() {
    std::string readable = json_readable_sql(Dialect::PostgreSQL, "values");
    for (std::size_t at; (at = readable.find("\"values\"")) != std::string::npos;)
        readable.replace(at, 8, "v");
    return "CREATE OR REPLACE FUNCTION record_search_body(v json, t uuid) RETURNS text LANGUAGE "
           "plpgsql STABLE AS $$ BEGIN RETURN (SELECT CASE WHEN " +
           readable +
           " THEN CASE WHEN json_typeof(v) = 'object' THEN COALESCE((SELECT "
           "string_agg(LOWER(m.value), E'\\x1f') FROM (SELECT DISTINCT ON (e.key) e.key, e.value "
           "FROM json_each_text(v) WITH ORDINALITY AS e(key, value, n) ORDER BY e.key, e.n DESC) "
           "AS m JOIN fields f ON f.id::text = m.key AND f.table_id = t), '') ELSE '' END END); "
           "END $$";
}

// The answer of a statement that answers one yes or no.
bool yes(Session& s, const std::string& sql) {
    const Value& v = s.execute(sql).rows.front()[0];
    return v.is_boolean() ? v.get<bool>() : v == Value("t") || v == Value(1);
}

// PostgreSQL: whether the search text function is the one pg_body_function makes (a database
// made by an earlier version has it in SQL).
bool postgres_body_current(Session& s) {
    return yes(s,
               "SELECT EXISTS (SELECT 1 FROM pg_proc p JOIN pg_language l ON l.oid = p.prolang "
               "WHERE p.proname = 'record_search_body' AND p.pronamespace = "
               "current_schema()::regnamespace AND l.lanname = 'plpgsql')");
}

void create_postgres(Session& s) {
    // What an earlier, incomplete attempt left goes first.
    Result left = s.execute(
        "SELECT (SELECT COUNT(*) FROM pg_trigger WHERE tgname IN ('record_search_sync', "
        "'record_search_insert', 'record_search_field_sync')) + (SELECT COUNT(*) FROM pg_class "
        "WHERE relname IN ('record_search', 'record_search_stale') AND relnamespace = "
        "current_schema()::regnamespace)");
    if (left.rows.front()[0] != Value(0) && left.rows.front()[0] != Value("0")) {
        s.execute("DROP TRIGGER IF EXISTS record_search_sync ON records");
        s.execute("DROP TRIGGER IF EXISTS record_search_insert ON records");
        s.execute("DROP TRIGGER IF EXISTS record_search_field_sync ON fields");
        s.execute("DROP TABLE IF EXISTS record_search");
        s.execute("DROP TABLE IF EXISTS record_search_stale");
    }
    // The extension needs a right the database's owner has; without it the texts are searched
    // without their index.
    bool trigram = !s.execute("SELECT 1 FROM pg_extension WHERE extname = 'pg_trgm'").rows.empty();
    if (!trigram) {
        s.execute("SAVEPOINT record_search_trgm");
        try {
            s.execute("CREATE EXTENSION pg_trgm");
            s.execute("RELEASE SAVEPOINT record_search_trgm");
            trigram = true;
        } catch (const std::exception&) {
            s.execute("ROLLBACK TO SAVEPOINT record_search_trgm");
        }
    }
    Result type = s.execute(
        "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = "
        "'records'::regclass AND attname = 'created_at'");
    const std::string created_type =
        type.rows.empty() ? "TIMESTAMP WITH TIME ZONE" : type.rows.front()[0].get<std::string>();
    s.execute(
        "CREATE TABLE record_search (record_id UUID PRIMARY KEY, table_id UUID NOT NULL, "
        "created_at " +
        created_type + ", body TEXT)");
    s.execute("CREATE TABLE record_search_stale (table_id UUID PRIMARY KEY, gen INTEGER NOT NULL)");
    s.execute(pg_body_function());
    s.execute(
        "INSERT INTO record_search (record_id, table_id, created_at, body) SELECT id, "
        "table_id, created_at, record_search_body(\"values\", table_id) FROM records");
    s.execute(
        "CREATE INDEX ix_record_search_table ON record_search (table_id, created_at, "
        "record_id)");
    s.execute(
        "CREATE INDEX ix_record_search_unreadable ON record_search (table_id) WHERE body "
        "IS NULL");
    if (trigram)
        s.execute(
            "CREATE INDEX ix_record_search_body ON record_search USING gin (body "
            "gin_trgm_ops)");
    s.execute(
        "CREATE OR REPLACE FUNCTION record_search_sync() RETURNS trigger LANGUAGE plpgsql AS $$ "
        "BEGIN IF TG_OP = 'DELETE' THEN DELETE FROM record_search WHERE record_id = OLD.id; "
        "RETURN NULL; END IF; IF TG_OP = 'UPDATE' THEN UPDATE record_search SET record_id = "
        "NEW.id, table_id = NEW.table_id, created_at = NEW.created_at, body = "
        "record_search_body(NEW.\"values\", NEW.table_id) WHERE record_id = OLD.id; IF FOUND "
        "THEN RETURN NULL; END IF; END IF; INSERT INTO record_search (record_id, table_id, "
        "created_at, body) VALUES (NEW.id, NEW.table_id, NEW.created_at, "
        "record_search_body(NEW.\"values\", NEW.table_id)) ON CONFLICT (record_id) DO UPDATE SET "
        "table_id = EXCLUDED.table_id, created_at = EXCLUDED.created_at, body = EXCLUDED.body; "
        "RETURN NULL; END $$");
    s.execute(
        "CREATE TRIGGER record_search_sync AFTER DELETE OR UPDATE OF id, table_id, \"values\", "
        "created_at ON records FOR EACH ROW EXECUTE FUNCTION record_search_sync()");
    // Inserted records get their texts in one statement per inserting statement: a batch's
    // texts are then built by one plan rather than by a trigger call and a function call per
    // record. A row left by a replaced record is overwritten.
    s.execute(
        "CREATE OR REPLACE FUNCTION record_search_insert() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN INSERT INTO record_search (record_id, table_id, created_at, body) SELECT n.id, "
        "n.table_id, n.created_at, record_search_body(n.\"values\", n.table_id) FROM "
        "record_search_new n ON CONFLICT (record_id) DO UPDATE SET table_id = EXCLUDED.table_id, "
        "created_at = EXCLUDED.created_at, body = EXCLUDED.body; RETURN NULL; END $$");
    s.execute(
        "CREATE TRIGGER record_search_insert AFTER INSERT ON records REFERENCING NEW TABLE AS "
        "record_search_new FOR EACH STATEMENT EXECUTE FUNCTION record_search_insert()");
    s.execute(
        "CREATE OR REPLACE FUNCTION record_search_field_sync() RETURNS trigger LANGUAGE plpgsql "
        "AS $$ DECLARE t uuid; f text; BEGIN IF TG_OP = 'INSERT' THEN t := NEW.table_id; f := "
        "NEW.id::text; ELSE t := OLD.table_id; f := OLD.id::text; END IF; IF EXISTS (SELECT 1 "
        "FROM records WHERE table_id = t AND strpos(\"values\"::text, f) > 0) THEN INSERT INTO "
        "record_search_stale (table_id, gen) VALUES (t, 1) ON CONFLICT (table_id) DO UPDATE SET "
        "gen = record_search_stale.gen + 1; END IF; RETURN NULL; END $$");
    s.execute(
        "CREATE TRIGGER record_search_field_sync AFTER INSERT OR DELETE ON fields FOR EACH "
        "ROW EXECUTE FUNCTION record_search_field_sync()");
}

bool postgres_complete(Session& s) {
    return yes(s,
               "SELECT to_regclass('record_search') IS NOT NULL AND "
               "to_regclass('record_search_stale') IS NOT NULL AND (SELECT COUNT(*) FROM "
               "pg_trigger WHERE tgname IN ('record_search_sync', 'record_search_insert', "
               "'record_search_field_sync')) = 3");
}

// PostgreSQL: whether the table of stale marks exists.
bool stale_marks_exist(Session& s) {
    return yes(s, "SELECT to_regclass('record_search_stale') IS NOT NULL");
}

// PostgreSQL: the number of records of each table, kept by the writes that change it (in their
// own transactions, so a write that rolls back leaves it as it was) and read by listings instead
// of counting the table's rows. A table's count is spread over slots, one per server connection
// modulo kCountSlots, so that writers of one table on different connections do not queue on
// one row; each slot's `version` grows with every change, so the sum of a table's versions
// changes whenever its set of records (or their order) may have.
constexpr int kCountSlots = 64;
const char* const kCountTriggers[] = {"record_search_count_insert", "record_search_count_delete",
                                      "record_search_count_move", "record_search_count_truncate"};

// Adds `delta` (an expression) to the slot of this connection for table `t`.
std::string add_to_count(const std::string& t, const std::string& delta) {
    return "INSERT INTO record_search_counts AS c (table_id, slot, n, version) VALUES (" + t +
           ", pg_backend_pid() % " + std::to_string(kCountSlots) + ", " + delta +
           ", 1) ON CONFLICT (table_id, slot) DO UPDATE SET n = c.n + EXCLUDED.n, version = "
           "c.version + 1;";
}

bool postgres_counts_complete(Session& s) {
    std::string names;
    for (const char* t : kCountTriggers) names += std::string(names.empty() ? "'" : ", '") + t + "'";
    return yes(s,
               "SELECT to_regclass('record_search_counts') IS NOT NULL AND (SELECT COUNT(*) FROM "
               "pg_trigger WHERE tgname IN (" +
                   names + ")) = " + std::to_string(std::size(kCountTriggers)));
}

void create_postgres_counts(Session& s) {
    // What an earlier, incomplete attempt left goes first.
    if (yes(s,
            "SELECT to_regclass('record_search_counts') IS NOT NULL OR EXISTS (SELECT 1 FROM "
            "pg_trigger WHERE tgname LIKE 'record\\_search\\_count\\_%')")) {
        for (const char* t : kCountTriggers)
            s.execute(std::string("DROP TRIGGER IF EXISTS ") + t + " ON records");
        s.execute("DROP TABLE IF EXISTS record_search_counts");
    }
    s.execute(
        "CREATE TABLE record_search_counts (table_id UUID NOT NULL, slot INTEGER NOT NULL, n "
        "BIGINT NOT NULL, version BIGINT NOT NULL, PRIMARY KEY (table_id, slot))");
    // Statement by statement: a batch of records is counted once per table, tables in order.
    const std::string slot = "pg_backend_pid() % " + std::to_string(kCountSlots);
    s.execute(
        "CREATE OR REPLACE FUNCTION record_search_count_rows() RETURNS trigger LANGUAGE plpgsql "
        "AS $$ BEGIN INSERT INTO record_search_counts AS c (table_id, slot, n, version) SELECT "
        "table_id, " +
        slot +
        ", CASE WHEN TG_OP = 'INSERT' THEN COUNT(*) ELSE -COUNT(*) END, 1 FROM "
        "record_search_counted GROUP BY table_id ORDER BY table_id ON CONFLICT (table_id, slot) "
        "DO UPDATE SET n = c.n + EXCLUDED.n, version = c.version + 1; RETURN NULL; END $$");
    s.execute(
        "CREATE TRIGGER record_search_count_insert AFTER INSERT ON records REFERENCING NEW TABLE "
        "AS record_search_counted FOR EACH STATEMENT EXECUTE FUNCTION record_search_count_rows()");
    s.execute(
        "CREATE TRIGGER record_search_count_delete AFTER DELETE ON records REFERENCING OLD TABLE "
        "AS record_search_counted FOR EACH STATEMENT EXECUTE FUNCTION record_search_count_rows()");
    // A record moved to another table, or given another id or creation time, moves the order.
    s.execute(
        "CREATE OR REPLACE FUNCTION record_search_count_move() RETURNS trigger LANGUAGE plpgsql "
        "AS $$ BEGIN IF OLD.table_id = NEW.table_id THEN " +
        add_to_count("NEW.table_id", "0") + " ELSIF OLD.table_id < NEW.table_id THEN " +
        add_to_count("OLD.table_id", "-1") + " " + add_to_count("NEW.table_id", "1") + " ELSE " +
        add_to_count("NEW.table_id", "1") + " " + add_to_count("OLD.table_id", "-1") +
        " END IF; RETURN NULL; END $$");
    s.execute(
        "CREATE TRIGGER record_search_count_move AFTER UPDATE OF id, table_id, created_at ON "
        "records FOR EACH ROW WHEN (OLD.table_id IS DISTINCT FROM NEW.table_id OR OLD.id IS "
        "DISTINCT FROM NEW.id OR OLD.created_at IS DISTINCT FROM NEW.created_at) EXECUTE "
        "FUNCTION record_search_count_move()");
    s.execute(
        "CREATE OR REPLACE FUNCTION record_search_count_truncate() RETURNS trigger LANGUAGE "
        "plpgsql AS $$ BEGIN UPDATE record_search_counts SET n = 0, version = version + 1; "
        "RETURN NULL; END $$");
    s.execute(
        "CREATE TRIGGER record_search_count_truncate AFTER TRUNCATE ON records FOR EACH "
        "STATEMENT EXECUTE FUNCTION record_search_count_truncate()");
    // Filled under the triggers' lock on the records, which holds back writers until this
    // commits. Versions start at the clock, so they never repeat what a version of an earlier
    // table of counts was.
    s.execute(
        "INSERT INTO record_search_counts (table_id, slot, n, version) SELECT table_id, 0, "
        "COUNT(*), (EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::bigint FROM records GROUP BY "
        "table_id");
}

std::mutex g_counts_mutex;
// Per database address: whether its table of counts is known to exist.
std::unordered_map<std::string, bool> g_counts_kept;

}  // namespace

namespace {

// The characters of `text` (each its UTF-8 bytes), or nothing when it is not well-formed UTF-8.
std::optional<std::vector<std::string_view>> utf8_chars(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 && lead < 0xF8 ? 4
                                            : lead >= 0xE0                 ? 3
                                            : lead >= 0xC2 && lead < 0xE0  ? 2
                                                                           : 0;
        if (n == 0 || i + n > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return std::nullopt;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

// Whether SQLite refused a statement for a table that does not exist (a store without the
// index's tables).
bool missing_table(const DatabaseError& e) {
    return std::string_view(e.what()).find("no such table") != std::string_view::npos;
}

// ASCII letters folded as SQLite's LOWER folds them (and nothing else).
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The full-text query that finds every text holding `query` (lower-cased): each of its
// trigrams, as a string of its own, all required. The index keeps no positions, so a text it
// finds holds every trigram somewhere; the caller checks the whole query in the text itself.
std::string trigram_query(const std::string& query) {
    const auto chars = utf8_chars(query);
    std::set<std::string> seen;
    std::string out;
    for (std::size_t i = 0; chars && i + 3 <= chars->size(); ++i) {
        std::string trigram;
        for (std::size_t k = i; k < i + 3; ++k) trigram.append((*chars)[k]);
        if (!seen.insert(trigram).second) continue;
        std::string quoted = "\"";
        for (char c : trigram) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        out += (out.empty() ? "" : " AND ") + quoted + "\"";
    }
    return out;
}

}  // namespace

bool record_search_indexable(const std::string& query) {
    for (unsigned char c : query)
        if (c == 0 || c == 0x1f) return false;
    const auto chars = utf8_chars(query);
    return chars && chars->size() >= 3;
}

bool record_search_ready(Session& s, const std::string& table_id) {
    const Value table = check_uuid_value(Value(table_id));
    const char* const sql = "SELECT 1 FROM record_search_stale WHERE table_id = ?";
    if (s.dialect() == Dialect::SQLite) {
        // One statement on the path of every search: a missing table of stale marks (a store
        // without the index) fails it, which leaves a transaction of SQLite as it was.
        try {
            return s.execute(sql, {table}).rows.empty();
        } catch (const DatabaseError& e) {
            if (!missing_table(e)) throw;
            return false;
        }
    }
    // A failed statement would end a transaction of PostgreSQL: the table is looked up first.
    if (!stale_marks_exist(s)) return false;
    return s.execute(sql, {table}).rows.empty();
}

RecordSearchIndexSql record_search_index_sql(Dialect d, const std::string& table_id,
                                             const std::string& query,
                                             const std::string& like_pattern) {
    RecordSearchIndexSql out;
    const Value table = check_uuid_value(Value(table_id));
    if (d == Dialect::PostgreSQL) {
        out.matches =
            "SELECT record_id AS id, created_at FROM record_search WHERE table_id = ? "
            "AND body LIKE LOWER(?)";
        out.match_params = {table, Value(like_pattern)};
        out.probe = "s.body LIKE LOWER(?)";
        out.probe_params = {Value(like_pattern)};
    } else {
        // The index finds the texts that hold every trigram of the query (lower-cased as the
        // texts are); of those, the texts that hold the whole query match. Joined row by row
        // (rather than gathered first with IN), so that a statement that needs only some of the
        // matches stops reading the index when it has them.
        // The table's rows whose texts wait for the index are read one by one, found through
        // the list of its waiting rows: a list that SQLite makes once, so the cost follows the
        // table's waiting rows however a statement joins the matches with other tables (a join
        // of the waiting rows themselves may be planned inside a scan of the records). A row
        // stays waiting until its text is in the index, so no row is found twice.
        // The index is read only between the ids of the table's first and last indexed rows.
        out.probe = "instr(s.body, LOWER(?)) > 0";
        out.probe_params = {Value(query)};
        out.matches =
            "SELECT s.record_id AS id, s.created_at FROM record_search_fts JOIN "
            "record_search s ON s.id = record_search_fts.rowid WHERE record_search_fts MATCH ? "
            "AND record_search_fts.rowid BETWEEN (SELECT id FROM record_search WHERE table_id = ? "
            "AND body IS NOT NULL ORDER BY id LIMIT 1) AND (SELECT id FROM record_search WHERE "
            "table_id = ? AND body IS NOT NULL ORDER BY id DESC LIMIT 1) AND s.table_id = ? AND " +
            out.probe +
            " UNION ALL SELECT s.record_id AS id, s.created_at FROM record_search s WHERE s.id IN "
            "(SELECT p.id FROM record_search_pending p WHERE p.table_id = ?) AND s.table_id = ? "
            "AND " +
            out.probe;
        const Value text(query);
        out.match_params = {Value(trigram_query(ascii_lower(query))),
                            table,
                            table,
                            table,
                            text,
                            table,
                            table,
                            text};
    }
    out.unreadable =
        "SELECT record_id AS id, created_at FROM record_search WHERE table_id = ? AND "
        "body IS NULL";
    out.unreadable_params = {table};
    out.rows = "SELECT id, created_at, 0 AS bad FROM (" + out.matches +
               ") AS found UNION ALL SELECT id, created_at, 1 FROM (" + out.unreadable +
               ") AS unread";
    out.params = out.match_params;
    out.params.push_back(table);
    return out;
}

std::optional<std::int64_t> record_order_version(Session& s, const std::string& table_id) {
    if (s.dialect() != Dialect::SQLite) return std::nullopt;
    Result r;
    try {
        r = s.execute("SELECT version FROM record_search_versions WHERE table_id = ?",
                      {check_uuid_value(Value(table_id))});
    } catch (const DatabaseError&) {
        return std::nullopt;  // a store without the index's tables
    }
    if (r.rows.empty()) return 0;
    const Value& v = r.rows.front()[0];
    return v.is_number() ? v.get<std::int64_t>() : 0;
}

void rebuild_record_search(Session& s, const std::string& table_id) {
    const Value table = check_uuid_value(Value(table_id));
    Transaction tx;
    Result gen = s.execute("SELECT gen FROM record_search_stale WHERE table_id = ?", {table});
    if (s.dialect() == Dialect::PostgreSQL) {
        s.execute(
            "UPDATE record_search s SET body = record_search_body(r.\"values\", r.table_id) "
            "FROM records r WHERE r.id = s.record_id AND s.table_id = ?",
            {table});
    } else {
        s.execute("UPDATE record_search SET body = (SELECT " + sqlite_body("r") +
                      " FROM records r WHERE r.id = record_search.record_id) WHERE table_id = ?",
                  {table});
    }
    if (!gen.rows.empty())
        s.execute("DELETE FROM record_search_stale WHERE table_id = ? AND gen = ?",
                  {table, gen.rows.front()[0]});
    tx.commit();
}

bool defer_record_search_index(Session& s) {
    if (s.dialect() != Dialect::SQLite) return false;
    try {
        s.execute("INSERT INTO record_search_deferring (flag) VALUES (1)");
        return true;
    } catch (const DatabaseError& e) {
        if (!missing_table(e)) throw;
        return false;  // a store without the index
    }
}

void end_deferred_record_search_index(Session& s) {
    s.execute("DELETE FROM record_search_deferring");
}

KeptSearchTexts::KeptSearchTexts(Session& s) {
    if (s.dialect() != Dialect::SQLite) return;
    try {
        s.execute("INSERT INTO record_search_keeping (flag) VALUES (1)");
        s_ = &s;
    } catch (const DatabaseError& e) {
        if (!missing_table(e)) throw;  // a store without the index
    }
}

KeptSearchTexts::~KeptSearchTexts() {
    if (!s_ || !s_->in_transaction()) return;
    try {
        s_->execute("DELETE FROM record_search_keeping");
    } catch (...) {
        // Only after a failure, whose rollback takes the mark with it.
    }
}

namespace {

// Puts the texts of the next pending rows up to id `newest` into the full-text index, about
// kPendingChunkBytes of them, within the open transaction; answers how many (0: none left).
std::size_t index_pending_chunk(Session& s, const Value& newest) {
    Result r = s.execute(
        "SELECT p.id, COALESCE(length(s.body), 0) FROM record_search_pending p LEFT JOIN "
        "record_search s ON s.id = p.id WHERE p.id <= ? ORDER BY p.id LIMIT ?",
        {newest, Value(kPendingChunkRows)});
    if (r.rows.empty()) return 0;
    std::size_t rows = 0;
    long long bytes = 0;
    Value last;
    for (const auto& row : r.rows) {
        last = row[0];
        ++rows;
        bytes += row[1].is_number() ? row[1].get<long long>() : 0;
        if (bytes >= kPendingChunkBytes) break;
    }
    const Params range{r.rows.front()[0], last};
    s.execute(
        "INSERT INTO record_search_fts (rowid, body) SELECT s.id, s.body FROM "
        "record_search_pending p CROSS JOIN record_search s ON s.id = p.id WHERE p.id "
        "BETWEEN ? AND ?",
        range);
    s.execute("DELETE FROM record_search_pending WHERE id BETWEEN ? AND ?", range);
    return rows;
}

// One step within the open transaction: chunks up to id `newest`, the first at once and each
// next one while no prompt writer of another owner waits for the writer's turn in this process
// (the caller's own later writes gain nothing from its yielding, and another owner's bulk write
// is not one that waits for a quick answer) and, when `bounded`, the step has held the writer
// less than kPendingStepTime (for writers of other processes, whom SQLite alone queues).
// Answers how many rows went in and whether any are left.
struct PendingStep {
    std::size_t rows = 0;
    bool done = false;
};
PendingStep index_pending_step(Session& s, const Value& newest, bool bounded) {
    PendingStep out;
    write_parts_while_unwaited(
        s, bounded ? kPendingStepTime : std::chrono::milliseconds(0), [&] {
            const std::size_t n = index_pending_chunk(s, newest);
            out.rows += n;
            out.done = n == 0;
            return !out.done;
        });
    return out;
}

// The newest pending row now; null when none waits.
Value newest_pending(Session& s) {
    return s.execute("SELECT MAX(id) FROM record_search_pending").rows.front()[0];
}

}  // namespace

std::size_t index_pending_record_search(Session& s) {
    if (s.dialect() != Dialect::SQLite) return 0;
    // The texts waiting now, not those that other batches add meanwhile: a caller's work ends
    // however many batches keep coming.
    const Value newest = newest_pending(s);
    if (newest.is_null()) return 0;
    std::size_t total = 0;
    while (true) {
        const PendingStep step =
            write_unit([&] { return index_pending_step(s, newest, /*bounded=*/true); });
        total += step.rows;
        if (step.done || step.rows == 0) return total;
    }
}

std::size_t index_record_search_within(Session& s) {
    if (s.dialect() != Dialect::SQLite || !s.in_transaction()) return 0;
    const Value newest = newest_pending(s);
    if (newest.is_null() || s.database().write_turn_waiting_for_others() > 0) return 0;
    // The batch's own transaction already holds the writer for its rows; while no prompt write
    // waits, its texts go in with them, as one write, and searches never read them one by one.
    return index_pending_step(s, newest, /*bounded=*/false).rows;
}

void ensure_record_search(Session& s) {
    // A schema without records (a store of other tables only) has nothing to index.
    if (!table_exists(s, "records") || !table_exists(s, "fields")) return;
    Transaction tx;
    if (s.dialect() == Dialect::PostgreSQL) {
        if (!postgres_complete(s))
            create_postgres(s);
        else if (!postgres_body_current(s))
            s.execute(pg_body_function());
        if (!postgres_counts_complete(s)) create_postgres_counts(s);
    } else if (!sqlite_complete(s)) {
        create_sqlite(s);
    } else {
        if (!sqlite_pending_by_table(s)) add_sqlite_pending_tables(s);
        if (!sqlite_keeps_texts(s)) add_sqlite_kept_texts(s);
        set_sqlite_fts_hash_size(s);
        create_sqlite_indexed_by_table(s);
    }
    tx.commit();
    // Texts a process stopped before indexing go into the index now.
    if (s.dialect() == Dialect::SQLite) index_pending_record_search(s);
    if (s.dialect() == Dialect::PostgreSQL) {
        std::lock_guard lock(g_counts_mutex);
        g_counts_kept[database()->url().original] = true;
    }
}

std::optional<RecordCount> record_count(Session& s, const std::string& table_id) {
    if (s.dialect() != Dialect::PostgreSQL) return std::nullopt;
    const std::string address = database()->url().original;
    std::optional<bool> kept;
    {
        std::lock_guard lock(g_counts_mutex);
        auto it = g_counts_kept.find(address);
        if (it != g_counts_kept.end()) kept = it->second;
    }
    if (!kept) {
        kept = yes(s, "SELECT to_regclass('record_search_counts') IS NOT NULL");
        std::lock_guard lock(g_counts_mutex);
        g_counts_kept[address] = *kept;
    }
    if (!*kept) return std::nullopt;
    Result r = s.execute(
        "SELECT COALESCE(SUM(n), 0)::bigint, COALESCE(SUM(version), 0)::bigint FROM "
        "record_search_counts WHERE table_id = ?",
        {check_uuid_value(Value(table_id))});
    auto whole = [](const Value& v) -> std::int64_t {
        return v.is_number() ? v.get<std::int64_t>() : std::stoll(v.get<std::string>());
    };
    return RecordCount{whole(r.rows.front()[0]), whole(r.rows.front()[1])};
}

bool is_record_search_table(const std::string& name) {
    return name.rfind("record_search", 0) == 0;
}

}  // namespace quorvel::store
