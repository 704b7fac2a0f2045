// Server-side plugin code: the entry script of a script plugin and the declared endpoints of
// any plugin, each run in a child process that calls back into the run's base over the line
// protocol. Runs are synchronous, limited in number, logged once at their end.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorvel::plugins {

using Json = nlohmann::json;

inline constexpr int DEFAULT_TIMEOUT = 30;
inline constexpr int MAX_TIMEOUT = 300;
inline constexpr std::size_t MAX_LOG_OUTPUT = 20000;
inline constexpr std::size_t MAX_TRACEBACK = 8000;
inline constexpr int AUTO_ERROR_FAILURE_THRESHOLD = 5;
inline constexpr int MAX_RPC_CALLS_PER_RUN = 10000;
int MAX_CONCURRENT_RUNS();
// Runs and endpoint calls of one user at once: half of MAX_CONCURRENT_RUNS, at least 1.
int MAX_CONCURRENT_RUNS_PER_USER();
// Runs and endpoint calls in flight now (for tests and figures).
int active_runs_now();

class PluginScriptService {
  public:
    // `plugin` is the plugin's stored row.
    static Json run(const Json& plugin, const std::string& base_id, const std::string& user_id);
    static Json call_endpoint(const Json& plugin, const std::string& endpoint_name,
                              const Json& payload, const std::string& base_id,
                              const std::string& user_id);
    // Calls about to wait for their turn to run (in the HTTP server's lane of runs) are held to
    // the same limits first, so that a call they would refuse is refused at once rather than
    // after its wait. take_place answers false when the user's runs in flight or places held,
    // whichever are more, reach MAX_CONCURRENT_RUNS_PER_USER, or those of everyone reach
    // MAX_CONCURRENT_RUNS; else the call holds a place until give_place. A call that holds one
    // still passes the run's own admission when it runs.
    static bool take_place(const std::string& user_id);
    static void give_place(const std::string& user_id);
    // The answer of a run or endpoint call (`endpoint`) refused for the limits.
    static Json refused(bool endpoint);
    // Answers one "call" frame of a run: the "result" frame's `ok` with `result` or `error`.
    static Json handle_call(const Json& plugin, const std::string& base_id,
                            const std::string& user_id, const Json& method, const Json& params);
    // The runner's whole environment: no setting of the server reaches it.
    static std::vector<std::string> runner_environment();
    // The runner program's path.
    static std::string runner_path();
};

}  // namespace quorvel::plugins
