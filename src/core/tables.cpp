#include "core/tables.h"

#include "store/schema.h"

namespace quorvel::core {

void register_core_tables() {}

}  // namespace quorvel::core
