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

// Adds the missing nullable columns of existing tables; prints what it does.
// Returns the number of columns added.
int repair_schema_columns(Session& s);

// The one-row revision table.
extern const char* const kRevisionTable;
std::optional<std::string> current_revision(Session& s);
void stamp_revision(Session& s, const std::string& revision);

// Deletes the row of `table` with id `id` and, first, every row that a declared cascade
// carries with it, recursively; identical on every database.
void delete_with_cascades(Session& s, const std::string& table, const Value& id);

}  // namespace quorvel::store
