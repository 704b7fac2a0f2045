// The event bus: events stamped in UTC, one dispatch per event on a named thread, failing
// handlers isolated, no duplicate subscriptions, the wait for dispatches in progress, and a
// bounded set of dispatch threads that ends with the bus.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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

// A handler with a filter gets only the events it wants; an event nobody wants starts no
// dispatch, and handlers without a filter still get every event.
TEST(EventBus, FiltersKeepUnwantedEventsFromTheirHandlers) {
    WorkflowEventBus bus;
    std::atomic<int> filtered{0}, every{0};
    const int picky = bus.subscribe([&](const WorkflowEvent&) { ++filtered; }, nullptr,
                                    [](const WorkflowEvent& e) { return e.actor_id == "u"; });
    bus.publish("record_created", "t", std::string("r"), nullptr, std::string("system"));
    EXPECT_EQ(bus.dispatches_in_flight(), 0u);
    bus.publish("record_created", "t", std::string("r"), nullptr, std::string("u"));
    ASSERT_TRUE(bus.wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(filtered.load(), 1);
    const int all = bus.subscribe([&](const WorkflowEvent&) { ++every; });
    bus.publish("record_created", "t", std::string("r"), nullptr, std::string("system"));
    ASSERT_TRUE(bus.wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(filtered.load(), 1);
    EXPECT_EQ(every.load(), 1);
    bus.unsubscribe(picky);
    bus.unsubscribe(all);
}

TEST(EventBus, ManyEventsShareABoundedSetOfThreadsThatEndWithTheBus) {
    std::mutex m;
    std::set<pid_t> threads;  // the system ids of the threads that ran the handler
    int handled = 0;
    {
        WorkflowEventBus bus;
        bus.subscribe([&](const WorkflowEvent&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(m);
            threads.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
            ++handled;
        });
        std::vector<std::thread> publishers;
        for (int p = 0; p < 4; ++p)
            publishers.emplace_back([&] {
                for (int i = 0; i < 100; ++i) bus.publish("record_created", "t", std::string("r"));
            });
        for (auto& t : publishers) t.join();
        ASSERT_TRUE(bus.wait_idle(std::chrono::seconds(30)));
        EXPECT_EQ(bus.dispatches_in_flight(), 0u);
    }
    EXPECT_EQ(handled, 400);
    EXPECT_GE(threads.size(), 1u);
    EXPECT_LE(threads.size(), WorkflowEventBus::kMaxDispatchThreads);
    // The bus waited for its dispatch threads as it went away (a thread may still be leaving).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (pid_t tid : threads)
        while (std::filesystem::exists("/proc/self/task/" + std::to_string(tid)) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (pid_t tid : threads)
        EXPECT_FALSE(std::filesystem::exists("/proc/self/task/" + std::to_string(tid))) << tid;
}

}  // namespace
}  // namespace quorvel::workflows
