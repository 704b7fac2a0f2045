#include "store/record_search.h"

#include "store/schema.h"

namespace quorvel::store {

namespace {

std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    return out;
}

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
