/*
 * Runs plugin scripts and endpoint calls in a sandboxed child process and serves the calls they
 * make back into the base. run and call_endpoint work out entry and timeout from the manifest and
 * hand over to run_common, which admits the run, reads the source, lets execute talk to the child,
 * then stores a run log and may put the plugin into its error state. execute exchanges one JSON
 * object per line with the child and passes "call" frames to handle_call, which checks permission
 * and role before do_work touches the database. The counters of runs and held places are shared by
 * all threads under one mutex.
 */
#include "plugins/scripts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/model.h"
#include "core/server_config.h"
#include "i18n/i18n.h"
#include "plugins/entities.h"
#include "plugins/packages.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "tables/permissions.h"
#include "util/child_session.h"
#include "util/json_limits.h"
#include "util/log.h"
#include "util/python.h"
#include "util/sandbox.h"
#include "util/text.h"
#include "util/uuid.h"

namespace quorvel::plugins {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

// Computed once. hardware_concurrency may report 0 when it does not know, and the floor of 4
// covers that as well as small machines.
int MAX_CONCURRENT_RUNS() {
    static const int n = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
    return n;
}

// Half of all runs: 2 of 4, or 8 of 16. The floor of 1 keeps the limit from ever shutting a user
// out completely.
int MAX_CONCURRENT_RUNS_PER_USER() { return std::max(1, MAX_CONCURRENT_RUNS() / 2); }

namespace {

// Guards the four counters below. The totals and the per-user maps change together under it, so a
// check and the count that follows it cannot be split by another thread.
std::mutex limiter_mutex;
int active_runs = 0;
// Users whose count falls to zero are erased, so the map does not grow with each user ever seen.
std::map<std::string, int> runs_by_user;
// Calls that hold a place while they wait for their turn to run, and while they run.
int held_places = 0;
// Kept apart from the runs because a waiting call holds a place before it is admitted, and a run
// can be admitted without holding one.
std::map<std::string, int> places_by_user;

// A run is admitted while the process runs fewer than MAX_CONCURRENT_RUNS and its user fewer
// than MAX_CONCURRENT_RUNS_PER_USER, so that one user cannot take every run at once.
bool admit(const std::string& user_id) {
    std::lock_guard lock(limiter_mutex);
    if (active_runs >= MAX_CONCURRENT_RUNS()) return false;
    int& mine = runs_by_user[user_id];
    if (mine >= MAX_CONCURRENT_RUNS_PER_USER()) {
        if (mine == 0) runs_by_user.erase(user_id);
        return false;
    }
    ++mine;
    ++active_runs;
    return true;
}

// Each call holding a place that runs is among the runs in flight as well, so the more of the
// two counts is a floor of what is taken: refusing only at it never refuses a call that the runs
// in flight and the calls already waiting leave room for.
bool hold_place(const std::string& user_id) {
    std::lock_guard lock(limiter_mutex);
    // With a limit of 8, 5 runs in flight and 6 places held, the count is 6, not 11, since up to
    // five of those places may belong to the runs. The call gets a place.
    if (std::max(active_runs, held_places) >= MAX_CONCURRENT_RUNS()) return false;
    const auto runs = runs_by_user.find(user_id);
    int& mine = places_by_user[user_id];
    if (std::max(runs == runs_by_user.end() ? 0 : runs->second, mine) >=
        MAX_CONCURRENT_RUNS_PER_USER()) {
        // The lookup above created an entry of zero if the user had no places, which happens when
        // the user's running calls alone reach the limit. It is taken out again.
        if (mine == 0) places_by_user.erase(user_id);
        return false;
    }
    ++mine;
    ++held_places;
    return true;
}

// Must follow each successful hold_place exactly once. A user without an entry changes nothing, so
// the total stays the sum of the per-user counts.
void free_place(const std::string& user_id) {
    std::lock_guard lock(limiter_mutex);
    auto it = places_by_user.find(user_id);
    if (it == places_by_user.end()) return;
    --held_places;
    if (--it->second <= 0) places_by_user.erase(it);
}

// The same shape as a failed run but without a run log id, because nothing was stored. Only
// endpoint answers carry a result key.
Json refused_answer(bool endpoint) {
    Json refused = {{"status", "failed"}, {"error", "TOO_MANY_CONCURRENT_RUNS"}, {"output", ""}};
    if (endpoint) refused["result"] = nullptr;
    return refused;
}

// Must be called once for each admit that returned true, since the total is lowered without
// looking whether the user has an entry.
void release(const std::string& user_id) {
    std::lock_guard lock(limiter_mutex);
    --active_runs;
    auto it = runs_by_user.find(user_id);
    if (it != runs_by_user.end() && --it->second <= 0) runs_by_user.erase(it);
}

}  // namespace

int active_runs_now() {
    std::lock_guard lock(limiter_mutex);
    return active_runs;
}

namespace {

// The first `n` characters (code points) of UTF-8 text.
std::string cut_chars(const std::string& s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. For "aéb" and n = 2
        // the cut falls at index 3, where 'b' would be the third character, so "é" keeps both its
        // bytes.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) return s.substr(0, i);
            ++count;
        }
    }
    return s;
}

