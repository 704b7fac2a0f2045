// The interpreter that starts our Python runner programs.
#pragma once

#include <string>

namespace quorvel::util {

// The first of "python" and "python3" found on the search path; otherwise the server's own
// executable, so that starting a runner fails visibly.
std::string resolve_python_executable();

}  // namespace quorvel::util
