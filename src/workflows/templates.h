// The shared gallery of workflow templates: three built-in templates seeded at every build, and
// templates saved from workflows; drafts are made from any of them.
#pragma once

#include <optional>
#include <string>

#include "core/model.h"
#include "web/http.h"

namespace quorvel::workflows {

using core::Value;

struct WorkflowTemplateService {
    // `items` (representations), `total`, `page`, `per_page`; empty when a base and a user are
    // given and the user has no role in the base.
    static Value list_templates(const std::optional<std::string>& category,
                                std::optional<bool> is_system, long long page, long long per_page,
                                const std::optional<std::string>& base_id = std::nullopt,
                                const std::optional<std::string>& user_id = std::nullopt);
    // The new template's id; null when the workflow is missing or the user below editor.
    static Value save_as_template(const std::string& workflow_id, const std::string& name,
                                  const Value& description, const Value& category,
                                  const std::string& created_by);
    // The new draft workflow's id; null when the template or table is missing or the user below
    // editor in the table's base. Raises for types outside the enumerations (nothing stored).
    static Value create_from_template(const std::string& template_id, const std::string& table_id,
                                      const std::string& created_by);
    static Value get_template(const std::string& template_id);
    static Value create_template(const Value& data, const std::optional<std::string>& created_by);
    // Changes name, category, description and config_snapshot; a system template only for an
    // administrator. Null when not found or refused.
    static Value update_template(const std::string& template_id, const Value& data,
                                 const std::string& user_id);
    static bool delete_template(const std::string& template_id, const std::string& user_id);
};

Value template_to_dict(const Value& row);
// Seeds the built-in templates missing by name; never raises.
bool init_default_templates();

void install_workflow_template_routes(web::Router& router, const std::string& prefix);

}  // namespace quorvel::workflows