// Spells null and booleans as Python does and leaves strings unquoted; other values become JSON.
// Invalid UTF-8 is replaced during the dump, which would otherwise throw.
std::string text_form(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Anything but a finite number gives the fallback. Fractions are cut before the range is applied,
// so 2.9 becomes 2 and 0.5 becomes 0 and then 1; the upper end is MAX_TIMEOUT.
int timeout_of(const Json& value, int fallback) {
    double seconds = fallback;
    if (value.is_number() && !value.is_boolean()) seconds = value.get<double>();
    if (!std::isfinite(seconds)) seconds = fallback;
    long long whole = static_cast<long long>(seconds);
    return static_cast<int>(std::clamp<long long>(whole, 1, MAX_TIMEOUT));
}

// Follows Python's idea of a false value: null, false, zero, and empty text, lists or objects.
// run_common uses it so that a result with "error": "" or "error": 0 does not count as failed.
bool is_empty_value(const Json& v) {
    return v.is_null() || v == false || (v.is_number() && v.get<double>() == 0) ||
           (v.is_string() && v.get<std::string>().empty()) || (v.is_array() && v.empty()) ||
           (v.is_object() && v.empty());
}

// How one run ended, as execute reports it to run_common. A "refused" outcome is answered straight
// away and never reaches the run log.
struct Outcome {
    std::string status;  // success, failed, timeout, or "refused" (the memory of all runs in use)
    Json result;
    std::string output;
    std::string error;
    std::string traceback;
};

// Finds the package of the plugin's current version and returns the entry file's bytes. Each
// failure is thrown, and run_common turns it into a failed run that is logged.
std::string read_source(const Json& plugin, const std::string& entry) {
    if (entry.empty()) throw std::runtime_error("empty entry path");
    const std::string id = core::string_or_empty(plugin["id"]);
    const std::string version = core::string_or_empty(plugin["current_version"]);
    auto& s = store::session();
    // If the same version was installed more than once, the latest installation counts.
    auto rows = store::select_rows(s, "plugin_versions", "plugin_id = ? AND version = ?",
                                   {id, version}, "installed_at DESC", 1);
    if (rows.empty()) throw std::runtime_error("plugin version not found: " + id + "@" + version);
    const fs::path folder = fs::weakly_canonical(
        PluginService::resolve_package_path(core::string_or_empty(rows[0]["package_path"])));
    const fs::path file = (folder / entry).lexically_normal();
    std::error_code ec;
    const auto rel = file.lexically_relative(folder);
    // The entry must stay inside the package folder. Both "../x.py" and an absolute path, which
    // replaces the folder when joined, give a relative path that starts with ".." and are refused.
    if (rel.empty() || *rel.begin() == "..")
        throw std::runtime_error("plugin entry missing: " + file.string());
    // The error code overload returns false instead of throwing, so a missing file and a folder
    // end with the same message.
    if (!fs::is_regular_file(file, ec))
        throw std::runtime_error("plugin entry missing: " + file.string());
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace

std::vector<std::string> PluginScriptService::runner_environment() {
    // HOME is the sandbox's private temporary folder: nothing of the server's own home.
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp", "LANG=C.UTF-8",
            "PYTHONIOENCODING=utf-8", "PYTHONDONTWRITEBYTECODE=1"};
}

namespace {

// Prepares the sandbox, starts the child, sends it one line with the source and its input, then
// answers frames until "done", the end of the child or the deadline. Failures of the run are
// returned in the Outcome; exceptions from the calls made here are left to run_common.
Outcome execute(const Json& plugin, const std::string& base_id, const std::string& user_id,
                const std::string& source, const Json& config, const std::string& mode,
                const Json& request, int timeout) {
    Outcome o;
    std::vector<std::string> lines;
    std::size_t kept = 0;  // bytes of output lines kept (capped while read)
    // Joins the log lines with newlines when an outcome is built, so even a run that timed out
    // returns what it had logged until then.
    auto output = [&] {
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
        return cut_chars(joined, MAX_LOG_OUTPUT);
    };
    util::SandboxSpec spec;
    spec.interpreter = util::resolve_python_executable();
    spec.program = PluginScriptService::runner_path();
    spec.env = PluginScriptService::runner_environment();
    spec.work_in_program_folder = true;
    // Five seconds above the wall-clock timeout, so a script that keeps one core busy normally
    // meets the deadline in the loop below first and is reported as a timeout.
    spec.cpu_seconds = timeout + 5;
    spec.owner = "user:" + user_id;
    util::SandboxedCommand command = util::prepare_sandbox(spec);
    // Told apart from other sandbox failures because it says nothing about the plugin: run_common
    // neither logs such a run nor counts it against the plugin.
    if (command.failure() == util::SandboxFailure::MemoryInUse) {
        o.status = "refused";
        o.error = i18n::translate("run_memory_in_use", Json(util::run_bounds().total_memory >> 20));
        return o;
    }
    if (!command.ok()) {
        o.status = "failed";
        o.error = "sandbox init failed: " + command.message();
        return o;
    }
    util::ChildSessionOptions options;
    options.argv = command.argv();
    // The limits are the sandbox's own, set inside it before the interpreter starts.
    options.cpu_seconds = 0;
    options.address_space = 0;
    options.file_size = 0;
    options.open_files = 0;
    options.join = command.join();
    util::ChildSession child(options);
    if (!child.started()) {
        o.status = "failed";
        o.error = std::string("sandbox init failed: ") + std::strerror(child.start_error());
        return o;
    }
    // The first line the child gets, and everything it needs to begin. After it, only answers to
    // "call" frames are written.
    Ordered init;
    init["script_source"] = source;
    init["context"] = {{"plugin_id", plugin["id"]}, {"base_id", base_id}};
    init["config"] = config;
    init["mode"] = mode;
    init["request"] = request;
    // The sandbox tool may refuse the run and exit before this line is written (a broken pipe):
    // such a run ends below like one that stopped without answering, so that the cause is read
    // from what the tool wrote, whichever of the two came first.
    const bool sent = child.write_line(init.dump(-1, ' ', false, Json::error_handler_t::replace));
    // The clock starts once the child has been given its input, so preparing the sandbox does not
    // use up the script's time.
    const auto deadline = util::ChildSession::Clock::now() + std::chrono::seconds(timeout);
    int calls = 0;
    std::optional<Json> done;
    while (sent) {
        const auto now = util::ChildSession::Clock::now();
        // Looked at between frames only: a call being served is finished first, and its time
        // counts against the script.
        if (now >= deadline) {
            child.finish(std::chrono::milliseconds(0));
            o.status = "timeout";
            o.error = "script timed out after " + std::to_string(timeout) + "s";
            o.output = output();
            return o;
        }
        bool ended = false;
        // Waits at most a second at a time, so that the loop also notices a child that has exited
        // while its output pipe is still open.
        auto line = child.next_line(std::min(deadline, now + std::chrono::seconds(1)), ended);
        if (!line) {
            if (ended || child.exited()) break;
            continue;
        }
        Json frame;
        // Lines that are not JSON objects, such as stray prints, are dropped without ending the
        // run.
        if (util::parse_json(*line, frame, util::kStoredJsonDepth) != util::JsonParse::Ok ||
            !frame.is_object())
            continue;
        const std::string kind = frame.contains("__rpc__") ? text_form(frame["__rpc__"]) : "";
        if (kind == "log") {
            std::string message = text_form(core::member(frame, "message"));
            // A UTF-8 character takes at most four bytes, so four times the character limit is
            // enough bytes to fill the final output. Later messages are dropped while the script
            // goes on; the added 1 stands for the newline.
            if (kept <= MAX_LOG_OUTPUT * 4) {
                kept += message.size() + 1;
                lines.push_back(std::move(message));
            }
        } else if (kind == "call") {
            Ordered answer;
            answer["__rpc__"] = "result";
            answer["id"] = core::member(frame, "id");
            Json reply;
            // Exactly MAX_RPC_CALLS_PER_RUN calls are served. Each later one gets an error answer
            // rather than ending the run, so the script can still finish.
            if (++calls > MAX_RPC_CALLS_PER_RUN)
                reply = {
                    {"ok", false},
                    {"error",
                     {{"code", "RATE_LIMITED"}, {"message", "too many rpc calls in one run"}}}};
            else
                reply = PluginScriptService::handle_call(plugin, base_id, user_id,
                                                         core::member(frame, "method"),
                                                         core::member(frame, "params"));
            // The answer repeats the frame's id, by which the runner can match it to its call, and
            // carries either a result or an error, never both.
            answer["ok"] = reply["ok"];
            if (reply["ok"] == true)
                answer["result"] = reply["result"];
            else
                answer["error"] = reply["error"];
            // A child that no longer reads cannot go on. Leaving the loop without "done" makes the
            // run end as failed below.
            if (!child.write_line(answer.dump(-1, ' ', false, Json::error_handler_t::replace)))
                break;
        } else if (kind == "done") {
            done = std::move(frame);
            break;
        } else {
            QV_WARNING("plugin runner sent an unknown frame kind: " + kind);
        }
    }
    child.finish(std::chrono::seconds(5));
    command.finish();
    o.output = output();
    // The kernel may kill single processes of the run for memory while the script goes on and
    // even reports success: whatever it reported, the run was cut short.
    const std::string memory_error =
        command.memory_exceeded()
            ? "memory limit of " + std::to_string(command.memory_limit_mib()) + " MiB exceeded"
            : std::string();
    // The most telling cause wins: exceeded memory first, then a sandbox that could not be set up,
    // and otherwise the plain message that the child stopped.
    if (!done) {
        o.status = "failed";
        o.error = sent ? "sandbox exited without done frame"
                       : "sandbox init failed: [Errno 32] Broken pipe";
        std::string err = cut_chars(child.stderr_text(), MAX_LOG_OUTPUT);
        if (!memory_error.empty()) {
            o.error = memory_error;
        } else if (util::is_sandbox_setup_failure(err)) {
            // The sandbox could not be made: the answer names why, the log says it once.
            const std::string cause = util::trim(err);
            util::log_sandbox_refusal(cause);
            o.error = "sandbox init failed: " + cause;
        }
        // What the child wrote to stderr goes after the script's own output, as it is often the
        // only trace of the cause. Each part may be at its limit already, so the joined text is
        // cut again.
        std::string joined = o.output;
        if (!err.empty()) joined += (joined.empty() ? "" : "\n") + err;
        o.output = cut_chars(joined, MAX_LOG_OUTPUT);
        return o;
    }
    // A reported success counts only without a memory error. Otherwise the run falls through to
    // failed, with the memory error taking precedence over the script's own.
    if (core::member(*done, "status") == "success" && memory_error.empty()) {
        o.status = "success";
        o.result = core::member(*done, "result");
        return o;
    }
    o.status = "failed";
    const Json& error = core::member(*done, "error");
    o.error = !memory_error.empty() ? memory_error : error.is_null() ? "unknown" : text_form(error);
    const Json& tb = core::member(*done, "traceback");
    o.traceback = tb.is_null() ? "" : text_form(tb);
    return o;
}

// Sets an enabled plugin to ERROR when its newest AUTO_ERROR_FAILURE_THRESHOLD log rows, over all
// bases, hold no success. With fewer rows it does nothing. Exceptions end here, so the answer to
// the caller does not depend on this check.
void check_error_state(const std::string& plugin_id) {
    try {
        // A failure is only logged: the unit is not run again.
        store::write_unit(
            [&](store::Session& s) {
                auto recent = store::select_rows(s, "plugin_run_logs", "plugin_id = ?", {plugin_id},
                                                 "created_at DESC", AUTO_ERROR_FAILURE_THRESHOLD);
                bool all_failed =
                    recent.size() == static_cast<std::size_t>(AUTO_ERROR_FAILURE_THRESHOLD);
                // Timeouts count as failures too, since anything other than SUCCESS leaves
                // all_failed standing.
                for (const auto& r : recent)
                    if (r["status"] == "SUCCESS") all_failed = false;
                Json plugin = store::find_row(s, "plugins", plugin_id);
                // Only an ENABLED plugin is changed, so a plugin in another state keeps it.
                if (all_failed && plugin.is_object() && plugin["status"] == "ENABLED") {
                    store::update_row(s, "plugins", plugin_id, {{"status", "ERROR"}});
                    QV_WARNING("plugin " + plugin_id + " set to error after repeated failed runs");
                }
            },
            store::Retry::Never, store::Begin::Deferred);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("plugin error-state check failed: ") + e.what());
    }
}

// Stores one row in its own unit of work and returns its id. The status must be one that
// run_statuses knows, because the lookup is dereferenced unchecked; run_common passes success,
// failed or timeout. Texts are cut to their limits, and an empty user id is stored as null.
std::string store_run_log(const std::string& plugin_id, const std::string& base_id,
                          const std::string& user_id, const std::string& status,
                          long long duration_ms, const Outcome& o, const Json& result) {
    Json row = store::write_unit(
        [&](store::Session& s) {
            return store::insert_row(
                s, "plugin_run_logs",
                {{"plugin_id", plugin_id},
                 {"base_id", base_id},
                 {"status", *stored_enum(run_statuses(), status)},
                 {"duration_ms", duration_ms},
                 {"triggered_by", user_id.empty() ? Json(nullptr) : Json(user_id)},
                 {"output", cut_chars(o.output, MAX_LOG_OUTPUT)},
                 {"result", result},
                 {"error_summary", cut_chars(o.error, 500)},
                 {"traceback_text", cut_chars(o.traceback, MAX_TRACEBACK)}});
        },
        store::Retry::OnConflict, store::Begin::Deferred);
    return core::string_or_empty(row["id"]);
}

// The shared path of scripts and endpoint calls. A refusal, by the run limits or for memory,
// returns early and stores nothing; any other outcome is timed, logged and answered with the id of
// its log row.
Json run_common(const Json& plugin, const std::string& base_id, const std::string& user_id,
                const std::string& entry, const std::string& mode, const Json& request, int timeout,
                const Json& endpoint_name) {
    const bool endpoint = mode == "endpoint";
    if (!admit(user_id)) return refused_answer(endpoint);
    auto& s = store::session();
    // No transaction of the caller stays open while the child runs.
    if (s.in_transaction()) s.commit();
    const auto start = std::chrono::steady_clock::now();
    Outcome o;
    try {
        const std::string source = read_source(plugin, entry);
        const Json config =
            PluginService::get_effective_config(core::string_or_empty(plugin["id"]), base_id);
        o = execute(plugin, base_id, user_id, source, config, mode, request, timeout);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("plugin run failed: ") + e.what());
        o = Outcome{"failed", nullptr, "", std::string("RuntimeError: ") + e.what(), ""};
    }
    // Given back before the log is written: the limits count running scripts, not the database
    // work that follows.
    release(user_id);
    // Refused for the memory that other runs hold: like the limit of runs at once, nothing is
    // stored and the plugin's error state is not touched.
    if (o.status == "refused") {
        Json refused = {{"status", "failed"}, {"error", o.error}, {"output", ""}};
        if (endpoint) refused["result"] = nullptr;
        return refused;
    }
    const long long duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
    std::string answer_status = o.status, log_status = o.status;
    std::string answer_error = o.error;
    // A script can finish normally and still report failure through its result. With {"error": "no
    // stock"} the answer is failed with "no stock"; a script run is logged as failed too, while an
    // endpoint call stays a success in the log and does not count towards the error state.
    if (o.status == "success" && o.result.is_object() && o.result.contains("error") &&
        !is_empty_value(o.result["error"])) {
        answer_status = "failed";
        answer_error = text_form(o.result["error"]);
        if (!endpoint) {
            log_status = "failed";
            o.error = answer_error;
        } else {
            o.error = answer_error;  // the log keeps success, with the error in its summary
        }
    }
    const std::string plugin_id = core::string_or_empty(plugin["id"]);
    // An endpoint's log row also names the endpoint, since its plugin may have several.
    Json log_result = endpoint ? Json{{"endpoint", endpoint_name}, {"data", o.result}} : o.result;
    std::string run_log_id;
    // The order decides which rows the check sees. For a failed endpoint call it looks at the rows
    // stored before this one; for a failed script run this run's own row is already among them.
    if (endpoint && log_status != "success") {
        check_error_state(plugin_id);
        run_log_id =
            store_run_log(plugin_id, base_id, user_id, log_status, duration_ms, o, log_result);
    } else {
        run_log_id =
            store_run_log(plugin_id, base_id, user_id, log_status, duration_ms, o, log_result);
        if (log_status != "success") check_error_state(plugin_id);
    }
    return {{"status", answer_status},
            {"duration_ms", duration_ms},
            {"result", o.result},
            {"output", cut_chars(o.output, MAX_LOG_OUTPUT)},
            {"error", answer_error.empty() && answer_status == "success" ? Json(nullptr)
                                                                         : Json(answer_error)},
            {"run_log_id", run_log_id},
            {"base_id", base_id}};
}

