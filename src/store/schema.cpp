#include "store/schema.h"

#include <algorithm>
#include <iostream>
#include <set>

namespace quorvel::store {

const char* const kRevisionTable = "schema_revision";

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

std::vector<const TableDef*> Registry::creation_order() const {
    std::vector<const TableDef*> out;
    std::set<std::string> placed, visiting;
    std::function<void(const TableDef&)> visit = [&](const TableDef& t) {
        if (placed.count(t.name) || visiting.count(t.name)) return;
        visiting.insert(t.name);
        for (const auto& c : t.columns)
            if (c.foreign_key && c.foreign_key->table != t.name)
                if (const TableDef* target = find(c.foreign_key->table)) visit(*target);
        visiting.erase(t.name);
        placed.insert(t.name);
        out.push_back(&t);
    };
    for (const auto& t : tables_) visit(t);
    return out;
}

Registry& registry() {
    static Registry r;
    return r;
}

std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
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
        if (pg && c.autoincrement) sql += c.type == ColumnType::BigInteger ? "BIGSERIAL" : "SERIAL";
        else sql += column_type_sql(c, d);
        if (!c.nullable || c.primary_key) sql += " NOT NULL";
        if (!c.server_default.empty()) sql += " DEFAULT " + c.server_default;
        if (c.primary_key) pk.push_back(c.name);
    }
    if (!pk.empty()) sql += ",\n\tPRIMARY KEY (" + join_idents(pk) + ")";
    for (const auto& c : t.columns)
        if (c.unique && !c.index) sql += ",\n\tUNIQUE (" + quote_ident(c.name) + ")";
    for (const auto& u : t.uniques) {
        sql += ",\n\t";
        if (!u.name.empty()) sql += "CONSTRAINT " + quote_ident(u.name) + " ";
        sql += "UNIQUE (" + join_idents(u.columns) + ")";
    }
    for (const auto& c : t.columns) {
        if (!c.foreign_key) continue;
        sql += ",\n\tFOREIGN KEY(" + quote_ident(c.name) + ") REFERENCES " +
               quote_ident(c.foreign_key->table) + " (" + quote_ident(c.foreign_key->column) + ")";
        if (!c.foreign_key->on_delete.empty()) sql += " ON DELETE " + c.foreign_key->on_delete;
    }
    sql += "\n)";
    return sql;
}

std::string sql_literal(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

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

}  // namespace

void create_all(Session& s) {
    const Dialect d = s.dialect();
    Transaction tx;
    auto existing = list_tables(s);
    std::set<std::string> have(existing.begin(), existing.end());
    for (const TableDef* t : registry().creation_order()) {
        if (have.count(t->name)) continue;
        if (d == Dialect::PostgreSQL)
            for (const auto& c : t->columns)
                if (c.type == ColumnType::Enum) ensure_enum_type(s, c);
        s.execute(create_table_sql(*t, d));
        for (const auto& c : t->columns) {
            if (!c.index) continue;
            std::string name = "ix_" + t->name + "_" + c.name;
            s.execute(std::string("CREATE ") + (c.unique ? "UNIQUE " : "") + "INDEX " + quote_ident(name) +
                      " ON " + quote_ident(t->name) + " (" + quote_ident(c.name) + ")");
        }
        for (const auto& ix : t->indexes)
            s.execute(std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX " + quote_ident(ix.name) +
                      " ON " + quote_ident(t->name) + " (" + join_idents(ix.columns) + ")");
    }
    tx.commit();
}

std::vector<std::string> list_tables(Session& s) {
    std::vector<std::string> out;
    Result r = s.dialect() == Dialect::SQLite
                   ? s.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")
                   : s.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
                               "AND table_type = 'BASE TABLE' ORDER BY table_name");
    for (const auto& row : r.rows) out.push_back(row[0].get<std::string>());
    return out;
}

bool table_exists(Session& s, const std::string& table) {
    auto all = list_tables(s);
    return std::find(all.begin(), all.end(), table) != all.end();
}

