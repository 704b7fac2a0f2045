// The in-process workflow event bus: the table engine publishes record and field events,
// subscribers receive them on a daemon thread of their own.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::workflows {

// The acting id of writes made by workflows; it names no user row.
inline constexpr const char* SYSTEM_USER_ID = "00000000-0000-0000-0000-000000000000";

struct WorkflowEvent {
    std::string event_type;
    std::string table_id;
    std::optional<std::string> record_id;
    nlohmann::json changes;  // null when none
    std::optional<std::string> actor_id;
    std::string timestamp;  // UTC, ISO 8601
    nlohmann::json metadata;  // null when none

    nlohmann::json to_dict() const;
};

class WorkflowEventBus {
public:
    using Handler = std::function<void(const WorkflowEvent&)>;
    // Answers a token for unsubscribe.
    int subscribe(Handler handler);
    void unsubscribe(int token);
    std::size_t handler_count() const;
    // Builds the event, logs it and hands it to the subscribers on a new daemon thread
    // named "workflow-event-{type}" (in the caller's thread when asynchronous mode is off).
    WorkflowEvent publish(const std::string& event_type, const std::string& table_id,
                          const std::optional<std::string>& record_id = std::nullopt,
                          const nlohmann::json& changes = nullptr,
                          const std::optional<std::string>& actor_id = std::nullopt,
                          const nlohmann::json& metadata = nullptr);
    void set_async(bool async) { async_ = async; }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, Handler>> handlers_;
    int next_token_ = 1;
    bool async_ = true;
};

WorkflowEventBus& workflow_event_bus();

}  // namespace quorvel::workflows
