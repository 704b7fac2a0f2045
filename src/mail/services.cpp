#include "mail/services.h"

#include <iostream>
#include <mutex>

#include "mail/email_config.h"
#include "mail/templates.h"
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
    return EmailConfigService::is_email_enabled();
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
    return seed_default_email_templates();
}

}  // namespace quorvel::mail
