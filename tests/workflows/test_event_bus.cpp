// The event bus: events stamped in UTC, one dispatch per event on a named thread, failing
// handlers isolated, no duplicate subscriptions, and the wait for dispatches in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "util/thread.h"
#include "workflows/event_bus.h"

namespace quorvel::workflows {
namespace {

TEST(EventBus, PublishesOffTheCallersThreadAndIsolatesFailures) {
    WorkflowEventBus bus;
    // Without subscribers: the event comes back and no thread starts.
    WorkflowEvent e = bus.publish("record_created", "t", std::string("r"));
    EXPECT_EQ(bus.dispatches_in_flight(), 0u);
    const std::string stamp = e.to_dict()["timestamp"];
    EXPECT_EQ(stamp.substr(stamp.size() - 6), "+00:00");
    EXPECT_EQ(e.to_dict()["changes"], nullptr);
    EXPECT_EQ(e.to_dict()["actor_id"], nullptr);

    std::mutex m;
    std::vector<std::string> seen;
    std::string thread_name;
    const int failing =
        bus.subscribe([](const WorkflowEvent&) { throw std::runtime_error("boom"); });
    int identity = 0;
    const int token = bus.subscribe(
        [&](const WorkflowEvent& ev) {
            std::lock_guard lock(m);
            seen.push_back(ev.event_type);
            for (const auto& name : util::running_thread_names())
                if (name == "workflow-event-" + ev.event_type) thread_name = name;
        },
        &identity);
    EXPECT_EQ(bus.subscribe([](const WorkflowEvent&) {}, &identity), token);
    EXPECT_EQ(bus.handler_count(), 2u);
    bus.unsubscribe(12345);
    EXPECT_EQ(bus.handler_count(), 2u);

    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    const int where =
        bus.subscribe([&](const WorkflowEvent&) { ran_on = std::this_thread::get_id(); });
    bus.publish("field_changed", "t", std::nullopt, {{"name", "X"}}, std::string("u"),
                {{"field_id", "f"}});
    ASSERT_TRUE(bus.wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(seen, std::vector<std::string>{"field_changed"});
    EXPECT_EQ(thread_name, "workflow-event-field_changed");
    EXPECT_NE(ran_on, caller);

    bus.set_async_mode(false);
    bus.publish("record_updated", "t", std::string("r"));
    EXPECT_EQ(ran_on, caller);
    EXPECT_EQ(seen.size(), 2u);
    for (int t : {failing, token, where}) bus.unsubscribe(t);
    EXPECT_EQ(bus.handler_count(), 0u);
}

}  // namespace
}  // namespace quorvel::workflows
