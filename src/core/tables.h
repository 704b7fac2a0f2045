// Declarations of the shared entities' tables and of the feature tables they refer to.
#pragma once

namespace quorvel::core {

// Adds every table of the data model to the store's registry (idempotent).
void register_core_tables();

}  // namespace quorvel::core
