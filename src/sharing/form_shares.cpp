#include "sharing/form_shares.h"

#include <chrono>

#include "store/schema.h"
#include "util/log.h"
#include "util/uuid.h"

namespace quorvel::sharing {

namespace {

store::Value load_table(const store::Value& id) {
    if (!id.is_string() || !util::is_uuid(id.get<std::string>())) return nullptr;
    return store::find_row(store::session(), "tables", id);
}

}  // namespace

FormShareCheck FormShareService::validate_form_share(const std::string& share_token) {
    FormShareCheck check;
    try {
        auto rows = store::select_rows(store::session(), "form_shares", "share_token = ?",
                                       {share_token}, "", 1);
        if (rows.empty()) {
            check.reason = "form_share_does_not_exist";
            return check;
        }
        store::Value form = rows.front();
        if (!form.value("is_active", false)) {
            check.reason = "form_share_been_invalidated";
            return check;
        }
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const store::Value& expires = form["expires_at"];
        if (expires.is_number() && expires.get<long long>() < now) {
            check.reason = "form_share_expired";
            return check;
        }
        const store::Value& max = form["max_submissions"];
        if (max.is_number() && form.value("current_submissions", 0LL) >= max.get<long long>()) {
            check.reason = "submission_limit_reached";
            return check;
        }
        check.valid = true;
        check.form_share = std::move(form);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("验证表单分享失败：") + e.what());
        check.valid = false;
        check.reason = "form_share_does_not_exist";
    }
    return check;
}

std::pair<bool, std::string> FormShareService::verify_share_access_to_table(
    const std::string& share_token, const std::string& table_id) {
    FormShareCheck check = validate_form_share(share_token);
    if (!check.valid) return {false, check.reason};
    try {
        store::Value form_table = load_table(check.form_share["table_id"]);
        store::Value target = load_table(table_id);
        if (form_table.is_null() || target.is_null()) return {false, "table_does_not_exist"};
        if (form_table["id"] == target["id"]) return {true, ""};
        if (!form_table["base_id"].is_null() && form_table["base_id"] == target["base_id"])
            return {true, ""};
        return {false, "no_permission_access_table_2"};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("验证表单分享的表访问失败：") + e.what());
        return {false, "table_does_not_exist"};
    }
}

}  // namespace quorvel::sharing
