// Every registered route under hostile input: each is called with the ids of real objects, with
// unknown and malformed ids, and (for methods with a body) with bodies that are no JSON, JSON of
// the wrong shape, members of every wrong type, deep nesting and oversized texts. Whatever the
// route does with them, the server answers each with a status below 500, in the envelope for
// /api routes, and keeps answering afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "access/tokens.h"
#include "core/users.h"
#include "store/database.h"
#include "store/schema.h"
#include "support/harness.h"
#include "util/uuid.h"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

std::string next_ip() {
    static std::atomic<int> n{0};
    int k = ++n;
    return "10.77." + std::to_string((k / 250) % 250) + "." + std::to_string(k % 250 + 1);
}

// Members that request bodies of this API commonly carry.
const char* const kMembers[] = {
    "name",    "type",       "values",   "config",  "fields",   "records",  "record_ids", "ids",
    "email",   "password",   "description", "options", "filters", "sort",  "page",       "per_page",
    "role",    "user_id",    "target",   "formula", "linkedTableId", "nodes", "trigger", "widgets",
    "layout",  "content",    "title",    "token",   "code",     "settings", "data",       "items",
    "members", "field_id",   "table_id", "base_id", "record_id", "view_id", "order",      "is_public",
    "status",  "value",      "key",      "query",   "search",   "group",    "new_type",   "confirm"};

// Answers pairs of a label for the fault report and a raw body. The bodies are texts, not JSON
// values, so that broken JSON can be among them. The label "empty object" is also looked up by the
// first test, so the two must change together.
std::vector<std::pair<std::string, std::string>> hostile_bodies() {
    std::vector<std::pair<std::string, std::string>> out = {
        {"empty", ""},
        {"broken JSON", "{\"name\": "},
        {"array", "[]"},
        {"null", "null"},
        {"text", "\"x\""},
        {"number", "-1"},
        {"empty object", "{}"},
    };
    // Eighty lists inside each other form valid JSON, so this body tests how nesting is handled
    // and not how syntax errors are.
    std::string deep;
    for (int i = 0; i < 80; ++i) deep += "[";
    for (int i = 0; i < 80; ++i) deep += "]";
    out.emplace_back("deep nesting", "{\"name\": " + deep + "}");
    // One value per kind of JSON, at its awkward end: the largest unsigned 64-bit number does not
    // fit a signed one, and the control text gets its length of 7 spelled out because the zero
    // byte inside would otherwise end it after one letter.
    const std::vector<std::pair<std::string, nlohmann::json>> kinds = {
        {"arrays", nlohmann::json::array({1, "a", nullptr})},
        {"objects", nlohmann::json{{"x", {{"y", 1}}}}},
        {"huge numbers", nlohmann::json(18446744073709551615ULL)},
        {"negative fractions", -1.5},
        {"booleans", true},
        {"control texts", std::string("a\0b\x01\xe4\xb8\xad", 7)},
        {"nulls", nullptr},
        {"long texts", std::string(70000, 'x')},
    };
    // All known members get the same value at once, so whichever of them a route reads, it meets
    // this kind without the test knowing the route's schema.
    for (const auto& [label, v] : kinds) {
        nlohmann::json body = nlohmann::json::object();
        for (const char* m : kMembers) body[m] = v;
        out.emplace_back("members as " + label, body.dump());
    }
    return out;
}

// The objects and the sign-in that requests are made with. SetUp fills it, and the tests
// afterwards only read it, also from several threads.
struct Fixture {
    std::string user_id, token;
    std::map<std::string, std::string> ids;  // by the name of a route parameter's subject
};

