// Schema work at start: direct table creation, the revision chain and the column repair.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorvel::app {

inline constexpr const char* BASELINE_REVISION = "20260718_0016";

struct Revision {
    std::string id;
    std::function<void()> upgrade;  // runs inside the revision transaction
};

// The compiled-in revision chain, oldest first (empty: no revision folder).
const std::vector<Revision>& revisions();

// The folder the revision chain is looked for in.
std::string revision_folder();

void init_db();
void run_repair_schema_columns();
void run_migrations();
// Stamps the revision table without running revisions.
void stamp(const std::string& revision);
// Applies every revision after the stored one.
void upgrade();

}  // namespace quorvel::app
