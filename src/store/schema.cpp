/*
 * Turns the registered table definitions into SQL for SQLite and PostgreSQL, and moves rows
 * between JSON values and database cells. create_all builds missing tables, and the two repair
 * functions add columns and indexes that existing tables lack. Writes go from a JSON object
 * through a check of its column names and encode_cell into bound parameters, except for the cell
 * variants, which bind values their caller has already encoded. Reads go through decode_row and
 * decode_cell, and select_rows may answer from a process-wide cache. The registry is the shared
 * state behind all of it, so tables must be registered before these functions run.
 */
#include "store/schema.h"

#include <algorithm>
#include <iostream>
#include <set>
#include <unordered_map>

#include "store/ddl.h"
#include "store/lookup_cache.h"
#include "store/record_search.h"
#include "store/record_upkeep.h"
#include "util/json_limits.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvel::store {

const char* const kRevisionTable = "alembic_version";

// Gives a pointer into this definition's own column list, or null for an undeclared name. Callers
// use the null as the test for an unknown column.
const ColumnDef* TableDef::column(std::string_view n) const {
    for (const auto& c : columns)
        if (c.name == n) return &c;
    return nullptr;
}

ColumnDef col(std::string name, ColumnType type, int length) {
    ColumnDef c;
    c.name = std::move(name);
    c.type = type;
    c.length = length;
    return c;
}

// A table registered twice under one name replaces the earlier definition where it stands, so its
// place in the registration order is kept and find never meets two of the same name.
void Registry::add(TableDef table) {
    for (auto& t : tables_)
        if (t.name == table.name) {
            t = std::move(table);
            return;
        }
    tables_.push_back(std::move(table));
}

const TableDef* Registry::find(std::string_view name) const {
    for (const auto& t : tables_)
        if (t.name == name) return &t;
    return nullptr;
}

// Walks the foreign keys depth first and appends a table only after the tables it refers to. If B
// refers to A and B was registered first, visiting B visits A on the way and the result is A, B.
// References to the table itself, those marked use_alter and those to unregistered tables impose
// no order.
std::vector<const TableDef*> Registry::creation_order() const {
    std::vector<const TableDef*> out;
    std::set<std::string> placed, visiting;
    std::function<void(const TableDef&)> visit = [&](const TableDef& t) {
        // `visiting` holds the tables on the current path, so a cycle of references ends here
        // instead of recursing for ever. The table that closes the cycle then comes out before the
        // one it refers to.
        if (placed.count(t.name) || visiting.count(t.name)) return;
        visiting.insert(t.name);
        for (const auto& c : t.columns)
            if (c.foreign_key && !c.foreign_key->use_alter && c.foreign_key->table != t.name)
                if (const TableDef* target = find(c.foreign_key->table)) visit(*target);
        visiting.erase(t.name);
        placed.insert(t.name);
        out.push_back(&t);
    };
    for (const auto& t : tables_) visit(t);
    return out;
}

// The registry is built on the first call, so static initialisers of other source files can
// register tables whatever order they run in.
Registry& registry() {
    static Registry r;
    return r;
}

// A double quote inside the name is doubled, so that a"b becomes "a""b" and cannot end the
// identifier early.
std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string json_readable_sql(Dialect d, std::string_view column) {
    const std::string c = quote_ident(column);
    if (d == Dialect::SQLite) return "json_valid(" + c + ")";
    // The escape \u0000, preceded by an even number of backslashes (an odd one would make the
    // text a literal backslash followed by "u0000").
    return "NOT (strpos(" + c + "::text, '\\u0000') > 0 AND " + c +
           "::text ~ '(^|[^\\\\])(\\\\\\\\)*\\\\u0000')";
}

std::string column_type_sql(const ColumnDef& c, Dialect d) {
    const bool pg = d == Dialect::PostgreSQL;
    switch (c.type) {
        case ColumnType::Uuid: return pg ? "UUID" : "VARCHAR(36)";
        case ColumnType::CompatJson: return pg ? "JSON" : "TEXT";
        case ColumnType::Json: return "JSON";
        case ColumnType::String: return c.length > 0 ? "VARCHAR(" + std::to_string(c.length) + ")" : "VARCHAR";
        case ColumnType::Text: return "TEXT";
        case ColumnType::Integer: return "INTEGER";
        case ColumnType::BigInteger: return "BIGINT";
        case ColumnType::Float: return "FLOAT";
        case ColumnType::Boolean: return "BOOLEAN";
        case ColumnType::DateTime:
            if (pg) return c.timezone ? "TIMESTAMP WITH TIME ZONE" : "TIMESTAMP WITHOUT TIME ZONE";
            return "DATETIME";
        case ColumnType::Date: return "DATE";
        case ColumnType::Enum: {
            if (pg) return quote_ident(c.enum_name);
            // SQLite has no enum types, so the labels are stored as text as wide as the longest
            // one, counted in bytes, unless the column states a length. The labels "open" and
            // "closed" give VARCHAR(6).
            std::size_t longest = 0;
            for (const auto& l : c.enum_labels) longest = std::max(longest, l.size());
            return "VARCHAR(" + std::to_string(c.length > 0 ? c.length : static_cast<int>(longest)) + ")";
        }
    }
    return "TEXT";
}