// ------------------------------------------------------------------ calls

struct CallError {
    std::string code, message;
};

Json call_error(const std::string& code, const std::string& message) {
    return {{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

// Null, missing and empty text are refused here with VALIDATION_ERROR; whether the value is a
// well-formed id is decided later by canonical.
Json id_param(const Json& params, const char* key) {
    const Json& v = core::member(params, key);
    if (v.is_null() || (v.is_string() && v.get<std::string>().empty()))
        throw CallError{"VALIDATION_ERROR", std::string(key) + " is required"};
    return v;
}

std::optional<std::string> canonical(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    return util::canonical_uuid(v.get<std::string>());
}

// Returns the table only if it belongs to the run's base. A malformed id, an unknown one and a
// table of another base all give the same NOT_FOUND, so a plugin learns nothing about other bases.
Json table_in_base(store::Session& s, const Json& params, const std::string& base_id) {
    const Json raw = id_param(params, "table_id");
    auto id = canonical(raw);
    Json table = id ? store::find_row(s, "tables", *id) : Json(nullptr);
    if (table.is_null() || !tables::same_id(table["base_id"], base_id))
        throw CallError{"NOT_FOUND", "table not found in base: " + text_form(raw)};
    return table;
}

// A record has no base of its own here, so its table is loaded to check that. Records marked as
// deleted count as missing, which keeps them from being read, updated or deleted again.
Json record_in_base(store::Session& s, const Json& params, const std::string& base_id) {
    const Json raw = id_param(params, "record_id");
    auto id = canonical(raw);
    Json record = id ? store::find_row(s, "records", *id) : Json(nullptr);
    if (record.is_null() || record["is_deleted"] == true)
        throw CallError{"NOT_FOUND", "record not found: " + text_form(raw)};
    Json table = store::find_row(s, "tables", record["table_id"]);
    if (table.is_null() || !tables::same_id(table["base_id"], base_id))
        throw CallError{"NOT_FOUND", "record not found in base: " + text_form(raw)};
    return record;
}

// Reads a whole number much as Python's int() would: 2.9 gives 2, true gives 1 and "12" gives 12,
// while null or a missing key gives the fallback.
long long whole_param(const Json& params, const char* key, long long fallback) {
    const Json& v = core::member(params, key);
    if (v.is_null()) return fallback;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float() && std::isfinite(v.get<double>()))
        return static_cast<long long>(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        try {
            std::size_t used = 0;
            const std::string text = v.get<std::string>();
            long long n = std::stoll(text, &used);
            // stoll stops at the first character it cannot use: "12a" uses 2 of 3 characters and
            // so ends in the error below. Text out of range throws, is caught and ends there as
            // well.
            if (used == text.size()) return n;
        } catch (...) {
        }
    }
    throw CallError{"VALIDATION_ERROR",
                    std::string("invalid literal for int() with base 10: ") + text_form(v)};
}

// Plugins see just the id and the values. Values that are not an object are shown as an empty one,
// so a script can always index them.
Json record_rep(const Json& r) {
    return {{"id", r["id"]}, {"values", r["values"].is_object() ? r["values"] : Json::object()}};
}

// Decides two things in handle_call: whether the manifest must grant "write", and whether the unit
// takes the writer at once. A new method that changes data must be listed here as well as in the
// rules.
const std::vector<std::string> kWriteMethods = {"base.create_record", "base.update_record",
                                                "base.delete_record"};

bool is_write_method(const std::string& method) {
    return std::find(kWriteMethods.begin(), kWriteMethods.end(), method) != kWriteMethods.end();
}

// Carries out one call that handle_call has already allowed, inside its unit of work. Each table
// or record named by the plugin goes through table_in_base or record_in_base, which tie it to the
// run's base.
Json do_work(store::Session& s, const std::string& method, const Json& params,
             const std::string& base_id, const std::string& user_id, const std::string& plugin_id) {
    if (method == "base.get_config") return PluginService::get_effective_config(plugin_id, base_id);
    if (method == "base.list_tables") {
        auto rows = store::select_rows(s, "tables", "base_id = ?", {base_id});
        // A stable sort, so tables with equal order keep the order in which the query returned
        // them.
        std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
            return a["order"].get<long long>() < b["order"].get<long long>();
        });
        Json out = Json::array();
        for (const auto& t : rows)
            out.push_back(
                {{"id", t["id"]}, {"name", t["name"]}, {"description", t["description"]}});
        return out;
    }
    if (method == "base.get_fields") {
        Json table = table_in_base(s, params, base_id);
        Json out = Json::array();
        for (const auto& f : store::select_rows(s, "fields", "table_id = ?", {table["id"]}))
            out.push_back({{"id", f["id"]}, {"name", f["name"]}, {"type", f["type"]}});
        return out;
    }
    if (method == "base.list_records") {
        Json table = table_in_base(s, params, base_id);
        // Pages start at 1 and hold 1 to 500 records: per_page 1000 becomes 500, and page 0
        // becomes 1. Page 3 with 100 per page skips 200 rows.
        long long page = std::max(1LL, whole_param(params, "page", 1));
        long long per_page = std::clamp(whole_param(params, "per_page", 100), 1LL, 500LL);
        // The SQL below is written by hand, so false is first encoded the way the column stores
        // it.
        const Json not_deleted =
            store::encode_cell(*store::table_def("records").column("is_deleted"), false);
        auto c = s.execute("SELECT COUNT(*) FROM records WHERE table_id = ? AND is_deleted = ?",
                           {table["id"], not_deleted});
        const Json& cell = c.rows.front()[0];
        // The count may arrive as a number or as text, and both are accepted. It covers all pages,
        // not just the one returned.
        const long long total =
            cell.is_number() ? cell.get<long long>() : std::stoll(text_form(cell));
        store::Result r = s.execute(
            "SELECT * FROM records WHERE table_id = ? AND is_deleted = ? ORDER BY created_at LIMIT "
            "? OFFSET ?",
            {table["id"], not_deleted, per_page, (page - 1) * per_page});
        r.bind_rows();
        Json items = Json::array();
        for (const auto& row : r.rows)
            items.push_back(
                record_rep(store::decode_row(store::table_def("records"), row, s.dialect())));
        return {{"items", items}, {"total", total}, {"page", page}, {"per_page", per_page}};
    }
    if (method == "base.get_record") return record_rep(record_in_base(s, params, base_id));
    // A run without a user leaves created_by and updated_by null.
    const Json user = user_id.empty() ? Json(nullptr) : Json(user_id);
    if (method == "base.create_record") {
        Json table = table_in_base(s, params, base_id);
        const Json& values = core::member(params, "values");
        if (!values.is_object()) throw CallError{"VALIDATION_ERROR", "values must be an object"};
        Json row = store::insert_row(s, "records",
                                     {{"table_id", table["id"]},
                                      {"values", values},
                                      {"created_by", user},
                                      {"updated_by", user}});
        QV_INFO("via_plugin=" + plugin_id +
                " action=create record=" + core::string_or_empty(row["id"]));
        return {{"id", row["id"]}};
    }
    if (method == "base.update_record") {
        Json record = record_in_base(s, params, base_id);
        const Json& values = core::member(params, "values");
        if (!values.is_object()) throw CallError{"VALIDATION_ERROR", "values must be an object"};
        // The given values are laid over the stored ones: {"a": 1, "b": 2} updated with {"b": 3}
        // gives {"a": 1, "b": 3}. A key cannot be removed this way; null is stored as its value.
        Json merged = record["values"].is_object() ? record["values"] : Json::object();
        for (auto& [k, v] : values.items()) merged[k] = v;
        store::update_row(s, "records", record["id"], {{"values", merged}, {"updated_by", user}});
        QV_INFO("via_plugin=" + plugin_id +
                " action=update record=" + core::string_or_empty(record["id"]));
        return {{"id", record["id"]}};
    }
    // Whatever method is left ends here, so each new rule in handle_call needs its own branch
    // above this line. The row stays in the table and is only marked, which hides it from the list
    // and from record_in_base.
    Json record = record_in_base(s, params, base_id);  // base.delete_record
    store::update_row(s, "records", record["id"], {{"is_deleted", true}, {"updated_by", user}});
    QV_INFO("via_plugin=" + plugin_id +
            " action=delete record=" + core::string_or_empty(record["id"]));
    return {{"deleted", true}};
}

}  // namespace

