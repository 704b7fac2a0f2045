// Public shares of a dashboard: a token, an optional six-digit access code, an expiry and an
// access limit. A visitor who passes the checks gets the dashboard with the tables its widgets
// name.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/model.h"

namespace quorvel::sharing {

using core::Value;

// The share's representation; the access code never appears in it.
Value dashboard_share_to_dict(const Value& share);

// A share that admits the visitor, or asks first for its access code.
struct ShareVisit {
    Value share;
    bool requires_access_code = false;  // a code is set and none was given
};

struct DashboardShareService {
    static constexpr int ACCESS_CODE_MAX_ATTEMPTS = 5;
    static constexpr int ACCESS_CODE_LOCKOUT_SECONDS = 900;

    static std::string generate_share_token();
    static std::string generate_access_code();
    // Keyed digest (hexadecimal HMAC-SHA256) of an access code of a share token.
    static std::string access_code_digest(const std::string& share_token, const std::string& code);

    struct NewShare {
        bool require_access_code = false;
        std::optional<double> expires_in_hours;
        std::optional<std::int64_t> max_access_count;
        std::string permission = "view";
        Value title;
        Value description;
    };
    // The stored share and, when one was made, its access code (shown once).
    static std::pair<Value, std::optional<std::string>> create_share(
        const std::string& dashboard_id, const std::string& user_id, const NewShare& settings);
    static Value get_share_by_token(const std::string& token);
    static std::vector<Value> get_shares_by_dashboard(const std::string& dashboard_id);
    // `access_code`: nothing when none was given; a code that is not text counts as wrong.
    // Wrong codes are counted per share and `client` (the client's key, web::client_key).
    // Refusals throw web::Refusal: a share that is missing, deactivated, expired or used up
    // answers "invalid_authentication_token" (401) with "share_not_found", "share_deactivated",
    // "share_expired" or "share_access_limit" as error word; a wrong code 400
    // "access_code_invalid", and after too many wrong codes 429 "access_code_locked".
    static ShareVisit validate_share(const std::string& token,
                                     const std::optional<Value>& access_code,
                                     const std::string& client);
    static bool record_access(const std::string& share_id, const std::string& client,
                              const std::string& user_agent);
    static bool deactivate_share(const std::string& share_id);
    static bool delete_share(const std::string& share_id);
    // The tables that the dashboard's widgets name, each with its fields and at most 1000 of its
    // records as stored.
    static Value collect_tables(const Value& dashboard);
};

}  // namespace quorvel::sharing
