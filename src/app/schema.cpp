/*
 * Hands the registration of all tables to the core subsystem.
 */
#include "app/schema.h"

#include "core/tables.h"

namespace quorvel::app {

void register_all_tables() { core::register_core_tables(); }

}  // namespace quorvel::app
