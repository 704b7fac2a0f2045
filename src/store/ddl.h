// Schema statements for the revision chain: a compact column notation written out per dialect,
// introspection of the live database over one connection, and the SQLite copy-and-rename
// rebuild for every change SQLite cannot make with ALTER TABLE.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"

namespace quorvel::store::ddl {

enum class Kind {
    Uuid,         // uuid on PostgreSQL, VARCHAR(36) on SQLite
    GenericUuid,  // uuid on PostgreSQL, CHAR(32) on SQLite
    String,       // VARCHAR(length)
    Text,
    Integer,
    BigInteger,
    Boolean,
    Json,
    JsonText,  // JSON on PostgreSQL, VARCHAR on SQLite
    Time,      // without time zone
    TimeTz,
    Enum,  // a named type on PostgreSQL, VARCHAR of the longest label on SQLite
};

struct Column {
    std::string name;
    Kind kind = Kind::Text;
    int length = 0;
    bool nullable = true;
    bool primary_key = false;
    bool unique = false;
    bool index = false;
    std::string default_token;  // "now", "true", "false", a number or a text; empty: none
    std::string fk_table;
    std::string fk_rule;  // "CASCADE", "SET NULL" or empty
    std::string fk_name;
    std::string enum_name;
    std::vector<std::string> labels;
};

// One column in the notation "name type [!] [pk] [uq] [ix] [d=default] [fk=table[:RULE]]
// [fkn=name]". Types: uuid, guuid, sN (text of N), text, int, bigint, bool, json, jtext, ts, tz,
// enum:name:label,label,... ("!" means not null; RULE is CASCADE or SETNULL).
Column parse_column(std::string_view notation);

struct Index {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
};

struct Table {
    std::string name;
    std::vector<Column> columns;
    std::vector<Index> indexes;  // besides those of indexed columns
    std::vector<Index> uniques;  // unique constraints (name may be empty)
};

// A table from column notations, indexes "name:col,col" ("u:name:col,col" for a unique one) and
// unique constraints "name:col,col" (":col,col" for an unnamed one).
Table table(std::string name, std::vector<std::string> columns,
            std::vector<std::string> indexes = {}, std::vector<std::string> uniques = {});

std::string quote(std::string_view ident);
std::string literal(std::string_view text);
std::string type_sql(const Column& c, Dialect d);
// The DEFAULT expression of a column that has a default.
std::string default_sql(const Column& c, Dialect d);
// "name" TYPE [NOT NULL] [DEFAULT ...]
std::string column_sql(const Column& c, Dialect d);
std::string foreign_key_sql(const Column& c);

// ------------------------------------------------------------------ introspection

struct LiveColumn {
    std::string name;
    std::string type;  // as the database spells it ("VARCHAR(64)", "character varying(64)", "uuid")
    bool nullable = true;
    std::string default_sql;
    int pk = 0;  // position in the primary key, 0 when not part of it
};

struct LiveIndex {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
    std::string sql;  // SQLite: the statement that made it; empty for constraints' own indexes
};

struct LiveForeignKey {
    std::string name;  // empty on SQLite, which does not report it
    std::vector<std::string> columns;
    std::string ref_table;
    std::vector<std::string> ref_columns;
    std::string on_delete;  // "CASCADE", "SET NULL", ...; empty for no action
};

class Inspector {
  public:
    explicit Inspector(Connection& c)
        : c_{c.dialect(),
             [&c](std::string_view sql, const Params& p) { return c.execute(sql, p); }} {}
    // Reads through the session's statements (schema repair and the tools that report tables).
    explicit Inspector(Session& s)
        : c_{s.dialect(),
             [&s](std::string_view sql, const Params& p) { return s.execute(sql, p); }} {}
    std::vector<std::string> tables();
    bool has_table(const std::string& t);
    std::vector<LiveColumn> columns(const std::string& t);
    bool has_column(const std::string& t, const std::string& column);
    std::vector<LiveIndex> indexes(const std::string& t);
    bool has_index(const std::string& t, const std::string& name);
    std::vector<LiveForeignKey> foreign_keys(const std::string& t);
    // SQLite: the table's unique constraints (with the name its declaration gave, if any).
    std::vector<Index> unique_constraints(const std::string& t);
    // PostgreSQL: the labels of an enum type in their order; empty when the type is missing.
    std::vector<std::string> enum_labels(const std::string& type);

  private:
    // What the reads go through: a connection, or a session that leases one.
    struct Reader {
        Dialect kind;
        std::function<Result(std::string_view, const Params&)> run;
        Dialect dialect() const { return kind; }
        Result execute(std::string_view sql, const Params& params) const {
            return run(sql, params);
        }
    };
    Reader c_;
};

// ------------------------------------------------------------------ statements

// Creates the table, its PostgreSQL enum types when missing, and its indexes.
void create_table(Connection& c, const Table& t);
void create_index(Connection& c, const std::string& table, const Index& ix);

// SQLite: the live shape of a table, changed by the caller and written back by `rebuild`.
struct LiveTable {
    std::string name;
    std::vector<LiveColumn> columns;
    std::vector<Index> uniques;
    std::vector<LiveForeignKey> foreign_keys;
    std::vector<std::string> index_sql;  // statements that re-create the named indexes

    LiveColumn* column(std::string_view n);
};
LiveTable reflect(Connection& c, const std::string& table);

// SQLite copy-and-rename: a new table with the changed declaration, the rows copied (columns of
// the same name), the old table dropped, the new one renamed and its indexes made again. Runs
// inside the caller's transaction; foreign-key enforcement must be off.
void rebuild(Connection& c, const std::string& table,
             const std::function<void(LiveTable&)>& change);

}  // namespace quorvel::store::ddl
