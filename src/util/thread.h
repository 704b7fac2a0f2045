// Named background threads: every thread the server starts carries a name (visible to
// the operating system, cut to 15 bytes there) and is listed while it runs.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::util {

// Starts a thread that runs `fn` under `name`.
std::thread start_named_thread(std::string name, std::function<void()> fn);
// Names the calling thread.
void set_thread_name(const std::string& name);
// Gives the calling thread, started by start_named_thread, another name, in the list too;
// answers the name it had there (empty for a thread not in the list).
std::string rename_listed_thread(const std::string& name);
// Sets the calling thread's CPU priority `steps` niceness steps below the process's (Linux:
// per thread), so that it takes the processor only where threads at the usual priority leave
// it free. Threads it starts inherit the lower priority. Answers whether the thread runs at
// that priority (or lower); a thread left at its priority works on as before.
bool lower_thread_priority(int steps);
// Names of the named threads now running.
std::vector<std::string> running_thread_names();

}  // namespace quorvel::util
