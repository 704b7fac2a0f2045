// Table declarations: one declaration per table drives schema creation, reflection-based
// column repair and row mapping, so the three never drift apart.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/database.h"

namespace quorvel::store {

enum class ColumnType {
    Uuid,        // native uuid on PostgreSQL, text of at most 36 characters elsewhere
    CompatJson,  // json on PostgreSQL, plain text elsewhere
    Json,        // the generic JSON type
    String,      // VARCHAR(length)
    Text,
    Integer,
    BigInteger,
    Float,
    Boolean,
    DateTime,  // with time zone unless `timezone` is false
    Date,
    Enum,  // see ColumnDef::enum_name / enum_labels
};

struct ForeignKey {
    std::string table;
    std::string column = "id";
    std::string on_delete;  // "CASCADE", "SET NULL", or empty
    // Added after every table exists (two tables that refer to each other); on SQLite, which
    // checks nothing at creation, it stays inline.
    bool use_alter = false;
};

// A default filled in by the server when a row is inserted without the column.
enum class InsertDefault { None, NewUuid, Now, Value };

struct ColumnDef {
    std::string name;
    ColumnType type = ColumnType::Text;
    int length = 0;  // String and Enum
    bool nullable = true;
    bool primary_key = false;
    bool autoincrement = false;  // integer primary keys assigned by the database
    bool unique = false;
    bool index = false;
    std::optional<ForeignKey> foreign_key;
    bool timezone = true;             // DateTime only
    std::string enum_name;            // PostgreSQL type name of a native enum
    std::vector<std::string> enum_labels;
    std::string server_default;       // SQL literal applied by the database
    InsertDefault insert_default = InsertDefault::None;
    Value default_value;              // for InsertDefault::Value
    bool set_on_update = false;       // updated_at: set on every update
    // Optional conversions of a non-null value on its way in and out (a column type of its own,
    // such as a role kept in lower case); either may throw to refuse the value.
    std::function<Value(const Value&)> on_write;
    std::function<Value(const Value&)> on_read;

    // Chainable setters, so declarations read like the schema they describe.
    ColumnDef& not_null() { nullable = false; return *this; }
    ColumnDef& pk() { primary_key = true; nullable = false; return *this; }
    ColumnDef& serial() { autoincrement = true; return pk(); }
    ColumnDef& uniq() { unique = true; return *this; }
    ColumnDef& idx() { index = true; return *this; }
    ColumnDef& fk(std::string target, std::string rule = "", std::string target_column = "id") {
        foreign_key = ForeignKey{std::move(target), std::move(target_column), std::move(rule), false};
        return *this;
    }
    ColumnDef& fk_after(std::string target, std::string rule = "") {
        foreign_key = ForeignKey{std::move(target), "id", std::move(rule), true};
        return *this;
    }
    ColumnDef& no_tz() { timezone = false; return *this; }
    ColumnDef& new_uuid() { insert_default = InsertDefault::NewUuid; return *this; }
    ColumnDef& now() { insert_default = InsertDefault::Now; return *this; }
    ColumnDef& on_update() { set_on_update = true; return *this; }
    ColumnDef& def(Value v) { insert_default = InsertDefault::Value; default_value = std::move(v); return *this; }
};

struct IndexDef {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
};

struct UniqueDef {
    std::string name;  // empty: unnamed constraint
    std::vector<std::string> columns;
};

// A child table whose rows go with a parent row deleted through the data layer.
struct CascadeDef {
    std::string table;
    std::string column;
};

struct TableDef {
    std::string name;
    std::vector<ColumnDef> columns;
    std::vector<IndexDef> indexes;
    std::vector<UniqueDef> uniques;
    std::vector<CascadeDef> cascades;

