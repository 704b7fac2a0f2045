// Shared set-up of the node tests: the workflow fixture, a loopback HTTP receiver that webhooks
// may reach (127.0.0.1 is in WEBHOOK_ALLOWED_NETWORKS), and helpers to run a manual workflow on
// a fresh record and read its logs.
#pragma once

#include <cstdlib>

#include "http_peer.h"
#include "workflows/workflows_fixture.h"

namespace quorvel::testing::workflow_tests {

class NodesTest : public WorkflowsTest {
  protected:
    static void SetUpTestSuite() {
        ::setenv("WEBHOOK_ALLOWED_NETWORKS", "127.0.0.1/32", 1);
        WorkflowsTest::SetUpTestSuite();
        peer_ = new HttpPeer();
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
        WorkflowsTest::TearDownTestSuite();
    }
    void SetUp() override {
        owner_ = make_user("nowner");
        base_ = create_base(owner_);
        table_ = create_table(owner_, base_, "Main");
        title_ = text_field(owner_, table_, "Title");
    }
    // Runs a manual workflow of these nodes on a fresh record; answers the instance row.
    // The nodes go in through the node route, which stores settings unchecked, so the engine
    // meets settings that the checks at creation would refuse too.
    core::Value run(const json& nodes, const json& values = json::object()) {
        const std::string w =
            workflow(owner_, base_, table_, {{"trigger_type", "manual"}}, json::array(), false);
        ok(owner_, "PUT", "/api/workflows/" + w + "/nodes", {{"nodes", nodes}});
        ok(owner_, "POST", "/api/workflows/" + w + "/publish");
        workflow_ = w;
        record_ = create_record(owner_, table_, values)["id"];
        json r = ok(owner_, "POST", "/api/tables/" + table_ + "/records/" + record_ + "/trigger",
                    {{"workflow_id", w}});
        settle();
        return store::find_row(store::session(), "workflow_instances", r["data"]["instance_id"]);
    }
    // The log rows of one node of an instance, in order.
    std::vector<core::Value> node_logs(const core::Value& instance, const std::string& node_name) {
        std::vector<core::Value> out;
        for (auto& l : logs_of(instance["id"]))
            if (l["node_name"] == node_name) out.push_back(l);
        return out;
    }
    std::vector<std::string> names(const core::Value& instance) {
        std::vector<std::string> out;
        for (auto& l : logs_of(instance["id"])) out.push_back(core::text_of(l["node_name"]));
        return out;
    }
    static json node(const std::string& id, const std::string& type, json next = json::array(),
                     json config = json::object()) {
        return {{"id", id},
                {"name", id},
                {"node_type", type},
                {"next_nodes", next},
                {"config", config}};
    }
    // A manual workflow's nodes: a trigger "t" followed by `first`.
    static json graph(const std::string& first, std::vector<json> nodes) {
        json out = json::array({node("t", "trigger", {first})});
        for (auto& n : nodes) out.push_back(n);
        return out;
    }

    static HttpPeer* peer_;
    User owner_;
    std::string base_, table_, title_, record_, workflow_;
};

inline HttpPeer* NodesTest::peer_ = nullptr;

}  // namespace quorvel::testing::workflow_tests