namespace {

std::string join_idents(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quote_ident(names[i]);
    }
    return out;
}

std::string create_table_sql(const TableDef& t, Dialect d) {
    const bool pg = d == Dialect::PostgreSQL;
    std::string sql = "CREATE TABLE IF NOT EXISTS " + quote_ident(t.name) + " (\n";
    std::vector<std::string> pk;
    bool first = true;
    for (const auto& c : t.columns) {
        if (!first) sql += ",\n";
        first = false;
        sql += "\t" + quote_ident(c.name) + " ";
        // The serial types stand in place of the column's type, as they bring their own integer
        // type and sequence default.
        if (pg && c.autoincrement) sql += c.type == ColumnType::BigInteger ? "BIGSERIAL" : "SERIAL";
        else sql += column_type_sql(c, d);
        // Key columns get NOT NULL spelled out because SQLite otherwise accepts NULL in a primary
        // key that is not an INTEGER one.
        if (!c.nullable || c.primary_key) sql += " NOT NULL";
        if (!c.server_default.empty()) sql += " DEFAULT " + c.server_default;
        if (c.primary_key) pk.push_back(c.name);
    }
    if (!pk.empty()) sql += ",\n\tPRIMARY KEY (" + join_idents(pk) + ")";
    // A column that is both unique and indexed is left out here, since declared_indexes gives it a
    // unique index that already enforces the rule.
    for (const auto& c : t.columns)
        if (c.unique && !c.index) sql += ",\n\tUNIQUE (" + quote_ident(c.name) + ")";
    for (const auto& u : t.uniques) {
        sql += ",\n\t";
        if (!u.name.empty()) sql += "CONSTRAINT " + quote_ident(u.name) + " ";
        sql += "UNIQUE (" + join_idents(u.columns) + ")";
    }
    for (const auto& c : t.columns) {
        // PostgreSQL refuses a reference to a table that does not exist yet, so create_all adds
        // the use_alter keys once every table is there. SQLite accepts such a reference inside
        // CREATE TABLE and has no ALTER TABLE that adds a foreign key, so there they are all
        // written inline.
        if (!c.foreign_key || (pg && c.foreign_key->use_alter)) continue;
        sql += ",\n\tFOREIGN KEY(" + quote_ident(c.name) + ") REFERENCES " +
               quote_ident(c.foreign_key->table) + " (" + quote_ident(c.foreign_key->column) + ")";
        if (!c.foreign_key->on_delete.empty()) sql += " ON DELETE " + c.foreign_key->on_delete;
    }
    sql += "\n)";
    return sql;
}

// Only the single quote needs doubling: it's becomes 'it''s'. Backslashes pass through unchanged,
// which is right for standard SQL strings.
std::string sql_literal(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// For PostgreSQL only, and needed before any statement that names the type. Several columns may
// share one type, so an existing type of that name is kept as it is, without comparing its labels.
void ensure_enum_type(Session& s, const ColumnDef& c) {
    auto r = s.execute("SELECT 1 FROM pg_type WHERE typname = ?", {c.enum_name});
    if (!r.empty()) return;
    std::string labels;
    for (std::size_t i = 0; i < c.enum_labels.size(); ++i) {
        if (i) labels += ", ";
        labels += sql_literal(c.enum_labels[i]);
    }
    s.execute("CREATE TYPE " + quote_ident(c.enum_name) + " AS ENUM (" + labels + ")");
}

// The SQL literal of a column's declared default (the database's own, else the value the server
// fills in); empty when it has none that a literal can carry.
std::string default_literal(const ColumnDef& c, Dialect d) {
    // A server default is SQL text already, such as a function call or a quoted literal, so it is
    // returned without quoting.
    if (!c.server_default.empty()) return c.server_default;
    // A new id or the current time differs from row to row, so no single literal can stand for it.
    // The empty answer makes repair_schema_columns leave such a required column alone.
    if (c.insert_default != InsertDefault::Value) return "";
    const Value& v = c.default_value;
    if (v.is_boolean()) {
        if (d == Dialect::SQLite) return v.get<bool>() ? "1" : "0";
        return v.get<bool>() ? "true" : "false";
    }
    if (v.is_number()) return v.dump();
    if (v.is_string()) return sql_literal(v.get<std::string>());
    if (v.is_object() || v.is_array()) return sql_literal(v.dump());
    return "";
}

std::string create_index_sql(const std::string& table, const IndexDef& ix) {
    return std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX " + quote_ident(ix.name) +
           " ON " + quote_ident(table) + " (" + join_idents(ix.columns) + ")";
}

}  // namespace

// Lists the indexes of single columns first and then the explicitly declared ones. An indexed
// column `email` of a table `users` gives ix_users_email. repair_schema_indexes recognises an
// index by this name alone, so changing the pattern would make it create a second index beside
// each existing one.
std::vector<IndexDef> declared_indexes(const TableDef& t) {
    std::vector<IndexDef> out;
    for (const auto& c : t.columns)
        if (c.index) out.push_back({"ix_" + t.name + "_" + c.name, {c.name}, c.unique});
    out.insert(out.end(), t.indexes.begin(), t.indexes.end());
    return out;
}

