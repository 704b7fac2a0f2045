// Runs users' Python for workflow script nodes in a child process of its own: the runner
// program reads the source, the input and the context on standard input and prints the outcome
// as its last line. Children get a minimal environment, a working folder of their own, resource
// limits and a deadline after which their whole process group is killed; at most
// SCRIPT_MAX_CONCURRENT (default 4) run at once.
//
//   Value outcome = ScriptExecutionService::execute("python", source, input, context, 30);
//   outcome["status"] == "success" ? outcome["result"] : outcome["error"]
#pragma once

#include <string>

#include "core/model.h"

namespace quorvel::workflows {

using core::Value;

struct ScriptExecutionService {
    static constexpr std::size_t MAX_RESULT_SIZE = 1048576;
    static constexpr std::size_t MAX_STDOUT_LENGTH = 5000;
    static constexpr int DEFAULT_TIMEOUT = 30;
    static constexpr int MIN_TIMEOUT = 1;
    static constexpr int MAX_TIMEOUT = 300;
    // Bytes kept of each output stream; more kills the run.
    static constexpr std::size_t MAX_STREAM_BYTES = 4u << 20;

    // Never raises: every failure is an outcome with `status` "error".
    static Value execute(const std::string& language, const std::string& script_source,
                         const Value& input_data, const Value& context,
                         const Value& timeout = Value(DEFAULT_TIMEOUT));
    // The outcome read from a runner's standard output, standard error and exit code.
    static Value _parse_runner_output(const std::string& stdout_text,
                                      const std::string& stderr_text, int returncode);
    // The time-out in whole seconds within 1 to 300 (30 for a value that is not a number).
    static int clamp_timeout(const Value& timeout);
    // The interpreter that starts the runner: PYTHON_EXECUTABLE when set, else the shared choice.
    static std::string resolve_python_executable();
    static std::string runner_path();
};

}  // namespace quorvel::workflows
