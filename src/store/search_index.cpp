#include "store/search_index.h"

#include <cctype>
#include <set>
#include <vector>

#include "store/schema.h"
#include "util/log.h"

namespace quorvel::store {

namespace {

// The text a record's values give the index: the texts of the members of the object (as the
// database's own functions give them, JSON text for lists and objects), one per line; null for
// values the database cannot read.
std::string sqlite_member_texts(const std::string& values) {
    return "CASE WHEN json_valid(" + values +
           ") THEN (SELECT group_concat(m.value, char(10)) FROM json_each(" +
           "CASE WHEN json_type(" + values + ") = 'object' THEN " + values + " END) AS m) END";
}

const std::string kPgFunction = "record_search_text";
const std::string kPgIndex = "records_search_trgm";
const std::string kSqliteTable = "records_search";
// Rows whose values the database cannot read, which searches leave out with a warning.
const std::string kUnreadableIndex = "records_unreadable";

// Whether the table or index `name` exists.
bool exists(Session& s, const std::string& name) {
    if (s.dialect() == Dialect::SQLite)
        return !s.execute("SELECT 1 FROM sqlite_master WHERE name = ?", {name}).empty();
    Result r = s.execute("SELECT to_regclass(?) IS NOT NULL", {name});
    return !r.empty() && r.rows.front()[0] == true;
}

bool index_exists(Session& s) {
    return exists(s, s.dialect() == Dialect::SQLite ? kSqliteTable : kPgIndex);
}

void create_sqlite(Session& s) {
    const std::string text_new = sqlite_member_texts("NEW.\"values\"");
    const std::string text_old = sqlite_member_texts("OLD.\"values\"");
    Transaction tx;
    s.execute(
        "CREATE VIRTUAL TABLE " + kSqliteTable +
        " USING fts5(body, tokenize = 'trigram', detail = 'none', content = '', columnsize = 0)");
    s.execute("INSERT INTO " + kSqliteTable + " (rowid, body) SELECT rowid, " +
              sqlite_member_texts("\"values\"") + " FROM records");
    const std::string insert_new =
        "INSERT INTO " + kSqliteTable + " (rowid, body) VALUES (NEW.rowid, " + text_new + ");";
    const std::string delete_old = "INSERT INTO " + kSqliteTable + " (" + kSqliteTable +
                                   ", rowid, body) VALUES ('delete', OLD.rowid, " + text_old + ");";
    s.execute("CREATE TRIGGER records_search_insert AFTER INSERT ON records BEGIN " + insert_new +
              " END");
    s.execute("CREATE TRIGGER records_search_update AFTER UPDATE OF \"values\" ON records BEGIN " +
              delete_old + " " + insert_new + " END");
    s.execute("CREATE TRIGGER records_search_delete AFTER DELETE ON records BEGIN " + delete_old +
              " END");
    tx.commit();
}

void create_pg(Session& s) {
    Transaction tx;
    if (s.execute("SELECT 1 FROM pg_extension WHERE extname = 'pg_trgm'").empty())
        s.execute("CREATE EXTENSION pg_trgm");
    // PL/pgSQL keeps the plan of its statement for the session; an SQL function would be planned
    // again for every statement that writes a record.
    s.execute("CREATE OR REPLACE FUNCTION " + kPgFunction +
              "(v json) RETURNS text LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$ BEGIN IF " +
              "NOT " + json_readable_sql(Dialect::PostgreSQL, "v") +
              " THEN RETURN NULL; END IF; "
              "IF json_typeof(v) <> 'object' THEN RETURN NULL; END IF; "
              "RETURN (SELECT string_agg(m.value, E'\\n') FROM json_each_text(v) AS m); END $$");
    s.execute("CREATE INDEX " + kPgIndex + " ON records USING gin (lower(" + kPgFunction +
              "(\"values\")) gin_trgm_ops)");
    tx.commit();
}

// Whether the index can narrow a search for `query`: SQLite's trigram table needs three
// characters; pg_trgm takes its trigrams from runs of letters and digits, so the query needs a
// run of three (bytes outside ASCII are counted as letters).
bool index_serves(Dialect d, const std::string& query) {
    std::size_t run = 0, chars = 0;
    for (unsigned char c : query) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte of a character already counted
        ++chars;
        run = (std::isalnum(c) || c >= 0x80) ? run + 1 : 0;
        if (d == Dialect::PostgreSQL && run >= 3) return true;
    }
    return d == Dialect::SQLite && chars >= 3;
}

// The FTS5 query that asks for every trigram of `query`, each quoted as a string of its own.
std::optional<std::string> sqlite_trigram_query(const std::string& query) {
    std::vector<std::string> chars;
    for (std::size_t i = 0; i < query.size();) {
        const unsigned char c = static_cast<unsigned char>(query[i]);
        const std::size_t n = c < 0x80           ? 1
                              : (c >> 5) == 0x6  ? 2
                              : (c >> 4) == 0xE  ? 3
                              : (c >> 3) == 0x1E ? 4
                                                 : 0;
        if (n == 0 || i + n > query.size() || c == 0) return std::nullopt;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(query[i + k]) & 0xC0) != 0x80) return std::nullopt;
        chars.push_back(query.substr(i, n));
        i += n;
    }
    std::set<std::string> seen;
    std::string out;
    for (std::size_t i = 0; i + 3 <= chars.size(); ++i) {
        const std::string trigram = chars[i] + chars[i + 1] + chars[i + 2];
        if (!seen.insert(trigram).second) continue;
        std::string quoted = "\"";
        for (char c : trigram) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        out += (out.empty() ? "" : " AND ") + quoted + "\"";
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// A condition on a row of `records` that holds for every record having a member whose text
// contains `query`, letter case ignored, and may hold for some others; nothing when there is no
// index or the query is too short for it to narrow the search.
std::optional<SqlCondition> candidates(Session& s, const std::string& query,
                                       const std::string& pattern) {
    const Dialect d = s.dialect();
    if (!index_serves(d, query)) return std::nullopt;
    if (d == Dialect::SQLite) {
        auto match = sqlite_trigram_query(query);
        if (!match || !index_exists(s)) return std::nullopt;
        return SqlCondition{
            "rowid IN (SELECT rowid FROM " + kSqliteTable + " WHERE " + kSqliteTable + " MATCH ?)",
            {*match}};
    }
    if (!index_exists(s)) return std::nullopt;
    return SqlCondition{"lower(" + kPgFunction + "(\"values\")) LIKE lower(?)", {pattern}};
}

std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    return out;
}

}  // namespace

