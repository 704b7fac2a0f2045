// The chain of schema revisions that brings databases of earlier releases to today's schema,
// and the guarded schema steps the revisions are written with.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/ddl.h"

namespace quorvel::revisions {

inline constexpr const char* BASELINE_REVISION = "20260718_0016";
inline constexpr const char* HEAD_REVISION = "20261218_0001";

// What a revision works with: the runner's connection and steps that skip a change already made.
class Context {
  public:
    explicit Context(store::Connection& c) : c_(c), inspect_(c) {}
    store::Dialect dialect() const { return c_.dialect(); }
    bool pg() const { return dialect() == store::Dialect::PostgreSQL; }
    bool sqlite() const { return dialect() == store::Dialect::SQLite; }
    store::Connection& connection() { return c_; }
    store::ddl::Inspector& inspect() { return inspect_; }

    store::Result exec(const std::string& sql, const store::Params& params = {}) {
        return c_.execute(sql, params);
    }
    bool has_table(const std::string& t) { return inspect_.has_table(t); }
    bool has_column(const std::string& t, const std::string& column) {
        return inspect_.has_column(t, column);
    }
    bool has_index(const std::string& t, const std::string& name) {
        return inspect_.has_index(t, name);
    }
    // The name of the table's foreign key on exactly these columns to `ref_table`; empty when none.
    std::string foreign_key(const std::string& t, const std::string& ref_table,
                            const std::vector<std::string>& columns);

    // Creates the table (with its indexes) when it is missing.
    void create_table(const store::ddl::Table& t);
    // Creates the index when the table has none of that name.
    void create_index(const std::string& table, const std::string& name,
                      const std::vector<std::string>& columns, bool unique = false);
    // Adds a column in the notation of store::ddl::parse_column when the table lacks it; a
    // column with a foreign key gets it (on SQLite through a rebuild); an indexed one its index.
    void add_column(const std::string& table, const std::string& notation);
    // PostgreSQL: adds the label to the enum type when it is missing (and the type exists).
    void add_enum_label(const std::string& type, const std::string& label);
    // SQLite copy-and-rename rebuild.
    void rebuild(const std::string& table,
                 const std::function<void(store::ddl::LiveTable&)>& change) {
        store::ddl::rebuild(c_, table, change);
    }
    // PostgreSQL: commits the work so far, runs `fn` with each statement taking effect at once,
    // then opens the transaction again. Elsewhere runs `fn` in the transaction in progress.
    void autocommit(const std::function<void()>& fn);

  private:
    store::Connection& c_;
    store::ddl::Inspector inspect_;
};

struct Revision {
    std::string id;
    std::string parent;  // empty for the root
    std::string description;
    std::function<void(Context&)> upgrade;
};

// Every revision, in no particular order.
const std::vector<Revision>& all_revisions();
// The revisions from the root to the head, each after its parent; fails when the parent links
// do not form one line.
std::vector<const Revision*> chain();

// The revisions of each stretch of the chain (chain_early.cpp, chain_rewrite.cpp, chain_late.cpp).
void add_early_revisions(std::vector<Revision>& out);
void add_rewrite_revision(std::vector<Revision>& out);
void add_late_revisions(std::vector<Revision>& out);

}  // namespace quorvel::revisions
