/*
 * Turns a compact column notation into CREATE TABLE and CREATE INDEX statements for SQLite or
 * PostgreSQL, and reads the live schema back from the database's catalog. Declarations go through
 * parse_column and table into create_table, which joins the output of column_sql and
 * foreign_key_sql into one statement. In the other direction Inspector fills the Live records with
 * catalog rows. On SQLite, reflect gathers these into a LiveTable, which rebuild hands to its
 * caller to change and then writes out as a new table that takes over the rows and the name of the
 * old one.
 */
#include "store/ddl.h"

#include <algorithm>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace quorvel::store::ddl {

namespace {

// Empty pieces are kept: "a,,b" gives three parts and an empty input gives one empty part. The
// result therefore has at least one element, and callers may read the first without a check.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::string part;
    for (char ch : s) {
        if (ch == sep) {
            out.push_back(part);
            part.clear();
        } else {
            part += ch;
        }
    }
    out.push_back(part);
    return out;
}

std::string join_quoted(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + quote(names[i]);
    return out;
}

// Accepts ASCII digits only, so "-5" and "1.5" are not numbers here. An empty text is refused,
// which keeps a bare "s" from passing as a string type without a length.
bool is_number(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// SQLite reports no constraint names; they are read from the statement that made the table.
struct NamedConstraint {
    // True for UNIQUE, false for FOREIGN KEY; the pattern below matches no other kind.
    bool unique = false;
    std::string name;
    std::vector<std::string> columns;
};

// `c`: a connection, or what an Inspector reads through.
template <class Source>
std::vector<NamedConstraint> named_constraints(Source& c, const std::string& table) {
    // The list stays empty when the table is missing or has no stored statement. Constraints
    // declared without a name do not match and are left out, so callers keep an empty name for
    // them.
    std::vector<NamedConstraint> out;
    auto r = c.execute("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
    if (r.empty() || r.front().is_null("sql")) return out;
    const std::string sql = r.front().text("sql");
    // Group 1 is a quoted name, group 2 a bare one, group 3 the kind and group 4 the text between
    // the parentheses. Being static, the expression is compiled once per instantiation of the
    // template.
    static const std::regex pattern(
        R"re(CONSTRAINT\s+(?:"((?:[^"]|"")+)"|(\w+))\s+(UNIQUE|FOREIGN\s+KEY)\s*\(([^)]*)\))re",
        std::regex::icase);
    for (std::sregex_iterator it(sql.begin(), sql.end(), pattern), end; it != end; ++it) {
        NamedConstraint nc;
        nc.name = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
        // Undoes the doubling that quote applies: a""b becomes a"b. The search resumes one past
        // the quote that was kept, so that quote is not paired again with the one after it.
        for (std::size_t at = nc.name.find("\"\""); at != std::string::npos;
             at = nc.name.find("\"\"", at + 1))
            nc.name.erase(at, 1);
        // The pattern ignores case, so the keyword may start with "u" or "U". The cast is needed
        // because toupper is undefined for negative char values.
        nc.unique = std::toupper(static_cast<unsigned char>((*it)[3].str()[0])) == 'U';
        for (auto col : split((*it)[4].str(), ',')) {
            col.erase(std::remove_if(col.begin(), col.end(),
                                     [](char ch) {
                                         return ch == '"' || ch == ' ' || ch == '\t' || ch == '\n';
                                     }),
                      col.end());
            nc.columns.push_back(col);
        }
        out.push_back(std::move(nc));
    }
    return out;
}

}  // namespace

// A quote inside the name is doubled, since a single one would end the identifier early: a"b
// becomes "a""b".
std::string quote(std::string_view ident) {
    std::string out = "\"";
    for (char ch : ident) {
        if (ch == '"') out += '"';
        out += ch;
    }
    return out + "\"";
}

// The same doubling for string values, with single quotes: it's becomes 'it''s'.
std::string literal(std::string_view text) {
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'') out += '\'';
        out += ch;
    }
    return out + "'";
}