void ensure_record_search_index(Session& s) {
    const Dialect d = s.dialect();
    try {
        if (!exists(s, kUnreadableIndex)) {
            Transaction tx;
            s.execute("CREATE INDEX " + kUnreadableIndex + " ON records (table_id) WHERE " +
                      record_unreadable_sql(d));
            tx.commit();
        }
        if (index_exists(s)) return;
        d == Dialect::SQLite ? create_sqlite(s) : create_pg(s);
    } catch (const std::exception& e) {
        QV_INFO(
            std::string("[Store] records' search index not created, searches read every record: ") +
            e.what());
    }
}

void drop_record_search_index(Session& s) {
    Transaction tx;
    if (s.dialect() == Dialect::SQLite) {
        for (const std::string trigger : {"insert", "update", "delete"})
            s.execute("DROP TRIGGER IF EXISTS records_search_" + trigger);
        s.execute("DROP TABLE IF EXISTS " + kSqliteTable);
    } else {
        s.execute("DROP INDEX IF EXISTS " + kPgIndex);
    }
    tx.commit();
}

std::string record_unreadable_sql(Dialect d) {
    return "NOT " + json_readable_sql(d, "values");
}

SqlCondition record_search_match(Session& s, const std::string& query, const std::string& pattern,
                                 const std::vector<std::string>& fields) {
    const Dialect d = s.dialect();
    SqlCondition out;
    std::string rule;
    Params rule_params;
    if (d == Dialect::PostgreSQL) {
        // A field's value is that of the last member with its key, as ->> reads it.
        rule =
            "CASE WHEN json_typeof(\"values\") = 'object' THEN EXISTS (SELECT 1 FROM "
            "json_each_text(\"values\") WITH ORDINALITY AS m(key, value, n) WHERE LOWER(m.value) "
            "LIKE "
            "LOWER(?) ESCAPE '\\' AND m.key IN (" +
            placeholders(fields.size()) +
            ") AND NOT EXISTS (SELECT 1 FROM json_each_text(\"values\") WITH ORDINALITY AS "
            "later(key, "
            "value, n) WHERE later.key = m.key AND later.n > m.n)) ELSE FALSE END";
        rule_params.push_back(pattern);
        rule_params.insert(rule_params.end(), fields.begin(), fields.end());
    } else {
        // A field's value is that of the first member whose key is written as the field id, as
        // json_extract reads it.
        for (const auto& id : fields) {
            rule += std::string(rule.empty() ? "" : " OR ") +
                    "LOWER(json_extract(\"values\", ?)) LIKE LOWER(?) ESCAPE '\\'";
            rule_params.push_back("$.\"" + id + "\"");
            rule_params.push_back(pattern);
        }
    }
    const std::string readable = json_readable_sql(d, "values");
    if (auto narrowed = candidates(s, query, pattern)) {
        out.sql =
            narrowed->sql + " AND CASE WHEN " + readable + " THEN (" + rule + ") ELSE FALSE END";
        out.params = std::move(narrowed->params);
    } else if (d == Dialect::SQLite) {
        // Every record is read: one pass over its members first, which reads the document once
        // instead of once per field and admits every record the rule selects (SQLite's LOWER and
        // LIKE both fold ASCII letters only, so LIKE alone ignores case the same way).
        out.sql = "CASE WHEN " + readable +
                  " THEN CASE WHEN EXISTS (SELECT 1 FROM json_each(\"values\") AS m "
                  "WHERE m.value LIKE ? ESCAPE '\\' AND m.key IN (" +
                  placeholders(fields.size()) + ")) THEN (" + rule +
                  ") ELSE FALSE END ELSE FALSE END";
        out.params.push_back(pattern);
        out.params.insert(out.params.end(), fields.begin(), fields.end());
    } else {
        out.sql = "CASE WHEN " + readable + " THEN " + rule + " ELSE FALSE END";
    }
    out.params.insert(out.params.end(), rule_params.begin(), rule_params.end());
    return out;
}

}  // namespace quorvel::store