// Creates the tables that are missing and leaves existing ones as they are, so it can run at every
// start. The steps depend on each other: enum types before the tables that use them, then indexes,
// late foreign keys, and triggers with their first rows.
void create_all(Session& s) {
    const Dialect d = s.dialect();
    Transaction tx;
    auto existing = list_tables(s);
    std::set<std::string> have(existing.begin(), existing.end());
    std::vector<const TableDef*> created;
    for (const TableDef* t : registry().creation_order()) {
        if (have.count(t->name)) continue;
        created.push_back(t);
        if (d == Dialect::PostgreSQL)
            for (const auto& c : t->columns)
                if (c.type == ColumnType::Enum) ensure_enum_type(s, c);
        s.execute(create_table_sql(*t, d));
        for (const auto& ix : declared_indexes(*t)) s.execute(create_index_sql(t->name, ix));
    }
    // Only tables made in this run get their late keys. Adding one to an existing table would give
    // it another copy of the constraint at every call.
    if (d == Dialect::PostgreSQL)
        for (const TableDef* t : created)
            for (const auto& c : t->columns) {
                if (!c.foreign_key || !c.foreign_key->use_alter) continue;
                std::string sql = "ALTER TABLE " + quote_ident(t->name) + " ADD FOREIGN KEY(" + quote_ident(c.name) +
                                  ") REFERENCES " + quote_ident(c.foreign_key->table) + " (" +
                                  quote_ident(c.foreign_key->column) + ")";
                if (!c.foreign_key->on_delete.empty()) sql += " ON DELETE " + c.foreign_key->on_delete;
                s.execute(sql);
            }
    // This waits until all tables exist because the triggers for one table are set on others:
    // those that fill record_attachments sit on `records` and `fields`.
    for (const TableDef* t : created)
        for (const auto& sql : after_create_sql(t->name, d)) s.execute(sql);
    tx.commit();
    // Called even when no table was created, since an existing database may still lack the search
    // index or hold an incomplete one. It runs after the commit, outside the transaction that made
    // the tables.
    ensure_record_search(s);
}

std::vector<std::string> list_tables(Session& s) {
    std::vector<std::string> out;
    // The search index's tables hold derived data, not entities of the data model.
    for (auto& name : ddl::Inspector(s).tables())
        if (!is_record_search_table(name)) out.push_back(std::move(name));
    return out;
}

// Built on list_tables, so it answers false for the search index's own tables even when they
// exist.
bool table_exists(Session& s, const std::string& table) {
    auto all = list_tables(s);
    return std::find(all.begin(), all.end(), table) != all.end();
}

std::vector<ReflectedColumn> list_columns(Session& s, const std::string& table) {
    std::vector<ReflectedColumn> out;
    for (auto& c : ddl::Inspector(s).columns(table))
        out.push_back({std::move(c.name), std::move(c.type), c.nullable, std::move(c.default_sql),
                       c.pk != 0});
    return out;
}

std::vector<ReflectedIndex> list_indexes(Session& s, const std::string& table) {
    std::vector<ReflectedIndex> out;
    for (auto& ix : ddl::Inspector(s).indexes(table))
        out.push_back({std::move(ix.name), std::move(ix.columns), ix.unique});
    return out;
}

// Adds declared columns that existing tables lack and answers how many. Missing tables are not
// created. The statement carries the type and the default only, and a declared index on the new
// column is left to repair_schema_indexes, which skips it while the column is missing, so columns
// have to be repaired first.
int repair_schema_columns(Session& s) {
    auto tables = list_tables(s);
    std::set<std::string> have(tables.begin(), tables.end());
    int added = 0;
    for (const auto& t : registry().tables()) {
        if (!have.count(t.name)) continue;
        std::vector<ReflectedColumn> cols;
        try {
            cols = list_columns(s, t.name);
        } catch (const std::exception& e) {
            std::cout << "[Repair] ⚠️ 读取表 " << t.name << " 列信息失败，跳过: " << e.what() << std::endl;
            continue;
        }
        std::set<std::string> present;
        for (const auto& c : cols) present.insert(c.name);
        for (const auto& c : t.columns) {
            if (present.count(c.name) || c.primary_key) continue;
            // A required column is added only with the default its declaration gives, which
            // fills the existing rows; one without a default is left alone.
            const std::string fill = c.nullable ? "" : default_literal(c, s.dialect());
            // A nullable column is added bare and reads as NULL in old rows. A required one whose
            // default is false gets NOT NULL DEFAULT 0 on SQLite, because neither database adds a
            // NOT NULL column to a table with rows unless a default fills them.
            if (!c.nullable && fill.empty()) continue;
            try {
                // Each column has a transaction of its own, so one that fails is logged and the
                // columns already added stay.
                Transaction tx;
                if (s.dialect() == Dialect::PostgreSQL && c.type == ColumnType::Enum) ensure_enum_type(s, c);
                s.execute("ALTER TABLE " + quote_ident(t.name) + " ADD COLUMN " + quote_ident(c.name) + " " +
                          column_type_sql(c, s.dialect()) + (fill.empty() ? "" : " NOT NULL DEFAULT " + fill));
                tx.commit();
                ++added;
                std::cout << "[Repair] ✅ 已为表 " << t.name << " 补齐缺失列: " << c.name << std::endl;
            } catch (const std::exception& e) {
                std::cout << "[Repair] ⚠️ 为表 " << t.name << " 补齐列 " << c.name << " 失败: " << e.what()
                          << std::endl;
            }
        }
    }
    if (added > 0) std::cout << "[Repair] 共补齐 " << added << " 个缺失列" << std::endl;
    return added;
}

