// The interactive console of the `shell` sub-command: SQL statements and a few dot
// commands over the application's database.
#pragma once

#include <istream>
#include <ostream>

namespace quorvel::app {

void run_shell(std::istream& in, std::ostream& out);

}  // namespace quorvel::app
