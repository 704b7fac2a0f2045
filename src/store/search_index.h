// The records' search index: the texts of each record's members broken into trigrams, so that a
// search for a piece of text reads the few records that can hold it instead of every record.
// The database keeps it in step with every write of `records` in the same transaction: on
// PostgreSQL a pg_trgm index over an expression of the stored values; on SQLite an FTS5 table
// filled by triggers. Where the database offers neither, searches read every record.
//
//   store::ensure_record_search_index(s);  // with the schema; fills it from the stored records
//   store::SqlCondition c = store::record_search_match(s, "apple", "%apple%", field_ids);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/database.h"

namespace quorvel::store {

// Creates the index when it is missing and the database offers one, filled from the records
// already stored. Never fails: without the means (no pg_trgm, no FTS5, no right to create the
// extension) it leaves the records without index.
void ensure_record_search_index(Session& s);
// Removes the index and what keeps it in step.
void drop_record_search_index(Session& s);

struct SqlCondition {
    std::string sql;
    Params params;
};
// The condition on a row of `records` that a search for `query` selects: its stored values are
// readable (record_unreadable_sql) and the text of its value of one of `fields` contains the
// query, letter case ignored. A value's text is the one the database's own JSON functions give
// (JSON text for lists and objects); `pattern` is the query escaped for LIKE with "\", between
// two "%". Where the index can narrow the search it reads only the records it names.
SqlCondition record_search_match(Session& s, const std::string& query, const std::string& pattern,
                                 const std::vector<std::string>& fields);
// The condition on a row of `records` whose stored values the database's JSON functions cannot
// read.
std::string record_unreadable_sql(Dialect d);

}  // namespace quorvel::store
