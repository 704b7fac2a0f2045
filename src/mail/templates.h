// Stored e-mail templates: placeholder rendering, lookup with creation of the built-in set on
// first use, the seeding of the default set and the administrator's reset contents.
//
//   EmailTemplateService::render_template("Hi {{ user_name }}", {{"user_name", "Ann"}});
//   auto r = EmailTemplateService::get_template("notification");  // {success, template}
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mail {

// One template's contents.
struct TemplateContents {
    std::string template_key;
    std::string name;
    std::string subject;
    std::string content_html;
    std::string content_text;
    std::string description;
};

struct EmailTemplateService {
    // Replaces every "{{name}}" (word characters of any script, blanks allowed inside the
    // braces) in one left-to-right pass; `year` and `app_name` are preset, a missing or null
    // value renders empty. With `escape_html`, values are HTML-escaped except `changes_list`,
    // whose builder escapes its items. Throws std::invalid_argument with
    // "failed_render_template_check_template_format" when rendering fails.
    static std::string render_template(const std::string& text, const nlohmann::json& data,
                                       bool escape_html = false);
    // {success, template} or {success false, error}; creates a missing row of the built-in set.
    static nlohmann::json get_template(const std::string& template_key);
    // {success, templates}: every row, the missing rows of the built-in set created first.
    static nlohmann::json get_all_templates();
    static nlohmann::json to_dict(const nlohmann::json& row);
};

// The ten templates seeded at every start.
const std::vector<TemplateContents>& default_email_templates();
// The four templates created when first asked for.
const std::vector<TemplateContents>& builtin_email_templates();
// The contents the administrator's reset route writes (three keys).
const std::vector<TemplateContents>& reset_email_templates();
const TemplateContents* find_contents(const std::vector<TemplateContents>& set,
                                      const std::string& key);

// Seeds the default set in one transaction (rows marked default are kept, others replaced);
// false when it failed. Never raises.
bool seed_default_email_templates();

}  // namespace quorvel::mail
