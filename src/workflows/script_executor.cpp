#include "workflows/script_executor.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "core/server_config.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "util/child_process.h"
#include "util/last_served.h"
#include "util/log.h"
#include "util/python.h"
#include "util/sandbox.h"
#include "util/text.h"
#include "workflows/json_text.h"
#include "workflows/process_leases.h"

namespace quorvel::workflows {

namespace fs = std::filesystem;

namespace {

using util::trim;

int env_count(const char* name, int fallback, long least = 1) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return end && *end == '\0' && n >= least ? static_cast<int>(std::min(n, 1000L)) : fallback;
}

// Runs at most SCRIPT_MAX_CONCURRENT children at once (default 4), at most
// SCRIPT_MAX_CONCURRENT_PER_USER (default half of them, at least 1) for any one owner. The slots
// are shared out by owner: an owner who already runs a script takes a further slot only while
// another one stays free for owners who run none. Waiting runs are served by owner in turn: a
// freed slot goes to the waiting run whose owner holds the fewest slots and places before it
// (its owner's slots, and its owner's runs queued ahead of it); among equals, to the owner
// served longest ago (see util::LastServed: one who asks again the moment a run ends does not
// pass those waiting), then the earliest. So the first waiting run of an owner who has no run
// goes before every further run of owners who have one, and waits only behind the first runs
// of other owners without one, however many runs they queued.
// Runs started by a request wait on their request's worker, so their places are bounded: at
// most SCRIPT_SLOT_QUEUE (default 3) in all and SCRIPT_SLOT_QUEUE_PER_USER (default 2) for one
// owner. When every place is held, an owner who has no run (running or waiting) still gets one:
// it takes the place of the latest waiting run of the owner who holds the most slots and places,
// when that owner holds at least two (that run is refused as the queue being full). Background
// runs of the engine wait without holding a worker (the engine parks the instance and resumes it
// when its slot is granted), bounded by the engine's own count of runs per owner.
class RunSlots {
  public:
    enum class Admission { Admitted, OwnerFull, QueueFull, TimedOut, Stopping };

