// The search of a table's records for a piece of text, as SQL on a row of `records`, in the
// dialect of the session's database.
//
//   store::RecordSearchSql q = store::record_search_sql(s.dialect(), "%apple%", field_ids);
//   s.execute("SELECT id, " + q.unreadable + " FROM records WHERE table_id = ? AND " + q.selects,
//   ...);
#pragma once

#include <string>
#include <vector>

#include "store/database.h"

namespace quorvel::store {

struct RecordSearchSql {
    // Holds for the rows whose value of one of the fields has a text that contains the query,
    // letter case ignored, and for the rows whose stored values the database cannot read.
    std::string selects;
    Params params;
    // 1 for a row whose stored values the database cannot read, else 0.
    std::string unreadable;
};

// A value's text is the one the database's own JSON functions give (JSON text for lists and
// objects); `pattern` is the query escaped for LIKE with "\", between two "%". `fields` holds at
// least one field id.
RecordSearchSql record_search_sql(Dialect d, const std::string& pattern,
                                  const std::vector<std::string>& fields);

}  // namespace quorvel::store
