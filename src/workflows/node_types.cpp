/*
 * Maps the name of a node type to the function that runs it, the function that checks it on saving
 * and two flags. Thin wrappers bring the executors and validators, which take different arguments,
 * under one signature each, so that plain function pointers can stand in the table. The table is
 * built and checked at its first use and then stays unchanged, so references and pointers into it
 * remain valid while the process runs.
 */
#include "workflows/node_types.h"

#include <stdexcept>

#include "workflows/flow_nodes.h"
#include "workflows/loop_node.h"
#include "workflows/message_nodes.h"
#include "workflows/record_nodes.h"
#include "workflows/validation.h"

namespace quorvel::workflows {

namespace {

using Ids = std::optional<std::set<std::string>>;
using Engine = WorkflowExecutionEngine;

// The executors, each under the one signature of the table.
Value run_trigger(Engine&, const Value&, const Value&, Value&) {
    // Nothing is left to do for a trigger: it succeeds without output and leaves the context patch
    // alone.
    return {{"status", "success"}};
}
Value run_approval(Engine&, const Value& instance, const Value& node, Value&) {
    return execute_approval_node(instance, node);
}
Value run_condition(Engine&, const Value& instance, const Value& node, Value&) {
    return execute_condition(instance, node);
}
Value run_webhook(Engine&, const Value& instance, const Value& node, Value&) {
    return execute_webhook_node(instance, node);
}
// The one wrapper that hands the engine on. Like run_find_records and run_script it also passes
// the patch, through which a node adds to the instance's context.
Value run_loop(Engine& engine, const Value& instance, const Value& node, Value& patch) {
    return execute_loop(engine, instance, node, patch);
}
Value run_find_records(Engine&, const Value& instance, const Value& node, Value& patch) {
    return execute_find_records(instance, node, patch);
}
Value run_send_email(Engine&, const Value& instance, const Value& node, Value&) {
    return execute_send_email(instance, node);
}
Value run_update_record(Engine&, const Value& instance, const Value& node, Value&) {
    return execute_update_record(instance, node);
}
Value run_create_record(Engine&, const Value& instance, const Value& node, Value&) {
    return execute_create_record(instance, node);
}
Value run_script(Engine&, const Value& instance, const Value& node, Value& patch) {
    return execute_script_node(instance, node, patch);
}
Value run_notify(Engine&, const Value& instance, const Value& node, Value&) {
    return execute_notify(instance, node);
}

void check_loop(const Value& node, const Ids&) {
    validate_loop_node(node, 1);
}
// Of the validators only this one needs the ids of the saved nodes; the others look at their node
// alone.
void check_script(const Value& node, const Ids& ids) {
    validate_script_node(node, ids);
}
void check_update_record(const Value& node, const Ids&) {
    validate_update_record_node(node);
}
void check_notify(const Value& node, const Ids&) {
    validate_notify_node(node);
}

// Rows fill NodeTypeSpec by position, so the columns must follow its field order; the two flags
// would swap without a compile error. For example, "webhook" and "trigger_webhook" share
// run_webhook and differ only in the action flag: only the second may be named by an "action"
// node.
std::vector<NodeTypeSpec> make_table() {
    // clang-format off
    //       name               executor           validator            action short
    return {{"trigger",         run_trigger,       nullptr,             false, true},
            {"approval",        run_approval,      nullptr,             false, false},
            {"condition",       run_condition,     nullptr,             false, false},
            {"webhook",         run_webhook,       nullptr,             false, false},
            {"loop",            run_loop,          check_loop,          false, false},
            {"find_records",    run_find_records,  nullptr,             true,  true},
            {"send_email",      run_send_email,    nullptr,             true,  false},
            {"update_record",   run_update_record, check_update_record, true,  true},
            {"create_record",   run_create_record, nullptr,             true,  true},
            {"trigger_webhook", run_webhook,       nullptr,             true,  false},
            {"script",          run_script,        check_script,        false, false},
            {"notify",          run_notify,        check_notify,        false, false},
            {"action",          nullptr,           nullptr,             false, false}};
    // clang-format on
}

// A table that cannot be right stops the server at its first use of a node type.
void check(const std::vector<NodeTypeSpec>& table) {
    std::set<std::string_view> names;
    for (const auto& t : table) {
        if (!names.insert(t.name).second)
            throw std::logic_error("node type table: " + std::string(t.name) + " twice");
        // "action" is let through because it borrows the executor of the type its configuration
        // names.
        if (!t.execute && t.name != "action")
            throw std::logic_error("node type table: " + std::string(t.name) + " has no executor");
    }
}

}  // namespace

const std::vector<NodeTypeSpec>& node_type_specs() {
    // Initialised once, even when several threads ask first. If check throws, the static stays
    // unset, so the next call builds the table and throws again rather than handing out a bad one.
    static const std::vector<NodeTypeSpec> table = [] {
        auto t = make_table();
        check(t);
        return t;
    }();
    return table;
}

// Compares the whole name, case included. A found entry can still have a null executor ("action")
// or a null validator, so callers test these as well as the returned pointer.
const NodeTypeSpec* node_type_spec(std::string_view name) {
    for (const auto& t : node_type_specs())
        if (t.name == name) return &t;
    return nullptr;
}

}  // namespace quorvel::workflows
