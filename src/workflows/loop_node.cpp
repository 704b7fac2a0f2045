/*
 * Takes an array from a data source, puts its elements one after another into the instance's
 * stored context under `loop_context`, and runs the configured body for each. The stored instance
 * row is the shared state: body nodes and the loop meet there, while the `instance` value passed
 * in stays as it was loaded. A failed pass travels as an exception from run_body to execute_loop,
 * which counts it or, under "terminate", throws it on after closing the log row.
 */
#include "workflows/loop_node.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "store/database.h"
#include "store/unit_of_work.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"
#include "workflows/engine.h"
#include "workflows/node_values.h"
#include "workflows/workflow_service.h"

namespace quorvel::workflows {

using core::member;
using core::string_or_empty;
using core::text_of;

namespace {

// Reads the row anew because the `instance` a caller holds does not show what body nodes have
// merged since it was loaded. Throws when the row is gone.
Value stored_context(const std::string& instance_id) {
    Value row = store::find_row(store::session(), "workflow_instances", instance_id);
    if (row.is_null()) throw std::runtime_error("instance not found: " + instance_id);
    return context_of(row);
}

// The `records` list of a find-records result named by the source's node.
Value records_list(const Value& instance, const Value& source) {
    // This name stays in use when the source names no valid node id, when the workflow has no such
    // node, or when that node's `result_variable` is missing or empty.
    std::string variable = "records";
    const Value node_id = member(source, "node_id");
    if (node_id.is_string())
        if (auto id = util::canonical_uuid(node_id.get<std::string>()))
            for (const auto& n : WorkflowService::get_nodes(text_of(instance["workflow_id"])))
                if (text_of(n["id"]) == *id) {
                    const Value v =
                        member(core::json_or(n["config"], Value::object()), "result_variable");
                    if (v.is_string() && !v.get<std::string>().empty())
                        variable = v.get<std::string>();
                    break;
                }
    // With `result_variable` set to "orders" the list is read from `orders.records` in the
    // context. A missing variable gives an empty list, not an error.
    const Value entry = context_of(instance).value(variable, Value());
    const Value& records = member(entry, "records");
    return records.is_array() ? records : Value::array();
}

}  // namespace

// A source that gives nothing, or has an unknown type, ends as an empty array and not as an
// exception, so that execute_loop can apply `empty_result_action` in one place.
Value resolve_loop_array(const Value& instance, const Value& source) {
    if (!source.is_object()) return Value::array();
    const std::string type = string_or_empty(member(source, "type"));
    if (type == "find_records_all") return records_list(instance, source);
    // Flattens one field over all found records. If the first holds objects with ids 1 and 2, the
    // second the object with id 2 and the third the text "x", the result is object 1, object 2 and
    // "x".
    if (type == "find_records_column") {
        const Value field = member(source, "field_id");
        if (field.is_null() || text_of(field).empty()) {
            QV_WARNING("[LoopNode] Column source without field_id");
            return Value::array();
        }
        const std::string field_id = text_of(field);
        Value out = Value::array();
        // Kept across records, not per record, so an object linked from several records is looped
        // over once.
        std::set<std::string> ids;
        for (const auto& record : records_list(instance, source)) {
            const Value v = member(member(record, "values"), field_id.c_str());
            if (v.is_null()) continue;
            // A value that is not a list is taken as it is and never compared: two records that
            // both hold "open" give two passes.
            if (!v.is_array()) {
                out.push_back(v);
                continue;
            }
            for (const auto& item : v) {
                if (item.is_null()) continue;
                const Value id = member(item, "id");
                // Only objects with a non-empty id can be recognised as repeats; other list items
                // are all kept.
                if (item.is_object() && !id.is_null() && !text_of(id).empty()) {
                    if (ids.insert(text_of(id)).second) out.push_back(item);
                } else {
                    out.push_back(item);
                }
            }
        }
        if (out.empty()) QV_WARNING("[LoopNode] Column source gave no values");
        return out;
    }
    if (type == "trigger_field") {
        Value field = member(source, "trigger_field_id");
        // `trigger_field_id` wins, and `field_id` is read only when it is null or absent.
        if (field.is_null()) field = member(source, "field_id");
        Value record = context_of(instance).value("record", Value());
        // The record in the context has priority. The stored row is loaded only when the context
        // has none, and a deleted row becomes an empty object, which leads to an empty array
        // below.
        if (!record.is_object() && member(instance, "trigger_record_id").is_string()) {
            Value row = store::find_row(store::session(), "records", instance["trigger_record_id"]);
            record =
                row.is_null() ? Value::object() : core::json_or(row["values"], Value::object());
        }
        const Value v = member(record, text_of(field).c_str());
        if (v.is_null()) return Value::array();
        // A single value becomes a list of one, so a plain field gives exactly one pass.
        return v.is_array() ? v : Value::array({v});
    }
    // The response body is kept as text and parsed here. Only a list under its key `array` counts:
    // {"array": [1, 2]} gives two passes, and text that is not JSON gives none.
    if (type == "webhook_array") {
        const Value outputs = context_of(instance).value("node_outputs", Value::object());
        const Value output = member(outputs, text_of(member(source, "node_id")).c_str());
        const Value& body = member(output, "response_body");
        if (!body.is_string()) return Value::array();
        try {
            const Value parsed = Value::parse(body.get<std::string>());
            const Value& array = member(parsed, "array");
            return array.is_array() ? array : Value::array();
        } catch (const std::exception&) {
            return Value::array();
        }
    }
    return Value::array();
}

namespace {

// One object serves all passes of a loop, so `unnamed` goes on counting: with two body nodes
// lacking an id, the first pass uses loop-body-1 and loop-body-2, the second loop-body-3 and
// loop-body-4.
struct LoopRun {
    WorkflowExecutionEngine& engine;
    std::string instance_id;
    int unnamed = 0;  // numbers the ids of body nodes without one

