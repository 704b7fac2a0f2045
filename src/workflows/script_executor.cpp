#include "workflows/script_executor.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "core/server_config.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "util/child_process.h"
#include "util/log.h"
#include "util/python.h"
#include "workflows/json_text.h"

namespace quorvel::workflows {

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t count = 0, i = 0;
    for (; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) break;
            ++count;
        }
    return s.substr(0, i);
}

// Runs at most SCRIPT_MAX_CONCURRENT children at once.
class RunSlots {
  public:
    void acquire() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return running_ < limit(); });
        ++running_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        --running_;
        wake_.notify_all();
    }

  private:
    static int limit() {
        const char* v = std::getenv("SCRIPT_MAX_CONCURRENT");
        if (!v || !*v) return 4;
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        return end && *end == '\0' && n >= 1 ? static_cast<int>(std::min(n, 1000L)) : 4;
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    int running_ = 0;
};

RunSlots g_slots;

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

// A working folder of the run's own, removed with the object.
class RunFolder {
  public:
    RunFolder() {
        std::string tmpl = (fs::temp_directory_path() / "qv-script-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~RunFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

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
                                      const Value& timeout_value) {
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
        outcome["stdout"] = out.is_string() ? first_chars(out.get<std::string>(), MAX_STDOUT_LENGTH)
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
        RunFolder folder;
        util::ChildOptions o;
        const std::string python = resolve_python_executable();
        o.argv = {python, runner_path()};
        const char* path = std::getenv("PATH");
        o.env = {std::string("PATH=") + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin"),
                 "LANG=C.UTF-8", "PYTHONIOENCODING=utf-8", "PYTHONDONTWRITEBYTECODE=1"};
        o.cwd = folder.path();
        o.input = spaced_json(payload, true);
        o.timeout = std::chrono::seconds(timeout);
        o.max_output = MAX_STREAM_BYTES;
        o.kill_on_overflow = true;
        o.cpu_seconds = timeout + 1;
        o.address_space = 1LL << 30;
        o.file_size = 64LL << 20;
        // No database connection is held while the child runs (up to 300 seconds).
        // Only a process with a database has a session to end.
        if (store::has_database() && !store::session().in_transaction()) store::end_session();
        g_slots.acquire();
        util::ChildResult r;
        try {
            r = util::run_child(o);
        } catch (...) {
            g_slots.release();
            throw;
        }
        g_slots.release();
        if (!r.started) {
            if (r.error == ENOENT)
                return finish(error_outcome(
                    "找不到可用的 Python 解释器（已探测 sys.executable='" + self_executable() +
                    "'，PATH 中 python/python3 均不可用）。脚本节点需要在已安装 Python "
                    "的环境中运行。"));
            return finish(error_outcome(std::string("OSError: ") + std::strerror(r.error)));
        }
        if (r.timed_out)
            return finish(
                error_outcome(i18n::translate("script_execution_timeout", Value(timeout))));
        if (r.overflowed) return finish(error_outcome("script_output_exceeds_mb_limit"));
        const int code = r.signal ? -r.signal : r.exit_code;
        return finish(_parse_runner_output(r.out, r.err, code));
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[ScriptExecutionService] Run failed: ") + e.what());
        return finish(error_outcome(std::string("RuntimeError: ") + e.what()));
    }
}

}  // namespace quorvel::workflows
