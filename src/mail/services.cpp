/*
 * Gates the start of e-mail sending. init_email_queue starts the queue only if the settings table
 * is declared and the configuration counts as enabled. Its running check and the start share one
 * mutex, so of two concurrent callers the second finds the queue running and gets false.
 */
#include "mail/services.h"

#include <iostream>
#include <mutex>

#include "mail/email_config.h"
#include "mail/queue.h"
#include "mail/templates.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/json_limits.h"
#include "util/log.h"

namespace quorvel::mail {
namespace {
std::mutex g_start_mutex;
}  // namespace

bool is_email_enabled() {
    // The settings rows exist once the settings table is declared.
    if (!store::registry().find("system_configs")) return false;
    return EmailConfigService::is_email_enabled();
}

bool init_email_queue(app::Application*) {
    // Tested before the lock, so a disabled setup returns without touching the queue.
    if (!is_email_enabled()) {
        QV_INFO("[EmailQueue] Email is not enabled; the send queue is not started");
        return false;
    }
    std::lock_guard lock(g_start_mutex);
    EmailQueueService& queue = email_queue();
    if (queue.get_stats()["is_running"].get<bool>()) {
        QV_WARNING("[EmailQueue] Email queue already started");
        return false;
    }
    queue.start();
    return true;
}

bool email_queue_running() {
    return email_queue().get_stats()["is_running"].get<bool>();
}

bool init_default_email_templates() {
    return seed_default_email_templates();
}

}  // namespace quorvel::mail