    // Runs one iteration's body; throws with the failure's text.
    void run_body(const Value& body) {
        // Works on copies, so the ids and the sorting below leave the settings as they are for the
        // next pass. Entries that are not objects are dropped.
        std::vector<Value> nodes;
        for (const auto& n : body)
            if (n.is_object()) nodes.push_back(n);
        if (nodes.empty()) return;
        for (auto& n : nodes)
            if (!n.contains("id") || n["id"].is_null() || text_of(n["id"]).empty())
                n["id"] = "loop-body-" + std::to_string(++unnamed);
        // The sort must be stable: nodes with equal `order` keep their place from the settings. A
        // missing or non-numeric `order` counts as 0.
        std::stable_sort(nodes.begin(), nodes.end(), [](const Value& a, const Value& b) {
            const Value oa = a.value("order", Value(0)), ob = b.value("order", Value(0));
            return (oa.is_number() ? oa.get<double>() : 0) <
                   (ob.is_number() ? ob.get<double>() : 0);
        });
        // The entry is the first sorted node that no `next_nodes` names. With A linking to B, only
        // B is named, so A starts. If every node is named, the front one starts.
        std::set<std::string> named;
        for (const auto& n : nodes) {
            const Value next = n.value("next_nodes", Value::array());
            if (next.is_array())
                for (const auto& id : next) named.insert(text_of(id));
        }
        // The pointers here and in `pending` point into `nodes`, which must not grow or be
        // reordered from this line on.
        const Value* entry = &nodes.front();
        for (const auto& n : nodes)
            if (!named.count(text_of(n["id"]))) {
                entry = &n;
                break;
            }
        std::set<std::string> ran;
        // Only nodes reachable from the entry through links run; `order` picks the entry but does
        // not chain nodes together.
        std::vector<const Value*> pending{entry};
        while (!pending.empty()) {
            const Value& n = *pending.back();
            pending.pop_back();
            const std::string id = text_of(n["id"]);
            // Stops an endless walk. With A linking to B and B back to A, both run once and the
            // second arrival at A throws.
            if (!ran.insert(id).second) throw std::runtime_error("loop body cycle at node " + id);
            // The engine gets just these five keys, with defaults for absent ones; a further key
            // in a body node's settings must be added here to reach it.
            Value node = {{"id", id},
                          {"node_type", n.value("node_type", Value("action"))},
                          {"name", n.value("name", Value(""))},
                          {"config", n.value("config", Value::object())},
                          {"next_nodes", n.value("next_nodes", Value::array())}};
            const Value result = engine.execute_node(instance_id, node);
            // `continue_on_error` must be the boolean true, and it covers only a returned error
            // status. An exception out of execute_node ends the pass whatever the setting.
            if (result.value("status", Value()) == "error" &&
                member(node["config"], "continue_on_error") != true) {
                // The fallback text matters: execute_loop takes an empty failure text for a
                // successful pass.
                const Value m = result.value("error_message", Value());
                throw std::runtime_error(m.is_string() && !m.get<std::string>().empty()
                                             ? m.get<std::string>()
                                             : "节点执行失败");
            }
            // Links are followed from the node's settings, not from `result`.
            const Value next = node["next_nodes"];
            if (!next.is_array()) continue;
            // Pushed in reverse because the stack gives back the last one first: for links [B, C],
            // C goes in before B, so B and everything behind it run before C.
            for (auto it = next.rbegin(); it != next.rend(); ++it) {
                const Value* found = nullptr;
                for (const auto& b : nodes)
                    if (text_of(b["id"]) == text_of(*it)) {
                        found = &b;
                        break;
                    }
                // A link to an unknown id is skipped with a warning, and the rest of the body
                // still runs.
                if (!found) {
                    QV_WARNING("[LoopNode] Body node not found, skipped: " + text_of(*it));
                    continue;
                }
                pending.push_back(found);
            }
        }
    }
};

}  // namespace

// `context_patch` is filled only when passes were run, also before a "terminate" failure is
// thrown; an empty array leaves it untouched.
Value execute_loop(WorkflowExecutionEngine& engine, const Value& instance, const Value& node,
                   Value& context_patch) {
    const Value config = core::json_or(member(node, "config"), Value::object());
    const Value source = config.value("data_source", Value::object());
    const Value max_v = config.value("max_iterations", Value(100));
    // Stays at 100 for anything that is not a whole number, such as the text "50", null or 2.5.
    std::int64_t max_iterations = 100;
    // Whole numbers are held to 1 to 1000: 0 becomes 1 and 5000 becomes 1000. Unsigned values are
    // capped before the cast, since a huge one would turn negative and end as 1. The float branch
    // accepts 20.0 as 20 and also limits the value before its cast, because converting an
    // out-of-range double is undefined.
    if (max_v.is_number_integer() || max_v.is_number_unsigned())
        max_iterations = std::clamp<std::int64_t>(
            max_v.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                             max_v.get<std::uint64_t>(), 1000000))
                                       : max_v.get<std::int64_t>(),
            1, 1000);
    else if (max_v.is_number_float() && std::isfinite(max_v.get<double>()) &&
             max_v.get<double>() == std::trunc(max_v.get<double>()))
        max_iterations = std::clamp<std::int64_t>(
            static_cast<std::int64_t>(std::clamp(max_v.get<double>(), -1e6, 1e6)), 1, 1000);
    // Only the exact words "terminate" and "error" switch to the strict behaviour; any other value
    // counts as "skip".
    const bool terminate = config.value("error_handling", Value("skip")) == "terminate";
    const bool empty_is_error = config.value("empty_result_action", Value("skip")) == "error";
    // With no body nodes the passes still take place and count as successes.
    Value body = config.value("loop_body_nodes", Value::array());
    if (!body.is_array()) body = Value::array();
    const std::string instance_id = text_of(member(instance, "id"));
    const std::string node_id = text_of(member(node, "id"));
    QV_INFO("[LoopNode] Loop " + node_id + " over " + text_of(member(source, "type")) + " with " +
            std::to_string(body.size()) + " body node(s)");
    // Resolved once, before the first pass, so what the body changes does not alter the list being
    // walked.
    const Value array = resolve_loop_array(instance, source);
    Value keys = Value::array();
    const Value context = context_of(instance);
    for (const auto& [k, v] : context.items()) keys.push_back(k);
    QV_INFO("[LoopNode] Array of " + std::to_string(array.size()) + " element(s); context keys " +
            keys.dump());
    const Value result = {
        {"next_nodes", core::json_or(member(node, "next_nodes"), Value::array())}};

    // An empty loop writes a single finished row. The throw comes after the write unit has
    // returned, so it is not raised inside the unit that stores the row.
    if (array.empty()) {
        store::write_unit([&](store::Session& s) {
            const std::string now = util::db_now();
            store::insert_row(s, "workflow_execution_logs",
                              {{"instance_id", instance_id},
                               {"node_id", node_id},
                               {"node_name", member(node, "name")},
                               {"node_type", "loop"},
                               {"status", empty_is_error ? "error" : "success"},
                               {"input_context",
                                {{"data_source", source},
                                 {"array_length", 0},
                                 {"loop_body_nodes_count", body.size()},
                                 {"context_keys", keys}}},
                               {"output_result",
                                {{"total_iterations", 0},
                                 {"success_count", 0},
                                 {"failure_count", 0},
                                 {"early_terminated", false},
                                 {"skipped_reason", "data_array_empty"}}},
                               {"started_at", now},
                               {"completed_at", now}});
        });
        if (empty_is_error) throw std::runtime_error("loop_data_source_empty");
        return result;
    }

    // Elements past the limit are left out without an error: 250 elements with a limit of 100 log
    // `array_length` 250 and `total` 100.
    const std::int64_t total = std::min<std::int64_t>(array.size(), max_iterations);
    Value summary;
    // Opened as "running" in a unit of its own before any body node runs; its id is needed for the
    // closing update.
    store::write_unit([&](store::Session& s) {
        summary = store::insert_row(s, "workflow_execution_logs",
                                    {{"instance_id", instance_id},
                                     {"node_id", node_id},
                                     {"node_name", member(node, "name")},
                                     {"node_type", "loop"},
                                     {"status", "running"},
                                     {"input_context",
                                      {{"data_source", source},
                                       {"array_length", array.size()},
                                       {"loop_body_nodes_count", body.size()},
                                       {"max_iterations", max_iterations},
                                       {"total", total}}},
                                     {"started_at", util::db_now()}});
    });
    LoopRun run{engine, instance_id};
    std::int64_t done = 0, successes = 0, failures = 0;
    bool terminated = false;
    std::string failure;
    for (std::int64_t i = 0; i < total; ++i) {
        ++done;
        // When this loop itself runs inside another loop's body, this is the outer loop's element,
        // which has to be put back after the pass.
        const Value previous = stored_context(instance_id).value("loop_context", Value());
        // `index` counts from 0 and `round` from 1: the first of three elements has index 0, round
        // 1, total 3.
        merge_instance_context(
            instance_id,
            {{"loop_context",
              {{"current_data", array[i]}, {"index", i}, {"round", i + 1}, {"total", total}}}});
        std::string error;
        try {
            run.run_body(body);
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Runs after a failed pass too, which is why the exception is caught first and judged only
        // below.
        merge_instance_context(instance_id, {{"loop_context", previous}});
        if (error.empty()) {
            ++successes;
            continue;
        }
        ++failures;
        // Without "terminate" a failure is only counted: three passes with one failing still close
        // the row as "success", with `failure_count` 1.
        if (terminate) {
            terminated = true;
            failure = error;
            break;
        }
        QV_WARNING("[LoopNode] Iteration " + std::to_string(i + 1) + " failed: " + error);
    }
    // If the second of five passes fails under "terminate", the row shows `total_iterations` 2,
    // `success_count` 1 and `failure_count` 1.
    store::write_unit([&](store::Session& s) {
        Value changes = {{"status", terminated ? "error" : "success"},
                         {"output_result",
                          {{"total_iterations", done},
                           {"success_count", successes},
                           {"failure_count", failures},
                           {"early_terminated", terminated}}},
                         {"completed_at", util::db_now()}};
        if (terminated) changes["error_message"] = failure;
        store::update_row(s, "workflow_execution_logs", summary["id"], changes);
    });
    // The run goes on with what the iterations stored (outputs, variables, the outer element).
    context_patch = stored_context(instance_id);
    // Thrown last, once the log row is closed and `context_patch` is filled.
    if (terminated) throw std::runtime_error(failure);
    return result;
}

}  // namespace quorvel::workflows
