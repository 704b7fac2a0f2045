// Outgoing webhooks: each delivery is a row of its own; one attempt renders the body (a template
// or the default payload), signs it with the configuration's secret and sends it over HTTP(S) to
// a vetted address; a failed attempt is retried later, first by the process-wide timer queue
// and, as a safety net, by the rescan thread every 60 seconds. Secrets are stored enciphered and
// never shown.
//
//   Value result = WebhookService::deliver(config_row, instance_row, event_data);
//   result["success"], result["delivery_log_id"], result["error_message"]
#pragma once

#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::app {
class Application;
}

namespace quorvel::workflows {

using core::Value;

struct WebhookService {
    static constexpr int MAX_RETRIES = 5;
    static constexpr int RETRY_DELAYS[5] = {30, 120, 600, 3600, 21600};
    static constexpr int REQUEST_TIMEOUT = 30;
    static constexpr std::size_t RESPONSE_BODY_LIMIT = 4096;
    static constexpr const char* SIGNATURE_HEADER = "X-Quorvel-Signature";
    static constexpr const char* EVENT_HEADER = "X-Quorvel-Event";

    // A stored configuration row, or an unsaved one (no `id`) for an inline webhook. The
    // instance (a row) and the event data may be null. Throws only when the row cannot be stored.
    static Value deliver(const Value& config, const Value& instance, const Value& event_data);
    static Value test_webhook(const Value& config);
    // Throws std::invalid_argument with the message when the configuration is missing.
    static Value redeliver(const Value& delivery_log);
    // One rescan of due failed deliveries; answers how many it took.
    static int retry_pending();

    // The rescan thread and the timer queue (started by the first request, stopped at exit).
    static void start_retry_scheduler(app::Application* application);
    static void stop_retry_scheduler();
    static bool retry_scheduler_running();

    static Value config_to_dict(const Value& row);
    static Value delivery_to_dict(const Value& row);
    // The secret as stored: enciphered; and back (a legacy plain row gives its text).
    static std::string seal_secret(const std::string& secret);
    static std::string open_secret(const Value& stored);
    // Whether a header name or value holds a line break (refused on save, dropped on send).
    static bool header_has_line_break(const std::string& text);
};

// Work of the retry threads (called by the thread loops of the services).
void start_webhook_timer_queue();
void stop_webhook_timer_queue();
// Due retries waiting in the timer queue.
std::size_t webhook_timers_pending();
// Marks the calling thread as a retry thread: its requests give up as soon as the retry threads
// are told to stop, so that stopping them waits for no request in flight. Cleared by
// `start_webhook_timer_queue`, set by `stop_webhook_timer_queue` and by `stop_retry_scheduler`
// before it joins.
void mark_retry_thread();
void set_retry_threads_stopping(bool stopping);

}  // namespace quorvel::workflows