// Words are separated by whitespace, so neither a default nor an enum label can contain a space.
// Name and type must come first; flags may follow in any order, and a repeated d=, fk= or fkn=
// replaces the earlier value. An unknown type or flag throws std::logic_error, so a typing mistake
// in a declaration does not pass silently.
Column parse_column(std::string_view notation) {
    std::istringstream in{std::string(notation)};
    Column c;
    std::string type;
    if (!(in >> c.name >> type))
        throw std::logic_error("bad column notation: " + std::string(notation));
    if (type == "uuid")
        c.kind = Kind::Uuid;
    else if (type == "guuid")
        c.kind = Kind::GenericUuid;
    else if (type == "text")
        c.kind = Kind::Text;
    else if (type == "int")
        c.kind = Kind::Integer;
    else if (type == "bigint")
        c.kind = Kind::BigInteger;
    else if (type == "bool")
        c.kind = Kind::Boolean;
    else if (type == "json")
        c.kind = Kind::Json;
    else if (type == "jtext")
        c.kind = Kind::JsonText;
    else if (type == "ts")
        c.kind = Kind::Time;
    else if (type == "tz")
        c.kind = Kind::TimeTz;
    else if (type[0] == 's' && is_number(type.substr(1))) {
        // "s64" becomes a length of 64. A number too large for int makes stoi throw
        // std::out_of_range, which is itself a std::logic_error.
        c.kind = Kind::String;
        c.length = std::stoi(type.substr(1));
    } else if (type.rfind("enum:", 0) == 0) {
        // "enum:color:red,green" gives three parts: the prefix, the type name color and the label
        // list. A colon inside a label would make a fourth part and is rejected.
        auto parts = split(type, ':');
        if (parts.size() != 3) throw std::logic_error("bad enum notation: " + type);
        c.kind = Kind::Enum;
        c.enum_name = parts[1];
        c.labels = split(parts[2], ',');
    } else {
        throw std::logic_error("unknown column type: " + type);
    }
    std::string word;
    // "pk" also makes the column not null, with no need for "!". A "d=" with nothing after it
    // leaves the token empty, which means no default.
    while (in >> word) {
        if (word == "!")
            c.nullable = false;
        else if (word == "pk")
            c.primary_key = true, c.nullable = false;
        else if (word == "uq")
            c.unique = true;
        else if (word == "ix")
            c.index = true;
        else if (word.rfind("d=", 0) == 0)
            c.default_token = word.substr(2);
        else if (word.rfind("fkn=", 0) == 0)
            c.fk_name = word.substr(4);
        else if (word.rfind("fk=", 0) == 0) {
            // "fk=users:SETNULL" gives the table users and the rule SET NULL, written as one word
            // because a space would end the flag. Another rule is kept as spelled, and without one
            // the rule stays empty.
            auto parts = split(word.substr(3), ':');
            c.fk_table = parts[0];
            if (parts.size() > 1) c.fk_rule = parts[1] == "SETNULL" ? "SET NULL" : parts[1];
        } else {
            throw std::logic_error("unknown column flag: " + word);
        }
    }
    return c;
}

// Every index and unique entry must contain a colon, because the pieces are taken by position.
Table table(std::string name, std::vector<std::string> columns, std::vector<std::string> indexes,
            std::vector<std::string> uniques) {
    Table t;
    t.name = std::move(name);
    for (const auto& n : columns) t.columns.push_back(parse_column(n));
    for (const auto& n : indexes) {
        // Name and columns are counted from the end, so "ix_a:x,y" and "u:ix_a:x,y" share the same
        // code. Only the second has three parts and a leading "u", which makes it unique.
        auto parts = split(n, ':');
        Index ix;
        ix.unique = parts.size() == 3 && parts[0] == "u";
        ix.name = parts[parts.size() - 2];
        ix.columns = split(parts.back(), ',');
        t.indexes.push_back(std::move(ix));
    }
    for (const auto& n : uniques) {
        auto parts = split(n, ':');
        // ":x,y" splits into an empty first part, which leaves the constraint unnamed.
        t.uniques.push_back(Index{parts[0], split(parts[1], ','), true});
    }
    return t;
}

