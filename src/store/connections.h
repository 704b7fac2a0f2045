// The two kinds of connection behind Database's pool, and what they share. Internal to
// store/: the rest of the server reaches a database through Database, Session and Atomic.
#pragma once

#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "store/database.h"

struct sqlite3;

namespace quorvel::store {

// The text a parameter value is sent or bound as: texts as they are, true/false, numbers in
// full precision, lists and objects as JSON.
std::string parameter_text(const Value& v);

// Whether `sql`, past leading blanks, starts with one of the upper-case `words` (in any case).
bool starts_with_any(std::string_view sql, std::initializer_list<std::string_view> words);

// A batch of rows for an INSERT of one row of placeholders ("INSERT ... VALUES (?, ..., ?)" with
// nothing after the row) runs as INSERTs of many rows each: each statement's fixed cost (a
// round trip, a statement journal, statement-level triggers) is then paid once per group of
// rows. Triggers of each row still run, in order, and a failing row fails its statement.
struct MultiRowInsert {
    std::size_t width = 0;          // placeholders of one row; 0: the text is not such an INSERT
    std::size_t per_statement = 0;  // rows of one multi-row statement
};
// How `sql` splits `rows` into multi-row INSERTs binding at most `max_bound` values each; a width
// of 0 when it does not (another statement, fewer than two rows, rows of other sizes).
MultiRowInsert plan_multi_row_insert(std::string_view sql, const std::vector<Params>& rows,
                                     std::size_t max_bound);
// The text of `sql` (a one-row INSERT) inserting `n` rows.
std::string multi_row_insert_text(std::string_view sql, std::size_t n);

// ---------------------------------------------------------------- SQLite

// SQLite keeps memory statistics under one process-wide mutex taken on every allocation, which
// request threads on separate connections then queue for; nothing here reads those statistics.
// This must run before SQLite is first used, so it runs before the first database is opened.
void configure_sqlite_once();

class Checkpointer;

// A connection to the SQLite database at `path` (a file, ":memory:" or a "file:" URI). With a
// `checkpointer`, each commit tells it how many pages the write-ahead log holds, and the
// connection no longer checkpoints by itself. `writer`: the connection is the one writes are
// handed to first, which keeps a larger page cache.
std::unique_ptr<Connection> open_sqlite_connection(const std::string& path,
                                                   Checkpointer* checkpointer = nullptr,
                                                   bool writer = false);

// Checkpoints of a SQLite database file, run on a thread of their own so that no request waits
// while the pages of the write-ahead log are copied into the file and the file is synced.
class Checkpointer {
  public:
    // The thread starts here, on the thread opening the database, so that it takes that
    // thread's priority and not the lower one of a background worker that commits first.
    explicit Checkpointer(std::string path);
    ~Checkpointer() { stop(); }

    // Told by a connection `db` after its commit how many pages the log holds: past the usual
    // size the thread is asked for a checkpoint; far past it the committing connection waits
    // for the thread's checkpoint to end and runs one itself.
    void committed(sqlite3* db, int pages);

    void stop();

  private:
    void run();

    std::string path_;
    std::mutex mutex_;
    std::mutex pass_;  // held while a checkpoint of this process runs
    std::condition_variable wake_;
    bool wanted_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// ---------------------------------------------------------------- PostgreSQL

// A connection to the PostgreSQL server that `conninfo` (a libpq address) names.
std::unique_ptr<Connection> open_postgres_connection(const std::string& conninfo);

}  // namespace quorvel::store
