// Approval tasks of workflow runs: an approval node opens one task per approver (or one at a
// time in serial mode); assignees approve, reject or transfer a pending task exactly once (a
// conditional update decides between concurrent actions). An approval that completes the node
// continues the run after it, in the approving request's thread, one continuation of an
// instance at a time.
#pragma once

#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::workflows {

using core::Value;

struct ApprovalService {
    static constexpr int DEFAULT_TIMEOUT_HOURS = 72;

    // success, tasks, mode and an empty next_nodes; or success false, error, tasks [].
    static Value create_tasks(const Value& instance, const Value& node);
    // success with task (approve may add message; transfer adds new_task). A task that is
    // missing, someone else's or already settled, an unknown new assignee and a transfer that
    // cannot be stored throw web::Refusal with the key (or translated text), 400.
    static Value approve(const std::string& task_id, const std::string& user_id,
                         const Value& comment);
    static Value reject(const std::string& task_id, const std::string& user_id,
                        const Value& comment);
    static Value transfer(const std::string& task_id, const std::string& user_id,
                          const std::string& new_assignee_id, const Value& comment);
    // The approvers of a node for an instance: user ids, first occurrence kept.
    static std::vector<std::string> _resolve_approvers(const Value& instance, const Value& node);
};

}  // namespace quorvel::workflows
