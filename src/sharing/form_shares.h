// Public forms: a table's link that anonymous visitors fill in. FormShareService creates,
// changes and deletes forms for signed-in users, checks a form token, gives the form page the
// form's fields and turns a submission into a record of the form's table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::sharing {

using core::Value;

// Rule methods of a form_shares row (a JSON object keyed by column name); none writes.
namespace form_share {
// The allowed field ids; empty when the column is empty or not a JSON list.
std::vector<std::string> get_allowed_fields_list(const Value& form);
// The column text for a list of field ids.
Value allowed_fields_column(const std::vector<std::string>& ids);
// The settings object keyed by field id; empty when unset, unreadable or not an object.
Value get_field_settings(const Value& form);
// The column text of a cleaned copy of `settings` (null when nothing is left): entries whose
// value is not an object are dropped; `defaultValue` is kept only when present; `readOnly`
// becomes a boolean.
Value field_settings_column(const Value& settings);
bool is_expired(const Value& form);
bool is_reached_limit(const Value& form);
bool can_submit(const Value& form);
Value to_dict(const Value& form, bool include_stats = false);
}  // namespace form_share

namespace form_submission {
Value get_submitter_info_dict(const Value& submission);
Value to_dict(const Value& submission, bool include_record = false);
}  // namespace form_submission

struct FormShareCheck {
    bool valid = false;
    Value form_share;    // the form_shares row when found
    std::string reason;  // message key when refused
};

// A form share just made, and the page address it is shared at.
struct NewFormShare {
    Value form_share;  // the row
    std::string share_url;
};

// A stored submission: the reply's data and the form's success message.
struct FormSubmission {
    Value data;
    Value message;
};

struct FormShareService {
    static constexpr int SUBMIT_RATE_LIMIT = 100;
    static constexpr int RATE_LIMIT_WINDOW = 900;

    // "form_share_does_not_exist", "form_share_been_invalidated", "form_share_expired",
    // "submission_limit_reached", or valid with the form share. Never raises.
    static FormShareCheck validate_form_share(const std::string& share_token);
    // The prologue of the form page: the valid form share of the token, or a web::Refusal with
    // the reason above and its status_of.
    static Value require_form_share(const std::string& share_token);
    // The checks above, then "table_does_not_exist" when the form's table or the requested table
    // cannot be loaded; allowed for the form's own table or another table of the same base,
    // otherwise "no_permission_access_table_2". Answers nothing when allowed, else the refusal's
    // message key. Never raises.
    static std::optional<std::string> verify_share_access_to_table(const std::string& share_token,
                                                                   const std::string& table_id);
    // The linkable-record search of a form visitor: the validity check, then allowed only for a
    // table that a link field shown by the form links to ("no_permission_access_table_2"
    // otherwise, the form's own table included). Answers as the check above. Never raises.
    static std::optional<std::string> verify_share_link_search(const std::string& share_token,
                                                               const std::string& table_id);
    // The HTTP status of a validity refusal (404 for a missing form, else 403).
    static int status_of(const std::string& reason);

    static Value get_form_share_by_token(const std::string& token);
    static Value get_form_share_by_id(const std::string& id);
    static std::vector<Value> get_form_shares_by_table(const std::string& table_id);

    // The management and form-page services below refuse by throwing web::Refusal with the
    // message key (or translated text) and status the client is answered with, without error
    // word; a failure of the store answers their own "..._failed" key with 500.
    static NewFormShare create_form_share(const std::string& table_id, const std::string& user_id,
                                          const Value& settings);
    // The row after the change.
    static Value update_form_share(const std::string& form_id, const std::string& user_id,
                                   const Value& changes);
    static void delete_form_share(const std::string& form_id, const std::string& user_id);
    // {items, total, page, per_page}.
    static Value get_submissions(const std::string& form_id, const std::string& user_id,
                                 long long page = 1, long long per_page = 20);
    // The form page's structure: the table, the form's texts and its visible fields.
    static Value get_form_schema(const std::string& token);
    struct ClientInfo {
        std::string ip;
        std::optional<std::string> user_agent;
    };
    // Submits `body` to `form`, the form share that require_form_share found for `token`.
    // Values that fail the form's checks refuse "data_validation_failed" (400) with the
    // failures keyed by field id as details.
    static FormSubmission submit_form_data(const Value& form, const std::string& token,
                                           const Value& body, const ClientInfo& client);

    // {valid, errors}: the checks of the submitted values.
    static Value _validate_form_data(const Value& form, const Value& values,
                                     const Value& field_settings, const std::vector<Value>& fields);
    // The text of the first failing type rule of a value, or nothing.
    static std::optional<std::string> _validate_field_type(const Value& field, const Value& value);
    // Whether a submission attempt may proceed; counts it.
    static bool _check_rate_limit(const std::string& token);
    static int _normalize_columns(const Value& value);
};

}  // namespace quorvel::sharing
