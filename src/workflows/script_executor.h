// Runs users' Python for workflow script nodes in a child process of its own, inside the
// operating-system sandbox of util/sandbox.h: the runner program reads the source, the input and
// the context on standard input and prints the outcome as its last line. Children get a minimal
// environment, a private temporary folder as their working folder, resource limits and a
// deadline after which the whole sandbox is killed. At most SCRIPT_MAX_CONCURRENT (default 4)
// run at once, at most half of them for one owner, shared out by owner (see ScriptSlots); a run
// waits at most SCRIPT_SLOT_WAIT_SECONDS (default 300) for a slot.
//
//   Value outcome = ScriptExecutionService::execute("python", source, input, context, 30);
//   outcome["status"] == "success" ? outcome["result"] : outcome["error"]
#pragma once

#include <functional>
#include <string>

#include "core/model.h"

namespace quorvel::workflows {

using core::Value;

// Who a run is for: slots, and the places of runs waiting for one, are shared out per owner (a
// user). A run started by a request (`from_request`) is refused at once when its owner holds a
// full share, or no place is left for it (few request workers wait; an owner who has no run
// always finds one); a background run waits its turn.
struct ScriptRunOwner {
    std::string key;
    bool from_request = false;
};

// The script slots as the engine takes them ahead of a script node, so that an instance waiting
// for one gives its worker back:
//
//   if (ScriptSlots::take_or_queue(owner, [=] { resume(run); }) == ScriptSlots::Queued) return;
//   HeldScriptSlot held(owner);   // the node's runs use the slot; it is given back at the end
//
// An owner who runs no script takes a free slot at once; a freed slot goes to the waiting run
// whose owner holds the fewest slots and places ahead of it (the earliest among equals).
struct ScriptSlots {
    enum Admission { Taken, Queued, Refused };
    // Takes a slot for `owner` now, or queues `granted`, called once a slot is held for the
    // owner, on the thread that freed it. While the server stops it is refused.
    static Admission take_or_queue(const std::string& owner, std::function<void()> granted);
    static void release(const std::string& owner);
    // Refuses waiting and later runs (the server stops); restart takes runs again.
    static void stop();
    static void restart();
};

// While alive, runs of `owner` on this thread use the slot already taken for them; the slot is
// given back when it goes.
class HeldScriptSlot {
  public:
    explicit HeldScriptSlot(std::string owner);
    ~HeldScriptSlot();
    HeldScriptSlot(const HeldScriptSlot&) = delete;
    HeldScriptSlot& operator=(const HeldScriptSlot&) = delete;

  private:
    std::string owner_;
    const std::string* previous_;
};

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
                         const Value& timeout = Value(DEFAULT_TIMEOUT),
                         const ScriptRunOwner& owner = {});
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