std::vector<ReflectedColumn> list_columns(Session& s, const std::string& table) {
    std::vector<ReflectedColumn> out;
    if (s.dialect() == Dialect::SQLite) {
        auto r = s.execute("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {table});
        for (const auto& row : r.rows) {
            ReflectedColumn c;
            c.name = row.text("name");
            c.type = row.text("type");
            c.nullable = row.integer("notnull") == 0;
            c.default_sql = row.text("dflt_value");
            c.primary_key = row.integer("pk") != 0;
            out.push_back(std::move(c));
        }
    } else {
        auto r = s.execute(
            "SELECT c.column_name, c.data_type, c.udt_name, c.is_nullable, c.column_default, c.character_maximum_length "
            "FROM information_schema.columns c WHERE c.table_schema = current_schema() AND c.table_name = ? "
            "ORDER BY c.ordinal_position",
            {table});
        for (const auto& row : r.rows) {
            ReflectedColumn c;
            c.name = row.text("column_name");
            std::string dt = row.text("data_type");
            c.type = dt == "USER-DEFINED" ? row.text("udt_name") : dt;
            if (!row.is_null("character_maximum_length"))
                c.type += "(" + std::to_string(row.integer("character_maximum_length")) + ")";
            c.nullable = row.text("is_nullable") == "YES";
            c.default_sql = row.text("column_default");
            out.push_back(std::move(c));
        }
    }
    return out;
}

std::vector<ReflectedIndex> list_indexes(Session& s, const std::string& table) {
    std::vector<ReflectedIndex> out;
    if (s.dialect() == Dialect::SQLite) {
        auto r = s.execute("SELECT name, \"unique\" FROM pragma_index_list(?)", {table});
        for (const auto& row : r.rows) {
            ReflectedIndex ix;
            ix.name = row.text("name");
            ix.unique = row.integer("unique") != 0;
            auto cols = s.execute("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {ix.name});
            for (const auto& c : cols.rows) ix.columns.push_back(c.text("name"));
            out.push_back(std::move(ix));
        }
    } else {
        auto r = s.execute(
            "SELECT i.relname AS name, ix.indisunique AS is_unique, a.attname AS col "
            "FROM pg_class t JOIN pg_index ix ON t.oid = ix.indrelid JOIN pg_class i ON i.oid = ix.indexrelid "
            "JOIN LATERAL unnest(ix.indkey) WITH ORDINALITY AS k(attnum, ord) ON true "
            "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum "
            "JOIN pg_namespace n ON n.oid = t.relnamespace "
            "WHERE t.relname = ? AND n.nspname = current_schema() ORDER BY i.relname, k.ord",
            {table});
        for (const auto& row : r.rows) {
            std::string name = row.text("name");
            if (out.empty() || out.back().name != name) {
                out.push_back({name, {}, row.boolean("is_unique")});
            }
            out.back().columns.push_back(row.text("col"));
        }
    }
    return out;
}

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
            if (present.count(c.name) || !c.nullable || c.primary_key) continue;
            try {
                Transaction tx;
                s.execute("ALTER TABLE " + quote_ident(t.name) + " ADD COLUMN " + quote_ident(c.name) + " " +
                          column_type_sql(c, s.dialect()));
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

std::optional<std::string> current_revision(Session& s) {
    if (!table_exists(s, kRevisionTable)) return std::nullopt;
    auto r = s.execute(std::string("SELECT version_num FROM ") + kRevisionTable);
    if (r.empty()) return std::nullopt;
    return r.front().text("version_num");
}

void stamp_revision(Session& s, const std::string& revision) {
    Transaction tx;
    s.execute(std::string("CREATE TABLE IF NOT EXISTS ") + kRevisionTable +
              " (version_num VARCHAR(32) NOT NULL, CONSTRAINT schema_revision_pkc PRIMARY KEY (version_num))");
    s.execute(std::string("DELETE FROM ") + kRevisionTable);
    s.execute(std::string("INSERT INTO ") + kRevisionTable + " (version_num) VALUES (?)", {revision});
    tx.commit();
}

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

}  // namespace quorvel::store