std::string PluginScriptService::runner_path() {
    return (fs::path(core::program_folder()) / "resources" / "script_runner" / "plugin_runner").string();
}

// Checks in turn that the method is known, that the manifest declares the permission and that the
// user has the role, and only then runs the call. Every refusal and failure comes back as an
// object with ok false, which execute sends to the script.
Json PluginScriptService::handle_call(const Json& plugin, const std::string& base_id,
                                      const std::string& user_id, const Json& method_value,
                                      const Json& params_value) {
    struct Rule {
        const char* method;
        const char* permission;  // "" for none
        const char* role;
    };
    static const std::vector<Rule> rules = {
        {"base.list_tables", "tables", "viewer"},    {"base.get_fields", "tables", "viewer"},
        {"base.list_records", "records", "viewer"},  {"base.get_record", "records", "viewer"},
        {"base.create_record", "records", "editor"}, {"base.update_record", "records", "editor"},
        {"base.delete_record", "records", "editor"}, {"base.get_config", "", "viewer"},
    };
    // A method that is not text still gets a readable refusal: a missing one is reported as
    // "None".
    const std::string method = text_form(method_value);
    auto rule =
        std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return method == r.method; });
    if (rule == rules.end()) return call_error("PERMISSION_DENIED", "unknown method: " + method);
    if (*rule->permission) {
        // Reading needs any declared value other than null; writing needs exactly "write". So
        // {"records": "read"} allows list_records but not create_record.
        const Json& declared =
            core::member(core::member(plugin["manifest"], "permissions"), rule->permission);
        if (declared.is_null())
            return call_error(
                "PERMISSION_DENIED",
                std::string("plugin did not declare permission: ") + rule->permission);
        const bool write = is_write_method(method);
        if (write && declared != "write")
            return call_error("PERMISSION_DENIED",
                              std::string("plugin permission ") + rule->permission + "=" +
                                  text_form(declared) + " insufficient for write");
    }
    // Checked on each call against the user who started the run, so a plugin can do no more than
    // that user may, and a role lost during the run takes effect at the next call.
    if (!tables::PermissionService::check_permission(base_id, user_id, rule->role)) {
        // Ends what the check may have opened, so no transaction stays open while the script goes
        // on.
        store::rollback_quietly();
        return call_error("PERMISSION_DENIED",
                          std::string("triggering user lacks role ") + rule->role + " on base");
    }
    // Other kinds of params are treated as empty, so required keys are then reported as missing.
    const Json params = params_value.is_object() ? params_value : Json::object();
    try {
        // The plugin's call is made once: its effects are not repeated.
        Json result = store::write_unit(
            [&](store::Session& s) {
                return do_work(s, method, params, base_id, user_id,
                               core::string_or_empty(plugin["id"]));
            },
            store::Retry::Never,
            // A write takes the writer before it reads what it changes: a read snapshot that
            // must then become a write fails at once on SQLite when another write committed
            // meanwhile.
            is_write_method(method) ? store::Begin::Immediate : store::Begin::Deferred);
        return {{"ok", true}, {"result", result}};
    } catch (const CallError& e) {
        return call_error(e.code, e.message);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("plugin call ") + method + " failed: " + e.what());
        return call_error("INTERNAL_ERROR", std::string("Exception: ") + e.what());
    }
}

