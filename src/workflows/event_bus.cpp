#include "workflows/event_bus.h"

#include <cstdlib>

#include "store/database.h"
#include "util/log.h"
#include "util/stacktrace.h"
#include "util/thread.h"
#include "util/time.h"

namespace quorvel::workflows {

namespace {

// The most characters of an event's JSON text that its log line shows: a record's changes may
// hold megabytes, which a log line should neither repeat nor build in memory.
constexpr std::size_t kLoggedEventChars = 4096;

// Collects written text up to a bound, then stops the writer.
class BoundedText final : public nlohmann::detail::output_adapter_protocol<char> {
  public:
    struct Full {};
    BoundedText(std::string& out, std::size_t bound) : out_(out), bound_(bound) {}
    void write_character(char c) override {
        if (out_.size() >= bound_) throw Full{};
        out_.push_back(c);
    }
    void write_characters(const char* s, std::size_t length) override {
        const std::size_t room = bound_ - std::min(bound_, out_.size());
        out_.append(s, std::min(room, length));
        if (length > room) throw Full{};
    }

  private:
    std::string& out_;
    std::size_t bound_;
};

// The event's JSON text as the log shows it: whole when short, else its first
// kLoggedEventChars characters and "...". Nothing of the event is copied on the way.
std::string logged_event(const WorkflowEvent& event) {
    const auto text_of = [](const std::optional<std::string>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    // The small members as a document, the two that may be large written in their place.
    nlohmann::json shell = {{"event_type", event.event_type},
                            {"table_id", event.table_id},
                            {"record_id", text_of(event.record_id)},
                            {"changes", nullptr},
                            {"actor_id", text_of(event.actor_id)},
                            {"timestamp", event.timestamp},
                            {"metadata", nullptr}};
    std::string out;
    auto adapter = std::make_shared<BoundedText>(out, kLoggedEventChars);
    nlohmann::detail::serializer<nlohmann::json> writer(adapter, ' ',
                                                        nlohmann::json::error_handler_t::replace);
    try {
        // Members in key order, as the document's own text has them.
        out += '{';
        bool first = true;
        for (auto it = shell.begin(); it != shell.end(); ++it) {
            if (!first) out += ',';
            first = false;
            writer.dump(nlohmann::json(it.key()), false, false, 0);
            out += ':';
            const nlohmann::json& value = it.key() == "changes"    ? event.changes
                                          : it.key() == "metadata" ? event.metadata
                                                                   : it.value();
            writer.dump(value, false, false, 0);
        }
        out += '}';
    } catch (const BoundedText::Full&) {
        out += "...";
    }
    return out;
}

}  // namespace

WorkflowEvent WorkflowEvent::make(std::string event_type, std::string table_id,
                                  std::optional<std::string> record_id, nlohmann::json changes,
                                  std::optional<std::string> actor_id, nlohmann::json metadata) {
    return {std::move(event_type), std::move(table_id), std::move(record_id),
            std::move(changes),    std::move(actor_id), util::iso_now_utc() + "+00:00",
            std::move(metadata)};
}

nlohmann::json WorkflowEvent::to_dict() const {
    return {{"event_type", event_type},
            {"table_id", table_id},
            {"record_id", record_id ? nlohmann::json(*record_id) : nlohmann::json(nullptr)},
            {"changes", changes},
            {"actor_id", actor_id ? nlohmann::json(*actor_id) : nlohmann::json(nullptr)},
            {"timestamp", timestamp},
            {"metadata", metadata}};
}

int WorkflowEventBus::subscribe(Handler handler, const void* identity, Filter wants) {
    std::lock_guard lock(mutex_);
    if (identity)
        for (const auto& [token, id, h, f] : handlers_)
            if (id == identity) {
                QV_DEBUG("[WorkflowEventBus] Handler already subscribed");
                return token;
            }
    handlers_.emplace_back(next_token_, identity, std::move(handler), std::move(wants));
    QV_DEBUG("[WorkflowEventBus] Handler subscribed");
    return next_token_++;
}

void WorkflowEventBus::unsubscribe(int token) {
    std::lock_guard lock(mutex_);
    std::erase_if(handlers_, [&](const auto& h) { return std::get<0>(h) == token; });
}

std::size_t WorkflowEventBus::handler_count() const {
    std::lock_guard lock(mutex_);
    return handlers_.size();
}

std::vector<WorkflowEventBus::Handler> WorkflowEventBus::get_handlers() const {
    std::lock_guard lock(mutex_);
    std::vector<Handler> out;
    for (const auto& h : handlers_) out.push_back(std::get<2>(h));
    return out;
}

void WorkflowEventBus::set_async_mode(bool enabled) {
    std::lock_guard lock(mutex_);
    async_ = enabled;
}

void WorkflowEventBus::dispatch(const WorkflowEvent& event,
                                const std::vector<std::pair<int, Handler>>& handlers) {
    for (const auto& [token, h] : handlers) {
        try {
            h(event);
        } catch (const std::exception& e) {
            QV_ERROR("[WorkflowEventBus] Handler " + std::to_string(token) +
                     " failed: " + e.what() + "\n" + util::last_throw_trace());
        } catch (...) {
            QV_ERROR("[WorkflowEventBus] Handler " + std::to_string(token) + " failed");
        }
    }
}

WorkflowEvent WorkflowEventBus::publish(const std::string& event_type, const std::string& table_id,
                                        const std::optional<std::string>& record_id,
                                        const nlohmann::json& changes,
                                        const std::optional<std::string>& actor_id,
                                        const nlohmann::json& metadata) {
    WorkflowEvent event =
        WorkflowEvent::make(event_type, table_id, record_id, changes, actor_id, metadata);
    QV_INFO("[WorkflowEventBus] Event published: " + logged_event(event));
    // The handlers are copied under the lock and called outside it.
    std::vector<std::pair<int, Handler>> handlers;
    bool async;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, id, handler, wants] : handlers_) {
            bool wanted = true;
            try {
                wanted = !wants || wants(event);
            } catch (...) {
            }
            if (wanted) handlers.emplace_back(token, handler);
        }
        async = async_;
        if (!handlers.empty() && async) ++in_flight_;
    }
    if (handlers.empty()) return event;
    if (!async) {
        dispatch(event, handlers);
        return event;
    }
    // Dispatches go to long-lived threads: a thread started and ended for every event costs
    // far more than the dispatch (its stack is handed back to the system at each end, which
    // interrupts every core running the process).
    bool queued = true;
    try {
        queued = pool_.submit([this, event, handlers] {
            dispatch_on_thread(event, handlers);
            std::lock_guard lock(mutex_);
            if (--in_flight_ == 0) idle_.notify_all();
        });
    } catch (const std::exception& e) {
        // The dispatch stays queued for the threads already running or started later.
        QV_ERROR(std::string("[WorkflowEventBus] Dispatch thread not started: ") + e.what());
    }
    if (!queued) {
        // The threads are being closed: the caller's thread dispatches.
        dispatch(event, handlers);
        std::lock_guard lock(mutex_);
        if (--in_flight_ == 0) idle_.notify_all();
    }
    return event;
}

void WorkflowEventBus::dispatch_on_thread(const WorkflowEvent& event,
                                          const std::vector<std::pair<int, Handler>>& handlers) {
    const std::string pool_name = util::rename_listed_thread("workflow-event-" + event.event_type);
    dispatch(event, handlers);
    // The thread's database session ends before the dispatch counts as done, so nothing of it
    // is left to tear down once a shutdown has stopped waiting.
    try {
        store::end_session();
    } catch (...) {
    }
    util::rename_listed_thread(pool_name);
}

void WorkflowEventBus::close_threads() { pool_.shutdown(); }

bool WorkflowEventBus::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return in_flight_ == 0; });
}

std::size_t WorkflowEventBus::dispatches_in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

WorkflowEventBus& workflow_event_bus() {
    // Never destroyed: dispatch threads still running while the process exits may use it. At
    // exit, before the objects made earlier are torn down, its threads finish what is queued
    // and end, so that none runs on into the teardown.
    static auto* bus = [] {
        auto* made = new WorkflowEventBus;
        std::atexit([] { workflow_event_bus().close_threads(); });
        return made;
    }();
    return *bus;
}

}  // namespace quorvel::workflows
