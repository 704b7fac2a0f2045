// Shared set-up of the workflow API tests: one application over a fresh database with the
// execution engine bound to it, users signed in with access tokens, helpers that build tables,
// fields, records and workflows over HTTP, and a wait for the engine to go quiet.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "access/tokens.h"
#include "core/users.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "support/harness.h"
#include "util/uuid.h"
#include "workflows/engine.h"
#include "workflows/event_bus.h"

namespace quorvel::testing::workflow_tests {

// An empty token stands for a caller who is not signed in: call() then sends no Authorization
// header.
struct User {
    std::string id;
    std::string email;
    std::string token;
};

inline std::string zh(const std::string& key, const json& args = nullptr) {
    return i18n::translate_to("zh-CN", key, args);
}

inline std::string next_ip() {
    static std::atomic<int> n{0};
    int k = ++n;
    return "10.7." + std::to_string((k / 250) % 250) + "." + std::to_string(k % 250 + 1);
}

// The server is static and shared by the tests of a suite, and nothing here clears the data
// between them. Tests therefore need their own users, bases and tables rather than assumptions
// about row counts.
class WorkflowsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new TestServer(); }
    static void TearDownTestSuite() {
        // Background runs must finish before the session ends and the server is deleted, or they
        // could still be working while it is torn down.
        settle();
        store::end_session();
        delete server_;
        server_ = nullptr;
    }
    void TearDown() override {
        // Keeps runs started by one test from spilling into the next.
        settle();
        store::end_session();
    }

    // Waits until no event is being dispatched, the engine's pool is idle and no run is parked.
    static void settle() {
        // Until nothing is dispatched, queued or running, for at most two minutes: a script node
        // starts a sandboxed Python, which takes seconds on a loaded machine.
        auto& bus = workflows::workflow_event_bus();
        // The steady clock keeps the limit unaffected by changes to the system time. Reaching it
        // ends the wait silently: settle() returns normally and no test failure is recorded.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline) {
            bus.wait_idle(std::chrono::seconds(5));
            auto engine = workflows::workflow_execution_engine();
            auto& pool = engine->executor();
            // All four must hold in the same pass, because work moves between these places: a
            // dispatched event can become a queued task, and a run can park while the pool is
            // idle.
            if (bus.dispatches_in_flight() == 0 && pool.busy() == 0 && pool.queued() == 0 &&
                engine->parked() == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    static User make_user(const std::string& stem = "u") {
        // The counter separates users within this process, and the random piece keeps addresses
        // distinct beyond it.
        static std::atomic<int> n{0};
        const std::string email =
            stem + std::to_string(++n) + "-" + util::uuid4().substr(0, 8) + "@example.com";
        auto& s = store::session();
        // The user is written straight to the store rather than through the API, and committed
        // before the token is handed out, so requests made with it find the row.
        s.begin();
        core::Value u = core::create_user(s, core::NewUser{email, "Passw0rd!", stem});
        s.commit();
        const std::string id = u["id"].get<std::string>();
        return {id, email, access::create_token(id, "access", 3600, {{"token_version", 0}})};
    }

    // A null body means no body and no Content-Type, whereas an empty object is still sent as
    // "{}". The status is not checked, which suits tests that expect a refusal.
    static HttpReply call(const User& who, const std::string& method, const std::string& path,
                          const json& body = nullptr) {
        std::map<std::string, std::string> headers{{"X-Forwarded-For", next_ip()}};
        if (!who.token.empty()) headers["Authorization"] = "Bearer " + who.token;
        if (!body.is_null()) headers["Content-Type"] = "application/json";
        return server_->request(method, path, body.is_null() ? std::string() : body.dump(),
                                headers);
    }

    // A wrong status is recorded without stopping the test, and the parsed reply is returned
    // anyway. Helpers that then read an id out of an error reply may throw, so the first reported
    // failure is the one to look at.
    static json ok(const User& who, const std::string& method, const std::string& path,
                   const json& body = nullptr, int status = 200) {
        HttpReply r = call(who, method, path, body);
        EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
        return r.body_json();
    }

    static std::string create_base(const User& owner) {
        return ok(owner, "POST", "/api/bases", {{"name", "Plan"}}, 201)["data"]["id"]
            .get<std::string>();
    }
    static std::string create_table(const User& u, const std::string& base_id,
                                    const std::string& name = "T") {
        return ok(u, "POST", "/api/bases/" + base_id + "/tables", {{"name", name}},
                  201)["data"]["id"]
            .get<std::string>();
    }
    // Despite the name, any field type can be passed, but only the name and type are sent, with no
    // further options.
    static std::string text_field(const User& u, const std::string& table_id,
                                  const std::string& name,
                                  const std::string& type = "single_line_text") {
        return ok(u, "POST", "/api/tables/" + table_id + "/fields",
                  {{"name", name}, {"type", type}}, 201)["data"]["id"]
            .get<std::string>();
    }
    // Returns the whole created record, not just its id as the helpers above do.
    static json create_record(const User& u, const std::string& table_id, const json& values) {
        return ok(u, "POST", "/api/tables/" + table_id + "/records", {{"values", values}},
                  201)["data"];
    }
    static void update_record(const User& u, const std::string& record_id, const json& values) {
        ok(u, "PUT", "/api/records/" + record_id, {{"values", values}});
    }
    // A workflow created and, unless told otherwise, published; answers its id.
    static std::string workflow(const User& u, const std::string& base_id,
                                const std::string& table_id, const json& trigger, const json& nodes,
                                bool publish = true) {
        json body = {{"name", "W"},
                     {"table_id", table_id},
                     {"trigger_config", trigger},
                     {"nodes_config", nodes}};
        const std::string id =
            ok(u, "POST", "/api/bases/" + base_id + "/workflows", body, 201)["data"]["id"];
        // Pass publish as false to test a workflow that was created but never published.
        if (publish) ok(u, "POST", "/api/workflows/" + id + "/publish");
        return id;
    }
    // Reads the table directly, so call settle() first or runs still in progress may be missing or
    // half done. The id breaks ties between equal start times, which keeps the order repeatable.
    static std::vector<core::Value> instances_of(const std::string& workflow_id) {
        return store::select_rows(store::session(), "workflow_instances", "workflow_id = ?",
                                  {workflow_id}, "started_at, id");
    }
    static std::vector<core::Value> logs_of(const core::Value& instance_id) {
        return store::select_rows(store::session(), "workflow_execution_logs", "instance_id = ?",
                                  {instance_id}, "started_at, id");
    }
    static std::vector<core::Value> records_of(const std::string& table_id) {
        return store::select_rows(store::session(), "records", "table_id = ?", {table_id},
                                  "created_at, id");
    }
    // A trigger node followed by the given nodes, chained in order through client ids.
    static json chain(std::vector<json> nodes) {
        json out = json::array({{{"id", "t"}, {"node_type", "trigger"}, {"name", "Trigger"}}});
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            json n = nodes[i];
            // Replaces any id the caller gave, so tests can refer to nodes by position: the first
            // is "n0", the second "n1".
            n["id"] = "n" + std::to_string(i);
            out.push_back(n);
        }
        // Two nodes give t -> n0 -> n1. The last node gets no next_nodes here, and a value the
        // caller set on an earlier node is overwritten. With no nodes, only the trigger remains
        // and the loop does not run.
        for (std::size_t i = 0; i + 1 < out.size(); ++i)
            out[i]["next_nodes"] = json::array({out[i + 1]["id"]});
        return out;
    }

    static TestServer* server_;
};

inline TestServer* WorkflowsTest::server_ = nullptr;

}  // namespace quorvel::testing::workflow_tests
