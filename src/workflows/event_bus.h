// The in-process workflow event bus: the table engine publishes record and field events after
// committing them; subscribers receive each event off the caller's thread, on one of the bus's
// dispatch threads, which carries the event's name while it runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "workflows/worker_pool.h"

namespace quorvel::workflows {

// The acting id of writes made by workflows; it names no user row.
inline constexpr const char* SYSTEM_USER_ID = "00000000-0000-0000-0000-000000000000";

struct WorkflowEvent {
    std::string event_type;
    std::string table_id;
    std::optional<std::string> record_id;
    nlohmann::json changes;  // null when none
    std::optional<std::string> actor_id;
    std::string timestamp;    // UTC, ISO 8601 with "+00:00"
    nlohmann::json metadata;  // null when none

    // Stamps the event with the current UTC time.
    static WorkflowEvent make(std::string event_type, std::string table_id,
                              std::optional<std::string> record_id = std::nullopt,
                              nlohmann::json changes = nullptr,
                              std::optional<std::string> actor_id = std::nullopt,
                              nlohmann::json metadata = nullptr);
    nlohmann::json to_dict() const;
};

class WorkflowEventBus {
  public:
    WorkflowEventBus() = default;
    WorkflowEventBus(const WorkflowEventBus&) = delete;
    WorkflowEventBus& operator=(const WorkflowEventBus&) = delete;
    using Handler = std::function<void(const WorkflowEvent&)>;
    // Tells, on the publishing thread and at once, whether a handler has anything to do with
    // an event; an event no handler wants is logged but not dispatched.
    using Filter = std::function<bool(const WorkflowEvent&)>;
    // Appends a handler and answers its token for unsubscribe. A handler subscribed under an
    // identity already in the list is not added twice: the existing token is answered. Without
    // a filter the handler is given every event.
    int subscribe(Handler handler, const void* identity = nullptr, Filter wants = {});
    void unsubscribe(int token);
    std::size_t handler_count() const;
    std::vector<Handler> get_handlers() const;
    // Builds the event, logs it and, when someone is subscribed, hands it to the subscribers:
    // on a dispatch thread named "workflow-event-{type}" while it runs (in the caller's thread
    // when the asynchronous mode is off). A failing handler is logged; the next one still runs.
    WorkflowEvent publish(const std::string& event_type, const std::string& table_id,
                          const std::optional<std::string>& record_id = std::nullopt,
                          const nlohmann::json& changes = nullptr,
                          const std::optional<std::string>& actor_id = std::nullopt,
                          const nlohmann::json& metadata = nullptr);
    void set_async_mode(bool enabled);
    void set_async(bool enabled) { set_async_mode(enabled); }
    // Waits until no dispatch is in progress, at most `timeout`; false when some still are.
    bool wait_idle(std::chrono::milliseconds timeout);
    std::size_t dispatches_in_flight() const;
    // Lets the dispatch threads finish the queued dispatches and joins them; later dispatches
    // start threads again.
    void close_threads();
    // Dispatch threads run at most this many dispatches at once (more wait in order).
    static constexpr std::size_t kMaxDispatchThreads = 16;

  private:
    void dispatch(const WorkflowEvent& event, const std::vector<std::pair<int, Handler>>& handlers);
    // Runs a dispatch on a dispatch thread, which carries the event's name meanwhile.
    void dispatch_on_thread(const WorkflowEvent& event,
                            const std::vector<std::pair<int, Handler>>& handlers);
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<std::tuple<int, const void*, Handler, Filter>> handlers_;
    int next_token_ = 1;
    bool async_ = true;
    std::size_t in_flight_ = 0;
    // Last: destroyed first, joining the threads before what their dispatches use goes.
    WorkerPool pool_{kMaxDispatchThreads, "workflow-event-", true};
};

WorkflowEventBus& workflow_event_bus();

}  // namespace quorvel::workflows
