// The revision runner: one connection of its own (outside the serving pool) on the serving
// database, the one-row version table, stamp and upgrade.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "revisions/chain.h"
#include "store/database.h"

namespace quorvel::revisions {

inline constexpr const char* kVersionTable = "alembic_version";

// A revision that failed; the message names it and carries the database's own message.
class RevisionFailed : public std::runtime_error {
  public:
    RevisionFailed(std::string revision, const std::string& message)
        : std::runtime_error(message), revision_(std::move(revision)) {}
    const std::string& revision() const { return revision_; }

  private:
    std::string revision_;
};

class Runner {
  public:
    // Works on the database that `serving` is bound to.
    explicit Runner(store::Database& serving);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // The stored revision; none when there is no version table or it is empty.
    std::optional<std::string> current();
    // Writes the revision into the version table without running anything.
    void stamp(const std::string& revision);
    // Applies, in chain order, every revision after the stored one (the whole chain when none is
    // stored) up to `target`; answers the ids applied. A stored revision outside the chain fails
    // before anything runs. On SQLite each revision commits with its version update, and a file
    // with pending revisions is first copied to "<file>.pre-<stored revision>.bak"; on
    // PostgreSQL the whole upgrade is one transaction.
    std::vector<std::string> upgrade(const std::string& target = HEAD_REVISION);

    store::Connection& connection() { return *lease_; }

    // Whether an SQLite file with pending revisions is copied first (not for a database that was
    // empty at start).
    bool backup = true;

  private:
    void write_version(const std::string& revision);
    std::unique_ptr<store::Database> own_;
    store::Database* db_;
    store::Lease lease_;
};

// SQLite online backup of the database file `source` into `target` (replaced when present).
void backup_sqlite_file(const std::string& source, const std::string& target);

}  // namespace quorvel::revisions
