/*
 * Moves a database along the chain of revisions and records the position reached in a version
 * table. A Runner holds one leased connection from construction to destruction, and every
 * statement goes through it, so transactions and connection settings carry from one step to the
 * next. The upgrade reads the stored revision, works out which part of the chain is pending, then
 * runs each step and writes its id within the same transaction. PostgreSQL gets one transaction
 * for the whole run; SQLite gets one per revision, after a file copy where that applies.
 */
#include "revisions/runner.h"

#include <sqlite3.h>

#include <algorithm>
#include <iostream>

#include "store/ddl.h"

namespace quorvel::revisions {

namespace {

const std::string& version_table() {
    static const std::string name = kVersionTable;
    return name;
}

// An in-memory database lives inside its connection, so it can be neither reopened nor copied by
// path; the constructor and the upgrade both branch on this.
bool in_memory(const store::Database& db) {
    return db.dialect() == store::Dialect::SQLite && db.url().sqlite_path == ":memory:";
}

}  // namespace

void backup_sqlite_file(const std::string& source, const std::string& target) {
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    // Builds the message before closing, because the error text belongs to the handle. A handle
    // can exist even after a failed open, so both are closed whenever set.
    auto fail = [&](const std::string& what) {
        std::string msg = what;
        if (to && sqlite3_errcode(to) != SQLITE_OK)
            msg += ": " + std::string(sqlite3_errmsg(to));
        else if (from && sqlite3_errcode(from) != SQLITE_OK)
            msg += ": " + std::string(sqlite3_errmsg(from));
        if (from) sqlite3_close_v2(from);
        if (to) sqlite3_close_v2(to);
        throw std::runtime_error(msg);
    };
    if (sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK)
        fail("cannot open the database for its backup");
    // Waits up to 30 seconds for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(from, 30000);
    if (sqlite3_open_v2(target.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
        fail("cannot create the backup " + target);
    sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
    if (!b) fail("cannot start the backup " + target);
    // -1 copies all remaining pages in one call; any result other than SQLITE_DONE means the copy
    // is incomplete.
    int rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) fail("backup " + target + " failed");
    sqlite3_close_v2(from);
    sqlite3_close_v2(to);
}

Runner::Runner(store::Database& serving) : db_(&serving) {
    // A second connection to ":memory:" would open a different, empty database, so in that case
    // the lease comes from the serving pool itself.
    if (!in_memory(serving)) {
        store::PoolOptions options;
        options.size = 1;
        options.pre_ping = false;
        own_ = std::make_unique<store::Database>(serving.url().original, options);
        db_ = own_.get();
    }
    lease_ = db_->acquire();
}

Runner::~Runner() {
    if (lease_ && lease_->in_transaction) {
        // An exception must not leave a destructor, so a failing rollback is swallowed.
        try {
            lease_->execute_script("ROLLBACK");
        } catch (...) {
        }
        lease_->in_transaction = false;
    }
    // The lease goes back before the pool it came from is disposed.
    lease_ = store::Lease();
    if (own_) own_->dispose();
}

std::optional<std::string> Runner::current() {
    if (!store::ddl::Inspector(*lease_).has_table(kVersionTable)) return std::nullopt;
    auto r = lease_->execute("SELECT version_num FROM " + version_table(), {});
    if (r.empty()) return std::nullopt;
    return r.front().text("version_num");
}

// Delete followed by insert keeps the table at one row. The caller must have a transaction open,
// so that the version changes together with the work it stands for.
void Runner::write_version(const std::string& revision) {
    lease_->execute(
        "CREATE TABLE IF NOT EXISTS " + version_table() +
            " (version_num VARCHAR(32) NOT NULL, CONSTRAINT alembic_version_pkc PRIMARY KEY "
            "(version_num))",
        {});
    lease_->execute("DELETE FROM " + version_table(), {});
    lease_->execute("INSERT INTO " + version_table() + " (version_num) VALUES (?)", {revision});
}

void Runner::stamp(const std::string& revision) {
    lease_->execute_script("BEGIN");
    try {
        write_version(revision);
        lease_->execute_script("COMMIT");
    } catch (...) {
        lease_->execute_script("ROLLBACK");
        throw;
    }
}

// The pending part is the half-open range from start to end. With a chain A, B, C, stored A and
// target C, start is 1 and end is 3, so B and C run. A target at or before the stored revision
// gives an empty answer; nothing is ever downgraded.
std::vector<std::string> Runner::upgrade(const std::string& target) {
    const auto order = chain();
    const auto stored = current();
    std::size_t start = 0;
    if (stored) {
        auto it = std::find_if(order.begin(), order.end(),
                               [&](const Revision* r) { return r->id == *stored; });
        if (it == order.end())
            throw std::runtime_error("the database is at revision " + *stored +
                                     ", which this program does not know; nothing was changed");
        start = static_cast<std::size_t>(it - order.begin()) + 1;
    }
    auto end_it = std::find_if(order.begin(), order.end(),
                               [&](const Revision* r) { return r->id == target; });
    if (end_it == order.end()) throw std::logic_error("unknown target revision " + target);
    const std::size_t end = static_cast<std::size_t>(end_it - order.begin()) + 1;
    std::vector<std::string> applied;
    if (start >= end) return applied;

    store::Connection& c = *lease_;
    Context ctx(c);
    // Tracks the revision being run so that an error can name it; on PostgreSQL a failing COMMIT
    // is reported under the last one.
    const Revision* running = nullptr;
    auto failed = [&](const std::exception& e) {
        return RevisionFailed(running->id, "revision " + running->id + " (" + running->description +
                                               ") failed: " + e.what());
    };

    if (c.dialect() == store::Dialect::PostgreSQL) {
        c.execute_script("BEGIN");
        try {
            for (std::size_t i = start; i < end; ++i) {
                running = order[i];
                running->upgrade(ctx);
                write_version(running->id);
                applied.push_back(running->id);
            }
            c.execute_script("COMMIT");
        } catch (const std::exception& e) {
            // A failing rollback is ignored so that the caller still gets the revision's own
            // error.
            try {
                c.execute_script("ROLLBACK");
            } catch (...) {
            }
            if (!running) throw;
            throw failed(e);
        }
        return applied;
    }

    // SQLite: a copy of the file as it stands, since the switch of foreign-key enforcement below
    // is the one step outside a transaction.
    if (backup && stored && !in_memory(*db_))
        backup_sqlite_file(db_->url().sqlite_path,
                           db_->url().sqlite_path + ".pre-" + *stored + ".bak");
    const bool enforced = c.execute("PRAGMA foreign_keys", {}).front()[0].get<std::int64_t>() != 0;
    c.execute_script("PRAGMA foreign_keys=OFF");
    try {
        for (std::size_t i = start; i < end; ++i) {
            running = order[i];
            // IMMEDIATE takes the write lock at the start, before the revision reads anything. If
            // B commits and C then fails, the stored version is B and the next upgrade resumes at
            // C.
            c.execute_script("BEGIN IMMEDIATE");
            try {
                running->upgrade(ctx);
                write_version(running->id);
                c.execute_script("COMMIT");
            } catch (const std::exception& e) {
                try {
                    c.execute_script("ROLLBACK");
                } catch (...) {
                }
                throw failed(e);
            }
            applied.push_back(running->id);
        }
    } catch (...) {
        if (enforced) c.execute_script("PRAGMA foreign_keys=ON");
        throw;
    }
    if (enforced) c.execute_script("PRAGMA foreign_keys=ON");
    return applied;
}

}  // namespace quorvel::revisions