// Compares by name only: an index with the wanted name counts as present whatever columns it
// covers, and one with the same columns under another name does not.
int repair_schema_indexes(Session& s) {
    auto tables = list_tables(s);
    std::set<std::string> have(tables.begin(), tables.end());
    int added = 0;
    for (const auto& t : registry().tables()) {
        if (!have.count(t.name)) continue;
        const std::vector<IndexDef> wanted = declared_indexes(t);
        if (wanted.empty()) continue;
        std::set<std::string> names, columns;
        try {
            for (const auto& ix : list_indexes(s, t.name)) names.insert(ix.name);
            for (const auto& c : list_columns(s, t.name)) columns.insert(c.name);
        } catch (const std::exception& e) {
            std::cout << "[Repair] ⚠️ 读取表 " << t.name << " 索引信息失败，跳过: " << e.what() << std::endl;
            continue;
        }
        for (const auto& ix : wanted) {
            if (names.count(ix.name)) continue;
            // An index over a column the table lacks waits for the column.
            if (!std::all_of(ix.columns.begin(), ix.columns.end(),
                             [&](const std::string& c) { return columns.count(c) > 0; }))
                continue;
            try {
                // One transaction per index, so that a unique index refused because of duplicate
                // rows does not undo the others or stop the loop.
                Transaction tx;
                s.execute(create_index_sql(t.name, ix));
                tx.commit();
                ++added;
                std::cout << "[Repair] ✅ 已为表 " << t.name << " 补齐缺失索引: " << ix.name << std::endl;
            } catch (const std::exception& e) {
                std::cout << "[Repair] ⚠️ 为表 " << t.name << " 补齐索引 " << ix.name << " 失败: " << e.what()
                          << std::endl;
            }
        }
    }
    if (added > 0) std::cout << "[Repair] 共补齐 " << added << " 个缺失索引" << std::endl;
    return added;
}

std::optional<std::string> current_revision(Session& s) {
    // The table is looked for first because a failed SELECT would abort a transaction already open
    // on PostgreSQL. A missing table and an empty one both answer nothing.
    if (!table_exists(s, kRevisionTable)) return std::nullopt;
    auto r = s.execute(std::string("SELECT version_num FROM ") + kRevisionTable);
    if (r.empty()) return std::nullopt;
    return r.front().text("version_num");
}

void stamp_revision(Session& s, const std::string& revision) {
    Transaction tx;
    s.execute(std::string("CREATE TABLE IF NOT EXISTS ") + kRevisionTable +
              " (version_num VARCHAR(32) NOT NULL, CONSTRAINT alembic_version_pkc PRIMARY KEY (version_num))");
    // The primary key only prevents the same revision twice, so the old row must go first for the
    // table to hold a single revision. Both steps share one transaction, so that no other
    // connection finds the table empty in between.
    s.execute(std::string("DELETE FROM ") + kRevisionTable);
    s.execute(std::string("INSERT INTO ") + kRevisionTable + " (version_num) VALUES (?)", {revision});
    tx.commit();
}

// Deletes a row after everything its declared cascades lead to, children before parents, so
// foreign keys still hold at each step. Every child goes through the same function, so its own
// cascades are followed as well. A table that is not registered loses just the row itself. No
// transaction is opened here, so the caller's decides whether the whole tree goes at once.
void delete_with_cascades(Session& s, const std::string& table, const Value& id) {
    const TableDef* t = registry().find(table);
    if (t) {
        for (const auto& c : t->cascades) {
            const TableDef* child = registry().find(c.table);
            if (!child) continue;
            auto rows = s.execute("SELECT id FROM " + quote_ident(c.table) + " WHERE " + quote_ident(c.column) + " = ?",
                                  {id});
            for (const auto& row : rows.rows) delete_with_cascades(s, c.table, row[0]);
        }
    }
    s.execute("DELETE FROM " + quote_ident(table) + " WHERE id = ?", {id});
}

// ------------------------------------------------------------------ row mapping

namespace {

// The names are those of Python's types and serve only the text of an error.
const char* kind_name(const Value& v) {
    switch (v.type()) {
        case Value::value_t::boolean: return "bool";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: return "int";
        case Value::value_t::number_float: return "float";
        case Value::value_t::array: return "list";
        case Value::value_t::object: return "dict";
        default: return "object";
    }
}

// A text that is not JSON comes back as a JSON string holding it. `ok` lets the caller tell that
// apart from a document that really is a string.
Value parse_json_text(const std::string& text, bool* ok) {
    Value parsed;
    *ok = util::parse_stored_json(text, parsed);
    return *ok ? parsed : Value(text);
}

}  // namespace