std::string type_sql(const Column& c, Dialect d) {
    const bool pg = d == Dialect::PostgreSQL;
    switch (c.kind) {
        case Kind::Uuid:
            return pg ? "UUID" : "VARCHAR(36)";
        case Kind::GenericUuid:
            return pg ? "UUID" : "CHAR(32)";
        case Kind::String:
            return "VARCHAR(" + std::to_string(c.length) + ")";
        case Kind::Text:
            return "TEXT";
        case Kind::Integer:
            return "INTEGER";
        case Kind::BigInteger:
            return "BIGINT";
        case Kind::Boolean:
            return "BOOLEAN";
        case Kind::Json:
            return "JSON";
        case Kind::JsonText:
            return pg ? "JSON" : "VARCHAR";
        case Kind::Time:
            return pg ? "TIMESTAMP WITHOUT TIME ZONE" : "DATETIME";
        case Kind::TimeTz:
            return pg ? "TIMESTAMP WITH TIME ZONE" : "DATETIME";
        case Kind::Enum: {
            // PostgreSQL refuses a column whose type does not exist yet, so create_table makes the
            // enum types before the table.
            if (pg) return quote(c.enum_name);
            // Labels on and paused give VARCHAR(6). The length is counted in bytes, which for
            // non-ASCII labels is more than the number of characters.
            std::size_t longest = 0;
            for (const auto& l : c.labels) longest = std::max(longest, l.size());
            return "VARCHAR(" + std::to_string(longest) + ")";
        }
    }
    return "TEXT";
}

// The token alone decides the form and the column's kind is not consulted: "now" becomes
// CURRENT_TIMESTAMP on a text column too.
std::string default_sql(const Column& c, Dialect d) {
    const std::string& t = c.default_token;
    if (t == "now") return "CURRENT_TIMESTAMP";
    if (t == "true" || t == "false") {
        // SQLite keeps booleans as integers, so the default is written as the number that would be
        // stored.
        if (d == Dialect::SQLite) return t == "true" ? "1" : "0";
        return t;
    }
    // Only plain digits go out unquoted; a token such as "-1" ends up as the literal '-1'.
    if (is_number(t)) return t;
    return literal(t);
}

// Key, unique and foreign-key flags are not written here; create_table adds them as clauses after
// the columns.
std::string column_sql(const Column& c, Dialect d) {
    std::string out = quote(c.name) + " " + type_sql(c, d);
    if (!c.nullable) out += " NOT NULL";
    // The check must come first, because default_sql would turn an empty token into the literal ''
    // and so give the column a default.
    if (!c.default_token.empty()) out += " DEFAULT " + default_sql(c, d);
    return out;
}

// The reference goes to the column "id", so the target table must have one. The rule is inserted
// unquoted and has to be valid SQL as it stands.
std::string foreign_key_sql(const Column& c) {
    std::string out;
    if (!c.fk_name.empty()) out += "CONSTRAINT " + quote(c.fk_name) + " ";
    out += "FOREIGN KEY(" + quote(c.name) + ") REFERENCES " + quote(c.fk_table) + " (\"id\")";
    if (!c.fk_rule.empty()) out += " ON DELETE " + c.fk_rule;
    return out;
}

// ------------------------------------------------------------------ introspection

std::vector<std::string> Inspector::tables() {
    std::vector<std::string> out;
    // SQLite's own tables, such as sqlite_sequence, are left out. On PostgreSQL the table type
    // filter leaves out views, and only the current schema is read.
    Result r = c_.dialect() == Dialect::SQLite
                   ? c_.execute(
                         "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                         "'sqlite_%' ORDER BY name",
                         {})
                   : c_.execute(
                         "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                         "current_schema() AND table_type = 'BASE TABLE' ORDER BY table_name",
                         {});
    // Read by position because the two queries name their column differently.
    for (const auto& row : r.rows) out.push_back(row[0].get<std::string>());
    return out;
}

