#include "workflows/script_executor.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "core/server_config.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "util/child_process.h"
#include "util/log.h"
#include "util/python.h"
#include "util/sandbox.h"
#include "util/text.h"
#include "workflows/json_text.h"

namespace quorvel::workflows {

namespace fs = std::filesystem;

namespace {

using util::trim;

int env_count(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return end && *end == '\0' && n >= 1 ? static_cast<int>(std::min(n, 1000L)) : fallback;
}

// Runs at most SCRIPT_MAX_CONCURRENT children at once (default 4), and at most half of them
// (SCRIPT_MAX_CONCURRENT_PER_USER, at least 1) for any one owner, so that one user's runs never
// take every slot. A run waits for a slot for a bounded time only.
class RunSlots {
  public:
    enum class Admission { Admitted, OwnerFull, TimedOut };

    // `wait_for_own_share`: whether a run of an owner who holds a full share waits (a
    // background run) or is refused at once (a request, so that no request worker is held).
    Admission acquire(const std::string& owner, std::chrono::milliseconds wait,
                      bool wait_for_own_share) {
        std::unique_lock lock(mutex_);
        const int total = limit(), per_owner = owner_limit(total);
        if (!wait_for_own_share && owners_[owner] >= per_owner) {
            forget_if_idle(owner);
            return Admission::OwnerFull;
        }
        const bool ok = wake_.wait_for(lock, wait, [&] {
            return running_ < total && owners_[owner] < per_owner;
        });
        if (!ok) {
            const bool own = owners_[owner] >= per_owner;
            forget_if_idle(owner);
            return own ? Admission::OwnerFull : Admission::TimedOut;
        }
        ++running_;
        ++owners_[owner];
        return Admission::Admitted;
    }
    void release(const std::string& owner) {
        std::lock_guard lock(mutex_);
        --running_;
        if (--owners_[owner] <= 0) owners_.erase(owner);
        wake_.notify_all();
    }
    static int limit() { return env_count("SCRIPT_MAX_CONCURRENT", 4); }
    static int owner_limit(int total) {
        return std::min(total, env_count("SCRIPT_MAX_CONCURRENT_PER_USER", std::max(1, total / 2)));
    }

  private:
    void forget_if_idle(const std::string& owner) {
        auto it = owners_.find(owner);
        if (it != owners_.end() && it->second <= 0) owners_.erase(it);
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    int running_ = 0;
    std::map<std::string, int> owners_;
};

RunSlots g_slots;

// How long a run waits for a free slot at most (never longer than its own time-out).
std::chrono::milliseconds slot_wait(int timeout) {
    const int bound = env_count("SCRIPT_SLOT_WAIT_SECONDS", 10);
    return std::chrono::seconds(std::min(timeout, bound));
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
        // No database connection is held while the child runs (up to 300 seconds).
        if (store::has_database() && !store::session().in_transaction()) store::end_session();
        switch (g_slots.acquire(owner.key, slot_wait(timeout), !owner.from_request)) {
            case RunSlots::Admission::Admitted:
                break;
            case RunSlots::Admission::OwnerFull:
                return finish(error_outcome(i18n::translate(
                    "script_runs_per_user_exceeded", Value(RunSlots::owner_limit(RunSlots::limit())))));
            case RunSlots::Admission::TimedOut:
                return finish(error_outcome(i18n::translate(
                    "script_slot_wait_timeout", Value(slot_wait(timeout).count() / 1000))));
        }
        struct Release {
            const std::string& key;
            ~Release() { g_slots.release(key); }
        } release{owner.key};
        util::SandboxedCommand command = util::prepare_sandbox(spec);
        if (command.failure() == util::SandboxFailure::InterpreterMissing)
            return finish(error_outcome(
                "找不到可用的 Python 解释器（已探测 sys.executable='" + self_executable() +
                "'，PATH 中 python/python3 均不可用）。脚本节点需要在已安装 Python "
                "的环境中运行。"));
        if (!command.ok())
            return finish(error_outcome(
                i18n::translate("script_sandbox_unavailable", Value(command.message()))));
        util::ChildOptions o;
        o.argv = command.argv();
        o.input = spaced_json(payload, true);
        o.timeout = std::chrono::seconds(timeout);
        o.max_output = MAX_STREAM_BYTES;
        o.kill_on_overflow = true;
        const util::ChildResult r = util::run_child(o);
        if (!r.started) {
            if (r.error == ECANCELED)
                return finish(error_outcome(i18n::translate("script_server_stopping")));
            return finish(error_outcome(std::string("OSError: ") + std::strerror(r.error)));
        }
        if (r.timed_out)
            return finish(
                error_outcome(i18n::translate("script_execution_timeout", Value(timeout))));
        if (r.overflowed) return finish(error_outcome("script_output_exceeds_mb_limit"));
        if (r.out.empty() && util::is_sandbox_setup_failure(r.err)) {
            QV_ERROR("[ScriptExecutionService] The sandbox could not be made: " + trim(r.err));
            return finish(error_outcome(
                i18n::translate("script_sandbox_unavailable", Value(trim(r.err)))));
        }
        const int code = r.signal ? -r.signal : r.exit_code;
        return finish(_parse_runner_output(r.out, r.err, code));
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[ScriptExecutionService] Run failed: ") + e.what());
        return finish(error_outcome(std::string("RuntimeError: ") + e.what()));
    }
}

}  // namespace quorvel::workflows
