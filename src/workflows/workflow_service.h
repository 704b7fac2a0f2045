// Workflow management (create, read, publish, pause) and the matching of events to the active
// workflows of a table.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::workflows {

using core::Value;

// A refusal of a workflow's settings; the message is a catalogue key or a translated text.
class WorkflowValidationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A caller below the role an operation needs.
class WorkflowPermissionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct WorkflowService {
    // An active, not deleted workflow of a table with a trigger of some type, and that trigger's
    // filter and watched fields.
    struct TriggerCandidate {
        Value workflow;
        Value filter;
        Value field_ids;
    };
    // The candidates for an event of `event_type` on the table (of the workflow `workflow_id`
    // when given), in the order of their trigger rows.
    static std::vector<TriggerCandidate> trigger_candidates(
        const std::string& table_id, const std::string& event_type,
        const std::optional<std::string>& workflow_id = std::nullopt);
    // Whether matching `candidates` for an event of `event_type` reads the record's values:
    // only a filter does.
    static bool matching_reads_record(const std::vector<TriggerCandidate>& candidates,
                                      const std::string& event_type);
    // match_triggers over candidates already read.
    static std::vector<Value> match_triggers(std::vector<TriggerCandidate> candidates,
                                             const std::string& event_type, const Value& record,
                                             const Value& changes);
    // The active, not deleted workflows of the table whose trigger of that type passes its
    // filters for the record and the changes; each once, in the order of their trigger rows.
    static std::vector<Value> match_triggers(
        const std::string& table_id, const std::string& event_type, const Value& record,
        const Value& changes = nullptr,
        const std::optional<std::string>& workflow_id = std::nullopt);

    // A new draft workflow with its trigger and nodes (next nodes, branch targets and loop data
    // sources mapped from the request's node ids to the stored ones). Commits.
    static Value create_workflow(const std::string& base_id, const std::string& table_id,
                                 const std::string& name, const Value& description,
                                 const std::optional<std::string>& created_by,
                                 const Value& trigger_config, const Value& nodes_config);
    // The not deleted workflow row, or null.
    static Value find_workflow(const std::string& workflow_id);
    // `workflow`, `current_version`, `nodes`, `triggers`; null when not found.
    static Value get_workflow(const std::string& workflow_id);
    static std::vector<Value> get_nodes(const std::string& workflow_id);     // rows, by order
    static std::vector<Value> get_triggers(const std::string& workflow_id);  // rows
    // Replaces the node list as the node route does (ids mapped through the request's ids).
    static std::vector<Value> replace_nodes(const std::string& workflow_id, const Value& nodes);
    // Replaces the trigger; answers the stored row, or null for an empty body.
    static Value replace_trigger(const std::string& workflow_id, const Value& trigger);
    // A new version with a snapshot, status active; null when not found.
    static Value publish_workflow(const std::string& workflow_id,
                                  const std::optional<std::string>& created_by);
    static Value pause_workflow(const std::string& workflow_id,
                                const std::optional<std::string>& user_id);
    static Value resume_workflow(const std::string& workflow_id,
                                 const std::optional<std::string>& user_id);
    static Value archive_workflow(const std::string& workflow_id,
                                  const std::optional<std::string>& user_id);
    // Changes the keys present in `changes` (name, description, table_id, trigger_config,
    // nodes_config); null when not found or when a table, trigger or node change is asked of a
    // workflow that is not draft. Nothing is stored when it raises or answers null.
    static Value update_workflow(const std::string& workflow_id,
                                 const std::optional<std::string>& user_id, const Value& changes);
    // Flags the workflow deleted and cancels its running instances; false when not found.
    static bool delete_workflow(const std::string& workflow_id,
                                const std::optional<std::string>& user_id);
    // A draft copy with its own node ids; null when not found.
    static Value clone_workflow(const std::string& workflow_id,
                                const std::optional<std::string>& user_id);
    // Not deleted workflows, most recently updated first; empty when the user has no role in
    // the base.
    static std::vector<Value> list_workflows(const std::optional<std::string>& table_id,
                                             const std::optional<std::string>& base_id,
                                             const std::optional<std::string>& status,
                                             const std::optional<std::string>& user_id);
    // Version rows, highest number first.
    static std::vector<Value> list_workflow_versions(const std::string& workflow_id);
    // A new version of a paused workflow whose content changed since its latest version; null
    // when nothing changed.
    static Value save_version_snapshot(const std::string& workflow_id,
                                       const std::optional<std::string>& created_by);
    // The business content of a live workflow, or of a stored snapshot, in one comparable form.
    static Value content_fingerprint(const Value& workflow);
    static Value snapshot_fingerprint(const Value& snapshot);
    // The snapshot of a workflow as it stands: name, description, nodes, triggers.
    static Value build_version_snapshot(const Value& workflow);
};

// Raises WorkflowPermissionError unless the user (when given) is at least editor in the base.
void require_editor(const Value& base_id, const std::optional<std::string>& user_id);
// Takes the workflow's next version number in the caller's transaction (atomically).
std::int64_t take_version_number(store::Session& s, const Value& workflow_id);
// The first `limit` Unicode characters of a UTF-8 text.
std::string utf8_prefix(const std::string& text, std::size_t limit);

// The legacy `action` node type upgraded to the kind its action type names.
std::string upgraded_node_type(const std::string& node_type, const Value& config);
// A node config with the ids it holds mapped through `ids` (client id to stored id): `next_nodes`,
// branch targets, a data source's node id, and the same inside loop bodies.
Value remap_ids(const Value& config, const Value& ids);

}  // namespace quorvel::workflows