// A plain spelling is returned untouched, another spelling that canonical_uuid accepts is
// rewritten to the canonical one, and anything else throws. This keeps one spelling per id in the
// database, on which comparing ids as text on SQLite depends.
Value check_uuid_value(const Value& v) {
    if (v.is_null()) return v;
    if (v.is_string()) {
        const std::string& text = v.get_ref<const std::string&>();
        if (util::is_plain_uuid(text)) return v;
        if (auto canonical = util::canonical_uuid(text)) return *canonical;
        throw DatabaseError(ErrorKind::Other, "Invalid UUID string: " + text, "StatementError");
    }
    throw DatabaseError(ErrorKind::Other, std::string("UUID value expected, got ") + kind_name(v), "StatementError");
}

// Compact output with non-ASCII characters left as UTF-8. Bytes that are not valid UTF-8 become
// U+FFFD, where the library's default would throw and fail the whole write.
std::string json_text(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

// Null goes through before anything else, so a null given for a JSON column is stored as SQL NULL
// and not as the text null, and on_write does not see it.
Value encode_cell(const ColumnDef& c, const Value& given) {
    if (given.is_null()) return given;
    Value written;
    if (c.on_write) written = c.on_write(given);
    // A reference to whichever value applies, so a large value without an on_write hook is not
    // copied. What the hook returns still goes through the conversion of its type below.
    const Value& v = c.on_write ? written : given;
    switch (c.type) {
        case ColumnType::Uuid: return check_uuid_value(v);
        case ColumnType::CompatJson:
        case ColumnType::Json: return json_text(v);
        case ColumnType::Boolean:
            if (v.is_number()) return v.get<double>() != 0;
            return v;
        default: return v;
    }
}

Value decode_cell(const ColumnDef& c, const Value& cell, Dialect d) {
    if (cell.is_null()) return cell;
    // Unlike on_write, this hook replaces the conversion by type altogether: it receives the raw
    // cell, and its result is final.
    if (c.on_read) return c.on_read(cell);
    switch (c.type) {
        case ColumnType::Uuid: {
            std::string text = cell.is_string() ? cell.get<std::string>() : cell.dump();
            auto canonical = util::canonical_uuid(text);
            if (!canonical)
                throw DatabaseError(ErrorKind::Other, "Invalid UUID string: " + text, "StatementError");
            return *canonical;
        }
        case ColumnType::Boolean:
            // SQLite has no boolean storage and gives 0 or 1, and PostgreSQL's text form is t or
            // f, so numbers and texts are both accepted.
            if (cell.is_number()) return cell.get<double>() != 0;
            if (cell.is_string()) {
                const std::string t = cell.get<std::string>();
                return t == "t" || t == "true" || t == "1";
            }
            return cell;
        case ColumnType::Json:
        case ColumnType::CompatJson: {
            if (!cell.is_string()) return cell;
            bool ok = false;
            Value parsed = parse_json_text(cell.get<std::string>(), &ok);
            // A PostgreSQL json string holding JSON text is parsed once more (the column's
            // document itself was the first text).
            if (ok && c.type == ColumnType::CompatJson && d == Dialect::PostgreSQL && parsed.is_string()) {
                bool again = false;
                Value inner = parse_json_text(parsed.get<std::string>(), &again);
                return again ? inner : parsed;
            }
            return parsed;
        }
        case ColumnType::Integer:
        case ColumnType::BigInteger:
            if (cell.is_string()) {
                // A text that does not start with a number, or whose number is outside 64 bits, is
                // handed back as it came instead of failing the whole row.
                try {
                    return std::stoll(cell.get<std::string>());
                } catch (...) {
                    return cell;
                }
            }
            return cell;
        default: return cell;
    }
}

Value decode_row(const TableDef& table, const Row& row, Dialect d) {
    Value out = Value::object();
    for (std::size_t i = 0; i < row.cells.size() && row.columns && i < row.columns->size(); ++i) {
        const std::string& name = (*row.columns)[i];
        // Columns the table does not declare, such as a computed one, are passed on undecoded
        // under their result name.
        const ColumnDef* c = table.column(name);
        out[name] = c ? decode_cell(*c, row.cells[i], d) : row.cells[i];
    }
    return out;
}

const TableDef& table_def(const std::string& table) {
    const TableDef* t = registry().find(table);
    if (!t) throw std::invalid_argument("unknown table: " + table);
    return *t;
}

namespace {

Value insert_default_for(const ColumnDef& c) {
    switch (c.insert_default) {
        case InsertDefault::NewUuid: return util::uuid4();
        case InsertDefault::Now: return util::db_time(util::now_utc());
        case InsertDefault::Value: return c.default_value;
        case InsertDefault::None: break;
    }
    return nullptr;
}

// The insert and update builders walk the declared columns, not the given keys, so without this
// check a misspelt name would be dropped silently and its value lost.
void check_known_columns(const TableDef& t, const Value& values) {
    if (!values.is_object()) throw std::invalid_argument("row values must be an object");
    for (auto it = values.begin(); it != values.end(); ++it)
        if (!t.column(it.key())) throw std::invalid_argument("unknown column " + t.name + "." + it.key());
}

}  // namespace

namespace {

// The column list, placeholders and bound values of a one-row insert of `values`, with every
// insert default filled in; `given` receives each stored column's value before encoding.
struct InsertParts {
    std::string names, marks;
    Params params;
};
InsertParts insert_parts(const TableDef& t, const Value& values,
                         std::vector<std::pair<const ColumnDef*, Value>>* given = nullptr) {
    check_known_columns(t, values);
    InsertParts out;
    for (const auto& c : t.columns) {
        Value v;
        // A null that is given explicitly counts as a value and suppresses the insert default. A
        // column with neither a value nor an insert default stays out of the statement, so the
        // database's own default applies.
        if (values.contains(c.name)) v = values.at(c.name);
        else if (c.insert_default != InsertDefault::None) v = insert_default_for(c);
        else continue;
        if (!out.names.empty()) {
            out.names += ", ";
            out.marks += ", ";
        }
        out.names += quote_ident(c.name);
        out.marks += "?";
        out.params.push_back(encode_cell(c, v));
        // The pair holds the cell as it was encoded for the statement, which prepare_insert
        // decodes again to foretell the stored row.
        if (given) given->emplace_back(&c, out.params.back());
    }
    return out;
}

}  // namespace

Value insert_row(Session& s, const std::string& table, const Value& values) {
    const TableDef& t = table_def(table);
    InsertParts parts = insert_parts(t, values);
    // An empty column list is not valid SQL, so a row without any value needs the DEFAULT VALUES
    // form. RETURNING * brings back the columns the database filled in by itself.
    std::string sql = parts.names.empty()
                          ? "INSERT INTO " + quote_ident(table) + " DEFAULT VALUES RETURNING *"
                          : "INSERT INTO " + quote_ident(table) + " (" + parts.names +
                                ") VALUES (" + parts.marks + ") RETURNING *";
    Result r = s.execute(sql, parts.params);
    if (r.empty()) return Value::object();
    return decode_row(t, r.front(), s.dialect());
}

// Builds the insert without running it, for a caller that executes it later. `row` is set only
// when the stored row can be known in advance.
PreparedInsert prepare_insert(const std::string& table, const Value& values) {
    const TableDef& t = table_def(table);
    std::vector<std::pair<const ColumnDef*, Value>> given;
    InsertParts parts = insert_parts(t, values, &given);
    PreparedInsert out;
    out.sql = parts.names.empty() ? "INSERT INTO " + quote_ident(table) + " DEFAULT VALUES"
                                  : "INSERT INTO " + quote_ident(table) + " (" + parts.names +
                                        ") VALUES (" + parts.marks + ")";
    out.params = std::move(parts.params);
    // The row as a file database gives it back: each bound value as stored, every other
    // column null; unknown where the database fills a column with a default of its own.
    Value row = Value::object();
    // insert_parts appends to `given` in the order of t.columns, so one cursor is enough. With
    // columns id, name and note, and the first two given, `at` goes from 0 to 2 and note becomes
    // null.
    std::size_t at = 0;
    for (const auto& c : t.columns) {
        if (at < given.size() && given[at].first == &c) {
            row[c.name] = decode_cell(c, given[at++].second, Dialect::SQLite);
        } else if (!c.server_default.empty()) {
            return out;
        } else {
            row[c.name] = nullptr;
        }
    }
    out.row = std::move(row);
    return out;
}

std::vector<Value> insert_rows(Session& s, const std::string& table,
                               const std::vector<Value>& rows) {
    const TableDef& t = table_def(table);
    std::vector<Value> out;
    if (rows.empty()) return out;
    // Every row is checked before the first statement runs, so a bad name in the last row does not
    // leave earlier rows inserted.
    for (const auto& row : rows) check_known_columns(t, row);
    const Value& first = rows.front();
    std::vector<const ColumnDef*> columns;
    std::string names;
    for (const auto& c : t.columns) {
        if (!first.contains(c.name) && c.insert_default == InsertDefault::None) continue;
        columns.push_back(&c);
        if (!names.empty()) names += ", ";
        names += quote_ident(c.name);
    }
    for (const auto& row : rows) {
        // Equal size, and every key present in the first row, together mean the same set of keys.
        // One statement has one column list, so the rows cannot differ in what they give.
        bool same = row.size() == first.size();
        for (auto it = row.begin(); same && it != row.end(); ++it) same = first.contains(it.key());
        if (!same) throw std::invalid_argument("rows of " + table + " give different columns");
    }
    // The ids are collected from the first bound value of each row, which works only when `id`
    // leads the columns. Otherwise rows are inserted one at a time, which keeps their order
    // without any matching.
    if (columns.empty() || columns.front()->name != "id") {
        for (const auto& row : rows) out.push_back(insert_row(s, table, row));
        return out;
    }

    // Ids are known before the insert, so the rows read back are put in the given order by them.
    auto key = [](const Value& id) {
        if (!id.is_string()) return id.dump();
        return util::canonical_uuid(id.get<std::string>()).value_or(id.get<std::string>());
    };
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    // At most 900 bound values per statement, below every database's limit.
    const std::size_t per_statement = std::max<std::size_t>(1, 900 / columns.size());
    std::unordered_map<std::string, Value> stored;
    for (std::size_t begin = 0; begin < rows.size(); begin += per_statement) {
        const std::size_t end = std::min(rows.size(), begin + per_statement);
        std::string sql = "INSERT INTO " + quote_ident(table) + " (" + names + ") VALUES ";
        Params params;
        params.reserve((end - begin) * columns.size());
        for (std::size_t i = begin; i < end; ++i) {
            sql += i == begin ? "(" : ", (";
            for (std::size_t k = 0; k < columns.size(); ++k) {
                const ColumnDef& c = *columns[k];
                sql += k == 0 ? "?" : ", ?";
                // Defaults are made anew for each row, so every row without an id gets its own.
                const Value v =
                    rows[i].contains(c.name) ? rows[i].at(c.name) : insert_default_for(c);
                if (k == 0) ids.push_back(key(v));
                params.push_back(encode_cell(c, v));
            }
            sql += ")";
        }
        Result r = s.execute(sql + " RETURNING *", params);
        for (const auto& row : r.rows) {
            Value v = decode_row(t, row, s.dialect());
            std::string id = key(v["id"]);
            stored.emplace(std::move(id), std::move(v));
        }
    }
    out.reserve(rows.size());
    // The databases do not promise that RETURNING follows the order of VALUES, so the result is
    // put together from `ids`. An id that did not come back yields an empty object, which keeps
    // positions aligned with the input.
    for (const auto& id : ids) {
        auto it = stored.find(id);
        out.push_back(it == stored.end() ? Value::object() : std::move(it->second));
    }
    return out;
}

namespace {

// Cells moved into a statement's parameters (each cell's parameter index kept) and moved back
// when the statement has run.
struct LentCells {
    std::vector<std::pair<std::string, Value>>& cells;
    Params& params;
    std::vector<std::pair<std::size_t, std::size_t>> lent;  // (cell, parameter)
    // Runs when the statement throws as well, so the caller has its cells back either way. It
    // writes from `params`, which must therefore be declared before this object and so outlive it.
    ~LentCells() {
        for (const auto& [cell, param] : lent) cells[cell].second = std::move(params[param]);
    }
    void lend(std::size_t cell) {
        // The position is noted before the push and kept as an index, because growing the vector
        // may move its elements.
        lent.emplace_back(cell, params.size());
        params.push_back(std::move(cells[cell].second));
    }
};

std::size_t cell_index(const std::vector<std::pair<std::string, Value>>& cells,
                       const std::string& name) {
    for (std::size_t i = 0; i < cells.size(); ++i)
        if (cells[i].first == name) return i;
    // The size of the list stands for "not found", and callers compare against it.
    return cells.size();
}

// The SET list of an update of `cells` (lent into `params`) and the columns set on every update.
std::string update_sets(const TableDef& t, LentCells& lent) {
    std::string sets;
    // Each turn adds one placeholder and one parameter, which keeps the two in step. A
    // set_on_update column takes the caller's value when there is one and the current time
    // otherwise: changing only `name` where `updated_at` is such a column gives "name" = ?,
    // "updated_at" = ?.
    for (const auto& c : t.columns) {
        const std::size_t given = cell_index(lent.cells, c.name);
        if (given == lent.cells.size() && !c.set_on_update) continue;
        if (!sets.empty()) sets += ", ";
        sets += quote_ident(c.name) + " = ?";
        if (given < lent.cells.size())
            lent.lend(given);
        else
            lent.params.push_back(encode_cell(c, util::db_time(util::now_utc())));
    }
    return sets;
}

}  // namespace

// Answers the number of rows changed, which is 0 for an unknown id. With nothing to set, no
// statement is run.
std::int64_t update_row(Session& s, const std::string& table, const Value& id, const Value& changes) {
    auto [sql, params] = update_sql(table, id, changes);
    return sql.empty() ? 0 : s.execute(sql, params).affected;
}

std::pair<std::string, Params> update_sql(const std::string& table, const Value& id,
                                          const Value& changes) {
    const TableDef& t = table_def(table);
    check_known_columns(t, changes);
    std::vector<std::pair<std::string, Value>> cells;
    for (const auto& c : t.columns)
        if (changes.contains(c.name)) cells.emplace_back(c.name, encode_cell(c, changes.at(c.name)));
    Params params;
    std::string sets;
    {
        LentCells lent{cells, params, {}};
        sets = update_sets(t, lent);
        lent.lent.clear();  // the statement keeps them
    }
    if (sets.empty()) return {};
    const ColumnDef* idc = t.column("id");
    // The id belongs to the last placeholder, so it is pushed after update_sets has added its
    // parameters. Encoding it like the column gives it the spelling in which ids are stored.
    params.push_back(idc ? encode_cell(*idc, id) : id);
    return {"UPDATE " + quote_ident(t.name) + " SET " + sets + " WHERE id = ?", std::move(params)};
}

// For values already in their stored form: they are bound without encode_cell and moved rather
// than copied, which matters for large JSON texts. `cells` is empty of its values only while the
// statement runs.
std::int64_t update_row_cells(Session& s, const std::string& table, const Value& id,
                              std::vector<std::pair<std::string, Value>>& cells) {
    const TableDef& t = table_def(table);
    Params params;
    LentCells lent{cells, params, {}};
    const std::string sets = update_sets(t, lent);
    if (sets.empty()) return 0;
    const ColumnDef* idc = t.column("id");
    params.push_back(idc ? encode_cell(*idc, id) : id);
    return s.execute("UPDATE " + quote_ident(t.name) + " SET " + sets + " WHERE id = ?", params)
        .affected;
}

void insert_row_cells(Session& s, const std::string& table,
                      std::vector<std::pair<std::string, Value>>& cells) {
    const TableDef& t = table_def(table);
    // Checked before anything is lent, so an unknown name throws with the cells untouched.
    for (const auto& cell : cells)
        if (!t.column(cell.first))
            throw std::invalid_argument("unknown column " + t.name + "." + cell.first);
    std::string names, marks;
    Params params;
    LentCells lent{cells, params, {}};
    for (const auto& c : t.columns) {
        // Lending moves a cell's value and leaves its name, so the search by name still works for
        // the later columns.
        const std::size_t given = cell_index(cells, c.name);
        if (given < cells.size())
            lent.lend(given);
        else if (c.insert_default != InsertDefault::None)
            params.push_back(encode_cell(c, insert_default_for(c)));
        else
            continue;
        if (!names.empty()) {
            names += ", ";
            marks += ", ";
        }
        names += quote_ident(c.name);
        marks += "?";
    }
    s.execute(names.empty()
                  ? "INSERT INTO " + quote_ident(table) + " DEFAULT VALUES"
                  : "INSERT INTO " + quote_ident(table) + " (" + names + ") VALUES (" + marks + ")",
              params);
}

// `where` and `order_by` go into the statement as SQL text, so values belong in bound parameters
// behind a ? and not in these strings. A limit of 0 or less means no limit.
std::string select_sql(const std::string& table, const std::string& where,
                       const std::string& order_by, int limit) {
    std::string sql = "SELECT * FROM " + quote_ident(table);
    if (!where.empty()) sql += " WHERE " + where;
    if (!order_by.empty()) sql += " ORDER BY " + order_by;
    if (limit > 0) sql += " LIMIT " + std::to_string(limit);
    return sql;
}

std::vector<Value> decode_rows(const std::string& table, const Result& r, Dialect d) {
    const TableDef& t = table_def(table);
    std::vector<Value> out;
    out.reserve(r.size());
    for (const auto& row : r.rows) out.push_back(decode_row(t, row, d));
    return out;
}

std::vector<Value> select_rows(Session& s, const std::string& table, const std::string& where, const Params& params,
                               const std::string& order_by, int limit) {
    auto read = [&] {
        return decode_rows(table, s.execute(select_sql(table, where, order_by, limit), params),
                           s.dialect());
    };
    // Rows of the tables that nearly every request looks up are served from the process's
    // copies while no change to them has committed since they were read.
    if (!watched_table(table) || !lookups_usable(s)) return read();
    constexpr std::size_t kMaxKeptRows = 200;
    static LookupCache copies(4096);
    // The key holds everything that decides the answer, starting with the database, because this
    // one cache serves every database the process has open.
    std::string key = std::to_string(database_serial(s.database()));
    key += '\n';
    key += table;
    key += '\n';
    key += where;
    key += '\n';
    key += order_by;
    key += '\n';
    key += std::to_string(limit);
    for (const auto& p : params) {
        // Texts as they are (any bytes), with their length; other values as JSON.
        if (p.is_string()) {
            const auto& text = p.get_ref<const std::string&>();
            // The length keeps neighbouring texts apart: "a" and "b" give s1:a and s1:b on two
            // lines, while the single text made of those same characters would start with s6. The
            // letter s separates the text "5" from the number 5.
            key += "\ns" + std::to_string(text.size()) + ':';
            key += text;
        } else {
            key += '\n';
            key += p.dump();
        }
    }
    if (auto kept = copies.find(key)) return std::vector<Value>(kept->begin(), kept->end());
    // Taken before the rows are read. Taken afterwards, it could already count a change that
    // committed during the read, and the older rows would be kept as if they were current.
    const std::uint64_t generation = lookup_generation();
    std::vector<Value> rows = read();
    // Long lists (a page of users) are read afresh each time rather than kept.
    if (rows.size() <= kMaxKeptRows) copies.put(key, generation, Value(rows));
    return rows;
}

// Answers a null value when there is no such row. The read goes through select_rows, so a watched
// table may be answered from the kept copies. A text that is no UUID at all is not treated as
// absent: encode_cell throws for it.
Value find_row(Session& s, const std::string& table, const Value& id) {
    const TableDef& t = table_def(table);
    const ColumnDef* idc = t.column("id");
    // An id is looked up as written: a spelling that only the lenient parse accepts (a
    // "urn:uuid:" name) matches no stored row on either database.
    if (idc && idc->type == ColumnType::Uuid && id.is_string() && util::is_uuid(id.get<std::string>()) &&
        !util::is_plain_uuid(id.get<std::string>()))
        return Value();
    auto rows = select_rows(s, table, "id = ?", {idc ? encode_cell(*idc, id) : id}, "", 1);
    return rows.empty() ? Value() : rows.front();
}

}  // namespace quorvel::store
