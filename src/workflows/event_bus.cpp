#include "workflows/event_bus.h"

#include "util/log.h"
#include "util/thread.h"
#include "util/time.h"

namespace quorvel::workflows {

nlohmann::json WorkflowEvent::to_dict() const {
    return {{"event_type", event_type},
            {"table_id", table_id},
            {"record_id", record_id ? nlohmann::json(*record_id) : nlohmann::json(nullptr)},
            {"changes", changes},
            {"actor_id", actor_id ? nlohmann::json(*actor_id) : nlohmann::json(nullptr)},
            {"timestamp", timestamp},
            {"metadata", metadata}};
}

int WorkflowEventBus::subscribe(Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_.emplace_back(next_token_, std::move(handler));
    return next_token_++;
}

void WorkflowEventBus::unsubscribe(int token) {
    std::lock_guard lock(mutex_);
    std::erase_if(handlers_, [&](const auto& h) { return h.first == token; });
}

std::size_t WorkflowEventBus::handler_count() const {
    std::lock_guard lock(mutex_);
    return handlers_.size();
}

WorkflowEvent WorkflowEventBus::publish(const std::string& event_type, const std::string& table_id,
                                        const std::optional<std::string>& record_id, const nlohmann::json& changes,
                                        const std::optional<std::string>& actor_id, const nlohmann::json& metadata) {
    WorkflowEvent event{event_type, table_id, record_id, changes, actor_id, util::iso_now_utc(), metadata};
    QV_INFO("[WorkflowEventBus] Publishing event: " + event_type + " table=" + table_id +
            (record_id ? " record=" + *record_id : std::string()));
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& h : handlers_) handlers.push_back(h.second);
    }
    if (handlers.empty()) return event;
    auto dispatch = [event, handlers] {
        for (const auto& h : handlers) {
            try {
                h(event);
            } catch (const std::exception& e) {
                QV_ERROR(std::string("[WorkflowEventBus] Handler failed: ") + e.what());
            } catch (...) {
                QV_ERROR("[WorkflowEventBus] Handler failed");
            }
        }
    };
    if (async_) util::start_named_thread("workflow-event-" + event_type, dispatch).detach();
    else dispatch();
    return event;
}

WorkflowEventBus& workflow_event_bus() {
    // Never destroyed: the execution engine, itself a process-wide object, unsubscribes while the
    // process exits, and detached dispatch threads may still publish then.
    static auto* bus = new WorkflowEventBus;
    return *bus;
}

}  // namespace quorvel::workflows