// The comparison is exact, so a name that differs only in case counts as missing, although SQLite
// itself would accept it.
bool Inspector::has_table(const std::string& t) {
    auto all = tables();
    return std::find(all.begin(), all.end(), t) != all.end();
}

// A missing table gives an empty list rather than an error; reflect relies on this to detect it.
std::vector<LiveColumn> Inspector::columns(const std::string& t) {
    std::vector<LiveColumn> out;
    if (c_.dialect() == Dialect::SQLite) {
        auto r = c_.execute(
            "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {t});
        for (const auto& row : r.rows)
            out.push_back({row.text("name"), row.text("type"), row.integer("notnull") == 0,
                           row.text("dflt_value"), static_cast<int>(row.integer("pk"))});
        return out;
    }
    auto r = c_.execute(
        "SELECT c.column_name, c.data_type, c.udt_name, c.is_nullable, c.column_default, "
        "c.character_maximum_length FROM information_schema.columns c WHERE c.table_schema = "
        "current_schema() AND c.table_name = ? ORDER BY c.ordinal_position",
        {t});
    for (const auto& row : r.rows) {
        LiveColumn c;
        c.name = row.text("column_name");
        const std::string dt = row.text("data_type");
        // The standard view shows enum types only as USER-DEFINED, and their real name is in
        // udt_name. A length is appended afterwards, so character varying with 64 reads "character
        // varying(64)". The key position is not queried here and stays 0.
        c.type = dt == "USER-DEFINED" ? row.text("udt_name") : dt;
        if (!row.is_null("character_maximum_length"))
            c.type += "(" + std::to_string(row.integer("character_maximum_length")) + ")";
        c.nullable = row.text("is_nullable") == "YES";
        c.default_sql = row.text("column_default");
        out.push_back(std::move(c));
    }
    return out;
}

bool Inspector::has_column(const std::string& t, const std::string& column) {
    for (const auto& c : columns(t))
        if (c.name == column) return true;
    return false;
}

std::vector<LiveIndex> Inspector::indexes(const std::string& t) {
    std::vector<LiveIndex> out;
    if (c_.dialect() == Dialect::SQLite) {
        // The join brings in the CREATE INDEX text. Indexes SQLite makes itself for UNIQUE and
        // PRIMARY KEY have no such text, and reflect uses this to tell them apart.
        auto r = c_.execute(
            "SELECT l.name, l.\"unique\", m.sql FROM pragma_index_list(?) l LEFT JOIN "
            "sqlite_master m ON m.type = 'index' AND m.name = l.name",
            {t});
        for (const auto& row : r.rows) {
            LiveIndex ix{row.text("name"), {}, row.integer("unique") != 0, row.text("sql")};
            auto cols =
                c_.execute("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {ix.name});
            for (const auto& c : cols.rows) ix.columns.push_back(c.text("name"));
            out.push_back(std::move(ix));
        }
        return out;
    }
    // WITH ORDINALITY keeps each column's position within the index. An expression in an index has
    // column number 0, which matches no attribute, so it does not appear among the columns.
    auto r = c_.execute(
        "SELECT i.relname AS name, ix.indisunique AS is_unique, a.attname AS col FROM pg_class t "
        "JOIN pg_index ix ON t.oid = ix.indrelid JOIN pg_class i ON i.oid = ix.indexrelid "
        "JOIN LATERAL unnest(ix.indkey) WITH ORDINALITY AS k(attnum, ord) ON true "
        "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum "
        "JOIN pg_namespace n ON n.oid = t.relnamespace "
        "WHERE t.relname = ? AND n.nspname = current_schema() ORDER BY i.relname, k.ord",
        {t});
    for (const auto& row : r.rows) {
        const std::string name = row.text("name");
        // Rows are sorted by index name, so the columns of one index are adjacent and a change of
        // name starts a new entry: rows (ix_a, x) and (ix_a, y) become one index over x and y.
        if (out.empty() || out.back().name != name)
            out.push_back({name, {}, row.boolean("is_unique"), ""});
        out.back().columns.push_back(row.text("col"));
    }
    return out;
}

bool Inspector::has_index(const std::string& t, const std::string& name) {
    for (const auto& ix : indexes(t))
        if (ix.name == name) return true;
    return false;
}

std::vector<LiveForeignKey> Inspector::foreign_keys(const std::string& t) {
    std::vector<LiveForeignKey> out;
    if (c_.dialect() == Dialect::SQLite) {
        auto r = c_.execute(
            "SELECT id, seq, \"table\", \"from\", \"to\", on_delete FROM "
            "pragma_foreign_key_list(?) ORDER BY id, seq",
            {t});
        std::int64_t current = -1;
        for (const auto& row : r.rows) {
            if (row.integer("id") != current) {
                current = row.integer("id");
                std::string rule = row.text("on_delete");
                // No action is represented by an empty rule, which makes rebuild leave out the ON
                // DELETE clause.
                if (rule == "NO ACTION") rule.clear();
                out.push_back({"", {}, row.text("table"), {}, rule});
            }
            out.back().columns.push_back(row.text("from"));
            out.back().ref_columns.push_back(row.text("to"));
        }
        // Reported newest first; keep the order of the declaration.
        std::reverse(out.begin(), out.end());
        // Names are matched to keys by their column lists. Each name goes to the first key still
        // without one, so two constraints over the same columns receive their names in turn
        // instead of one overwriting the other.
        for (const auto& nc : named_constraints(c_, t))
            for (auto& fk : out)
                if (!nc.unique && fk.name.empty() && fk.columns == nc.columns) {
                    fk.name = nc.name;
                    break;
                }
        return out;
    }
    // Both column lists are aggregated in key order, so the first local column pairs with the
    // first referenced one, and so on after the split.
    auto r = c_.execute(
        "SELECT con.conname, con.confdeltype::text AS rule, ref.relname AS ref_table, "
        "(SELECT string_agg(a.attname, ',' ORDER BY k.ord) FROM unnest(con.conkey) WITH ORDINALITY "
        "k(attnum, ord) JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.attnum) "
        "AS cols, "
        "(SELECT string_agg(a.attname, ',' ORDER BY k.ord) FROM unnest(con.confkey) WITH "
        "ORDINALITY "
        "k(attnum, ord) JOIN pg_attribute a ON a.attrelid = con.confrelid AND a.attnum = k.attnum) "
        "AS "
        "ref_cols FROM pg_constraint con JOIN pg_class t ON t.oid = con.conrelid "
        "JOIN pg_namespace n ON n.oid = t.relnamespace JOIN pg_class ref ON ref.oid = "
        "con.confrelid "
        "WHERE con.contype = 'f' AND t.relname = ? AND n.nspname = current_schema() ORDER BY "
        "con.conname",
        {t});
    for (const auto& row : r.rows) {
        const std::string code = row.text("rule");
        // These are the one-letter codes of pg_constraint. The code for no action falls through to
        // an empty rule, matching the SQLite branch.
        std::string rule = code == "c"   ? "CASCADE"
                           : code == "n" ? "SET NULL"
                           : code == "d" ? "SET DEFAULT"
                           : code == "r" ? "RESTRICT"
                                         : "";
        out.push_back({row.text("conname"), split(row.text("cols"), ','), row.text("ref_table"),
                       split(row.text("ref_cols"), ','), rule});
    }
    return out;
}

std::vector<Index> Inspector::unique_constraints(const std::string& t) {
    std::vector<Index> out;
    // Origin "u" selects indexes that come from a UNIQUE constraint, leaving out primary keys and
    // those made by CREATE INDEX.
    auto r = c_.execute(
        "SELECT name FROM pragma_index_list(?) WHERE origin = 'u' ORDER BY seq DESC", {t});
    const auto named = named_constraints(c_, t);
    for (const auto& row : r.rows) {
        Index u;
        u.unique = true;
        auto info =
            c_.execute("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {row.text("name")});
        for (const auto& c : info.rows) u.columns.push_back(c.text("name"));
        // Linked by column list, as for foreign keys. Without a match the name stays empty and
        // rebuild writes the constraint unnamed.
        for (const auto& nc : named)
            if (nc.unique && nc.columns == u.columns) u.name = nc.name;
        out.push_back(std::move(u));
    }
    return out;
}

// Ordered by enumsortorder because a label added later can be placed before existing ones.
// create_table takes an empty result to mean that the type has yet to be made.
std::vector<std::string> Inspector::enum_labels(const std::string& type) {
    std::vector<std::string> out;
    auto r = c_.execute(
        "SELECT e.enumlabel FROM pg_enum e JOIN pg_type t ON t.oid = e.enumtypid JOIN pg_namespace "
        "n "
        "ON n.oid = t.typnamespace WHERE t.typname = ? AND n.nspname = current_schema() ORDER BY "
        "e.enumsortorder",
        {type});
    for (const auto& row : r.rows) out.push_back(row[0].get<std::string>());
    return out;
}

// ------------------------------------------------------------------ statements

void create_index(Connection& c, const std::string& table, const Index& ix) {
    // There is no IF NOT EXISTS, so an index name already in use is an error for the database.
    c.execute(std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX " + quote(ix.name) +
                  " ON " + quote(table) + " (" + join_quoted(ix.columns) + ")",
              {});
}

void create_table(Connection& c, const Table& t) {
    const Dialect d = c.dialect();
    if (d == Dialect::PostgreSQL) {
        Inspector in(c);
        for (const auto& col : t.columns) {
            // An existing type is kept without comparing its labels. The catalog is read again for
            // each enum column, so when two columns share a type the second finds the one just
            // created.
            if (col.kind != Kind::Enum || !in.enum_labels(col.enum_name).empty()) continue;
            std::string labels;
            for (const auto& l : col.labels) labels += (labels.empty() ? "" : ", ") + literal(l);
            c.execute("CREATE TYPE " + quote(col.enum_name) + " AS ENUM (" + labels + ")", {});
        }
    }
    std::string sql = "CREATE TABLE " + quote(t.name) + " (\n\t";
    std::vector<std::string> parts, pk;
    for (const auto& col : t.columns) {
        parts.push_back(column_sql(col, d));
        if (col.primary_key) pk.push_back(col.name);
    }
    // Written as one clause for the whole table, so several "pk" columns form a composite key in
    // the order of their declaration.
    if (!pk.empty()) parts.push_back("PRIMARY KEY (" + join_quoted(pk) + ")");
    // A column that is both unique and indexed is skipped here; the unique index made below
    // enforces the rule, and a constraint would add a second index.
    for (const auto& col : t.columns)
        if (col.unique && !col.index) parts.push_back("UNIQUE (" + quote(col.name) + ")");
    for (const auto& u : t.uniques)
        parts.push_back((u.name.empty() ? "" : "CONSTRAINT " + quote(u.name) + " ") + "UNIQUE (" +
                        join_quoted(u.columns) + ")");
    for (const auto& col : t.columns)
        if (!col.fk_table.empty()) parts.push_back(foreign_key_sql(col));
    for (std::size_t i = 0; i < parts.size(); ++i) sql += (i ? ",\n\t" : "") + parts[i];
    c.execute(sql + "\n)", {});
    // Indexes need the table to exist. The name is derived from table and column: owner in notes
    // gives ix_notes_owner.
    for (const auto& col : t.columns)
        if (col.index)
            create_index(c, t.name, Index{"ix_" + t.name + "_" + col.name, {col.name}, col.unique});
    for (const auto& ix : t.indexes) create_index(c, t.name, ix);
}

// The pointer refers into the columns vector, so adding or removing columns can invalidate it. A
// name that is not found gives nullptr.
LiveColumn* LiveTable::column(std::string_view n) {
    for (auto& c : columns)
        if (c.name == n) return &c;
    return nullptr;
}

LiveTable reflect(Connection& c, const std::string& table) {
    Inspector in(c);
    LiveTable t;
    t.name = table;
    t.columns = in.columns(table);
    if (t.columns.empty()) throw std::runtime_error("no such table: " + table);
    t.uniques = in.unique_constraints(table);
    t.foreign_keys = in.foreign_keys(table);
    // Indexes without text belong to constraints and come back with them when the new table is
    // created; only the others need their statement run again.
    for (const auto& ix : in.indexes(table))
        if (!ix.sql.empty()) t.index_sql.push_back(ix.sql);
    return t;
}

void rebuild(Connection& c, const std::string& table,
             const std::function<void(LiveTable&)>& change) {
    LiveTable live = reflect(c, table);
    // Taken before the change runs, because the row copy needs to know which columns the old table
    // really has.
    std::vector<std::string> before;
    for (const auto& col : live.columns) before.push_back(col.name);
    change(live);

    const std::string temp = "_rebuild_" + table;
    std::vector<std::string> parts;
    std::vector<std::pair<int, std::string>> pk;
    for (const auto& col : live.columns) {
        // Type and default are written back as SQLite reported them, so a caller adding a column
        // must supply SQL text. A column declared without a type stays without one.
        std::string def = quote(col.name) + (col.type.empty() ? "" : " " + col.type);
        if (!col.nullable) def += " NOT NULL";
        if (!col.default_sql.empty()) def += " DEFAULT " + col.default_sql;
        parts.push_back(def);
        if (col.pk) pk.emplace_back(col.pk, col.name);
    }
    // Key order can differ from column order: with a at position 2 and b at position 1, the sort
    // yields PRIMARY KEY ("b", "a").
    std::sort(pk.begin(), pk.end());
    if (!pk.empty()) {
        std::vector<std::string> names;
        for (auto& p : pk) names.push_back(p.second);
        parts.push_back("PRIMARY KEY (" + join_quoted(names) + ")");
    }
    for (const auto& u : live.uniques)
        parts.push_back((u.name.empty() ? "" : "CONSTRAINT " + quote(u.name) + " ") + "UNIQUE (" +
                        join_quoted(u.columns) + ")");
    for (const auto& fk : live.foreign_keys) {
        std::string def = fk.name.empty() ? "" : "CONSTRAINT " + quote(fk.name) + " ";
        def += "FOREIGN KEY(" + join_quoted(fk.columns) + ") REFERENCES " + quote(fk.ref_table) +
               " (" + join_quoted(fk.ref_columns) + ")";
        if (!fk.on_delete.empty()) def += " ON DELETE " + fk.on_delete;
        parts.push_back(def);
    }
    std::string sql = "CREATE TABLE " + quote(temp) + " (\n\t";
    for (std::size_t i = 0; i < parts.size(); ++i) sql += (i ? ",\n\t" : "") + parts[i];
    // A table left under the temporary name would make the CREATE below fail.
    c.execute("DROP TABLE IF EXISTS " + quote(temp), {});
    c.execute(sql + "\n)", {});

    // Only names present both before and after are copied. If a, b, c becomes a, c, d, then a and
    // c are copied and d takes its default, so a new NOT NULL column without a default fails once
    // there are rows. A renamed column counts as one removed and one added, and its values are not
    // carried over.
    std::vector<std::string> common;
    for (const auto& name : before)
        if (live.column(name)) common.push_back(name);
    const std::string cols = join_quoted(common);
    c.execute(
        "INSERT INTO " + quote(temp) + " (" + cols + ") SELECT " + cols + " FROM " + quote(table),
        {});
    // Dropping the old table frees its name and the names of its indexes. With foreign keys
    // enforced, SQLite would first delete its rows, and that could cascade into the tables that
    // refer to it.
    c.execute("DROP TABLE " + quote(table), {});
    // A foreign key from the table to itself was written with the final name, so it points to the
    // right table again after this step.
    c.execute("ALTER TABLE " + quote(temp) + " RENAME TO " + quote(table), {});
    // The saved statements name the final table and can run only after the rename. When a change
    // removes a column, it must also remove or edit the statements that use it.
    for (const auto& ix : live.index_sql) c.execute(ix, {});
}

}  // namespace quorvel::store::ddl
