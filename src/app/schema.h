// Registers the table declarations of every subsystem, so schema creation, column repair
// and the revision runner see all tables.
#pragma once

namespace quorvel::app {

void register_all_tables();

}  // namespace quorvel::app
