// The search of a table's records for a piece of text, as SQL on a row of `records`, in the
// dialect of the session's database; and the search index that answers most searches without
// reading the records.
//
//   store::RecordSearchSql q = store::record_search_sql(s.dialect(), "%apple%", field_ids);
//   s.execute("SELECT id, " + q.unreadable + " FROM records WHERE table_id = ? AND " + q.selects,
//   ...);
//
// The index keeps one row per record in `record_search`: its table, its creation time and its
// search text, the text of each of its table's fields' values as the search above reads it,
// lower-cased by the database's own LOWER and joined by U+001F (null when the database cannot
// read the stored values). Triggers on `records` keep the row in step with every write of a
// record, in the same transaction, whoever writes it (on SQLite a batch may leave its rows'
// texts to go into the full-text index after it commits: defer_record_search_index). A field added or removed changes which
// values a table's texts should hold: triggers on `fields` then mark the table stale, and its
// searches go to the scan until its texts are rebuilt. SQLite looks the text up in an FTS5
// table with the trigram tokenizer (case-sensitive, as the texts are already lower case);
// PostgreSQL with a pg_trgm GIN index, whose LIKE is checked again on the text itself.
#pragma once

#include <cstdint>
#include <optional>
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

// Whether the index can answer a query exactly: at least 3 characters (a trigram), without
// U+001F (the separator of the texts) or U+0000.
bool record_search_indexable(const std::string& query);

// Whether the table's searches over all of its fields may use the index: the index exists and
// the table's texts are not stale.
bool record_search_ready(Session& s, const std::string& table_id);

// SELECT of `id`, `created_at` and `bad` (1 for a record whose stored values the database
// cannot read, which every search reads and skips) over the table's records the index finds
// for the query (`rows`, `params`); the same in two parts, each without `bad`: the matches
// (`matches`, `match_params`) and the unreadable records (`unreadable`, `unreadable_params`).
// `probe` (with `probe_params`) holds for a row `s` of record_search whose text matches the
// query: the test of one row read by its record id, without the index.
struct RecordSearchIndexSql {
    std::string rows;
    Params params;
    std::string matches;
    Params match_params;
    std::string unreadable;
    Params unreadable_params;
    std::string probe;
    Params probe_params;
};
RecordSearchIndexSql record_search_index_sql(Dialect d, const std::string& table_id,
                                             const std::string& query,
                                             const std::string& like_pattern);

// Writes the table's search texts again from its records and fields, and clears its stale mark
// (unless a field changed meanwhile).
void rebuild_record_search(Session& s, const std::string& table_id);

// SQLite: the version of the order of the table's records, moved on by every record inserted
// into, deleted from or moved out of the table (by any connection or process), not by changed
// values. Nothing on PostgreSQL, or where the index's tables are missing.
std::optional<std::int64_t> record_order_version(Session& s, const std::string& table_id);

// PostgreSQL: the number of records of a table and a version of its set of records (changed by
// every record added to or removed from it, or moved in its order, by any process), kept by
// the database's triggers in the writing transactions. Nothing on SQLite or where the table of
// counts is missing. Read the version before reading the rows it vouches for.
struct RecordCount {
    std::int64_t total = 0;
    std::int64_t version = 0;
};
std::optional<RecordCount> record_count(Session& s, const std::string& table_id);

// SQLite: within an open write transaction, makes the search rows of the records it inserts
// from now on until end_deferred_record_search_index wait outside the full-text index, so that a
// large batch holds the database's one writer only for its rows; searches read those rows one by
// one until index_pending_record_search, after the commit, puts their texts into the index in
// short transactions of their own. False (and nothing deferred) on PostgreSQL, whose index is
// kept in step by every writer at once, or where the index's tables are missing.
bool defer_record_search_index(Session& s);
void end_deferred_record_search_index(Session& s);
// SQLite: within an open write transaction, while the object lives, an update of records'
// values leaves their search texts as they are, for an update that changes no member naming a
// field of the record's table (the text holds those members alone), so that a large value's
// text is not read again to find nothing changed. Nothing on PostgreSQL.
class KeptSearchTexts {
  public:
    explicit KeptSearchTexts(Session& s);
    ~KeptSearchTexts();
    KeptSearchTexts(const KeptSearchTexts&) = delete;
    KeptSearchTexts& operator=(const KeptSearchTexts&) = delete;

  private:
    Session* s_ = nullptr;
};
// Puts the texts pending when it starts into the full-text index and answers how many; nothing
// on PostgreSQL. Each transaction indexes a chunk of about 512 KiB of texts, and further chunks
// while no prompt writer (not a store::BulkWrite) of another owner waits for the writer's turn
// in this process, up to a few tenths of a second.
std::size_t index_pending_record_search(Session& s);
// Within the open write transaction (a batch's, after its rows): indexes the pending texts
// chunk by chunk until a prompt writer of another owner waits, so that a batch written while
// no one waits for a quick answer leaves nothing for searches to read one by one; answers how
// many.
std::size_t index_record_search_within(Session& s);

// Creates the index with its triggers and fills it from the stored records when it is missing
// or incomplete (a database of an earlier release, or a table rebuilt without its triggers).
// On PostgreSQL without the pg_trgm extension the texts are kept without their GIN index.
void ensure_record_search(Session& s);

// The tables of the index (derived data, not entities of the data model).
bool is_record_search_table(const std::string& name);

}  // namespace quorvel::store