// Fills a route pattern's parameters: with the fixture's ids where the name says which object
// it means ("id" variant), else with the given stand-in.
std::string fill(const std::string& pattern, const Fixture& f, const std::string& variant) {
    std::string out;
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i] != '<') {
            out += pattern[i++];
            continue;
        }
        // Every '<' in a pattern needs its '>', since the scan goes on just behind it.
        const std::size_t end = pattern.find('>', i);
        std::string inner = pattern.substr(i + 1, end - i - 1);
        i = end + 1;
        // Splits an optional converter from the name: "int:page" gives "int" and "page", while
        // "table_id" has no converter and is all name.
        const auto colon = inner.find(':');
        const std::string conv = colon == std::string::npos ? "" : inner.substr(0, colon);
        const std::string name = colon == std::string::npos ? inner : inner.substr(colon + 1);
        // Numbers and paths name no fixture object, so they have only two forms, and "unknown" and
        // "junk" share the hostile one. The 20-digit number is above the largest unsigned 64-bit
        // value, 18446744073709551615.
        if (conv == "int") {
            out += variant == "ids" ? "1" : "99999999999999999999";
            continue;
        }
        if (conv == "path") {
            out += variant == "ids" ? "a/b.txt" : "..%2F..%2Fetc%2Fpasswd";
            continue;
        }
        if (variant == "ids") {
            // A subject is matched anywhere in the name, so "table_id" gets the table's id. With
            // two subjects in one name, the later in the map's alphabetical order wins. A name
            // that matches none keeps the random id and acts like the "unknown" variant.
            std::string picked = util::uuid4();
            for (const auto& [subject, id] : f.ids)
                if (name.find(subject) != std::string::npos) picked = id;
            out += picked;
        } else if (variant == "unknown") {
            out += util::uuid4();
        } else {
            // The quote, semicolons, spaces and closing zero byte are percent-encoded, so the
            // request line stays well formed and the characters appear only once the server
            // decodes the path.
            out += "x%27%3B%20DROP%20TABLE%20users%3B--%00";
        }
    }
    return out;
}

// Starts a server with one administrator and one of each object that routes refer to. `call` sends
// a single request in either test, and `must` builds on it for the setup steps that have to
// succeed.
class EveryRoute : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<TestServer>(Env{{"JWT_SECRET_KEY", "test-jwt"}, {"SECRET_KEY", "test-secret"}});
        // The administrator is written through the store and committed first, since the requests
        // below are sent in this user's name.
        auto& s = store::session();
        s.begin();
        // A system administrator, so the console's routes get past their role check too.
        core::NewUser admin{"route-owner@example.com", "Passw0rd!", "Owner"};
        admin.role = "admin";
        core::Value u = core::create_user(s, admin);
        s.commit();
        f_.user_id = u["id"].get<std::string>();
        f_.token = access::create_token(f_.user_id, "access", 3600, {{"token_version", 0}});
        f_.ids["user"] = f_.user_id;
        // Each object needs the one before: the tables their base, the field its table, the record
        // its field.
        f_.ids["base"] = must("POST", "/api/bases", {{"name", "Routes"}})["data"]["id"];
        const std::string table =
            must("POST", "/api/bases/" + f_.ids["base"] + "/tables", {{"name", "T"}})["data"]["id"];
        f_.ids["table"] = table;
        // This second table serves only as the target of the link field and is not kept in `ids`.
        const std::string other =
            must("POST", "/api/bases/" + f_.ids["base"] + "/tables", {{"name", "U"}})["data"]["id"];
        f_.ids["field"] =
            must("POST", "/api/tables/" + table + "/fields", {{"name", "N"}, {"type", "number"}})["data"]["id"];
        // The link makes the table related to another, so routes are also tried on an object with
        // relations. Its own id is not kept.
        must("POST", "/api/fields/link",
             {{"table_id", table},
              {"target_table_id", other},
              {"relationship_type", "many_to_many"},
              {"name", "L"},
              {"bidirectional", true}});
        f_.ids["record"] = must("POST", "/api/tables/" + table + "/records",
                                {{"values", {{f_.ids["field"], 5}}}})["data"]["id"];
        // Views are looked up, not created. If none is listed, `ids` has no "view" and `fill` puts
        // a random id in its place.
        const auto views = must("GET", "/api/tables/" + table + "/views", nullptr);
        if (views["data"].is_array() && !views["data"].empty()) f_.ids["view"] = views["data"][0]["id"];
    }
    // The store session of this thread ends before the server is destroyed.
    void TearDown() override {
        store::end_session();
        server_.reset();
    }

    // The content type is sent only with a body, so the "empty" case arrives without either.
    // Signing in can be left out to try a route anonymously.
    HttpReply call(const std::string& method, const std::string& path, const std::string& body,
                   bool signed_in = true) {
        std::map<std::string, std::string> headers{{"X-Forwarded-For", next_ip()}};
        if (signed_in) headers["Authorization"] = "Bearer " + f_.token;
        if (!body.empty()) headers["Content-Type"] = "application/json";
        return server_->request(method, path, body, headers);
    }
    // A null body is sent as no body. A refusal is recorded with EXPECT and not ASSERT, because
    // ASSERT cannot be used in a function that returns a value. The setup then goes on with
    // whatever the reply held.
    nlohmann::json must(const std::string& method, const std::string& path, const nlohmann::json& body) {
        HttpReply r = call(method, path, body.is_null() ? "" : body.dump());
        EXPECT_LT(r.status, 300) << method << " " << path << ": " << r.body;
        return r.body_json();
    }

    std::unique_ptr<TestServer> server_;
    Fixture f_;
};

