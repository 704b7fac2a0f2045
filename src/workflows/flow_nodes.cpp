/*
 * Executes the condition, webhook, script and approval nodes of a workflow instance. The first
 * three read their settings through config_of and work on the context that build_render_context
 * makes from the instance, while the approval node hands both arguments straight to
 * ApprovalService. Condition and script work out the successors here and answer them in
 * next_nodes; webhook and approval pass on what their service returns. Unusable webhook settings
 * and a reserved script variable are thrown, whereas a failed script or approval comes back as a
 * result with status "error". The script node also writes its result into context_patch for the
 * caller.
 */
#include "workflows/flow_nodes.h"

#include "i18n/i18n.h"
#include "store/database.h"
#include "util/log.h"
#include "util/uuid.h"
#include "workflows/approvals.h"
#include "workflows/engine.h"
#include "workflows/loop_node.h"
#include "workflows/message_nodes.h"
#include "workflows/node_values.h"
#include "workflows/script_executor.h"
#include "workflows/templating.h"
#include "workflows/webhooks.h"
#include "workflows/workflow_service.h"

namespace quorvel::workflows {

using core::member;
using core::string_or_empty;
using core::text_of;

namespace {

// Answers an empty list when the field is not an array, so the script node can put the value into
// its result without a further check.
Value own_next_nodes(const Value& node) {
    const Value& next = member(node, "next_nodes");
    return next.is_array() ? next : Value::array();
}

}  // namespace

// ------------------------------------------------------------------ condition

Value execute_condition(const Value& instance, const Value& node) {
    const Value config = config_of(node);
    const Value context = build_render_context(instance);
    Value branches = config.value("branches", Value());
    // Without a usable branches list, the top-level conditions become the one branch. It carries
    // no target_node_id, so a match answers result true with an empty next_nodes.
    if (!branches.is_array() || branches.empty())
        branches = Value::array({{{"conditions", config.value("conditions", Value::array())},
                                  {"conjunction", config.value("conjunction", Value("and"))}}});
    // Points into branches, so that local must stay unchanged until the fallback has been taken
    // below.
    const Value* fallback = nullptr;
    // A null or empty target still counts as a taken branch: the result is true, but next_nodes is
    // empty.
    auto take = [](const Value& branch) {
        const Value& target = member(branch, "target_node_id");
        const bool has =
            !target.is_null() && !(target.is_string() && target.get<std::string>().empty());
        return Value{{"result", true},
                     {"next_nodes", has ? Value::array({target}) : Value::array()}};
    };
    for (const auto& branch : branches) {
        if (!branch.is_object()) continue;
        // The default is set aside wherever it stands in the list, and its conditions are not
        // evaluated. With a default first and a matching branch second, the second is taken. If
        // several are marked default, the last one wins. The mark must be a JSON true; the number
        // 1 or the text "true" does not count.
        if (member(branch, "is_default") == true) {
            fallback = &branch;
            continue;
        }
        const Value conditions = branch.value("conditions", Value::array());
        // A branch without conditions holds at once, so the branches after it are not tried. The
        // first branch that holds wins, which makes the order of the list significant.
        bool holds = true;
        if (conditions.is_array() && !conditions.empty())
            holds = evaluate_condition({{"conditions", conditions},
                                        {"conjunction", branch.value("conjunction", Value("and"))}},
                                       context);
        if (holds) return take(branch);
    }
    if (fallback) return take(*fallback);
    // No branch held and there is no default, so the result is false and no successor is named.
    return {{"result", false}, {"next_nodes", Value::array()}};
}

// ------------------------------------------------------------------ webhook

namespace {

// Null when the instance's workflow row cannot be found.
Value base_of(const Value& instance) {
    Value w = store::find_row(store::session(), "workflows", member(instance, "workflow_id"));
    return w.is_null() ? Value() : w["base_id"];
}

}  // namespace

Value execute_webhook_node(const Value& instance, const Value& node) {
    const Value config = config_of(node);
    const std::string node_id = text_of(member(node, "id"));
    const std::string instance_id = text_of(member(instance, "id"));
    Value webhook;
    Value id = config.value("webhook_id", Value());
    // The older lookup order matters when both ids are set: webhook_id wins, and webhook_config_id
    // is read if the first is null. The inline webhook is considered when both are null.
    if (id.is_null()) id = config.value("webhook_config_id", Value());
    if (!id.is_null()) {
        // An id that is no UUID leaves webhook null and ends in the same error as an id without a
        // row, or one whose row belongs to another base.
        const auto canonical = util::canonical_uuid(text_of(id));
        if (canonical) webhook = store::find_row(store::session(), "webhook_configs", *canonical);
        // A configuration of another base is not this workflow's to call.
        if (!webhook.is_null() && text_of(webhook["base_id"]) != text_of(base_of(instance)))
            webhook = Value();
        if (webhook.is_null())
            throw std::runtime_error(
                i18n::translate("webhook_config_not_found_node",
                                Value::array({text_of(id), node_id, instance_id})));
    } else {
        const Value inline_hook = config.value("inline_webhook", Value());
        const Value url = member(inline_hook, "url");
        if (!inline_hook.is_object() || url.is_null() || text_of(url).empty())
            throw std::runtime_error(
                i18n::translate("webhook_config_id_missing", Value::array({node_id, instance_id})));
        // Built with the column names of a stored configuration, so deliver can take either kind.
        // A missing method becomes POST, and is_active is set because an inline webhook has no row
        // that could switch it off.
        webhook = {{"base_id", base_of(instance)},
                   {"name", inline_hook.value("name", Value("内联 Webhook"))},
                   {"url", text_of(url)},
                   {"method", inline_hook.value("method", Value("POST"))},
                   {"headers", inline_hook.value("headers", Value::object())},
                   {"body_template", inline_hook.value("body_template", Value(""))},
                   {"is_active", true}};
    }
    const Value context = build_render_context(instance);
    // The trigger's fields form the top level of the event. Record, workflow and instance are then
    // written over them, so a trigger of {"record": 1} still sends the context's record.
    Value event = context.value("trigger", Value::object());
    if (!event.is_object()) event = Value::object();
    event["record"] = context.value("record", Value::object());
    event["workflow"] = context.value("workflow", Value::object());
    event["instance"] = context.value("instance", Value::object());
    // A null loop is not written, so outside a loop the event has no loop key unless the trigger
    // itself had one.
    if (!context.value("loop", Value()).is_null()) event["loop"] = context["loop"];
    // The remaining context keys fill gaps and do not replace what is already there. The trigger
    // is skipped because its fields were spread above.
    for (const auto& [k, v] : context.items())
        if (!event.contains(k) && k != "trigger" && k != "loop") event[k] = v;
    return WebhookService::deliver(webhook, instance, event);
}

// ------------------------------------------------------------------ script

namespace {

// Chooses what the script receives as input. A configured input_node_id decides alone; otherwise
// the predecessors are found by searching the workflow's nodes for those whose next_nodes name
// this one. None gives null, one gives its bare output, and several give an object keyed by node
// id.
Value script_input(const Value& instance, const Value& node, const Value& config) {
    const Value outputs =
        member(core::json_or(member(instance, "context"), Value::object()), "node_outputs");
    // Null for a node that has no recorded output, for example one on a branch that was not taken.
    auto output_of = [&](const std::string& id) {
        return outputs.is_object() ? outputs.value(id, Value()) : Value();
    };
    const Value input_node = config.value("input_node_id", Value());
    if (!input_node.is_null() && !text_of(input_node).empty())
        return output_of(text_of(input_node));
    const std::string node_id = text_of(member(node, "id"));
    std::vector<std::string> predecessors;
    for (const auto& n : WorkflowService::get_nodes(text_of(member(instance, "workflow_id")))) {
        const Value next = core::json_or(n["next_nodes"], Value::array());
        if (!next.is_array()) continue;
        for (const auto& id : next)
            if (text_of(id) == node_id) {
                predecessors.push_back(text_of(n["id"]));
                // Stops at the first hit, so a node that lists this one twice is one predecessor.
                // Counted twice, it would change the input from the bare output to an object.
                break;
            }
    }
    if (predecessors.empty()) return Value();
    if (predecessors.size() == 1) return output_of(predecessors.front());
    Value out = Value::object();
    for (const auto& p : predecessors) out[p] = output_of(p);
    return out;
}

}  // namespace

// A workflow's script runs count against its creator's share of the script slots (against its
// base's when the creator is unknown).
namespace {

ScriptRunOwner script_owner(const Value& render_context) {
    return {workflow_owner_key(member(render_context, "workflow")), false};
}

}  // namespace

// Runs the script and turns its outcome into a node result. On success the value goes both into
// the result and into context_patch under result_variable, or under "script_result" when no name
// is configured.
Value execute_script_node(const Value& instance, const Value& node, Value& context_patch) {
    const Value config = config_of(node);
    const Value variable = config.value("result_variable", Value());
    const std::string result_variable = variable.is_string() && !variable.get<std::string>().empty()
                                            ? variable.get<std::string>()
                                            : "script_result";
    // Checked before the script runs, so a name that may not be written stops the node before the
    // script has had any effect.
    if (is_reserved_context_key(result_variable))
        throw std::runtime_error("result_variable_reserved");
    const Value language = config.value("language", Value("python"));
    const Value source = config.value("script_source", Value(""));
    const Value render_context = build_render_context(instance);
    const Value outcome = ScriptExecutionService::execute(
        language.is_string() ? language.get<std::string>() : text_of(language),
        source.is_string() ? source.get<std::string>() : text_of(source),
        script_input(instance, node, config), render_context,
        config.value("timeout", Value(30)), script_owner(render_context));
    // A failed script is answered, not thrown. context_patch stays untouched, and next_nodes still
    // lists the node's own successors beside the error status.
    if (outcome.value("status", Value()) != "success") {
        const Value e = outcome.value("error", Value());
        std::string text = e.is_null() || text_of(e).empty() ? "脚本执行失败" : text_of(e);
        const Value tb = outcome.value("traceback", Value());
        if (!tb.is_null() && !text_of(tb).empty()) text += "\n--- traceback ---\n" + text_of(tb);
        return {{"status", "error"},
                {"error_message", text},
                {"result", nullptr},
                {"next_nodes", own_next_nodes(node)}};
    }
    context_patch[result_variable] = outcome.value("result", Value());
    Value next = own_next_nodes(node);
    const Value label = outcome.value("branch", Value());
    // The script may pick its way by label. The first branch with an equal label and a non-empty
    // target replaces all of the node's own successors; a matching branch without a target is
    // passed over. Labels are compared as JSON values, so the number 1 does not match the text
    // "1".
    if (!label.is_null()) {
        bool found = false;
        const Value branches = config.value("branches", Value::array());
        if (branches.is_array())
            for (const auto& b : branches) {
                const Value& target = member(b, "target_node_id");
                if (member(b, "label") == label && !target.is_null() && !text_of(target).empty()) {
                    next = Value::array({target});
                    found = true;
                    break;
                }
            }
        // An unmatched label does not fail the node: next keeps the node's own successors and the
        // log tells which label was meant.
        if (!found)
            QV_WARNING("[WorkflowExecutionEngine] Script node " + text_of(member(node, "id")) +
                       " chose branch " + text_of(label) + " without a target; own next nodes");
    }
    return {{"result",
             {{"result", outcome.value("result", Value())},
              {"branch", label},
              {"duration_ms", outcome.value("duration_ms", Value())}}},
            {"next_nodes", next}};
}

// ------------------------------------------------------------------ approval

Value execute_approval_node(const Value& instance, const Value& node) {
    Value answer = ApprovalService::create_tasks(instance, node);
    // A missing success field counts as failure. The other fields of the answer are kept and the
    // error status is added to them.
    if (answer.value("success", false) != true) {
        // Without approvers (or tasks) the run must not pass the approval unapproved.
        const std::string error = text_of(answer.value("error", Value("no_assignee_resolved")));
        answer["status"] = "error";
        answer["error_message"] = error;
    }
    return answer;
}

}  // namespace quorvel::workflows