    const ColumnDef* column(std::string_view name) const;
};

// Column builders, so declarations read like the schema they describe.
ColumnDef col(std::string name, ColumnType type, int length = 0);

// The registry of every table the program knows, in registration order.
class Registry {
public:
    void add(TableDef table);
    const std::vector<TableDef>& tables() const { return tables_; }
    const TableDef* find(std::string_view name) const;
    // Tables ordered so that every foreign-key target comes before the tables that refer to it.
    std::vector<const TableDef*> creation_order() const;

private:
    std::vector<TableDef> tables_;
};

Registry& registry();

// SQL spelling of a column's type in a dialect.
std::string column_type_sql(const ColumnDef& c, Dialect d);
std::string quote_ident(std::string_view name);
// An SQL condition that holds when the database's own JSON functions can read the document in
// JSON column `column` (a name our declarations hold): on SQLite, valid JSON they can parse (at
// most 1000 levels deep); on PostgreSQL, a document without a text holding U+0000, which they
// cannot turn into text.
std::string json_readable_sql(Dialect d, std::string_view column);

// Every index a declaration gives: "ix_{table}_{column}" for each indexed column, then the
// table's further indexes.
std::vector<IndexDef> declared_indexes(const TableDef& t);

// Creates every declared table (and PostgreSQL enum type and index) that does not exist yet.
void create_all(Session& s);

struct ReflectedColumn {
    std::string name;
    std::string type;
    bool nullable = true;
    std::string default_sql;
    bool primary_key = false;
};
struct ReflectedIndex {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
};

std::vector<std::string> list_tables(Session& s);
std::vector<ReflectedColumn> list_columns(Session& s, const std::string& table);
std::vector<ReflectedIndex> list_indexes(Session& s, const std::string& table);
bool table_exists(Session& s, const std::string& table);

// Adds the missing nullable columns of existing tables, and the missing required ones whose
// declaration gives a default (filled with it); prints what it does.
// Returns the number of columns added.
int repair_schema_columns(Session& s);

// Creates the declared indexes that existing tables lack (by name), once the table has their
// columns; prints what it does. Returns the number of indexes created.
int repair_schema_indexes(Session& s);

// The one-row revision table.
extern const char* const kRevisionTable;
std::optional<std::string> current_revision(Session& s);
void stamp_revision(Session& s, const std::string& revision);

// Deletes the row of `table` with id `id` and, first, every row that a declared cascade
// carries with it, recursively; identical on every database.
void delete_with_cascades(Session& s, const std::string& table, const Value& id);

// ------------------------------------------------------------------ row mapping
// Rows travel as JSON objects keyed by column name. Writing converts each value to what the
// column stores; reading converts the stored cell back (booleans as booleans, JSON columns
// parsed, identifiers checked), identically on every database.

// The check of a value written into an identifier column: null and UUID texts that every
// database takes as they are pass unchanged (a text is not rewritten into canonical form); the
// other parseable spellings (a "urn:uuid:" name, hyphens elsewhere), which PostgreSQL's uuid
// input refuses, are bound in canonical form; any other text fails with
// "Invalid UUID string: {value}", any other kind with an error naming the kind.
Value check_uuid_value(const Value& v);
// JSON text of a value as the JSON columns store it (characters outside ASCII unescaped).
std::string json_text(const Value& v);
// The value bound for `v` written into column `c`.
Value encode_cell(const ColumnDef& c, const Value& v);
// The value of a stored cell of column `c`.
Value decode_cell(const ColumnDef& c, const Value& cell, Dialect d);
// A result row of `table` as a JSON object (columns the table does not declare pass as they are).
Value decode_row(const TableDef& table, const Row& row, Dialect d);

// Inserts a row: the given columns, plus every insert default (new UUID, current time, value)
// for columns not given. Unknown column names fail. Returns the stored row as read back.
Value insert_row(Session& s, const std::string& table, const Value& values);
// A one-row insert worked out before it runs (outside the transaction that runs it): the
// statement without results, and `row`, the stored row as insert_row would read it back from a
// SQLite file (null where the database fills a column itself: insert_row is then the way).
struct PreparedInsert {
    std::string sql;
    Params params;
    Value row;
};
PreparedInsert prepare_insert(const std::string& table, const Value& values);
// Inserts several rows as insert_row does, with multi-row statements (a few round trips for
// many rows). Every row gives the same columns. Returns the stored rows in the given order.
std::vector<Value> insert_rows(Session& s, const std::string& table,
                               const std::vector<Value>& rows);
// Updates the row whose id is `id` with the given columns and the columns set on every update.
// Returns the number of rows changed.
std::int64_t update_row(Session& s, const std::string& table, const Value& id, const Value& changes);
// The statement update_row runs for these arguments ("" when it sets nothing): for writes that
// go out together (Session::execute_batch).
std::pair<std::string, Params> update_sql(const std::string& table, const Value& id,
                                          const Value& changes);
// update_row with cells already encoded (encode_cell), given as (column, cell) in any order;
// columns set on every update that are not given are set as update_row sets them.
// The cells are lent to the statement, not copied: moved into its parameters and given back
// once it has run (also when it fails), so a large text is held once and may be bound again.
std::int64_t update_row_cells(Session& s, const std::string& table, const Value& id,
                              std::vector<std::pair<std::string, Value>>& cells);
// insert_row with cells already encoded (encode_cell), given as (column, cell) in any order and
// lent as update_row_cells lends them; columns not given get their insert defaults. Nothing is
// read back (a large row is not read and decoded again).
void insert_row_cells(Session& s, const std::string& table,
                      std::vector<std::pair<std::string, Value>>& cells);
// Rows of `table` matching a WHERE text (with ? placeholders; empty for all rows), optionally
// ordered ("ORDER BY ..." text of declared column names) and limited (0: no limit).
std::vector<Value> select_rows(Session& s, const std::string& table, const std::string& where = "",
                               const Params& params = {}, const std::string& order_by = "", int limit = 0);
// The statement select_rows runs for these arguments (the same text each time, so that a
// connection keeps it prepared), and its result's rows as select_rows answers them: for reads
// that go out together (Session::execute_batch).
std::string select_sql(const std::string& table, const std::string& where = "",
                       const std::string& order_by = "", int limit = 0);
std::vector<Value> decode_rows(const std::string& table, const Result& r, Dialect d);
// The row with that id, or null.
Value find_row(Session& s, const std::string& table, const Value& id);
// The table's declaration; fails for a table that is not declared.
const TableDef& table_def(const std::string& table);

}  // namespace quorvel::store