    // Takes a slot on the calling thread, waiting at most `wait`. `request`: a run of a request,
    // refused at once when its owner holds a full share or no place is left for it.
    Admission acquire(const std::string& owner, std::chrono::milliseconds wait, bool request) {
        std::unique_lock lock(mutex_);
        if (stopping_) return Admission::Stopping;
        const int total = limit(), per_owner = owner_limit(total);
        auto waiter = std::make_shared<Waiter>();
        waiter->owner = owner;
        waiter->request = request;
        if (request) {
            if (running_of(owner) >= per_owner) return Admission::OwnerFull;
            if (!served_at_once(owner, total, per_owner) && !take_place(owner))
                return Admission::QueueFull;
        }
        waiters_.push_back(waiter);
        std::vector<std::function<void()>> callbacks;
        grant(callbacks);
        if (!waiter->granted) {
            wake_.wait_for(lock, wait,
                           [&] { return waiter->granted || waiter->displaced || stopping_; });
            if (!waiter->granted) {
                const bool stopping = stopping_, displaced = waiter->displaced;
                std::erase(waiters_, waiter);
                grant(callbacks);
                lock.unlock();
                for (auto& c : callbacks) c();
                return stopping    ? Admission::Stopping
                       : displaced ? Admission::QueueFull
                                   : Admission::TimedOut;
            }
        }
        lock.unlock();
        for (auto& c : callbacks) c();
        return Admission::Admitted;
    }
    // Takes a slot now when the owner's turn allows it (true); otherwise queues `granted`, which
    // is called without the lock once a slot is held for the owner (false). Refused (false, and
    // `granted` dropped) while the server stops.
    ScriptSlots::Admission take_or_queue(const std::string& owner, std::function<void()> granted) {
        std::vector<std::function<void()>> callbacks;
        ScriptSlots::Admission answer = ScriptSlots::Queued;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return ScriptSlots::Refused;
            const int total = limit(), per_owner = owner_limit(total);
            if (served_at_once(owner, total, per_owner)) {
                take(owner);
                answer = ScriptSlots::Taken;
            } else {
                auto waiter = std::make_shared<Waiter>();
                waiter->owner = owner;
                waiter->on_granted = std::move(granted);
                waiters_.push_back(waiter);
                grant(callbacks);
            }
        }
        for (auto& c : callbacks) c();
        return answer;
    }
    void release(const std::string& owner) {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(mutex_);
            --running_;
            if (auto it = owners_.find(owner); it != owners_.end() && --it->second <= 0)
                owners_.erase(it);
            grant(callbacks);
        }
        for (auto& c : callbacks) c();
    }
    // Refuses every waiting and later run: the server is stopping.
    void stop() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        std::erase_if(waiters_, [](const auto& w) { return !w->request && w->on_granted; });
        wake_.notify_all();
    }
    void restart() {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    static int limit() { return env_count("SCRIPT_MAX_CONCURRENT", 4); }
    static int owner_limit(int total) {
        return std::min(total, env_count("SCRIPT_MAX_CONCURRENT_PER_USER", std::max(1, total / 2)));
    }

  private:
    struct Waiter {
        std::string owner;
        bool request = false;
        bool displaced = false;  // its place was given to an owner who had no run
        bool granted = false;
        std::function<void()> on_granted;  // set for a parked engine run
    };
    int running_of(const std::string& owner) const {
        auto it = owners_.find(owner);
        return it == owners_.end() ? 0 : it->second;
    }
    std::uint64_t served_at(const std::string& owner) const { return last_served_.at(owner); }
    int waiting_of(const std::string& owner) const {
        int n = 0;
        for (const auto& w : waiters_)
            if (w->owner == owner) ++n;
        return n;
    }
    // Whether a request's run of `owner` may wait for a slot; a place given up for it is taken
    // from its waiting run, which is woken to be refused.
    bool take_place(const std::string& owner) {
        int places = 0, own = 0;
        for (const auto& w : waiters_)
            if (w->request) {
                ++places;
                if (w->owner == owner) ++own;
            }
        if (own >= env_count("SCRIPT_SLOT_QUEUE_PER_USER", 2)) return false;
        if (places < env_count("SCRIPT_SLOT_QUEUE", 3, 0)) return true;
        if (running_of(owner) > 0 || waiting_of(owner) > 0) return false;
        auto held = [&](const std::string& o) { return running_of(o) + waiting_of(o); };
        auto give_up = waiters_.end();
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
            if ((*it)->request && held((*it)->owner) >= 2 &&
                (give_up == waiters_.end() || held((*it)->owner) >= held((*give_up)->owner)))
                give_up = it;
        if (give_up == waiters_.end()) return false;
        (*give_up)->displaced = true;
        waiters_.erase(give_up);
        wake_.notify_all();
        return true;
    }
    // Whether the owner may take a free slot: within its share, and, when it runs a script
    // already, leaving a slot free for an owner who runs none.
    bool may_take(const std::string& owner, int total, int per_owner) const {
        const int own = running_of(owner);
        if (running_ >= total || own >= per_owner) return false;
        return own == 0 || total - running_ >= 2;
    }
    // Whether a new run of `owner` takes a slot now: it may take one, and no waiting run that
    // may take one goes before it (one whose turn comes no later than the newcomer's).
    bool served_at_once(const std::string& owner, int total, int per_owner) const {
        if (!may_take(owner, total, per_owner)) return false;
        const std::pair mine{running_of(owner) + waiting_of(owner), served_at(owner)};
        std::map<std::string, int> ahead;
        for (const auto& w : waiters_)
            if (std::pair{running_of(w->owner) + ahead[w->owner]++, served_at(w->owner)} <= mine &&
                may_take(w->owner, total, per_owner))
                return false;
        return true;
    }
    void take(const std::string& owner) {
        ++running_;
        ++owners_[owner];
        last_served_.serve(owner);
    }
    // Hands free slots to waiters: each time to the one whose owner holds the fewest slots and
    // places ahead of it, then whose owner was served longest ago, then the earliest. Callbacks
    // of parked runs are collected for the caller to call once the lock is let go.
    void grant(std::vector<std::function<void()>>& callbacks) {
        hand_out(callbacks);
        last_served_.settle(!waiters_.empty(), owners_);
    }
    void hand_out(std::vector<std::function<void()>>& callbacks) {
        const int total = limit(), per_owner = owner_limit(total);
        while (running_ < total) {
            auto best = waiters_.end();
            std::pair<int, std::uint64_t> best_turn;
            std::map<std::string, int> ahead;
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                const std::pair turn{running_of((*it)->owner) + ahead[(*it)->owner]++,
                                     served_at((*it)->owner)};
                if ((best == waiters_.end() || turn < best_turn) &&
                    may_take((*it)->owner, total, per_owner)) {
                    best = it;
                    best_turn = turn;
                }
            }
            if (best == waiters_.end()) return;
            std::shared_ptr<Waiter> w = *best;
            waiters_.erase(best);
            take(w->owner);
            w->granted = true;
            if (w->on_granted)
                callbacks.push_back(std::move(w->on_granted));
            else
                wake_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    int running_ = 0;
    bool stopping_ = false;
    std::map<std::string, int> owners_;
    util::LastServed last_served_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

RunSlots g_slots;

// The owner whose slot the calling thread holds already (taken by the engine before the run).
thread_local const std::string* t_held_owner = nullptr;

// How long a run waits for a slot at most: SCRIPT_SLOT_WAIT_SECONDS, by default the longest
// time-out of one run, as a run waits for at most one run of each other owner.
std::chrono::milliseconds slot_wait() {
    return std::chrono::seconds(
        env_count("SCRIPT_SLOT_WAIT_SECONDS", ScriptExecutionService::MAX_TIMEOUT));
}

std::string self_executable() {
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::string search_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        const fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return name;
}

Value error_outcome(const std::string& error, const std::string& out = "") {
    return {{"status", "error"},
            {"result", nullptr},
            {"branch", nullptr},
            {"error", error},
            {"stdout", out}};
}

}  // namespace

int ScriptExecutionService::clamp_timeout(const Value& timeout) {
    double v = DEFAULT_TIMEOUT;
    if (timeout.is_number()) {
        v = timeout.get<double>();
    } else if (timeout.is_string()) {
        const std::string t = trim(timeout.get<std::string>());
        char* end = nullptr;
        const long long n = t.empty() ? 0 : std::strtoll(t.c_str(), &end, 10);
        v = !t.empty() && end && *end == '\0' ? static_cast<double>(n) : DEFAULT_TIMEOUT;
    } else if (timeout.is_boolean()) {
        v = timeout.get<bool>() ? 1 : 0;
    }
    if (!std::isfinite(v)) v = DEFAULT_TIMEOUT;
    v = std::trunc(v);
    if (v < MIN_TIMEOUT) return MIN_TIMEOUT;
    if (v > MAX_TIMEOUT) return MAX_TIMEOUT;
    return static_cast<int>(v);
}

std::string ScriptExecutionService::resolve_python_executable() {
    const char* set = std::getenv("PYTHON_EXECUTABLE");
    if (set && *set) return search_path(set);
    return util::resolve_python_executable();
}

std::string ScriptExecutionService::runner_path() {
    return (fs::path(core::program_folder()) / "resources" / "script_runner" / "python_runner").string();
}

Value ScriptExecutionService::_parse_runner_output(const std::string& out, const std::string& err,
                                                   int returncode) {
    std::vector<std::string> lines;
    {
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!trim(line).empty()) lines.push_back(line);
        }
    }
    if (lines.empty()) {
        const std::string e = trim(err);
        return error_outcome(
            !e.empty() ? e : "脚本 runner 无输出（退出码 " + std::to_string(returncode) + "）");
    }
    Value outcome;
    try {
        outcome = Value::parse(lines.back());
    } catch (const std::exception&) {
        return error_outcome("failed_parse_script_runner_output", out);
    }
    if (!outcome.is_object()) return error_outcome("script_runner_output_format_abnormal", out);
    std::string user;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) user += (i ? "\n" : "") + lines[i];
    if (!trim(err).empty()) user += (user.empty() ? "" : "\n") + err;
    outcome["stdout"] = user;
    if (!outcome.contains("status") && returncode != 0) {
        outcome["status"] = "error";
        const Value& e = outcome.value("error", Value());
        if (e.is_null())
            outcome["error"] = "脚本 runner 异常退出（退出码 " + std::to_string(returncode) + "）";
    }
    return outcome;
}