// Reserves room for a call that still has to wait for its turn. Each true must be matched by one
// give_place. The place does not replace admission: the run is still counted by admit and may be
// refused there.
bool PluginScriptService::take_place(const std::string& user_id) {
    return hold_place(user_id);
}

void PluginScriptService::give_place(const std::string& user_id) {
    free_place(user_id);
}

Json PluginScriptService::refused(bool endpoint) {
    return refused_answer(endpoint);
}

// Runs the manifest's main entry in script mode with an empty request. The timeout is taken from
// script.timeout, or DEFAULT_TIMEOUT if that is not a number.
Json PluginScriptService::run(const Json& plugin, const std::string& base_id,
                              const std::string& user_id) {
    const Json& m = plugin["manifest"];
    const int timeout =
        timeout_of(core::member(core::member(m, "script"), "timeout"), DEFAULT_TIMEOUT);
    return run_common(plugin, base_id, user_id, text_form(core::member(m, "entry")), "script",
                      Json::object(), timeout, nullptr);
}

// Runs the entry of one declared endpoint. A name the manifest does not list is answered as failed
// before any run is admitted, so it leaves no log row.
Json PluginScriptService::call_endpoint(const Json& plugin, const std::string& endpoint_name,
                                        const Json& payload, const std::string& base_id,
                                        const std::string& user_id) {
    const Json& m = plugin["manifest"];
    const Json& endpoints = core::member(m, "endpoints");
    const Json* endpoint = nullptr;
    if (endpoints.is_array())
        for (const auto& e : endpoints)
            if (core::member(e, "name") == endpoint_name) {
                endpoint = &e;
                break;
            }
    if (!endpoint)
        return {{"status", "failed"},
                {"error", "endpoint not declared in manifest: " + endpoint_name},
                {"output", ""},
                {"result", nullptr}};
    const int script_timeout =
        timeout_of(core::member(core::member(m, "script"), "timeout"), DEFAULT_TIMEOUT);
    // The endpoint's own timeout comes first, then the script's, then the default: with
    // script.timeout 20 and none on the endpoint, the call gets 20 seconds.
    const int timeout = timeout_of(core::member(*endpoint, "timeout"), script_timeout);
    const Json request = {{"endpoint", endpoint_name}, {"payload", payload}, {"user_id", user_id}};
    // A missing or non-text entry becomes empty, which read_source rejects, so the call is logged
    // as a failed run.
    const std::string entry =
        core::member(*endpoint, "entry").is_string() ? (*endpoint)["entry"].get<std::string>() : "";
    return run_common(plugin, base_id, user_id, entry, "endpoint", request, timeout, endpoint_name);
}

}  // namespace quorvel::plugins
