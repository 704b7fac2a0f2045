// Plugin runs and endpoint calls that the limits of runs would refuse are refused as they arrive,
// before they wait for a turn in the server's lane of runs, through HTTP as clients call them.
// The runs that go ahead hold until the test lets them go, so that nothing rests on how long a
// run takes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "access/tokens.h"
#include "plugin_fixture.h"
#include "plugins/scripts.h"
#include "store/schema.h"

namespace quorvel::testing::plugin_tests {
namespace {

using Clock = std::chrono::steady_clock;
using plugins::MAX_CONCURRENT_RUNS;
using plugins::MAX_CONCURRENT_RUNS_PER_USER;

const json kRefusedRun = {
    {"status", "failed"}, {"error", "TOO_MANY_CONCURRENT_RUNS"}, {"output", ""}};
const json kRefusedCall = {{"status", "failed"},
                           {"error", "TOO_MANY_CONCURRENT_RUNS"},
                           {"output", ""},
                           {"result", nullptr}};
// A refusal does no work: from the request's sending to its answer.
constexpr double kRefusalSeconds = 0.5;

struct Answer {
    int status = 0;
    json data;
    double seconds = 0;  // from sending the request to its answer
};

// The lane of runs holds every run the process may have at once, and each owner's share of it
// is at least a user's share of the runs, so that only the limits of runs decide who is refused.
class RunAdmission : public PluginsTest {
  protected:
    static void SetUpTestSuite() {
        uploads_ = new TempDir();
        server_ = new TestServer(
            {{"UPLOAD_FOLDER", uploads_->path()},
             {"PLUGIN_RUN_WORKERS", std::to_string(std::max(8, MAX_CONCURRENT_RUNS()))}});
    }

    void SetUp() override {
        // Every held run finds its memory at once.
        env_ = std::make_unique<ScopedEnv>(std::map<std::string, std::string>{
            {"SANDBOX_RUN_MEMORY_MB", "64"},
            {"SANDBOX_TOTAL_MEMORY_MB", std::to_string(64 * (MAX_CONCURRENT_RUNS() + 1))}});
        static int n = 0;
        plugin_id_ = "com.example.held" + std::to_string(++n);
        // Each run notes its start as a record of its base's table, then holds until the
        // plugin's configuration says go.
        script_plugin(plugin_id_,
                      std::string(kPluginPrelude) +
                          "base.create_record(base.list_tables()[0]['id'], {'started': 1})\n"
                          "while not base.get_config().get('go'):\n"
                          "    imp('time').sleep(0.1)\n"
                          "result = 'went'\n",
                      {{"tables", "read"}, {"records", "write"}},
                      {{"script", {{"timeout", 120}}},
                       {"endpoints", {{{"name", "hold"}, {"entry", "hold.py"}}}}});
    }

    void TearDown() override {
        store::end_session();
        env_.reset();
    }

