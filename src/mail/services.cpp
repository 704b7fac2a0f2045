#include "mail/services.h"

#include <iostream>
#include <mutex>

#include "store/database.h"
#include "store/schema.h"
#include "util/json_limits.h"
#include "util/log.h"

namespace quorvel::mail {
namespace {
std::mutex g_mutex;
bool g_queue_running = false;
}  // namespace

bool is_email_enabled() {
    // The settings rows exist once the settings table is declared.
    if (!store::registry().find("system_configs")) return false;
    auto& s = store::session();
    auto rows = s.execute(
        "SELECT config_key, config_value FROM system_configs WHERE config_key IN ('email_enabled', 'smtp_host', "
        "'smtp_username', 'smtp_password', 'sender_email')");
    std::map<std::string, nlohmann::json> values;
    for (const auto& r : rows.rows) {
        nlohmann::json v;
        const std::string text = r.text("config_value");
        values[r.text("config_key")] = util::parse_stored_json(text, v) ? v : nlohmann::json(text);
    }
    auto enabled = values["email_enabled"];
    if (!(enabled.is_boolean() && enabled.get<bool>())) return false;
    for (const char* key : {"smtp_host", "smtp_username", "smtp_password", "sender_email"}) {
        auto v = values[key];
        if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) {
            QV_WARNING(std::string("[EmailConfigService] Email setting missing: ") + key);
            return false;
        }
    }
    return true;
}

void init_email_queue(app::Application*) {
    std::lock_guard lock(g_mutex);
    if (g_queue_running) {
        QV_WARNING("[EmailQueue] Email queue already started");
        return;
    }
    if (!is_email_enabled()) {
        QV_INFO("[EmailQueue] Email is not enabled; the send queue is not started");
        return;
    }
    // Sending mail arrives with the e-mail subsystem; until then nothing is queued.
    g_queue_running = true;
    QV_INFO("[EmailQueue] Email queue started");
}

bool email_queue_running() {
    std::lock_guard lock(g_mutex);
    return g_queue_running;
}

bool init_default_email_templates() {
    std::cout << "[InitEmailTemplates] 创建 0 个，跳过 0 个" << std::endl;
    return true;
}

}  // namespace quorvel::mail