TEST_F(EveryRoute, AnswersHostileInputBelow500) {
    std::vector<web::Router::Listed> routes = server_->app().router.listed();
    // With an empty or shortened route list the loops would find no faults and pass, so a minimum
    // is demanded first.
    ASSERT_GT(routes.size(), 20u);
    // Reads first, then writes, then deletions, with the routes that end the session last, so
    // that the fixture's objects and token live as long as possible.
    auto rank = [](const web::Router::Listed& r) {
        // The order of the tests in the last line decides: a route with both GET and DELETE ranks
        // as a deletion, so its reads wait as well. The sort is stable and keeps the listed order
        // within a rank.
        const bool ends_session = r.pattern.find("logout") != std::string::npos ||
                                  r.pattern.find("/auth/") != std::string::npos;
        const bool deletes = std::find(r.methods.begin(), r.methods.end(), "DELETE") != r.methods.end();
        const bool reads = std::find(r.methods.begin(), r.methods.end(), "GET") != r.methods.end();
        return ends_session ? 3 : deletes ? 2 : reads ? 0 : 1;
    };
    std::stable_sort(routes.begin(), routes.end(),
                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    const auto bodies = hostile_bodies();
    std::vector<std::string> faults;
    std::map<std::string, int> kinds;  // route, id variant and status of each fault, counted
    std::map<std::string, std::string> samples;  // the first fault of each kind
    int calls = 0;
    for (const auto& route : routes) {
        if (route.pattern.rfind("/socket.io", 0) == 0) continue;
        for (const auto& method : route.methods) {
            const bool has_body = method == "POST" || method == "PUT" || method == "PATCH";
            // Real ids reach the code behind the lookups, unknown ones the "not found" paths, and
            // junk the parsing of ids.
            for (const char* variant : {"ids", "unknown", "junk"}) {
                const std::string path = fill(route.pattern, f_, variant);
                std::vector<std::pair<std::string, std::string>> tried;
                if (has_body) {
                    tried = bodies;
                } else {
                    tried = {{"plain", ""}};
                }
                for (const auto& [label, body] : tried) {
                    for (const std::string& query :
                         {std::string(), std::string("?page=-1&per_page=abc&search=%00%ff&sort=%5B&limit=1e99")}) {
                        // The hostile query is added to bodiless calls and, for methods with a
                        // body, to "empty object" alone. With 16 bodies that makes 17 calls per
                        // route, method and variant instead of 32, and 2 for a method without a
                        // body.
                        if (!query.empty() && has_body && label != "empty object") continue;
                        // Calls 3, 10, 17 and so on go out without the token. Counting calls
                        // instead of drawing at random makes each run leave out the same ones.
                        const bool anonymous = calls % 7 == 3;
                        HttpReply r = call(method, path + query, body, !anonymous);
                        ++calls;
                        // Status 0 counts as a fault like any 5xx.
                        bool fault = r.status >= 500 || r.status == 0;
                        // Replies that call themselves JSON must parse. 204 and 304 are left out
                        // since they carry no body. The members of the envelope are not looked at
                        // here.
                        if (!fault && path.rfind("/api/", 0) == 0 && r.status != 204 && r.status != 304 &&
                            r.header("content-type").find("application/json") != std::string::npos) {
                            auto parsed = nlohmann::json::parse(r.body, nullptr, false);
                            fault = parsed.is_discarded();
                        }
                        const std::string kind =
                            method + " " + route.pattern + " [" + variant + "] " + std::to_string(r.status);
                        // The counter is touched only when there is a fault, so `kinds` holds
                        // nothing else, and the sample is taken from the first fault of its kind.
                        if (fault && kinds[kind]++ == 0)
                            samples[kind] = label + (query.empty() ? "" : ", query") +
                                            (anonymous ? ", anonymous" : "") + ": " + r.body.substr(0, 160);
                        if (fault)
                            faults.push_back(method + " " + route.pattern + " [" + variant + ", " + label +
                                             (query.empty() ? "" : ", query") + (anonymous ? ", anonymous" : "") +
                                             "] -> " + std::to_string(r.status) + " " + r.body.substr(0, 200));
                    }
                }
            }
        }
    }
    // One line per kind with its count, because a single broken route can fail for many bodies and
    // would flood the report.
    std::string listed;
    for (const auto& [kind, n] : kinds)
        if (n > 0) listed += std::to_string(n) + " x " + kind + " (first: " + samples[kind] + ")\n";
    EXPECT_TRUE(faults.empty()) << faults.size() << " of " << calls << " calls failed:\n" << listed;
    // Shows that the server still answers after all of this.
    EXPECT_EQ(server_->get("/api/health").status, 200);
}

// The same calls from eight clients at once, each taking routes, ids and bodies in its own
// order: reads, writes and deletions of the same objects meet, and still nothing answers 500.
TEST_F(EveryRoute, AnswersConcurrentHostileInputBelow500) {
    std::vector<web::Router::Listed> routes = server_->app().router.listed();
    const auto bodies = hostile_bodies();
    std::mutex mutex;
    std::map<std::string, std::string> faults;  // route and status -> first reply
    std::atomic<int> calls{0};
    std::vector<std::thread> clients;
    // Eight clients with 250 turns each make at most 2000 calls, as a turn that draws a skipped
    // route is used up without one.
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            // Each client has a fixed seed of its own (17 for the first, 7936 for the second), so
            // its draws repeat from run to run. How the clients' calls interleave does not.
            std::mt19937 pick(static_cast<unsigned>(t) * 7919u + 17u);
            for (int i = 0; i < 250; ++i) {
                const auto& route = routes[pick() % routes.size()];
                // There is no ranking of routes here, so the /auth/ ones are left out altogether:
                // one of them could end the sign-in that all clients share.
                if (route.pattern.rfind("/socket.io", 0) == 0 || route.pattern.find("/auth/") != std::string::npos)
                    continue;
                const std::string& method = route.methods[pick() % route.methods.size()];
                // "ids" is listed twice so that half of the paths name real objects, where the
                // clients can collide.
                static const char* const variants[] = {"ids", "ids", "unknown", "junk"};
                const std::string path = fill(route.pattern, f_, variants[pick() % 4]);
                const bool has_body = method == "POST" || method == "PUT" || method == "PATCH";
                const std::string body = has_body ? bodies[pick() % bodies.size()].second : "";
                HttpReply r = call(method, path, body);
                ++calls;
                if (r.status >= 500 || r.status == 0) {
                    // The map is shared by all clients. emplace leaves an existing entry alone, so
                    // the first reply of each kind is kept.
                    std::lock_guard lock(mutex);
                    faults.emplace(method + " " + route.pattern + " " + std::to_string(r.status), r.body.substr(0, 200));
                }
            }
        });
    }
    // The clients use the locals of this test by reference, so all must have finished before
    // `faults` is read without the lock.
    for (auto& c : clients) c.join();
    std::string listed;
    for (const auto& [kind, reply] : faults) listed += kind + ": " + reply + "\n";
    EXPECT_TRUE(faults.empty()) << calls.load() << " calls; faults:\n" << listed;
    EXPECT_EQ(server_->get("/api/health").status, 200);
}

}  // namespace