    Answer call(const World& w, bool endpoint, const std::string& name = "hold") {
        const std::string token = access::create_token(w.user["id"].get<std::string>(), "access",
                                                       3600, {{"token_version", 0}});
        const std::string path =
            "/api/plugins/" + plugin_id_ + (endpoint ? "/call/" + name : "/run");
        const std::string body = json({{"base_id", w.base["id"]}}).dump();
        const auto sent = Clock::now();
        HttpReply r = server_->request(
            "POST", path, body,
            {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
        Answer a{r.status, nullptr, std::chrono::duration<double>(Clock::now() - sent).count()};
        const json envelope = json::parse(r.body, nullptr, false);
        a.data = envelope.is_object() && envelope.contains("data") ? envelope["data"] : envelope;
        return a;
    }

    // Calls made at once, one thread each, answered in `answers` as they come.
    struct Calls {
        std::mutex mu;
        std::vector<Answer> answers;
        std::vector<std::thread> threads;
        std::function<void()> release;  // lets held runs go, also when a test stops early
        ~Calls() {
            if (release) release();
            join();
        }
        void join() {
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
        std::size_t count() {
            std::lock_guard lock(mu);
            return answers.size();
        }
    };
    void start_call(Calls& calls, const World& w, bool endpoint) {
        calls.threads.emplace_back([this, &calls, w, endpoint] {
            Answer a;
            try {
                a = call(w, endpoint);
            } catch (const std::exception& e) {
                a.data = std::string("no answer: ") + e.what();
            }
            store::end_session();
            std::lock_guard lock(calls.mu);
            calls.answers.push_back(std::move(a));
        });
    }

    // The answers given so far, for a failure's message.
    static std::string answered(Calls& calls) {
        std::lock_guard lock(calls.mu);
        std::string out;
        for (const Answer& a : calls.answers)
            out += std::to_string(a.status) + " " + a.data.dump() + "\n";
        return out;
    }

    // Runs that have started in the worlds' bases (each world starts with one record).
    static int started(const std::vector<const World*>& worlds) {
        int n = 0;
        for (const World* w : worlds)
            n += static_cast<int>(store::select_rows(store::session(), "records", "table_id = ?",
                                                     {w->table["id"]})
                                      .size()) -
                 1;
        store::end_session();
        return n;
    }
    static bool eventually(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + std::chrono::seconds(90);
        while (!done()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    void let_go(const World& by) {
        PluginService::set_config(plugin_id_, "global", nullptr, {{"go", true}}, by.user["id"]);
        store::end_session();
    }
    std::size_t run_logs() {
        const auto n =
            store::select_rows(store::session(), "plugin_run_logs", "plugin_id = ?", {plugin_id_})
                .size();
        store::end_session();
        return n;
    }
    std::string plugin_status() {
        const json row = store::find_row(store::session(), "plugins", plugin_id_);
        store::end_session();
        return row["status"];
    }

    // Whether runs can be made here at all.
    std::optional<std::string> no_sandbox(const World& w) {
        json probe = script_plugin(plugin_id_ + ".probe", "result = 1\n", {{"records", "read"}});
        json r = plugins::PluginScriptService::run(probe, w.base["id"], w.user["id"]);
        store::end_session();
        if (r["status"] != "success") return r.dump();
        return std::nullopt;
    }

    std::unique_ptr<ScopedEnv> env_;
    std::string plugin_id_;
};

void expect_refused_at_once(const Answer& a, bool endpoint, const std::string& what) {
    EXPECT_EQ(a.status, 200) << what;
    EXPECT_EQ(a.data, endpoint ? kRefusedCall : kRefusedRun) << what;
    EXPECT_LT(a.seconds, kRefusalSeconds) << what;
    std::printf("[ refusal ] %s: %.4f s\n", what.c_str(), a.seconds);
}

// One editor sends more runs and endpoint calls at once than a user may have: their share runs,
// the rest are refused as they arrive rather than after a wait for the lane, and so is a later
// call while the share still runs. A call the route refuses for its own reasons (an endpoint the
// plugin does not declare) is refused for those. Refusals leave no run log and the plugin
// enabled; the calls of the share run to their end and are logged.
TEST_F(RunAdmission, AnEditorsCallsBeyondTheirShareAreRefusedAtOnce) {
    const World editor = make_world("editor");
    if (auto why = no_sandbox(editor)) GTEST_SKIP() << "no sandbox can be made here: " << *why;
    const int share = MAX_CONCURRENT_RUNS_PER_USER();
    const int beyond = 2;
    Calls calls;
    calls.release = [&] { let_go(editor); };
    for (int i = 0; i < share + beyond; ++i) start_call(calls, editor, i % 2 == 1);
    ASSERT_TRUE(eventually([&] {
        return calls.count() >= static_cast<std::size_t>(beyond) &&
               started({&editor}) + static_cast<int>(calls.count()) >= share + beyond;
    })) << started({&editor}) << " of " << share << " runs started\n" << answered(calls);
    ASSERT_EQ(calls.count(), static_cast<std::size_t>(beyond)) << answered(calls);
    ASSERT_EQ(started({&editor}), share);
    {
        std::lock_guard lock(calls.mu);
        for (const Answer& a : calls.answers)
            expect_refused_at_once(a, a.data.contains("result"), "a call beyond the share at once");
    }
    expect_refused_at_once(call(editor, false), false, "a later run beyond the share");
    expect_refused_at_once(call(editor, true), true, "a later call beyond the share");
    const Answer undeclared = call(editor, true, "nothing");
    EXPECT_EQ(undeclared.status, 404) << undeclared.data.dump();
    EXPECT_EQ(run_logs(), 0u);

    let_go(editor);
    calls.join();
    int went = 0;
    for (const Answer& a : calls.answers)
        if (a.data["status"] == "success") {
            ++went;
            EXPECT_EQ(a.data["result"], "went") << a.data.dump();
            EXPECT_TRUE(a.data["run_log_id"].is_string()) << a.data.dump();
        }
    EXPECT_EQ(went, share);
    EXPECT_EQ(run_logs(), static_cast<std::size_t>(share));
    EXPECT_EQ(plugin_status(), "ENABLED");
    // With the share's runs ended, the editor's next run goes ahead.
    EXPECT_EQ(call(editor, false).data["status"], "success");
}

// Users who each stay within their share fill every run the process may have at once: a further
// user's run and endpoint call are refused as they arrive, with no run log, while the others'
// runs go on to their end.
TEST_F(RunAdmission, CallsPastTheLimitOfRunsAtOnceAreRefusedAtOnce) {
    const int limit = MAX_CONCURRENT_RUNS();
    const int share = MAX_CONCURRENT_RUNS_PER_USER();
    std::vector<World> users;
    for (int held = 0; held < limit; held += share) users.push_back(make_world("editor"));
    if (auto why = no_sandbox(users[0])) GTEST_SKIP() << "no sandbox can be made here: " << *why;
    std::vector<const World*> worlds;
    for (const World& w : users) worlds.push_back(&w);
    Calls calls;
    calls.release = [&] { let_go(users[0]); };
    for (int i = 0; i < limit; ++i) start_call(calls, users[i / share], i % 2 == 1);
    ASSERT_TRUE(eventually([&] { return started(worlds) == limit || calls.count() > 0; }))
        << started(worlds) << " of " << limit << " runs started";
    ASSERT_EQ(calls.count(), 0u) << answered(calls);
    ASSERT_TRUE(eventually([&] { return started(worlds) == limit; }))
        << started(worlds) << " of " << limit << " runs started";

    const World late = make_world("editor");
    expect_refused_at_once(call(late, false), false, "a run past the limit");
    expect_refused_at_once(call(late, true), true, "a call past the limit");
    EXPECT_EQ(started({&late}), 0);
    EXPECT_EQ(run_logs(), 0u);

    let_go(late);
    calls.join();
    for (const Answer& a : calls.answers) EXPECT_EQ(a.data["status"], "success") << a.data.dump();
    EXPECT_EQ(run_logs(), static_cast<std::size_t>(limit));
    EXPECT_EQ(call(late, true).data["status"], "success");
}

}  // namespace
}  // namespace quorvel::testing::plugin_tests