Value ScriptExecutionService::execute(const std::string& language, const std::string& source,
                                      const Value& input_data, const Value& context,
                                      const Value& timeout_value, const ScriptRunOwner& owner) {
    const auto started = std::chrono::steady_clock::now();
    auto finish = [&](Value outcome) {
        outcome["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count();
        if (outcome.value("status", Value()) == "success" &&
            !outcome.value("result", Value()).is_null()) {
            const std::string text = spaced_json(outcome["result"], true);
            if (text.size() > MAX_RESULT_SIZE) {
                outcome["status"] = "error";
                outcome["error"] = "script_output_exceeds_mb_limit";
                outcome["result"] = nullptr;
                outcome["branch"] = nullptr;
            }
        }
        const Value& out = outcome.value("stdout", Value());
        outcome["stdout"] = out.is_string()
                                ? util::first_chars(out.get<std::string>(), MAX_STDOUT_LENGTH)
                                : std::string();
        for (const char* k : {"result", "branch", "error"})
            if (!outcome.contains(k)) outcome[k] = nullptr;
        return outcome;
    };
    try {
        const int timeout = clamp_timeout(timeout_value);
        if (language != "python")
            return finish(
                error_outcome(i18n::translate("unsupported_script_language", Value(language))));
        const Value payload = {
            {"script_source", source}, {"input", input_data}, {"context", context}};
        util::SandboxSpec spec;
        spec.interpreter = resolve_python_executable();
        spec.program = runner_path();
        spec.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                    "PYTHONIOENCODING=utf-8", "PYTHONDONTWRITEBYTECODE=1"};
        spec.cpu_seconds = timeout + 1;
        spec.owner = owner.key;
        // No database connection is held while the child runs (up to 300 seconds).
        if (store::has_database() && !store::session().in_transaction()) store::end_session();
        // A slot the engine took for this run already is used as it is; its holder gives it back.
        const bool held = t_held_owner != nullptr;
        if (!held) switch (g_slots.acquire(owner.key, slot_wait(), owner.from_request)) {
            case RunSlots::Admission::Admitted:
                break;
            case RunSlots::Admission::OwnerFull:
                return finish(error_outcome(i18n::translate(
                    "script_runs_per_user_exceeded", Value(RunSlots::owner_limit(RunSlots::limit())))));
            case RunSlots::Admission::QueueFull:
                return finish(error_outcome(i18n::translate("script_slot_queue_full")));
            case RunSlots::Admission::Stopping:
                return finish(error_outcome(i18n::translate("script_server_stopping")));
            case RunSlots::Admission::TimedOut:
                return finish(error_outcome(i18n::translate(
                    "script_slot_wait_timeout", Value(slot_wait().count() / 1000))));
        }
        struct Release {
            const std::string& key;
            bool held;
            ~Release() {
                if (!held) g_slots.release(key);
            }
        } release{owner.key, held};
        util::SandboxedCommand command = util::prepare_sandbox(spec);
        if (command.failure() == util::SandboxFailure::InterpreterMissing)
            return finish(error_outcome(
                "找不到可用的 Python 解释器（已探测 sys.executable='" + self_executable() +
                "'，PATH 中 python/python3 均不可用）。脚本节点需要在已安装 Python "
                "的环境中运行。"));
        if (command.failure() == util::SandboxFailure::MemoryInUse)
            return finish(error_outcome(i18n::translate(
                "run_memory_in_use", Value(util::run_bounds().total_memory >> 20))));
        if (!command.ok())
            return finish(error_outcome(
                i18n::translate("script_sandbox_unavailable", Value(command.message()))));
        util::ChildOptions o;
        o.argv = command.argv();
        o.input = spaced_json(payload, true);
        o.timeout = std::chrono::seconds(timeout);
        o.max_output = MAX_STREAM_BYTES;
        o.kill_on_overflow = true;
        o.join = command.join();
        // A workflow run's script stops once the process has lost the lease the run began
        // under: another process may have ended the run's instance meanwhile.
        o.stop_when = run_lease_lost;
        const util::ChildResult r = util::run_child(o);
        command.finish();
        if (!r.started) {
            if (r.error == ECANCELED)
                return finish(error_outcome(i18n::translate("script_server_stopping")));
            return finish(error_outcome(std::string("OSError: ") + std::strerror(r.error)));
        }
        if (r.stopped) return finish(error_outcome(i18n::translate("workflow_run_lease_lost")));
        if (r.timed_out)
            return finish(
                error_outcome(i18n::translate("script_execution_timeout", Value(timeout))));
        if (r.overflowed) return finish(error_outcome("script_output_exceeds_mb_limit"));
        if (r.out.empty() && util::is_sandbox_setup_failure(r.err)) {
            util::log_sandbox_refusal(trim(r.err));
            return finish(error_outcome(
                i18n::translate("script_sandbox_unavailable", Value(trim(r.err)))));
        }
        const int code = r.signal ? -r.signal : r.exit_code;
        Value outcome = _parse_runner_output(r.out, r.err, code);
        // The kernel may kill single processes of the run for memory while its first one goes
        // on and even answers success: whatever it answered, the run was cut short.
        if (command.memory_exceeded()) {
            outcome["status"] = "error";
            outcome["result"] = nullptr;
            outcome["branch"] = nullptr;
            outcome["error"] = i18n::translate("script_memory_limit_exceeded",
                                               Value(command.memory_limit_mib()));
        }
        return finish(std::move(outcome));
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[ScriptExecutionService] Run failed: ") + e.what());
        return finish(error_outcome(std::string("RuntimeError: ") + e.what()));
    }
}

ScriptSlots::Admission ScriptSlots::take_or_queue(const std::string& owner,
                                                  std::function<void()> granted) {
    return g_slots.take_or_queue(owner, std::move(granted));
}

void ScriptSlots::release(const std::string& owner) {
    g_slots.release(owner);
}

void ScriptSlots::stop() {
    g_slots.stop();
}

void ScriptSlots::restart() {
    g_slots.restart();
}

HeldScriptSlot::HeldScriptSlot(std::string owner) : owner_(std::move(owner)) {
    previous_ = t_held_owner;
    t_held_owner = &owner_;
}

HeldScriptSlot::~HeldScriptSlot() {
    t_held_owner = previous_;
    g_slots.release(owner_);
}

}  // namespace quorvel::workflows
