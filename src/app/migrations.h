// Schema work at start: the declared tables, the revision chain and the column and index repair.
#pragma once

#include <string>

#include "revisions/chain.h"

namespace quorvel::app {

using revisions::BASELINE_REVISION;

// The folder the revision chain is looked for in.
std::string revision_folder();

void init_db();
void run_repair_schema_columns();
// Creates the declared tables that are missing, stamps the baseline on a database without a
// version table, upgrades to the head and repairs missing columns, then missing declared
// indexes; prints what it does and rethrows a failure after trying the column repair once more.
void run_migrations();

}  // namespace quorvel::app
