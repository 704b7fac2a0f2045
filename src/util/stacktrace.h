// Stack traces of thrown exceptions: every throw records the thrower's stack on its
// thread, so an error handler can log where a failure came from.
#pragma once

#include <string>

namespace quorvel::util {

// The stack recorded by the calling thread's most recent throw, one frame per line.
std::string last_throw_trace();
// The calling thread's current stack.
std::string current_trace();

}  // namespace quorvel::util
